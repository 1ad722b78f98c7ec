// Database backup files as snapshots of their own: one file stored
// unchanged under snapshots/ID/files/NAME plus the ordinary manifest, with
// IDs beginning "mssql-"; and finding such a file again for a restore or a
// verification.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/timefmt.h"
#include "snapshot/snapshot.h"
#include "storage/provider.h"

namespace orvane::mssql {

// "mssql-<name>-<unix seconds>-<8 hex digits>", the name being instance and
// database joined by "-", lower-cased, every other character than a-z and
// 0-9 made "-", trimmed of "-" ("db" when nothing is left).
std::string newMssqlSnapshotID(const std::string& instance, const std::string& database);

// The name part of newMssqlSnapshotID.
std::string mssqlSnapshotName(const std::string& instance, const std::string& database);

// snapshots/ID/files/NAME: the key a backup file is stored under as it is.
std::string mssqlFileKey(const std::string& id, const std::string& fileName);

Error uploadMssqlSnapshotManifest(storage::BackupProvider& provider, const std::string& id,
                                  SysTime timestamp,
                                  const std::vector<snapshot::SnapshotFile>& files, int64_t size);

Result<snapshot::Snapshot> downloadMssqlSnapshotManifest(storage::BackupProvider* provider,
                                                         const std::string& id);

// Best effort: deletes what is stored under snapshots/ID; logs failures.
void cleanupMssqlSnapshot(storage::BackupProvider* provider, const std::string& id);

// A local backup file and what removes it afterwards (nothing for a file
// used in place).
struct Artifact {
  std::string path;
  std::function<void()> cleanup;
};

// The file a restore or verification reads: the snapshot's file when
// `snapshotId` is given; else `backupFile` as a local absolute path when
// something exists there, else as a storage path (a snapshots/ID/... path
// names its snapshot's file). Downloads go into a new folder
// "orvane-mssql-artifact-*" in `stagingDir` (empty: the temporary folder).
Result<Artifact> resolveMSSQLBackupArtifact(storage::BackupProvider* provider,
                                            const std::string& snapshotId,
                                            const std::string& backupFile,
                                            const std::string& stagingDir);

Result<Artifact> stageMSSQLSnapshotArtifact(storage::BackupProvider* provider,
                                            const std::string& snapshotId,
                                            const std::string& stagingDir);

// The second element of a cleaned "snapshots/ID/..." path; "" otherwise.
std::string mssqlSnapshotIDFromArtifactPath(const std::string& path);

}  // namespace orvane::mssql
