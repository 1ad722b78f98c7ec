// The SQL Server commands: discovery, and database backups stored as
// snapshots of their own, restored and verified from there.
#include <filesystem>
#include <system_error>

#include "app/handlers.h"
#include "core/ascii.h"
#include "core/decode.h"
#include "core/localpath.h"
#include "log/log.h"
#include "mssql/snapshots.h"
#include "platform/dirs.h"
#include "platform/filetime.h"
#include "platform/fspath.h"
#include "platform/platform.h"
#include "snapshot/fileops.h"
#include "snapshot/store.h"

namespace orvane::app {

namespace fileops = snapshot::fileops;

// One table for the whole process, handed out as a mutable reference. The handlers look their
// operation up here on each call, so an entry that is replaced takes effect from the next command
// on.
MssqlOperations& mssqlOperations() {
  static MssqlOperations ops{
      [] { return mssql::DiscoverInstances(); },
      [](const std::string& instance, const std::string& database, const std::string& type,
         const std::string& dir) { return mssql::RunBackup(instance, database, type, dir); },
      [](const std::string& instance, const std::string& file, const std::string& target,
         bool noRecovery) { return mssql::RunRestore(instance, file, target, noRecovery); },
      [](const std::string& instance, const std::string& file) {
        return mssql::VerifyBackup(instance, file);
      },
  };
  return ops;
}

namespace {

ipc::BackupCommandResult succeed(const Json& out) {
  ipc::BackupCommandResult r;
  r.success = true;
  r.stdoutText = dumpJson(out);
  return r;
}

// The same document with the keys of every object in lexicographic order.
Json sortedKeys(const Json& value) {
  // Works recursively: arrays keep their order, objects are rebuilt, and other values are returned
  // as they are. {"b":1,"a":{"d":2,"c":3}} becomes {"a":{"c":3,"d":2},"b":1}.
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(sortedKeys(item));
    return out;
  }
  if (!value.is_object()) return value;
  // The map does the sorting. It holds pointers into value to avoid copying whole subtrees, which
  // works because value is not changed while they are in use.
  std::map<std::string, const Json*> members;
  for (const auto& [key, member] : value.items()) members[key] = &member;
  Json out = Json::object();
  for (const auto& [key, member] : members) out[key] = sortedKeys(*member);
  return out;
}

// Removes the backup's private staging folder on every way out.
class StagingDir {
 public:
  // Takes over a folder that already exists; it does not create one.
  explicit StagingDir(std::string path) : path_(std::move(path)) {}
  // A destructor has no way to return an error, so a folder that cannot be removed is logged and
  // left behind.
  ~StagingDir() {
    if (auto err = platform::removeAll(path_)) {
      log::Warn("failed to clean up staging dir", {{"dir", path_}, {"error", err}});
    }
  }
  // Not copyable, since a second owner would delete the folder while the first still uses it.
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The request behind both restore and verify. The target database and noRecovery are filled in for
// a restore and keep their defaults for a verify.
struct ArtifactPayload {
  std::string instance, snapshotId, backupFile, targetDatabase;
  bool noRecovery = false;
};

Result<ArtifactPayload> decodeArtifactPayload(const std::string& payload, const char* record,
                                              bool restore) {
  auto d = ObjectDecoder::Parse(payload, record);
  if (!d.ok()) return d.error();
  ArtifactPayload p;
  // The three fields are decoded in list order before the loop looks at them, so the first one
  // that failed is the error returned.
  for (const auto& err : {d->String("instance", p.instance), d->String("snapshotId", p.snapshotId),
                          d->String("backupFile", p.backupFile)}) {
    if (err) return err;
  }
  if (restore) {
    if (auto err = d->String("targetDatabase", p.targetDatabase)) return err;
    if (auto err = d->Bool("noRecovery", p.noRecovery)) return err;
  }
  return p;
}

// A missing manager is not an error at this point: the resolver then gets a null provider and an
// empty staging path and decides what can still be done. The provider pointer is borrowed from the
// manager, not owned.
Result<mssql::Artifact> resolveArtifact(const CommandCall& call, const ArtifactPayload& p) {
  const auto& manager = call.env.manager;
  storage::BackupProvider* provider = manager ? manager->provider().get() : nullptr;
  return mssql::resolveMSSQLBackupArtifact(provider, p.snapshotId, p.backupFile,
                                           manager ? manager->GetStagingDir() : "");
}

}  // namespace

ipc::BackupCommandResult handleMssqlDiscover(const CommandCall&) {
  auto found = mssqlOperations().discover();
  if (!found.ok()) return failure(found.error().message());
  Json out = Json::array();
  for (const auto& inst : *found) out.push_back(mssql::toJson(inst));
  return succeed(out);
}

// Lets SQL Server write into a private staging folder, uploads the file, then the manifest, and
// finally describes the new snapshot. The staging guard removes the local copy on whichever return
// is taken.
ipc::BackupCommandResult handleMssqlBackup(const CommandCall& call) {
  auto d = ObjectDecoder::Parse(call.payload, "mssqlBackupPayload");
  std::string instance, database, backup_type;
  Error perr = d.ok() ? Error() : d.error();
  if (!perr) perr = d->String("instance", instance);
  if (!perr) perr = d->String("database", database);
  if (!perr) perr = d->String("backupType", backup_type);
  if (perr) return failure("invalid MSSQL backup payload: " + perr.message());

  const auto& manager = call.env.manager;
  if (!manager || !manager->provider()) return failure("backup not configured");
  auto& provider = *manager->provider();

  std::string dir = fileops::utf8(
      platform::uniqueTempName(fileops::plainPath(manager->GetStagingDir()), "orvane-mssql-*"));
  std::error_code ec;
  // create_directory returns false with no error code when the folder is already there. That
  // counts as a failure too, so a folder someone else made is not adopted and later deleted.
  if (!std::filesystem::create_directory(platform::fsPath(dir), ec) || ec) {
    if (!ec) ec = std::make_error_code(std::errc::file_exists);
    return failure("failed to create staging dir: " + lowerFirst(ec.message()));
  }
  // Built after the creation check, so the early return above removes nothing.
  StagingDir staging(dir);

  auto result = mssqlOperations().runBackup(instance, database, backup_type, staging.path());
  if (!result.ok()) return failure(result.error().message());

  const std::string& file = result->BackupFile;
  auto size = std::filesystem::file_size(platform::fsPath(file), ec);
  if (ec) return failure("failed to stat MSSQL backup file: " + lowerFirst(ec.message()));
  auto mod_time = platform::fileModTime(file);
  if (!mod_time.ok())
    return failure("failed to stat MSSQL backup file: " + mod_time.error().message());

  // The id comes first because the file's storage key is made from it. That key then appears in
  // the snapshot entry, the upload and the reply, and must be the same in all three.
  std::string id = mssql::newMssqlSnapshotID(instance, database);
  std::string name = fileops::utf8(fileops::plainPath(file).filename());
  std::string key = mssql::mssqlFileKey(id, name);

  snapshot::SnapshotFile entry;
  entry.SourcePath = name;
  entry.BackupPath = key;
  entry.Size = static_cast<int64_t>(size);
  entry.ModTime = *mod_time;
  // The upload also fills in the entry's SHA256, so it has to run before the manifest that records
  // the entry. If it fails, the cleanup is asked to clear what was already stored under this id.
  if (auto err =
          snapshot::uploadSnapshotFile(Context::Background(), provider, file, key, &entry.SHA256)) {
    mssql::cleanupMssqlSnapshot(&provider, id);
    return failure("failed to upload MSSQL backup: " + err.message());
  }
  SysTime taken = std::chrono::system_clock::now();
  // Written last, so that a stored manifest refers to a file that has already been uploaded. The
  // time taken just above goes into both the manifest and the reply.
  if (auto err = mssql::uploadMssqlSnapshotManifest(provider, id, taken, {entry}, entry.Size)) {
    mssql::cleanupMssqlSnapshot(&provider, id);
    return failure("failed to upload MSSQL manifest: " + err.message());
  }

  std::string prefix = snapshot::snapshotPrefix(id);
  // Three values appear under two keys each: instance and instanceName, database and databaseName,
  // backupSubtype and mssqlBackupType. A change to one of a pair has to be made to the other.
  Json metadata = {
      {"backupKind", "mssql_database"},
      {"instance", result->InstanceName},
      {"instanceName", result->InstanceName},
      {"database", result->DatabaseName},
      {"databaseName", result->DatabaseName},
      {"backupSubtype", result->BackupType},
      {"mssqlBackupType", result->BackupType},
      {"backupFileName", name},
      {"backupFile", key},
      {"storagePrefix", prefix},
      {"firstLsn", result->FirstLSN},
      {"lastLsn", result->LastLSN},
      {"databaseBackupLsn", result->DatabaseLSN},
      {"compressed", result->Compressed},
      {"durationMs", result->DurationMs},
      {"sizeBytes", entry.Size},
  };
  Json file_json = {{"sourcePath", name},
                    {"backupPath", key},
                    {"size", entry.Size},
                    {"modTime", formatRFC3339SecondsUTC(entry.ModTime)}};
  Json out = {
      {"snapshotId", id},
      {"filesBackedUp", 1},
      {"bytesBackedUp", entry.Size},
      {"backupType", "database"},
      {"metadata", metadata},
      {"snapshot",
       {{"id", id},
        {"timestamp", formatRFC3339SecondsUTC(taken)},
        {"size", entry.Size},
        {"files", Json::array({file_json})}}},
  };
  // Sorting at the end means the order in which the keys are written above has no effect on the
  // reply.
  return succeed(sortedKeys(out));
}

// Decodes, checks the names, fetches the artifact, restores from it and then lets go of it. Up to
// the point where the artifact is resolved, a plain return is enough because there is nothing to
// release.
ipc::BackupCommandResult handleMssqlRestore(const CommandCall& call) {
  auto p = decodeArtifactPayload(call.payload, "mssqlRestorePayload", true);
  if (!p.ok()) return failure("invalid MSSQL restore payload: " + p.error().message());
  // Names are refused before anything is fetched.
  if (auto err = mssql::checkRestoreNames(p->instance, p->targetDatabase)) {
    return failure(err.message());
  }
  auto artifact = resolveArtifact(call, *p);
  if (!artifact.ok()) return failure(artifact.error().message());
  auto outcome =
      mssqlOperations().runRestore(p->instance, artifact->path, p->targetDatabase, p->noRecovery);
  // The reply is built before the cleanup and returned after it, so the artifact is released
  // whether the restore worked or not.
  auto r = outcome.err || !outcome.result ? failure(outcome.err.message())
                                          : succeed(mssql::toJson(*outcome.result));
  // The cleanup function may be empty, and calling an empty std::function would throw.
  if (artifact->cleanup) artifact->cleanup();
  return r;
}

// The same sequence as the restore, but the payload is decoded without the restore fields and just
// the instance name is checked.
ipc::BackupCommandResult handleMssqlVerify(const CommandCall& call) {
  auto p = decodeArtifactPayload(call.payload, "mssqlVerifyPayload", false);
  if (!p.ok()) return failure("invalid MSSQL verify payload: " + p.error().message());
  if (auto err = mssql::checkVerifyNames(p->instance)) return failure(err.message());
  auto artifact = resolveArtifact(call, *p);
  if (!artifact.ok()) return failure(artifact.error().message());
  auto outcome = mssqlOperations().verifyBackup(p->instance, artifact->path);
  auto r = outcome.err || !outcome.result ? failure(outcome.err.message())
                                          : succeed(mssql::toJson(*outcome.result));
  // As in the restore, this comes after the reply is built, because verifyBackup reads the file at
  // artifact->path.
  if (artifact->cleanup) artifact->cleanup();
  return r;
}

}  // namespace orvane::app
