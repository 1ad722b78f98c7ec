/*
 * Checks the operations on a single VM (export, checkpoints, state changes, finding a
 * configuration file, import) by the scripts they send and the results they return. FakeRunner
 * answers a script without a matching rule with empty output and success, so rules are set up only
 * where an answer or a failure matters. Export and import also read the disk, and a TempFolder
 * supplies the files the real cmdlets would work with. Export and import give either a value or an
 * error, while checkpoint and state changes can give a failed result together with an error.
 * Refused input must leave the list of scripts empty.
 */
#include "hyperv/operations.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/localpath.h"
#include "platform/platform.h"
#include "unit/hyperv/fake_runner.h"

namespace orvane::hyperv {
namespace {

namespace fs = std::filesystem;
using testing::FakeRunner;

// Owns a uniquely named folder for the length of a scope, so tests do not see each other's files.
class TempFolder {
 public:
  TempFolder() {
    path_ = platform::uniqueTempName(fs::temp_directory_path(), "hyperv-test-*");
    fs::create_directories(path_);
  }
  ~TempFolder() {
    // The overload with an error code is used because an exception leaving a destructor would end
    // the process.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string str() const { return path_.string(); }
  // Creates missing parent folders first. Binary mode keeps the byte count equal to the content's
  // length, which the size check on exports needs. The stream is a temporary, so the file is
  // closed and complete when this returns.
  void write(const std::string& rel, const std::string& content) const {
    fs::path p = path_ / fs::path(rel);
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

 private:
  fs::path path_;
};

TEST(ExportVM, CrashConsistentSavesExportsAndRestarts) {
  TempFolder dir;
  // What Export-VM would have written below the export path.
  dir.write("o'neil/Virtual Hard Disks/os.VHDX", "12345");
  dir.write("o'neil/Snapshots/s.avhdx", "67");
  dir.write("o'neil/Virtual Machines/vm.vmcx", "abc");
  FakeRunner ps;
  ps.on("Id.Guid", "guid-1\n");
  auto r = ExportVM("o'neil", dir.str(), "crash", ps.runner());
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::string path = dir.str();
  std::string quotedPath;
  // The temporary path may itself hold a quote, so it is doubled here in the way the script is
  // expected to do it.
  for (char c : path) quotedPath += c == '\'' ? std::string("''") : std::string(1, c);
  // The VM is saved before the export and started again after it, so its disks do not change while
  // they are copied. The ID is asked for last.
  EXPECT_EQ(ps.scripts, (std::vector<std::string>{
                            "Save-VM -Name 'o''neil'",
                            "Export-VM -Name 'o''neil' -Path '" + quotedPath + "'",
                            "Start-VM -Name 'o''neil'",
                            "(Get-VM -Name 'o''neil').Id.Guid",
                        }));
  // The result points to the VM's own folder below the path that was passed in.
  EXPECT_EQ(r->ExportPath, joinLocalPath({path, "o'neil"}));
  EXPECT_EQ(r->VMName, "o'neil");
  EXPECT_EQ(r->VMID, "guid-1");
  EXPECT_EQ(r->BackupType, "full");
  // Every file in the export counts: 5 + 2 + 3 = 10 bytes.
  EXPECT_EQ(r->SizeBytes, 10);
  // Disks are told by extension with case ignored, so "os.VHDX" and "s.avhdx" count and "vm.vmcx"
  // does not.
  EXPECT_EQ(r->VHDCount, 2);
  EXPECT_TRUE(r->Warnings.empty());
}

TEST(ExportVM, ConsistencyModesAndFailures) {
  TempFolder dir;
  {
    // A failed save exports nothing.
    FakeRunner ps;
    ps.failOn("Save-VM", "the VM is off");
    auto r = ExportVM("vm", dir.str(), "crash", ps.runner());
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(is(r.error(), kErrExportFailed));
    // Each layer puts its text in front: the kind of error, the step that failed, then the
    // runner's message.
    EXPECT_EQ(r.error().message(),
              "hyperv: export operation failed: failed to save VM state: powershell failed: exit "
              "status 1: the VM is off");
    // The save is the only script: neither an export nor a restart follows it.
    EXPECT_EQ(ps.scripts.size(), 1u);
  }
  {
    // A failed restart is a warning; the export stands.
    FakeRunner ps;
    ps.failOn("Start-VM", "busy");
    auto r = ExportVM("vm", dir.str(), "crash", ps.runner());
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->Warnings, (std::vector<std::string>{
                               "failed to restart VM \"vm\" after export: powershell failed: exit "
                               "status 1: busy"}));
    // An unset reference is left out of the JSON altogether.
    EXPECT_EQ(dumpJson(toJson(*r)).find("\"rctReference\""), std::string::npos);
  }
  // Only the exact text "crash" saves and restarts the VM. Another spelling such as "Crash", or an
  // empty mode, is accepted and exports the VM as it runs.
  for (const char* mode : {"application", "", "Crash"}) {
    FakeRunner ps;
    auto r = ExportVM("vm", dir.str(), mode, ps.runner());
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(ps.scripts.front().rfind("Export-VM -Name 'vm' -Path '", 0), 0u) << mode;
    EXPECT_EQ(ps.scripts.size(), 2u) << mode;  // the export and the ID query
  }
}

TEST(ExportVM, RefusedBeforeAnyScriptRuns) {
  TempFolder dir;
  struct Case {
    std::string vm, path, want;
  };
  // "x..y" is refused although it does not climb, because two dots anywhere in the path are
  // enough. A wildcard is refused since PowerShell would take it as a pattern and could pick
  // several VMs. The name also becomes a folder below the export path, which rules out ".." and
  // "a/b".
  for (const auto& c : std::vector<Case>{
           {"", dir.str(), "hyperv: export operation failed: vmName is required"},
           {"vm", "", "hyperv: export operation failed: exportPath is required"},
           {"vm", "relative/dir",
            "hyperv: export operation failed: backup path must be absolute: relative/dir"},
           {"vm", dir.str() + "/x..y",
            "hyperv: export operation failed: path traversal not allowed: " + dir.str() + "/x..y"},
           {"*", dir.str(),
            "hyperv: export operation failed: vmName \"*\" holds a wildcard character (*, ?, [ or "
            "])"},
           {"..", dir.str(), "hyperv: export operation failed: vmName \"..\" cannot name a folder"},
           {"a/b", dir.str(),
            "hyperv: export operation failed: vmName \"a/b\" cannot name a folder"},
       }) {
    FakeRunner ps;
    auto r = ExportVM(c.vm, c.path, "crash", ps.runner());
    ASSERT_FALSE(r.ok()) << c.vm << " " << c.path;
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_TRUE(is(r.error(), kErrExportFailed));
    // The checks come before the first script, so a refusal leaves the VM untouched.
    EXPECT_TRUE(ps.scripts.empty()) << c.want;
  }
}

TEST(ManageCheckpoint, ActionsNamesAndRefusals) {
  struct Case {
    std::string vm, action, name;
    std::string script;  // empty: refused with `want`
    std::string want;
  };
  // The name is checked before the action: "rename" without a name complains about the name, and
  // about the action only once a name is given. Action names are case-sensitive. The restore
  // passes -Confirm:$false because a prompt would have nobody to answer it.
  for (const auto& c : std::vector<Case>{
           {"v'm", "create", "pre'patch", "Checkpoint-VM -Name 'v''m' -SnapshotName 'pre''patch'",
            ""},
           {"vm", "apply", "cp", "Restore-VMSnapshot -VMName 'vm' -Name 'cp' -Confirm:$false", ""},
           {"vm", "delete", "cp", "Remove-VMSnapshot -VMName 'vm' -Name 'cp'", ""},
           // A new checkpoint's name is literal; a selected one is a pattern.
           {"vm", "create", "nightly [v2]", "Checkpoint-VM -Name 'vm' -SnapshotName 'nightly [v2]'",
            ""},
           {"vm", "delete", "*", "",
            "hyperv: checkpoint operation failed: checkpointName \"*\" holds a wildcard character "
            "(*, ?, [ or ])"},
           {"", "create", "x", "", "hyperv: checkpoint operation failed: vmName is required"},
           {"vm", "delete", "", "",
            "hyperv: checkpoint operation failed: checkpointName is required for delete"},
           {"vm", "rename", "", "",
            "hyperv: checkpoint operation failed: checkpointName is required for rename"},
           {"vm", "rename", "x", "",
            "hyperv: checkpoint operation failed: unsupported action \"rename\" (must be create, "
            "delete, or apply)"},
           {"vm", "Create", "x", "",
            "hyperv: checkpoint operation failed: unsupported action \"Create\" (must be create, "
            "delete, or apply)"},
       }) {
    FakeRunner ps;
    auto out = ManageCheckpoint(c.vm, c.action, c.name, ps.runner());
    if (c.script.empty()) {
      EXPECT_EQ(out.err.message(), c.want);
      EXPECT_TRUE(is(out.err, kErrCheckpointFailed));
      EXPECT_TRUE(ps.scripts.empty()) << c.want;
      continue;
    }
    ASSERT_FALSE(out.err) << out.err.message();
    EXPECT_EQ(ps.scripts, std::vector<std::string>{c.script});
    // The checkpointId field holds the checkpoint's name, not an ID from Hyper-V. A success has no
    // error key.
    EXPECT_EQ(dumpJson(toJson(*out.result)), dumpJson(Json{{"action", c.action},
                                                           {"checkpointId", c.name},
                                                           {"vmName", c.vm},
                                                           {"status", "completed"}}));
  }
}

TEST(ManageCheckpoint, CreateWithoutNameAndFailedScript) {
  FakeRunner ps;
  // Taken before the call, so the time in the generated name cannot be smaller unless the clock is
  // set back.
  auto before = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  auto out = ManageCheckpoint("vm", "create", "", ps.runner());
  ASSERT_FALSE(out.err);
  const std::string& name = out.result->CheckpointID;
  // This has to stop the test on failure, because the next line skips the 7 characters of
  // "orvane-" and reads the rest as a number, which throws on other text.
  ASSERT_EQ(name.rfind("orvane-", 0), 0u) << name;
  EXPECT_GE(std::stoll(name.substr(7)), before);
  EXPECT_EQ(ps.scripts.at(0), "Checkpoint-VM -Name 'vm' -SnapshotName '" + name + "'");

  FakeRunner bad;
  bad.failOn("Remove-VMSnapshot", "not found");
  auto failed = ManageCheckpoint("vm", "delete", "cp", bad.runner());
  EXPECT_EQ(failed.err.message(),
            "hyperv: checkpoint operation failed: powershell failed: exit status 1: not found");
  // A script that fails gives both an error and a result, unlike refused input, where only the
  // error is checked.
  ASSERT_TRUE(failed.result);
  EXPECT_EQ(failed.result->Status, "failed");
  // The result carries the runner's message without the prefix that err puts in front of it.
  EXPECT_EQ(failed.result->Error, "powershell failed: exit status 1: not found");
}

TEST(ChangeVMState, StatesAndRefusals) {
  struct Case {
    std::string vm, state, script, want;
  };
  // "stop" asks the guest to shut down, while "force_stop" cuts its power with -TurnOff. State
  // names are case-sensitive. Unlike the checkpoint errors, these messages have no "hyperv:"
  // prefix.
  for (const auto& c : std::vector<Case>{
           {"v'm", "save", "Save-VM -Name 'v''m'", ""},
           {"vm", "stop", "Stop-VM -Name 'vm' -Force:$false", ""},
           {"vm", "pause", "Suspend-VM -Name 'vm'", ""},
           {"vm", "start", "Start-VM -Name 'vm'", ""},
           {"vm", "resume", "Resume-VM -Name 'vm'", ""},
           {"vm", "force_stop", "Stop-VM -Name 'vm' -Force -TurnOff", ""},
           {"vm", "Start", "", "unsupported target state: Start"},
           {"", "start", "", "vmName is required"},
           {"*", "force_stop", "", "vmName \"*\" holds a wildcard character (*, ?, [ or ])"},
       }) {
    FakeRunner ps;
    auto out = ChangeVMState(c.vm, c.state, ps.runner());
    if (c.script.empty()) {
      EXPECT_EQ(out.err.message(), c.want);
      EXPECT_TRUE(ps.scripts.empty()) << c.want;
      continue;
    }
    ASSERT_FALSE(out.err) << out.err.message();
    EXPECT_EQ(ps.scripts, std::vector<std::string>{c.script});
    EXPECT_EQ(out.result->Status, "completed");
  }
  FakeRunner bad;
  bad.failOn("Save-VM", "cannot save");
  auto failed = ChangeVMState("vm", "save", bad.runner());
  // Nothing is put in front of the runner's message here, so err and the result's error hold the
  // same text.
  EXPECT_EQ(failed.err.message(), "powershell failed: exit status 1: cannot save");
  EXPECT_EQ(dumpJson(toJson(*failed.result)),
            R"({"vmName":"vm","state":"save","status":"failed",)"
            R"("error":"powershell failed: exit status 1: cannot save"})");
}

TEST(FindVMConfig, PatternsInOrder) {
  struct Case {
    std::vector<std::string> files;
    std::string want;  // relative; empty: none found
  };
  // The search goes from .vmcx directly in "Virtual Machines", to .xml there, then to .vmcx and
  // .xml one folder down. So "Virtual Machines/c.xml" wins over the nested "a.vmcx", yet the
  // nested "b/.../y.vmcx" wins over "a/.../x.xml". Within one pattern the first in sorted order is
  // taken, whatever order the files were made in.
  for (const auto& c : std::vector<Case>{
           {{"Virtual Machines/b.vmcx", "Virtual Machines/a.vmcx", "Virtual Machines/0.xml"},
            "Virtual Machines/a.vmcx"},
           {{"Virtual Machines/c.xml", "z/Virtual Machines/a.vmcx"}, "Virtual Machines/c.xml"},
           {{"vm2/Virtual Machines/x.vmcx", "vm1/Virtual Machines/y.vmcx"},
            "vm1/Virtual Machines/y.vmcx"},
           {{"a/Virtual Machines/x.xml", "b/Virtual Machines/y.vmcx"}, "b/Virtual Machines/y.vmcx"},
           {{"Virtual Machines/readme.txt", "Virtual Hard Disks/d.vhdx"}, ""},
       }) {
    TempFolder dir;
    for (const auto& f : c.files) dir.write(f, "x");
    auto found = findVMConfig(dir.str());
    if (c.want.empty()) {
      EXPECT_EQ(found.error().message(), "no VM configuration file found in " + dir.str());
      continue;
    }
    ASSERT_TRUE(found.ok()) << found.error().message();
    // Compared as paths, so that a different kind of separator does not fail the test on Windows.
    EXPECT_EQ(fs::path(*found), fs::path(dir.str()) / fs::path(c.want));
  }
}

TEST(ImportVM, ScriptsWithAndWithoutNewName) {
  TempFolder dir;
  // The quote in the file name shows that the path found on disk is escaped as well, not only
  // names passed in by the caller.
  dir.write("vm/Virtual Machines/cfg'1.vmcx", "x");
  {
    FakeRunner ps;
    auto r = ImportVM(dir.str(), "", false, ps.runner());
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Without a new name there is one script: no rename and no ID query, so both fields stay empty
    // in the result.
    ASSERT_EQ(ps.scripts.size(), 1u);
    EXPECT_EQ(ps.scripts[0].rfind("Import-VM -Path '", 0), 0u);
    EXPECT_NE(ps.scripts[0].find("cfg''1.vmcx' -Copy"), std::string::npos) << ps.scripts[0];
    EXPECT_EQ(ps.scripts[0].find("GenerateNewId"), std::string::npos);
    Json j = toJson(*r);
    // The duration differs from run to run, so it is set to a fixed value before the texts are
    // compared.
    j["durationMs"] = 0;
    EXPECT_EQ(dumpJson(j), R"({"vmName":"","newVmId":"","status":"completed","durationMs":0})");
  }
  {
    FakeRunner ps;
    // A failed rename does not fail the import: the ID query still follows as the third script.
    ps.failOn("Rename-VM").on("Id.Guid", "new-guid\n");
    auto r = ImportVM(dir.str(), "re'named", true, ps.runner());
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(ps.scripts.size(), 3u);
    // -GenerateNewId comes from the flag, not from the new name. It gives the copy its own ID, so
    // it can be registered next to the original.
    EXPECT_TRUE(ps.scripts[0].ends_with("' -Copy -GenerateNewId")) << ps.scripts[0];
    EXPECT_EQ(ps.scripts[1],
              "Get-VM | Sort-Object CreationTime -Descending | Select-Object -First 1 | Rename-VM "
              "-NewName 're''named'");
    EXPECT_EQ(r->NewVMID, "new-guid");
    EXPECT_EQ(r->VMName, "re'named");
  }
  {
    FakeRunner ps;
    ps.failOn("Import-VM", "incompatible");
    auto r = ImportVM(dir.str(), "", false, ps.runner());
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(is(r.error(), kErrImportFailed));
    EXPECT_EQ(r.error().message(),
              "hyperv: import operation failed: powershell failed: exit status 1: incompatible");
  }
  {
    TempFolder empty;
    FakeRunner ps;
    auto r = ImportVM(empty.str(), "", false, ps.runner());
    EXPECT_EQ(r.error().message(),
              "hyperv: import operation failed: no VM configuration file found in " + empty.str());
    // The configuration file is looked for first, so a folder without one never reaches
    // PowerShell.
    EXPECT_TRUE(ps.scripts.empty());
  }
}

}  // namespace
}  // namespace orvane::hyperv
