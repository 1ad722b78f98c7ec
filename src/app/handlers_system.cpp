// Shadow-copy writers, system-state capture and hardware profile commands.
#include "app/handlers.h"
#include "systemstate/systemstate.h"
#include "vss/vss.h"

namespace orvane::app {

namespace {

// The configured tool time limit, or the default without a manager.
systemstate::ToolRunner toolRunner(const CommandCall& call) {
  // Both branches are converted to Clock::duration so that the conditional has a single type.
  auto limit =
      call.env.manager
          ? std::chrono::duration_cast<Clock::duration>(call.env.manager->config().ToolTimeout)
          : Clock::duration(systemstate::kDefaultToolTimeout);
  return systemstate::ToolRunner(call.ctx, limit);
}

}  // namespace

// One handler serves several commands: commandType is passed through and execVSS picks the
// operation. The provider is built anew for each call.
ipc::BackupCommandResult handleVSS(const CommandCall& call) {
  auto provider = vss::newProvider(vss::Config{true, 600, true});
  auto out = vss::execVSS(*provider, call.commandType);
  if (!out.ok()) return failure(out.error().message());
  return marshalResult(*out, Error());
}

// On success the staging folder is left in place and its path goes into the reply. The caller
// removes it later through handleBackupCleanup, which recognises such folders.
ipc::BackupCommandResult handleSystemStateCollect(const CommandCall& call) {
  auto got = systemstate::CollectSystemState(toolRunner(call));
  if (!got.ok()) return failure(got.error().message());
  Json j;
  j["artifacts"] = got->manifest.Artifacts.size();
  j["manifest"] = systemstate::toJson(got->manifest);
  j["stagingDir"] = got->stagingDir;
  return marshalResult(j, Error());
}

// There is no failure branch: the profile is sent as collected.
ipc::BackupCommandResult handleHardwareProfile(const CommandCall& call) {
  return marshalResult(systemstate::toJson(systemstate::CollectHardwareOnly(toolRunner(call))),
                       Error());
}

}  // namespace orvane::app
