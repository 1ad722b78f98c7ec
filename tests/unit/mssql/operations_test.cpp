// Database backup, restore and verify statements, their argument checks and
// the reading of sqlcmd's output, with a recording runner in place of
// sqlcmd.
#include "mssql/operations.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/quote.h"
#include "platform/platform.h"

namespace orvane::mssql {
namespace {

namespace fs = std::filesystem;

// Records every statement and answers from a function of the query.
struct FakeServer {
  struct Call {
    std::string server, query;
  };
  std::vector<Call> calls;
  // May be left unset, in which case every statement succeeds with empty output.
  std::function<Result<std::string>(const std::string& query)> answer;

  // The returned function points back at this object, so the FakeServer must stay in place for as
  // long as the runner is used.
  SqlRunner runner() {
    return [this](const std::string& server, const std::string& query) -> Result<std::string> {
      // Recorded before the answer is worked out, so statements that fail are counted too.
      calls.push_back({server, query});
      return answer ? answer(query) : Result<std::string>(std::string());
    };
  }
};

// The value of DISK='...' as the server reads it.
std::string diskOf(const std::string& query) {
  // Six is the length of the text searched for, so start is the first character of the path. The
  // query must contain that text.
  size_t start = query.find("DISK='") + 6;
  std::string out;
  for (size_t i = start; i < query.size(); ++i) {
    // Two quotes in a row stand for one, and a single quote ends the value: 'it''s' is read as
    // it's. The extra step over the second quote keeps it from being taken for the end.
    if (query[i] == '\'') {
      if (i + 1 < query.size() && query[i + 1] == '\'') {
        out += '\'';
        ++i;
        continue;
      }
      break;
    }
    out += query[i];
  }
  return out;
}

class TempDir : public ::testing::Test {
 protected:
  // Each test gets its own new folder, so files left by one cannot change the size another one
  // reads.
  void SetUp() override {
    dir_ = platform::uniqueTempName({}, "mssql-ops-*");
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST(SqlIdentifier, OnlyPlainCharactersPass) {
  struct Case {
    std::string name;
    std::string error;  // empty: accepted
  } cases[] = {
      {"Sales", ""},
      {"my db-1.x_y", ""},
      {"", ""},
      {"x]; DROP DATABASE y; --",
       R"(invalid character ']' in SQL identifier "x]; DROP DATABASE y; --")"},
      {"it's", R"(invalid character '\'' in SQL identifier "it's")"},
      {"a;b", R"(invalid character ';' in SQL identifier "a;b")"},
      {"$(SQLCMDUSER)", R"x(invalid character '$' in SQL identifier "$(SQLCMDUSER)")x"},
      {"Café", R"(invalid character 'é' in SQL identifier "Café")"},
      {"a\nb", R"(invalid character '\n' in SQL identifier "a\nb")"},
      {std::string("a\0b", 3), R"(invalid character '\x00' in SQL identifier "a\x00b")"},
  };
  // An accepted name gives an error object with an empty message. Empty text passes this check,
  // and RunBackup refuses missing names by itself. The message names the first bad character as a
  // whole, so the two bytes of é are shown as one letter, while control characters are escaped.
  for (const auto& c : cases) {
    EXPECT_EQ(validateSQLIdentifier(c.name).message(), c.error) << c.name;
  }
}

TEST(SqlIdentifier, QuotingDoublesTheClosingCharacter) {
  // Only the closing bracket could end a bracketed name early, so it alone is doubled. In a string
  // that role falls to the quote, and backslashes stay as they are.
  EXPECT_EQ(quoteName("a]b"), "[a]]b]");
  EXPECT_EQ(quoteString("C:\\it's\\x.bak"), "'C:\\it''s\\x.bak'");
}

TEST(BackupPath, AbsoluteOnThisPlatformAndNoClimbing) {
  // What counts as absolute depends on the platform, so both the valid root and the expected
  // outcomes are chosen at run time.
  bool windows = std::string(platform::platformName()) == "windows";
  std::string root = windows ? "C:\\backups" : "/var/backups";
  // Two dots climb only when they make up a whole path component, so a name such as a..b is fine.
  // The path "../up" breaks both rules and reports the traversal, so that check comes first.
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {root, ""},
      {root + (windows ? "\\a..b" : "/a..b"), ""},
      {root + (windows ? "\\..\\x" : "/../x"),
       "path traversal not allowed: " + root + (windows ? "\\..\\x" : "/../x")},
      {"relative/dir", "backup path must be absolute: relative/dir"},
      {"../up", "path traversal not allowed: ../up"},
  };
  for (const auto& c : cases) EXPECT_EQ(validateBackupPath(c.path).message(), c.error) << c.path;
  // Each platform's own absolute form only.
  EXPECT_EQ(!validateBackupPath("C:\\backups"), windows);
  EXPECT_EQ(!validateBackupPath("/var/backups"), !windows);
}

TEST(StatementText, RefusesWhatSqlcmdWouldActOn) {
  // sqlcmd replaces $(name) by a variable and treats GO on a line of its own as the end of a
  // batch, even where the text was meant as part of a string. Doubling quotes does not help
  // against that, so such text is refused. The length 11 keeps the zero byte in the last sample.
  for (const std::string& bad :
       std::vector<std::string>{"/tmp/$(SystemRoot)/x.bak", "/tmp/a\nGO\n:!! calc", "/tmp/a\r.bak",
                                std::string("/tmp/a\0.bak", 11)}) {
    EXPECT_TRUE(validateStatementText("backup file path", bad)) << bad;
  }
  // A quote is left to the quoting step, and a dollar sign counts only when the bracket follows
  // directly.
  EXPECT_FALSE(validateStatementText("backup file path", "/tmp/it's $ (x).bak"));
}

TEST(ServerErrors, RecognisedByTheirShapeAtALineStart) {
  struct Case {
    std::string output;
    std::string error;  // empty: no server error
  } cases[] = {
      {"Msg 3201, Level 16, State 1, Server H, Line 1\r\nCannot open backup device.\n",
       "Msg 3201, Level 16, State 1, Server H, Line 1"},
      {"10 percent processed.\n  Msg 3013, Level 16, State 1, Line 1\nMsg 1, Level 1, State 1\n",
       "Msg 3013, Level 16, State 1, Line 1"},
      // Harmless text that holds the words.
      {"msg state|1024|FULL|0|150\nlevel 3 of the msg queue, state ok\n", ""},
      {"Processed 10 pages for database 'Msg 1, Level 2, State 3', file 'x' on file 1.\n", ""},
      {"Msg x, Level 16, State 1\n", ""},
      {"", ""},
  };
  // A line counts when it begins, after optional blanks, with the numbered message form. The same
  // words in the middle of a line, or without a number, do not. The first match is returned
  // without its line ending, so the later "Msg 1" in the second sample is ignored.
  for (const auto& c : cases) {
    EXPECT_EQ(containsSqlError(c.output), !c.error.empty()) << c.output;
    EXPECT_EQ(extractSqlError(c.output), c.error.empty() ? "unknown SQL error" : c.error)
        << c.output;
  }
}

TEST(RestoreOutput, CountsOnlyPerFileLines) {
  std::string three =
      "Processed 360 pages for database 'S', file 'S' on file 1.\n"
      "Processed 8 pages for database 'S', file 'S2' on file 1.\n"
      "Processed 2 pages for database 'S', file 'S_log' on file 1.\n"
      "RESTORE DATABASE successfully processed 370 pages in 0.2 seconds (14.4 MB/sec).\n";
  // The closing summary also speaks of processed pages but is not a per-file line, so the count is
  // 3 and not 4.
  EXPECT_EQ(countRestoredFiles(three), 3);
  // Without any per-file line the count falls back to 1, even for empty output.
  EXPECT_EQ(countRestoredFiles("RESTORE DATABASE successfully processed 370 pages in 1 s.\n"), 1);
  EXPECT_EQ(countRestoredFiles(""), 1);
}

TEST(HeaderOutput, TakesTheLsnColumnsOfTheFirstFullRow) {
  // Each value names its own position counted from 1, so a wrong column shows at once: c14, c15
  // and c17 sit at the indexes 13, 14 and 16.
  std::vector<std::string> cols;
  for (int i = 1; i <= 53; ++i) cols.push_back("c" + std::to_string(i));
  std::string row;
  for (const auto& c : cols) row += (row.empty() ? "" : "|") + c;

  BackupResult r;
  // The dashes and the short row come first on purpose. They have too few columns and must be
  // passed over, not read as the header.
  parseLSNInfo("\n----\nshort|row\n" + row + "\n\n(1 rows affected)\n", r);
  EXPECT_EQ(r.FirstLSN, "c14");
  EXPECT_EQ(r.LastLSN, "c15");
  EXPECT_EQ(r.DatabaseLSN, "c17");

  BackupResult none;
  parseLSNInfo("a|b|c\n(1 rows affected)\n", none);
  // Without a full row the three fields stay empty, and nothing is reported as an error.
  EXPECT_EQ(none.FirstLSN + none.LastLSN + none.DatabaseLSN, "");
}

using Backup = TempDir;

TEST_F(Backup, WritesOneStatementPerTypeThenReadsTheHeader) {
  struct Case {
    std::string type, statement, ext;
  } cases[] = {
      {"full", "BACKUP DATABASE [Sales db] TO DISK='{}' WITH COMPRESSION, INIT, STATS=10", ".bak"},
      {"differential",
       "BACKUP DATABASE [Sales db] TO DISK='{}' WITH DIFFERENTIAL, COMPRESSION, INIT, STATS=10",
       ".bak"},
      {"log", "BACKUP LOG [Sales db] TO DISK='{}' WITH COMPRESSION, INIT, STATS=10", ".trn"},
  };
  // A folder with a quote: the statement doubles it, the server undoes that.
  std::string out_dir = (dir_ / "it's here").string();
  for (const auto& c : cases) {
    FakeServer server;
    // Plays the server's part: a BACKUP statement leaves a file at the path it names, and the
    // header query that follows gets a row of columns. The stream is a temporary, so the file is
    // closed and complete before the runner returns.
    server.answer = [](const std::string& q) -> Result<std::string> {
      if (q.rfind("BACKUP", 0) == 0) {
        std::ofstream(diskOf(q)) << "backup";
        return std::string("BACKUP DATABASE successfully processed 10 pages.\n");
      }
      std::string row;
      // Each column holds its position times 100, so column 14 reads as 1400 in the checks below.
      // Forty columns are enough for the row to count as full.
      for (int i = 1; i <= 40; ++i) row += (i > 1 ? "|" : "") + std::to_string(i * 100);
      return row + "\n";
    };
    auto r = RunBackup("SQLEXPRESS", "Sales db", c.type, out_dir, server.runner());
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(server.calls.size(), 2u);
    EXPECT_EQ(server.calls[0].server, ".\\SQLEXPRESS");
    const std::string& file = r->BackupFile;
    EXPECT_EQ(fs::path(file).parent_path(), fs::path(out_dir));
    std::string name = fs::path(file).filename().string();
    // Only the start of the name is fixed, as the part after the type is chosen by RunBackup.
    EXPECT_EQ(name.rfind("Sales db_" + c.type + "_", 0), 0u) << name;
    EXPECT_EQ(fs::path(name).extension(), c.ext);
    // Doubles the single quote that the folder name brings in, to get the path as it must look
    // inside the statement.
    std::string quoted = file;
    quoted.replace(quoted.find('\''), 1, "''");
    // The pattern comes from the table and not from a constant, so fmt has to be told to check it
    // at run time.
    EXPECT_EQ(server.calls[0].query, fmt::format(fmt::runtime(c.statement), quoted));
    // Reading the path back as the server would has to give the path that was reported to the
    // caller.
    EXPECT_EQ(diskOf(server.calls[0].query), file);
    EXPECT_EQ(server.calls[1].query, "RESTORE HEADERONLY FROM DISK='" + quoted + "'");
    // The fake wrote the six letters of "backup", so the size is taken from the file on disk and
    // not from the server's output.
    EXPECT_EQ(r->SizeBytes, 6);
    EXPECT_TRUE(r->Compressed);
    EXPECT_EQ(r->FirstLSN, "1400");
    EXPECT_EQ(r->LastLSN, "1500");
    EXPECT_EQ(r->DatabaseLSN, "1700");
  }
}

TEST_F(Backup, RefusesBeforeAnythingRuns) {
  std::string dir = dir_.string();
  // Backup types are matched in exact case, so "FULL" is refused like an unknown type. The
  // instance name goes through the same character check as the database name.
  struct Case {
    std::string instance, database, type, dir, error;
  } cases[] = {
      {"", "Sales", "full", dir, "instance name is required"},
      {"MSSQLSERVER", "", "full", dir, "database name is required"},
      {"MSSQLSERVER", "Sales", "full", "", "output path is required"},
      {"MSSQLSERVER", "x]; DROP DATABASE y; --", "full", dir,
       R"(invalid character ']' in SQL identifier "x]; DROP DATABASE y; --")"},
      {"A$(B)", "Sales", "full", dir, R"x(invalid character '$' in SQL identifier "A$(B)")x"},
      {"MSSQLSERVER", "Sales", "FULL", dir, R"(unsupported backup type "FULL")"},
      {"MSSQLSERVER", "Sales", "incremental", dir, R"(unsupported backup type "incremental")"},
      {"MSSQLSERVER", "Sales", "full", "relative", "backup path must be absolute: relative"},
      {"MSSQLSERVER", "Sales", "full", dir + "/$(TEMP)",
       "output path holds a scripting variable \"$(\": " + quote(dir + "/$(TEMP)")},
  };
  for (const auto& c : cases) {
    FakeServer server;
    auto r = RunBackup(c.instance, c.database, c.type, c.dir, server.runner());
    ASSERT_FALSE(r.ok());
    // Each refusal is wrapped, so callers can test for one kind of error while the text still
    // gives the cause.
    EXPECT_TRUE(is(r.error(), kErrBackupFailed));
    EXPECT_EQ(r.error().message(), "mssql: backup operation failed: " + c.error);
    // A refusal has to come before the runner is used at all, not merely before the backup
    // statement succeeds.
    EXPECT_TRUE(server.calls.empty()) << c.error;
  }
}

TEST_F(Backup, ServerErrorWithCleanExitFailsAndAFailedHeaderDoesNot) {
  FakeServer rejecting;
  // The runner reports success here although the output holds errors, so success has to be judged
  // from the text as well. Of the two messages the first is kept, 1844 and not 3013, as it states
  // the cause.
  rejecting.answer = [](const std::string&) -> Result<std::string> {
    return std::string(
        "Msg 1844, Level 16, State 1, Server H, Line 1\nBACKUP DATABASE WITH COMPRESSION is not "
        "supported on Express Edition.\nMsg 3013, Level 16, State 1, Server H, Line 1\n");
  };
  auto r = RunBackup(".", "Sales", "full", dir_.string(), rejecting.runner());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "mssql: backup operation failed: Msg 1844, Level 16, State 1, Server H, Line 1");
  // After a failed backup there is no header to read, so the second statement must not be sent.
  EXPECT_EQ(rejecting.calls.size(), 1u);

  FakeServer no_header;
  no_header.answer = [](const std::string& q) -> Result<std::string> {
    // Only the header query fails. The backup itself is done by then, so the result is a success
    // with empty sequence fields.
    if (q.rfind("RESTORE HEADERONLY", 0) == 0) return Error::New("sqlcmd: exit status 1: ");
    return std::string("done\n");
  };
  auto ok = RunBackup("mssqlserver", "Sales", "log", dir_.string(), no_header.runner());
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(no_header.calls[0].server, ".");
  EXPECT_EQ(ok->SizeBytes, 0);  // the fake wrote no file
  EXPECT_EQ(ok->FirstLSN, "");
}

TEST(Restore, StatementOutcomeAndRefusals) {
  FakeServer server;
  server.answer = [](const std::string&) -> Result<std::string> {
    return std::string(
        "Processed 360 pages for database 'Copy', file 'Sales' on file 1.\n"
        "Processed 2 pages for database 'Copy', file 'Sales_log' on file 1.\n"
        "RESTORE DATABASE successfully processed 362 pages in 0.05 seconds (56.4 MB/sec).\n");
  };
  // The flag chooses between NORECOVERY, as here, and RECOVERY, as in the failing case below.
  // REPLACE is present in both.
  auto ok = RunRestore("DEV", "/tmp/it's.bak", "Copy", true, server.runner());
  ASSERT_FALSE(ok.err) << ok.err.message();
  EXPECT_EQ(server.calls.at(0).query,
            "RESTORE DATABASE [Copy] FROM DISK='/tmp/it''s.bak' WITH NORECOVERY, REPLACE, "
            "STATS=10");
  // The duration differs from run to run, so the measured value is put into the expected text. Two
  // per-file lines give filesRestored 2, and a success has no error member.
  EXPECT_EQ(
      mssql::toJson(*ok.result).dump(),
      R"({"databaseName":"Copy","restoredAs":"Copy","status":"completed","filesRestored":2,"durationMs":)" +
          std::to_string(ok.result->DurationMs) + "}");

  FakeServer failing;
  failing.answer = [](const std::string&) -> Result<std::string> {
    return std::string("Msg 3201, Level 16, State 2, Line 1\nCannot open backup device.\n");
  };
  auto bad = RunRestore("DEV", "/tmp/x.bak", "Copy", false, failing.runner());
  EXPECT_TRUE(is(bad.err, kErrRestoreFailed));
  EXPECT_EQ(bad.err.message(),
            "mssql: restore operation failed: Msg 3201, Level 16, State 2, Line 1");
  // A restore the server rejects gives both an error and a result, so the caller can still report
  // the status and the server's line.
  ASSERT_TRUE(bad.result);
  EXPECT_EQ(bad.result->Status, "failed");
  EXPECT_EQ(bad.result->Error, "Msg 3201, Level 16, State 2, Line 1");
  EXPECT_EQ(failing.calls.at(0).query,
            "RESTORE DATABASE [Copy] FROM DISK='/tmp/x.bak' WITH RECOVERY, REPLACE, STATS=10");

  // One fake serves all the refused pairs, so a single check after the loop covers them. Unlike a
  // rejected restore, a refused argument leaves no result, because nothing was attempted.
  FakeServer untouched;
  for (auto [file, target] : {std::pair<std::string, std::string>{"/tmp/x.bak", "a]b"},
                              {"/tmp/$(x).bak", "Copy"},
                              {"/tmp/x.bak\nGO", "Copy"},
                              {"", "Copy"},
                              {"/tmp/x.bak", ""}}) {
    auto r = RunRestore("DEV", file, target, false, untouched.runner());
    EXPECT_TRUE(is(r.err, kErrRestoreFailed)) << file << target;
    EXPECT_FALSE(r.result);
  }
  EXPECT_TRUE(untouched.calls.empty());
}

TEST(Verify, ValidUnlessTheServerSaysOtherwise) {
  FakeServer server;
  server.answer = [](const std::string& q) -> Result<std::string> {
    // The path decides the answer, so both outcomes can share one fake and one list of calls.
    if (q.find("bad") != std::string::npos) {
      return std::string(
          "Msg 3241, Level 16, State 0, Line 1\nThe media family is incorrectly formed.\n");
    }
    return std::string("The backup set on file 1 is valid.\n");
  };
  auto ok = VerifyBackup("MSSQLSERVER", "/tmp/good.bak", server.runner());
  ASSERT_FALSE(ok.err);
  EXPECT_TRUE(ok.result->Valid);
  EXPECT_EQ(server.calls.at(0).query, "RESTORE VERIFYONLY FROM DISK='/tmp/good.bak'");

  auto bad = VerifyBackup("MSSQLSERVER", "/tmp/bad.bak", server.runner());
  EXPECT_EQ(bad.err.message(),
            "mssql: backup verification failed: Msg 3241, Level 16, State 0, Line 1");
  // As with a restore, the result is filled in beside the error, here with the flag cleared and
  // the server's line.
  ASSERT_TRUE(bad.result);
  EXPECT_FALSE(bad.result->Valid);
  EXPECT_EQ(mssql::toJson(*bad.result)["error"], "Msg 3241, Level 16, State 0, Line 1");

  // A runner that fails outright, unlike the one above that succeeds with an error in its output.
  auto down = VerifyBackup("MSSQLSERVER", "/tmp/good.bak", [](const auto&, const auto&) {
    return Result<std::string>(Error::New("sqlcmd: exit status 1: login failed"));
  });
  EXPECT_EQ(down.err.message(),
            "mssql: backup verification failed: sqlcmd: exit status 1: login failed");
  // The result words the failure differently from the error: it adds its own prefix and ends in a
  // colon and a space, with nothing after them.
  EXPECT_EQ(down.result->Error, "sqlcmd error: sqlcmd: exit status 1: login failed: ");

  // The path is refused by the same text check that guards the other statements, and the message
  // quotes it in full.
  EXPECT_EQ(VerifyBackup("MSSQLSERVER", "/tmp/$(x)", server.runner()).err.message(),
            "mssql: backup verification failed: backup file path holds a scripting variable "
            "\"$(\": \"/tmp/$(x)\"");
  EXPECT_EQ(server.calls.size(), 2u);  // the refused path never ran
}

}  // namespace
}  // namespace orvane::mssql
