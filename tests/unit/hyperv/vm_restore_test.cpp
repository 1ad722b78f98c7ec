/*
 * Runs the restore of a file snapshot into a new Hyper-V machine against a scripted PowerShell,
 * then checks which scripts ran, in what order, and what landed on the disk. The fixture cases
 * that restore store a snapshot first, because the restore reads its manifest from the same store,
 * and then inspect the recorded scripts, the folder standing in for volume E and the temporary
 * folder. The plain TEST cases call the helper steps directly: the name check, the placing of
 * source paths, the mount and the driver injection.
 */
#include "hyperv/vm_restore.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "unit/hyperv/vm_fixture.h"

namespace orvane::hyperv {
namespace {

namespace fs = std::filesystem;
using testing::kSnapshotID;
using testing::StoredFile;

class VMRestoreTest : public testing::VMDiskTest {
 protected:
  // Fills an empty snapshot ID or machine name, and a null provider, with the fixture's own, so a
  // test names only what it varies. A test of an empty field must therefore call RestoreAsVM
  // itself. The request is taken by value, so the filling in never reaches the caller's copy.
  VMRestoreOutcome restore(VMRestoreRequest req = {}, const Context& ctx = Context::Background(),
                           const storage::ProviderPtr& provider = nullptr) {
    if (req.snapshotID.empty()) req.snapshotID = kSnapshotID;
    if (req.vmName.empty()) req.vmName = "web01";
    return RestoreAsVM(ctx, provider ? provider : provider_, nullptr, req, ps_.runner());
  }
};

TEST_F(VMRestoreTest, FilesLandOnTheNewDiskAndTheScriptsRunInOrder) {
  // The entries differ in how the source path is written: a drive with backslashes, a drive with
  // slashes, a network share, a path climbing above its root, and one whose object is missing. The
  // first content needs its length, 4 + 1 + 4 = 9, because a plain literal would end at the NUL.
  storeSnapshot({
      {"C:\\Windows\\System32\\config\\SYSTEM", std::string("hive\0data", 9)},
      {"D:/Data/a.txt", "alpha"},
      {"\\\\fs01\\share\\Data\\b.txt", "beta"},
      {"C:\\Users\\..\\..\\..\\escape.txt", "out"},
      {"C:\\Data\\missing.txt", "never stored", false},
  });

  // Zeros and an empty switch name ask for the defaults, which the script checks below pin down:
  // 60 GB of disk, 4096 MB of memory, 2 processors and the switch that Get-VMSwitch reports.
  auto out = restore({kSnapshotID, "web01", 0, 0, 0, ""});
  ASSERT_FALSE(out.err) << out.err.message();
  const auto& r = out.result;
  EXPECT_EQ(r.Status, "completed");
  EXPECT_EQ(r.NewVMID, "6f1c2d3e-0000-4000-8000-000000000001");
  EXPECT_EQ(fs::path(r.VHDXPath).filename(), "web01.vhdx");
  // A refused path or a missing object costs only its own file: it leaves a warning, in manifest
  // order, and the status is still "completed".
  ASSERT_EQ(r.Warnings.size(), 2u);
  EXPECT_EQ(r.Warnings[0], "path traversal blocked: C:\\Users\\..\\..\\..\\escape.txt");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // tail of the message comes from the provider and is not pinned.
  EXPECT_EQ(r.Warnings[1].rfind("restore failed for C:\\Data\\missing.txt: ", 0), 0u)
      << r.Warnings[1];

  // Every file at its place below its own volume's root, byte for byte,
  // with the time it had; the traversal entry nowhere.
  EXPECT_EQ(
      tree(volume()),
      (std::map<std::string, std::pair<std::string, int64_t>>{
          {"Windows/System32/config/SYSTEM", {std::string("hive\0data", 9), micros(modTime(0))}},
          {"Data/a.txt", {"alpha", micros(modTime(1))}},
          {"Data/b.txt", {"beta", micros(modTime(2))}},
      }));
  // Joined unchecked, the entry would go from E/Users up to E, then vol, then root_, and land as
  // root_/escape.txt. The folder between is checked as well, in case only part of the climb were
  // cut off.
  EXPECT_FALSE(fs::exists(root_ / "vol" / "escape.txt"));
  EXPECT_FALSE(fs::exists(root_ / "escape.txt"));

  // The dismount has to come before New-VM, which takes the same file as the machine's disk.
  EXPECT_EQ(steps(),
            (std::vector<std::string>{"New-VHD", "mount", "Dismount-VHD", "New-VM", "Set-VM",
                                      "Get-VMSwitch", "Connect-VMNetworkAdapter", "Get-VM"}));
  const auto& s = ps_.scripts;
  // 64424509440 is 60 * 2^30. A disk size of 0 thus gives a fixed 60 GB here, not the 50 GB that
  // the estimate gives for a small snapshot.
  EXPECT_EQ(s[0], "New-VHD -Path '" + r.VHDXPath + "' -SizeBytes 64424509440 -Dynamic");
  EXPECT_EQ(s[1],
            "\n$ErrorActionPreference = 'Stop'\n"
            "$disk = Mount-VHD -Path '" +
                r.VHDXPath +
                "' -PassThru | Get-Disk\n"
                "Initialize-Disk -Number $disk.Number -PartitionStyle GPT\n"
                "$part = New-Partition -DiskNumber $disk.Number -UseMaximumSize "
                "-AssignDriveLetter\n"
                "Format-Volume -Partition $part -FileSystem NTFS -NewFileSystemLabel "
                "'OrvaneRestore' -Confirm:$false | Out-Null\n"
                "$part.DriveLetter\n");
  EXPECT_EQ(s[2], "Dismount-VHD -Path '" + r.VHDXPath + "'");
  EXPECT_EQ(s[3], "New-VM -Name 'web01' -Generation 2 -MemoryStartupBytes 4294967296 -VHDPath '" +
                      r.VHDXPath + "'");
  EXPECT_EQ(s[4], "Set-VM -Name 'web01' -ProcessorCount 2");
  EXPECT_EQ(s[6], "Connect-VMNetworkAdapter -VMName 'web01' -SwitchName 'Default Switch'");

  // The disk stays in a work folder of the current account's alone.
  auto work = tempEntries("orvane-vmrestore-");
  ASSERT_EQ(work.size(), 1u);
  EXPECT_EQ(fs::path(r.VHDXPath).parent_path(), work[0]);
  // Masking with perms::all drops the special bits, so the comparison covers only the nine access
  // bits: owner everything, group and others nothing.
  EXPECT_EQ(fs::status(work[0]).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(tempEntries("vmrestore-manifest-").empty());
}

TEST_F(VMRestoreTest, SettingsReachTheScripts) {
  storeSnapshot({{"C:\\a.txt", "a"}});
  // The quotes in both names must come out doubled in the scripts. The numbers are scaled to
  // bytes: 2048 * 2^20 = 2147483648 for memory and 100 * 2^30 = 107374182400 for the disk.
  auto out = restore({kSnapshotID, "O'Brien lab", 2048, 6, 100, "Lab 'A'"});
  ASSERT_FALSE(out.err) << out.err.message();
  EXPECT_NE(ps_.scripts[0].find("-SizeBytes 107374182400 -Dynamic"), std::string::npos);
  EXPECT_NE(ps_.scripts.at(3).find("New-VM -Name 'O''Brien lab' -Generation 2 "
                                   "-MemoryStartupBytes 2147483648"),
            std::string::npos);
  EXPECT_EQ(ps_.scripts.at(4), "Set-VM -Name 'O''Brien lab' -ProcessorCount 6");
  // Connecting is script 5 here and 6 in the test above, because a switch named in the request
  // needs no Get-VMSwitch lookup.
  EXPECT_EQ(ps_.scripts.at(5),
            "Connect-VMNetworkAdapter -VMName 'O''Brien lab' -SwitchName 'Lab ''A'''");
}

// Whatever step fails, a mounted disk is dismounted first and the work
// folder goes; only the failing step's text is reported.
TEST_F(VMRestoreTest, EveryFailureDismountsAndRemovesTheWorkFolder) {
  storeSnapshot({{"C:\\a.txt", "a"}});
  struct Case {
    const char* failOn;  // script text that fails
    const char* error;   // start of the error
    std::vector<std::string> steps;
  };
  // A failed mount script still expects a dismount, since it may have attached the disk before a
  // later line in it failed. When New-VM fails the disk is already dismounted, so no second
  // dismount follows.
  const std::vector<Case> cases = {
      {"New-VHD", "vmrestore: create VHDX: powershell failed", {"New-VHD"}},
      {"Mount-VHD",
       "vmrestore: mount/partition: mount/partition: powershell failed",
       {"New-VHD", "mount", "Dismount-VHD"}},
      {"New-VM",
       "vmrestore: create VM: New-VM: powershell failed",
       {"New-VHD", "mount", "Dismount-VHD", "New-VM"}},
      // The clean-up tries the dismount once more.
      {"Dismount-VHD",
       "vmrestore: dismount VHDX: dismount VHDX: powershell failed",
       {"New-VHD", "mount", "Dismount-VHD", "Dismount-VHD"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failOn);
    ps_.scripts.clear();
    // The rule goes to the front so that it wins over the fixture's: the mount script also
    // contains "$part.DriveLetter", which would otherwise be answered with E. It is erased after
    // the run so the next case fails at its own step only.
    ps_.rules.insert(ps_.rules.begin(), testing::FakeRunner::Rule{c.failOn, "access denied", true});
    auto out = restore();
    ps_.rules.erase(ps_.rules.begin());
    ASSERT_TRUE(out.err);
    EXPECT_EQ(out.err.message().rfind(c.error, 0), 0u) << out.err.message();
    EXPECT_EQ(out.result.Error, out.err.message());
    EXPECT_EQ(out.result.Status, "failed");
    EXPECT_EQ(steps(), c.steps);
    EXPECT_TRUE(tempEntries("orvane-vmrestore-").empty());
  }
}

TEST_F(VMRestoreTest, CancellationWhileFilesArriveIsSeenBeforeTheDrivers) {
  storeSnapshot({{"C:\\a.txt", "a"}, {"C:\\b.txt", "b"}});
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The store's answer to the first download also cancels the command.
  struct CancellingProvider : storage::LocalProvider {
    using LocalProvider::LocalProvider;
    // Called before each file download, so the cancellation arrives while the disk is mounted.
    // Keys without "/files/", such as the manifest's, do not trigger it; cancelling there would
    // end the restore before there was a disk to clean up.
    std::function<void()> onFile;
    Error Download(const std::string& key, const std::string& local) override {
      if (key.find("/files/") != std::string::npos && onFile) onFile();
      return LocalProvider::Download(key, local);
    }
    // Both ways of downloading are overridden, so the test does not depend on which one the
    // restore uses for files.
    Error DownloadStream(const std::string& key, const Sink& sink) override {
      if (key.find("/files/") != std::string::npos && onFile) onFile();
      return LocalProvider::DownloadStream(key, sink);
    }
  };
  // A second provider over the same folder, so it finds the snapshot that storeSnapshot uploaded
  // through provider_.
  auto provider = std::make_shared<CancellingProvider>((root_ / "store").string());
  provider->onFile = cancel;

  auto out = restore({}, ctx, provider);
  ASSERT_TRUE(is(out.err, kErrCanceled)) << out.err.message();
  EXPECT_EQ(out.result.Error, "operation cancelled: context canceled");
  // Both files were still written: cancellation is seen between steps.
  EXPECT_EQ(tree(volume()).size(), 2u);
  // The dismount runs although the context is already cancelled; clean-up must not depend on it.
  EXPECT_EQ(steps(), (std::vector<std::string>{"New-VHD", "mount", "Dismount-VHD"}));
  EXPECT_TRUE(tempEntries("orvane-vmrestore-").empty());
}

TEST_F(VMRestoreTest, OutsideInputIsRefusedBeforeAnythingIsMade) {
  storeSnapshot({{"C:\\a.txt", "a"}});
  struct Case {
    VMRestoreRequest req;
    const char* error;
  };
  // Beside separators, wildcards and control characters, the names cover device names in any case
  // and with an extension ("con", "LPT1.old"). The last two sizes would overflow when scaled to
  // bytes: 2^40 * 2^30 and 2^50 * 2^20 are both 2^70, beyond an int64_t.
  const std::vector<Case> cases = {
      {{kSnapshotID, "", 0, 0, 0, ""}, "vmrestore: vmName is required"},
      {{"", "vm", 0, 0, 0, ""}, "vmrestore: snapshotId is required"},
      {{kSnapshotID, "..\\..\\Windows\\evil", 0, 0, 0, ""}, "vmrestore: vmName"},
      {{kSnapshotID, "..", 0, 0, 0, ""}, "vmrestore: vmName"},
      {{kSnapshotID, "C:evil", 0, 0, 0, ""}, "vmrestore: vmName"},
      {{kSnapshotID, "a/b", 0, 0, 0, ""}, "vmrestore: vmName"},
      {{kSnapshotID, "web<1>", 0, 0, 0, ""}, "vmrestore: vmName"},
      {{kSnapshotID, "tab\there", 0, 0, 0, ""}, "vmrestore: vmName"},
      {{kSnapshotID, "*", 0, 0, 0, ""}, "vmrestore: vmName"},
      {{kSnapshotID, "con", 0, 0, 0, ""}, "vmrestore: vmName"},
      {{kSnapshotID, "LPT1.old", 0, 0, 0, ""}, "vmrestore: vmName"},
      {{kSnapshotID, std::string(246, 'v'), 0, 0, 0, ""}, "vmrestore: vmName"},
      {{"../snap-1", "vm", 0, 0, 0, ""}, "vmrestore: invalid snapshot ID"},
      {{kSnapshotID, "vm", 0, 0, int64_t{1} << 40, ""}, "vmrestore: diskSizeGb"},
      {{kSnapshotID, "vm", int64_t{1} << 50, 0, 0, ""}, "vmrestore: memoryMb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.req.vmName + " / " + c.req.snapshotID);
    auto out = RestoreAsVM(Context::Background(), provider_, nullptr, c.req, ps_.runner());
    ASSERT_TRUE(out.err);
    EXPECT_EQ(out.err.message().rfind(c.error, 0), 0u) << out.err.message();
    // A refused request leaves the result's error empty, unlike a restore that fails midway, where
    // it repeats the returned message.
    EXPECT_EQ(out.result.Error, "");
  }
  EXPECT_TRUE(ps_.scripts.empty());
  // Neither a work folder nor a downloaded manifest may exist yet, so the checks have to precede
  // the first temporary file.
  EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
  EXPECT_EQ(RestoreAsVM(Context::Background(), nullptr, nullptr, {kSnapshotID, "vm", 0, 0, 0, ""},
                        ps_.runner())
                .err.message(),
            "vmrestore: backup provider is required");
}

TEST(VMNameTest, OrdinaryNamesPass) {
  // Near misses of the refused names: "console", "NULL" and "com10" only begin like device names,
  // and quotes, brackets, inner dots and non-ASCII letters are allowed.
  for (const char* name :
       {"web01", "db server (old)", "O'Brien", "console", "NULL", "com10", "Ünïcode-VM", "a.b.c"}) {
    EXPECT_FALSE(checkVMName(name)) << name;
  }
}

// The name plus "-base.vhdx" must fit Windows' 255 UTF-16 units for a file
// name; a refused name is shown by its start only.
TEST(VMNameTest, LengthFitsTheDiskFileNames) {
  // Repeats a whole UTF-8 sequence, which the string constructor taking a count and a char cannot
  // do.
  auto times = [](std::string_view unit, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += unit;
    return s;
  };
  const std::string start = "\"" + std::string(32, 'v') + "\"...";
  struct Case {
    std::string name;
    std::string error;  // empty: passes
  };
  // The limit is 255 - 10 = 245 units, "-base.vhdx" being 10 long. With emoji, 122 * 2 + 1 = 245
  // passes and 123 * 2 = 246 does not. The shown start is counted in characters instead: 32 emoji,
  // though they are 64 units.
  const std::vector<Case> cases = {
      {std::string(245, 'v'), ""},
      {std::string(246, 'v'),
       "vmName " + start + " is longer than 245 characters: it names the VM's disk files"},
      {std::string(300000, 'v'),
       "vmName " + start + " is longer than 245 characters: it names the VM's disk files"},
      // Counted as Windows counts: é is one unit, an emoji two.
      {times("\u00e9", 245), ""},
      {times("\U0001F600", 122) + "v", ""},
      {times("\U0001F600", 123), "vmName \"" + times("\U0001F600", 32) + "\"... is longer"},
      // Length comes after the NUL check and before the others.
      {std::string(300000, '*') + '\0', "vmName holds a NUL character"},
      {std::string(300000, '*'), "vmName \"" + std::string(32, '*') + "\"... is longer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 40) + " (" + std::to_string(c.name.size()) + " bytes)");
    Error e = checkVMName(c.name);
    if (c.error.empty()) {
      EXPECT_FALSE(e) << e.message();
    } else {
      EXPECT_EQ(e.message().rfind(c.error, 0), 0u) << e.message();
    }
  }
}

TEST(PlaceOnVolumeTest, PathsStayBelowTheRoot) {
  const std::string root = "/vol/E";
  struct Case {
    const char* source;
    const char* place;  // "" when refused
  };
  // Drive, or server and share, are dropped and the rest is resolved element by element: a, ., b,
  // .., c.txt gives a/c.txt. Refused are a climb above the root at any point, a colon after the
  // drive, which would name another drive or an alternate stream, device paths, and device names
  // as file or folder, even with an extension or a space before the dot.
  const std::vector<Case> cases = {
      {"C:\\Windows\\System32\\config\\SYSTEM", "/vol/E/Windows/System32/config/SYSTEM"},
      {"D:/Data/a.txt", "/vol/E/Data/a.txt"},
      {"\\\\fs01\\share\\x\\y.txt", "/vol/E/x/y.txt"},
      {"C:\\\\a\\.\\b\\..\\c.txt", "/vol/E/a/c.txt"},
      {"/home/u/a.txt", "/vol/E/home/u/a.txt"},
      {"C:\\..\\x.txt", ""},
      {"C:\\a\\..\\..\\x.txt", ""},
      {"C:\\a\\D:\\x.txt", ""},
      {"C:\\a.txt:hidden", ""},
      {"\\\\?\\C:\\x.txt", ""},
      {"\\\\.\\PhysicalDrive0", ""},
      {"//?/UNC/srv/share/x", ""},
      {"C:\\dir\\NUL", ""},
      {"C:\\dir\\con.txt\\x", ""},
      {"C:\\dir\\COM1 .log", ""},
  };
  for (const auto& c : cases) {
    // The place in this platform's own spelling ("\\vol\\E\\..." on Windows).
    const std::string want =
        *c.place ? std::filesystem::path(c.place).lexically_normal().string() : std::string();
    EXPECT_EQ(placeOnVolume(root, c.source), want) << c.source;
  }
}

TEST(MountVHDXTest, TheLastLineMustBeOneDriveLetter) {
  struct Case {
    const char* output;
    char letter;
    const char* error;
  };
  // The last line that is not blank decides, trimmed and upper-cased: "  f  " gives F. An earlier
  // valid letter is no fallback, as "E" followed by ";" shows. A letter of 0 marks the cases that
  // must fail.
  const std::vector<Case> cases = {
      {"E\r\n", 'E', ""},
      {"WARNING: slow\r\n  f  \r\n", 'F', ""},
      {" \r\n", 0, "no drive letter assigned after partitioning"},
      {"EF\n", 0, "unexpected drive letter: \"EF\""},
      // A single character that is no letter would reach scripts and paths.
      {"E\n;\n", 0, "unexpected drive letter: \";\""},
  };
  for (const auto& c : cases) {
    testing::FakeRunner ps;
    ps.on("Mount-VHD", c.output);
    auto got = mountAndPartitionVHDX("C:\\vm\\a.vhdx", ps.runner());
    if (c.letter != 0) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.letter);
    } else {
      ASSERT_FALSE(got.ok()) << c.output;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(InjectDriversTest, EachHostDriverFolderIsOfferedToDism) {
  const fs::path dir = platform::uniqueTempName(fs::temp_directory_path(), "orvane-drv-*");
  fs::create_directories(dir / "drivers");
  testutil::writeFile(dir / "drivers" / "vmbus.sys", "x");
  testutil::writeFile(dir / "drivers" / "netvsc.sys", "x");
  // storvsc.sys is listed but never written, so the list mixes present and absent files.
  const std::vector<std::string> drivers = {(dir / "drivers" / "vmbus.sys").string(),
                                            (dir / "drivers" / "storvsc.sys").string(),
                                            (dir / "drivers" / "netvsc.sys").string()};
  const std::string dism =
      "dism /Image:E: /Add-Driver /Driver:" + (dir / "drivers").string() + " /ForceUnsigned";

  testing::FakeRunner ok;
  EXPECT_FALSE(injectHyperVDrivers('E', ok.runner(), drivers));
  // One call is made per driver file present, not per distinct folder: vmbus.sys and netvsc.sys
  // share a folder and give the same command twice, while storvsc.sys is skipped.
  EXPECT_EQ(ok.scripts, (std::vector<std::string>{dism, dism}));

  testing::FakeRunner allFail;
  allFail.failOn("dism", "Error: 87");
  // With both calls failing the result is an error that carries the text of a failed call.
  Error e = injectHyperVDrivers('E', allFail.runner(), drivers);
  EXPECT_EQ(e.message(), "no drivers injected: powershell failed: exit status 1: Error: 87");

  testing::FakeRunner none;
  // Having no driver file to offer counts as success and runs nothing, unlike offering some and
  // seeing them fail.
  EXPECT_FALSE(injectHyperVDrivers('E', none.runner(), {(dir / "absent.sys").string()}));
  EXPECT_TRUE(none.scripts.empty());
  fs::remove_all(dir);
}

TEST_F(VMRestoreTest, NoSwitchOnTheHostLeavesTheVMUnconnected) {
  storeSnapshot({{"C:\\a.txt", "a"}});
  // A blank answer from a script that succeeds, placed ahead of the fixture's "Default Switch".
  // The restore must take it as no switch, not as an empty name to connect to.
  ps_.rules.insert(ps_.rules.begin(), testing::FakeRunner::Rule{"Get-VMSwitch", "\r\n", false});
  auto out = restore();
  ASSERT_FALSE(out.err) << out.err.message();
  EXPECT_EQ(steps(), (std::vector<std::string>{"New-VHD", "mount", "Dismount-VHD", "New-VM",
                                               "Set-VM", "Get-VMSwitch", "Get-VM"}));
}

TEST_F(VMRestoreTest, EstimateSizesTheDiskFromTheSnapshot) {
  struct Case {
    int64_t bytes;
    int64_t diskGB;
  };
  const int64_t gib = int64_t{1} << 30;
  // The expected sizes are twice the snapshot's, but at least 50: 10 gives 20, raised to 50, while
  // 30 gives 60 and 26 gives 52. The manifest lists no files, so the figure can come only from its
  // total size.
  for (const Case& c : std::vector<Case>{
           {10 * gib, 50}, {30 * gib, 60}, {25 * gib - 1, 50}, {25 * gib, 50}, {26 * gib, 52}}) {
    snapshot::Snapshot s;
    s.ID = kSnapshotID;
    s.Size = c.bytes;
    // Written beside the tmp folder, not in it, so the final check sees only what the estimate
    // itself leaves behind. Each round uploads over the same manifest key.
    testutil::writeFile(root_ / "m.json", snapshot::encodeManifest(s));
    ASSERT_FALSE(provider_->Upload((root_ / "m.json").string(), snapshot::manifestKey(s.ID)));
    auto e = EstimateVMRestore(*provider_, s.ID);
    ASSERT_TRUE(e.ok()) << e.error().message();
    EXPECT_EQ(dumpJson(toJson(*e)),
              fmt::format(R"({{"recommendedMemoryMb":4096,"recommendedCpu":2,)"
                          R"("requiredDiskGb":{},"platform":"windows","osVersion":""}})",
                          c.diskGB));
  }
  auto missing = EstimateVMRestore(*provider_, "snap-2");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind("failed to download manifest: ", 0), 0u);
  // Covers the successful estimates and the failed download alike: neither may leave a temporary
  // manifest.
  EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
}

}  // namespace
}  // namespace orvane::hyperv
