// The SQL Server commands through the real helper, with fake sqlcmd and sc
// programs on PATH and a local store: database backups become snapshots of
// their own, and restores and verifications fetch them back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "core/json.h"
#include "integration/backup_session.h"
#include "integration/helper_run.h"
#include "platform/platform.h"
#include "testutil/files.h"

namespace fs = std::filesystem;

namespace orvane {
namespace {

using testutil::readFile;
using testutil::writeFile;

// Runs the SQL Server commands through the helper and compares three views of each one: the
// answer, the objects in the local store, and the statements the fake sqlcmd logged. SetUp() puts
// the fakes on PATH before a test starts the helper, and the log then grows for the whole test, so
// run numbers count on from one command to the next. The tests follow a backup through listing,
// checking, restore and verification, then cover local files, server errors, refused input and
// discovery without a backup configuration. After most steps the helper's temporary folder must be
// empty again.
class MssqlCommands : public testutil::BackupSessionTest {
 protected:
  void SetUp() override {
#ifdef _WIN32
    // GTEST_SKIP returns from SetUp(), and GoogleTest does not run the body of a test whose
    // SetUp() skipped.
    GTEST_SKIP() << "the fake sqlcmd and sc are scripts that need a POSIX shell";
#endif
    // This override replaces the base version, so it has to be called explicitly. The environment
    // is set here because the helper is started later, from the test body, and has to receive
    // these values at its start.
    BackupSessionTest::SetUp();
    log_ = run_.dir() / "sqlcmd.log";
    // The fakes come first so that they win over installed programs of the same name. The rest of
    // PATH is kept because the fakes are shell scripts and need the usual tools, with a plain
    // default when PATH is unset.
    run_.SetEnv("PATH", std::string(ORVANE_TEST_FAKES_DIR) +
                            "/mssql:" + platform::getEnv("PATH").value_or("/usr/bin:/bin"));
    run_.SetEnv("FAKE_SQLCMD_LOG", log_.string());
  }

  // Every sqlcmd run so far: {"argv": [...], "disk": ...}.
  std::vector<Json> sqlcmdRuns() const {
    // The log has one JSON document per line. Before the first sqlcmd run there is no file, and
    // the result is an empty vector.
    std::vector<Json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(*parseJson(line));
    return out;
  }
  // The arguments begin -S, server, -E, -Q, query, so the statement is at index 4 and the server
  // name at index 1.
  static std::string queryOf(const Json& run) { return run["argv"][4]; }

  // Objects in the store, as paths below it.
  std::vector<std::string> stored() const {
    // A store that does not exist yet counts as empty, as the directory iterator would throw on
    // it. Paths use forward slashes and are sorted, because directory order is unspecified and the
    // tests compare whole lists.
    std::vector<std::string> out;
    if (!fs::exists(store_)) return out;
    for (const auto& e : fs::recursive_directory_iterator(store_)) {
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), store_).generic_string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Whatever the commands left in the helper's temporary folder.
  std::vector<std::string> leftInTemp() const {
    // Any entry counts, whatever its name, so an empty result means that no file or folder was
    // left at all.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(run_.dir() / "tmp")) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }

  // Returns the parsed answer, or a null value when the command fails. EXPECT_TRUE records the
  // failure but does not stop the test, so a caller that goes on to read fields should first
  // assert that it got an object.
  Json backupDatabase(const std::string& database, const std::string& type = "full") {
    auto r = command("mssql_backup",
                     {{"instance", "MSSQLSERVER"}, {"database", database}, {"backupType", type}});
    EXPECT_TRUE(r.success) << r.stderrText;
    return r.success ? *parseJson(r.stdoutText) : Json();
  }

  // The file the fake sqlcmd writes its runs to, passed on through FAKE_SQLCMD_LOG.
  fs::path log_;
};

TEST_F(MssqlCommands, BackupBecomesASnapshotThatRestoresAndVerifies) {
  start();
  Json out = backupDatabase("Sales");
  ASSERT_TRUE(out.is_object());
  std::string id = out["snapshotId"];
  // Instance and database appear in lower case, followed by a number and eight hex digits. The
  // later steps find the snapshot by this ID alone.
  EXPECT_TRUE(std::regex_match(id, std::regex("mssql-mssqlserver-sales-[0-9]+-[0-9a-f]{8}"))) << id;

  // Keys in lexicographic order at every level; whole seconds in UTC.
  std::vector<std::string> keys;
  for (const auto& [k, v] : out.items()) keys.push_back(k);
  // The lists are compared whole, so a missing or an additional key fails as well as a wrong
  // order. Json keeps keys in the order of the parsed text, which is what makes the order visible
  // here.
  EXPECT_EQ(keys, (std::vector<std::string>{"backupType", "bytesBackedUp", "filesBackedUp",
                                            "metadata", "snapshot", "snapshotId"}));
  keys.clear();
  for (const auto& [k, v] : out["metadata"].items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"backupFile", "backupFileName", "backupKind", "backupSubtype",
                                      "compressed", "database", "databaseBackupLsn", "databaseName",
                                      "durationMs", "firstLsn", "instance", "instanceName",
                                      "lastLsn", "mssqlBackupType", "sizeBytes", "storagePrefix"}));
  const Json& md = out["metadata"];
  // The file name carries the database in its original case, the backup type, and a date and time.
  // It is reused below to build the store key and the expected statements.
  std::string name = md["backupFileName"];
  EXPECT_TRUE(std::regex_match(name, std::regex("Sales_full_[0-9]{8}_[0-9]{6}\\.bak"))) << name;
  std::string key = "snapshots/" + id + "/files/" + name;
  EXPECT_EQ(md["backupFile"], key);
  EXPECT_EQ(md["storagePrefix"], "snapshots/" + id);
  EXPECT_EQ(md["backupKind"], "mssql_database");
  EXPECT_EQ(md["firstLsn"], "37000000012300001");
  EXPECT_EQ(md["lastLsn"], "37000000014500001");
  EXPECT_EQ(md["databaseBackupLsn"], "37000000009800001");
  EXPECT_EQ(md["mssqlBackupType"], "full");
  EXPECT_EQ(out["backupType"], "database");
  const Json& snap = out["snapshot"];
  EXPECT_EQ(snap["id"], id);
  EXPECT_EQ(snap.dump().find("\"files\""), 1u);  // "files" first: keys sorted here too
  std::regex whole_seconds("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z");
  EXPECT_TRUE(std::regex_match(snap["timestamp"].get<std::string>(), whole_seconds));
  EXPECT_TRUE(std::regex_match(snap["files"][0]["modTime"].get<std::string>(), whole_seconds));
  EXPECT_EQ(snap["files"][0]["backupPath"], key);
  EXPECT_EQ(snap["files"][0]["sourcePath"], name);

  // Exactly the file, unchanged, and the manifest.
  EXPECT_EQ(stored(), (std::vector<std::string>{key, "snapshots/" + id + "/manifest.json"}));
  EXPECT_EQ(readFile(store_ / key), "native backup of Sales\n");
  // "native backup of Sales" is 22 characters, and the newline makes 23.
  EXPECT_EQ(out["bytesBackedUp"], 23);
  EXPECT_TRUE(leftInTemp().empty());

  // The backup statement ran with exactly the client's ten arguments.
  auto runs = sqlcmdRuns();
  // A backup makes two sqlcmd runs, the BACKUP statement first. The restore below is therefore run
  // 2 and the verification run 3.
  ASSERT_EQ(runs.size(), 2u);
  std::string backup_query = queryOf(runs[0]);
  EXPECT_EQ(runs[0]["argv"],
            Json({"-S", ".", "-E", "-Q", backup_query, "-W", "-h", "-1", "-s", "|"}));
  // The folder part is matched by pattern because its name changes with each run, while the file
  // name must be the one reported in the metadata.
  EXPECT_TRUE(std::regex_match(
      backup_query, std::regex("BACKUP DATABASE \\[Sales\\] TO DISK='.*/orvane-mssql-[^/]+/" +
                               name + "' WITH COMPRESSION, INIT, STATS=10")))
      << backup_query;

  // Listed, checked and counted like any other snapshot.
  auto listed = command("backup_list");
  ASSERT_TRUE(listed.success) << listed.stderrText;
  EXPECT_EQ((*parseJson(listed.stdoutText))[0]["id"], id);
  auto checked = command("backup_verify", {{"snapshotId", id}});
  ASSERT_TRUE(checked.success) << checked.stderrText;
  EXPECT_EQ((*parseJson(checked.stdoutText))["status"], "passed") << checked.stdoutText;

  // Restore by snapshot ID: the file is fetched, restored and removed.
  auto restored = command("mssql_restore", {{"instance", "DEV"},
                                            {"snapshotId", id},
                                            {"backupFile", "/ignored/when/an/id/is/given.bak"},
                                            {"targetDatabase", "Sales copy"},
                                            {"noRecovery", true}});
  ASSERT_TRUE(restored.success) << restored.stderrText;
  Json rr = *parseJson(restored.stdoutText);
  EXPECT_EQ(rr["databaseName"], "Sales copy");
  EXPECT_EQ(rr["restoredAs"], "Sales copy");
  EXPECT_EQ(rr["status"], "completed");
  EXPECT_EQ(rr["filesRestored"], 2);
  runs = sqlcmdRuns();
  ASSERT_EQ(runs.size(), 3u);
  // A named instance is addressed as .\DEV, whereas the default instance MSSQLSERVER is just "."
  // in the backup run above.
  EXPECT_EQ(runs[2]["argv"][1], ".\\DEV");
  // "disk" is the content the fake found at the statement's path while it ran. The fetched file is
  // removed before the answer arrives, so it could not be read from here.
  EXPECT_EQ(runs[2]["disk"], "native backup of Sales\n");
  EXPECT_TRUE(std::regex_match(
      queryOf(runs[2]),
      std::regex("RESTORE DATABASE \\[Sales copy\\] FROM DISK='.*/orvane-mssql-artifact-[^/]+/" +
                 name + "' WITH NORECOVERY, REPLACE, STATS=10")))
      << queryOf(runs[2]);
  EXPECT_TRUE(leftInTemp().empty());

  // Verify by a storage path into the snapshot (backslashes, another name).
  auto verified = command("mssql_verify", {{"instance", "MSSQLSERVER"},
                                           {"backupFile", "snapshots\\" + id + "\\files\\x.bak"}});
  ASSERT_TRUE(verified.success) << verified.stderrText;
  Json vr = *parseJson(verified.stdoutText);
  EXPECT_EQ(vr["valid"], true);
  runs = sqlcmdRuns();
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[3]["disk"], "native backup of Sales\n");
  EXPECT_EQ(queryOf(runs[3]),
            "RESTORE VERIFYONLY FROM DISK='" + vr["backupFile"].get<std::string>() + "'");
  EXPECT_TRUE(leftInTemp().empty());
}

TEST_F(MssqlCommands, LocalFileWithAQuoteIsUsedInPlace) {
  start();
  fs::path local = run_.dir() / "o'brien's backups" / "Sales.bak";
  writeFile(local, "kept in place\n");
  auto restored = command(
      "mssql_restore",
      {{"instance", "MSSQLSERVER"}, {"backupFile", local.string()}, {"targetDatabase", "Sales"}});
  ASSERT_TRUE(restored.success) << restored.stderrText;
  auto runs = sqlcmdRuns();
  ASSERT_EQ(runs.size(), 1u);
  std::string quoted = local.string();
  // Doubles every quote the way a T-SQL string literal needs it. The search resumes at at + 2,
  // past both the inserted quote and the original one; from at + 1 it would find the original
  // again and never end. With o'brien, the quote at 1 gives o''brien and the search goes on from
  // 3.
  for (size_t at = quoted.find('\''); at != std::string::npos; at = quoted.find('\'', at + 2)) {
    quoted.insert(at, "'");
  }
  EXPECT_EQ(queryOf(runs[0]),
            "RESTORE DATABASE [Sales] FROM DISK='" + quoted + "' WITH RECOVERY, REPLACE, STATS=10");
  // The server opened the very file: the quoting kept the path whole.
  EXPECT_EQ(runs[0]["disk"], "kept in place\n");
  // A file that was fetched gets removed after use, but this one belongs to the caller and has to
  // survive the restore.
  EXPECT_TRUE(fs::exists(local));
}

TEST_F(MssqlCommands, ServerErrorsAndMissingSnapshots) {
  start();
  // The server refuses the backup but sqlcmd exits with 0.
  auto broken =
      command("mssql_backup",
              {{"instance", "MSSQLSERVER"}, {"database", "Broken"}, {"backupType", "full"}});
  // The exit status says nothing here, so the failure has to be recognised from the server's
  // message in the output. No object may reach the store, not even a manifest.
  EXPECT_FALSE(broken.success);
  EXPECT_EQ(broken.stderrText,
            "mssql: backup operation failed: Msg 3201, Level 16, State 1, Server FAKE, Line 1");
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(leftInTemp().empty());

  // The ID is well formed but names no snapshot, so the error comes from looking up the manifest
  // and not from the check on IDs.
  auto missing = command("mssql_restore", {{"instance", "MSSQLSERVER"},
                                           {"snapshotId", "mssql-gone-1-00000000"},
                                           {"targetDatabase", "Sales"}});
  EXPECT_FALSE(missing.success);
  // The store's own words for the manifest it does not have.
  EXPECT_EQ(missing.stderrText,
            "failed to open source file: open " +
                (store_ / "snapshots" / "mssql-gone-1-00000000" / "manifest.json").string() +
                ": no such file or directory");
  // Neither a snapshot ID nor a file is given. The next payload is an array instead of an object,
  // and only the start of its error is compared because the rest is the decoder's wording.
  auto no_file = command("mssql_verify", {{"instance", "MSSQLSERVER"}});
  EXPECT_EQ(no_file.stderrText, "backup file path is required");
  auto bad_payload = command("mssql_verify", Json::array({1}));
  EXPECT_EQ(bad_payload.stderrText.rfind("invalid MSSQL verify payload: ", 0), 0u)
      << bad_payload.stderrText;
  EXPECT_EQ(sqlcmdRuns().size(), 1u);  // the refused backup's statement only
  EXPECT_TRUE(leftInTemp().empty());
}

TEST_F(MssqlCommands, InjectionAttemptsAreRefusedBeforeAnythingRuns) {
  start();
  // A real snapshot is needed so that the restore with the bad target name fails because of that
  // name and not for want of a backup. Its own sqlcmd runs are counted to give the baseline for
  // the checks below.
  Json good = backupDatabase("Sales");
  std::string id = good["snapshotId"];
  size_t runs_before = sqlcmdRuns().size();

  // An empty `error` means that the command must fail but its text is not compared.
  struct Case {
    std::string type;
    Json payload;
    std::string error;
  } cases[] = {
      {"mssql_backup",
       {{"instance", "MSSQLSERVER"},
        {"database", "x]; DROP DATABASE y; --"},
        {"backupType", "full"}},
       R"(mssql: backup operation failed: invalid character ']' in SQL identifier "x]; DROP DATABASE y; --")"},
      {"mssql_backup",
       {{"instance", "MSSQLSERVER"}, {"database", "$(SQLCMDSERVER)"}, {"backupType", "full"}},
       R"x(mssql: backup operation failed: invalid character '$' in SQL identifier "$(SQLCMDSERVER)")x"},
      {"mssql_backup",
       {{"instance", "MSSQLSERVER"}, {"database", "Sales"}, {"backupType", "full; DROP"}},
       R"(mssql: backup operation failed: unsupported backup type "full; DROP")"},
      {"mssql_restore",
       {{"instance", "MSSQLSERVER"}, {"snapshotId", id}, {"targetDatabase", "a'; SHUTDOWN; --"}},
       R"(mssql: restore operation failed: invalid character '\'' in SQL identifier "a'; SHUTDOWN; --")"},
      {"mssql_restore",
       {{"instance", "MSSQLSERVER"}, {"snapshotId", "../../etc"}, {"targetDatabase", "Sales"}},
       R"(invalid snapshot ID "../../etc")"},
      {"mssql_verify",
       {{"instance", "MSSQLSERVER"}, {"backupFile", "snapshots/../../outside/x.bak"}},
       "backup file path leaves the store: snapshots/../../outside/x.bak"},
      {"mssql_verify",
       {{"instance", "MSSQLSERVER"}, {"backupFile", "/tmp/$(SQLCMDPASSWORD).bak"}},
       ""},  // looked for in the store, which has no such object
      {"mssql_verify",
       {{"instance", "MSSQLSERVER"}, {"backupFile", (run_.dir() / "x.bak\nGO").string()}},
       ""},
  };
  for (const auto& c : cases) {
    auto r = command(c.type, c.payload);
    EXPECT_FALSE(r.success) << c.payload.dump();
    if (!c.error.empty()) {
      EXPECT_EQ(r.stderrText, c.error);
    }
  }
  auto runs = sqlcmdRuns();
  // An unchanged count shows that none of the cases got as far as starting sqlcmd. On failure the
  // last statement is printed to show what slipped through.
  ASSERT_EQ(runs.size(), runs_before) << runs.back().dump();
  EXPECT_TRUE(leftInTemp().empty());

  // A local file whose name holds a scripting variable is refused even
  // though it exists.
  fs::path odd = run_.dir() / "$(SQLCMDPASSWORD).bak";
  // With the file present, the path is taken as a local one and reaches the check on sqlcmd's
  // $(name) variables. The similar path in the table above does not exist locally and fails in the
  // store lookup.
  writeFile(odd, "x");
  auto r = command("mssql_verify", {{"instance", "MSSQLSERVER"}, {"backupFile", odd.string()}});
  EXPECT_EQ(r.stderrText,
            "mssql: backup verification failed: backup file path holds a scripting "
            "variable \"$(\": \"" +
                odd.string() + "\"");
  EXPECT_EQ(sqlcmdRuns().size(), runs_before);
}

TEST_F(MssqlCommands, DiscoveryWithoutBackupsConfigured) {
  // No agent.yaml: no backup manager, and discovery still runs.
  run_.Start();
  session_ = run_.Handshake();
  ASSERT_TRUE(session_);
  auto r = command("mssql_discover");
  ASSERT_TRUE(r.success) << r.stderrText << run_.log();
  Json found = *parseJson(r.stdoutText);
  // Both instances are reported, the stopped one as offline rather than left out. The registry
  // lookup fails here and is only logged, so the list does not depend on it.
  ASSERT_EQ(found.size(), 2u) << found.dump();
  EXPECT_EQ(found[0]["name"], "DEV");
  EXPECT_EQ(found[0]["status"], "offline");
  EXPECT_EQ(found[1]["name"], "MSSQLSERVER");
  EXPECT_EQ(found[1]["status"], "online");
  EXPECT_EQ(found[1]["edition"], "Developer Edition (64-bit)");
  EXPECT_EQ(
      found[1]["databases"][0].dump(),
      R"({"name":"Sales","sizeMb":1024,"recoveryModel":"FULL","tdeEnabled":true,"compatLevel":150})");
  EXPECT_TRUE(run_.logHas("mssql registry discovery failed"));

  auto backup = command("mssql_backup", {{"instance", "MSSQLSERVER"}, {"database", "Sales"}});
  // Unlike discovery, a backup needs the backup manager and is refused without one.
  EXPECT_EQ(backup.stderrText, "backup not configured on this device");
}

}  // namespace
}  // namespace orvane
