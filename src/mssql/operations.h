// Native SQL Server backups of one database into a local folder, restores
// from such a file, and verification of a file, each one statement through
// sqlcmd. Storage and snapshots are the caller's business.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "mssql/discovery.h"

namespace orvane::mssql {

// Every error of the three operations wraps one of these.
extern const Error kErrBackupFailed;   // "mssql: backup operation failed"
extern const Error kErrRestoreFailed;  // "mssql: restore operation failed"
extern const Error kErrVerifyFailed;   // "mssql: backup verification failed"

struct BackupResult {
  std::string InstanceName;  // "instanceName"
  std::string DatabaseName;  // "databaseName"
  std::string BackupType;    // "backupType": full, differential or log
  std::string BackupFile;    // "backupFile": full local path
  int64_t SizeBytes = 0;     // "sizeBytes"
  bool Compressed = true;    // "compressed": always written with compression
  std::string FirstLSN;      // "firstLsn"
  std::string LastLSN;       // "lastLsn"
  std::string DatabaseLSN;   // "databaseBackupLsn"
  int64_t DurationMs = 0;    // "durationMs": the backup statement only
};

struct RestoreResult {
  std::string DatabaseName;  // "databaseName"
  std::string RestoredAs;    // "restoredAs"
  std::string Status;        // "status": completed or failed
  int FilesRestored = 0;     // "filesRestored"
  int64_t DurationMs = 0;    // "durationMs"
  std::string Error;         // "error", left out when empty
};

struct VerifyResult {
  std::string BackupFile;  // "backupFile"
  bool Valid = false;      // "valid"
  std::string Error;       // "error", left out when empty
  int64_t DurationMs = 0;  // "durationMs"
};

Json toJson(const BackupResult& r);
Json toJson(const RestoreResult& r);
Json toJson(const VerifyResult& r);

// Writes DATABASE_TYPE_YYYYMMDD_HHMMSS.bak (.trn for logs) into `outputDir`
// and reads the LSNs from its header.
Result<BackupResult> RunBackup(const std::string& instance, const std::string& database,
                               const std::string& backupType, const std::string& outputDir,
                               const SqlRunner& run = runSqlcmd);

// A failed statement gives both a result (status "failed") and an error;
// refused arguments give only the error.
struct RestoreOutcome {
  std::optional<RestoreResult> result;
  Error err;
};
RestoreOutcome RunRestore(const std::string& instance, const std::string& backupFile,
                          const std::string& targetDatabase, bool noRecovery,
                          const SqlRunner& run = runSqlcmd);

struct VerifyOutcome {
  std::optional<VerifyResult> result;
  Error err;
};
VerifyOutcome VerifyBackup(const std::string& instance, const std::string& backupFile,
                           const SqlRunner& run = runSqlcmd);

// The name checks of RunRestore and VerifyBackup on their own, with the
// same errors, for callers that must refuse before fetching the file.
Error checkRestoreNames(const std::string& instance, const std::string& targetDatabase);
Error checkVerifyNames(const std::string& instance);

// Instance and database names: ASCII letters, digits, space, "-", "." and
// "_" only. Empty text passes (emptiness is checked on its own).
Error validateSQLIdentifier(std::string_view name);
// An absolute folder of this platform without ".." among its components.
Error validateBackupPath(std::string_view path);

// True for an absolute path by the rules of the platform the helper runs on.
bool isLocalAbsolute(std::string_view path);
// Refuses what sqlcmd would act on inside a statement whatever our quoting:
// a scripting variable "$(" and control characters (line breaks start
// sqlcmd commands). `what` names the value in the message.
Error validateStatementText(std::string_view what, std::string_view value);

// [name] with "]" doubled; 'text' with "'" doubled.
std::string quoteName(std::string_view name);
std::string quoteString(std::string_view text);

// The BACKUP statement for a type; nullopt for an unknown type.
std::optional<std::string> buildBackupQuery(const std::string& database, const std::string& file,
                                            const std::string& backupType);

// The server's error lines, "Msg N, Level N, State N, ..." at the start of
// a line; extractSqlError gives the first, or "unknown SQL error".
bool containsSqlError(std::string_view output);
std::string extractSqlError(std::string_view output);

// FirstLSN, LastLSN and DatabaseBackupLSN of the first header row.
void parseLSNInfo(std::string_view output, BackupResult& result);

// The per-file "Processed N pages for database ..." lines; at least 1.
int countRestoredFiles(std::string_view output);

}  // namespace orvane::mssql
