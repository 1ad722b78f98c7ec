// Instant boot: a VM started from a file snapshot as soon as the files
// Windows needs to start are on a new base disk. The VM runs on a
// differencing disk over that base, and a background task fetches the rest
// of the snapshot's files into the work folder afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/task_group.h"
#include "hyperv/powershell.h"
#include "hyperv/vm_restore.h"
#include "storage/provider.h"

namespace orvane::hyperv {

struct InstantBootResult {
  std::string VMName;                 // "vmName", as requested
  std::string NewVMID;                // "newVmId": empty unless completed
  std::string Status = "failed";      // "status": "degraded" or "completed" at the end
  int64_t BootTimeMs = 0;             // "bootTimeMs": from the start until the VM started
  bool BackgroundSyncActive = false;  // "backgroundSyncActive"
  std::string Error;                  // "error", left out when empty
};

// The command's settings; the four optional ones are left out of the JSON
// when empty or 0.
struct InstantBootConfig {
  std::string SnapshotID;  // "snapshotId"
  std::string VMName;      // "vmName"
  int64_t MemoryMB = 0;    // "memoryMb"
  int CPUCount = 0;        // "cpuCount"
  int64_t DiskSizeGB = 0;  // "diskSizeGb"
  std::string WorkDir;     // "workDir": used as given; a new private folder when empty
};

Json toJson(const InstantBootResult& r);
Json toJson(const InstantBootConfig& c);

// Whether Windows needs the file to start: its path (with "/" separators)
// holds one of the system's boot paths (case-sensitive, anywhere).
bool isBootCritical(std::string_view sourcePath);

struct FileClasses {
  int64_t bootCritical = 0;
  int64_t remaining = 0;
};
Result<FileClasses> classifyFiles(const VMRestoreManifest& manifest);

// Writes UEFI boot files for the Windows folder on drive `letter`.
Error configureBootLoader(char letter, const ScriptRunner& run = runPS);

// Fetches the snapshot's files that are not boot-critical into
// "sync-staging" beside the base disk, one at a time, stopping early when
// `ctx` is cancelled, and then lists them all (fetched or not) in its
// "sync-manifest.txt". Problems are logged; nothing escapes.
void backgroundSync(const Context& ctx, const std::string& vmName, const std::string& baseVHDXPath,
                    const VMRestoreManifest& manifest, int64_t remaining,
                    storage::BackupProvider& provider);

struct InstantBootOutcome {
  InstantBootResult result;
  orvane::Error err;
};

// The whole boot; the result is always filled. A missing boot-critical
// file gives status "degraded" without an error. The background task runs
// in `tasks` and outlives the call.
InstantBootOutcome InstantBoot(const Context& ctx, const storage::ProviderPtr& provider,
                               const VMProgress& progress, const InstantBootConfig& cfg,
                               TaskGroup& tasks, const ScriptRunner& run = runPS);

}  // namespace orvane::hyperv
