// What the helper does with the backup_provider setting it is given.
#include <gtest/gtest.h>

#include <filesystem>

#include "integration/backup_session.h"
#include "testutil/files.h"

namespace orvane {
namespace {

class ProviderChoice : public testutil::BackupSessionTest {};

// A mistyped provider name leaves the helper without backups, says why in
// its log and in every answer, and writes nothing to the local store.
TEST_F(ProviderChoice, UnknownProviderRefusesBackupsAndSaysWhy) {
  testutil::writeFile(data_ / "f.txt", "x\n");
  extraConfig_ = "backup_provider: S3\n";
  start();
  const std::string want =
      "backup not configured on this device: unknown backup_provider \"S3\": expected local, s3, "
      "azure, gcs or b2";
  for (const char* type : {"backup_run", "backup_list", "backup_restore", "backup_verify"}) {
    SCOPED_TRACE(type);
    auto r = command(type, {{"snapshotId", "x"}, {"targetPath", (run_.dir() / "t").string()}});
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.stderrText, want);
  }
  EXPECT_FALSE(std::filesystem::exists(store_));
  stop();
  EXPECT_NE(run_.log().find("backup manager not started"), std::string::npos) << run_.log();
}

}  // namespace
}  // namespace orvane
