#include "snapshot/verify.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <system_error>

#include "core/localpath.h"
#include "core/names.h"
#include "core/quote.h"
#include "log/log.h"
#include "platform/confined.h"
#include "platform/dirs.h"
#include "platform/fspath.h"
#include "platform/platform.h"
#include "snapshot/fileops.h"
#include "snapshot/manifest_reader.h"
#include "snapshot/read_ahead.h"
#include "snapshot/restore.h"
#include "snapshot/snapshot.h"

namespace orvane::snapshot {

namespace fs = std::filesystem;

namespace {

using namespace fileops;  // NOLINT(google-build-using-namespace)

constexpr const char* kTestRestoreDirName = "orvane-restore-test";

// A path for file operations (long-path form on Windows where needed).
fs::path osPath(const std::string& utf8) { return platform::fsPath(utf8); }

// Lexically cleaned, without a trailing separator (a root stays a root).
fs::path cleanPath(const fs::path& p) {
  fs::path n = p.lexically_normal();
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return n;
}

// Creates an empty file with a unique name from `pattern` in the temporary
// folder and closes it.
Result<std::string> createTempFile(const std::string& pattern) {
  std::string path = utf8(platform::uniqueTempName(platform::fsPath(tempDir()), pattern));
  errno = 0;
  std::ofstream out(osPath(path), std::ios::binary | std::ios::trunc);
  if (!out.is_open()) {
    return pathError("open", path, std::error_code(errno, std::generic_category()));
  }
  out.close();
  if (out.fail()) {
    std::error_code ignored;
    fs::remove(osPath(path), ignored);
    return Error::New("close " + path + ": " + std::generic_category().message(EIO));
  }
  return path;
}

// The snapshot's manifest, downloaded into a temporary file made from
// `pattern` that lives as long as this object, and checked whole; the error
// texts are the ones the result reports.
struct FetchedManifest {
  std::unique_ptr<RemoveOnExit> guard;
  std::optional<ManifestFile> manifest;
};

Result<FetchedManifest> fetchManifest(const storage::ProviderPtr& provider,
                                      const std::string& snapshotID, const std::string& pattern) {
  auto tmp = createTempFile(pattern);
  if (!tmp.ok()) return wrapf(tmp.error(), "failed to create temp file: {}", tmp.error().message());
  FetchedManifest out;
  out.guard = std::make_unique<RemoveOnExit>(*tmp);
  if (!provider) return errorf("manifest not found: backup provider is required");
  if (Error err = provider->Download(manifestKey(snapshotID), *tmp)) {
    return wrapf(err, "manifest not found: {}", err.message());
  }
  auto opened = ManifestFile::Open(*tmp);
  if (!opened.ok()) {
    return wrapf(opened.error(), "invalid manifest JSON: {}", opened.error().message());
  }
  out.manifest = std::move(*opened);
  return out;
}

// The status rule shared by both checks; sets `error` for an empty snapshot.
std::string statusOf(int64_t verified, int64_t failed, std::string& error) {
  if (verified == 0 && failed == 0) {
    error = "no files in snapshot";
    return "failed";
  }
  if (failed == 0) return "passed";
  if (verified > 0) return "partial";
  return "failed";
}

// Checks that `path`, cleaned, lies strictly below the test-restore root and
// that neither the root nor a folder between it and the path is a symbolic
// link (the path itself too when `includeLast`). Returns the cleaned path.
Result<fs::path> checkRestoreDir(const std::string& path, bool includeLast) {
  fs::path root = plainPath(testRestoreRoot());
  std::string prefix = utf8(root) + static_cast<char>(fs::path::preferred_separator);
  fs::path cleaned = cleanPath(plainPath(path));
  std::string text = utf8(cleaned);
  if (text.size() <= prefix.size() || text.compare(0, prefix.size(), prefix) != 0) {
    return errorf("path {} is outside allowed restore prefix {}", quote(path), quote(prefix));
  }
  fs::path rel = cleaned.lexically_relative(root);
  std::vector<fs::path> parts(rel.begin(), rel.end());
  if (!includeLast && !parts.empty()) parts.pop_back();
  fs::path at = root;
  for (size_t i = 0; i <= parts.size(); ++i) {
    if (i > 0) at /= parts[i - 1];
    // Junctions and other reparse points count as links.
    auto st = platform::statNoFollow(utf8(at));
    if (st.ok() && st->kind == platform::EntryInfo::Kind::Link) {
      return errorf("path {} passes through symbolic link {}", quote(path), quote(utf8(at)));
    }
  }
  return cleaned;
}

int64_t fileSize(const std::string& path, Error& err) {
  std::error_code ec;
  auto n = fs::file_size(osPath(path), ec);
  if (ec) {
    err = pathError("stat", path, ec);
    return 0;
  }
  return static_cast<int64_t>(n);
}

// "failedFiles" and "error" at the end of a result: a list left out goes
// last, as a trimmed message has it.
void putFailedFiles(Json& j, const ResultList& failed, const std::string& error) {
  if (!failed.omitted()) putResultList(j, "failedFiles", failed);
  if (!error.empty()) j["error"] = error;
  if (failed.omitted()) putResultList(j, "failedFiles", failed);
}

// Adds a failed file's backup path, keeping the list within one message.
void addFailedFile(ResultList& failed, const std::string& backupPath, const char* area) {
  failed.push_back(backupPath);
  if (!failed.omitted() && boundResultLists({&failed})) {
    log::Printf("[{}] failed files too many for one message, only their count is kept", area);
  }
}

// Restores one entry of a test restore below `dirText` and counts it in
// `result`. The target's folders are made without entering a link, and the
// file itself is a new one of ours, so that the content replaces whatever
// stood at its name instead of going through it.
void testRestoreOne(ReadAhead::Item& item, const std::string& dirText, TargetFolders& folders,
                    storage::StreamDownloader* streamer, storage::BackupProvider& provider,
                    TestRestoreResult& result) {
  const SnapshotFile& f = item.file;
  auto fail = [&] {
    result.FilesFailed++;
    addFailedFile(result.FailedFiles, f.BackupPath, "backup-restore");
  };
  if (Error e = checkEntryPaths(f)) {
    log::Printf("[backup-restore] invalid manifest entry {}: {}", quote(f.SourcePath), e.message());
    return fail();
  }
  std::string target = resolveTargetPath(dirText, f.SourcePath);
  if (!isWithinRoot(dirText, target)) {
    log::Printf("[backup-restore] path traversal blocked: {}", f.SourcePath);
    return fail();
  }
  auto slot = folders.parentOf(target);
  if (!slot.ok()) {
    log::Printf("[backup-restore] create target dir failed for {}: {}", target,
                slot.error().message());
    return fail();
  }
  platform::ConfinedDir& dir = *slot->first;
  const std::string& name = slot->second;
  auto fresh = dir.Create(name);
  if (!fresh.ok()) {
    log::Printf("[backup-restore] create target file failed for {}: {}", target,
                fresh.error().message());
    return fail();
  }
  // Content read ahead goes into that file as it is; a store that can hand
  // over the content streams it into the file, hashed on the way; others
  // download to it by name and it is read back for the checksum.
  std::optional<std::string> streamedDigest;
  Error fetched;
  if (item.state != ReadAhead::Item::State::Pending || streamer != nullptr) {
    auto digest = ReadAhead::writeTo(item, streamer, **fresh);
    fetched = digest.error();
    if (!fetched) streamedDigest = std::move(*digest);
  } else {
    if (Error e = (*fresh)->Close()) {
      log::Printf("[backup-restore] create target file failed for {}: {}", target, e.message());
      return fail();
    }
    fetched = provider.Download(f.BackupPath, target);
  }
  if (fetched) {
    log::Printf("[backup-restore] download failed for {}: {}", f.BackupPath, fetched.message());
    return fail();
  }
  auto st = dir.Stat(name);
  if (!st.ok() || st->kind != platform::EntryInfo::Kind::File) {
    log::Printf("[backup-restore] stat failed for {}: {}", target,
                st.ok() ? "not a regular file" : st.error().message());
    return fail();
  }
  if (Error err = streamedDigest ? checkDigest(*streamedDigest, f.SHA256)
                                 : checkFileDigest(target, f.SHA256)) {
    log::Printf("[backup-restore] {}: {}", f.BackupPath, err.message());
    return fail();
  }
  applyModTime(dir, name, f.ModTime);
  result.FilesVerified++;
  result.SizeBytes += st->size;
}

}  // namespace

std::string testRestoreRoot() { return joinLocalPath({tempDir(), kTestRestoreDirName}); }

Json toJson(const VerifyResult& r) {
  Json j = Json::object();
  j["snapshotId"] = r.SnapshotID;
  j["status"] = r.Status;
  j["filesVerified"] = r.FilesVerified;
  j["filesFailed"] = r.FilesFailed;
  j["sizeBytes"] = r.SizeBytes;
  j["durationMs"] = r.DurationMs;
  putFailedFiles(j, r.FailedFiles, r.Error);
  return j;
}

Json toJson(const TestRestoreResult& r) {
  Json j = Json::object();
  j["snapshotId"] = r.SnapshotID;
  j["status"] = r.Status;
  j["filesVerified"] = r.FilesVerified;
  j["filesFailed"] = r.FilesFailed;
  j["sizeBytes"] = r.SizeBytes;
  j["restoreTimeSeconds"] = r.RestoreTimeSeconds;
  j["restorePath"] = r.RestorePath;
  j["cleanedUp"] = r.CleanedUp;
  putFailedFiles(j, r.FailedFiles, r.Error);
  return j;
}

VerifyResult VerifyIntegrity(const storage::ProviderPtr& provider, const std::string& snapshotID) {
  auto start = std::chrono::steady_clock::now();
  VerifyResult result;
  result.SnapshotID = snapshotID;
  auto finish = [&] {
    result.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
    return result;
  };

  // The ID names a folder in the store: refused before the provider sees it.
  if (Error e = validateSnapshotID(snapshotID)) {
    result.Status = "failed";
    result.Error = e.message();
    return finish();
  }

  auto snap = fetchManifest(provider, snapshotID, "verify-manifest-*.json");
  if (!snap.ok()) {
    result.Status = "failed";
    result.Error = snap.error().message();
    return finish();
  }

  // A store that can hand over the content is read without a temporary
  // file: the bytes are hashed and counted as they arrive.
  auto* streamer = dynamic_cast<storage::StreamDownloader*>(provider.get());
  Error walked = snap->manifest->forEach([&](SnapshotFile&& f) {
    auto fail = [&] {
      result.FilesFailed++;
      addFailedFile(result.FailedFiles, f.BackupPath, "backup-verify");
      return Error();
    };
    if (Error e = checkPathText("backup path", f.BackupPath)) {
      log::Printf("[backup-verify] invalid manifest entry {}: {}", quote(f.BackupPath),
                  e.message());
      return fail();
    }
    if (streamer != nullptr) {
      int64_t size = 0;
      auto digest = streamWithDigest(*streamer, f.BackupPath, [&](const char*, size_t n) {
        size += static_cast<int64_t>(n);
        return Error();
      });
      if (!digest.ok()) {
        log::Printf("[backup-verify] download failed for {}: {}", f.BackupPath,
                    digest.error().message());
        return fail();
      }
      if (Error e = checkDigest(*digest, f.SHA256)) {
        log::Printf("[backup-verify] {}: {}", f.BackupPath, e.message());
        return fail();
      }
      result.SizeBytes += size;
      result.FilesVerified++;
      return Error();
    }
    auto tmp = createTempFile("verify-file-*");
    if (!tmp.ok()) {
      log::Printf("[backup-verify] temp file create failed for {}: {}", f.BackupPath,
                  tmp.error().message());
      return fail();
    }
    RemoveOnExit guard(*tmp);
    if (Error err = provider->Download(f.BackupPath, *tmp)) {
      log::Printf("[backup-verify] download failed for {}: {}", f.BackupPath, err.message());
      return fail();
    }
    if (Error err = checkFileDigest(*tmp, f.SHA256)) {
      log::Printf("[backup-verify] {}: {}", f.BackupPath, err.message());
      return fail();
    }
    Error sizeErr;
    int64_t size = fileSize(*tmp, sizeErr);
    if (!sizeErr) result.SizeBytes += size;
    result.FilesVerified++;
    return Error();
  });
  if (walked) {
    result.Status = "failed";
    result.Error = wrapf(walked, "invalid manifest JSON: {}", walked.message()).message();
    return finish();
  }

  result.Status = statusOf(result.FilesVerified, result.FilesFailed, result.Error);
  return finish();
}

TestRestoreResult TestRestore(const storage::ProviderPtr& provider, const std::string& snapshotID,
                              const std::function<void(int64_t current, int64_t total)>& progress) {
  auto start = std::chrono::steady_clock::now();
  TestRestoreResult result;
  result.SnapshotID = snapshotID;

  // The ID names a folder in the store and one below the test-restore root:
  // refused before anything touches either.
  if (Error e = validateSnapshotID(snapshotID)) {
    result.Status = "failed";
    result.Error = e.message();
    return result;
  }

  auto snap = fetchManifest(provider, snapshotID, "restore-manifest-*.json");
  if (!snap.ok()) {
    result.Status = "failed";
    result.Error = snap.error().message();
    return result;
  }

  // Every folder from TEMP down is made or entered without following a
  // link, so the restore and its removal stay inside the test-restore root.
  const std::string linkRoot = tempDir();
  std::string dirText = joinLocalPath({testRestoreRoot(), snapshotID});
  {
    auto dir = checkRestoreDir(dirText, true);
    Error err =
        dir.ok() ? platform::ConfinedDir::Open(linkRoot, dirText, true).error() : dir.error();
    if (err) {
      result.Status = "failed";
      result.Error = "failed to create restore dir: " + err.message();
      return result;
    }
  }
  result.RestorePath = dirText;

  const int64_t n = snap->manifest->header().FileCount;
  auto* streamer = dynamic_cast<storage::StreamDownloader*>(provider.get());
  Error walked;
  {
    TargetFolders folders(linkRoot);
    // Small objects are read and hashed on a second thread while the files
    // before them are written.
    ReadAhead ahead(
        *snap->manifest, streamer, [](const SnapshotFile&) { return true; },
        [](const SnapshotFile& f) { return !checkEntryPaths(f); });
    ReadAhead::Item item;
    while (ahead.next(Context::Background(), item) == ReadAhead::Next::Item) {
      testRestoreOne(item, dirText, folders, streamer, *provider, result);
      if (progress) progress(item.index, n);
    }
    walked = ahead.walkError();
  }
  if (walked) {
    result.Status = "failed";
    result.Error = wrapf(walked, "invalid manifest JSON: {}", walked.message()).message();
  }

  if (!walked) result.Status = statusOf(result.FilesVerified, result.FilesFailed, result.Error);
  result.RestoreTimeSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();

  if (Error err = CleanupRestoreDir(dirText)) {
    log::Printf("[backup-restore] cleanup failed for {}: {}", dirText, err.message());
  } else {
    result.CleanedUp = true;
  }
  return result;
}

Error CleanupRestoreDir(const std::string& path) {
  // Before any look at the text: the system would stop reading at the NUL
  // ("ROOT/..\0" names TEMP itself).
  if (Error e = checkPathText("restorePath", path)) return e;
  auto cleaned = checkRestoreDir(path, false);
  if (!cleaned.ok()) return cleaned.error();
  return platform::removeAll(utf8(*cleaned));
}

}  // namespace orvane::snapshot
