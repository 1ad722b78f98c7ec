/*
 * Names, stores, reads and deletes SQL Server backup snapshots in a storage provider, and turns a
 * caller's reference to a backup into a local file that can be restored or verified.
 * resolveMSSQLBackupArtifact decides between a snapshot ID, a local path and a storage key;
 * snapshots go through their manifest, and both storage routes end in downloadArtifact. Each
 * download gets a folder of its own, and the returned Artifact carries the action that removes it,
 * which the caller has to run when done. Keys are brought to one cleaned form with forward slashes
 * before they are compared or split, and manifests pass through temporary files because the
 * provider transfers files by path.
 */
#include "mssql/snapshots.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "core/hex.h"
#include "core/localpath.h"
#include "core/names.h"
#include "core/winpath.h"
#include "log/log.h"
#include "mssql/operations.h"
#include "platform/crypto.h"
#include "platform/dirs.h"
#include "platform/fspath.h"
#include "platform/platform.h"
#include "snapshot/fileops.h"
#include "snapshot/store.h"

namespace orvane::mssql {

namespace fileops = snapshot::fileops;

namespace {

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  // The second search can't fail, because b has already shown that a character other than white
  // space exists.
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// A storage path with backslashes as "/", cleaned.
std::string cleanKey(const std::string& path) {
  std::string p = path;
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  return slashClean(p);
}

// Empty elements are kept, so a leading slash gives an empty first element: "/a/b" splits into "",
// "a" and "b". The result always holds at least one element.
std::vector<std::string> keyElements(const std::string& key) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t slash = key.find('/', start);
    out.push_back(
        key.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return out;
    start = slash + 1;
  }
}

// The last element of a storage key as a local file name: never a name
// that climbs, names a drive or a stream, or is empty.
Result<std::string> leafName(const std::string& key) {
  std::string clean = cleanKey(key);
  // Backslashes are slashes by now, so cutting at the last "/" leaves no separator of either kind:
  // "x\y\db.bak" gives "db.bak".
  std::string leaf = clean.substr(clean.rfind('/') == std::string::npos ? 0 : clean.rfind('/') + 1);
  if (leaf.empty() || leaf == "." || leaf == ".." || leaf.find(':') != std::string::npos) {
    return errorf("invalid backup file name in {}", key);
  }
  if (auto err = checkPathText("backup file name", leaf)) return err;
  return leaf;
}

// A new folder "orvane-mssql-artifact-*" in `stagingDir` and the action
// that removes it.
Result<std::string> makeArtifactDir(const std::string& stagingDir) {
  std::string dir = fileops::utf8(
      platform::uniqueTempName(fileops::plainPath(stagingDir), "orvane-mssql-artifact-*"));
  std::error_code ec;
  if (!std::filesystem::create_directory(platform::fsPath(dir), ec) || ec) {
    // create_directory returns false without an error when the folder already exists. That is made
    // a failure, since sharing a folder would let the cleanup of one artifact delete the files of
    // another.
    if (!ec) ec = std::make_error_code(std::errc::file_exists);
    return fileops::pathError("mkdir", dir, ec);
  }
  return dir;
}

// Failure is only logged, because this runs as cleanup, when the result of the real work is
// already settled.
void removeDir(const std::string& dir) {
  if (auto err = platform::removeAll(dir)) {
    log::Warn("failed to clean up MSSQL artifact dir", {{"dir", dir}, {"error", err}});
  }
}

// Downloads `key` into a new artifact folder under the key's last element.
Result<Artifact> downloadArtifact(storage::BackupProvider& provider, const std::string& key,
                                  const std::string& stagingDir) {
  // The name is checked before the folder is made, so a refused key leaves nothing behind.
  auto leaf = leafName(key);
  if (!leaf.ok()) return leaf.error();
  auto dir = makeArtifactDir(stagingDir);
  if (!dir.ok()) return dir.error();
  std::string local = joinLocalPath({*dir, *leaf});
  if (auto err = provider.Download(key, local)) {
    // On failure no Artifact is returned that could clean up later, so the folder and any partial
    // file are removed here.
    removeDir(*dir);
    return err;
  }
  // The action holds its own copy of the path, as the local Result is gone by the time it runs.
  std::string d = *dir;
  return Artifact{local, [d] { removeDir(d); }};
}

}  // namespace

// Reduces the two names to lower-case ASCII letters, digits and "-": "MSSQLSERVER" and "Sales DB"
// give "mssqlserver-sales-db". Different names can give the same text, as "a.b" and "a b" do, so
// this does not identify a database by itself.
std::string mssqlSnapshotName(const std::string& instance, const std::string& database) {
  std::string joined = trim(instance + "-" + database);
  std::string out;
  size_t i = 0;
  while (i < joined.size()) {
    auto c = static_cast<unsigned char>(joined[i]);
    // One "-" per character, a multi-byte UTF-8 sequence counting as one.
    size_t len = 1;
    // Only a lead byte starts a sequence; a continuation byte found without one counts as a
    // character of its own.
    if (c >= 0xC0) {
      while (i + len < joined.size() &&
             (static_cast<unsigned char>(joined[i + len]) & 0xC0) == 0x80) {
        ++len;
      }
    }
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    out += ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) ? static_cast<char>(c) : '-';
    i += len;
  }
  size_t b = out.find_first_not_of('-');
  // Nothing but dashes is left when the names hold no ASCII letter or digit, so a fixed word keeps
  // that part of the ID from being empty.
  if (b == std::string::npos) return "db";
  return out.substr(b, out.find_last_not_of('-') - b + 1);
}

std::string newMssqlSnapshotID(const std::string& instance, const std::string& database) {
  using namespace std::chrono;
  std::string name = mssqlSnapshotName(instance, database);
  auto now = system_clock::now();
  auto rnd = platform::randomBytes(4);
  // Without random bytes the ID falls back to the time in nanoseconds, which makes a clash
  // unlikely. The normal form has the seconds followed by eight hex digits from the four bytes.
  if (!rnd.ok()) {
    return fmt::format("mssql-{}-{}", name,
                       duration_cast<nanoseconds>(now.time_since_epoch()).count());
  }
  return fmt::format("mssql-{}-{}-{}", name, duration_cast<seconds>(now.time_since_epoch()).count(),
                     hexEncode(*rnd));
}

std::string mssqlFileKey(const std::string& id, const std::string& fileName) {
  return snapshot::snapshotPrefix(id) + "/files/" + fileName;
}

Error uploadMssqlSnapshotManifest(storage::BackupProvider& provider, const std::string& id,
                                  SysTime timestamp,
                                  const std::vector<snapshot::SnapshotFile>& files, int64_t size) {
  snapshot::Snapshot snap;
  snap.ID = id;
  snap.Timestamp = timestamp;
  snap.Files = files;
  snap.Size = size;
  std::string tmp = fileops::utf8(platform::uniqueTempName({}, "mssql-manifest-*.json"));
  Error err;
  {
    std::ofstream out(platform::fsPath(tmp), std::ios::binary | std::ios::trunc);
    if (!out) return fileops::streamError("create", tmp);
    snapshot::writeManifest(out, snap);
    // Closed before the state is tested, so that an error in flushing the last buffered bytes is
    // noticed, and before the upload reads the file.
    out.close();
    if (!out) err = fileops::streamError("write", tmp);
  }
  // Skipped after a write error, so a truncated manifest is never uploaded; the temporary file is
  // removed either way.
  if (!err) err = provider.Upload(tmp, snapshot::manifestKey(id));
  fileops::removeQuietly(tmp);
  return err;
}

Result<snapshot::Snapshot> downloadMssqlSnapshotManifest(storage::BackupProvider* provider,
                                                         const std::string& id) {
  if (!provider) return Error::New("backup provider is required");
  if (id.empty()) return Error::New("snapshotId is required");
  // Must precede manifestKey, because the ID becomes part of the storage key.
  if (auto err = validateSnapshotID(id)) return err;
  std::string tmp = fileops::utf8(platform::uniqueTempName({}, "mssql-manifest-*.json"));
  if (auto err = fileops::createEmptyFile(tmp)) return err;
  Error err = provider->Download(snapshot::manifestKey(id), tmp);
  Result<std::string> text = err ? Result<std::string>(err) : fileops::readWholeFile(tmp);
  // The text is in memory or the download has failed, so the file can go before either outcome is
  // looked at.
  fileops::removeQuietly(tmp);
  if (!text.ok()) return text.error();
  auto snap = snapshot::decodeManifest(*text);
  if (!snap.ok()) return snap.error();
  // A manifest that does not state its ID takes the one it was requested by; a different ID in it
  // is left as it is.
  if (snap->ID.empty()) snap->ID = id;
  return snap;
}

void cleanupMssqlSnapshot(storage::BackupProvider* provider, const std::string& id) {
  // validateSnapshotID gives an error for a bad ID, and that ends the cleanup before a prefix is
  // built from it and used for deleting.
  if (!provider || id.empty() || validateSnapshotID(id)) return;
  std::string prefix = snapshot::snapshotPrefix(id);
  auto listed = provider->List(prefix);
  if (!listed.ok()) {
    log::Warn("failed to list MSSQL snapshot for cleanup",
              {{"snapshotId", id}, {"error", listed.error()}});
    return;
  }
  // Only this snapshot's folder: a plain text prefix also matches longer IDs.
  for (const auto& item : snapshot::keysBelow(*listed, prefix)) {
    // A failed delete does not stop the loop, so as many items as possible are removed.
    if (auto err = provider->Delete(item)) {
      log::Warn("failed to delete MSSQL snapshot item", {{"item", item}, {"error", err}});
    }
  }
}

// Gives "" for a path that does not begin with the "snapshots" element:
// "snapshots\abc\files\db.bak" gives "abc", while "backups/db.bak" gives "".
std::string mssqlSnapshotIDFromArtifactPath(const std::string& path) {
  std::string clean = cleanKey(trim(path));
  auto elems = keyElements(clean);
  if (elems.size() < 2 || elems[0] != "snapshots") return "";
  return elems[1];
}

Result<Artifact> stageMSSQLSnapshotArtifact(storage::BackupProvider* provider,
                                            const std::string& snapshotId,
                                            const std::string& stagingDir) {
  if (!provider) return Error::New("backup provider is required");
  auto snap = downloadMssqlSnapshotManifest(provider, snapshotId);
  if (!snap.ok()) return snap.error();
  if (snap->Files.empty()) return errorf("snapshot {} has no backup files", snapshotId);
  // Only the first file of the manifest is staged; further entries are ignored.
  const auto& entry = snap->Files.front();
  if (auto err = snapshot::checkEntryPaths(entry)) return err;
  // The manifest came from storage: its file must lie in its own snapshot.
  std::string key = cleanKey(entry.BackupPath);
  // The key was cleaned first, so "..": elements are folded before the comparison and can't lead
  // from this snapshot's folder into another one. The cleaned key is also the one that is
  // downloaded.
  if (snapshot::keysBelow({key}, snapshot::snapshotPrefix(snapshotId)).empty()) {
    return errorf("backup path {} lies outside snapshot {}", entry.BackupPath, snapshotId);
  }
  return downloadArtifact(*provider, key, stagingDir);
}

Result<Artifact> resolveMSSQLBackupArtifact(storage::BackupProvider* provider,
                                            const std::string& snapshotId,
                                            const std::string& backupFile,
                                            const std::string& stagingDir) {
  // A snapshot ID takes precedence, and backupFile is then not looked at.
  if (!snapshotId.empty()) return stageMSSQLSnapshotArtifact(provider, snapshotId, stagingDir);
  std::string path = trim(backupFile);
  if (path.empty()) return Error::New("backup file path is required");
  if (auto err = checkPathText("backupFile", path)) return err;
  if (isLocalAbsolute(path)) {
    std::error_code ec;
    // The empty cleanup action matters: this is the caller's own file and must not be deleted
    // afterwards. An absolute path that does not exist, or can't be examined, goes on to be tried
    // as a storage key.
    if (std::filesystem::exists(platform::fsPath(path), ec)) return Artifact{path, nullptr};
  }
  if (!provider) return Error::New("backup provider is required");
  std::string key = cleanKey(path);
  auto elems = keyElements(key);
  if (elems.size() >= 2 && elems[0] == "snapshots" && !elems[1].empty()) {
    // Only the ID is taken from such a path. The file comes from the manifest, even when the path
    // names a different one in that snapshot.
    return stageMSSQLSnapshotArtifact(provider, elems[1], stagingDir);
  }
  // Keys are relative to the store's root; cleaning folds every ".." but
  // leading ones, which would climb out of it.
  size_t lead = key.find_first_not_of('/');
  key = lead == std::string::npos ? "" : key.substr(lead);
  // For example, "a/../../b.bak" is cleaned to "../b.bak" and refused, while "/a/b.bak" only loses
  // its leading slash.
  if (key.empty() || key == ".." || key.rfind("../", 0) == 0) {
    return errorf("backup file path leaves the store: {}", backupFile);
  }
  return downloadArtifact(*provider, key, stagingDir);
}

}  // namespace orvane::mssql
