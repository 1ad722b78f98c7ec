/*
 * Finds the SQL Server instances on this machine and describes them. DiscoverInstances gathers
 * candidates from the registry, the service list and a UDP browser query, in that order, and
 * merges them in a map keyed by upper-cased name. Earlier sources win, and later ones only fill
 * certain gaps. The merged instances then go through enrichInstance, which runs two queries
 * through sqlcmd, or a runner supplied by the caller, and parses the text output. A source that
 * fails is logged and skipped; the call fails only if nothing was found and a source reported an
 * error.
 */
#include "mssql/discovery.h"

#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>

#include "core/ascii.h"
#include "log/log.h"
#include "platform/fspath.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/udp.h"

namespace orvane::mssql {

const Error kErrSqlcmdNotFound = Error::New("mssql: sqlcmd.exe not found on PATH");

// parseDatabaseList reads these columns by position, so their order and number must match it. File
// sizes are counted in 8 KB pages, so 12800 pages come out as 12800 * 8 / 1024 = 100 MB. The left
// joins keep databases that have no encryption key row.
const char* const kDatabaseListQuery =
    "SELECT d.name,\n"
    "\t\tCAST(SUM(mf.size) * 8 / 1024 AS BIGINT) AS size_mb,\n"
    "\t\td.recovery_model_desc,\n"
    "\t\tCAST(CASE WHEN dek.encryption_state IS NOT NULL AND dek.encryption_state = 3 THEN 1 "
    "ELSE 0 END AS INT) AS tde_enabled,\n"
    "\t\td.compatibility_level\n"
    "\tFROM sys.databases d\n"
    "\tLEFT JOIN sys.master_files mf ON d.database_id = mf.database_id\n"
    "\tLEFT JOIN sys.dm_database_encryption_keys dek ON d.database_id = dek.database_id\n"
    "\tWHERE d.name NOT IN ('master','tempdb','model','msdb')\n"
    "\tGROUP BY d.name, d.recovery_model_desc, dek.encryption_state, d.compatibility_level";

namespace {

constexpr const char* kInstanceNamesKey =
    R"(SOFTWARE\Microsoft\Microsoft SQL Server\Instance Names\SQL)";

// Changes only a to z, regardless of locale, so the map keys built from it are the same on every
// machine.
std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  // substr clamps to the length of s, so a text shorter than the prefix simply compares unequal.
  return s.substr(0, prefix.size()) == prefix;
}

// Parses a whole base-10 number; nullopt for anything else.
std::optional<int64_t> parseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    int d = s[i] - '0';
    // Checks before multiplying, since signed overflow is undefined. With v = 922337203685477580 a
    // next digit of 7 fits exactly, while 8 gives nullopt. As the sign is applied last, the lowest
    // int64_t value is refused too.
    if (v > (INT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return s[0] == '-' ? -v : v;
}

int toInt(std::optional<int64_t> v) {
  // A missing or out-of-range number becomes 0, which DiscoverInstances treats as "port not
  // known".
  if (!v || *v > INT32_MAX || *v < INT32_MIN) return 0;
  return static_cast<int>(*v);
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  // The result is a view into the caller's text and is valid only as long as that text is.
  return s.substr(b, e - b + 1);
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      // The piece after the last line break is kept even when empty, so "a\n" gives "a" and "". A
      // "\r" before the break stays as well; the callers here trim it.
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

Json toJson(const SQLDatabase& d) {
  Json j = Json::object();
  j["name"] = d.Name;
  j["sizeMb"] = d.SizeMB;
  j["recoveryModel"] = d.RecoveryModel;
  j["tdeEnabled"] = d.TDEEnabled;
  j["compatLevel"] = d.CompatLevel;
  return j;
}

Json toJson(const SQLInstance& i) {
  Json j = Json::object();
  j["name"] = i.Name;
  j["version"] = i.Version;
  j["edition"] = i.Edition;
  j["port"] = i.Port;
  j["authType"] = i.AuthType;
  if (i.Databases) {
    Json dbs = Json::array();
    for (const auto& d : *i.Databases) dbs.push_back(toJson(d));
    j["databases"] = std::move(dbs);
  } else {
    // null says that no database list is held, while an empty array says that the list was read
    // and had no entries.
    j["databases"] = nullptr;
  }
  j["status"] = i.Status;
  return j;
}

std::string buildServerName(const std::string& instance) {
  // The default instance is addressed by the machine alone; a named one such as SQLEXPRESS becomes
  // .\SQLEXPRESS.
  if (equalFold(instance, "MSSQLSERVER")) return ".";
  return ".\\" + instance;
}

Result<std::string> findSqlcmd() {
  bool windows = std::strcmp(platform::platformName(), "windows") == 0;
  if (auto p = platform::lookPath("sqlcmd.exe"); p.ok()) return *p;
  if (!windows) {
    // The client's name where programs carry no extension.
    if (auto p = platform::lookPath("sqlcmd"); p.ok()) return *p;
    return kErrSqlcmdNotFound;
  }
  static const char* const kKnown[] = {
      R"(C:\Program Files\Microsoft SQL Server\Client SDK\ODBC\170\Tools\Binn\SQLCMD.EXE)",
      R"(C:\Program Files\Microsoft SQL Server\Client SDK\ODBC\130\Tools\Binn\SQLCMD.EXE)",
      R"(C:\Program Files\Microsoft SQL Server\110\Tools\Binn\SQLCMD.EXE)",
      R"(C:\Program Files\Microsoft SQL Server\150\Tools\Binn\SQLCMD.EXE)",
      R"(C:\Program Files\Microsoft SQL Server\160\Tools\Binn\SQLCMD.EXE)",
  };
  // Reached only on Windows after the PATH search fails. The first existing file wins, so the
  // order of the list decides, not the version in the path.
  for (const char* path : kKnown) {
    std::error_code ec;
    // With an error code passed in, a path that cannot be examined counts as absent instead of
    // throwing.
    if (std::filesystem::is_regular_file(platform::fsPath(path), ec)) return std::string(path);
  }
  return kErrSqlcmdNotFound;
}

Result<std::string> runSqlcmd(const std::string& server, const std::string& query) {
  auto exe = findSqlcmd();
  if (!exe.ok()) return exe.error();
  platform::ProcessOptions opts;
  opts.combine_output = true;
  opts.stderr_mode = platform::Output::Capture;
  auto run = platform::runProcess(
      {*exe, "-S", server, "-E", "-Q", query, "-W", "-h", "-1", "-s", "|"}, opts);
  if (!run.ok()) return wrapf(run.error(), "sqlcmd: {}: ", run.error().message());
  if (run->exit_code != 0) {
    return errorf("sqlcmd: exit status {}: {}", run->exit_code, run->out);
  }
  return std::move(run->out);
}

Result<std::vector<SQLInstance>> discoverFromRegistry() {
  auto key = platform::openLocalMachineKey(kInstanceNamesKey);
  if (!key.ok()) return wrapf(key.error(), "open registry key: {}", key.error().message());
  auto names = (*key)->ValueNames();
  if (!names.ok()) return wrapf(names.error(), "read value names: {}", names.error().message());
  std::vector<SQLInstance> out;
  for (const auto& name : *names) {
    SQLInstance inst;
    inst.Name = name;
    // The value's name is the instance name, and its data is the id that names the instance's own
    // key. If the id or the version cannot be read, the instance is still listed, just without a
    // version.
    auto id = (*key)->StringValue(name);
    if (id.ok() && !id->empty()) {
      auto ver = platform::openLocalMachineKey(R"(SOFTWARE\Microsoft\Microsoft SQL Server\)" + *id +
                                               R"(\MSSQLServer\CurrentVersion)");
      if (ver.ok()) {
        auto v = (*ver)->StringValue("CurrentVersion");
        if (v.ok()) inst.Version = *v;
      }
    }
    out.push_back(std::move(inst));
  }
  return out;
}

Result<std::vector<SQLInstance>> discoverFromServices() {
  platform::ProcessOptions opts;
  opts.combine_output = true;
  // sc expects "type=" and "state=" to be separate arguments from their values, so these pairs
  // must not be joined.
  auto listed = platform::runProcess({"sc", "query", "type=", "service", "state=", "all"}, opts);
  if (!listed.ok()) return wrapf(listed.error(), "sc query: {}", listed.error().message());
  if (listed->exit_code != 0) {
    return errorf("sc query: exit status {}: {}", listed->exit_code, listed->out);
  }
  std::vector<SQLInstance> out;
  for (auto raw : splitLines(listed->out)) {
    auto line = trimSpace(raw);
    constexpr std::string_view kTag = "SERVICE_NAME:";
    if (!startsWith(line, kTag)) continue;
    std::string service(trimSpace(line.substr(kTag.size())));
    std::string upper = asciiUpper(service);
    SQLInstance inst;
    if (upper == "MSSQLSERVER") {
      inst.Name = "MSSQLSERVER";
    } else if (startsWith(upper, "MSSQL$")) {
      // Skips the six characters of "MSSQL$". The name comes from the upper-cased text, so
      // MSSQL$SqlExpress yields SQLEXPRESS. The "$" keeps out other services whose names merely
      // begin with MSSQL.
      inst.Name = upper.substr(6);
    } else {
      continue;
    }
    // The state is asked for service by service. If this query fails, or shows neither word,
    // Status keeps its initial value and the instance is still reported.
    auto status = platform::runProcess({"sc", "query", service}, opts);
    if (status.ok() && status->exit_code == 0) {
      if (status->out.find("RUNNING") != std::string::npos) {
        inst.Status = "online";
      } else if (status->out.find("STOPPED") != std::string::npos) {
        inst.Status = "offline";
      }
    }
    out.push_back(std::move(inst));
  }
  return out;
}

std::vector<SQLInstance> parseBrowserResponse(std::string_view bytes) {
  std::vector<SQLInstance> out;
  // A reply must start with byte 0x05. The two bytes after it are skipped unread and the text
  // begins at the fourth.
  if (bytes.size() < 3 || static_cast<unsigned char>(bytes[0]) != 0x05) return out;
  std::string_view text = bytes.substr(3);
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find(";;", pos);
    std::string_view record =
        trimSpace(text.substr(pos, end == std::string_view::npos ? text.npos : end - pos));
    // Without a further ";;" the position goes one past the end, which stops the loop. After a
    // closing ";;" it equals the size, giving one last empty record that is skipped below.
    pos = end == std::string_view::npos ? text.size() + 1 : end + 2;
    if (record.empty()) continue;
    std::vector<std::string_view> parts;
    size_t p = 0;
    for (;;) {
      size_t semi = record.find(';', p);
      parts.push_back(record.substr(p, semi == std::string_view::npos ? record.npos : semi - p));
      if (semi == std::string_view::npos) break;
      p = semi + 1;
    }
    std::map<std::string, std::string> kv;
    // Fields alternate between key and value, and a last key without a value is dropped.
    // InstanceName;SQLEXPRESS;Version;15.0.2000.5;tcp;1433 gives name SQLEXPRESS, that version and
    // port 1433. Lower-casing the keys makes the lookups below independent of their case.
    for (size_t i = 0; i + 1 < parts.size(); i += 2) kv[asciiLower(parts[i])] = parts[i + 1];
    SQLInstance inst;
    inst.Name = kv["instancename"];
    if (inst.Name.empty()) continue;
    inst.Version = kv["version"];
    inst.Status = "online";
    // A record without a tcp entry yields an empty string here, and so port 0.
    inst.Port = toInt(parseInt(kv["tcp"]));
    out.push_back(std::move(inst));
  }
  return out;
}

Result<std::vector<SQLInstance>> discoverFromBrowser(const DiscoveryOptions& opts) {
  auto sock = platform::dialUdp(opts.browserAddress, opts.browserDialTimeout);
  if (!sock.ok()) return wrapf(sock.error(), "dial sql browser: {}", sock.error().message());
  (*sock)->SetDeadline(Clock::now() + opts.browserDeadline);
  const char probe = 0x02;
  if (auto err = (*sock)->Write(&probe, 1)) return wrapf(err, "write probe: {}", err.message());
  std::string buf(4096, '\0');
  auto got = (*sock)->Read(buf.data(), buf.size());
  if (!got.ok()) return wrapf(got.error(), "read response: {}", got.error().message());
  // Only the bytes received are passed on, so the zero filling of the buffer does not reach the
  // parser. The reply is read once, so 4096 bytes is the most that is looked at.
  return parseBrowserResponse(std::string_view(buf).substr(0, *got));
}

std::string parseSqlcmdSingleValue(std::string_view output) {
  for (auto raw : splitLines(output)) {
    auto line = trimSpace(raw);
    // Passes over blank lines, dashed rules and notes such as "(1 rows affected)". The first line
    // left is returned whole, inner spaces included.
    if (line.empty() || line[0] == '-' || line[0] == '(') continue;
    return std::string(line);
  }
  return "";
}

std::vector<SQLDatabase> parseDatabaseList(std::string_view output) {
  std::vector<SQLDatabase> out;
  for (auto raw : splitLines(output)) {
    auto line = trimSpace(raw);
    if (line.empty() || line[0] == '-' || line[0] == '(') continue;
    std::vector<std::string_view> f;
    size_t p = 0;
    for (;;) {
      size_t bar = line.find('|', p);
      f.push_back(trimSpace(line.substr(p, bar == std::string_view::npos ? line.npos : bar - p)));
      if (bar == std::string_view::npos) break;
      p = bar + 1;
    }
    // Lines with fewer than five fields, such as messages mixed into the output, are not rows.
    // Sales|2048|FULL|0|150 becomes a 2048 MB database with encryption off and level 150.
    if (f.size() < 5) continue;
    SQLDatabase d;
    d.Name = std::string(f[0]);
    // A size that is not a number, such as NULL, is stored as 0 and the row is kept.
    d.SizeMB = parseInt(f[1]).value_or(0);
    d.RecoveryModel = std::string(f[2]);
    d.TDEEnabled = f[3] == "1";
    d.CompatLevel = toInt(parseInt(f[4]));
    out.push_back(std::move(d));
  }
  return out;
}

void enrichInstance(SQLInstance& instance, const SqlRunner& run) {
  std::string server = buildServerName(instance.Name);
  auto edition = run(server, kEditionQuery);
  // A failed edition query also skips the database query. The instance stays in the results either
  // way, and the reason goes out at Debug, which Logger::write drops.
  if (!edition.ok()) {
    log::Debug("mssql enrichInstance edition query failed",
               {{"instance", instance.Name}, {"error", edition.error()}});
    return;
  }
  instance.Edition = std::string(trimSpace(parseSqlcmdSingleValue(*edition)));
  auto dbs = run(server, kDatabaseListQuery);
  if (!dbs.ok()) {
    log::Debug("mssql enrichInstance db query failed",
               {{"instance", instance.Name}, {"error", dbs.error()}});
    return;
  }
  instance.Databases = parseDatabaseList(*dbs);
}

Result<std::vector<SQLInstance>> DiscoverInstances(const DiscoveryOptions& opts) {
  std::map<std::string, SQLInstance> found;  // by upper-cased name
  std::vector<Error> failures;

  if (auto reg = discoverFromRegistry(); !reg.ok()) {
    log::Warn("mssql registry discovery failed", {{"error", reg.error()}});
    failures.push_back(wrap("registry", reg.error()));
  } else {
    for (auto& inst : *reg) found[asciiUpper(inst.Name)] = std::move(inst);
  }

  if (auto svc = discoverFromServices(); !svc.ok()) {
    log::Warn("mssql service discovery failed", {{"error", svc.error()}});
    failures.push_back(wrap("services", svc.error()));
  } else {
    for (auto& inst : *svc) {
      // inst is passed as an lvalue and therefore copied, so it can still be read below when the
      // name was already known. Services may correct only a status of "unknown".
      auto [it, added] = found.try_emplace(asciiUpper(inst.Name), inst);
      if (!added && it->second.Status == "unknown" && inst.Status != "unknown") {
        it->second.Status = inst.Status;
      }
    }
  }

  if (auto br = discoverFromBrowser(opts); !br.ok()) {
    log::Warn("mssql browser discovery failed", {{"error", br.error()}});
    failures.push_back(wrap("browser", br.error()));
  } else {
    for (auto& inst : *br) {
      auto [it, added] = found.try_emplace(asciiUpper(inst.Name), inst);
      if (added) continue;
      // The browser fills a missing port or version but does not override one already found, and
      // its "online" status counts only for instances it adds itself.
      if (it->second.Port == 0 && inst.Port != 0) it->second.Port = inst.Port;
      if (it->second.Version.empty() && !inst.Version.empty()) it->second.Version = inst.Version;
    }
  }

  // Finding nothing without a failure is a normal result and returns an empty list.
  if (found.empty() && !failures.empty()) {
    Error joined = joinErrors(failures);
    return wrapf(joined, "all discovery methods failed: {}", joined.message());
  }
  SqlRunner run = opts.runSql ? opts.runSql : SqlRunner(runSqlcmd);
  std::vector<SQLInstance> out;
  out.reserve(found.size());
  // The map iterates in key order, so the result is sorted by upper-cased name. Instances are
  // queried one after another, so a slow server delays the rest. Moving them out is fine because
  // the map is not read again.
  for (auto& [key, inst] : found) {
    enrichInstance(inst, run);
    out.push_back(std::move(inst));
  }
  return out;
}

}  // namespace orvane::mssql
