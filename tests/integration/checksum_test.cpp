// Stored objects that no longer hold what was backed up: verify, test
// restore and restore must notice, even when the object is still a valid
// gzip stream (so nothing but the recorded checksum can tell).
#include <gtest/gtest.h>

#include <filesystem>

#include "integration/backup_session.h"
#include "snapshot/snapshot.h"
#include "storage/local_provider.h"
#include "testutil/files.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

class Checksums : public testutil::BackupSessionTest {};

TEST_F(Checksums, ReplacedObjectFailsVerifyAndRestoreOfThatFileOnly) {
  testutil::writeFile(data_ / "good.txt", "good content\n");
  testutil::writeFile(data_ / "victim.txt", "original content\n");
  start();
  Json job = backup();
  ASSERT_EQ(job["Status"], "completed") << job.dump();
  const std::string id = job["Snapshot"]["id"];

  // Swap the victim's object for a well-formed one holding other bytes.
  storage::LocalProvider store(store_.string());
  fs::path manifestCopy = run_.dir() / "manifest.json";
  ASSERT_FALSE(store.Download(snapshot::manifestKey(id), manifestCopy.string()));
  auto manifest = snapshot::decodeManifest(testutil::readFile(manifestCopy));
  ASSERT_TRUE(manifest.ok());
  std::string victimKey;
  for (const auto& f : manifest->Files) {
    EXPECT_EQ(f.SHA256.size(), 64u) << f.SourcePath;
    if (f.SourcePath.ends_with("victim.txt")) victimKey = f.BackupPath;
  }
  ASSERT_FALSE(victimKey.empty());
  fs::path forged = run_.dir() / "forged.txt";
  testutil::writeFile(forged, "forged content!!\n");
  ASSERT_FALSE(store.Upload(forged.string(), victimKey));

  auto verify = command("backup_verify", {{"snapshotId", id}});
  Json v = Json::parse(verify.stdoutText);
  EXPECT_EQ(v["status"], "partial") << verify.stdoutText;
  EXPECT_EQ(v["filesVerified"], 1) << verify.stdoutText;
  EXPECT_EQ(v["failedFiles"], Json::array({victimKey})) << verify.stdoutText;

  fs::path target = run_.dir() / "restored";
  auto restored = command("backup_restore", {{"snapshotId", id}, {"targetPath", target.string()}});
  EXPECT_FALSE(restored.success);
  EXPECT_EQ(testutil::readFile(restoredData(target) / "good.txt"), "good content\n");
  EXPECT_FALSE(fs::exists(restoredData(target) / "victim.txt"))
      << "a copy that fails its checksum never reaches the target";

  auto test = command("backup_test_restore", {{"snapshotId", id}});
  EXPECT_EQ(Json::parse(test.stdoutText)["status"], "partial") << test.stdoutText;
}

}  // namespace
}  // namespace orvane
