// The Hyper-V commands through the real helper, with a fake powershell.exe
// first on PATH (tests/fakes/hyperv) that records every script and answers
// by pattern, and a local store.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "integration/powershell_session.h"
#include "platform/platform.h"
#include "testutil/files.h"

namespace orvane::testutil {
namespace {

namespace fs = std::filesystem;

// Drives the Hyper-V commands end to end and checks both the answer and the PowerShell scripts
// behind it. A test may write canned replies with rules(), then starts the helper, sends commands,
// and reads back what the fake logged through calls() or scripts(). The log keeps growing until
// clearCalls() removes it, so a test that counts scripts from zero after earlier commands clears
// it first. The rules file, log, store and helper run are inherited from the base fixture.
// Refusals are checked from both sides: the error text, and a log that stayed empty.
class HypervCommandsTest : public PowerShellSessionTest {
 protected:
  // Each call replaces the whole list. The temporary stream is destroyed at the end of the
  // statement, so the file is flushed and closed before the next line of the test runs.
  void rules(const Json& list) { std::ofstream(rules_) << list.dump(); }

  // Every call the fake saw, in order.
  std::vector<Json> calls() const {
    // The log holds one JSON document per line. If the fake has not run since the log was removed,
    // the file is missing, the stream fails to open and the loop ends at once, so "no calls" comes
    // back as an empty vector.
    std::vector<Json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  // Removing a log that does not exist is no error, so this may be called before the first script
  // has run. Afterwards the next script is entry 0 again.
  void clearCalls() const {
    std::error_code ec;
    fs::remove(log_, ec);
  }
  std::vector<std::string> scripts() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c["script"].get<std::string>());
    return out;
  }

  // The helper's temporary folder holds no work folder of ours.
  void expectNoWorkFolders() const {
    // rfind with position 0 can match only at the start of the name, so it acts as a prefix test.
    // The prefix covers both the export folders ("orvane-hyperv-") and the restore folders
    // ("orvane-hyperv-restore-").
    for (const auto& e : fs::directory_iterator(run_.dir() / "tmp")) {
      EXPECT_EQ(e.path().filename().string().rfind("orvane-hyperv", 0), std::string::npos)
          << e.path();
    }
  }
};

TEST_F(HypervCommandsTest, DiscoverReadsPowerShellJson) {
  // The first rule has a count of 1, so it fails the first discovery and the second rule answers
  // the next one. The replies are deliberately uneven: a lone object where several VMs would give
  // an array, a trailing CRLF, null fields, and a drive without a path.
  rules(Json::parse(R"([
    {"match": "^Get-VM \\|", "stdout": "Get-VM : Hyper-V is not installed", "exit": 1, "count": 1},
    {"match": "^Get-VM \\|", "stdout": "{\"Name\":\"db'1\",\"Id\":\"9d0c\",\"State\":2,\"Generation\":2,\"MemoryAssigned\":2147483648,\"ProcessorCount\":2,\"Notes\":null,\"ReplicationMode\":0}\r\n"},
    {"match": "^Get-VMHardDiskDrive", "stdout": "[{\"Path\":\"E:\\\\db.vhdx\"},{\"Path\":null}]"},
    {"match": "^Get-VMSnapshot", "stdout": "{\"Id\":\"c1\",\"Name\":\"pre\",\"CreationTime\":\"\\/Date(1)\\/\",\"ParentSnapshotId\":\"c0\"}"}
  ])"));
  start();

  auto failed = command("hyperv_discover");
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(failed.stderrText,
            "hyperv: powershell command failed: powershell failed: exit status 1: Get-VM : Hyper-V "
            "is not installed");

  auto r = command("hyperv_discover");
  ASSERT_TRUE(r.success) << r.stderrText;
  // The whole text is compared, so key order and spacing count too. MemoryAssigned is in bytes:
  // 2147483648 / 1048576 = 2048 MB. The drive with a null path does not appear in vhdPaths but
  // sets hasPassthrough, and the checkpoint's creation time is passed on as the string PowerShell
  // gave.
  EXPECT_EQ(r.stdoutText,
            R"([{"id":"9d0c","name":"db'1","state":"Running","generation":2,"memoryMb":2048,)"
            R"("processorCount":2,"vhdPaths":[{"path":"E:\\db.vhdx","sizeGb":0,"type":"vhdx"}],)"
            R"("rctEnabled":false,"hasPassthrough":true,"checkpoints":[{"id":"c1","name":"pre",)"
            R"("createdAt":"/Date(1)/","parentId":"c0"}]}])");

  // One call from the failed discovery, then three from the good one: the VM list, and the drives
  // and checkpoints of its single VM. Entry 1 is therefore the first call of the second discovery.
  auto seen = calls();
  ASSERT_EQ(seen.size(), 4u);
  // powershell.exe started directly with exactly these four arguments.
  EXPECT_EQ(seen[1]["argv"],
            Json::array({"-NoProfile", "-NonInteractive", "-Command",
                         "Get-VM | Select-Object Name,Id,State,Generation,MemoryAssigned,"
                         "ProcessorCount,Notes,ReplicationMode | ConvertTo-Json -Compress"}));
  // A single quote inside a single-quoted PowerShell string is written twice, so db'1 becomes
  // 'db''1'. The "strings" entry is the literal as the fake read it back, which must be the
  // original name again.
  EXPECT_EQ(seen[2]["script"],
            "Get-VMHardDiskDrive -VMName 'db''1' | Select-Object Path | ConvertTo-Json -Compress");
  EXPECT_EQ(seen[2]["strings"], Json::array({"db'1"}));
}

TEST_F(HypervCommandsTest, DiscoverRunsWithoutBackupsConfigured) {
  // start() is not used here, since this test needs a configuration with backups turned off. It
  // writes the file before the helper starts and sets session_ by hand.
  std::ofstream(run_.dir() / "agent.yaml") << "backup_enabled: false\n";
  run_.Start();
  session_ = run_.Handshake();
  ASSERT_TRUE(session_);
  // No VMs: PowerShell prints nothing, which is an empty list.
  auto r = command("hyperv_discover");
  ASSERT_TRUE(r.success) << r.stderrText;
  EXPECT_EQ(r.stdoutText, "[]");
  auto state = command("hyperv_vm_state", {{"vmName", "web"}, {"targetState", "start"}});
  EXPECT_FALSE(state.success);
  EXPECT_EQ(state.stderrText, "backup not configured on this device");
  // The single script is the discovery's VM list. With no VMs there is nothing to ask about drives
  // or checkpoints, and the state command was refused before it reached PowerShell.
  EXPECT_EQ(scripts().size(), 1u);
}

TEST_F(HypervCommandsTest, BackupStoresTheExportAsASnapshotAndRestoreImportsIt) {
  // The export rule lists files by relative path with their contents, which stand for the VM's
  // export. The second rule answers the query for the VM's GUID, made once after the export and
  // once after the import.
  rules(Json::parse(R"([
    {"match": "^Export-VM ", "export": {
      "Virtual Machines/5E1F.vmcx": "vm configuration",
      "Virtual Machines/5E1F.vmgs": "guest state",
      "Virtual Hard Disks/os.vhdx": "operating system disk",
      "Virtual Hard Disks/data.VHDX": "data disk"}},
    {"match": "\\.Id\\.Guid$", "stdout": "5e1f-guid\r\n"}
  ])"));
  start();

  auto b = command("hyperv_backup", {{"vmName", "Web 01"}, {"consistencyType", "crash"}});
  ASSERT_TRUE(b.success) << b.stderrText << run_.log();
  Json out = Json::parse(b.stdoutText);
  const std::string id = out["snapshotId"];
  // The VM name goes into the ID in lower case with its space turned into a hyphen. Only the start
  // is compared, because the rest differs from run to run.
  ASSERT_EQ(id.rfind("hyperv-web-01-", 0), 0u) << id;
  const std::string prefix = "snapshots/" + id;

  // The export ran crash-consistently inside the helper's staging folder.
  auto s = scripts();
  // The order matters: the VM is saved before the export and started after it, so its disks do not
  // change while they are copied. The export path is compared by prefix only, since the end of the
  // work folder's name is not known in advance.
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0], "Save-VM -Name 'Web 01'");
  EXPECT_EQ(s[1].rfind("Export-VM -Name 'Web 01' -Path '" + (run_.dir() / "tmp").string() +
                           "/orvane-hyperv-",
                       0),
            0u)
      << s[1];
  EXPECT_EQ(s[2], "Start-VM -Name 'Web 01'");
  EXPECT_EQ(s[3], "(Get-VM -Name 'Web 01').Id.Guid");

  // Every exported file, unchanged, under files/ and the VM-named folder,
  // in the walk's lexical order.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"Web 01/Virtual Hard Disks/data.VHDX", "data disk"},
      {"Web 01/Virtual Hard Disks/os.vhdx", "operating system disk"},
      {"Web 01/Virtual Machines/5E1F.vmcx", "vm configuration"},
      {"Web 01/Virtual Machines/5E1F.vmgs", "guest state"},
  };
  int64_t bytes = 0;
  // The size is asserted first because the loop indexes the answer by position. The four contents
  // add up to 9 + 21 + 16 + 11 = 57 bytes, which bytesBackedUp must equal.
  ASSERT_EQ(out["snapshot"]["files"].size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& f = out["snapshot"]["files"][i];
    EXPECT_EQ(f["sourcePath"], files[i].first);
    EXPECT_EQ(f["backupPath"], prefix + "/files/" + files[i].first);
    EXPECT_EQ(readFile(store_ / prefix / "files" / files[i].first), files[i].second);
    bytes += static_cast<int64_t>(files[i].second.size());
  }
  EXPECT_EQ(out["filesBackedUp"], 4);
  EXPECT_EQ(out["bytesBackedUp"], bytes);
  EXPECT_EQ(out["backupType"], "application");
  EXPECT_EQ(out["warning"], "");
  EXPECT_EQ(out["metadata"]["exportRoot"], "Web 01");
  EXPECT_EQ(out["metadata"]["storagePrefix"], prefix);
  EXPECT_EQ(out["metadata"]["warnings"], nullptr);
  // Keys in lexicographic order at every level.
  std::vector<std::string> keys;
  for (const auto& [k, v] : out.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"backupType", "bytesBackedUp", "filesBackedUp",
                                            "metadata", "snapshot", "snapshotId", "warning"}));
  // The stored manifest is read straight from disk, not from the answer. A restore gets only a
  // snapshot ID, so exportRoot has to be in the store for the import root to be found later.
  Json manifest = Json::parse(readFile(store_ / prefix / "manifest.json"));
  EXPECT_EQ(manifest["vmName"], "Web 01");
  EXPECT_EQ(manifest["exportRoot"], "Web 01");
  EXPECT_EQ(manifest["consistencyType"], "crash");
  expectNoWorkFolders();

  // An ordinary snapshot to listing and verification.
  auto list = command("backup_list");
  ASSERT_TRUE(list.success) << list.stderrText;
  EXPECT_NE(list.stdoutText.find("\"id\":\"" + id + "\""), std::string::npos) << list.stdoutText;
  auto verify = command("backup_verify", {{"snapshotId", id}});
  ASSERT_TRUE(verify.success) << verify.stderrText;
  Json v = Json::parse(verify.stdoutText);
  EXPECT_EQ(v["status"], "passed") << verify.stdoutText;
  EXPECT_EQ(v["filesVerified"], 4);

  // The restore downloads the files and imports from the configuration.
  clearCalls();
  auto r = command("hyperv_restore",
                   {{"snapshotId", id}, {"vmName", "Web 01 (restored)"}, {"generateNewId", true}});
  ASSERT_TRUE(r.success) << r.stderrText << run_.log();
  Json restored = Json::parse(r.stdoutText);
  EXPECT_EQ(restored["vmName"], "Web 01 (restored)");
  EXPECT_EQ(restored["newVmId"], "5e1f-guid");
  EXPECT_EQ(restored["status"], "completed");
  auto seen = calls();
  ASSERT_EQ(seen.size(), 3u);
  const std::string import = seen[0]["script"];
  // The path contains a folder name the test cannot predict, so it is taken from the literal the
  // fake parsed. The expected script is then built from it, and the checks below pin its start and
  // its end.
  const std::string config = seen[0]["strings"][0];
  EXPECT_EQ(import, "Import-VM -Path '" + config + "' -Copy -GenerateNewId");
  EXPECT_EQ(config.rfind((run_.dir() / "tmp").string() + "/orvane-hyperv-restore-", 0), 0u);
  EXPECT_TRUE(config.ends_with("/Web 01/Virtual Machines/5E1F.vmcx")) << config;
  // The configuration was in place, downloaded, when Import-VM ran.
  EXPECT_EQ(seen[0]["files"][config], "vm configuration");
  // The import names no VM, so the newest one by creation time is taken to be the imported one and
  // renamed. The GUID query that follows uses the new name and so depends on the rename having run
  // first.
  EXPECT_EQ(seen[1]["script"],
            "Get-VM | Sort-Object CreationTime -Descending | Select-Object -First 1 | Rename-VM "
            "-NewName 'Web 01 (restored)'");
  EXPECT_EQ(seen[2]["script"], "(Get-VM -Name 'Web 01 (restored)').Id.Guid");
  expectNoWorkFolders();
}

TEST_F(HypervCommandsTest, HostileNamesStayInsideTheirQuotes) {
  start();
  // Each name tries another way out of a quoted string: a plain quote, the typographic quotes that
  // PowerShell also accepts as single quotes, a subexpression, a backtick, a line break and a
  // double quote.
  const std::vector<std::string> names = {
      "a'; Stop-Computer -Force; '",
      "b\u2019; Remove-VM -Name x -Force; \u2018",
      "c\u201a\u201b$(Remove-Item C:\\ -Recurse)",
      "d`'`; calc",
      "e\r\nStop-Computer\n'",
      "f\"; Stop-Computer; \"",
  };
  for (const auto& name : names) {
    clearCalls();
    auto state = command("hyperv_vm_state", {{"vmName", name}, {"targetState", "save"}});
    ASSERT_TRUE(state.success) << name << ": " << state.stderrText;
    // The checkpoint name is the VM name plus "!", so the two literals differ and the check on
    // their order below would notice if they were swapped.
    auto cp = command("hyperv_checkpoint",
                      {{"vmName", name}, {"action", "create"}, {"checkpointName", name + "!"}});
    ASSERT_TRUE(cp.success) << name << ": " << cp.stderrText;
    EXPECT_EQ(Json::parse(cp.stdoutText)["checkpointId"], name + "!");
    auto seen = calls();
    ASSERT_EQ(seen.size(), 2u) << name;
    for (const auto& call : seen) {
      // One statement, the values read back exactly as sent.
      EXPECT_EQ(call["statements"], 1) << call["script"];
    }
    EXPECT_EQ(seen[0]["strings"], Json::array({name}));
    EXPECT_EQ(seen[1]["strings"], Json::array({name, name + "!"}));
  }

  // Patterns that would address other VMs or checkpoints never reach
  // PowerShell.
  clearCalls();
  // One payload that must be refused. `want` is only the beginning of the expected error, because
  // the message for a payload of the wrong type goes on with text that is not pinned here.
  struct Refused {
    const char* type;
    Json payload;
    std::string want;
  };
  // The cases cover a wildcard in a VM name and in a checkpoint name, a target state in the wrong
  // letter case ("Start", where "start" is the accepted form), and a number where the action
  // should be a string.
  for (const auto& c : std::vector<Refused>{
           {"hyperv_vm_state",
            {{"vmName", "*"}, {"targetState", "force_stop"}},
            "vmName \"*\" holds a wildcard character (*, ?, [ or ])"},
           {"hyperv_checkpoint",
            {{"vmName", "web"}, {"action", "delete"}, {"checkpointName", "*"}},
            "hyperv: checkpoint operation failed: checkpointName \"*\" holds a wildcard character "
            "(*, ?, [ or ])"},
           {"hyperv_backup",
            {{"vmName", "web?"}},
            "hyperv: export operation failed: vmName \"web?\" holds a wildcard character (*, ?, [ "
            "or ])"},
           {"hyperv_vm_state",
            {{"vmName", "web"}, {"targetState", "Start"}},
            "unsupported target state: Start"},
           {"hyperv_checkpoint",
            {{"vmName", "web"}, {"action", 7}},
            "invalid Hyper-V checkpoint payload: "},
       }) {
    auto r = command(c.type, c.payload);
    EXPECT_FALSE(r.success) << c.type;
    EXPECT_EQ(r.stderrText.rfind(c.want, 0), 0u) << r.stderrText;
  }
  EXPECT_TRUE(calls().empty());
}

TEST_F(HypervCommandsTest, RestoreRefusesManifestsThatLeaveTheWorkFolder) {
  start();
  // One level above a work folder in the helper's temporary folder, which is where
  // "../escaped.vmcx" would land if it were joined to that folder unchecked.
  const fs::path outside = run_.dir() / "tmp" / "escaped.vmcx";
  struct Case {
    std::string id;
    Json manifest;
    std::string want;
  };
  // The manifests all point at this one object, and it is written to the store for each case. A
  // refusal can therefore not be mistaken for a failed download of a missing file.
  const std::string file = "snapshots/hv-evil/files/vm/a.vmcx";
  // The error prefixes show how far each restore got. A bad source path stops the file download, a
  // bad export root is found only after its valid file was accepted, and a bad or empty ID fails
  // before any manifest is read.
  for (const auto& c : std::vector<Case>{
           {"hv-evil",
            {{"id", "hv-evil"},
             {"exportRoot", "vm"},
             {"files", Json::array({{{"sourcePath", "../escaped.vmcx"}, {"backupPath", file}}})}},
            "failed to restore Hyper-V snapshot files: invalid export path \"../escaped.vmcx\""},
           {"hv-evil2",
            {{"files",
              Json::array({{{"sourcePath", "vm/../../../escaped.vmcx"}, {"backupPath", file}}})}},
            "failed to restore Hyper-V snapshot files: invalid export path "
            "\"vm/../../../escaped.vmcx\""},
           {"hv-root",
            {{"exportRoot", "../../programdata"},
             {"files", Json::array({{{"sourcePath", "vm/a.vmcx"}, {"backupPath", file}}})}},
            "failed to locate Hyper-V import root: invalid export root \"../../programdata\""},
           {"../hv", Json::object(),
            "failed to download Hyper-V snapshot manifest: invalid snapshot ID \"../hv\""},
           {"", Json::object(),
            "failed to download Hyper-V snapshot manifest: snapshotId is required"},
       }) {
    fs::create_directories(store_ / "snapshots" / "hv-evil" / "files" / "vm");
    std::ofstream(store_ / file) << "cfg";
    // The last two cases have an empty manifest and skip this step, because their IDs, "../hv" and
    // "", do not name a folder of their own below snapshots.
    if (!c.manifest.empty()) {
      fs::create_directories(store_ / "snapshots" / c.id);
      std::ofstream(store_ / "snapshots" / c.id / "manifest.json") << c.manifest.dump();
    }
    auto r = command("hyperv_restore", {{"snapshotId", c.id}});
    EXPECT_FALSE(r.success) << c.id;
    EXPECT_EQ(r.stderrText, c.want);
  }
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_TRUE(calls().empty());  // no import was attempted
  // This includes the case with the bad export root, which fails at a later step than the others
  // and still has to clean up.
  expectNoWorkFolders();
}

}  // namespace
}  // namespace orvane::testutil
