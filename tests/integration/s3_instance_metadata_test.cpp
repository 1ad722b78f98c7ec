// Backups to S3 with no keys configured: the helper takes the instance role's
// keys from the metadata service, here a fake on loopback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integration/backup_session.h"
#include "testutil/fake_metadata.h"
#include "testutil/files.h"
#include "testutil/s3_emulator.h"

namespace orvane {
namespace {

using testutil::S3Emulator;

class S3FromInstanceMetadata : public testutil::BackupSessionTest {
 protected:
  // Backups to the emulator's bucket without keys in agent.yaml; nothing in
  // the environment or a credentials file holds keys either.
  void startWithoutKeys(const std::string& endpoint) {
    extraConfig_ = fmt::format(
        "backup_provider: s3\nbackup_s3_bucket: {}\nbackup_s3_region: {}\n"
        "backup_s3_endpoint: {}\n",
        S3Emulator::kBucket, S3Emulator::kRegion, endpoint);
    for (const char* name : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
                             "AWS_PROFILE", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
      run_.SetEnv(name, "");
    }
    run_.SetEnv("AWS_SHARED_CREDENTIALS_FILE", (run_.dir() / "no-credentials").string());
    start();
  }
};

TEST_F(S3FromInstanceMetadata, BackupAndRestoreWithTheRolesKeys) {
  auto& s3 = S3Emulator::shared();
  ORVANE_REQUIRE_S3_EMULATOR(s3);
  std::string why;
  auto imds = testutil::FakeMetadataServer::Start(&why);
  if (!imds) GTEST_SKIP() << why;
  // The emulator takes only this key pair.
  imds->Set({{"access_key", S3Emulator::kAccessKey},
             {"secret_key", S3Emulator::kSecretKey},
             {"expiration", "2099-01-01T00:00:00Z"}});
  testutil::writeFile(data_ / "a.txt", "from the instance role\n");
  run_.SetEnv("AWS_EC2_METADATA_DISABLED", "false");
  run_.SetEnv("AWS_EC2_METADATA_SERVICE_ENDPOINT", imds->endpoint());
  startWithoutKeys(s3.endpoint());

  Json job = backup();
  ASSERT_EQ(job["Status"], "completed") << job.dump() << "\n" << run_.log();
  const std::string id = job["Snapshot"]["id"];
  auto restored = command("backup_restore",
                          {{"snapshotId", id}, {"targetPath", (run_.dir() / "restored").string()}});
  ASSERT_TRUE(restored.success) << restored.stderrText;
  EXPECT_EQ(testutil::readFile(restoredData(run_.dir() / "restored") / "a.txt"),
            "from the instance role\n");

  // One fetch, with a session token, for the whole session: the keys are
  // far from expiring.
  std::vector<std::string> seen;
  for (const auto& r : imds->Requests()) {
    seen.push_back(std::string(r["method"]) + " " + std::string(r["path"]) +
                   (r["token"] ? " [token]" : ""));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "PUT /latest/api/token",
                      "GET /latest/meta-data/iam/security-credentials/ [token]",
                      "GET /latest/meta-data/iam/security-credentials/orvane-role [token]",
                  }));
}

// The test environment switches the metadata service off for every helper
// it starts; a helper with no keys then says which sources it tried.
TEST_F(S3FromInstanceMetadata, WithoutKeysTheErrorNamesTheSwitchedOffSource) {
  testutil::writeFile(data_ / "a.txt", "x\n");
  startWithoutKeys("http://127.0.0.1:1");
  auto r = command("backup_run");
  ASSERT_FALSE(r.success) << r.stdoutText;
  EXPECT_NE(r.stderrText.find("no valid credential sources found"), std::string::npos)
      << r.stderrText;
  EXPECT_NE(r.stderrText.find("instance metadata: disabled by AWS_EC2_METADATA_DISABLED"),
            std::string::npos)
      << r.stderrText;
}

}  // namespace
}  // namespace orvane
