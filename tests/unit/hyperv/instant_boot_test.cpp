/*
 * Drives InstantBoot and its background sync against a local snapshot store, a folder that plays
 * the mounted volume, and scripted PowerShell. On the main path the boot-critical files go onto a
 * base disk, a VM is started from a differencing disk on top of it, and a task in a TaskGroup
 * fetches the other files into a staging folder. GatedProvider can hold or fault one chosen
 * download, which lets a test look at the state while the sync is under way. The fixture must open
 * that gate before it shuts the task group down, as a held download does not react to cancelling.
 * The last two tests check the path classifier and TaskGroup by themselves.
 */
#include "hyperv/instant_boot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "unit/hyperv/vm_fixture.h"

namespace orvane::hyperv {
namespace {

namespace fs = std::filesystem;
using testing::kSnapshotID;
using testing::StoredFile;

// A local store whose downloads of chosen objects (by name or streamed)
// wait at a gate (and say so), or throw.
class GatedProvider : public storage::LocalProvider {
 public:
  using LocalProvider::LocalProvider;

  // Both download calls go through arrive() before the real store is touched, so the gate works
  // whichever of the two the code under test uses, and a held object has not been written anywhere
  // yet.
  Error Download(const std::string& key, const std::string& local) override {
    arrive(key);
    return LocalProvider::Download(key, local);
  }
  Error DownloadStream(const std::string& key, const Sink& sink) override {
    arrive(key);
    return LocalProvider::DownloadStream(key, sink);
  }
  // Returns once a download has reached the gate. There is no time limit, so the gated key must be
  // one that will really be asked for. entered_ is not reset, so later calls return at once.
  void waitEntered() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return entered_; });
  }
  // Opens the gate for good: downloads that arrive later pass without waiting, and a second call
  // changes nothing. TearDown relies on this, since a test may already have opened it.
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

  // Both keys are read in arrive() without the lock, so set them before a task that downloads is
  // started, or after it has ended.
  std::string gated;
  std::string throwOn;

 private:
  // The arrival is announced before the wait begins. The wait releases mu_ while it sleeps, which
  // lets waitEntered() and open() take the lock from the test's thread.
  void arrive(const std::string& key) {
    if (key == throwOn) throw std::runtime_error("store client fault");
    if (key == gated) {
      std::unique_lock<std::mutex> lock(mu_);
      entered_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return open_; });
    }
  }

  // Guards entered_ and open_. Both conditions share one condition variable, so the code wakes all
  // waiters and each checks its own flag again.
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
};

class InstantBootTest : public testing::VMDiskTest {
 protected:
  void SetUp() override {
    VMDiskTest::SetUp();
    // A skip in the base SetUp only leaves that function, so it has to be checked again here.
    // gated_ then stays null, which is why TearDown tests it.
    if (IsSkipped()) return;
    gated_ = std::make_shared<GatedProvider>((root_ / "store").string());
    // Both pointers share one object: InstantBoot downloads through provider_, while the tests
    // control the same store through gated_.
    provider_ = gated_;
  }
  void TearDown() override {
    // The order matters. With the gate shut, a held task would use up the whole shutdown time,
    // because cancelling does not wake arrive(). The tasks must also have ended before the base
    // class cleans up what they use.
    if (gated_) gated_->open();
    tasks_.Shutdown(std::chrono::seconds(10));
    VMDiskTest::TearDown();
  }

  // Empty fields are replaced here, so a test cannot pass an empty VM name or snapshot ID to
  // InstantBoot through this helper.
  InstantBootOutcome boot(InstantBootConfig cfg = {}) {
    if (cfg.SnapshotID.empty()) cfg.SnapshotID = kSnapshotID;
    if (cfg.VMName.empty()) cfg.VMName = "web01";
    return InstantBoot(Context::Background(), provider_, nullptr, cfg, tasks_, ps_.runner());
  }

  // The store key of the file at position i in the list given to storeSnapshot, counting from 0.
  static std::string key(size_t i) {
    return snapshot::fileKey(kSnapshotID, "f" + std::to_string(i));
  }

  std::shared_ptr<GatedProvider> gated_;
  TaskGroup tasks_;
};

// A snapshot of a small Windows machine: files 0, 1, 3 are boot-critical.
const std::vector<StoredFile> kMachine = {
    {"C:\\Windows\\System32\\config\\SYSTEM", "hive"},
    {"C:\\Windows\\System32\\ntoskrnl.exe", "kernel"},
    {"C:\\Users\\ann\\notes.txt", "notes"},
    {"C:\\EFI\\Microsoft\\Boot\\bootmgfw.efi", "loader"},
    {"D:\\Data\\report.docx", "report"},
};

TEST_F(InstantBootTest, TheVMStartsBeforeTheRemainingFilesArrive) {
  storeSnapshot(kMachine);
  // File 2 is the first one that is not boot-critical. The downloads InstantBoot itself waits for
  // therefore pass, and only the background task is held.
  gated_->gated = key(2);

  // The zeros and the empty work folder ask for defaults, which show up in the scripts below: 60
  // GB of disk, 4 GB of memory and a fresh temporary folder.
  auto out = boot({kSnapshotID, "web01", 0, 0, 0, ""});
  ASSERT_FALSE(out.err) << out.err.message();
  EXPECT_EQ(dumpJson(toJson(out.result)),
            fmt::format(R"({{"vmName":"web01","newVmId":"6f1c2d3e-0000-4000-8000-000000000001",)"
                        R"("status":"completed","bootTimeMs":{},"backgroundSyncActive":true}})",
                        out.result.BootTimeMs));

  // The boot-critical files are on the base disk; nothing else is.
  EXPECT_EQ(tree(volume()), (std::map<std::string, std::pair<std::string, int64_t>>{
                                {"Windows/System32/config/SYSTEM", {"hive", micros(modTime(0))}},
                                {"Windows/System32/ntoskrnl.exe", {"kernel", micros(modTime(1))}},
                                {"EFI/Microsoft/Boot/bootmgfw.efi", {"loader", micros(modTime(3))}},
                            }));
  auto work = tempEntries("orvane-instantboot-");
  ASSERT_EQ(work.size(), 1u);
  // Only the owner may enter the folder, since the disks in it hold the restored machine's data.
  EXPECT_EQ(fs::status(work[0]).permissions() & fs::perms::all, fs::perms::owner_all);
  const fs::path base = work[0] / "web01-base.vhdx";
  const fs::path diff = work[0] / "web01-diff.vhdx";
  // bcdboot needs the base disk mounted, so it runs between mount and dismount. The base is
  // dismounted before the differencing disk is made, because changing a parent disk afterwards
  // would break its child.
  EXPECT_EQ(steps(), (std::vector<std::string>{"New-VHD", "mount", "bcdboot", "Dismount-VHD",
                                               "New-VHD", "New-VM", "Set-VM", "Get-VMSwitch",
                                               "Connect-VMNetworkAdapter", "Start-VM", "Get-VM"}));
  const auto& s = ps_.scripts;
  // 60 * 1073741824 = 64424509440 bytes.
  EXPECT_EQ(s[0], "New-VHD -Path '" + base.string() + "' -SizeBytes 64424509440 -Dynamic");
  EXPECT_EQ(s[2], "bcdboot E:\\Windows /s E: /f UEFI");
  EXPECT_EQ(s[3], "Dismount-VHD -Path '" + base.string() + "'");
  EXPECT_EQ(s[4], "New-VHD -Path '" + diff.string() + "' -ParentPath '" + base.string() +
                      "' -Differencing");
  EXPECT_EQ(s[5], "New-VM -Name 'web01' -Generation 2 -MemoryStartupBytes 4294967296 -VHDPath '" +
                      diff.string() + "'");
  EXPECT_EQ(s[9], "Start-VM -Name 'web01'");

  // The answer came while the background task waits on its first file.
  gated_->waitEntered();
  // This count cannot change under the test: the task is unable to finish while the gate is shut.
  EXPECT_EQ(tasks_.Running(), 1);
  gated_->open();
  ASSERT_TRUE(tasks_.WaitIdle(std::chrono::seconds(10)));
  const fs::path sync = work[0] / "sync-staging";
  auto synced = tree(sync);
  EXPECT_EQ(synced["sync-manifest.txt"].first,
            "C:\\Users\\ann\\notes.txt\nD:\\Data\\report.docx\n");
  // The time the list file was written cannot be known in advance, so it is taken out before
  // contents and times are compared exactly.
  synced.erase("sync-manifest.txt");
  // The drive letter is dropped, so files from C: and D: share one tree below the staging folder.
  // Their modification times are restored along with the contents.
  EXPECT_EQ(synced, (std::map<std::string, std::pair<std::string, int64_t>>{
                        {"Users/ann/notes.txt", {"notes", micros(modTime(2))}},
                        {"Data/report.docx", {"report", micros(modTime(4))}},
                    }));
  // Nothing more was written to the base disk.
  EXPECT_EQ(tree(volume()).size(), 3u);
}

TEST_F(InstantBootTest, AMissingBootFileDegradesWithoutAVM) {
  auto files = kMachine;
  // The manifest still lists this file, but its download fails.
  files[1].stored = false;
  // Climbs out of the volume: refused, so also missing.
  files.push_back({"C:\\..\\..\\Windows\\System32\\drivers\\evil.sys", "evil"});
  storeSnapshot(files);

  auto out = boot();
  // A degraded boot is not reported through err. Callers have to look at Status and Error in the
  // result.
  ASSERT_FALSE(out.err) << out.err.message();
  EXPECT_EQ(out.result.Status, "degraded");
  // The count covers both kinds of loss, the failed download and the refused path, and the names
  // keep manifest order. The climbing path counts as boot-critical because it contains
  // Windows\System32\drivers.
  EXPECT_EQ(out.result.Error,
            "failed to download 2 boot-critical files: [C:\\Windows\\System32\\ntoskrnl.exe "
            "C:\\..\\..\\Windows\\System32\\drivers\\evil.sys]");
  EXPECT_EQ(out.result.NewVMID, "");
  EXPECT_FALSE(out.result.BackgroundSyncActive);
  // The base disk is dismounted on this path too, so a degraded boot does not leave it attached.
  EXPECT_EQ(steps(), (std::vector<std::string>{"New-VHD", "mount", "Dismount-VHD"}));
  EXPECT_EQ(tasks_.Running(), 0);
  // The ".." steps in the refused path must not create a Windows folder above the volume.
  EXPECT_FALSE(fs::exists(root_ / "vol" / "Windows"));
  EXPECT_FALSE(fs::exists(root_ / "Windows"));
}

TEST_F(InstantBootTest, WithoutBootFilesTheLoaderStepOnlyWarns) {
  // No Windows folder on the new volume: bcdboot is not run, the VM still
  // starts; every file is left to the background task.
  storeSnapshot({{"C:\\Data\\a.txt", "a"}});
  auto out = boot();
  ASSERT_FALSE(out.err) << out.err.message();
  EXPECT_EQ(out.result.Status, "completed");
  EXPECT_TRUE(out.result.BackgroundSyncActive);
  EXPECT_EQ(steps(), (std::vector<std::string>{"New-VHD", "mount", "Dismount-VHD", "New-VHD",
                                               "New-VM", "Set-VM", "Get-VMSwitch",
                                               "Connect-VMNetworkAdapter", "Start-VM", "Get-VM"}));
  ASSERT_TRUE(tasks_.WaitIdle(std::chrono::seconds(10)));
}

TEST_F(InstantBootTest, TheAgentsWorkFolderHoldsBothDisks) {
  // All files boot-critical: no background task.
  storeSnapshot({kMachine[0], kMachine[1]});
  const fs::path work = root_ / "agent work";
  fs::create_directories(work);
  // Explicit sizes are converted to bytes: 1024 MB of memory is 1073741824, and 80 GB of disk is
  // 80 * 1073741824 = 85899345920.
  auto out = boot({kSnapshotID, "web01", 1024, 4, 80, work.string()});
  ASSERT_FALSE(out.err) << out.err.message();
  EXPECT_FALSE(out.result.BackgroundSyncActive);
  EXPECT_EQ(ps_.scripts[0], "New-VHD -Path '" + (work / "web01-base.vhdx").string() +
                                "' -SizeBytes 85899345920 -Dynamic");
  EXPECT_NE(ps_.scripts[5].find("-Name 'web01' -Generation 2 -MemoryStartupBytes 1073741824 "
                                "-VHDPath '" +
                                (work / "web01-diff.vhdx").string() + "'"),
            std::string::npos);
  EXPECT_EQ(ps_.scripts[6], "Set-VM -Name 'web01' -ProcessorCount 4");
  // With a work folder given, no temporary one is made.
  EXPECT_TRUE(tempEntries("orvane-instantboot-").empty());
  EXPECT_EQ(tasks_.Running(), 0);
}

TEST_F(InstantBootTest, BadNamesAreRefusedBeforeAnythingIsMade) {
  storeSnapshot(kMachine);
  // The last one is past Windows' 255 characters with "-base.vhdx".
  for (const std::string& name : std::vector<std::string>{"..\\..\\x", "a/b", "C:vm", "nul", "vm?",
                                                          "x\x7f", std::string(246, 'v')}) {
    // The other settings stay at their defaults, so only the name can cause the refusal. For the
    // longest name, 246 characters plus the 10 of "-base.vhdx" make 256, one over the limit.
    auto out = boot({kSnapshotID, name, 0, 0, 0, ""});
    ASSERT_TRUE(out.err) << name;
    EXPECT_EQ(out.err.message().rfind("instantboot: vmName ", 0), 0u) << out.err.message();
  }
  // The name is checked before the work folder is made and before the first script runs, so a
  // refusal leaves nothing to clean up.
  EXPECT_TRUE(ps_.scripts.empty());
  EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
}

TEST_F(InstantBootTest, ACancelledSyncStopsAndStillListsEveryFile) {
  storeSnapshot(kMachine);
  // The sync puts its staging folder next to the base disk, so only the parent folder has to exist
  // here, not the disk file.
  const fs::path base = root_ / "work" / "web01-base.vhdx";
  fs::create_directories(base.parent_path());
  auto manifest = downloadVMRestoreManifest(kSnapshotID, *provider_);
  ASSERT_TRUE(manifest.ok());
  gated_->gated = key(2);

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The context is copied into the lambda by an init-capture, as C++17 does not let a lambda
  // capture a structured binding directly. The rest is captured by reference, which holds because
  // the thread is joined within this test. The 2 is the number of files that are not
  // boot-critical, files 2 and 4.
  std::thread task(
      [&, ctx = ctx] { backgroundSync(ctx, "web01", base.string(), *manifest, 2, *gated_); });
  gated_->waitEntered();
  // Cancel before opening the gate. The other way round, the task could start on the next file
  // before it saw the cancel.
  cancel();
  gated_->open();
  task.join();

  // The file under way was finished; the next one was not started.
  const fs::path sync = root_ / "work" / "sync-staging";
  EXPECT_TRUE(fs::exists(sync / "Users" / "ann" / "notes.txt"));
  EXPECT_FALSE(fs::exists(sync / "Data"));
  // The list names the files left to the sync, whether or not they were fetched.
  EXPECT_EQ(testutil::readFile(sync / "sync-manifest.txt"),
            "C:\\Users\\ann\\notes.txt\nD:\\Data\\report.docx\n");
}

TEST_F(InstantBootTest, AFaultInTheSyncEndsOnlyTheTask) {
  auto files = kMachine;
  files.push_back({"C:\\..\\escape.txt", "x"});
  files.push_back({"C:\\z.txt", "z"});
  storeSnapshot(files);
  const fs::path base = root_ / "work" / "web01-base.vhdx";
  fs::create_directories(base.parent_path());
  // A planted link at the sync folder is not followed.
  fs::create_directories(root_ / "elsewhere");
  auto manifest = downloadVMRestoreManifest(kSnapshotID, *provider_);
  ASSERT_TRUE(manifest.ok());

  // The two added files are numbers 5 and 6, so the fault hits the last one. By then the sync has
  // fetched files 2 and 4 and gone past the refused path of file 5.
  gated_->throwOn = key(6);
  ASSERT_FALSE(tasks_.Start([&](const Context& ctx) {
    backgroundSync(ctx, "web01", base.string(), *manifest, 4, *gated_);
  }));
  // The exception must stop inside the task group. If it left the task's thread, the whole process
  // would end.
  ASSERT_TRUE(tasks_.WaitIdle(std::chrono::seconds(10)));
  const fs::path sync = root_ / "work" / "sync-staging";
  EXPECT_TRUE(fs::exists(sync / "Data" / "report.docx"));
  // The refused path and the faulted file are both still listed.
  EXPECT_EQ(testutil::readFile(sync / "sync-manifest.txt"),
            "C:\\Users\\ann\\notes.txt\nD:\\Data\\report.docx\nC:\\..\\escape.txt\n"
            "C:\\z.txt\n");
  EXPECT_FALSE(fs::exists(root_ / "work" / "escape.txt"));
  EXPECT_FALSE(fs::exists(root_ / "escape.txt"));

  // A link in place of the sync folder: the task makes nothing through it.
  fs::remove_all(sync);
  fs::create_directory_symlink(root_ / "elsewhere", sync);
  // With the fault off, only the link can keep the files from arriving.
  gated_->throwOn.clear();
  backgroundSync(Context::Background(), "web01", base.string(), *manifest, 4, *gated_);
  EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
}

TEST(BootCriticalTest, ThePathDecides) {
  struct Case {
    const char* path;
    bool critical;
  };
  // Both slash styles give the same answer. "config.txt" is no match for the folder "config",
  // while "kernel32.dll.mui" passes although its name goes on, so the test is for contained text
  // and not for whole file names.
  const std::vector<Case> cases = {
      {"C:\\Windows\\System32\\config\\SAM", true},
      {"C:/Windows/System32/drivers/disk.sys", true},
      {"C:\\Windows\\System32\\winload.efi", true},
      {"C:\\Boot\\BCD", true},
      {"C:\\EFI\\Microsoft\\Boot\\BCD", true},
      {"C:\\Users\\x\\reboot\\notes.txt", true},  // "boot/" inside "reboot/"
      {"C:\\windows\\system32\\hal.dll", false},  // the test is case-sensitive
      {"C:\\Windows\\System32\\config.txt", false},
      {"C:\\Windows\\System32\\kernel32.dll.mui", true},
      {"D:\\Data\\a.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isBootCritical(c.path), c.critical) << c.path;
}

TEST(TaskGroupTest, ShutdownCancelsWaitsAndRefusesNewTasks) {
  std::vector<std::string> faults;
  std::mutex mu;
  // The handler may be called from a task's thread, hence the lock around the list.
  TaskGroup group([&](const std::string& d) {
    std::lock_guard<std::mutex> lock(mu);
    faults.push_back(d);
  });
  ASSERT_FALSE(group.Start([](const Context&) { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(group.WaitIdle(std::chrono::seconds(10)));
  // Read without the lock: this counts on the handler having finished by the time the group is
  // idle.
  EXPECT_EQ(faults, (std::vector<std::string>{"boom"}));

  // One task ends when cancelled; one ignores it for a while.
  auto [stuckCtx, release] = Context::WithCancel(Context::Background());
  // stuckCtx does not derive from the group's context, so Shutdown cannot cancel the task that
  // waits on it. Only release() ends that task.
  std::atomic<bool> sawCancel{false};
  ASSERT_FALSE(group.Start([&](const Context& ctx) {
    ctx.Wait();
    sawCancel = true;
  }));
  ASSERT_FALSE(group.Start([ctx = stuckCtx](const Context&) { ctx.Wait(); }));
  // False means the time ran out with a task still running. The cancelled task has ended, so one
  // is left.
  EXPECT_FALSE(group.Shutdown(std::chrono::milliseconds(300)));
  EXPECT_EQ(group.Running(), 1);
  EXPECT_TRUE(sawCancel);
  // A true value is an error here: after Shutdown the group takes no more tasks, even though it
  // has not become idle.
  EXPECT_TRUE(group.Start([](const Context&) {}));
  release();
  // Waiting still works after a shutdown that timed out, and it lets the stuck task end before the
  // locals go away.
  EXPECT_TRUE(group.WaitIdle(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace orvane::hyperv
