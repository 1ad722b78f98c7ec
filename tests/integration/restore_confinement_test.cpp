// Restores, test restores and clean-ups through the real helper binary, fed
// what an attacker can arrange: links planted in the target and in the
// staging folder, paths with NUL characters, snapshot IDs that climb, and a
// changed file left behind by an interrupted restore.
#include <fmt/format.h>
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
using testutil::HelperRun;
using testutil::readFile;
using testutil::writeFile;

// Every entry below `dir` by relative path: a file's content, a link's
// target, or "/" for a folder.
std::map<std::string, std::string> contentsOf(const fs::path& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = it->path().lexically_relative(dir).generic_string();
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "/";
    } else {
      out[rel] = readFile(it->path());
    }
  }
  return out;
}

class RestoreConfinement : public testutil::BackupSessionTest {
 protected:
  void SetUp() override {
    BackupSessionTest::SetUp();
    tmp_ = run_.dir() / "tmp";  // the helper's TEMP
    outside_ = run_.dir() / "outside";
    writeFile(outside_ / "victim.txt", "precious");
  }
  void TearDown() override {
    BackupSessionTest::TearDown();
    if (!extra_.empty()) fs::remove_all(extra_);
  }

  // Backs up the data folder; the new snapshot's ID.
  std::string backupID() { return backup()["Snapshot"]["id"]; }

  // The manifest entry of the file `name` in the data folder.
  Json entryOf(const std::string& id, const std::string& name) {
    Json m = Json::parse(readFile(store_ / "snapshots" / id / "manifest.json"));
    for (const auto& f : m["files"]) {
      if (f["sourcePath"] == (data_ / name).string()) return f;
    }
    ADD_FAILURE() << "no manifest entry for " << name;
    return Json::object();
  }

  fs::path tmp_, outside_, extra_;
};

TEST_F(RestoreConfinement, LinksInTheTargetAreRefusedOrReplacedNeverWrittenThrough) {
  writeFile(data_ / "in" / "a.txt", "through a linked folder");
  writeFile(data_ / "b.txt", "over a linked name");
  writeFile(data_ / "c.txt", "plain");
  start();
  const std::string id = backupID();
  const auto outsideBefore = contentsOf(outside_);

  // Same volume (the staged file is renamed into place) and, where one is
  // at hand, another volume (it is copied).
  std::vector<fs::path> targets{run_.dir() / "restored"};
  std::error_code ec;
  if (fs::is_directory("/dev/shm") && fs::space("/dev/shm", ec).capacity > 0) {
    extra_ = platform::uniqueTempName("/dev/shm", "orvane-it-*");
    targets.push_back(extra_ / "restored");
  }
  for (const auto& target : targets) {
    SCOPED_TRACE(target.string());
    fs::create_directories(restoredData(target));
    fs::create_directory_symlink(outside_, restoredData(target) / "in", ec);
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
    fs::create_symlink(outside_ / "victim.txt", restoredData(target) / "b.txt");

    auto r = command("backup_restore", {{"snapshotId", id}, {"targetPath", target.string()}});
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.stderrText, "restore completed partially");
    Json rr = Json::parse(r.stdoutText);
    EXPECT_EQ(rr["filesRestored"], 2);
    EXPECT_EQ(rr["failedFiles"], Json::array({(data_ / "in" / "a.txt").string()}));

    EXPECT_EQ(contentsOf(outside_), outsideBefore);
    EXPECT_FALSE(fs::is_symlink(restoredData(target) / "b.txt"));
    EXPECT_EQ(readFile(restoredData(target) / "b.txt"), "over a linked name");
    EXPECT_EQ(*platform::fileModTime((restoredData(target) / "b.txt").string()),
              *platform::fileModTime((data_ / "b.txt").string()));
    EXPECT_EQ(readFile(restoredData(target) / "c.txt"), "plain");
  }
  EXPECT_TRUE(run_.logHas("is a link, not followed")) << run_.log();
}

TEST_F(RestoreConfinement, StagingAndTestRestoreFoldersDoNotFollowPlantedLinks) {
  writeFile(data_ / "a.txt", "alpha");
  writeFile(data_ / "sub" / "b.txt", "beta");
  start();
  const std::string id = backupID();
  const auto outsideBefore = contentsOf(outside_);

  // A link in place of the staging folder of this snapshot: the restore
  // fails whole rather than staging through it.
  fs::create_directories(tmp_ / "orvane-restore-staging");
  std::error_code ec;
  fs::create_directory_symlink(outside_, tmp_ / "orvane-restore-staging" / id, ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  const fs::path target = run_.dir() / "restored";
  auto r = command("backup_restore", {{"snapshotId", id}, {"targetPath", target.string()}});
  EXPECT_FALSE(r.success);
  EXPECT_NE(r.stderrText.find("create staging dir: "), std::string::npos) << r.stderrText;
  EXPECT_NE(r.stderrText.find("is a link, not followed"), std::string::npos) << r.stderrText;
  EXPECT_EQ(contentsOf(outside_), outsideBefore);

  // A link in the test-restore folder: the file below it fails, nothing
  // lands outside, and the folder is still removed.
  fs::create_directories(tmp_ / "orvane-restore-test" / id);
  fs::path linked = restoredData(tmp_ / "orvane-restore-test" / id) / "sub";
  fs::create_directories(linked.parent_path());
  fs::create_directory_symlink(outside_, linked);
  auto t = command("backup_test_restore", {{"snapshotId", id}});
  ASSERT_TRUE(t.success) << t.stderrText;
  Json tr = Json::parse(t.stdoutText);
  EXPECT_EQ(tr["status"], "partial");
  EXPECT_EQ(tr["filesVerified"], 1);
  EXPECT_EQ(tr["failedFiles"], Json::array({entryOf(id, "sub/b.txt")["backupPath"]}));
  EXPECT_EQ(tr["cleanedUp"], true);
  EXPECT_EQ(contentsOf(outside_), outsideBefore);
}

TEST_F(RestoreConfinement, CleanupPathWithNulIsRefusedAndTempSurvives) {
  start();
  writeFile(tmp_ / "keep.txt", "still here");
  writeFile(tmp_ / "orvane-restore-test" / "snap" / "f.txt", "x");
  const std::string root = (tmp_ / "orvane-restore-test").string();
  for (const std::string& path :
       {root + "/.." + std::string(1, '\0'), root + "/snap" + std::string(1, '\0') + "/../.."}) {
    auto r = command("backup_cleanup", {{"restorePath", path}});
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.stderrText, "restorePath holds a NUL character");
  }
  EXPECT_EQ(readFile(tmp_ / "keep.txt"), "still here");
  EXPECT_TRUE(fs::exists(tmp_ / "orvane-restore-test" / "snap" / "f.txt"));
}

TEST_F(RestoreConfinement, SnapshotIDsThatClimbAreRefusedBeforeTouchingStoreOrTemp) {
  writeFile(data_ / "a.txt", "alpha");
  start();
  const std::string id = backupID();
  const auto storeBefore = contentsOf(store_);
  const auto tmpBefore = contentsOf(tmp_);
  const fs::path target = run_.dir() / "restored";

  // The first three name the real snapshot's folder in the store; used as a
  // path, the third puts the staging folder inside the store.
  const std::string relStore = fs::relative(store_, tmp_ / "orvane-restore-staging").string();
  for (const std::string& bad :
       {fmt::format("../snapshots/{}", id), fmt::format("../{0}/../{0}", id),
        fmt::format("{}/snapshots/{}", relStore, id), std::string("..")}) {
    SCOPED_TRACE(bad);
    const std::string want = "invalid snapshot ID " + dumpJson(Json(bad));
    auto r = command("backup_restore", {{"snapshotId", bad}, {"targetPath", target.string()}});
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.stderrText, want);
    for (const char* type : {"backup_verify", "backup_test_restore"}) {
      auto v = command(type, {{"snapshotId", bad}});
      ASSERT_TRUE(v.success) << v.stderrText;
      Json vr = Json::parse(v.stdoutText);
      EXPECT_EQ(vr["status"], "failed") << type;
      EXPECT_EQ(vr["error"], want) << type;
    }
  }
  EXPECT_EQ(contentsOf(store_), storeBefore);
  EXPECT_EQ(contentsOf(tmp_), tmpBefore);
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(RestoreConfinement, ResumedFileOfTheSameSizeButAnotherTimeIsRestoredAgain) {
  writeFile(data_ / "f0", "version one");
  writeFile(data_ / "f1", "unchanged");
  writeFile(data_ / "f2", "fails first");
  start();
  const std::string id = backupID();
  const fs::path target = run_.dir() / "restored";
  const Json payload = {{"snapshotId", id}, {"targetPath", target.string()}};

  // One object unreadable: the restore ends partial and keeps its state.
  const fs::path object = store_ / entryOf(id, "f2")["backupPath"].get<std::string>();
  const std::string stored = readFile(object);
  writeFile(object, "not gzip at all");
  auto first = command("backup_restore", payload);
  ASSERT_EQ(Json::parse(first.stdoutText)["status"], "partial") << first.stdoutText;
  writeFile(object, stored);

  // Another version of f0 in its place: the same size, another time.
  const fs::path f0 = restoredData(target) / "f0";
  writeFile(f0, "version two");
  auto t = platform::fileModTime((data_ / "f0").string());
  ASSERT_FALSE(platform::setFileModTime(f0.string(), *t + seconds(30)));

  std::vector<ipc::Envelope> seen;
  auto second = command("backup_restore", payload, &seen);
  std::vector<std::string> progress;
  for (const auto& e : seen) {
    if (e.type == "backup_progress") progress.push_back(Json::parse(e.payload)["message"]);
  }
  ASSERT_TRUE(second.success) << second.stderrText << second.stdoutText;
  EXPECT_EQ(readFile(f0), "version one");
  EXPECT_EQ(*platform::fileModTime(f0.string()), *t);
  auto has = [&](const std::string& m) {
    return std::find(progress.begin(), progress.end(), m) != progress.end();
  };
  EXPECT_TRUE(has("restored: " + (data_ / "f0").string()));
  EXPECT_TRUE(has("skipped (resumed): " + (data_ / "f1").string()));
  EXPECT_TRUE(has("restored: " + (data_ / "f2").string()));
}

}  // namespace
}  // namespace orvane
