/*
 * Carries a backup command from its request envelope to the answer sent back. handleBackupCommand
 * decodes the request, executeCommand finds the handler in the dispatch table and runs it, and
 * fitResultToFrame shrinks the result until one message can hold it. Commands may run on several
 * threads at once; what lets one of them stop the others is the canceller's map of cancel
 * functions, guarded by a mutex.
 */
#include "app/dispatch.h"

#include "app/handlers.h"

#include <array>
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
  // The functions are copied out and called without the lock: a cancellation that led back into a
  // release on this thread would otherwise lock the mutex twice. Entries stay in the map until
  // their own release removes them.
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (cancels_.empty()) return false;
    for (const auto& [id, fn] : cancels_) fns.push_back(fn);
  }
  for (auto& fn : fns) fn();
  return true;
}

namespace {

// Lists that grow with the number of files a command touched.
constexpr std::array<const char*, 3> kPerFileLists = {"files", "failedFiles", "warnings"};

}  // namespace

// Results are our own JSON, so recursion is shallow.
bool omitPerFileLists(Json& value) {
  bool changed = false;
  if (value.is_array()) {
    for (auto& item : value) changed |= omitPerFileLists(item);
    return changed;
  }
  if (!value.is_object()) return false;
  for (const char* name : kPerFileLists) {
    auto it = value.find(name);
    if (it == value.end() || !it->is_array()) continue;
    // Taken before the erase, which invalidates the iterator. A "files" array of 3 entries becomes
    // "filesOmitted": 3; a member of that name that is not an array is kept.
    size_t count = it->size();
    value.erase(it);
    value[std::string(name) + "Omitted"] = count;
    changed = true;
  }
  for (auto& [key, member] : value.items()) changed |= omitPerFileLists(member);
  return changed;
}

// An error takes precedence over the value. An exception while serialising also ends as an error
// text, so success is set only once the JSON exists.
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
  // Holds its own reference, so replacing the current vault manager meanwhile does not destroy
  // this one during the call.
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

// What is kept of an overlong text in a result.
constexpr size_t kTextKeep = size_t{64} * 1024;

// Cuts `text` to kTextKeep bytes, saying how much was left out.
bool cutText(std::string& text) {
  if (text.size() <= kTextKeep) return false;
  size_t cut = text.size() - kTextKeep;
  text.resize(kTextKeep);
  // Not in the middle of a UTF-8 sequence.
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
  // The loop above removed trailing continuation bytes; this removes the lead byte they belonged
  // to. With a text ending in C3 A9, A9 goes first and then C3, so a last non-ASCII character is
  // dropped even when it was complete.
  if (!text.empty() && (static_cast<unsigned char>(text.back()) & 0x80)) text.pop_back();
  text += fmt::format("\n... ({} more bytes left out)", cut);
  return true;
}

// Cuts every overlong text in `value` (an error message joining one line per
// file, say).
bool cutLongTexts(Json& value) {
  // Edits strings in place and visits each member even after one was cut, since |= does not
  // short-circuit. Object keys are left alone.
  if (value.is_string()) return cutText(value.get_ref<std::string&>());
  bool changed = false;
  if (value.is_array() || value.is_object()) {
    for (auto& member : value) changed |= cutLongTexts(member);
  }
  return changed;
}

// Measures the serialised result instead of adding up text sizes, because JSON escaping lengthens
// text: a quote or a newline inside a string takes two bytes.
size_t resultEnvelopeLength(const std::string& envelope_id, const ipc::BackupCommandResult& r) {
  return ipc::envelopeLength(envelope_id, ipc::kTypeBackupResult, dumpJson(ipc::toJson(r)).size());
}

// Uses the manager without a check; the table marks this command as needing one, so executeCommand
// refuses it earlier when there is none.
ipc::BackupCommandResult handleBackupStop(const CommandCall& call) {
  // Both always run: a backup job and the tracked commands are stopped alike.
  bool job = call.env.manager->Stop();
  bool tracked = call.env.canceller->cancelAll();
  ipc::BackupCommandResult r;
  r.success = true;
  r.stdoutText = (job || tracked) ? "{\"stopped\":true}" : "{\"stopped\":false}";
  return r;
}

// The returned pointer stays valid, as it points into the static table, which is not changed after
// it is built.
const CommandSpec* findCommand(const std::string& type) {
  for (const auto& entry : dispatchTable()) {
    if (type == entry.type) return &entry;
  }
  return nullptr;
}

}  // namespace

const std::vector<CommandSpec>& dispatchTable() {
  // Built once on the first call; the language makes that initialisation safe when several command
  // threads arrive together. The flag after the type says whether the command is refused without a
  // backup manager.
  static const std::vector<CommandSpec> table = {
      {"backup_run", true, Tracking::None, handleBackupRun},
      {"backup_list", true, Tracking::None, handleBackupList},
      {"backup_stop", true, Tracking::None, handleBackupStop},
      {"backup_restore", true, Tracking::UntilSent, handleBackupRestore},
      {"backup_verify", true, Tracking::None, handleBackupVerify},
      {"backup_test_restore", true, Tracking::None, handleBackupTestRestore},
      {"backup_cleanup", true, Tracking::None, handleBackupCleanup},
      {"vault_sync", true, Tracking::None, handleVaultSync},
      {"vault_status", false, Tracking::None, handleVaultStatus},
      {"vault_configure", true, Tracking::None, handleVaultConfigure},
      {"hyperv_discover", false, Tracking::None, handleHypervDiscover},
      {"hyperv_backup", true, Tracking::None, handleHypervBackup},
      {"hyperv_restore", true, Tracking::None, handleHypervRestore},
      {"hyperv_checkpoint", true, Tracking::None, handleHypervCheckpoint},
      {"hyperv_vm_state", true, Tracking::None, handleHypervVMState},
      {"vm_restore_from_backup", true, Tracking::WhileRunning, handleVMRestoreFromBackup},
      {"vm_restore_estimate", true, Tracking::None, handleVMRestoreEstimate},
      {"vm_instant_boot", true, Tracking::WhileRunning, handleInstantBoot},
      {"vss_status", true, Tracking::None, handleVSS},
      {"vss_writer_list", true, Tracking::None, handleVSS},
      // Tracked, so that "backup_stop" ends a tool that hangs.
      {"system_state_collect", false, Tracking::WhileRunning, handleSystemStateCollect},
      {"hardware_profile", false, Tracking::WhileRunning, handleHardwareProfile},
      {"bmr_recover", false, Tracking::WhileRunning, handleBMRRecover},
      {"mssql_discover", false, Tracking::None, handleMssqlDiscover},
      {"mssql_backup", true, Tracking::None, handleMssqlBackup},
      {"mssql_restore", true, Tracking::None, handleMssqlRestore},
      {"mssql_verify", true, Tracking::None, handleMssqlVerify},
  };
  return table;
}

ipc::BackupCommandResult executeCommand(const std::string& command_id,
                                        const std::string& command_type, const std::string& payload,
                                        int64_t timeout_ms, const CommandEnv& env,
                                        const Context& registered) {
  const CommandSpec* entry = findCommand(command_type);
  // Without a manager an unknown type is also answered as not configured; the unknown-command text
  // appears only when a manager exists. A known type that needs none, such as "vault_status",
  // passes both checks.
  if (!env.manager && (!entry || entry->needsManager)) return failure(notConfiguredText(env));
  if (!entry) return failure("unknown backup command: " + command_type);

  CommandCall call{command_id, command_type, payload.empty() ? "null" : payload,
                   timeout_ms, env,          registered};
  // The context is registered here for the handler's duration only. An UntilSent command was
  // registered by the caller, and its context is already in the call.
  if (entry->tracking == Tracking::WhileRunning) {
    auto [ctx, release] = env.canceller->track(command_id);
    call.ctx = ctx;
    auto result = entry->handler(call);
    release();
    return result;
  }
  return entry->handler(call);
}

// Works in steps and measures again after them, so that no more is lost than needed: first the
// per-file lists go, then overlong strings inside the JSON are cut, and last the whole output
// gives way to an error text.
bool fitResultToFrame(const std::string& envelope_id, ipc::BackupCommandResult& result) {
  size_t length = resultEnvelopeLength(envelope_id, result);
  if (length <= ipc::kMaxMessageSize) return false;
  const size_t original = length;

  // The handler already supplied the form without lists, so the large text need not be parsed;
  // parsing happens only if this form is still too long.
  if (!result.stdoutTrimmed.empty()) {
    result.stdoutText = std::move(result.stdoutTrimmed);
    result.stdoutTrimmed.clear();
    if (resultEnvelopeLength(envelope_id, result) > ipc::kMaxMessageSize) {
      auto doc = parseJson(result.stdoutText);
      if (doc.ok() && cutLongTexts(*doc)) result.stdoutText = dumpJson(*doc);
    }
  } else if (!result.stdoutText.empty()) {
    auto doc = parseJson(result.stdoutText);
    if (doc.ok()) {
      bool changed = omitPerFileLists(*doc);
      if (changed) result.stdoutText = dumpJson(*doc);
      // The document has already lost its lists, so dumping it again keeps both reductions.
      if (resultEnvelopeLength(envelope_id, result) > ipc::kMaxMessageSize && cutLongTexts(*doc)) {
        result.stdoutText = dumpJson(*doc);
      }
    } else {
      // Only text that does not parse is cut directly; cutting JSON at a byte position would leave
      // the receiver something it cannot parse.
      cutText(result.stdoutText);
    }
  }
  cutText(result.stderrText);
  length = resultEnvelopeLength(envelope_id, result);
  if (length <= ipc::kMaxMessageSize) {
    log::Warn("result trimmed to fit one message",
              {{"commandId", result.commandId}, {"bytes", static_cast<uint64_t>(original)}});
    return true;
  }
  // Also turns a command that succeeded into a failure, since its output cannot be delivered; the
  // size reported is the one measured before trimming.
  result.success = false;
  result.stdoutText.clear();
  result.stderrText =
      fmt::format("result too large to send: {} bytes, limit {}", original, ipc::kMaxMessageSize);
  // The command ID came from a frame within the limit, but the result
  // envelope adds to it; cut it too rather than lose the answer.
  if (resultEnvelopeLength(envelope_id, result) > ipc::kMaxMessageSize) result.commandId.clear();
  return true;
}

void handleBackupCommand(const CommandEnv& env, const ipc::Envelope& envelope) {
  auto req = ipc::decodeBackupCommandRequest(envelope.payload.empty() ? "null" : envelope.payload);
  ipc::BackupCommandResult result;
  std::function<void()> release;
  if (!req.ok()) {
    // No command ID is known here, so the sender can match this answer only by the envelope ID.
    result.stderrText = "invalid request payload: " + req.error().message();
  } else {
    auto start = std::chrono::steady_clock::now();
    Context registered = Context::Background();
    const CommandSpec* entry = findCommand(req->commandType);
    // Registered here and not in executeCommand, because the release has to wait for the send
    // below. The manager condition mirrors the check there, so a command about to be refused is
    // not registered.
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
  // Comes after the command ID and duration are filled in, as they count towards the length too.
  fitResultToFrame(envelope.id, result);
  if (auto err = env.conn->SendTyped(envelope.id, ipc::kTypeBackupResult, ipc::toJson(result))) {
    log::Error("failed to send result", {{"commandId", result.commandId}, {"error", err}});
  }
  // Runs whether or not the send succeeded. Until then "backup_stop" still finds the command
  // registered. Empty for commands not registered above.
  if (release) release();
}

}  // namespace orvane::app
