// Finding SQL Server instances: the Browser answer, the service list, the
// merge of the sources, enrichment queries and the sqlcmd runner.
#include "mssql/discovery.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/json.h"
#include "platform/platform.h"
#include "platform/udp.h"
#include "testutil/env.h"

namespace orvane::mssql {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// One type byte, then the text length with the low byte first, then the text. A text of 300 bytes
// gets the length bytes 2C 01.
std::string browserAnswer(const std::string& text) {
  std::string out = "\x05";
  out += static_cast<char>(text.size() & 0xff);
  out += static_cast<char>(text.size() >> 8);
  return out + text;
}

// A Browser on 127.0.0.1 that answers one probe with `answer` (none: stays
// silent), and remembers what it was sent.
class FakeBrowser {
 public:
  explicit FakeBrowser(std::optional<std::string> answer) {
    // Port 0 lets the system pick a free port, so tests can run side by side; the tests get the
    // real address from address().
    auto s = platform::listenUdp("127.0.0.1:0");
    EXPECT_TRUE(s.ok()) << s.error().message();
    sock_ = std::move(*s);
    address_ = sock_->LocalAddr();
    // Started last, once the socket and its address are in place, because the thread uses the
    // socket at once.
    thread_ = std::thread([this, answer] {
      // Bounds the wait, so the join in the destructor returns even when no probe ever arrives.
      sock_->SetDeadline(Clock::now() + std::chrono::seconds(20));
      char buf[64];
      auto got = sock_->ReadFrom(buf, sizeof buf);
      if (!got.ok()) return;
      probe_.assign(buf, got->size);
      if (answer) (void)sock_->WriteTo(answer->data(), answer->size(), got->from);
    });
  }
  ~FakeBrowser() {
    // The thread uses the members of this object, so it has to end before they are destroyed. It
    // is no longer joinable if probe() has already waited for it.
    if (thread_.joinable()) thread_.join();
  }
  const std::string& address() const { return address_; }
  // What it received; waits for the fake to finish.
  const std::string& probe() {
    // The thread writes probe_ without a lock; joining first is what makes the read below sound.
    if (thread_.joinable()) thread_.join();
    return probe_;
  }

 private:
  std::unique_ptr<platform::UdpSocket> sock_;
  std::string address_, probe_;
  std::thread thread_;
};

TEST(BrowserAnswer, RecordsBecomeInstances) {
  auto one = parseBrowserResponse(browserAnswer(
      "ServerName;H;InstanceName;SQLEXPRESS;IsClustered;No;Version;16.0.1000.6;tcp;1433;;"));
  ASSERT_EQ(one.size(), 1u);
  // The answer carries no authentication type or status, so the parser supplies "windows" and
  // "online". The databases are null, not an empty list, because nobody has asked for them yet.
  EXPECT_EQ(dumpJson(toJson(one[0])),
            R"({"name":"SQLEXPRESS","version":"16.0.1000.6","edition":"","port":1433,)"
            R"("authType":"windows","databases":null,"status":"online"})");

  // Keys match in either case, and blanks around a record or value are ignored. A record without
  // an instance name, or with an empty one, is dropped. A port that is not a number becomes 0.
  // When a key repeats within a record the later value wins, so E gives way to F while port 5
  // stays, and a final key without a value is ignored.
  struct Case {
    std::string bytes;
    std::vector<std::pair<std::string, int>> want;  // name, port
  } cases[] = {
      {browserAnswer("InstanceName;A;tcp;x;;instancename;B;;InstanceName;C;tcp;1;;"),
       {{"A", 0}, {"B", 0}, {"C", 1}}},
      {browserAnswer("ServerName;H;Version;1;;  ;; InstanceName;D;TCP;99;np;\\\\H\\pipe ;;"),
       {{"D", 99}}},
      {browserAnswer("InstanceName;;tcp;1;;"), {}},
      {browserAnswer("InstanceName;E;tcp;5;InstanceName;F;tcp"), {{"F", 5}}},
      {"\x04\x00\x00InstanceName;G;;", {}},
      {"\x05\x00", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, int>> got;
    for (const auto& i : parseBrowserResponse(c.bytes)) got.emplace_back(i.Name, i.Port);
    EXPECT_EQ(got, c.want) << c.bytes;
  }
}

TEST(BrowserProbe, SendsOneEnumerationByteAndReadsTheAnswer) {
  FakeBrowser browser(browserAnswer("InstanceName;SQLEXPRESS;Version;16.0;tcp;1433;;"));
  DiscoveryOptions opts;
  opts.browserAddress = browser.address();
  auto found = discoverFromBrowser(opts);
  ASSERT_TRUE(found.ok()) << found.error().message();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].Port, 1433);
  // Asking for the probe joins the fake's thread, so the comparison sees all it received: a single
  // byte.
  EXPECT_EQ(browser.probe(), std::string("\x02", 1));
}

TEST(BrowserProbe, SilenceIsAReadError) {
  FakeBrowser browser(std::nullopt);
  DiscoveryOptions opts;
  opts.browserAddress = browser.address();
  // Kept short because the test has to sit through the whole wait.
  opts.browserDeadline = milliseconds(200);
  auto found = discoverFromBrowser(opts);
  ASSERT_FALSE(found.ok());
  EXPECT_TRUE(is(found.error(), kErrTimeout));
  EXPECT_EQ(found.error().message().rfind("read response: ", 0), 0u) << found.error().message();
  // Wake the fake so it can end.
  auto poke = platform::dialUdp(browser.address(), milliseconds(100));
  ASSERT_TRUE(poke.ok());
  ASSERT_FALSE((*poke)->Write("\x02", 1));
}

TEST(SqlcmdOutput, SingleValuesAndDatabaseRows) {
  // The value is the first line left after blank lines, dashes and the row count are passed over,
  // with its outer spaces trimmed.
  EXPECT_EQ(parseSqlcmdSingleValue("\n  ---\n(1 rows affected)\n  Standard Edition  \n"),
            "Standard Edition");
  EXPECT_EQ(parseSqlcmdSingleValue("\n(0 rows affected)\n"), "");

  // A row needs all five columns, so the one with four is dropped, as are the dashes and the row
  // count. Numbers that cannot be read become 0 instead of costing the row, as the size "abc" and
  // the level "x" show.
  auto dbs = parseDatabaseList(
      "Sales|1024|FULL|1|150\n"
      "----|----\n"
      " Old | abc | SIMPLE | 0 | x \n"
      "Four|1|FULL|1\n"
      "\n(3 rows affected)\n");
  ASSERT_EQ(dbs.size(), 2u);
  EXPECT_EQ(
      dumpJson(toJson(dbs[0])),
      R"({"name":"Sales","sizeMb":1024,"recoveryModel":"FULL","tdeEnabled":true,"compatLevel":150})");
  EXPECT_EQ(
      dumpJson(toJson(dbs[1])),
      R"({"name":"Old","sizeMb":0,"recoveryModel":"SIMPLE","tdeEnabled":false,"compatLevel":0})");
}

TEST(ServerName, DefaultInstanceIsTheDot) {
  // The default instance is recognised in any letter case and is addressed by the dot alone. Other
  // names follow the dot and a backslash with their case kept.
  for (auto [in, want] : {std::pair<std::string, std::string>{"MSSQLSERVER", "."},
                          {"mssqlserver", "."},
                          {"MsSqlServer", "."},
                          {"Sales", ".\\Sales"},
                          {"SQLEXPRESS", ".\\SQLEXPRESS"}}) {
    EXPECT_EQ(buildServerName(in), want);
  }
}

TEST(Enrichment, AsksEditionThenDatabasesWithTheExactQueries) {
  std::vector<std::pair<std::string, std::string>> calls;
  SQLInstance inst;
  inst.Name = "DEV";
  // Records each call before answering, and picks the answer by the query so that both parsers get
  // output of their own kind.
  enrichInstance(inst, [&](const std::string& server, const std::string& q) -> Result<std::string> {
    calls.emplace_back(server, q);
    if (q == kEditionQuery) return std::string("Express Edition\n\n(1 rows affected)\n");
    return std::string("Sales|10|FULL|0|160\n");
  });
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0],
            (std::pair<std::string, std::string>{".\\DEV", "SELECT SERVERPROPERTY('Edition')"}));
  // Compared as one string, tabs and line breaks included. File sizes are counted in pages of 8
  // KB, so 131072 pages times 8 / 1024 come out as 1024 MB. The left joins keep databases that
  // have no matching file or encryption key row.
  EXPECT_EQ(calls[1].second,
            "SELECT d.name,\n"
            "\t\tCAST(SUM(mf.size) * 8 / 1024 AS BIGINT) AS size_mb,\n"
            "\t\td.recovery_model_desc,\n"
            "\t\tCAST(CASE WHEN dek.encryption_state IS NOT NULL AND dek.encryption_state = 3 "
            "THEN 1 ELSE 0 END AS INT) AS tde_enabled,\n"
            "\t\td.compatibility_level\n"
            "\tFROM sys.databases d\n"
            "\tLEFT JOIN sys.master_files mf ON d.database_id = mf.database_id\n"
            "\tLEFT JOIN sys.dm_database_encryption_keys dek ON d.database_id = dek.database_id\n"
            "\tWHERE d.name NOT IN ('master','tempdb','model','msdb')\n"
            "\tGROUP BY d.name, d.recovery_model_desc, dek.encryption_state, "
            "d.compatibility_level");
  EXPECT_EQ(inst.Edition, "Express Edition");
  // Checked first because the list is absent until the second query has been answered, and the
  // next line reaches into it.
  ASSERT_TRUE(inst.Databases);
  EXPECT_EQ(inst.Databases->at(0).CompatLevel, 160);

  // A failed edition query leaves both empty and asks nothing more.
  SQLInstance down;
  down.Name = "MSSQLSERVER";
  int n = 0;
  enrichInstance(down, [&](const std::string&, const std::string&) -> Result<std::string> {
    ++n;
    return Error::New("sqlcmd: exit status 1: ");
  });
  EXPECT_EQ(n, 1);
  EXPECT_EQ(dumpJson(toJson(down)),
            R"({"name":"MSSQLSERVER","version":"","edition":"","port":0,"authType":"windows",)"
            R"("databases":null,"status":"unknown"})");
}

// Fake Windows tools on PATH (python scripts): POSIX only.
class WithFakeTools : public ::testing::Test {
 protected:
  // A skip here also keeps the test body from running, but TearDown still runs, then with an empty
  // dir_.
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "the fake tools are scripts that need a POSIX shell";
#endif
    dir_ = platform::uniqueTempName({}, "mssql-disc-*");
    fs::create_directories(dir_);
    log_ = (dir_ / "sqlcmd.log").string();
    // The fakes come first so that they hide real tools of the same name. The old PATH stays
    // behind them because the scripts still need their interpreter.
    env_.Set("PATH", std::string(ORVANE_TEST_FAKES_DIR) +
                         "/mssql:" + platform::getEnv("PATH").value_or("/usr/bin:/bin"));
    env_.Set("FAKE_SQLCMD_LOG", log_);
  }
  void TearDown() override {
    // With an error code the removal reports trouble without throwing, so cleaning up cannot fail
    // a test.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The log holds one JSON object per line, one for each run. If the tool never ran there is no
  // file, and the result is empty.
  std::vector<Json> sqlcmdRuns() {
    std::vector<Json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(*parseJson(line));
    return out;
  }

  fs::path dir_;
  std::string log_;
  testutil::ScopedEnv env_;
};

TEST_F(WithFakeTools, SqlcmdGetsExactlyTenArguments) {
  // Line break, tab, quotes and the column separator all have to arrive inside one argument, which
  // would fail if the command line were split again on the way.
  std::string query = "SELECT 1\n\tFROM x WHERE a = '|'";
  auto out = runSqlcmd(".\\DEV", query);
  ASSERT_TRUE(out.ok()) << out.error().message();
  auto runs = sqlcmdRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["argv"],
            Json({"-S", ".\\DEV", "-E", "-Q", query, "-W", "-h", "-1", "-s", "|"}));

  // The tool's exit status and its error text both have to appear in the message.
  env_.Set("FAKE_SQLCMD_EXIT", "3");
  auto failed = runSqlcmd(".", "SELECT 1");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(),
            "sqlcmd: exit status 3: Sqlcmd: Error: Microsoft ODBC Driver 17 for SQL Server : Login "
            "timeout expired.\n");

  // The temporary folder is now the whole PATH and holds no sqlcmd, so the lookup itself fails.
  // That must give the dedicated error, not a failed run.
  env_.Set("PATH", dir_.string());
  auto missing = runSqlcmd(".", "SELECT 1");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().same(kErrSqlcmdNotFound));
  EXPECT_EQ(missing.error().message(), "mssql: sqlcmd.exe not found on PATH");
}

TEST_F(WithFakeTools, ServicesNameInstancesByTheirServices) {
  auto found = discoverFromServices();
  ASSERT_TRUE(found.ok()) << found.error().message();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& i : *found) got.emplace_back(i.Name, i.Status);
  // MSSQLSERVER stands before DEV, so this source does not sort by name; the merged list in the
  // next test is sorted.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"MSSQLSERVER", "online"},
                                                                   {"DEV", "offline"}}));
}

TEST_F(WithFakeTools, SourcesMergeByName) {
  // The service list: default instance running, DEV stopped, a lower-case
  // named service the status query cannot find.
  env_.Set("FAKE_SC_SERVICES", "MSSQLSERVER=RUNNING,MSSQL$DEV=STOPPED,MSSQL$odd=PAUSED");
  // DEV is known to both sources, SQLEXPRESS only to the Browser. The merged DEV takes its version
  // and port from here but keeps "offline" from the service list, although the Browser parser
  // marks what it finds as online.
  FakeBrowser browser(browserAnswer(
      "InstanceName;DEV;Version;15.0.2000.5;tcp;50123;;InstanceName;SQLEXPRESS;tcp;1433;;"));
  DiscoveryOptions opts;
  opts.browserAddress = browser.address();
  std::vector<std::string> asked;
  // Failing each query leaves edition and databases unset, so the expected list shows only what
  // the merge produced.
  opts.runSql = [&](const std::string& server, const std::string&) -> Result<std::string> {
    asked.push_back(server);
    return Error::New("down");
  };
  auto found = DiscoverInstances(opts);
  ASSERT_TRUE(found.ok()) << found.error().message();
  Json got = Json::array();
  for (const auto& i : *found) got.push_back(toJson(i));
  // The result is sorted by name, and "odd" comes out in upper case. Its status is "unknown"
  // because the query for it finds nothing.
  EXPECT_EQ(
      dumpJson(got),
      R"([{"name":"DEV","version":"15.0.2000.5","edition":"","port":50123,"authType":"windows","databases":null,"status":"offline"},)"
      R"({"name":"MSSQLSERVER","version":"","edition":"","port":0,"authType":"windows","databases":null,"status":"online"},)"
      R"({"name":"ODD","version":"","edition":"","port":0,"authType":"windows","databases":null,"status":"unknown"},)"
      R"({"name":"SQLEXPRESS","version":"","edition":"","port":1433,"authType":"windows","databases":null,"status":"online"}])");
  // One call per instance, in the sorted order: the failed edition query stops the database query
  // from following.
  EXPECT_EQ(asked, (std::vector<std::string>{".\\DEV", ".", ".\\ODD", ".\\SQLEXPRESS"}));
}

TEST_F(WithFakeTools, NothingFoundAndSourcesFailedIsOneErrorPerSource) {
  // This service is not a database instance, so the service source succeeds with an empty result
  // and adds no error of its own.
  env_.Set("FAKE_SC_SERVICES", "SQLSERVERAGENT=RUNNING");
  FakeBrowser browser(std::nullopt);
  DiscoveryOptions opts;
  opts.browserAddress = browser.address();
  opts.browserDeadline = milliseconds(200);
  auto found = DiscoverInstances(opts);
  auto poke = platform::dialUdp(browser.address(), milliseconds(100));
  ASSERT_TRUE(poke.ok());
  ASSERT_FALSE((*poke)->Write("\x02", 1));

  if (std::string(platform::platformName()) == "windows") return;
  // No registry here: its failure and the Browser's, the services finding
  // nothing.
  ASSERT_FALSE(found.ok());
  // The combined error still matches each of its causes, so a caller can test for either one.
  EXPECT_TRUE(is(found.error(), kErrNotSupported));
  EXPECT_TRUE(is(found.error(), kErrTimeout));
  std::string msg = found.error().message();
  // Cut off where the Browser's read error begins, as the text after that point comes from the
  // system. The two sources are separated by a line break.
  EXPECT_EQ(msg.substr(0, msg.find("read response: ")),
            "all discovery methods failed: registry: open registry key: not supported on this "
            "platform\nbrowser: ")
      << msg;

  // With nothing failing but the registry, an instance is a success.
  env_.Set("FAKE_SC_SERVICES", "MSSQL$ONLY=RUNNING");
  opts.browserAddress = "127.0.0.1:9";  // discard: silent or refused
  // Gives the same text to both queries. The edition query takes it whole, while the database
  // query finds no columns in it and so no rows.
  opts.runSql = [](const std::string&, const std::string&) -> Result<std::string> {
    return std::string("Enterprise Edition\n");
  };
  auto one = DiscoverInstances(opts);
  // One instance found is enough for success, even though the registry source has failed as
  // before.
  ASSERT_TRUE(one.ok()) << one.error().message();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].Name, "ONLY");
  EXPECT_EQ((*one)[0].Edition, "Enterprise Edition");
}

}  // namespace
}  // namespace orvane::mssql
