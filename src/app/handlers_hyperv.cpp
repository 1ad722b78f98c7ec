// The Hyper-V commands: discovery, export to a snapshot, import from one,
// checkpoints and run-state changes.
#include "app/handlers.h"
#include "core/decode.h"
#include "hyperv/discovery.h"
#include "hyperv/operations.h"
#include "hyperv/vm_snapshot.h"

namespace orvane::app {

namespace {

ipc::BackupCommandResult jsonResult(const Json& out) { return marshalResult(out, Error()); }

}  // namespace

ipc::BackupCommandResult handleHypervDiscover(const CommandCall& /*call*/) {
  auto vms = hyperv::DiscoverVMs();
  if (!vms.ok()) return failure(vms.error().message());
  Json out = Json::array();
  for (const auto& vm : *vms) out.push_back(hyperv::toJson(vm));
  return jsonResult(out);
}

ipc::BackupCommandResult handleHypervBackup(const CommandCall& call) {
  auto d = ObjectDecoder::Parse(call.payload, "hypervBackupPayload");
  std::string vm_name, consistency;
  Error perr = d.ok() ? Error() : d.error();
  if (!perr) perr = d->String("vmName", vm_name);
  if (!perr) perr = d->String("consistencyType", consistency);
  if (perr) return failure("invalid Hyper-V backup payload: " + perr.message());
  if (!call.env.manager) return failure("backup not configured");

  auto out = hyperv::BackupVMToSnapshot(call.env.manager->provider(),
                                        call.env.manager->GetStagingDir(), vm_name, consistency);
  if (!out.ok()) return failure(out.error().message());
  return jsonResult(*out);
}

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
  return jsonResult(hyperv::toJson(*outcome.result));
}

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

}  // namespace orvane::app
