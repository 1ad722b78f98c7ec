/*
 * Checks how exported virtual machines are kept as snapshots: the making of IDs, the manifest's
 * exact text, and the download of an export into a staging folder from which it can be imported.
 * Cases that need files write objects straight into a temporary store, build or fetch a manifest
 * and run the function on it. A provider that counts calls wraps the local one, so that a refusal
 * can be shown to come before the store is touched.
 */
#include "hyperv/vm_snapshot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "core/localpath.h"
#include "core/names.h"
#include "core/quote.h"
#include "platform/platform.h"
#include "snapshot/snapshot.h"
#include "storage/local_provider.h"
#include "testutil/counting_provider.h"
#include "testutil/files.h"

namespace orvane::hyperv {
namespace {

namespace fs = std::filesystem;

class VMSnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = platform::uniqueTempName(fs::temp_directory_path(), "hyperv-snap-test-*");
    fs::create_directories(root_ / "store");
    fs::create_directories(root_ / "staging");
    local_ = std::make_shared<storage::LocalProvider>((root_ / "store").string());
    // Wraps local_ rather than opening its own store, so objects written by put are visible
    // through both.
    counting_ = std::make_shared<testutil::CountingProvider>(local_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Stores `content` under `key` in the store.
  void put(const std::string& key, const std::string& content) {
    fs::path p = root_ / "store" / fs::path(key);
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // a provider reads it. Binary mode keeps line ends as given.
    std::ofstream(p, std::ios::binary) << content;
  }
  std::string staging() const { return (root_ / "staging").string(); }

  fs::path root_;
  std::shared_ptr<storage::LocalProvider> local_;
  std::shared_ptr<testutil::CountingProvider> counting_;
};

TEST(NewHypervSnapshotID, CleansTheName) {
  struct Case {
    std::string name, want;
  };
  // Letters are lower-cased, other characters become "-", and dashes at the ends are trimmed while
  // inner runs stay: "SQL--Prod!" becomes "sql--prod-", then "sql--prod". If nothing is left, as
  // with "../..", the name is "vm".
  for (const auto& c : std::vector<Case>{
           {"  Web Server 01 ", "web-server-01"},
           {"SQL--Prod!", "sql--prod"},
           {"../..", "vm"},
           {"", "vm"},
           {"café", "caf"},
           {"Ωmega", "mega"},
           {"a\xC3\xA9\xC3\xA9z", "a--z"},  // each character one "-"
           {"\xE2\x84\xAA"
            "elvin",
            "kelvin"},  // KELVIN SIGN lower-cases to k
       }) {
    std::string id = newHypervSnapshotID(c.name);
    std::smatch m;
    // The two last groups cannot contain a dash, so digits that belong to the name, like the 01 of
    // "web-server-01", stay in the first group.
    ASSERT_TRUE(std::regex_match(id, m, std::regex("hyperv-(.*)-([0-9]+)-([0-9a-f]{8})"))) << id;
    EXPECT_EQ(m[1].str(), c.want) << c.name;
    // A generated ID must pass the same check that is applied to IDs from outside, or its snapshot
    // could not be fetched again.
    EXPECT_FALSE(validateSnapshotID(id)) << id;
  }
}

TEST_F(VMSnapshotTest, ManifestReadsAsOrdinarySnapshot) {
  SnapshotManifest m;
  m.ID = "hyperv-vm-1-00000001";
  m.VMName = "<vm & co>";
  m.Timestamp = *parseRFC3339("2024-05-06T07:08:09.123456789Z");
  m.ConsistencyType = "crash";
  m.ExportRoot = "vm";
  m.Files = {{"vm/Virtual Machines/a.vmcx",
              "snapshots/hyperv-vm-1-00000001/files/vm/Virtual "
              "Machines/a.vmcx",
              3, *parseRFC3339("2024-05-06T07:00:00.5Z")},
             {"vm/d.vhdx", "snapshots/hyperv-vm-1-00000001/files/vm/d.vhdx", 5, SysTime{}}};
  m.Size = 8;
  // The text is pinned byte for byte: field order, <, > and & escaped, fractions of a second
  // without trailing zeros, an unset time written as year 1, and a closing newline.
  std::string text = encodeSnapshotManifest(m);
  EXPECT_EQ(text,
            R"({"id":"hyperv-vm-1-00000001","vmName":"\u003cvm \u0026 co\u003e",)"
            R"("timestamp":"2024-05-06T07:08:09.123456789Z","consistencyType":"crash",)"
            R"("exportRoot":"vm","files":[{"sourcePath":"vm/Virtual Machines/a.vmcx",)"
            R"("backupPath":"snapshots/hyperv-vm-1-00000001/files/vm/Virtual Machines/a.vmcx",)"
            R"("size":3,"modTime":"2024-05-06T07:00:00.5Z"},{"sourcePath":"vm/d.vhdx",)"
            R"("backupPath":"snapshots/hyperv-vm-1-00000001/files/vm/d.vhdx","size":5,)"
            R"("modTime":"0001-01-01T00:00:00Z"}],"size":8})"
            "\n");

  // The general snapshot reader must accept this manifest too, passing over fields such as vmName
  // and exportRoot, so the field names both formats share must not change.
  auto plain = snapshot::decodeManifest(text);
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_EQ(plain->ID, m.ID);
  EXPECT_EQ(plain->Timestamp, m.Timestamp);
  EXPECT_EQ(plain->Size, 8);
  ASSERT_EQ(plain->Files.size(), 2u);
  EXPECT_EQ(plain->Files[1].BackupPath, m.Files[1].BackupPath);

  auto back = decodeSnapshotManifest(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  // Encoding the decoded manifest again compares all the written fields at once.
  EXPECT_EQ(encodeSnapshotManifest(*back), text);

  m.ConsistencyType.clear();
  EXPECT_EQ(encodeSnapshotManifest(m).find("consistencyType"), std::string::npos);
}

TEST_F(VMSnapshotTest, RestoreRefusesPathsOutsideTheStagingFolder) {
  // The object behind each bad entry exists, so the path alone can be the reason for the refusal.
  put("snapshots/s/files/vm/ok.vmcx", "ok");
  for (const std::string& bad : {std::string("../escape.txt"), std::string("vm/../../escape.txt"),
                                 std::string("..\\escape.txt"), std::string("C:\\Windows\\x.dll"),
                                 std::string("/etc/passwd"), std::string("\\\\srv\\share\\x"),
                                 std::string(""), std::string("vm\0x", 4)}) {
    SnapshotManifest m;
    m.ExportRoot = "vm";
    m.Files = {{bad, "snapshots/s/files/vm/ok.vmcx", 2, SysTime{}}};
    // Reset for each path, so that the zero below shows this very path was refused before any
    // request to the store.
    counting_->calls = 0;
    Error err = restoreHypervSnapshotFiles(*counting_, &m, staging());
    EXPECT_EQ(err.message(), "invalid export path " + quote(bad)) << bad;
    EXPECT_EQ(counting_->calls, 0) << bad;
  }
  EXPECT_FALSE(fs::exists(root_ / "escape.txt"));
  EXPECT_TRUE(fs::is_empty(root_ / "staging"));
  EXPECT_EQ(restoreHypervSnapshotFiles(*counting_, nullptr, staging()).message(),
            "manifest is required");
}

TEST_F(VMSnapshotTest, RestoreDownloadsBelowStagingAndFindsImportRoot) {
  put("snapshots/s/files/my vm/Virtual Machines/a.vmcx", "cfg");
  put("snapshots/s/files/my vm/Virtual Hard Disks/d.vhdx", "disk");
  SnapshotManifest m;
  // The second source path uses backslashes, as Windows writes them, and must still land in the
  // same "my vm" folder, not in one file with backslashes in its name.
  m.Files = {{"my vm/Virtual Machines/a.vmcx", "snapshots/s/files/my vm/Virtual Machines/a.vmcx", 3,
              SysTime{}},
             {"my vm\\Virtual Hard Disks\\d.vhdx",
              "snapshots/s/files/my vm/Virtual Hard Disks/d.vhdx", 4, SysTime{}}};
  ASSERT_FALSE(restoreHypervSnapshotFiles(*local_, &m, staging()));
  fs::path vm = root_ / "staging" / "my vm";
  EXPECT_EQ(testutil::readFile(vm / "Virtual Machines" / "a.vmcx"), "cfg");
  EXPECT_EQ(testutil::readFile(vm / "Virtual Hard Disks" / "d.vhdx"), "disk");
  // Nothing but the export is left in the folder (no download leftovers).
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "staging"), fs::directory_iterator()), 1);

  // Without an export root the first element of the first path names it.
  auto found = hypervImportRoot(&m, staging());
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(fs::path(*found), vm);
  // Blanks and slashes around the export root are trimmed before it is joined to the staging
  // folder.
  m.ExportRoot = " /my vm/ ";
  EXPECT_EQ(fs::path(*hypervImportRoot(&m, staging())), vm);

  struct Case {
    std::string root, want;
  };
  // The first two roots are refused by their text alone. "missing" is well formed and fails only
  // because no such folder was restored, so the import root must exist by the time it is asked
  // for.
  for (const auto& c : std::vector<Case>{
           {"../staging", "invalid export root \"../staging\""},
           {"C:\\Users", "invalid export root \"C:\\\\Users\""},
           {"missing",
            "stat " + joinLocalPath({staging(), "missing"}) + ": no such file or directory"},
       }) {
    m.ExportRoot = c.root;
    EXPECT_EQ(hypervImportRoot(&m, staging()).error().message(), c.want);
  }
  m.ExportRoot.clear();
  m.Files.clear();
  EXPECT_EQ(hypervImportRoot(&m, staging()).error().message(), "manifest export root is missing");
}

#ifndef _WIN32
TEST_F(VMSnapshotTest, RestoreNeverWritesThroughALink) {
  // A link planted where the export's folder goes must not carry the
  // download outside the staging folder.
  fs::create_directories(root_ / "outside");
  fs::create_directory_symlink(root_ / "outside", root_ / "staging" / "vm");
  put("snapshots/s/files/vm/a.vmcx", "cfg");
  SnapshotManifest m;
  m.Files = {{"vm/a.vmcx", "snapshots/s/files/vm/a.vmcx", 3, SysTime{}}};
  Error err = restoreHypervSnapshotFiles(*local_, &m, staging());
  // An error is required as well as the missing file below: skipping the entry silently would pass
  // an incomplete export off as restored.
  EXPECT_TRUE(err) << "download went through the link";
  EXPECT_FALSE(fs::exists(root_ / "outside" / "a.vmcx"));
}
#endif

TEST_F(VMSnapshotTest, DownloadManifestChecksTheID) {
  EXPECT_EQ(downloadHypervSnapshotManifest("", *counting_).error().message(),
            "snapshotId is required");
  EXPECT_EQ(downloadHypervSnapshotManifest("../x", *counting_).error().message(),
            "invalid snapshot ID \"../x\"");
  EXPECT_EQ(counting_->calls, 0);
  // A null file list is accepted and read as a manifest without files.
  put("snapshots/hv-1/manifest.json", R"({"vmName":"a","files":null,"size":0})");
  auto m = downloadHypervSnapshotManifest("hv-1", *counting_);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->ID, "hv-1");  // an empty id takes the one asked for
  // A size given as a string is an error, not converted to 7, so a malformed manifest fails before
  // any file is restored from it.
  put("snapshots/hv-2/manifest.json", R"({"files":[{"size":"7"}]})");
  EXPECT_FALSE(downloadHypervSnapshotManifest("hv-2", *counting_).ok());
}

}  // namespace
}  // namespace orvane::hyperv
