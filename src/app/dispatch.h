// Command dispatch: one task per "backup_command", one "backup_result" per
// command, sent with the envelope id of the request.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "core/task_group.h"
#include "ipc/conn.h"
#include "ipc/messages.h"
#include "snapshot/manager.h"
#include "storage/provider.h"
#include "vault/vault_manager.h"

namespace orvane::app {

// Holder of the current vault manager; replaced whole, never changed in place.
class VaultManagerRef {
 public:
  std::shared_ptr<vault::VaultManager> Get() const {
    std::shared_lock<std::shared_mutex> lock(mu_);
    return current_;
  }
  void Set(std::shared_ptr<vault::VaultManager> m) {
    std::unique_lock<std::shared_mutex> lock(mu_);
    current_ = std::move(m);
  }

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<vault::VaultManager> current_;
};

// Cancel functions of the running tracked commands, by command identifier.
class ActiveCommandCanceller {
 public:
  // A fresh context (derived from the empty root) registered under `id`
  // (replacing an earlier entry with the same id), and its release function:
  // unregister, then cancel.
  std::pair<Context, std::function<void()>> track(const std::string& id);
  // Cancels every registered command; false when none was registered.
  bool cancelAll();

 private:
  std::mutex mu_;
  std::map<std::string, std::function<void()>> cancels_;
};

// What every command task can reach.
struct CommandEnv {
  std::shared_ptr<ipc::Conn> conn;
  std::shared_ptr<snapshot::BackupManager> manager;  // absent when backups are not configured
  // Why the manager is absent although backups are enabled (for example an
  // unknown backup_provider); empty otherwise.
  std::string managerProblem;
  std::shared_ptr<VaultManagerRef> vault;
  std::shared_ptr<ActiveCommandCanceller> canceller;
  // Work that outlives its command (instant boot's downloads); shut down
  // when the session ends.
  std::shared_ptr<TaskGroup> background;
};

inline constexpr const char* kNotConfigured = "backup not configured on this device";

// kNotConfigured, followed by the reason when the configuration was refused.
inline std::string notConfiguredText(const CommandEnv& env) {
  if (env.managerProblem.empty()) return kNotConfigured;
  return std::string(kNotConfigured) + ": " + env.managerProblem;
}

// One command as a handler sees it.
struct CommandCall {
  std::string commandId;
  std::string commandType;
  std::string payload;    // the request's raw payload JSON ("null" when absent)
  int64_t timeoutMs = 0;  // passed along, never applied
  CommandEnv env;
  Context ctx = Context::Background();  // the registered context of a tracked command
};

using Handler = std::function<ipc::BackupCommandResult(const CommandCall&)>;

enum class Tracking {
  None,          // runs with no cancellation context
  WhileRunning,  // registered for the handler's duration
  UntilSent,     // registered until its result has been sent
};

struct CommandSpec {
  const char* type;
  bool needsManager;
  Tracking tracking;
  Handler handler;
};

// The dispatch table: every command type the helper knows.
const std::vector<CommandSpec>& dispatchTable();

// Runs one command envelope to its result; sends the result itself.
void handleBackupCommand(const CommandEnv& env, const ipc::Envelope& envelope);

// Looks the type up and runs its handler; commandId and durationMs are
// filled in by the caller. `registered` is the context of a command that the
// caller registered itself (Tracking::UntilSent).
ipc::BackupCommandResult executeCommand(const std::string& command_id,
                                        const std::string& command_type, const std::string& payload,
                                        int64_t timeout_ms, const CommandEnv& env,
                                        const Context& registered = Context::Background());

// Makes `result` fit one frame of an envelope with this id: when it would
// not, per-file lists ("files", "failedFiles", "warnings") are left out of
// the JSON in stdout, each replaced by a count under the list's name plus
// "Omitted" ("filesOmitted"), and an overlong stderr is cut; when even that
// cannot fit, the result becomes a failure naming the size. A result's
// stdoutTrimmed, when set, is taken as the JSON with the lists left out.
// Returns whether anything was changed.
bool fitResultToFrame(const std::string& envelope_id, ipc::BackupCommandResult& result);

// Replaces every per-file list in `value` (at any depth) by its length
// under "<name>Omitted", as fitResultToFrame does; true when one was found.
bool omitPerFileLists(Json& value);

// A handler outcome from a serialised result record or an error.
ipc::BackupCommandResult marshalResult(const Json& value, const Error& err);

// The provider restores, verification and test restores read from: the
// vault first (when one with a store is configured), then the primary
// storage; nullptr without a backup manager.
storage::ProviderPtr resolveRestoreProvider(const std::shared_ptr<snapshot::BackupManager>& manager,
                                            const VaultManagerRef* vault);

}  // namespace orvane::app
