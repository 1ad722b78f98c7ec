// One backup run of the backup manager and the file scan behind it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "snapshot/snapshot.h"

namespace orvane::snapshot {

// The record of one run. Its JSON keys are its field names.
struct BackupJob {
  std::string ID;
  SysTime StartedAt{};
  SysTime CompletedAt{};
  std::optional<Snapshot> SnapshotRecord;  // "Snapshot"
  int64_t FilesBackedUp = 0;
  int64_t BytesBackedUp = 0;
  std::string Status;  // running, completed, failed, stopped, skipped
  Error Err;           // "Error": {} when present; its text in "ErrorMessage"
  std::optional<Json> VSSMetadata;
  std::optional<Json> SystemStateManifest;
};
Json toJson(const BackupJob& job);

struct JobOutcome {
  std::optional<BackupJob> job;
  Error err;
};

// True when `since` is the zero time or `modTime` is strictly later.
bool shouldIncludeFile(SysTime modTime, SysTime since);

// The files to back up below `paths` (index i gives snapshot paths
// "path_i/..."), modified after `since`, sorted by snapshot path; errors
// of unreadable paths and entries are joined. Cancellation stops the scan
// with kErrBackupStopped.
struct ScanOutcome {
  std::vector<BackupFile> files;
  Error err;
};
ScanOutcome collectBackupFilesFromPaths(const Context& ctx, const std::vector<std::string>& paths,
                                        SysTime since);

// Distinct non-empty volume designators (C:, \\server\share) in first-seen order.
std::vector<std::string> extractVolumes(const std::vector<std::string>& paths);

// Each path whose volume designator has a shadow path, redirected into it.
std::vector<std::string> rewritePathsForVSS(const std::vector<std::string>& paths,
                                            const std::map<std::string, std::string>& shadowPaths);

}  // namespace orvane::snapshot
