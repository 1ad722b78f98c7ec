// Checks that a snapshot can be brought back: verification downloads every
// stored file into a throw-away temporary file; the test restore restores the
// whole snapshot into a folder of its own below the test-restore root and
// removes it again. Neither compares sizes or content with the manifest.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "snapshot/result_list.h"
#include "storage/provider.h"

namespace orvane::snapshot {

struct VerifyResult {
  std::string SnapshotID;     // "snapshotId"
  std::string Status;         // "status": passed, partial or failed
  int64_t FilesVerified = 0;  // "filesVerified"
  int64_t FilesFailed = 0;    // "filesFailed"
  int64_t SizeBytes = 0;      // "sizeBytes": plain sizes as downloaded
  int64_t DurationMs = 0;     // "durationMs"
  ResultList FailedFiles;     // "failedFiles", backup paths, left out when empty
  std::string Error;          // "error", left out when empty
};
Json toJson(const VerifyResult& r);

struct TestRestoreResult {
  std::string SnapshotID;          // "snapshotId"
  std::string Status;              // "status": passed, partial or failed
  int64_t FilesVerified = 0;       // "filesVerified": restored and found on disk
  int64_t FilesFailed = 0;         // "filesFailed"
  int64_t SizeBytes = 0;           // "sizeBytes": on-disk sizes
  int64_t RestoreTimeSeconds = 0;  // "restoreTimeSeconds", truncated
  std::string RestorePath;         // "restorePath", always written
  bool CleanedUp = false;          // "cleanedUp"
  ResultList FailedFiles;          // "failedFiles", backup paths, left out when empty
  std::string Error;               // "error", left out when empty
};
Json toJson(const TestRestoreResult& r);

// Downloads each file of the snapshot into a temporary file (one at a time)
// and counts what arrived. Every problem is reported in the result.
VerifyResult VerifyIntegrity(const storage::ProviderPtr& provider, const std::string& snapshotID);

// Restores the snapshot below testRestoreRoot()/ID, counts the files found on
// disk and removes the folder again. `progress` (may be empty) is called
// after each file with (i, n). Every problem is reported in the result.
TestRestoreResult TestRestore(const storage::ProviderPtr& provider, const std::string& snapshotID,
                              const std::function<void(int64_t current, int64_t total)>& progress);

// Removes a test-restore folder and everything in it. Only paths that,
// cleaned lexically, lie strictly below testRestoreRoot() are accepted;
// others fail with "path %q is outside allowed restore prefix %q". A path
// that reaches its folder through a symbolic link (the root or a folder
// below it) fails with "path %q passes through symbolic link %q".
Error CleanupRestoreDir(const std::string& path);

// TEMP/orvane-restore-test, cleaned.
std::string testRestoreRoot();

}  // namespace orvane::snapshot
