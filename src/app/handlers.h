// Command handlers, one file per area; the dispatch table names them.
#pragma once

#include <optional>
#include "app/dispatch.h"

#include "config/config.h"
#include "mssql/discovery.h"
#include "mssql/operations.h"
#include "snapshot/restore.h"
#include "vault/vault_manager.h"

namespace orvane::app {

// A failed result carrying `text` as its error output.
ipc::BackupCommandResult failure(std::string text);

ipc::BackupCommandResult handleBackupRun(const CommandCall& call);

// The "backup_run" result text of `job`: dumpJson(toJson(job)), with the
// snapshot's entries read from job.Manifest when the record holds none. A
// text longer than `budget` bytes is given directly in the form
// fitResultToFrame would trim it to (the files list replaced by
// "filesOmitted"); a shorter one comes with that form in `trimmed`.
struct BackupRunText {
  std::string text;
  std::string trimmed;
};
Result<BackupRunText> backupRunResultText(const snapshot::BackupJob& job, size_t budget);
ipc::BackupCommandResult handleBackupList(const CommandCall& call);
ipc::BackupCommandResult handleBackupRestore(const CommandCall& call);
ipc::BackupCommandResult handleBackupVerify(const CommandCall& call);
ipc::BackupCommandResult handleBackupTestRestore(const CommandCall& call);
ipc::BackupCommandResult handleBackupCleanup(const CommandCall& call);

ipc::BackupCommandResult handleVSS(const CommandCall& call);  // vss_status, vss_writer_list
ipc::BackupCommandResult handleSystemStateCollect(const CommandCall& call);
ipc::BackupCommandResult handleHardwareProfile(const CommandCall& call);

ipc::BackupCommandResult handleBMRRecover(const CommandCall& call);

ipc::BackupCommandResult handleVaultSync(const CommandCall& call);
ipc::BackupCommandResult handleVaultStatus(const CommandCall& call);
ipc::BackupCommandResult handleVaultConfigure(const CommandCall& call);

ipc::BackupCommandResult handleHypervDiscover(const CommandCall& call);
ipc::BackupCommandResult handleHypervBackup(const CommandCall& call);
ipc::BackupCommandResult handleHypervRestore(const CommandCall& call);
ipc::BackupCommandResult handleHypervCheckpoint(const CommandCall& call);
ipc::BackupCommandResult handleHypervVMState(const CommandCall& call);
ipc::BackupCommandResult handleVMRestoreFromBackup(const CommandCall& call);
ipc::BackupCommandResult handleVMRestoreEstimate(const CommandCall& call);
ipc::BackupCommandResult handleInstantBoot(const CommandCall& call);
ipc::BackupCommandResult handleMssqlDiscover(const CommandCall& call);
ipc::BackupCommandResult handleMssqlBackup(const CommandCall& call);
ipc::BackupCommandResult handleMssqlRestore(const CommandCall& call);
ipc::BackupCommandResult handleMssqlVerify(const CommandCall& call);

// The SQL Server operations the commands run; replaceable for tests.
struct MssqlOperations {
  std::function<Result<std::vector<mssql::SQLInstance>>()> discover;
  std::function<Result<mssql::BackupResult>(
      const std::string& instance, const std::string& database, const std::string& backupType,
      const std::string& outputDir)>
      runBackup;
  std::function<mssql::RestoreOutcome(const std::string& instance, const std::string& backupFile,
                                      const std::string& targetDatabase, bool noRecovery)>
      runRestore;
  std::function<mssql::VerifyOutcome(const std::string& instance, const std::string& backupFile)>
      verifyBackup;
};
MssqlOperations& mssqlOperations();

// The vault manager the configuration asks for: none when `cfg` is absent or
// the vault is disabled. Without a backup manager the primary is the local
// backup folder.
Result<std::shared_ptr<vault::VaultManager>> buildVaultManager(
    const config::Config* cfg, const std::shared_ptr<snapshot::BackupManager>& manager);

// buildVaultManager for start-up: a failure is logged and yields none.
std::shared_ptr<vault::VaultManager> initVaultManager(
    const config::Config& cfg, const std::shared_ptr<snapshot::BackupManager>& manager);

// Copies the snapshot named in a successful backup job's JSON into the
// current vault and reports the copy as a "backup_result" whose id is
// "vault-auto-sync-" followed by the snapshot ID. Does nothing for a job
// without a snapshot or without a vault.
void autoSyncToVault(const std::string& backup_result_json,
                     const std::shared_ptr<VaultManagerRef>& ref,
                     const std::shared_ptr<ipc::Conn>& conn);

// autoSyncToVault on a task of its own.
void startVaultAutoSync(const std::string& backup_result_json, std::shared_ptr<VaultManagerRef> ref,
                        std::shared_ptr<ipc::Conn> conn);

// Sends the automatic copy's result; nothing without a connection or ID.
void emitVaultAutoSyncResult(const std::shared_ptr<ipc::Conn>& conn, const std::string& snapshot_id,
                             const std::optional<vault::VaultSyncResult>& result, const Error& err);

// A restore outcome as a command result: "completed" succeeds; another
// status still carries the result JSON but fails ("restore completed
// partially" / "restore failed").
ipc::BackupCommandResult marshalRestoreResult(const std::optional<snapshot::RestoreResult>& result,
                                              const Error& err);

}  // namespace orvane::app
