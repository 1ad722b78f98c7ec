// System-state capture, hardware profile and shadow-copy commands through
// the real helper, with fake Windows tools on PATH that record how they were
// run.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/json.h"
#include "integration/backup_session.h"
#include "testutil/files.h"

namespace fs = std::filesystem;

namespace orvane {
namespace {

using std::chrono::seconds;
using testutil::readFile;
using testutil::writeFile;

// Runs the helper's system-state and hardware commands against fake Windows tools, then checks
// which tools were started, what was kept of their output and what was cleaned up. Each fake is a
// small shell script that passes its name and arguments to one Python program, and runs() reads
// back the log with one JSON array per run. Environment variables and fixture files steer the
// fakes; the tests put these and the tools in place first and then call start(). Backup tests
// switch the capture on through extraConfig_. The last test uses no fakes and covers the
// shadow-copy commands where the service is absent.
const std::vector<std::string> kTools = {"reg",     "bcdedit",  "driverquery", "certutil",
                                         "sc",      "schtasks", "netsh",       "dism",
                                         "pnputil", "cmd",      "wmic",        "powershell.exe"};

class SystemState : public testutil::BackupSessionTest {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "the fake tools are Python scripts, which wine cannot run";
#endif
    // The base fixture is set up first, because the folders and variables below all hang off run_.
    BackupSessionTest::SetUp();
    bin_ = run_.dir() / "bin";
    fixtures_ = run_.dir() / "fixtures";
    fs::create_directories(bin_);
    fs::create_directories(fixtures_);
    log_ = run_.dir() / "tools.log";
    run_.SetEnv("FAKE_LOG", log_.string());
    run_.SetEnv("FAKE_FIXTURES", fixtures_.string());
    // Points the helper at a Windows folder inside the test's own directory, where appcmd() places
    // the IIS tool.
    run_.SetEnv("WINDIR", (run_.dir() / "windows").string());
  }

  // Puts the named fakes on the helper's PATH (and nothing else of ours).
  void installTools(const std::vector<std::string>& names) {
    for (const auto& name : names) install(bin_ / name, name);
    // PATH is replaced, not extended. The system folders stay on it because the scripts find
    // python3 through PATH.
    run_.SetEnv("PATH", bin_.string() + ":/usr/bin:/bin");
  }
  void install(const fs::path& at, const std::string& name) {
    fs::create_directories(at.parent_path());
    // exec replaces the shell, so the process the helper started is the fake itself and ending it
    // ends the tool. The quoted "$@" hands on arguments such as "*" or ones with spaces unchanged.
    writeFile(at, "#!/bin/sh\nexec python3 " + std::string(ORVANE_TEST_FAKES_DIR) +
                      "/wintools/fake_tool.py " + name + " \"$@\"\n");
    // The script needs its execute bit to be started as a program.
    fs::permissions(at, fs::perms::owner_all);
  }
  // The IIS tool is found under WINDIR and not through PATH, so it is missing from kTools and a
  // test that wants it installs it here.
  fs::path appcmd() const { return run_.dir() / "windows" / "system32" / "inetsrv" / "appcmd.exe"; }

  // Every recorded run, in order.
  std::vector<std::vector<std::string>> runs() const {
    std::vector<std::vector<std::string>> out;
    // Before the first tool runs there is no log; the stream then fails to open and the result is
    // empty, which callers read as "nothing was run".
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      out.push_back(Json::parse(line).get<std::vector<std::string>>());
    }
    return out;
  }
  std::vector<std::vector<std::string>> runsOf(const std::string& tool) const {
    std::vector<std::vector<std::string>> out;
    for (auto& r : runs()) {
      // The first element is the name given to install(), not a path, so appcmd is found as
      // "appcmd.exe" whatever its folder.
      if (r[0] == tool) out.push_back(r);
    }
    return out;
  }

  // The capture folders left in the helper's temporary folder.
  std::vector<fs::path> stagingDirs() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(run_.dir() / "tmp")) {
      // Matched by name prefix, so other files in the temporary folder are not taken for captures.
      if (e.path().filename().string().starts_with("orvane-systemstate-")) out.push_back(e.path());
    }
    return out;
  }

  Json collect() {
    auto r = command("system_state_collect");
    // EXPECT and not ASSERT, which cannot be used in a function that returns a value. After a
    // failure the caller gets a null Json.
    EXPECT_TRUE(r.success) << r.stderrText << run_.log();
    return r.success ? Json::parse(r.stdoutText) : Json();
  }

  fs::path bin_, fixtures_, log_;
};

std::vector<std::string> names(const Json& manifest) {
  std::vector<std::string> out;
  for (const auto& a : manifest["artifacts"]) out.push_back(a["name"]);
  return out;
}

TEST_F(SystemState, NineStepsRunWithTheirExactArguments) {
  installTools(kTools);
  install(appcmd(), "appcmd.exe");
  start();
  Json out = collect();
  std::string dir = out["stagingDir"];
  auto sep = [&](const std::string& rel) { return dir + "/" + rel; };
  // The version query comes first, then the nine steps in order. The registry step takes four
  // runs, the driver step two and the other seven one each, which makes fourteen entries in all.
  std::vector<std::vector<std::string>> want = {
      {"cmd", "/c", "ver"},
      {"reg", "save", "HKLM\\SYSTEM", sep("registry/SYSTEM"), "/y"},
      {"reg", "save", "HKLM\\SOFTWARE", sep("registry/SOFTWARE"), "/y"},
      {"reg", "save", "HKLM\\SAM", sep("registry/SAM"), "/y"},
      {"reg", "save", "HKLM\\SECURITY", sep("registry/SECURITY"), "/y"},
      {"bcdedit", "/export", sep("boot/bcd_export")},
      {"driverquery", "/v", "/fo", "csv"},
      {"pnputil", "/export-driver", "*", sep("drivers/packages")},
      {"certutil", "-backupDB", sep("certs")},
      {"sc", "query", "type=", "service", "state=", "all"},
      {"schtasks", "/query", "/fo", "csv", "/v"},
      {"netsh", "advfirewall", "export", sep("firewall/rules.wfw")},
      {"dism", "/online", "/get-features", "/format:table"},
      {"appcmd.exe", "list", "config", "/xml"},
  };
  auto got = runs();
  // More runs may follow the listed ones, so only the beginning is compared; this check keeps
  // begin() + want.size() within the log.
  ASSERT_GE(got.size(), want.size());
  EXPECT_EQ(std::vector<std::vector<std::string>>(got.begin(), got.begin() + want.size()), want);

  Json m = out["manifest"];
  EXPECT_EQ(out["artifacts"], m["artifacts"].size());
  EXPECT_EQ(m["platform"], "windows");
  EXPECT_EQ(m["osVersion"], "Microsoft Windows [Version 10.0.22631.4460]");
  // Steps that fill a folder, drivers and certificates, add one artifact per file found and name
  // it after that file. The others use a fixed name. The order is that of the steps.
  EXPECT_EQ(names(m), (std::vector<std::string>{
                          "registry_SYSTEM", "registry_SOFTWARE", "registry_SAM",
                          "registry_SECURITY", "bcd_export", "driver_inventory", "net.sys",
                          "oem1.inf", "ca.edb", "ca.p12", "service_list", "scheduled_tasks",
                          "firewall_rules", "windows_features", "iis_config"}));
  // Index 5 is driver_inventory and 14 is iis_config in the list of names just checked.
  EXPECT_EQ(m["artifacts"][5]["path"], "drivers/inventory.csv");
  EXPECT_EQ(m["artifacts"][14]["category"], "config");
  EXPECT_EQ(m["artifacts"][14]["path"], "iis/config.xml");
  // Saved output is kept byte for byte.
  EXPECT_EQ(readFile(sep("services/services.txt")), "sc output\r\n");
  EXPECT_TRUE(m.contains("hardwareProfile"));

  // The folder holds hive copies: owner-only, like every sub-folder and the
  // files the helper wrote itself.
  struct stat st {};
  for (const char* rel : {"", "/registry", "/services"}) {
    ASSERT_EQ(::stat((dir + rel).c_str(), &st), 0) << rel;
    // The mask drops the file-type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << rel;
  }
  ASSERT_EQ(::stat(sep("services/services.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The agent can remove the folder it was left; nothing else is removed.
  fs::path other = run_.dir() / "tmp" / "keep-me";
  fs::create_directories(other);
  // The folder lies in the same temporary folder as the capture, so its place alone must not be
  // enough to get it removed.
  auto refused = command("backup_cleanup", {{"restorePath", other.string()}});
  EXPECT_FALSE(refused.success);
  EXPECT_TRUE(fs::exists(other));
  auto cleaned = command("backup_cleanup", {{"restorePath", dir}});
  EXPECT_TRUE(cleaned.success) << cleaned.stderrText;
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(SystemState, HivesWithoutRightsAreLeftOutAndIISSkipped) {
  installTools(kTools);
  // Makes the fake reg fail for two of the four hives. The collection as a whole still has to
  // succeed with the other two.
  run_.SetEnv("FAKE_FAIL", "reg:HKLM\\SAM,reg:HKLM\\SECURITY");
  start();
  Json m = collect()["manifest"];
  std::vector<std::string> registry;
  for (const auto& a : m["artifacts"]) {
    if (a["category"] == "registry") registry.push_back(a["path"]);
  }
  EXPECT_EQ(registry, (std::vector<std::string>{"registry/SYSTEM", "registry/SOFTWARE"}));
  EXPECT_TRUE(run_.logHas("systemstate: reg save failed")) << run_.log();
  EXPECT_TRUE(run_.logHas("IIS not installed, skipping"));
  // With nothing at its path the IIS tool must not even be tried.
  EXPECT_TRUE(runsOf("appcmd.exe").empty());
}

TEST_F(SystemState, NoToolAtAllFailsWithNoArtifactsAndLeavesNothing) {
  installTools({});
  // Set after installTools, which would put the system folders back on PATH. Now the search path
  // holds one empty folder.
  run_.SetEnv("PATH", bin_.string());
  start();
  auto r = command("system_state_collect");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.stderrText,
            "systemstate: collection failed: system state collection produced no artifacts "
            "\u2014 all 9 steps failed");
  // A collection that fails has to remove the folder it had begun to fill.
  EXPECT_TRUE(stagingDirs().empty());
}

TEST_F(SystemState, HardwareFromWmicPipeOutput) {
  installTools(kTools);
  // wmic ends lines with "\r\r\n" when its output goes to a pipe.
  auto fixture = [&](const std::string& name, const std::string& text) {
    writeFile(fixtures_ / ("wmic-" + name + ".out"), text);
  };
  // Two processors, of which the profile reports the first: 8 cores, not 12. The spaces after its
  // name are trimmed.
  fixture("cpu",
          "\r\r\nNode,Name,NumberOfCores\r\r\nHOST,Intel(R) Xeon(R) CPU  ,8\r\r\n"
          "HOST,Second,4\r\r\n");
  // 17179869184 bytes divided by 1048576 give the 16384 MB expected below.
  fixture("computersystem", "\r\r\nNode,TotalPhysicalMemory\r\r\nHOST,17179869184\r\r\n");
  fixture(
      "diskdrive",
      "\r\r\nNode,Model,Name,Size\r\r\nHOST,Fast Disk,\\\\.\\PHYSICALDRIVE0,512105932800\r\r\n");
  // Used space is size less free space, 1000 - 100 = 900 for C:. D: has empty cells, as a drive
  // without a medium would; it stays in the profile with zeros and no label.
  fixture("logicaldisk",
          "\r\r\nNode,FileSystem,FreeSpace,Name,Size,VolumeName\r\r\n"
          "HOST,NTFS,100,C:,1000,System\r\r\nHOST,,,D:,,\r\r\n");
  // The quoted name contains a comma and must stay one cell; the blank line between header and row
  // has to be skipped.
  fixture("nic",
          "\r\r\nNode,MACAddress,Name\r\r\n\r\r\nHOST,00:11:22:33:44:55,\"Ethernet, 1\"\r\r\n");
  fixture("bios", "\r\r\nNode,SMBIOSBIOSVersion\r\r\nHOST,1.2.3\r\r\n");
  // Manufacturer and product are joined with a space, so two empty cells come out as " ".
  fixture("baseboard", "\r\r\nNode,Manufacturer,Product\r\r\nHOST,,\r\r\n");
  start();
  auto r = command("hardware_profile");
  ASSERT_TRUE(r.success) << r.stderrText;
  // Compared as text and not as parsed JSON, so the order of the fields and the absence of empty
  // optional ones are checked too.
  EXPECT_EQ(
      r.stdoutText,
      R"({"cpuModel":"Intel(R) Xeon(R) CPU","cpuCores":8,"totalMemoryMB":16384,"disks":[)"
      R"({"name":"\\\\.\\PHYSICALDRIVE0","sizeBytes":512105932800,"model":"Fast Disk"},)"
      R"({"name":"C:","sizeBytes":1000,"partitions":[{"name":"C:","mountPoint":"C:","fsType":"NTFS","sizeBytes":1000,"usedBytes":900,"label":"System"}]},)"
      R"({"name":"D:","sizeBytes":0,"partitions":[{"name":"D:","mountPoint":"D:","fsType":"","sizeBytes":0,"usedBytes":0}]}],)"
      R"("networkAdapters":[{"name":"Ethernet, 1","macAddress":"00:11:22:33:44:55"}],)"
      R"("biosVersion":"1.2.3","isUefi":true,"motherboard":" "})");
  auto wmic = runsOf("wmic");
  // One query for each of the seven fixtures, in the order they were written above, so index 4 is
  // the network adapters.
  ASSERT_EQ(wmic.size(), 7u);
  EXPECT_EQ(wmic[4], (std::vector<std::string>{"wmic", "nic", "where", "\"netconnectionstatus=2\"",
                                               "get", "name,macaddress", "/format:csv"}));
  EXPECT_EQ(runsOf("bcdedit"), (std::vector<std::vector<std::string>>{{"bcdedit"}}));
}

TEST_F(SystemState, HardwareThroughCimWhenWmicIsGone) {
  std::vector<std::string> tools = kTools;
  // Without wmic on PATH the helper has to fall back to PowerShell.
  tools.erase(std::find(tools.begin(), tools.end(), "wmic"));
  installTools(tools);
  // ConvertTo-Csv quotes every cell.
  writeFile(fixtures_ / "powershell.exe.out",
            "\"Name\",\"NumberOfCores\",\"TotalPhysicalMemory\"\r\n\"AMD "
            "EPYC\",\"16\",\"2147483648\"\r\n");
  start();
  auto r = command("hardware_profile");
  ASSERT_TRUE(r.success) << r.stderrText;
  Json p = Json::parse(r.stdoutText);
  EXPECT_EQ(p["cpuModel"], "AMD EPYC");
  EXPECT_EQ(p["cpuCores"], 16);
  // One fixture answers all seven queries, so it carries processor and memory columns side by
  // side. The memory is read from the third column although its query asks for it alone, so cells
  // are found by header name. 2147483648 bytes are 2048 MB.
  EXPECT_EQ(p["totalMemoryMB"], 2048);
  auto ps = runsOf("powershell.exe");
  ASSERT_EQ(ps.size(), 7u);
  EXPECT_EQ(ps[0],
            (std::vector<std::string>{"powershell.exe", "-NoProfile", "-NonInteractive", "-Command",
                                      "Get-CimInstance -ClassName Win32_Processor | Select-Object "
                                      "Name,NumberOfCores | ConvertTo-Csv -NoTypeInformation"}));
  // The fifth query, network adapters as with wmic, and its fifth argument, the command text.
  EXPECT_EQ(ps[4][4],
            "Get-CimInstance -ClassName Win32_NetworkAdapter -Filter 'NetConnectionStatus=2' | "
            "Select-Object Name,MACAddress | ConvertTo-Csv -NoTypeInformation");
}

TEST_F(SystemState, BackupStoresTheAreaRecoveryReads) {
  installTools(kTools);
  writeFile(data_ / "a.txt", "data\n");
  // Switches the capture on for the backup; it has to be in place before start().
  extraConfig_ = "backup_system_state_enabled: true\n";
  start();
  Json job = backup();
  ASSERT_EQ(job["Status"], "completed") << job.dump();
  ASSERT_TRUE(job["SystemStateManifest"].is_object());
  std::string id = job["Snapshot"]["id"];
  // The capture's files are ordinary snapshot files after the configured path.
  bool has_hive = false;
  for (const auto& f : job["Snapshot"]["files"]) {
    std::string key = f["backupPath"];
    // path_1 is the capture's folder, added after the one configured path. The |= keeps a match
    // once it is found.
    has_hive |= key.find("/files/path_1/registry/SAM") != std::string::npos;
  }
  EXPECT_TRUE(has_hive);

  // A second layout of the same capture, with its own manifest and partly other names:
  // registry/SAM becomes registry_SAM and boot/bcd_export becomes boot_bcd.
  fs::path area = store_ / "snapshots" / id / "system-state";
  Json m = Json::parse(readFile(area / "manifest.json"));
  std::vector<std::string> paths;
  for (const auto& a : m["artifacts"]) {
    paths.push_back(a["path"]);
    // Paths in this manifest are relative to the area, and each one has to lead to a stored file.
    EXPECT_TRUE(fs::exists(area / a["path"].get<std::string>())) << a["path"];
  }
  // These have to be present, while further artifacts are allowed. Certificates and drivers keep
  // their sub-folders, the single files lie flat.
  for (const char* want :
       {"registry_SYSTEM", "registry_SOFTWARE", "registry_SAM", "registry_SECURITY", "boot_bcd",
        "firewall.wfw", "certificates/DataBase/ca.edb", "drivers/oem1.inf_amd64_0123/oem1.inf"}) {
    EXPECT_NE(std::find(paths.begin(), paths.end(), want), paths.end()) << want;
  }
  // The fake's own output, so the copy under the new name holds the right hive and not just any
  // file.
  EXPECT_EQ(readFile(area / "registry_SAM"), "hive HKLM\\SAM");

  // The area's manifest is no snapshot of its own, and the capture is gone.
  auto listed = command("backup_list");
  ASSERT_TRUE(listed.success);
  // The backup just made is the only entry.
  EXPECT_EQ(Json::parse(listed.stdoutText).size(), 1u);
  EXPECT_TRUE(stagingDirs().empty());
}

TEST_F(SystemState, StopEndsAToolThatNeverExits) {
  installTools(kTools);
  // dism stands for a tool that never returns, so the backup can only end by being stopped.
  run_.SetEnv("FAKE_HANG", "dism");
  writeFile(data_ / "a.txt", "data\n");
  extraConfig_ = "backup_system_state_enabled: true\n";
  start();
  // Sent without waiting for the result, because the stop has to arrive while the job is still
  // running.
  auto id = session_->SendCommand("backup_run", "");
  ASSERT_TRUE(id.ok());
  auto until = Clock::now() + seconds(60);
  // Stopping before dism has been logged would end the job without a hanging tool to end.
  while (Clock::now() < until && runsOf("dism").empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Tells a wait that ran out of time from one that saw the tool start.
  ASSERT_FALSE(runsOf("dism").empty());
  auto stop = command("backup_stop");
  EXPECT_EQ(stop.stdoutText, "{\"stopped\":true}");
  auto env = session_->WaitFor(
      [&](const ipc::Envelope& e) { return e.type == "backup_result" && e.id == *id; },
      seconds(60));
  ASSERT_TRUE(env.ok());
  auto r = ipc::decodeBackupCommandResult(env->payload);
  EXPECT_EQ(r->stderrText, "backup stopped");
  // The hive copies are gone with the stopped job.
  EXPECT_TRUE(stagingDirs().empty());
  // features is the step that runs dism, so the log names where the job was stopped.
  EXPECT_TRUE(run_.logHas("step=features")) << run_.log();
}

using ShadowCopyCommands = testutil::BackupSessionTest;

// Without a usable shadow-copy service (no Windows; wine answers E_NOTIMPL)
// the commands fail with the service's error, and the helper goes on.
TEST_F(ShadowCopyCommands, FailCleanlyWithoutTheService) {
  start();
  for (const char* type : {"vss_status", "vss_writer_list"}) {
    auto r = command(type);
#ifdef _WIN32
    if (r.success) continue;  // a real Windows machine has the service
    EXPECT_TRUE(r.stderrText.starts_with("vss: ")) << type << ": " << r.stderrText;
#else
    EXPECT_FALSE(r.success) << type;
    EXPECT_EQ(r.stderrText, "not supported on this platform") << type;
#endif
  }
  // The helper has to answer after both failures, which shows that neither brought it down.
  EXPECT_TRUE(session_->Ping(seconds(10)).ok());
}

}  // namespace
}  // namespace orvane
