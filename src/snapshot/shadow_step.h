// The shadow-copy and system-state steps of a backup job, kept apart from the
// job itself: each gives what the scan needs and a guard that undoes the
// step when the job ends.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "snapshot/snapshot.h"
#include "storage/provider.h"
#include "systemstate/systemstate.h"
#include "vss/vss.h"

namespace orvane::snapshot {

// A shadow copy made for a job. Destroying the last copy of `release`
// releases it (logged, never failing the job).
struct ShadowCopyStep {
  std::map<std::string, std::string> shadowPaths;  // volume -> shadow device path
  std::optional<Json> metadata;                    // the job's "VSSMetadata"
  std::optional<SysTime> takenAt;                  // just before the copy was made
  std::shared_ptr<void> release;
};

// A shadow copy of the volumes of `paths` through `provider` (the machine's
// when null). On error there is no copy and the job reads the live files.
Result<ShadowCopyStep> createShadowCopy(const Context& ctx, const std::vector<std::string>& paths,
                                        std::shared_ptr<vss::Provider> provider = nullptr);

// Files found below paths redirected into a shadow copy are read from there
// (readPath) but keep their ordinary path (sourcePath): the device prefix
// replaced by the volume designator again.
void readThroughShadow(std::vector<BackupFile>& files,
                       const std::map<std::string, std::string>& shadowPaths);

// A system-state capture made for a job. Destroying the last copy of
// `cleanup` removes the staging folder with the hive copies in it.
struct SystemStateStep {
  systemstate::SystemStateManifest manifest;
  std::string stagingDir;
  std::shared_ptr<void> cleanup;
};
Result<SystemStateStep> collectSystemState(const systemstate::ToolRunner& tools);

// Where the recovery's system-state restore looks for an artifact, below
// snapshots/ID/system-state/: registry/SYSTEM -> registry_SYSTEM,
// boot/bcd_export -> boot_bcd, certs/X -> certificates/X, firewall/rules.wfw
// -> firewall.wfw, drivers/packages/X -> drivers/X; others keep their path.
std::string recoveryArtifactPath(const std::string& path);

// Stores the capture under snapshots/ID/system-state/: every artifact at its
// recovery path, then a manifest listing those paths, written last.
Error storeSystemStateArea(const Context& ctx, storage::BackupProvider& provider,
                           const std::string& snapshotID, const SystemStateStep& state);

}  // namespace orvane::snapshot
