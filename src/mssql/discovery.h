// SQL Server on the local machine: finding its instances and their user
// databases, and the one way this program talks to a server (sqlcmd with
// integrated Windows authentication).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace orvane::mssql {

struct SQLDatabase {
  std::string Name;           // "name"
  int64_t SizeMB = 0;         // "sizeMb": pages * 8 / 1024, computed by the server
  std::string RecoveryModel;  // "recoveryModel": FULL, SIMPLE, BULK_LOGGED
  bool TDEEnabled = false;    // "tdeEnabled": encryption state 3
  int CompatLevel = 0;        // "compatLevel"
};

struct SQLInstance {
  std::string Name;                  // "name": MSSQLSERVER for the default instance
  std::string Version;               // "version"
  std::string Edition;               // "edition": empty when the query failed
  int Port = 0;                      // "port": from the Browser; 0 when unknown
  std::string AuthType = "windows";  // "authType"
  // "databases": null when the query failed or did not run.
  std::optional<std::vector<SQLDatabase>> Databases;
  std::string Status = "unknown";  // "status": online, offline or unknown
};

Json toJson(const SQLDatabase& d);
Json toJson(const SQLInstance& i);

// "mssql: sqlcmd.exe not found on PATH".
extern const Error kErrSqlcmdNotFound;

// Runs one statement against a server; the output of a zero exit.
using SqlRunner =
    std::function<Result<std::string>(const std::string& server, const std::string& query)>;

// "." for the default instance (MSSQLSERVER in any case), else ".\NAME".
std::string buildServerName(const std::string& instance);

// The client: sqlcmd.exe on PATH (sqlcmd on other platforms), then the
// usual installation folders on Windows; kErrSqlcmdNotFound otherwise.
Result<std::string> findSqlcmd();

// Runs sqlcmd directly (no shell) with exactly
//   -S server -E -Q query -W -h -1 -s |
// and returns standard output and error together. A start failure or a
// non-zero exit is "sqlcmd: <reason>: <output>". A zero exit does not mean
// the statement succeeded: the server's errors come in the output.
Result<std::string> runSqlcmd(const std::string& server, const std::string& query);

// Where and how long discovery asks the SQL Server Browser.
struct DiscoveryOptions {
  std::string browserAddress = "127.0.0.1:1434";
  std::chrono::milliseconds browserDialTimeout{2000};
  std::chrono::milliseconds browserDeadline{3000};
  SqlRunner runSql;  // empty: runSqlcmd
};

// Instances from the registry, the service list and the Browser, merged by
// name (upper-cased) and enriched with edition and databases. Fails only
// when nothing was found and at least one source failed: "all discovery
// methods failed: ..." with one line per failed source.
Result<std::vector<SQLInstance>> DiscoverInstances(const DiscoveryOptions& opts = {});

// The three sources.
Result<std::vector<SQLInstance>> discoverFromRegistry();
Result<std::vector<SQLInstance>> discoverFromServices();
Result<std::vector<SQLInstance>> discoverFromBrowser(const DiscoveryOptions& opts);

// A SQL Server Resolution Protocol answer (0x05, 16-bit length, then
// "key;value;...;;" records). A foreign or short answer gives no instances.
std::vector<SQLInstance> parseBrowserResponse(std::string_view bytes);

// Fills Edition and Databases through two queries; failures leave them
// empty and are logged at debug level.
void enrichInstance(SQLInstance& instance, const SqlRunner& run);

// The user-database query, lines as the server expects them.
extern const char* const kDatabaseListQuery;
inline constexpr const char* kEditionQuery = "SELECT SERVERPROPERTY('Edition')";

// The first line that is not blank, a separator ("-") or a row count ("(").
std::string parseSqlcmdSingleValue(std::string_view output);
// Rows "name|sizeMb|recoveryModel|tde|compatLevel"; shorter rows skipped.
std::vector<SQLDatabase> parseDatabaseList(std::string_view output);

// The lines of `text` split at line feeds (a final empty line included).
std::vector<std::string_view> splitLines(std::string_view text);
std::string_view trimSpace(std::string_view s);

}  // namespace orvane::mssql
