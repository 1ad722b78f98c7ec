// Restore of one snapshot (or a selection of it) under a target folder,
// through a resumable staging folder.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "platform/confined.h"
#include "snapshot/result_list.h"
#include "snapshot/snapshot.h"
#include "storage/provider.h"

namespace orvane::snapshot {

// progress(phase, current, total, message)
using RestoreProgress = std::function<void(const std::string& phase, int64_t current, int64_t total,
                                           const std::string& message)>;

struct RestoreResult {
  std::string SnapshotID;     // "snapshotId"
  std::string Status;         // "status": completed, partial or failed
  int64_t FilesRestored = 0;  // "filesRestored"
  int64_t BytesRestored = 0;  // "bytesRestored"
  int64_t FilesFailed = 0;    // "filesFailed"
  ResultList FailedFiles;     // "failedFiles", left out when empty
  ResultList Warnings;        // "warnings", left out when empty
  std::string StagingDir;     // "stagingDir", left out when empty
  std::string Error;          // "error", left out when empty
};
Json toJson(const RestoreResult& r);

struct ResumeState {
  std::string SnapshotID;                      // "snapshotId"
  std::map<std::string, bool> CompletedFiles;  // "completedFiles", by backup path
  int64_t BytesRestored = 0;                   // "bytesRestored"
};

// The restore; an error only for whole-restore failures (no provider, no ID,
// manifest, staging folder), with `result` still filled where one exists.
// Cancellation is reported in the result, not as an error.
struct RestoreOutcome {
  std::optional<RestoreResult> result;
  orvane::Error err;
};
RestoreOutcome RestoreFromSnapshotContext(const Context& ctx, const storage::ProviderPtr& provider,
                                          const RestoreProgress& progress,
                                          const std::string& snapshotID,
                                          const std::string& targetPath,
                                          const std::vector<std::string>& selectedPaths);

// The source path as a relative path that can live under a root folder: a
// drive designator becomes a plain component (C:\Data\a.txt ->
// C\Data\a.txt), a UNC prefix its server and share (\\srv\share\x ->
// srv\share\x), a leading "/" is dropped (/home/a -> home/a). Nothing else
// changes; ".." components are kept for the traversal guard to judge.
std::string sourcePathUnderRoot(const std::string& sourcePath);

// The root folder of a restore: `targetPath`, or TEMP/orvane-restore when
// it is empty.
std::string restoreRoot(const std::string& targetPath);

// The folder below which a restore enters no link: `targetPath`, or TEMP
// when it is empty (so that a link planted at TEMP/orvane-restore is
// refused too). Links above it are the owner's choice.
std::string restoreLinkRoot(const std::string& targetPath);

// restoreRoot(targetPath) joined with sourcePathUnderRoot(sourcePath) as a
// platform path, cleaned.
std::string resolveTargetPath(const std::string& targetPath, const std::string& sourcePath);

// True when the cleaned `target` is the cleaned `root` or lies below it.
bool isWithinRoot(const std::string& root, const std::string& target);

// Sets a restored file's modification time to the manifest's (on the file
// itself, never through a link); failures are logged, never fatal.
void applyModTime(platform::ConfinedDir& dir, const std::string& name, SysTime modTime);

// Whether the file `name` in `dir` is a manifest entry restored earlier: a
// regular file (not a link) of the entry's size, with its modification time
// as restore sets it (see platform::sameFileTime).
bool restoredInPlace(const platform::ConfinedDir& dir, const std::string& name,
                     const SnapshotFile& f);

Result<std::string> restoreStagingDir(const std::string& snapshotID, const std::string& targetPath,
                                      const std::vector<std::string>& selectedPaths);
std::string sanitizeFileName(const std::string& backupPath);
// Moves the staged file `from` to `name` in the target folder `to`, which
// replaces a file or link at the name and never writes through a link;
// when renaming fails (another volume), copyAndDelete.
orvane::Error moveFile(const std::string& from, platform::ConfinedDir& to, const std::string& name);
orvane::Error copyAndDelete(const std::string& from, platform::ConfinedDir& to,
                            const std::string& name);
Result<std::optional<ResumeState>> LoadResumeState(const std::string& stagingDir);
orvane::Error SaveResumeState(const std::string& stagingDir, const ResumeState& state);

// Downloads and decodes snapshots/ID/manifest.json.
Result<Snapshot> downloadManifest(const storage::ProviderPtr& provider,
                                  const std::string& snapshotID);

}  // namespace orvane::snapshot
