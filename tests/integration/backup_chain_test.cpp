// Incremental chains through the real helper binary: what retention keeps
// must restore every file, also when the run that starts a new chain could
// not read part of the tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "core/json.h"
#include "integration/backup_session.h"
#include "integration/helper_run.h"
#include "platform/filetime.h"
#include "testutil/files.h"

namespace fs = std::filesystem;

namespace orvane {
namespace {

using std::chrono::seconds;
using testutil::filesWithTimes;
using testutil::HelperRun;
using testutil::readFile;

class BackupChain : public testutil::BackupSessionTest {
 protected:
  void TearDown() override {
    std::error_code ec;
    fs::permissions(data_ / "locked", fs::perms::owner_all, ec);
    BackupSessionTest::TearDown();
  }

  // Writes a file last modified `age` ago.
  void write(const fs::path& rel, const std::string& content,
             std::chrono::system_clock::duration age = {}) {
    testutil::writeFile(data_ / rel, content);
    if (age != std::chrono::system_clock::duration{}) {
      ASSERT_FALSE(
          platform::setFileModTime((data_ / rel).string(), std::chrono::system_clock::now() - age));
    }
  }
};

// Retention 2: a full snapshot and one increment make a chain. The third run
// starts a new chain while a folder is unreadable; once it is readable again,
// the next run must take that folder's unchanged files, because retention
// then deletes the old chain that held them.
TEST_F(BackupChain, RestartWithUnreadableFolderKeepsEveryFile) {
#ifdef _WIN32
  GTEST_SKIP() << "made unreadable with POSIX permissions";
#endif
  const auto old = std::chrono::minutes(10);
  write("a.txt", "a1", old);
  write("locked/b.txt", "b1", old);
  write("locked/deep/c.txt", "c1", old);
  fs::path locked = data_ / "locked";
  fs::permissions(locked, fs::perms::none);
  std::error_code probe;
  (void)fs::directory_iterator(locked, probe);
  if (!probe) {
    // Running as root: the helper runs without the capabilities that let it
    // read any folder.
    run_.Launcher({"setpriv", "--bounding-set", "-dac_override,-dac_read_search", "--"});
  }
  fs::permissions(locked, fs::perms::owner_all);
  start(/*retention=*/2);

  Json full = backup();
  ASSERT_EQ(full["Status"], "completed") << full.dump();
  ASSERT_EQ(full["FilesBackedUp"], 3);
  write("a.txt", "a2");
  Json inc = backup();
  ASSERT_EQ(inc["Status"], "completed") << inc.dump();
  EXPECT_EQ(inc["Snapshot"]["baseSnapshotId"], full["Snapshot"]["id"]);

  // The chain is complete: this run starts a new one without the locked folder.
  fs::permissions(locked, fs::perms::none);
  write("a.txt", "a3");
  Json restart = backup();
  ASSERT_EQ(restart["Status"], "completed") << restart.dump();
  EXPECT_FALSE(restart["Snapshot"].contains("baseSnapshotId"));
  EXPECT_EQ(restart["FilesBackedUp"], 1);
  EXPECT_NE(restart["ErrorMessage"].get<std::string>().find(locked.string()), std::string::npos)
      << restart.dump();

  fs::permissions(locked, fs::perms::owner_all);
  Json next = backup();
  ASSERT_EQ(next["Status"], "completed") << next.dump();
  EXPECT_TRUE(next["Error"].is_null()) << next.dump();
  EXPECT_EQ(next["Snapshot"]["baseSnapshotId"], restart["Snapshot"]["id"]);

  // Retention has dropped the old chain: only the new one is left.
  auto listed = command("backup_list");
  ASSERT_TRUE(listed.success) << listed.stderrText;
  Json list = Json::parse(listed.stdoutText);
  std::map<std::string, Json> byID;
  for (const auto& s : list) byID[s["id"].get<std::string>()] = s;
  EXPECT_EQ(byID.count(full["Snapshot"]["id"].get<std::string>()), 0u);
  EXPECT_EQ(byID.count(inc["Snapshot"]["id"].get<std::string>()), 0u);

  // Restoring the newest snapshot's chain, base first, rebuilds the tree.
  ASSERT_FALSE(list.empty());
  std::vector<std::string> chain;
  for (auto id = list.back()["id"].get<std::string>(); !id.empty();) {
    ASSERT_EQ(byID.count(id), 1u) << "base " << id << " is gone";
    chain.insert(chain.begin(), id);
    id = byID[id].value("baseSnapshotId", "");
  }
  fs::path target = run_.dir() / "restored";
  for (const auto& id : chain) {
    auto r = command("backup_restore", {{"snapshotId", id}, {"targetPath", target.string()}});
    ASSERT_TRUE(r.success) << r.stderrText << r.stdoutText;
  }
  EXPECT_EQ(filesWithTimes(restoredData(target)), filesWithTimes(data_));
}

}  // namespace
}  // namespace orvane
