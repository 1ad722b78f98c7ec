/*
 * Checks how DiscoverVMs turns PowerShell's JSON into VM records, and how getVMID reads a single
 * ID, with a scripted runner in place of PowerShell. A test registers rules on a FakeRunner,
 * passes in its runner, and compares what comes back with the expected records and sometimes with
 * the recorded scripts. The first rule whose text occurs in a script answers it, so "Get-VM |" is
 * worded to match the listing but not the per-VM queries. Discovery sends one listing, then a disk
 * query and a checkpoint query for each VM, and the tests index the recorded scripts by that
 * order.
 */
#include "hyperv/discovery.h"

#include <gtest/gtest.h>

#include "unit/hyperv/fake_runner.h"

namespace orvane::hyperv {
namespace {

using testing::FakeRunner;

constexpr const char* kListVMs =
    "Get-VM | Select-Object "
    "Name,Id,State,Generation,MemoryAssigned,ProcessorCount,Notes,ReplicationMode | "
    "ConvertTo-Json -Compress";

TEST(DiscoverVMs, OneVMPrintedAsObjectWithDisksAndCheckpoints) {
  FakeRunner ps;
  // The quote in the name is doubled inside the single-quoted PowerShell string. These rules match
  // only if the code under test escapes it that way; otherwise the runner answers with an empty
  // string and the disks go missing below.
  ps.on("Get-VMHardDiskDrive -VMName 'o''brien'",
        R"([{"Path":"D:\\VMs\\os.VHD"},{"Path":""},{"Path":"D:\\VMs\\snap.avhdx"},)"
        R"({"Path":"D:\\v.1\\disk"}])")
      .on("Get-VMSnapshot -VMName 'o''brien'",
          R"({"Id":"c1","Name":"before","CreationTime":"\/Date(1700000000000)\/",)"
          R"("ParentSnapshotId":null})")
      .on("Get-VM |",
          R"({"Name":"o'brien","Id":"0a1b","State":2,"Generation":2,)"
          R"("MemoryAssigned":4294967296,"ProcessorCount":4,"Notes":"","ReplicationMode":1})"
          "\r\n");
  auto vms = DiscoverVMs(ps.runner());
  ASSERT_TRUE(vms.ok()) << vms.error().message();
  ASSERT_EQ(vms->size(), 1u);
  EXPECT_EQ(ps.scripts.at(0), kListVMs);
  EXPECT_EQ(
      ps.scripts.at(1),
      "Get-VMHardDiskDrive -VMName 'o''brien' | Select-Object Path | ConvertTo-Json -Compress");
  EXPECT_EQ(ps.scripts.at(2),
            "Get-VMSnapshot -VMName 'o''brien' | Select-Object "
            "Id,Name,CreationTime,ParentSnapshotId | ConvertTo-Json -Compress");
  // Memory is converted from bytes: 4294967296 / 1048576 = 4096. The empty path adds no disk entry
  // but sets hasPassthrough. The type ignores case (".VHD" gives "vhd"), and the dot in the folder
  // "v.1" is not taken for an extension, so that disk falls back to "vhdx". Empty notes leave no
  // key in the JSON.
  EXPECT_EQ(dumpJson(toJson((*vms)[0])),
            R"({"id":"0a1b","name":"o'brien","state":"Running","generation":2,"memoryMb":4096,)"
            R"("processorCount":4,"vhdPaths":[{"path":"D:\\VMs\\os.VHD","sizeGb":0,"type":"vhd"},)"
            R"({"path":"D:\\VMs\\snap.avhdx","sizeGb":0,"type":"vhdx"},)"
            R"({"path":"D:\\v.1\\disk","sizeGb":0,"type":"vhdx"}],"rctEnabled":true,)"
            R"("hasPassthrough":true,"checkpoints":[{"id":"c1","name":"before",)"
            R"("createdAt":"/Date(1700000000000)/"}]})");
}

TEST(DiscoverVMs, ArrayOfVMsInOrderWithStatesAndMemory) {
  FakeRunner ps;
  // 1048575 bytes is one short of a megabyte, so the whole-number division gives 0. The later
  // entries leave out fields, which must come out as zero or empty instead of failing the parse.
  ps.on("Get-VM |",
        R"([{"Name":"a","Id":"1","State":3,"MemoryAssigned":1048575,"ReplicationMode":0},)"
        R"({"Name":"b","Id":"2","State":32773,"Notes":"n"},)"
        R"({"Name":"c","State":6},{"Name":"d","State":9}])");
  auto vms = DiscoverVMs(ps.runner());
  ASSERT_TRUE(vms.ok()) << vms.error().message();
  ASSERT_EQ(vms->size(), 4u);
  EXPECT_EQ((*vms)[0].State, "Off");
  EXPECT_EQ((*vms)[0].MemoryMB, 0);
  EXPECT_FALSE((*vms)[0].RCTEnabled);
  // A state number without a known name keeps its number in the text, so it can still be told
  // apart.
  EXPECT_EQ((*vms)[1].State, "Unknown(32773)");
  EXPECT_EQ((*vms)[2].State, "Saved");
  EXPECT_EQ((*vms)[3].State, "Paused");
  // No disks, no checkpoints: nulls, and notes only where there are some.
  EXPECT_EQ(dumpJson(toJson((*vms)[1])),
            R"j({"id":"2","name":"b","state":"Unknown(32773)","generation":0,"memoryMb":0,)j"
            R"("processorCount":0,"vhdPaths":null,"rctEnabled":false,"hasPassthrough":false,)"
            R"("checkpoints":null,"notes":"n"})");
  // One listing, then disks and checkpoints per VM, one VM after the other.
  ASSERT_EQ(ps.scripts.size(), 9u);
  // The listing is script 0, so VM i (from 0) has its disk query at 1 + 2i and its checkpoint
  // query at 2 + 2i. For "d", i = 3, which gives 8.
  EXPECT_NE(ps.scripts[1].find("-VMName 'a'"), std::string::npos);
  EXPECT_NE(ps.scripts[2].find("Get-VMSnapshot -VMName 'a'"), std::string::npos);
  EXPECT_NE(ps.scripts[8].find("Get-VMSnapshot -VMName 'd'"), std::string::npos);
}

TEST(DiscoverVMs, ListingOutcomes) {
  struct Case {
    const char* name;
    std::string out;
    bool fail;
    std::string want;  // error text; empty for success with no VMs
  };
  // Blank output and a JSON null both count as a host without VMs, not as errors. One bad element
  // fails the whole list, even when the elements before it parse.
  for (const auto& c : std::vector<Case>{
           {"blank", " \r\n", false, ""},
           {"null", "null", false, ""},
           {"malformed", "{\"Name\":", false, "failed to parse Get-VM output: "},
           {"state as word", R"({"Name":"a","State":"Running"})", false,
            "failed to parse VM list: json: cannot unmarshal object into value of type "
            "[]psVMPayload"},
           {"bad element", R"([{"Name":"a"},{"Name":"b","Generation":1.5}])", false,
            "failed to parse VM list: json: cannot unmarshal number into field "
            "psVMPayload.Generation of type int64"},
           {"powershell fails", "Get-VM : not recognized", true,
            "hyperv: powershell command failed: powershell failed: exit status 1: Get-VM : not "
            "recognized"},
       }) {
    FakeRunner ps;
    if (c.fail) {
      ps.failOn("Get-VM", c.out);
    } else {
      ps.on("Get-VM", c.out);
    }
    auto vms = DiscoverVMs(ps.runner());
    if (c.want.empty()) {
      ASSERT_TRUE(vms.ok()) << c.name << ": " << vms.error().message();
      EXPECT_TRUE(vms->empty()) << c.name;
      continue;
    }
    ASSERT_FALSE(vms.ok()) << c.name;
    // Only the start of the message is compared, because the parser's own detail may follow the
    // wanted text, as in the malformed case.
    EXPECT_EQ(vms.error().message().rfind(c.want, 0), 0u)
        << c.name << ": " << vms.error().message();
    if (c.fail) {
      // Callers can still recognise the kind of error after the details have been wrapped around
      // it.
      EXPECT_TRUE(is(vms.error(), kErrPowerShellFailed)) << c.name;
    }
  }
}

TEST(DiscoverVMs, PerVMQueryFailuresLeaveTheVMWithoutThem) {
  FakeRunner ps;
  // Covers four ways to fail: a disk script that fails, checkpoint output that is not JSON, a Path
  // of the wrong type and a checkpoint script that fails.
  ps.failOn("Get-VMHardDiskDrive -VMName 'a'")
      .on("Get-VMSnapshot -VMName 'a'", "not json")
      .on("Get-VMHardDiskDrive -VMName 'b'", R"({"Path":7})")
      .failOn("Get-VMSnapshot -VMName 'b'")
      .on("Get-VM |", R"([{"Name":"a"},{"Name":"b"}])");
  auto vms = DiscoverVMs(ps.runner());
  ASSERT_TRUE(vms.ok()) << vms.error().message();
  ASSERT_EQ(vms->size(), 2u);
  for (const auto& vm : *vms) {
    EXPECT_TRUE(vm.VHDPaths.empty()) << vm.Name;
    // A failed disk query must not be mistaken for a disk without a path, which would set this
    // flag.
    EXPECT_FALSE(vm.HasPassthrough) << vm.Name;
    EXPECT_TRUE(vm.Checkpoints.empty()) << vm.Name;
  }
}

TEST(GetVMID, TrimsOutputAndIsEmptyOnFailure) {
  FakeRunner ok;
  ok.on("(Get-VM -Name 'it''s').Id.Guid", "  6f1c-22\r\n");
  EXPECT_EQ(getVMID("it's", ok.runner()), "6f1c-22");
  FakeRunner bad;
  bad.failOn("Get-VM");
  // getVMID returns a plain string, so an empty one is the caller's only sign of failure.
  EXPECT_EQ(getVMID("x", bad.runner()), "");
}

}  // namespace
}  // namespace orvane::hyperv
