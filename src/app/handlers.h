// Command handlers, one file per area; the dispatch table names them.
#pragma once

#include "app/dispatch.h"
#include "snapshot/restore.h"

namespace orvane::app {

// A failed result carrying `text` as its error output.
ipc::BackupCommandResult failure(std::string text);

ipc::BackupCommandResult handleBackupRun(const CommandCall& call);
ipc::BackupCommandResult handleBackupList(const CommandCall& call);
ipc::BackupCommandResult handleBackupRestore(const CommandCall& call);
ipc::BackupCommandResult handleBackupVerify(const CommandCall& call);
ipc::BackupCommandResult handleBackupTestRestore(const CommandCall& call);
ipc::BackupCommandResult handleBackupCleanup(const CommandCall& call);

// A restore outcome as a command result: "completed" succeeds; another
// status still carries the result JSON but fails ("restore completed
// partially" / "restore failed").
ipc::BackupCommandResult marshalRestoreResult(const std::optional<snapshot::RestoreResult>& result,
                                              const Error& err);

}  // namespace orvane::app
