// The Hyper-V commands: discovery, export to a snapshot, import from one,
// checkpoints, run-state changes, a file snapshot restored as a new VM, and
// instant boot.
#include <chrono>
#include <limits>

#include "app/handlers.h"
#include "core/decode.h"
#include "hyperv/discovery.h"
#include "hyperv/instant_boot.h"
#include "hyperv/operations.h"
#include "hyperv/vm_restore.h"
#include "hyperv/vm_snapshot.h"
#include "log/log.h"

namespace orvane::app {

namespace {

// For handlers that have already dealt with their errors and have just a document left to send.
ipc::BackupCommandResult jsonResult(const Json& out) { return marshalResult(out, Error()); }

// Upper bounds for the two long operations below, applied on top of the context the command came
// with.
constexpr std::chrono::hours kVMRestoreTimeLimit{2};
constexpr std::chrono::minutes kInstantBootTimeLimit{30};

// A count that the scripts take as a 32-bit integer.
Error decodeCount(const ObjectDecoder& d, const char* key, int& out) {
  // Reads the number at 64 bits first, so a value too large for int is reported rather than
  // wrapped: 2147483647 passes and 2147483648 is refused. On an error, out keeps its earlier
  // value.
  int64_t v = 0;
  if (Error e = d.Int64(key, v)) return e;
  if (v > std::numeric_limits<int>::max() || v < std::numeric_limits<int>::min()) {
    return errorf("{} {} is out of range", key, v);
  }
  out = static_cast<int>(v);
  return Error();
}

// Where background work goes when the helper gave none (tests that call
// handlers directly); the helper's own group is shut down at its exit.
TaskGroup& backgroundTasks(const CommandEnv& env) {
  if (env.background) return *env.background;
  // Created on first use and shared by later calls, so the returned reference stays valid after
  // the handler is done.
  static TaskGroup fallback;
  return fallback;
}

}  // namespace

ipc::BackupCommandResult handleHypervDiscover(const CommandCall& /*call*/) {
  auto vms = hyperv::DiscoverVMs();
  if (!vms.ok()) return failure(vms.error().message());
  // Starting from an array makes a host without virtual machines answer [] rather than null.
  Json out = Json::array();
  for (const auto& vm : *vms) out.push_back(hyperv::toJson(vm));
  return jsonResult(out);
}

// Decodes the payload, then checks for a manager, then makes the backup, so a malformed payload is
// reported even on a device without backup set up. The manager supplies both the provider and the
// staging folder.
ipc::BackupCommandResult handleHypervBackup(const CommandCall& call) {
  auto d = ObjectDecoder::Parse(call.payload, "hypervBackupPayload");
  std::string vm_name, consistency;
  Error perr = d.ok() ? Error() : d.error();
  // Each step runs only while perr is empty. That keeps the first error as the one reported, and
  // keeps d from being dereferenced after a failed parse. The other handlers here decode in the
  // same way.
  if (!perr) perr = d->String("vmName", vm_name);
  if (!perr) perr = d->String("consistencyType", consistency);
  if (perr) return failure("invalid Hyper-V backup payload: " + perr.message());
  if (!call.env.manager) return failure("backup not configured");

  auto out = hyperv::BackupVMToSnapshot(call.env.manager->provider(),
                                        call.env.manager->GetStagingDir(), vm_name, consistency);
  if (!out.ok()) return failure(out.error().message());
  return jsonResult(*out);
}

// Mirrors handleHypervBackup: the same provider and staging folder serve the way back, and
// generateNewId is passed on as new_id.
ipc::BackupCommandResult handleHypervRestore(const CommandCall& call) {
  auto d = ObjectDecoder::Parse(call.payload, "hypervRestorePayload");
  std::string snapshot_id, vm_name;
  bool new_id = false;
  Error perr = d.ok() ? Error() : d.error();
  if (!perr) perr = d->String("snapshotId", snapshot_id);
  if (!perr) perr = d->String("vmName", vm_name);
  if (!perr) perr = d->Bool("generateNewId", new_id);
  if (perr) return failure("invalid Hyper-V restore payload: " + perr.message());
  if (!call.env.manager) return failure("backup not configured");

  auto result =
      hyperv::RestoreVMFromSnapshot(call.env.manager->provider(), call.env.manager->GetStagingDir(),
                                    snapshot_id, vm_name, new_id);
  if (!result.ok()) return failure(result.error().message());
  return jsonResult(hyperv::toJson(*result));
}

// Works on the virtual machine directly, with neither provider nor staging folder, so no manager
// is required. The action text is passed on as received, and whatever error ManageCheckpoint
// returns becomes the reply.
ipc::BackupCommandResult handleHypervCheckpoint(const CommandCall& call) {
  auto d = ObjectDecoder::Parse(call.payload, "hypervCheckpointPayload");
  std::string vm_name, action, checkpoint;
  Error perr = d.ok() ? Error() : d.error();
  if (!perr) perr = d->String("vmName", vm_name);
  if (!perr) perr = d->String("action", action);
  if (!perr) perr = d->String("checkpointName", checkpoint);
  if (perr) return failure("invalid Hyper-V checkpoint payload: " + perr.message());

  auto outcome = hyperv::ManageCheckpoint(vm_name, action, checkpoint);
  if (outcome.err) return failure(outcome.err.message());
  // The result is dereferenced without a check of its own, so ManageCheckpoint has to supply one
  // whenever it reports no error.
  return jsonResult(hyperv::toJson(*outcome.result));
}

// Like the checkpoint command, this needs no manager, and a missing error is taken to mean that a
// result is there.
ipc::BackupCommandResult handleHypervVMState(const CommandCall& call) {
  auto d = ObjectDecoder::Parse(call.payload, "hypervVMStatePayload");
  std::string vm_name, target;
  Error perr = d.ok() ? Error() : d.error();
  if (!perr) perr = d->String("vmName", vm_name);
  if (!perr) perr = d->String("targetState", target);
  if (perr) return failure("invalid Hyper-V VM state payload: " + perr.message());

  auto outcome = hyperv::ChangeVMState(vm_name, target);
  if (outcome.err) return failure(outcome.err.message());
  return jsonResult(hyperv::toJson(*outcome.result));
}

// Decodes straight into the request that RestoreAsVM takes, so the payload keys and the request's
// fields have to be kept in step here.
ipc::BackupCommandResult handleVMRestoreFromBackup(const CommandCall& call) {
  auto d = ObjectDecoder::Parse(call.payload, "vmRestorePayload");
  hyperv::VMRestoreRequest req;
  Error perr = d.ok() ? Error() : d.error();
  if (!perr) perr = d->String("snapshotId", req.snapshotID);
  if (!perr) perr = d->String("vmName", req.vmName);
  if (!perr) perr = d->Int64("memoryMb", req.memoryMB);
  // The processor count is an int and goes through the range check; memory and disk size remain
  // 64-bit and are read directly.
  if (!perr) perr = decodeCount(*d, "cpuCount", req.cpuCount);
  if (!perr) perr = d->Int64("diskSizeGb", req.diskSizeGB);
  if (!perr) perr = d->String("switchName", req.switchName);
  if (perr) return failure("invalid VM restore payload: " + perr.message());
  if (!call.env.manager) return failure("backup not configured");

  // The limited context is derived from the command's own, so the two-hour limit adds to the
  // caller's context instead of replacing it.
  auto [ctx, cancel] = Context::WithTimeout(call.ctx, kVMRestoreTimeLimit);
  auto out = hyperv::RestoreAsVM(ctx, call.env.manager->provider(), nullptr, req);
  // Called before the outcome is examined, so the timeout is released on the failure path as well
  // as on success.
  cancel();
  if (out.err) return failure(out.err.message());
  return jsonResult(hyperv::toJson(out.result));
}

// Answers with an estimate for one snapshot. It sets no time limit of its own and hands the
// provider over by reference, which is why the manager check has to come first.
ipc::BackupCommandResult handleVMRestoreEstimate(const CommandCall& call) {
  auto d = ObjectDecoder::Parse(call.payload, "vmEstimatePayload");
  std::string snapshot_id;
  Error perr = d.ok() ? Error() : d.error();
  if (!perr) perr = d->String("snapshotId", snapshot_id);
  if (perr) return failure("invalid VM estimate payload: " + perr.message());
  if (!call.env.manager) return failure("backup not configured");

  auto estimate = hyperv::EstimateVMRestore(*call.env.manager->provider(), snapshot_id);
  if (!estimate.ok()) return failure(estimate.error().message());
  return jsonResult(hyperv::toJson(*estimate));
}

// Follows the same steps as handleVMRestoreFromBackup, with a 30-minute limit and a work folder of
// the caller's choosing.
ipc::BackupCommandResult handleInstantBoot(const CommandCall& call) {
  auto d = ObjectDecoder::Parse(call.payload, "instantBootPayload");
  hyperv::InstantBootConfig cfg;
  Error perr = d.ok() ? Error() : d.error();
  if (!perr) perr = d->String("snapshotId", cfg.SnapshotID);
  if (!perr) perr = d->String("vmName", cfg.VMName);
  if (!perr) perr = d->Int64("memoryMb", cfg.MemoryMB);
  if (!perr) perr = decodeCount(*d, "cpuCount", cfg.CPUCount);
  if (!perr) perr = d->Int64("diskSizeGb", cfg.DiskSizeGB);
  if (!perr) perr = d->String("workDir", cfg.WorkDir);
  if (perr) return failure("invalid instant boot payload: " + perr.message());
  if (!call.env.manager) return failure("backup not configured");

  auto [ctx, cancel] = Context::WithTimeout(call.ctx, kInstantBootTimeLimit);
  // The task group is passed in because it lives longer than this call: work placed there does not
  // have to end before the reply is sent.
  auto out = hyperv::InstantBoot(ctx, call.env.manager->provider(), nullptr, cfg,
                                 backgroundTasks(call.env));
  cancel();
  if (out.err) return failure(out.err.message());
  return jsonResult(hyperv::toJson(out.result));
}

}  // namespace orvane::app
