// A file snapshot restored as a new VM, and instant boot, through the real
// helper: the fake powershell.exe (tests/fakes/hyperv) mounts the new disk
// as E:, which ORVANE_VOLUME_ROOT maps to a folder of the test.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "integration/powershell_session.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "testutil/files.h"

namespace orvane::testutil {
namespace {

namespace fs = std::filesystem;

class VMRestoreCommandsTest : public PowerShellSessionTest {
 protected:
  void SetUp() override {
    PowerShellSessionTest::SetUp();
    if (IsSkipped()) return;
    run_.SetEnv("ORVANE_VOLUME_ROOT", (run_.dir() / "vol").string());
    std::ofstream(rules_) << R"([
      {"match": "\\$part\\.DriveLetter", "stdout": "E\r\n"},
      {"match": "^\\(Get-VM", "stdout": "0b7e4a52-1111-4c4c-9d9d-000000000017\r\n"}
    ])";
  }

  // The first word of every script the fake ran.
  std::vector<std::string> steps() const {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      std::string script = Json::parse(line)["script"].get<std::string>();
      if (script.find("Mount-VHD -Path") != std::string::npos &&
          script.find("Dismount") == std::string::npos) {
        out.emplace_back("mount");
        continue;
      }
      out.push_back(script.substr(0, script.find(' ')));
    }
    return out;
  }

  // Where the data folder lands on the mounted disk (its path below /).
  fs::path onVolume(const fs::path& volumeRoot) const { return volumeRoot / data_.relative_path(); }

  // The stored object of the data folder's file `name`.
  fs::path objectOf(const std::string& snapshot, const std::string& name) const {
    auto manifest = Json::parse(readFile(store_ / "snapshots" / snapshot / "manifest.json"));
    for (const auto& f : manifest["files"]) {
      if (fs::path(f["sourcePath"].get<std::string>()).filename() == name) {
        return store_ / f["backupPath"].get<std::string>();
      }
    }
    ADD_FAILURE() << "no " << name << " in the manifest";
    return {};
  }

  // Waits up to ten seconds for `ready`.
  template <typename Pred>
  static bool eventually(Pred ready) {
    for (int i = 0; i < 1000; ++i) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST_F(VMRestoreCommandsTest, RestoreAsVMLandsEverySnapshotFileOnTheNewDisk) {
  writeFile(data_ / "a.txt", "alpha");
  writeFile(data_ / "sub" / "b.bin", randomBytes(300000, 17));
  start();
  std::string snap = backup()["Snapshot"]["id"];

  auto estimate = command("vm_restore_estimate", {{"snapshotId", snap}});
  ASSERT_TRUE(estimate.success) << estimate.stderrText;
  EXPECT_EQ(estimate.stdoutText,
            R"({"recommendedMemoryMb":4096,"recommendedCpu":2,"requiredDiskGb":50,)"
            R"("platform":"windows","osVersion":""})");

  auto r = command("vm_restore_from_backup",
                   {{"snapshotId", snap}, {"vmName", "restored-web"}, {"cpuCount", 4}});
  ASSERT_TRUE(r.success) << r.stderrText << run_.log();
  auto out = Json::parse(r.stdoutText);
  EXPECT_EQ(out["status"], "completed");
  EXPECT_EQ(out["newVmId"], "0b7e4a52-1111-4c4c-9d9d-000000000017");
  EXPECT_FALSE(out.contains("warnings")) << out;
  const fs::path vhdx = out["vhdxPath"].get<std::string>();
  EXPECT_EQ(vhdx.filename(), "restored-web.vhdx");
  EXPECT_EQ(vhdx.parent_path().filename().string().rfind("orvane-vmrestore-", 0), 0u) << vhdx;

  EXPECT_EQ(filesWithTimes(onVolume(run_.dir() / "vol" / "E")), filesWithTimes(data_));
  EXPECT_EQ(steps(), (std::vector<std::string>{"New-VHD", "mount", "Dismount-VHD", "New-VM",
                                               "Set-VM", "Get-VMSwitch", "(Get-VM"}));

  // A name that would climb out of the work folder: refused, nothing run.
  fs::remove(log_);
  auto bad = command("vm_restore_from_backup", {{"snapshotId", snap}, {"vmName", "..\\..\\x"}});
  EXPECT_FALSE(bad.success);
  EXPECT_EQ(bad.stderrText.rfind("vmrestore: vmName ", 0), 0u) << bad.stderrText;
  EXPECT_FALSE(fs::exists(log_));
}

TEST_F(VMRestoreCommandsTest, ShutdownDuringTheBackgroundSyncEndsCleanly) {
  writeFile(data_ / "Windows" / "System32" / "config" / "SYSTEM", "hive");
  writeFile(data_ / "a.txt", "alpha");
  writeFile(data_ / "b.txt", "beta");
  start();
  std::string snap = backup()["Snapshot"]["id"];

  // The first remaining file's object becomes a pipe: its download waits
  // until the test writes the object's bytes into it.
  const fs::path object = objectOf(snap, "a.txt");
  const std::string bytes = readFile(object);
  fs::remove(object);
  auto made = platform::runProcess({"mkfifo", object.string()}, {});
  ASSERT_TRUE(made.ok() && made->exit_code == 0);

  const fs::path work = run_.dir() / "work";
  fs::create_directories(work);
  auto r = command("vm_instant_boot",
                   {{"snapshotId", snap}, {"vmName", "fast"}, {"workDir", work.string()}});
  ASSERT_TRUE(r.success) << r.stderrText << run_.log();
  auto out = Json::parse(r.stdoutText);
  EXPECT_EQ(out["status"], "completed");
  EXPECT_EQ(out["backgroundSyncActive"], true);
  EXPECT_EQ(
      readFile(onVolume(run_.dir() / "vol" / "E") / "Windows" / "System32" / "config" / "SYSTEM"),
      "hive");

  // The task is inside the first download when the helper is told to end.
  const fs::path synced = onVolume(work / "sync-staging");
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(synced, ec)) {
      if (e.path().extension() == ".part") return true;
    }
    return false;
  })) << run_.log();
  ASSERT_FALSE(session_->Shutdown());
  ASSERT_TRUE(eventually([&] { return run_.logHas("received shutdown command"); }));
  std::ofstream(object, std::ios::binary) << bytes;

  EXPECT_EQ(run_.ExitCode(), 0) << run_.log();
  session_.reset();
  EXPECT_TRUE(run_.logHas("instantboot: background sync cancelled")) << run_.log();
  EXPECT_EQ(readFile(synced / "a.txt"), "alpha");
  EXPECT_FALSE(fs::exists(synced / "b.txt"));
  EXPECT_EQ(readFile(work / "sync-staging" / "sync-manifest.txt"),
            (data_ / "a.txt").string() + "\n" + (data_ / "b.txt").string() + "\n");
  EXPECT_EQ(steps(),
            (std::vector<std::string>{"New-VHD", "mount", "Dismount-VHD", "New-VHD", "New-VM",
                                      "Set-VM", "Get-VMSwitch", "Start-VM", "(Get-VM"}));
}

}  // namespace
}  // namespace orvane::testutil
