// Putting a recovered machine's Windows configuration back: the snapshot's
// system-state manifest and captured files are fetched into a private
// staging folder, and Windows tools import them.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "storage/provider.h"
#include "systemstate/systemstate.h"

namespace orvane::bmr {

struct StateRestoreInput {
  std::string SnapshotID;
  // How long one restore tool may run before it is ended.
  std::chrono::milliseconds ToolTimeout{systemstate::kDefaultToolTimeout};
};

struct StateRestoreOutcome {
  // The manifest was read and the tools were run (not that they succeeded).
  bool Applied = false;
  int DriversProcessed = 0;
  std::vector<std::string> Warnings;
  // A manifest that cannot be read or decoded, or no staging folder.
  Error Err;
};

StateRestoreOutcome applySystemState(const Context& ctx, storage::BackupProvider& provider,
                                     const StateRestoreInput& in);

}  // namespace orvane::bmr
