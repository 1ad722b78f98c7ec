// The backup job's shadow-copy and system-state steps.
#include <gtest/gtest.h>

#include "snapshot/backup_job.h"
#include "snapshot/shadow_step.h"

namespace orvane::snapshot {
namespace {

// The four hive names, the boot export and the firewall rules each map to a fixed name, while
// "certs/" and "drivers/packages/" are rewritten as prefixes and keep what follows them. Other
// paths pass through unchanged: "registry/SYSTEM.LOG1" keeps its slash, so the hive rule has to
// match the whole name and not just its beginning.
TEST(ShadowStep, RecoveryArtifactPaths) {
  struct Case {
    const char* collected;
    const char* stored;
  } cases[] = {
      {"registry/SYSTEM", "registry_SYSTEM"},
      {"registry/SOFTWARE", "registry_SOFTWARE"},
      {"registry/SAM", "registry_SAM"},
      {"registry/SECURITY", "registry_SECURITY"},
      {"boot/bcd_export", "boot_bcd"},
      {"firewall/rules.wfw", "firewall.wfw"},
      {"certs/DataBase/ca.edb", "certificates/DataBase/ca.edb"},
      {"certs/ca.p12", "certificates/ca.p12"},
      {"drivers/packages/oem1.inf_amd64_x/oem1.inf", "drivers/oem1.inf_amd64_x/oem1.inf"},
      {"drivers/inventory.csv", "drivers/inventory.csv"},
      {"services/services.txt", "services/services.txt"},
      {"registry/SYSTEM.LOG1", "registry/SYSTEM.LOG1"},
  };
  for (const auto& c : cases) EXPECT_EQ(recoveryArtifactPath(c.collected), c.stored) << c.collected;
}

TEST(ShadowStep, FilesReadThroughTheCopyKeepTheirOrdinaryPath) {
  const std::string dev = R"(\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy3)";
  std::vector<BackupFile> files = {
      {dev + R"(\Data\a.txt)", "path_0/a.txt", 1, {}, ""},
      {R"(D:\Other\b.txt)", "path_1/b.txt", 1, {}, ""},
      // Another copy's device whose name merely begins with this one's.
      {dev + R"(0\c.txt)", "path_2/c.txt", 1, {}, ""},
  };
  // The device ends in "Copy3" and the third file lies on "Copy30", so a plain prefix test would
  // take it for the same copy. The match has to end at a path separator.
  readThroughShadow(files, {{"C:", dev}});
  // A file found through the copy gets its drive path back as the source, and the device path
  // moves to readPath. Files elsewhere keep an empty readPath.
  EXPECT_EQ(files[0].sourcePath, R"(C:\Data\a.txt)");
  EXPECT_EQ(files[0].readPath, dev + R"(\Data\a.txt)");
  EXPECT_EQ(files[1].sourcePath, R"(D:\Other\b.txt)");
  EXPECT_EQ(files[1].readPath, "");
  EXPECT_EQ(files[2].readPath, "");

  // The scan runs over the redirected paths.
  EXPECT_EQ(rewritePathsForVSS({R"(C:\Data)", R"(D:\Other)"}, {{"C:", dev}}),
            (std::vector<std::string>{dev + R"(\Data)", R"(D:\Other)"}));
}

// A provider whose copy of every volume exists; counts releases.
class ReleaseCountingShadows : public vss::Provider {
 public:
  Result<vss::VSSSession> CreateShadowCopy(const Context&,
                                           const std::vector<std::string>& volumes) override {
    requested = volumes;
    vss::VSSSession s;
    s.ID = "0000000a-0000-0000-0000-000000000000";
    s.Volumes = volumes;
    for (const auto& v : volumes) s.ShadowPaths[v] = "\\\\?\\GLOBALROOT\\Device\\Copy" + v;
    s.Warnings = {"one warning"};
    return s;
  }
  Result<std::string> GetShadowPath(const vss::VSSSession*, const std::string&) override {
    return Error::New("unused");
  }
  Result<std::optional<std::vector<vss::WriterStatus>>> ListWriters(const Context&) override {
    return Error::New("unused");
  }
  Error ReleaseShadowCopy(vss::VSSSession* s) override {
    // The ID is noted before the error is returned, so a release that reports trouble still counts
    // as one.
    released.push_back(s ? s->ID : "null");
    return Error::New("release trouble");  // logged, never fatal
  }
  std::vector<std::string> requested;
  std::vector<std::string> released;
};

TEST(ShadowStep, CopyIsReleasedOnceWhenTheJobLetsGo) {
  // The provider is held outside the inner block so that its release list can still be read after
  // the step is gone.
  auto provider = std::make_shared<ReleaseCountingShadows>();
  {
    auto step = createShadowCopy(Context::Background(),
                                 {R"(C:\Data)", R"(C:\Users)", R"(\\srv\share\x)"}, provider);
    ASSERT_TRUE(step.ok()) << step.error().message();
    // Both C: folders share one volume, which must be requested once. A UNC path stands for its
    // share, so the trailing "\x" is dropped.
    EXPECT_EQ(provider->requested, (std::vector<std::string>{"C:", R"(\\srv\share)"}));
    ASSERT_TRUE(step->metadata);
    const Json& m = *step->metadata;
    EXPECT_EQ(m["shadowCopyId"], "0000000a-0000-0000-0000-000000000000");
    EXPECT_EQ(m["exposedPaths"]["C:"], "\\\\?\\GLOBALROOT\\Device\\CopyC:");
    EXPECT_EQ(m["warnings"], Json::array({"one warning"}));
    std::vector<std::string> keys;
    // Collecting the keys in iteration order pins down their order as well as their presence.
    for (const auto& [k, v] : m.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"shadowCopyId", "creationTime", "writers",
                                              "exposedPaths", "warnings", "durationMs"}));
    // After the move two step objects leave the scope, but ownership of the copy passed to the
    // second. A moved-from step that still released would put the ID in the list twice.
    ShadowCopyStep moved = std::move(*step);
    // Moving alone must not release the copy, since the job still reads from it.
    EXPECT_TRUE(provider->released.empty());
  }
  EXPECT_EQ(provider->released, (std::vector<std::string>{"0000000a-0000-0000-0000-000000000000"}));
}

}  // namespace
}  // namespace orvane::snapshot
