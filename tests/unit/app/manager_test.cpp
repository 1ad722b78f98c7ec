#include "snapshot/manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/platform.h"
#include "storage/azure/azure_provider.h"
#include "storage/b2/b2_provider.h"
#include "storage/gcs/gcs_provider.h"
#include "storage/local_provider.h"
#include "storage/s3/s3_provider.h"
#include "testutil/env.h"

namespace fs = std::filesystem;

namespace orvane::snapshot {
namespace {

class InitBackupManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = platform::uniqueTempName(fs::temp_directory_path(), "orvane-mgr-*");
    fs::create_directories(dir_);
    env_.Set("ProgramData", dir_.string());
  }
  void TearDown() override { fs::remove_all(dir_); }
  config::Config enabled() {
    auto c = config::Default();
    c.BackupEnabled = true;
    c.BackupPaths = {"/srv/data"};
    return c;
  }
  // The manager, failing the test when it cannot be built.
  static std::shared_ptr<BackupManager> mustInit(const config::Config& cfg) {
    auto m = initBackupManager(cfg);
    EXPECT_TRUE(m.ok()) << m.error().message();
    return m.ok() ? *m : nullptr;
  }

  fs::path dir_;
  testutil::ScopedEnv env_;
};

TEST_F(InitBackupManagerTest, NotConfigured) {
  auto disabled = enabled();
  disabled.BackupEnabled = false;
  EXPECT_EQ(mustInit(disabled), nullptr);
  auto no_paths = enabled();
  no_paths.BackupPaths.clear();
  EXPECT_EQ(mustInit(no_paths), nullptr);
}

TEST_F(InitBackupManagerTest, S3ProviderFromTheSettings) {
  auto cfg = enabled();
  cfg.BackupProvider = "s3";
  cfg.BackupS3Bucket = "bucket";
  cfg.BackupS3Region = "eu-west-1";
  cfg.BackupS3Endpoint = "http://127.0.0.1:9000";
  auto m = mustInit(cfg);
  ASSERT_TRUE(m);
  auto* s3 = dynamic_cast<s3::S3Provider*>(m->provider().get());
  ASSERT_TRUE(s3);
  EXPECT_EQ(s3->bucket(), "bucket");
  EXPECT_EQ(s3->region(), "eu-west-1");
  EXPECT_EQ(s3->endpoint(), "http://127.0.0.1:9000");
}

TEST_F(InitBackupManagerTest, DefaultsAndLocalProvider) {
  auto cfg = enabled();
  cfg.BackupSchedule = "not a duration";
  auto m = mustInit(cfg);
  ASSERT_TRUE(m);
  auto* local = dynamic_cast<storage::LocalProvider*>(m->provider().get());
  ASSERT_TRUE(local);
  EXPECT_EQ(local->basePath(), (dir_ / "Orvane" / "data" / "backups").string());
  EXPECT_EQ(m->config().Retention, 7);
  EXPECT_EQ(m->config().Schedule, std::chrono::hours(24));
  EXPECT_EQ(m->GetStagingDir(), "");

  cfg.BackupProvider = "local";
  cfg.BackupLocalPath = (dir_ / "store" / "." / "x" / "..").string();
  cfg.BackupSchedule = "90m";
  cfg.BackupRetention = 3;
  m = mustInit(cfg);
  ASSERT_TRUE(m);
  EXPECT_EQ(dynamic_cast<storage::LocalProvider*>(m->provider().get())->basePath(),
            (dir_ / "store").string());
  EXPECT_EQ(m->config().Schedule, std::chrono::minutes(90));
  EXPECT_EQ(m->config().Retention, 3);
}

// A name the helper does not know never falls back to the local folder,
// which may sit on the very machine the backups are meant to outlive.
TEST_F(InitBackupManagerTest, UnknownProviderIsRefused) {
  for (const char* name : {"S3", "azur", " s3", "Local", "ftp"}) {
    SCOPED_TRACE(name);
    auto cfg = enabled();
    cfg.BackupProvider = name;
    auto m = initBackupManager(cfg);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().message(), "unknown backup_provider \"" + std::string(name) +
                                       "\": expected local, s3, azure, gcs or b2");
  }
}

TEST_F(InitBackupManagerTest, CloudStoresNeedAllTheirSettings) {
  auto cfg = enabled();
  cfg.BackupProvider = "b2";
  cfg.BackupB2KeyID = "kid";
  auto m = initBackupManager(cfg);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(),
            "backup_provider \"b2\" needs backup_b2_app_key, backup_b2_bucket");
  cfg.BackupB2AppKey = "key";
  cfg.BackupB2Bucket = "bucket";
  EXPECT_TRUE(dynamic_cast<b2::B2Provider*>(mustInit(cfg)->provider().get()));

  cfg.BackupProvider = "gcs";
  m = initBackupManager(cfg);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(), "backup_provider \"gcs\" needs backup_gcs_bucket");
  cfg.BackupGCSBucket = "bucket";
  cfg.BackupGCSCredentialsFile = (dir_ / "missing.json").string();
  m = initBackupManager(cfg);
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.error().message().find("cannot read credentials file"), std::string::npos)
      << m.error().message();
  cfg.BackupGCSCredentialsFile.clear();  // the default credentials, looked up on first use
  EXPECT_TRUE(dynamic_cast<gcs::GCSProvider*>(mustInit(cfg)->provider().get()));

  cfg.BackupProvider = "azure";
  m = initBackupManager(cfg);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(),
            "backup_provider \"azure\" needs backup_azure_account, "
            "backup_azure_key, backup_azure_container");
  cfg.BackupAzureAccount = "acct";
  cfg.BackupAzureKey = "a2V5";
  cfg.BackupAzureContainer = "c";
  EXPECT_TRUE(dynamic_cast<azure::AzureProvider*>(mustInit(cfg)->provider().get()));
}

TEST_F(InitBackupManagerTest, StagingFolder) {
  auto cfg = enabled();
  cfg.BackupStagingDir = (dir_ / "stage" / "inner").string();
  auto m = mustInit(cfg);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->GetStagingDir(), cfg.BackupStagingDir);
  ASSERT_TRUE(fs::is_directory(cfg.BackupStagingDir));
#ifndef _WIN32
  EXPECT_EQ(fs::status(dir_ / "stage").permissions() & fs::perms::all, fs::perms::owner_all);
#endif

  // A staging path under a regular file cannot be made: fall back to temp.
  std::ofstream(dir_ / "file") << "x";
  cfg.BackupStagingDir = (dir_ / "file" / "sub").string();
  m = mustInit(cfg);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->GetStagingDir(), "");
}

}  // namespace
}  // namespace orvane::snapshot
