#include "app/dispatch.h"

#include <chrono>

#include "log/log.h"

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

namespace {

ipc::BackupCommandResult failure(std::string text) {
  ipc::BackupCommandResult r;
  r.stderrText = std::move(text);
  return r;
}

}  // namespace

ipc::BackupCommandResult executeCommand(const std::string& /*command_id*/,
                                        const std::string& command_type,
                                        const std::string& /*payload*/, int64_t /*timeout_ms*/,
                                        const CommandEnv& env) {
  if (!env.manager) return failure(kNotConfigured);
  return failure("unknown backup command: " + command_type);
}

void handleBackupCommand(const CommandEnv& env, const ipc::Envelope& envelope) {
  auto req = ipc::decodeBackupCommandRequest(envelope.payload.empty() ? "null" : envelope.payload);
  ipc::BackupCommandResult result;
  if (!req.ok()) {
    result.stderrText = "invalid request payload: " + req.error().message();
  } else {
    auto start = std::chrono::steady_clock::now();
    result = executeCommand(req->commandId, req->commandType, req->payload, req->timeoutMs, env);
    result.commandId = req->commandId;
    result.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
  }
  if (auto err = env.conn->SendTyped(envelope.id, ipc::kTypeBackupResult, ipc::toJson(result))) {
    log::Error("failed to send result", {{"commandId", result.commandId}, {"error", err}});
  }
}

}  // namespace orvane::app
