// Whole backups through the real helper to each cloud store it can back up
// to, against the local servers the tests start: backup, list, restore and
// verify, with the settings an operator would write.
#include <gtest/gtest.h>

#include <filesystem>

#include "integration/backup_session.h"
#include "testutil/azure_emulator.h"
#include "testutil/b2_emulator.h"
#include "testutil/files.h"
#include "testutil/gcs_emulator.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

class CloudBackup : public testutil::BackupSessionTest {
 protected:
  // The round trip every store must pass, once extraConfig_ points the
  // helper at it.
  void roundTrip() {
    testutil::writeFile(data_ / "top.txt", "top level\n");
    testutil::writeFile(data_ / "a" / "b" / "deep.bin", testutil::randomBytes(300000, 1));
    testutil::writeFile(data_ / "spaced name+plus.txt", "x\n");
    testutil::writeFile(data_ / "empty", "");
    start();

    Json job = backup();
    ASSERT_EQ(job["Status"], "completed") << job.dump();
    const std::string id = job["Snapshot"]["id"];

    auto list = command("backup_list");
    ASSERT_TRUE(list.success) << list.stderrText;
    bool listed = false;
    for (const auto& s : Json::parse(list.stdoutText)) listed |= s["id"] == id;
    EXPECT_TRUE(listed) << list.stdoutText;

    fs::path target = run_.dir() / "restored";
    auto restored =
        command("backup_restore", {{"snapshotId", id}, {"targetPath", target.string()}});
    ASSERT_TRUE(restored.success) << restored.stderrText << restored.stdoutText;
    EXPECT_EQ(testutil::filesWithTimes(restoredData(target)), testutil::filesWithTimes(data_));

    auto verify = command("backup_verify", {{"snapshotId", id}});
    ASSERT_TRUE(verify.success) << verify.stderrText;
    EXPECT_EQ(Json::parse(verify.stdoutText)["status"], "passed") << verify.stdoutText;
    // Nothing went to the local store.
    EXPECT_FALSE(fs::exists(store_));
  }
};

TEST_F(CloudBackup, AzureBlob) {
  auto& az = testutil::AzureEmulator::shared();
  ORVANE_REQUIRE_AZURE_EMULATOR(az);
  // The account key from secrets.yaml, where storage secrets belong.
  testutil::writeFile(run_.dir() / "secrets.yaml",
                      fmt::format("backup_azure_key: {}\n", testutil::AzureEmulator::kAccountKey));
  extraConfig_ = fmt::format(
      "backup_provider: azure\nbackup_azure_account: {}\nbackup_azure_container: {}\n"
      "backup_azure_endpoint: {}\n",
      testutil::AzureEmulator::kAccount, az.container(), az.endpoint());
  roundTrip();
}

TEST_F(CloudBackup, B2) {
  auto& b2 = testutil::B2Emulator::shared();
  ORVANE_REQUIRE_B2_EMULATOR(b2);
  // The application key comes from the environment, as a deployment that
  // keeps it out of every file would give it.
  run_.SetEnv("ORVANE_BACKUP_B2_APP_KEY", b2.appKey());
  extraConfig_ = fmt::format(
      "backup_provider: b2\nbackup_b2_bucket: {}\nbackup_b2_key_id: {}\nbackup_b2_endpoint: {}\n",
      b2.bucket(), b2.keyID(), b2.endpoint());
  roundTrip();
}

TEST_F(CloudBackup, GoogleCloudStorage) {
  auto& gcs = testutil::GCSEmulator::shared();
  ORVANE_REQUIRE_GCS_EMULATOR(gcs);
  extraConfig_ = fmt::format(
      "backup_provider: gcs\nbackup_gcs_bucket: {}\nbackup_gcs_credentials_file: {}\n"
      "backup_gcs_endpoint: {}\n",
      gcs.bucket(), gcs.credentialsFile().string(), gcs.endpoint());
  roundTrip();
}

}  // namespace
}  // namespace orvane
