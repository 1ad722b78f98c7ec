/*
 * Builds BACKUP and RESTORE statements, sends each through a SqlRunner and judges the outcome from
 * the text that comes back. The three operations share one path: arguments are refused before
 * anything runs, the server name and the statement are built from the checked values, then both
 * the runner's failure and the error lines in its output are tested. Quoting and validation depend
 * on each other, because quoting keeps a value inside its literal while validation refuses what
 * quoting can't neutralise. A backup alone runs a second statement, to read the LSNs from the new
 * file, and still succeeds when that one fails. The operations share no mutable state; their
 * errors are wrapped under one sentinel per operation.
 */
#include "mssql/operations.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/ascii.h"
#include "core/localpath.h"
#include "core/names.h"
#include "core/quote.h"
#include "core/winpath.h"
#include "log/log.h"
#include "platform/fspath.h"
#include "platform/platform.h"

namespace orvane::mssql {

const Error kErrBackupFailed = Error::New("mssql: backup operation failed");
const Error kErrRestoreFailed = Error::New("mssql: restore operation failed");
const Error kErrVerifyFailed = Error::New("mssql: backup verification failed");

namespace {

using std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time during a long backup can't distort the
// duration or make it negative.
int64_t msSince(steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - start).count();
}

// "%w: text" under a sentinel.
Error under(const Error& sentinel, const std::string& text) {
  // The sentinel goes in as a wrapped error besides its text, so a caller can test for the kind of
  // failure without parsing the message.
  return Error::Wrapped(sentinel.message() + ": " + text, {sentinel});
}
// Keeps the cause in the chain as well as the sentinel, so both stay recognisable to the caller.
Error under(const Error& sentinel, const Error& cause) {
  return Error::Wrapped(sentinel.message() + ": " + cause.message(), {sentinel, cause});
}

// YYYYMMDD_HHMMSS in the machine's local time.
std::string localStamp(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  auto secs = floor<seconds>(now);
  // The offset is added to the UTC time before it is split into day and time, so the date rolls
  // over with the hour: 23:30:00 UTC with an offset of 3600 gives 00:30:00 of the next day.
  auto local = secs + seconds(platform::localUtcOffsetSeconds(system_clock::to_time_t(now)));
  auto day = floor<days>(local);
  year_month_day ymd{day};
  hh_mm_ss hms{local - day};
  return fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// Skips blank lines, separators ("-") and row counts ("(").
bool isDataLine(std::string_view line) { return !line.empty() && line[0] != '-' && line[0] != '('; }

// Splits a row at every bar and trims each field. Empty fields are kept because callers pick
// columns by position: "a | |b" gives "a", "" and "b", and an empty line gives one empty field.
std::vector<std::string_view> splitBars(std::string_view line) {
  std::vector<std::string_view> f;
  size_t p = 0;
  for (;;) {
    size_t bar = line.find('|', p);
    f.push_back(trimSpace(line.substr(p, bar == std::string_view::npos ? line.npos : bar - p)));
    if (bar == std::string_view::npos) return f;
    p = bar + 1;
  }
}

// Consumes `word` (lower case) at s[i].
bool eat(std::string_view s, size_t& i, std::string_view word) {
  // The subtraction can't wrap, since i only advances over text that was matched and so never
  // passes s.size(). On a mismatch i stays where it was.
  if (s.size() - i < word.size() || asciiLower(s.substr(i, word.size())) != word) return false;
  i += word.size();
  return true;
}
bool eatDigits(std::string_view s, size_t& i) {
  size_t start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  // At least one digit is required, so "Msg , Level" does not count as an error line.
  return i > start;
}

// "Msg 3201, Level 16, State 1" at the start of the line.
bool isErrorLine(std::string_view line) {
  line = trimSpace(line);
  size_t i = 0;
  // The parts must follow each other exactly, and && stops at the first that is missing. The
  // numbers only have to be present; their values are not examined. Text after the state number,
  // such as the server name, is ignored.
  return eat(line, i, "msg ") && eatDigits(line, i) && eat(line, i, ", level ") &&
         eatDigits(line, i) && eat(line, i, ", state ") && eatDigits(line, i);
}

}  // namespace

Json toJson(const BackupResult& r) {
  Json j = Json::object();
  j["instanceName"] = r.InstanceName;
  j["databaseName"] = r.DatabaseName;
  j["backupType"] = r.BackupType;
  j["backupFile"] = r.BackupFile;
  j["sizeBytes"] = r.SizeBytes;
  j["compressed"] = r.Compressed;
  j["firstLsn"] = r.FirstLSN;
  j["lastLsn"] = r.LastLSN;
  j["databaseBackupLsn"] = r.DatabaseLSN;
  j["durationMs"] = r.DurationMs;
  return j;
}

Json toJson(const RestoreResult& r) {
  Json j = Json::object();
  j["databaseName"] = r.DatabaseName;
  j["restoredAs"] = r.RestoredAs;
  j["status"] = r.Status;
  j["filesRestored"] = r.FilesRestored;
  j["durationMs"] = r.DurationMs;
  if (!r.Error.empty()) j["error"] = r.Error;
  return j;
}

Json toJson(const VerifyResult& r) {
  Json j = Json::object();
  j["backupFile"] = r.BackupFile;
  j["valid"] = r.Valid;
  if (!r.Error.empty()) j["error"] = r.Error;
  j["durationMs"] = r.DurationMs;
  return j;
}

// Works on decoded characters instead of bytes, so that the message can show the whole offending
// character. The loop ends only because decodeUtf8 moves i forward.
Error validateSQLIdentifier(std::string_view name) {
  size_t i = 0;
  while (i < name.size()) {
    bool valid = true;
    char32_t r = decodeUtf8(name, i, valid);
    bool ok = (r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') ||
              r == ' ' || r == '-' || r == '.' || r == '_';
    // Malformed UTF-8 is refused on its own flag, whatever character the decoder reports for it.
    // As slashes, backslashes and colons are not in the accepted set, RunBackup can put a checked
    // database name into a file name without leaving the output folder.
    if (!ok || !valid) {
      return errorf("invalid character {} in SQL identifier {}", quoteRune(r), quote(name));
    }
  }
  return Error();
}

bool isLocalAbsolute(std::string_view path) {
  if (std::strcmp(platform::platformName(), "windows") == 0) return winpath::isAbs(path);
  return !path.empty() && path[0] == '/';
}

Error validateBackupPath(std::string_view path) {
  // ".." as a component, whichever separator; "a..b" is an ordinary name.
  size_t start = 0;
  // Runs one step past the end so that the last component is tested too. For "/a/.." the
  // separators at 0 and 2 close "" and "a", and the end at 5 closes "..", which is refused.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (path.substr(start, i - start) == "..") {
        return errorf("path traversal not allowed: {}", path);
      }
      start = i + 1;
    }
  }
  if (!isLocalAbsolute(path)) return errorf("backup path must be absolute: {}", path);
  return Error();
}

// Needed in addition to quoteString, because sqlcmd interprets its input before the server ever
// sees the string literal.
Error validateStatementText(std::string_view what, std::string_view value) {
  if (auto err = checkPathText(what, value)) return err;
  if (value.find("$(") != std::string_view::npos) {
    return errorf("{} holds a scripting variable \"$(\": {}", what, quote(value));
  }
  for (char c : value) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, compare below
    // 0x20, and make every non-ASCII path look like a control character.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      return errorf("{} holds a control character: {}", what, quote(value));
    }
  }
  return Error();
}

// Only the closing bracket needs doubling, as an opening one has no meaning inside a bracketed
// name: "a]b" becomes "[a]]b]".
std::string quoteName(std::string_view name) {
  std::string out = "[";
  for (char c : name) {
    out += c;
    if (c == ']') out += ']';
  }
  return out + "]";
}

// Paths may hold an apostrophe, which validateStatementText lets through, so the doubling is what
// keeps the literal closed in the right place: "O'Neil" becomes "'O''Neil'".
std::string quoteString(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// The type is compared case-sensitively, so "Full" gives nullopt. INIT makes the statement
// overwrite backup sets already in the file instead of appending to them, and STATS=10 asks for
// progress messages at about every ten percent.
std::optional<std::string> buildBackupQuery(const std::string& database, const std::string& file,
                                            const std::string& backupType) {
  std::string target = quoteName(database) + " TO DISK=" + quoteString(file);
  if (backupType == "full") {
    return "BACKUP DATABASE " + target + " WITH COMPRESSION, INIT, STATS=10";
  }
  if (backupType == "differential") {
    return "BACKUP DATABASE " + target + " WITH DIFFERENTIAL, COMPRESSION, INIT, STATS=10";
  }
  if (backupType == "log") return "BACKUP LOG " + target + " WITH COMPRESSION, INIT, STATS=10";
  return std::nullopt;
}

bool containsSqlError(std::string_view output) {
  for (auto line : splitLines(output)) {
    if (isErrorLine(line)) return true;
  }
  return false;
}

// Returns the first matching line whole and trimmed, with the message number, level and state. The
// fallback text is reached only when called on output for which containsSqlError is false.
std::string extractSqlError(std::string_view output) {
  for (auto line : splitLines(output)) {
    if (isErrorLine(line)) return std::string(trimSpace(line));
  }
  return "unknown SQL error";
}

// Leaves the LSN fields untouched when no line qualifies, so a caller sees them empty when the
// header could not be read.
void parseLSNInfo(std::string_view output, BackupResult& result) {
  for (auto raw : splitLines(output)) {
    auto line = trimSpace(raw);
    if (!isDataLine(line)) continue;
    auto f = splitBars(line);
    // Message text and other short lines have too few bars to be a header row. The limit also
    // guarantees that the indexes below, of which 16 is the highest, exist.
    if (f.size() < 30) continue;
    result.FirstLSN = std::string(f[13]);
    result.LastLSN = std::string(f[14]);
    // Columns are counted from zero. Index 15, skipped here, is the checkpoint LSN that RESTORE
    // HEADERONLY places between the last LSN and the database backup LSN.
    result.DatabaseLSN = std::string(f[16]);
    return;
  }
}

int countRestoredFiles(std::string_view output) {
  int n = 0;
  for (auto raw : splitLines(output)) {
    // One "Processed N pages for database 'D', file 'F' on file 1." per
    // database file; the closing "RESTORE DATABASE successfully processed
    // N pages ..." summary is not a file.
    std::string line = asciiLower(trimSpace(raw));
    // The match must be at the start of the line, which keeps out the summary, since that begins
    // with "restore". Output for a data file and a log file therefore gives 2.
    if (line.rfind("processed ", 0) == 0 && line.find(" pages") != std::string::npos) ++n;
  }
  return n > 0 ? n : 1;
}

// Nothing is created on disk and no statement is run until all arguments, including the type, have
// passed. Once the backup statement has succeeded, the remaining steps can no longer turn the
// result into an error.
Result<BackupResult> RunBackup(const std::string& instance, const std::string& database,
                               const std::string& backupType, const std::string& outputDir,
                               const SqlRunner& run) {
  // Emptiness is tested first because validateSQLIdentifier accepts empty text.
  if (instance.empty()) return under(kErrBackupFailed, "instance name is required");
  if (database.empty()) return under(kErrBackupFailed, "database name is required");
  if (outputDir.empty()) return under(kErrBackupFailed, "output path is required");
  if (auto err = validateSQLIdentifier(instance)) return under(kErrBackupFailed, err);
  if (auto err = validateSQLIdentifier(database)) return under(kErrBackupFailed, err);
  if (auto err = validateBackupPath(outputDir)) return under(kErrBackupFailed, err);
  // The folder becomes part of the file path inside the statement, so it must pass the statement
  // rules as well as the path rules.
  if (auto err = validateStatementText("output path", outputDir)) {
    return under(kErrBackupFailed, err);
  }

  auto start = steady_clock::now();
  std::string server = buildServerName(instance);
  std::string stamp = localStamp(std::chrono::system_clock::now());
  std::string ext;
  // The types accepted here must stay the same as those in buildBackupQuery, whose result is
  // dereferenced below without a test.
  if (backupType == "full" || backupType == "differential") {
    ext = ".bak";
  } else if (backupType == "log") {
    ext = ".trn";
  } else {
    return under(kErrBackupFailed, "unsupported backup type " + quote(backupType));
  }
  // A full backup of Sales gives "Sales_full_" followed by the stamp and ".bak".
  std::string name = fmt::format("{}_{}_{}{}", database, backupType, stamp, ext);
  std::string file = joinLocalPath({outputDir, name});

  std::error_code ec;
  std::filesystem::create_directories(platform::fsPath(outputDir), ec);
  // Only ec is tested, because create_directories also returns false when the folder already
  // exists, which is fine here.
  if (ec) return under(kErrBackupFailed, "create output dir: " + lowerFirst(ec.message()));

  std::string query = *buildBackupQuery(database, file, backupType);
  log::Info("mssql backup starting",
            {{"instance", instance}, {"database", database}, {"type", backupType}, {"file", file}});
  auto out = run(server, query);
  if (!out.ok()) return under(kErrBackupFailed, out.error());
  // Must come after the ok() test, as there is no output to search when the runner failed.
  if (containsSqlError(*out)) return under(kErrBackupFailed, extractSqlError(*out));

  BackupResult r;
  // Taken before the header query, so reading the LSNs does not count towards the duration.
  r.DurationMs = msSince(start);
  auto size = std::filesystem::file_size(platform::fsPath(file), ec);
  // A size that can't be read is reported as 0 instead of failing a backup that the server has
  // completed.
  r.SizeBytes = ec ? 0 : static_cast<int64_t>(size);
  r.InstanceName = instance;
  r.DatabaseName = database;
  r.BackupType = backupType;
  r.BackupFile = file;
  r.Compressed = true;

  auto header = run(server, "RESTORE HEADERONLY FROM DISK=" + quoteString(file));
  // Only a warning: the backup exists and stays usable, and the LSN fields just remain empty.
  if (!header.ok()) {
    log::Warn("mssql: failed to retrieve LSN info", {{"error", header.error()}});
  } else {
    parseLSNInfo(*header, r);
  }
  log::Info("mssql backup completed", {{"instance", instance},
                                       {"database", database},
                                       {"type", backupType},
                                       {"file", file},
                                       {"sizeBytes", r.SizeBytes},
                                       {"durationMs", r.DurationMs}});
  return r;
}

// Empty names pass, so a caller using this check on its own has to test for them separately, as
// RunRestore does.
Error checkRestoreNames(const std::string& instance, const std::string& targetDatabase) {
  if (auto err = validateSQLIdentifier(instance)) return under(kErrRestoreFailed, err);
  if (auto err = validateSQLIdentifier(targetDatabase)) return under(kErrRestoreFailed, err);
  return Error();
}

Error checkVerifyNames(const std::string& instance) {
  // The instance reaches sqlcmd's server argument; the rule of backups and
  // restores keeps it a plain name.
  if (auto err = validateSQLIdentifier(instance)) return under(kErrVerifyFailed, err);
  return Error();
}

RestoreOutcome RunRestore(const std::string& instance, const std::string& backupFile,
                          const std::string& targetDatabase, bool noRecovery,
                          const SqlRunner& run) {
  // A generic lambda, so that it takes both plain text and an Error and picks the matching
  // overload of under().
  auto refuse = [](const auto& why) {
    return RestoreOutcome{std::nullopt, under(kErrRestoreFailed, why)};
  };
  if (instance.empty()) return refuse("instance name is required");
  if (backupFile.empty()) return refuse("backup file path is required");
  if (targetDatabase.empty()) return refuse("target database name is required");
  // The error already carries the restore sentinel, so it is returned as it is; refuse() would add
  // the prefix a second time.
  if (auto err = checkRestoreNames(instance, targetDatabase)) return {std::nullopt, err};
  if (auto err = validateStatementText("backup file path", backupFile)) return refuse(err);

  auto start = steady_clock::now();
  std::string server = buildServerName(instance);
  // REPLACE lets the restore overwrite an existing database of the target name. NORECOVERY leaves
  // the database in the restoring state, so that further differential or log backups can be
  // applied; RECOVERY brings it online and ends that sequence.
  std::string query = fmt::format("RESTORE DATABASE {} FROM DISK={} WITH {}, REPLACE, STATS=10",
                                  quoteName(targetDatabase), quoteString(backupFile),
                                  noRecovery ? "NORECOVERY" : "RECOVERY");
  log::Info("mssql restore starting", {{"instance", instance},
                                       {"backupFile", backupFile},
                                       {"targetDB", targetDatabase},
                                       {"noRecovery", noRecovery}});
  auto out = run(server, query);
  RestoreResult r;
  // Set before the outcome is examined, so a failed result carries its duration and names too.
  r.DurationMs = msSince(start);
  r.DatabaseName = targetDatabase;
  r.RestoredAs = targetDatabase;
  if (!out.ok()) {
    r.Status = "failed";
    r.Error = "sqlcmd error: " + out.error().message() + ": ";
    return {r, under(kErrRestoreFailed, out.error())};
  }
  if (containsSqlError(*out)) {
    r.Status = "failed";
    r.Error = extractSqlError(*out);
    // FilesRestored stays 0 on both failure paths, since the count is taken only from successful
    // output.
    return {r, under(kErrRestoreFailed, r.Error)};
  }
  r.Status = "completed";
  r.FilesRestored = countRestoredFiles(*out);
  log::Info("mssql restore completed",
            {{"instance", instance}, {"targetDB", targetDatabase}, {"durationMs", r.DurationMs}});
  return {r, Error()};
}

VerifyOutcome VerifyBackup(const std::string& instance, const std::string& backupFile,
                           const SqlRunner& run) {
  auto refuse = [](const auto& why) {
    return VerifyOutcome{std::nullopt, under(kErrVerifyFailed, why)};
  };
  if (instance.empty()) return refuse("instance name is required");
  if (backupFile.empty()) return refuse("backup file path is required");
  if (auto err = checkVerifyNames(instance)) return {std::nullopt, err};
  if (auto err = validateStatementText("backup file path", backupFile)) return refuse(err);

  auto start = steady_clock::now();
  std::string server = buildServerName(instance);
  log::Info("mssql verify starting", {{"instance", instance}, {"backupFile", backupFile}});
  // VERIFYONLY reads and checks the backup without restoring any data, so no target database is
  // needed.
  auto out = run(server, "RESTORE VERIFYONLY FROM DISK=" + quoteString(backupFile));
  VerifyResult r;
  r.DurationMs = msSince(start);
  r.BackupFile = backupFile;
  if (!out.ok()) {
    r.Error = "sqlcmd error: " + out.error().message() + ": ";
    return {r, under(kErrVerifyFailed, out.error())};
  }
  if (containsSqlError(*out)) {
    r.Error = extractSqlError(*out);
    return {r, under(kErrVerifyFailed, r.Error)};
  }
  // Reached only after both failure tests; until here Valid keeps its default of false, which is
  // what the failed results report.
  r.Valid = true;
  log::Info("mssql verify completed", {{"instance", instance},
                                       {"backupFile", backupFile},
                                       {"valid", true},
                                       {"durationMs", r.DurationMs}});
  return {r, Error()};
}

}  // namespace orvane::mssql
