#include "app/dispatch.h"

#include "app/handlers.h"

#include <chrono>

#include "log/log.h"
#include "storage/fallback_provider.h"

namespace orvane::app {

std::pair<Context, std::function<void()>> ActiveCommandCanceller::track(const std::string& id) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  {
    std::lock_guard<std::mutex> lock(mu_);
    cancels_[id] = cancel;
  }
  auto release = [this, id, cancel = cancel] {
    {
      std::lock_guard<std::mutex> lock(mu_);
      cancels_.erase(id);
    }
    cancel();
  };
  return {ctx, release};
}

bool ActiveCommandCanceller::cancelAll() {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (cancels_.empty()) return false;
    for (const auto& [id, fn] : cancels_) fns.push_back(fn);
  }
  for (auto& fn : fns) fn();
  return true;
}

ipc::BackupCommandResult marshalResult(const Json& value, const Error& err) {
  ipc::BackupCommandResult r;
  if (err) {
    r.stderrText = err.message();
    return r;
  }
  try {
    r.stdoutText = dumpJson(value);
  } catch (const std::exception& e) {
    r.stderrText = std::string("failed to marshal result: ") + e.what();
    return r;
  }
  r.success = true;
  return r;
}

storage::ProviderPtr resolveRestoreProvider(const std::shared_ptr<snapshot::BackupManager>& manager,
                                            const VaultManagerRef* vault) {
  if (!manager || !manager->provider()) return nullptr;
  auto vm = vault ? vault->Get() : nullptr;
  if (vm && vm->VaultProvider()) {
    return std::make_shared<storage::FallbackProvider>(
        std::vector<storage::ProviderPtr>{vm->VaultProvider(), manager->provider()});
  }
  return manager->provider();
}

ipc::BackupCommandResult failure(std::string text) {
  ipc::BackupCommandResult r;
  r.stderrText = std::move(text);
  return r;
}

namespace {

ipc::BackupCommandResult handleBackupStop(const CommandCall& call) {
  // Both always run: a backup job and the tracked commands are stopped alike.
  bool job = call.env.manager->Stop();
  bool tracked = call.env.canceller->cancelAll();
  ipc::BackupCommandResult r;
  r.success = true;
  r.stdoutText = (job || tracked) ? "{\"stopped\":true}" : "{\"stopped\":false}";
  return r;
}

const CommandSpec* findCommand(const std::string& type) {
  for (const auto& entry : dispatchTable()) {
    if (type == entry.type) return &entry;
  }
  return nullptr;
}

}  // namespace

const std::vector<CommandSpec>& dispatchTable() {
  static const std::vector<CommandSpec> table = {
      {"backup_run", true, Tracking::None, handleBackupRun},
      {"backup_list", true, Tracking::None, handleBackupList},
      {"backup_stop", true, Tracking::None, handleBackupStop},
      {"backup_restore", true, Tracking::UntilSent, handleBackupRestore},
      {"backup_verify", true, Tracking::None, handleBackupVerify},
      {"backup_test_restore", true, Tracking::None, handleBackupTestRestore},
      {"backup_cleanup", true, Tracking::None, handleBackupCleanup},
  };
  return table;
}

ipc::BackupCommandResult executeCommand(const std::string& command_id,
                                        const std::string& command_type, const std::string& payload,
                                        int64_t timeout_ms, const CommandEnv& env,
                                        const Context& registered) {
  const CommandSpec* entry = findCommand(command_type);
  if (!env.manager && (!entry || entry->needsManager)) return failure(kNotConfigured);
  if (!entry) return failure("unknown backup command: " + command_type);

  CommandCall call{command_id, command_type, payload.empty() ? "null" : payload,
                   timeout_ms, env,          registered};
  if (entry->tracking == Tracking::WhileRunning) {
    auto [ctx, release] = env.canceller->track(command_id);
    call.ctx = ctx;
    auto result = entry->handler(call);
    release();
    return result;
  }
  return entry->handler(call);
}

void handleBackupCommand(const CommandEnv& env, const ipc::Envelope& envelope) {
  auto req = ipc::decodeBackupCommandRequest(envelope.payload.empty() ? "null" : envelope.payload);
  ipc::BackupCommandResult result;
  std::function<void()> release;
  if (!req.ok()) {
    result.stderrText = "invalid request payload: " + req.error().message();
  } else {
    auto start = std::chrono::steady_clock::now();
    Context registered = Context::Background();
    const CommandSpec* entry = findCommand(req->commandType);
    if (entry && entry->tracking == Tracking::UntilSent && (env.manager || !entry->needsManager)) {
      std::tie(registered, release) = env.canceller->track(req->commandId);
    }
    result = executeCommand(req->commandId, req->commandType, req->payload, req->timeoutMs, env,
                            registered);
    result.commandId = req->commandId;
    result.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
  }
  if (auto err = env.conn->SendTyped(envelope.id, ipc::kTypeBackupResult, ipc::toJson(result))) {
    log::Error("failed to send result", {{"commandId", result.commandId}, {"error", err}});
  }
  if (release) release();
}

}  // namespace orvane::app
