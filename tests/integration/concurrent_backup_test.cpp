// Backups that store several files at once, through the real helper: the
// result and the stored manifest list every file in snapshot path order
// with its checksum, and the snapshot restores and verifies.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/hex.h"
#include "integration/backup_session.h"
#include "platform/crypto.h"
#include "testutil/files.h"
#include "testutil/s3_emulator.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using testutil::S3Emulator;

class ConcurrentBackup : public testutil::BackupSessionTest {
 protected:
  // 60 files over nested folders, sizes 0 to a few KiB.
  void writeData() {
    for (int i = 0; i < 60; ++i) {
      fs::path p = data_ / ("d" + std::to_string(i % 4)) / (i % 3 == 0 ? "sub" : "") /
                   ("f" + std::to_string(i) + ".bin");
      testutil::writeFile(p, testutil::randomBytes(static_cast<size_t>(i) * 97, i));
    }
  }

  // Checks the job against the data folder: every file once, in snapshot
  // path order, with the SHA-256 of its content.
  void checkJob(const Json& job) {
    ASSERT_EQ(job["Status"], "completed") << job.dump();
    EXPECT_EQ(job["FilesBackedUp"], 60);
    const Json& files = job["Snapshot"]["files"];
    ASSERT_EQ(files.size(), 60u);
    std::string previous;
    for (const auto& f : files) {
      std::string backup = f["backupPath"];
      EXPECT_LT(previous, backup);
      previous = backup;
      auto digest = platform::sha256File(f["sourcePath"].get<std::string>());
      ASSERT_TRUE(digest.ok());
      EXPECT_EQ(f["sha256"], hexEncode(*digest)) << f.dump();
    }
  }

  void restoreAndVerify(const std::string& id) {
    fs::path target = run_.dir() / "restored";
    auto restored =
        command("backup_restore", {{"snapshotId", id}, {"targetPath", target.string()}});
    ASSERT_TRUE(restored.success) << restored.stderrText << restored.stdoutText;
    EXPECT_EQ(testutil::filesWithTimes(restoredData(target)), testutil::filesWithTimes(data_));
    auto verify = command("backup_verify", {{"snapshotId", id}});
    ASSERT_TRUE(verify.success) << verify.stderrText;
    EXPECT_EQ(Json::parse(verify.stdoutText)["status"], "passed") << verify.stdoutText;
  }
};

// The job's snapshot is the stored manifest, byte for byte as JSON.
TEST_F(ConcurrentBackup, LocalStoreResultIsTheStoredManifest) {
  writeData();
  extraConfig_ = "backup_upload_concurrency: 4\n";
  start();
  Json job = backup();
  checkJob(job);
  const std::string id = job["Snapshot"]["id"];
  std::string manifest = testutil::readFile(store_ / "snapshots" / id / "manifest.json");
  ASSERT_FALSE(manifest.empty());
  EXPECT_EQ(dumpJson(job["Snapshot"]) + "\n", manifest);
  restoreAndVerify(id);
}

// Eight at once to S3: the checksums come from the uploads' own hashing.
TEST_F(ConcurrentBackup, S3StoreEightAtOnce) {
  auto& s3 = S3Emulator::shared();
  ORVANE_REQUIRE_S3_EMULATOR(s3);
  writeData();
  extraConfig_ = fmt::format(
      "backup_provider: s3\nbackup_s3_bucket: {}\nbackup_s3_region: {}\n"
      "backup_s3_endpoint: {}\nbackup_s3_access_key: {}\nbackup_s3_secret_key: {}\n"
      "backup_upload_concurrency: 8\n",
      S3Emulator::kBucket, S3Emulator::kRegion, s3.endpoint(), S3Emulator::kAccessKey,
      S3Emulator::kSecretKey);
  start();
  Json job = backup();
  checkJob(job);
  restoreAndVerify(job["Snapshot"]["id"]);
}

}  // namespace
}  // namespace orvane
