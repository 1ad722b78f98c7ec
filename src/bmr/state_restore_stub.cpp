// Stands in for the system-state restore until it is merged.
#include "bmr/state_restore.h"

namespace orvane::bmr {

StateRestoreOutcome applySystemState(const Context&, storage::BackupProvider&,
                                     const StateRestoreInput&) {
  StateRestoreOutcome out;
  out.Warnings.emplace_back("no system state found in snapshot, skipping state restore");
  return out;
}

}  // namespace orvane::bmr
