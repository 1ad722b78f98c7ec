#include "snapshot/restore.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <ostream>
#include <system_error>

#include "core/hex.h"
#include "core/names.h"
#include "core/winpath.h"
#include "log/log.h"
#include "platform/crypto.h"
#include "platform/dirs.h"
#include "platform/filetime.h"
#include "platform/fspath.h"
#include "platform/platform.h"
#include "snapshot/fileops.h"
#include "snapshot/manifest_reader.h"
#include "snapshot/read_ahead.h"
#include "snapshot/resume_reader.h"

namespace orvane::snapshot {

namespace fs = std::filesystem;

namespace {

using namespace fileops;  // NOLINT(google-build-using-namespace)

constexpr const char* kResumeStateFile = "resume-state.json";

#ifdef _WIN32
constexpr char kSep = '\\';
std::string cleanPath(std::string_view p) { return winpath::clean(p); }
std::string joinPath(const std::vector<std::string_view>& elems) { return winpath::join(elems); }
#else
constexpr char kSep = '/';
std::string cleanPath(std::string_view p) { return slashClean(p); }
std::string joinPath(const std::vector<std::string_view>& elems) { return slashJoin(elems); }
#endif

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// Strips every leading separator of either kind.
std::string_view trimLeadingSeparators(std::string_view s) {
  while (!s.empty() && winpath::isSeparator(s.front())) s.remove_prefix(1);
  return s;
}

// Strips leading "/" only (POSIX sources, where "\" is a name character).
std::string_view trimLeadingSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  return s;
}

// Device prefixes \\?\ \\.\ \??\ (either separator), which name a path in
// another form; the length of the prefix or 0.
size_t devicePrefixLen(std::string_view s) {
  if (s.size() < 4 || !winpath::isSeparator(s[0]) || !winpath::isSeparator(s[3])) return 0;
  if (winpath::isSeparator(s[1]) && (s[2] == '?' || s[2] == '.')) return 4;
  if (s[1] == '?' && s[2] == '?') return 4;
  return 0;
}

}  // namespace

Json toJson(const RestoreResult& r) {
  Json j;
  j["snapshotId"] = r.SnapshotID;
  j["status"] = r.Status;
  j["filesRestored"] = r.FilesRestored;
  j["bytesRestored"] = r.BytesRestored;
  j["filesFailed"] = r.FilesFailed;
  // Lists left out go last, as a trimmed message has them.
  const bool omitted = r.FailedFiles.omitted() || r.Warnings.omitted();
  if (!omitted) {
    putResultList(j, "failedFiles", r.FailedFiles);
    putResultList(j, "warnings", r.Warnings);
  }
  if (!r.StagingDir.empty()) j["stagingDir"] = r.StagingDir;
  if (!r.Error.empty()) j["error"] = r.Error;
  if (omitted) {
    putResultList(j, "failedFiles", r.FailedFiles);
    putResultList(j, "warnings", r.Warnings);
  }
  return j;
}

std::string sourcePathUnderRoot(const std::string& sourcePath) {
  std::string_view src = sourcePath;
  if (size_t n = devicePrefixLen(src); n > 0) {
    // \\?\UNC\srv\share\x names \\srv\share\x; \\?\C:\x names C:\x.
    std::string_view rest = src.substr(n);
    if (rest.size() >= 4 && (rest.substr(0, 3) == "UNC" || rest.substr(0, 3) == "unc") &&
        winpath::isSeparator(rest[3])) {
      return sourcePathUnderRoot("\\\\" + std::string(rest.substr(4)));
    }
    return sourcePathUnderRoot(std::string(rest));
  }
  std::string vol = winpath::volumeName(src);
  if (vol.empty()) return std::string(trimLeadingSlashes(src));
  std::string_view rest = trimLeadingSeparators(src.substr(vol.size()));
  std::string head;
  if (vol.size() == 2 && vol[1] == ':') {
    head = vol.substr(0, 1);  // the drive letter
  } else {
    head = std::string(trimLeadingSeparators(vol));  // srv\share
  }
  if (rest.empty()) return head;
  return head + "\\" + std::string(rest);
}

std::string restoreRoot(const std::string& targetPath) {
  if (!targetPath.empty()) return targetPath;
  return joinPath({tempDir(), "orvane-restore"});
}

std::string restoreLinkRoot(const std::string& targetPath) {
  return targetPath.empty() ? tempDir() : targetPath;
}

std::string resolveTargetPath(const std::string& targetPath, const std::string& sourcePath) {
  std::string rel = sourcePathUnderRoot(sourcePath);
#ifndef _WIN32
  // A Windows source's remainder is split at either separator.
  if (!winpath::volumeName(sourcePath).empty()) rel = winpath::toSlash(rel);
#endif
  return joinPath({restoreRoot(targetPath), rel});
}

bool isWithinRoot(const std::string& root, const std::string& target) {
  std::string r = cleanPath(root);
  std::string t = cleanPath(target);
  if (t == r) return true;
  // A root that is itself a file-system root ("/", "C:\") already ends with
  // the separator.
  std::string prefix = (!r.empty() && r.back() == kSep) ? r : r + kSep;
  return startsWith(t, prefix);
}

void applyModTime(platform::ConfinedDir& dir, const std::string& name, SysTime modTime) {
  if (isZeroTime(modTime)) return;  // no time recorded: leave the file's own
  auto t = std::chrono::time_point_cast<std::chrono::system_clock::duration>(modTime);
  if (Error e = dir.SetModTime(name, t)) {
    log::Warn("failed to set modification time of restored file",
              {{"path", dir.pathOf(name)}, {"error", e}});
  }
}

bool restoredInPlace(const platform::ConfinedDir& dir, const std::string& name,
                     const SnapshotFile& f) {
  auto st = dir.Stat(name);
  if (!st.ok() || st->kind != platform::EntryInfo::Kind::File || st->size != f.Size) return false;
  // A file of the same size may still be another version. Restore gave the
  // file the manifest's time (unless none was recorded); the file system
  // keeps it at its own precision.
  if (isZeroTime(f.ModTime)) return true;
  auto want = std::chrono::time_point_cast<std::chrono::system_clock::duration>(f.ModTime);
  return platform::sameFileTime(st->modTime, want);
}

Result<std::string> restoreStagingDir(const std::string& snapshotID, const std::string& targetPath,
                                      const std::vector<std::string>& selectedPaths) {
  // The ID becomes a folder name.
  if (Error e = validateSnapshotID(snapshotID)) return e;
  std::string encoded;
  try {
    Json key;
    key["targetPath"] = targetPath;
    key["selectedPaths"] = selectedPaths.empty() ? Json(nullptr) : Json(selectedPaths);
    encoded = dumpJson(key);
  } catch (const std::exception& e) {
    return wrap("encode staging key", Error::New(e.what()));
  }
  platform::Digest digest = platform::sha256(encoded);
  std::string name = hexEncode(digest.data(), 8);
  return joinPath({tempDir(), "orvane-restore-staging", snapshotID, name});
}

std::string sanitizeFileName(const std::string& backupPath) {
  std::string out = backupPath;
  for (char& c : out) {
    if (c == '/' || c == '\\') c = '_';
  }
  size_t dots = out.find_first_not_of('.');
  out.erase(0, dots == std::string::npos ? out.size() : dots);
  return out.empty() ? "unnamed" : out;
}

Error copyAndDelete(const std::string& from, platform::ConfinedDir& to, const std::string& name) {
  {
    errno = 0;
    std::ifstream in(platform::fsPath(from), std::ios::binary);
    if (!in) return wrap("open source", streamError("open", from));
    // A new file in place of whatever stood at the name: a link there is
    // replaced, never written through.
    auto out = to.Create(name);
    if (!out.ok()) return wrap("create destination", out.error());
    Error copyErr;
    std::vector<char> buf(size_t{64} * 1024);
    while (in && !copyErr) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      std::streamsize n = in.gcount();
      if (n > 0) copyErr = (*out)->Write(std::string_view(buf.data(), static_cast<size_t>(n)));
    }
    if (!copyErr && in.bad()) copyErr = streamError("read", from);
    Error closeErr = (*out)->Close();
    if (!copyErr) copyErr = closeErr;
    in.close();
    if (copyErr) return wrap("copy file", copyErr);
  }
  std::error_code ec;
  fs::remove(platform::fsPath(from), ec);
  if (ec) {
    log::Warn("failed to remove staging file after copy",
              {{"path", from}, {"error", pathError("remove", from, ec)}});
  }
  return {};
}

Error moveFile(const std::string& from, platform::ConfinedDir& to, const std::string& name) {
  if (!to.MoveHere(from, name)) return {};
  // Renaming fails across volumes; copying does not.
  return copyAndDelete(from, to, name);
}

namespace {

// Whether the staging folder holds no resume state ("does not exist").
bool noResumeState(const std::string& path) {
  std::error_code ec;
  return fs::status(platform::fsPath(path), ec).type() == fs::file_type::not_found;
}

}  // namespace

Result<std::optional<ResumeState>> LoadResumeState(const std::string& stagingDir) {
  std::string path = joinPath({stagingDir, kResumeStateFile});
  if (noResumeState(path)) return std::optional<ResumeState>();
  ResumeHeader header;
  ResumeState state;
  Error err = readResumeStateFile(path, header, [&](std::string_view key, bool done) {
    state.CompletedFiles[std::string(key)] = done;
  });
  if (err) return err;
  state.SnapshotID = std::move(header.SnapshotID);
  state.BytesRestored = header.BytesRestored;
  return std::optional<ResumeState>(std::move(state));
}

namespace {

// Writes a resume state through `writeBody` into a temporary file beside the
// state file and renames it into place, so that a crash leaves the previous
// state whole. The state is written member by member: building a document
// would look every key up by scanning, which is quadratic in the number of
// files, and would hold a second copy of the state in memory.
Error writeResumeStateFile(const std::string& stagingDir,
                           const std::function<void(std::ostream&)>& writeBody) {
  std::string tmp =
      utf8(platform::uniqueTempName(platform::fsPath(stagingDir), "resume-state-*.tmp"));
  errno = 0;
  std::ofstream out(platform::fsPath(tmp), std::ios::binary | std::ios::trunc);
  if (!out) return wrap("create temp resume state", streamError("open", tmp));
  try {
    writeBody(out);
  } catch (const std::exception& e) {
    out.close();
    removeQuietly(tmp);
    return wrap("encode resume state", Error::New(e.what()));
  }
  if (!out.flush()) {
    Error e = streamError("write", tmp);
    out.close();
    removeQuietly(tmp);
    return wrap("write resume state", e);
  }
  out.close();
  if (out.fail()) {
    Error e = streamError("close", tmp);
    removeQuietly(tmp);
    return wrap("close resume state", e);
  }
  std::string path = joinPath({stagingDir, kResumeStateFile});
  std::error_code ec;
  fs::rename(platform::fsPath(tmp), platform::fsPath(path), ec);
  if (ec) {
    removeQuietly(tmp);
    return wrap("rename resume state", pathError("rename", tmp, ec));
  }
  return {};
}

void writeResumeStateHead(std::ostream& out, const std::string& snapshotID) {
  out << R"({"snapshotId":)" << dumpJson(Json(snapshotID)) << R"(,"completedFiles":{)";
}

void writeResumeStateTail(std::ostream& out, int64_t bytesRestored) {
  out << R"(},"bytesRestored":)" << bytesRestored << '}';
}

}  // namespace

Error SaveResumeState(const std::string& stagingDir, const ResumeState& state) {
  // The map's keys are unique and sorted, as the encoding wants them.
  return writeResumeStateFile(stagingDir, [&](std::ostream& out) {
    writeResumeStateHead(out, state.SnapshotID);
    bool first = true;
    for (const auto& [k, v] : state.CompletedFiles) {
      if (!first) out << ',';
      first = false;
      out << dumpJson(Json(k)) << (v ? ":true" : ":false");
    }
    writeResumeStateTail(out, state.BytesRestored);
  });
}

Result<Snapshot> downloadManifest(const storage::ProviderPtr& provider,
                                  const std::string& snapshotID) {
  if (Error e = validateSnapshotID(snapshotID)) return e;
  std::string key = manifestKey(snapshotID);
  std::string tmp =
      utf8(platform::uniqueTempName(platform::fsPath(tempDir()), "restore-manifest-*.json"));
  if (Error e = createEmptyFile(tmp)) return wrap("create temp manifest", e);
  struct Remover {
    std::string path;
    ~Remover() { removeQuietly(path); }
  } remover{tmp};
  if (Error e = provider->Download(key, tmp)) return wrap("download manifest", e);
  auto text = readWholeFile(tmp);
  if (!text.ok()) return wrap("read manifest", text.error());
  auto snap = decodeManifest(*text);
  if (!snap.ok()) return wrap("decode manifest", snap.error());
  return std::move(*snap);
}

namespace {

// The backup paths of the files restored so far, for the resume state: one
// arena of their texts and an open-addressing index into it, a few dozen
// bytes per file beyond the text itself.
class CompletedPaths {
 public:
  bool contains(std::string_view key) const { return find(key) != kNone; }

  void insert(std::string_view key) {
    if (contains(key)) return;
    if ((used_ + 1) * 2 > slots_.size()) grow();
    uint64_t offset = arena_.size();
    auto len = static_cast<uint32_t>(key.size());
    arena_.append(reinterpret_cast<const char*>(&len), sizeof len);
    arena_.append(key);
    place(offset);
    ++used_;
    ++live_;
  }

  void erase(std::string_view key) {
    size_t at = find(key);
    if (at == kNone) return;
    slots_[at] = kTombstone;
    --live_;
  }

  template <typename Fn>
  void forEach(Fn&& fn) const {
    for (uint64_t slot : slots_) {
      if (slot > kTombstone) fn(textAt(slot - 2));
    }
  }

 private:
  static constexpr uint64_t kEmpty = 0;
  static constexpr uint64_t kTombstone = 1;
  static constexpr size_t kNone = static_cast<size_t>(-1);

  std::string_view textAt(uint64_t offset) const {
    uint32_t len = 0;
    std::memcpy(&len, arena_.data() + offset, sizeof len);
    return std::string_view(arena_).substr(offset + sizeof len, len);
  }

  size_t find(std::string_view key) const {
    if (slots_.empty()) return kNone;
    size_t mask = slots_.size() - 1;
    for (size_t i = std::hash<std::string_view>{}(key)&mask;; i = (i + 1) & mask) {
      uint64_t slot = slots_[i];
      if (slot == kEmpty) return kNone;
      if (slot != kTombstone && textAt(slot - 2) == key) return i;
    }
  }

  void place(uint64_t offset) {
    size_t mask = slots_.size() - 1;
    size_t i = std::hash<std::string_view>{}(textAt(offset)) & mask;
    while (slots_[i] != kEmpty) i = (i + 1) & mask;
    slots_[i] = offset + 2;
  }

  void grow() {
    std::vector<uint64_t> old = std::move(slots_);
    // A power of two at least four times the live entries, so that probing
    // can mask and stays short.
    size_t n = 16;
    while (n < (live_ + 1) * 4) n *= 2;
    slots_.assign(n, kEmpty);
    for (uint64_t slot : old) {
      if (slot > kTombstone) place(slot - 2);
    }
    used_ = live_;
  }

  std::string arena_;
  std::vector<uint64_t> slots_;
  size_t used_ = 0;  // live entries and tombstones
  size_t live_ = 0;
};

// Writes the resume state in SaveResumeState's form, so that no copy of it
// is built in memory.
Error saveCompletedPaths(const std::string& stagingDir, const std::string& snapshotID,
                         const CompletedPaths& done, int64_t bytesRestored) {
  return writeResumeStateFile(stagingDir, [&](std::ostream& out) {
    writeResumeStateHead(out, snapshotID);
    bool first = true;
    done.forEach([&](std::string_view k) {
      if (!first) out << ',';
      first = false;
      out << dumpJson(Json(std::string(k))) << ":true";
    });
    writeResumeStateTail(out, bytesRestored);
  });
}

// Saves the resume state of a running restore. Writing the state costs time
// in proportion to the files done so far, so writing it after every file
// would make a large restore quadratic. It is written once at least a second
// has passed since the last write (and at least four times as long as that
// write took), and when the restore returns. A crash loses at most the files
// of that last interval, which the next run then restores again.
class ResumeSaver {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ResumeSaver(std::function<Error()> save) : save_(std::move(save)), last_(Clock::now()) {}
  ResumeSaver(const ResumeSaver&) = delete;
  ResumeSaver& operator=(const ResumeSaver&) = delete;
  ~ResumeSaver() { Flush(); }

  // The state gained a file.
  void Changed() {
    dirty_ = true;
    auto since = Clock::now() - last_;
    if (since >= std::chrono::seconds(1) && since >= 4 * cost_) save();
  }
  void Flush() {
    if (dirty_) save();
  }
  // The staging folder is about to go: nothing more is written.
  void Discard() { dirty_ = false; }

 private:
  void save() {
    auto start = Clock::now();
    if (Error e = save_()) log::Warn("failed to save resume state", {{"error", e}});
    last_ = Clock::now();
    cost_ = last_ - start;
    dirty_ = false;
  }

  std::function<Error()> save_;
  Clock::time_point last_;
  Clock::duration cost_{};
  bool dirty_ = false;
};

// Downloads the snapshot's manifest into a temporary file that lives as long
// as the returned object, and checks it whole.
struct DownloadedManifest {
  struct Remover {
    std::string path;
    Remover() = default;
    Remover(const Remover&) = delete;
    Remover& operator=(const Remover&) = delete;
    ~Remover() {
      if (!path.empty()) removeQuietly(path);
    }
  };
  std::unique_ptr<Remover> file = std::make_unique<Remover>();
  std::optional<ManifestFile> manifest;
};

Result<DownloadedManifest> downloadManifestFile(const storage::ProviderPtr& provider,
                                                const std::string& snapshotID) {
  if (Error e = validateSnapshotID(snapshotID)) return e;
  DownloadedManifest out;
  std::string tmp =
      utf8(platform::uniqueTempName(platform::fsPath(tempDir()), "restore-manifest-*.json"));
  if (Error e = createEmptyFile(tmp)) return wrap("create temp manifest", e);
  out.file->path = tmp;
  if (Error e = provider->Download(manifestKey(snapshotID), tmp)) {
    return wrap("download manifest", e);
  }
  auto opened = ManifestFile::Open(tmp);
  if (!opened.ok()) return wrap("decode manifest", opened.error());
  out.manifest = std::move(*opened);
  return out;
}

bool selected(const SnapshotFile& f, const std::vector<std::string>& selectedPaths) {
  if (selectedPaths.empty()) return true;
  for (const auto& sel : selectedPaths) {
    if (startsWith(f.SourcePath, sel)) return true;
  }
  return false;
}

}  // namespace

RestoreOutcome RestoreFromSnapshotContext(const Context& ctx, const storage::ProviderPtr& provider,
                                          const RestoreProgress& progress,
                                          const std::string& snapshotID,
                                          const std::string& targetPath,
                                          const std::vector<std::string>& selectedPaths) {
  if (!provider) return {std::nullopt, Error::New("backup provider is required")};
  if (snapshotID.empty()) return {std::nullopt, Error::New("snapshot ID is required")};
  // Outside input, refused before anything touches the disk or the
  // provider: the ID names folders in the store and in TEMP, and a path
  // with a NUL means one thing to the checks below and another to the
  // system.
  if (Error e = validateSnapshotID(snapshotID)) return {std::nullopt, e};
  if (Error e = checkPathText("targetPath", targetPath)) return {std::nullopt, e};
  for (const auto& sel : selectedPaths) {
    if (Error e = checkPathText("selectedPaths", sel)) return {std::nullopt, e};
  }

  RestoreResult result;
  result.SnapshotID = snapshotID;

  // Fills in the cancellation outcome; true when the context is done.
  auto cancelled = [&]() {
    Error e = ctx.err();
    if (!e) return false;
    result.Error = "operation cancelled: " + e.message();
    result.Status = result.FilesRestored > 0 ? "partial" : "failed";
    return true;
  };
  auto done = [&]() { return RestoreOutcome{result, Error()}; };
  auto fail = [&](Error e) {
    result.Status = "failed";
    return RestoreOutcome{result, std::move(e)};
  };

  if (cancelled()) return done();

  // The manifest stays in its file; its entries are read from there, once
  // to count the selected ones and once to restore them.
  auto downloaded = downloadManifestFile(provider, snapshotID);
  if (!downloaded.ok()) return fail(wrap("download manifest", downloaded.error()));
  const ManifestFile& manifest = *downloaded->manifest;

  int64_t total = manifest.header().FileCount;
  if (!selectedPaths.empty()) {
    total = 0;
    Error err = manifest.forEach([&](SnapshotFile&& f) {
      total += selected(f, selectedPaths) ? 1 : 0;
      return Error();
    });
    if (err) return fail(wrap("download manifest", wrap("decode manifest", err)));
  }

  if (total == 0) {
    result.Status = "completed";
    if (!selectedPaths.empty()) result.Warnings.push_back("no files matched the selected paths");
    return done();
  }

  auto staging = restoreStagingDir(snapshotID, targetPath, selectedPaths);
  if (!staging.ok()) return fail(wrap("resolve staging dir", staging.error()));
  const std::string stagingDir = *staging;
  // Held open for the file loop: staged files are made in it by name.
  auto stagingOpened = platform::ConfinedDir::Open(tempDir(), stagingDir, true);
  if (!stagingOpened.ok()) return fail(wrap("create staging dir", stagingOpened.error()));
  std::optional<platform::ConfinedDir> stagingFolder(std::move(*stagingOpened));
  result.StagingDir = stagingDir;

  // A loaded state is used as it stands (its snapshot ID is not compared).
  std::string stateID = snapshotID;
  int64_t stateBytes = 0;
  CompletedPaths completed;
  // Read entry by entry straight into the record of finished files (a key
  // that comes again with false is no longer finished).
  if (std::string path = joinPath({stagingDir, kResumeStateFile}); !noResumeState(path)) {
    ResumeHeader header;
    Error err = readResumeStateFile(path, header, [&](std::string_view key, bool done) {
      if (done) {
        completed.insert(key);
      } else {
        completed.erase(key);
      }
    });
    if (err) {
      log::Warn("failed to load resume state, starting fresh", {{"error", err}});
      completed = CompletedPaths();
    } else {
      stateID = std::move(header.SnapshotID);
      stateBytes = header.BytesRestored;
    }
  }

  // Declared after the state, so it is flushed on every return below.
  ResumeSaver saver([&] { return saveCompletedPaths(stagingDir, stateID, completed, stateBytes); });

  if (progress) progress("starting", 0, total, fmt::format("restoring {} files", total));

  auto* streamer = dynamic_cast<storage::StreamDownloader*>(provider.get());
  const std::string root = restoreRoot(targetPath);
  const std::string linkRoot = restoreLinkRoot(targetPath);
  TargetFolders folders(linkRoot);
  auto boundLists = [&] {
    if (!result.FailedFiles.omitted() &&
        boundResultLists({&result.FailedFiles, &result.Warnings})) {
      log::Warn("restore result lists too long for one message, only their counts are kept",
                {{"snapshotId", snapshotID}});
    }
  };
  auto failFile = [&](const SnapshotFile& f) {
    result.FilesFailed++;
    result.FailedFiles.push_back(f.SourcePath);
    boundLists();
  };

  // The finished files are looked up by the read-ahead thread too, to leave
  // files already in place unread.
  std::mutex completedMu;

  // Ends the restore when it was cancelled.
  Error stop = Error::New("restore stopped");
  auto restoreOne = [&](ReadAhead::Item& item) -> Error {
    const SnapshotFile& f = item.file;
    const int64_t i = item.index;
    if (cancelled()) return stop;

    // Paths from the manifest are outside input too.
    if (Error badPath = checkEntryPaths(f)) {
      failFile(f);
      log::Warn("invalid manifest entry", {{"file", f.SourcePath}, {"error", badPath}});
      return Error();
    }

    std::string target = resolveTargetPath(targetPath, f.SourcePath);

    bool resumed = false;
    {
      std::lock_guard<std::mutex> lock(completedMu);
      resumed = completed.contains(f.BackupPath);
    }
    if (resumed) {
      auto slot = platform::openParentBelow(linkRoot, target, false);
      if (slot.ok() && restoredInPlace(slot->dir, slot->name, f)) {
        result.FilesRestored++;
        result.BytesRestored += f.Size;
        if (progress) progress("restoring", i, total, "skipped (resumed): " + f.SourcePath);
        return Error();
      }
      std::lock_guard<std::mutex> lock(completedMu);
      completed.erase(f.BackupPath);
    }

    // A fresh file of our own at the staged name, whatever stood there
    // before (a link planted in the staging folder is replaced, not
    // written through by the download).
    const std::string stagedName = sanitizeFileName(f.BackupPath);
    const std::string staged = stagingFolder->pathOf(stagedName);
    auto fresh = stagingFolder->Create(stagedName);
    if (!fresh.ok()) {
      failFile(f);
      log::Warn("failed to create staging file",
                {{"file", f.SourcePath}, {"error", fresh.error()}});
      return Error();
    }

    // Content read ahead goes into that file as it is; a store that can
    // hand over the content streams it into the file, hashed on the way;
    // others download to it by name and it is read back.
    std::optional<std::string> streamedDigest;
    Error fetched;
    if (item.state != ReadAhead::Item::State::Pending || streamer != nullptr) {
      auto digest = ReadAhead::writeTo(item, streamer, **fresh);
      fetched = digest.error();
      if (!fetched) streamedDigest = std::move(*digest);
    } else if (Error e = (*fresh)->Close()) {
      failFile(f);
      (void)stagingFolder->Remove(stagedName);
      log::Warn("failed to create staging file", {{"file", f.SourcePath}, {"error", e}});
      return Error();
    } else {
      fetched = provider->Download(f.BackupPath, staged);
    }
    fresh->reset();
    if (fetched) {
      failFile(f);
      (void)stagingFolder->Remove(stagedName);
      log::Warn("failed to download file", {{"backupPath", f.BackupPath}, {"error", fetched}});
      return Error();
    }

    if (ctx.done()) {
      removeQuietly(staged);
      cancelled();
      return stop;
    }

    // A stored copy that does not match what was backed up never replaces
    // anything at the target.
    Error digestErr =
        streamedDigest ? checkDigest(*streamedDigest, f.SHA256) : checkFileDigest(staged, f.SHA256);
    if (digestErr) {
      failFile(f);
      (void)stagingFolder->Remove(stagedName);
      log::Warn("restored file failed its checksum",
                {{"backupPath", f.BackupPath}, {"error", digestErr}});
      return Error();
    }

    if (!isWithinRoot(root, target)) {
      result.Warnings.push_back("path traversal blocked: " + f.SourcePath);
      boundLists();
      result.FilesFailed++;
      removeQuietly(staged);
      return Error();
    }

    // The target's folders are made below the root without entering a
    // link: a link there fails the file rather than carrying it elsewhere.
    auto slot = folders.parentOf(target);
    if (!slot.ok()) {
      failFile(f);
      removeQuietly(staged);
      log::Warn("failed to create target dir", {{"target", target}, {"error", slot.error()}});
      return Error();
    }
    platform::ConfinedDir& dir = *slot->first;
    const std::string& name = slot->second;

    if (Error e = moveFile(staged, dir, name)) {
      failFile(f);
      removeQuietly(staged);
      log::Warn("failed to move file to target",
                {{"staging", staged}, {"target", target}, {"error", e}});
      return Error();
    }
    applyModTime(dir, name, f.ModTime);

    result.FilesRestored++;
    result.BytesRestored += f.Size;
    {
      std::lock_guard<std::mutex> lock(completedMu);
      completed.insert(f.BackupPath);
    }
    stateBytes += f.Size;
    saver.Changed();
    if (progress) progress("restoring", i, total, "restored: " + f.SourcePath);
    return Error();
  };

  {
    // Small objects are read and hashed on a second thread while the files
    // before them are written; an entry that fails its path checks, or was
    // restored by an earlier run, is left unread.
    ReadAhead ahead(
        manifest, streamer, [&](const SnapshotFile& f) { return selected(f, selectedPaths); },
        [&](const SnapshotFile& f) {
          if (checkEntryPaths(f)) return false;
          std::lock_guard<std::mutex> lock(completedMu);
          return !completed.contains(f.BackupPath);
        });
    ReadAhead::Item item;
    for (;;) {
      ReadAhead::Next got = ahead.next(ctx, item);
      if (got == ReadAhead::Next::Cancelled) {
        cancelled();
        return done();
      }
      if (got == ReadAhead::Next::End) break;
      if (restoreOne(item).same(stop)) return done();
    }
    if (Error walked = ahead.walkError()) return fail(wrap("read manifest", walked));
  }

  if (cancelled()) return done();

  if (result.FilesFailed == 0 && result.FilesRestored > 0) {
    result.Status = "completed";
  } else if (result.FilesRestored > 0) {
    result.Status = "partial";
  } else {
    result.Status = "failed";
  }

  if (result.Status == "completed") {
    saver.Discard();
    stagingFolder.reset();  // Windows holds its folders open until then
    if (Error e = platform::removeAll(stagingDir)) {
      log::Warn("failed to clean up staging dir", {{"dir", stagingDir}, {"error", e}});
    } else {
      result.StagingDir.clear();
    }
  }
  return done();
}

}  // namespace orvane::snapshot
