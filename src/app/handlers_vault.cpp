// The vault commands and the automatic copy after a backup.
#include <mutex>
#include <thread>
#include <utility>

#include "app/handlers.h"
#include "config/config.h"
#include "core/decode.h"
#include "core/names.h"
#include "log/log.h"
#include "storage/local_provider.h"

namespace orvane::app {

namespace {

constexpr const char* kVaultNotConfigured = "vault is not configured on this device";

// Whether `key` is in the payload with a value other than null.
bool present(const ObjectDecoder& d, const std::string& key) {
  // A read error, an empty value and null all count as absent. This lets handleVaultConfigure tell
  // "enabled": false, which is a change to store, from a payload that does not mention the key.
  std::string raw;
  return !d.Raw(key, raw) && !raw.empty() && raw != "null";
}

ipc::BackupCommandResult success(const Json& out) {
  ipc::BackupCommandResult r;
  r.success = true;
  r.stdoutText = dumpJson(out);
  return r;
}

// Serialises "vault_configure": its persist, reload and rebuild steps must
// not interleave with another one's.
std::mutex& configureMutex() {
  // Created on first use; the language guarantees that this happens once even when two threads
  // arrive together.
  static std::mutex mu;
  return mu;
}

}  // namespace

// Has three outcomes: an empty pointer when there is no config or the vault is off, an error when
// it is on without a path, and otherwise a manager. Callers must therefore check the pointer even
// when the result is ok.
Result<std::shared_ptr<vault::VaultManager>> buildVaultManager(
    const config::Config* cfg, const std::shared_ptr<snapshot::BackupManager>& manager) {
  if (!cfg || !cfg->VaultEnabled) return std::shared_ptr<vault::VaultManager>();
  if (cfg->VaultPath.empty()) return Error::New("vault path is required when vault is enabled");
  storage::ProviderPtr primary;
  if (manager) {
    // The vault copies from wherever backups are stored. With a backup manager that is its
    // provider; without one, a local provider is made from the configured path.
    primary = manager->provider();
  } else {
    primary =
        std::make_shared<storage::LocalProvider>(storage::localBackupPath(cfg->BackupLocalPath));
  }
  // Zero or a negative count falls back to 3, while a count of 5 stays 5.
  int64_t retention = cfg->VaultRetentionCount > 0 ? cfg->VaultRetentionCount : 3;
  return vault::NewVaultManager(cfg->VaultPath, retention, cfg->VaultEnabled, primary);
}

// Turns a failed build into a warning and a null pointer, so a bad vault setting does not keep the
// caller from going on. A vault that is switched off also gives null, but without the warning.
std::shared_ptr<vault::VaultManager> initVaultManager(
    const config::Config& cfg, const std::shared_ptr<snapshot::BackupManager>& manager) {
  auto built = buildVaultManager(&cfg, manager);
  if (!built.ok()) {
    log::Warn("failed to init vault manager", {{"error", built.error()}});
    return nullptr;
  }
  if (*built) {
    log::Info("vault manager initialized",
              {{"path", cfg.VaultPath}, {"retention", cfg.VaultRetentionCount}});
  }
  return *built;
}

ipc::BackupCommandResult handleVaultSync(const CommandCall& call) {
  // A missing holder and a holder without a manager are treated alike. This check comes before the
  // payload is looked at.
  auto vm = call.env.vault ? call.env.vault->Get() : nullptr;
  if (!vm) return failure(kVaultNotConfigured);

  auto d = ObjectDecoder::Parse(call.payload, "vaultSyncPayload");
  std::string vault_id, snapshot_id;
  Error perr = d.ok() ? Error() : d.error();
  if (!perr) perr = d->String("vaultId", vault_id);
  if (!perr) perr = d->String("snapshotId", snapshot_id);
  if (perr) return failure("invalid vault sync payload: " + perr.message());
  if (snapshot_id.empty()) return failure("snapshotId is required for vault sync");

  auto outcome = vm->SyncAfterBackup(snapshot_id);
  if (outcome.err) return failure("vault sync failed: " + outcome.err.message());
  // If there is neither an error nor a result, an empty one stands in, and the reply carries its
  // default values.
  const auto& r = outcome.result.value_or(vault::VaultSyncResult{});
  // Keys in alphabetical order.
  Json out = Json::object();
  out["fileCount"] = r.FileCount;
  out["manifestVerified"] = r.ManifestVerified;
  out["snapshotId"] = r.SnapshotID;
  out["synced"] = true;
  out["totalBytes"] = r.TotalBytes;
  // Echoed from the request; it plays no part in choosing what is synced.
  out["vaultId"] = vault_id;
  out["vaultPath"] = r.VaultPath;
  return success(out);
}

ipc::BackupCommandResult handleVaultStatus(const CommandCall& call) {
  auto vm = call.env.vault ? call.env.vault->Get() : nullptr;
  if (!vm) return failure(kVaultNotConfigured);
  auto status = vm->GetStatus();
  if (!status.ok()) return failure(status.error().message());
  return success(vault::toJson(*status));
}

// Stores the settings that the payload mentions, reloads the config and builds a new manager from
// it. The new manager replaces the current one as the last step, so an error on the way leaves the
// running vault as it was.
ipc::BackupCommandResult handleVaultConfigure(const CommandCall& call) {
  auto d = ObjectDecoder::Parse(call.payload, "vaultConfigurePayload");
  std::string path;
  int64_t retention = 0;
  bool enabled = false;
  Error perr = d.ok() ? Error() : d.error();
  if (!perr) perr = d->String("vaultPath", path);
  if (!perr) perr = d->Int64("retentionCount", retention);
  if (!perr) perr = d->Bool("enabled", enabled);
  if (perr) return failure("invalid vault configure payload: " + perr.message());
  // Refused before anything is persisted: written to agent.yaml, a path no
  // file system accepts would cost the device its vault at the next start.
  if (present(*d, "vaultPath")) {
    if (Error e = checkPathText("vaultPath", path)) {
      return failure("invalid vault configure payload: " + e.message());
    }
  }

  // Held until the function returns, so persisting, reloading and swapping happen as one unit.
  // Decoding and the path check need no lock.
  std::lock_guard<std::mutex> lock(configureMutex());
  // Errors are collected instead of returned at once, so one setting that fails does not keep the
  // others from being tried. Two failures are joined as "vault_path: ...; vault_enabled: ...", and
  // settings that did succeed stay stored.
  std::vector<std::string> errs;
  if (present(*d, "vaultPath")) {
    if (Error e = config::SetAndPersist("vault_path", path))
      errs.push_back("vault_path: " + e.message());
  }
  if (present(*d, "retentionCount")) {
    if (Error e = config::SetAndPersist("vault_retention_count", retention)) {
      errs.push_back("vault_retention_count: " + e.message());
    }
  }
  if (present(*d, "enabled")) {
    if (Error e = config::SetAndPersist("vault_enabled", enabled)) {
      errs.push_back("vault_enabled: " + e.message());
    }
  }
  if (!errs.empty()) {
    std::string joined;
    for (const auto& e : errs) joined += (joined.empty() ? "" : "; ") + e;
    return failure("failed to persist vault config: " + joined);
  }

  // Reloading brings in the stored values for settings the payload left out, so a request with
  // just a new retention count keeps its path.
  auto reloaded = config::Load(config::configFileInUse());
  if (!reloaded.ok())
    return failure("failed to reload vault config: " + reloaded.error().message());
  auto built = buildVaultManager(&*reloaded, call.env.manager);
  if (!built.ok()) return failure("failed to initialize vault manager: " + built.error().message());
  // With the vault switched off this stores an empty pointer, and later sync and status commands
  // answer that no vault is configured.
  call.env.vault->Set(*built);
  Json out = Json::object();
  out["configured"] = true;
  out["enabled"] = *built != nullptr;
  return success(out);
}

// Reports an automatic copy as a backup result that no command asked for. The id is made from the
// snapshot: "s1" gives "vault-auto-sync-s1". Without a connection or a snapshot id it does
// nothing.
void emitVaultAutoSyncResult(const std::shared_ptr<ipc::Conn>& conn, const std::string& snapshot_id,
                             const std::optional<vault::VaultSyncResult>& result,
                             const Error& err) {
  if (!conn || snapshot_id.empty()) return;
  std::string id = "vault-auto-sync-" + snapshot_id;
  ipc::BackupCommandResult r;
  r.commandId = id;
  if (err) {
    r.stderrText = err.message();
  } else {
    // Keys in alphabetical order.
    Json out = Json::object();
    out["auto"] = true;
    // Counts and path are left out when there is no result, unlike in handleVaultSync, which sends
    // default values.
    if (result) out["fileCount"] = result->FileCount;
    if (result) out["manifestVerified"] = result->ManifestVerified;
    out["snapshotId"] = snapshot_id;
    if (result) {
      out["totalBytes"] = result->TotalBytes;
      out["vaultPath"] = result->VaultPath;
    }
    try {
      r.stdoutText = dumpJson(out);
      // Set after the dump, so a dump that throws is reported as an error and not as a success.
      r.success = true;
    } catch (const std::exception& e) {
      r.stderrText = std::string("failed to marshal vault sync result: ") + e.what();
    }
  }
  // Has to follow the last change to the texts, since it fits them to what one message can carry.
  fitResultToFrame(id, r);
  if (Error send = conn->SendTyped(id, ipc::kTypeBackupResult, ipc::toJson(r))) {
    log::Warn("failed to emit vault auto-sync result",
              {{"snapshotId", snapshot_id}, {"error", send}});
  }
}

// Finds the snapshot id in the backup's result, copies that snapshot to the vault and reports the
// outcome. Runs on the thread that startVaultAutoSync creates, so problems are logged rather than
// returned.
void autoSyncToVault(const std::string& backup_result_json,
                     const std::shared_ptr<VaultManagerRef>& ref,
                     const std::shared_ptr<ipc::Conn>& conn) {
  if (!ref) return;
  auto job = ObjectDecoder::Parse(backup_result_json, "backupJob");
  std::string raw_snapshot, snapshot_id;
  // Takes the snapshot's raw text first and parses it on its own, as the id sits one level down. A
  // result without a snapshot leaves the id empty and ends quietly below.
  Error err = job.ok() ? job->Raw("Snapshot", raw_snapshot) : job.error();
  if (!err && !raw_snapshot.empty()) {
    auto snap = ObjectDecoder::Parse(raw_snapshot, "snapshot");
    err = snap.ok() ? snap->String("id", snapshot_id) : snap.error();
  }
  if (err) {
    log::Warn("vault auto-sync: failed to parse backup result", {{"error", err}});
    return;
  }
  if (snapshot_id.empty()) {
    log::Debug("vault auto-sync: no snapshot ID in backup result");
    return;
  }
  // Looked up again here because the vault may have been switched off since the thread was
  // started.
  auto vm = ref->Get();
  if (!vm) return;

  log::Info("vault auto-sync starting", {{"snapshotId", snapshot_id}});
  auto outcome = vm->SyncAfterBackup(snapshot_id);
  if (outcome.err) {
    log::Warn("vault auto-sync failed", {{"snapshotId", snapshot_id}, {"error", outcome.err}});
  } else {
    log::Info("vault auto-sync completed", {{"snapshotId", snapshot_id}});
  }
  // Sent after a failure as well as after a success; the error decides which of the two is
  // reported.
  emitVaultAutoSyncResult(conn, snapshot_id, outcome.result, outcome.err);
}

void startVaultAutoSync(const std::string& backup_result_json, std::shared_ptr<VaultManagerRef> ref,
                        std::shared_ptr<ipc::Conn> conn) {
  // Without a vault there is nothing to sync: the result, which may be
  // large, is neither copied nor parsed.
  if (!ref || !ref->Get()) return;
  // Outlives the command; abandoned with the process like any command task.
  std::thread([json = backup_result_json, ref = std::move(ref), conn = std::move(conn)] {
    // The lambda owns a copy of the text and its own shared pointers, because the caller's may be
    // gone by the time this runs.
    autoSyncToVault(json, ref, conn);
  }).detach();
}

}  // namespace orvane::app
