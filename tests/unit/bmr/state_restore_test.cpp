// Putting a snapshot's system state back: the area the backup stores is
// fetched into a private staging folder and imported by fake Windows tools
// on PATH that record how they were run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "bmr/state_restore.h"
#include "bmr/windows_restorer.h"
#include "core/json.h"
#include "log/log.h"
#include "platform/platform.h"
#include "snapshot/shadow_step.h"
#include "storage/local_provider.h"
#include "testutil/counting_provider.h"
#include "testutil/env.h"
#include "testutil/files.h"

namespace orvane::bmr {
namespace {

namespace fs = std::filesystem;
using testutil::readFile;
using testutil::writeFile;
using Runs = std::vector<std::vector<std::string>>;

const std::string kID = "20261217-101500-0a1b2c3d";

// Records the keys it is asked for, and can act before a download.
class WatchingProvider : public testutil::CountingProvider {
 public:
  using CountingProvider::CountingProvider;
  // The key is recorded before the hook runs, so the hook's number includes the current download:
  // 1 for the manifest, 2 for the first artifact. Failed downloads are recorded as well.
  Error Download(const std::string& k, const std::string& local) override {
    keys.push_back(k);
    if (before) before(keys.size());
    return CountingProvider::Download(k, local);
  }
  std::vector<std::string> keys;
  std::function<void(size_t)> before;
};

struct Captured {
  const char* name;
  const char* path;  // as the collector records it
  const char* content;
};

class StateRestore : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "the fake tools are Python scripts, which wine cannot run";
#endif
    root_ = platform::uniqueTempName(fs::temp_directory_path(), "state-restore-*");
    for (const char* d : {"tmp", "bin", "store"}) fs::create_directories(root_ / d);
    // Temporary files and the staging folder go to a folder of the test's
    // own, so that it sees them gone.
    env_.Set("TMPDIR", (root_ / "tmp").string());
    // The fake tools append each call to this file, and runs() reads it back.
    env_.Set("FAKE_LOG", (root_ / "tools.log").string());
    // PATH is replaced, not extended. A tool that a test does not install is therefore missing,
    // while sh, python3 and cp are still found in the system folders.
    env_.Set("PATH", (root_ / "bin").string() + ":/usr/bin:/bin");
    store_ = std::make_shared<storage::LocalProvider>((root_ / "store").string());
    // Wraps the same store that storeCapture() writes to directly, so the recorded keys come only
    // from the code under test.
    provider_ = std::make_shared<WatchingProvider>(store_);
    // The sink captures this fixture, so TearDown has to remove it before the object goes away.
    log::SetSinkForTesting([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      log_ += std::string(line) + "\n";
    });
  }
  void TearDown() override {
    log::SetSinkForTesting({});
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A shell script on PATH.
  void installScript(const std::string& name, const std::string& body) {
    fs::path at = root_ / "bin" / name;
    writeFile(at, "#!/bin/sh\n" + body);
    // Without the execute permission the script could not be started as a tool.
    fs::permissions(at, fs::perms::owner_all);
  }
  // Fake tools on PATH; `prelude` runs in the wrapper before the fake.
  void installTools(const std::vector<std::string>& names, const std::string& prelude = "") {
    for (const auto& name : names) {
      // With exec the fake takes over the wrapper's process, so ending the process that the
      // restore started ends the fake itself. The quoted "$@" passes the arguments on unchanged,
      // which the exact comparison of calls relies on.
      installScript(name, prelude + "exec python3 " + ORVANE_TEST_FAKES_DIR +
                              "/wintools/fake_tool.py " + name + " \"$@\"\n");
    }
  }

  // A capture folder as the collector leaves it, stored by the backup's own
  // code into the snapshot's system-state area.
  void storeCapture(const std::vector<Captured>& files) {
    snapshot::SystemStateStep step;
    step.stagingDir = (root_ / "capture").string();
    fs::create_directories(step.stagingDir);
    for (const auto& f : files) {
      writeFile(root_ / "capture" / f.path, f.content);
      // The manifest entry carries the collector's path. The backup's code maps it to the stored
      // layout, so "boot/bcd_export" later comes back as "boot_bcd".
      step.manifest.Artifacts.push_back({f.name, "test", f.path, 1});
    }
    // A failed ASSERT leaves only this helper; the calling test would carry on and fail at its own
    // checks.
    ASSERT_FALSE(snapshot::storeSystemStateArea(Context::Background(), *store_, kID, step));
  }

  // A manifest written as given, for what the backup never stores.
  void storeManifest(const std::string& text) { writeFile(area() / "manifest.json", text); }
  // Mirrors the store's layout on disk, so that tests can remove or plant objects behind the
  // provider's back.
  fs::path area() const { return root_ / "store" / "snapshots" / kID / "system-state"; }

  // The default limit of one minute leaves room for starting Python in each fake. Only the test of
  // a hung tool shortens it.
  StateRestoreOutcome apply(const Context& ctx = Context::Background(),
                            std::chrono::milliseconds timeout = std::chrono::minutes(1)) {
    StateRestoreInput in;
    in.SnapshotID = kID;
    in.ToolTimeout = timeout;
    return applySystemState(ctx, *provider_, in);
  }

  Runs runs() const {
    Runs out;
    // If no tool ran, the log does not exist. The stream then yields no lines and the result is
    // empty, which is how tests recognise that nothing was started.
    std::ifstream in(root_ / "tools.log");
    for (std::string line; std::getline(in, line);) {
      out.push_back(Json::parse(line).get<std::vector<std::string>>());
    }
    return out;
  }
  std::vector<std::string> toolNames() const {
    std::vector<std::string> out;
    // The first element of each record is the tool's name; its arguments follow.
    for (const auto& r : runs()) out.push_back(r[0]);
    return out;
  }
  std::string log() {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
  }
  int logCount(const std::string& text) {
    // Works on a copy taken under the lock. Holding mu_ here while calling log() would deadlock,
    // since the mutex is not recursive.
    std::string all = log();
    int n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  // Neither the temporary manifest nor the staging folder is left.
  bool tmpEmpty() const { return fs::is_empty(root_ / "tmp"); }

  testutil::ScopedEnv env_;
  fs::path root_;
  std::shared_ptr<storage::LocalProvider> store_;
  std::shared_ptr<WatchingProvider> provider_;
  // Guards log_, which the sink appends to while a test may be reading it.
  std::mutex mu_;
  std::string log_;
};

const std::vector<std::string> kRestoreTools = {"reg", "bcdedit", "certutil", "netsh", "pnputil"};

TEST_F(StateRestore, WholeCaptureIsStagedAndImportedWithExactArguments) {
  storeCapture({
      {"registry_SYSTEM", "registry/SYSTEM", "hive SYSTEM"},
      {"registry_SOFTWARE", "registry/SOFTWARE", "hive SOFTWARE"},
      {"registry_SAM", "registry/SAM", "hive SAM"},
      {"registry_SECURITY", "registry/SECURITY", "hive SECURITY"},
      {"bcd_export", "boot/bcd_export", "bcd store"},
      {"driver_inventory", "drivers/inventory.csv", "inventory"},
      {"oem1.inf", "drivers/packages/oem1.inf_amd64_0123/oem1.inf", "[Version]"},
      {"net.sys", "drivers/packages/oem1.inf_amd64_0123/net.sys", "driver"},
      {"ca.edb", "certs/DataBase/ca.edb", "ca database"},
      {"firewall_rules", "firewall/rules.wfw", "firewall policy"},
      {"service_list", "services/services.txt", "services"},
  });
  // pnputil runs last: its wrapper keeps a copy of the staging folder as
  // the tools saw it.
  installTools(kRestoreTools);
  installTools({"pnputil"}, "cp -Rp \"$(dirname \"$(dirname \"$2\")\")\" \"" +
                                (root_ / "seen").string() + "\"\n");

  auto out = apply();
  EXPECT_FALSE(out.Err) << out.Err.message();
  EXPECT_TRUE(out.Applied);
  // Only the package folder with oem1.inf counts; inventory.csv lies beside it and is no package.
  EXPECT_EQ(out.DriversProcessed, 1);
  EXPECT_TRUE(out.Warnings.empty()) << out.Warnings[0];

  auto got = runs();
  ASSERT_FALSE(got.empty());
  // The staging path is read from the fourth argument next, so the size has to be certain.
  ASSERT_EQ(got[0].size(), 4u);
  // The staging folder's name differs from run to run, so it is taken from the first reg call and
  // used to build all the expected arguments.
  const std::string staging = fs::path(got[0][3]).parent_path().string();
  EXPECT_EQ(fs::path(staging).parent_path(), root_ / "tmp");
  EXPECT_TRUE(fs::path(staging).filename().string().starts_with("bmr-state-staging-"));
  auto at = [&](const std::string& rel) { return staging + "/" + rel; };
  // The comparison covers order as well as arguments: hives, boot, certificates, firewall, then
  // drivers. The "*.inf" pattern reaches pnputil unexpanded, and "/subdirs" covers the package
  // folders below it.
  EXPECT_EQ(got, (Runs{
                     {"reg", "restore", "HKLM\\SYSTEM", at("registry_SYSTEM")},
                     {"reg", "restore", "HKLM\\SOFTWARE", at("registry_SOFTWARE")},
                     {"reg", "restore", "HKLM\\SAM", at("registry_SAM")},
                     {"reg", "restore", "HKLM\\SECURITY", at("registry_SECURITY")},
                     {"bcdedit", "/import", at("boot_bcd")},
                     {"certutil", "-restoreDB", at("certificates")},
                     {"netsh", "advfirewall", "import", at("firewall.wfw")},
                     {"pnputil", "/add-driver", at("drivers/*.inf"), "/install", "/subdirs"},
                 }));
  // Every import found its file (the fakes fail on a missing one).
  EXPECT_EQ(log().find("failed"), std::string::npos) << log();
  EXPECT_EQ(logCount("bmr: registry hive restored"), 4);
  EXPECT_EQ(logCount("driversProcessed=1"), 1);

  const fs::path seen = root_ / "seen";
  // The staged files include the SAM and SECURITY hives, so the folder must be open to its owner
  // alone, with no bits for group or others.
  EXPECT_EQ(fs::status(seen).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(readFile(seen / "registry_SAM"), "hive SAM");
  EXPECT_EQ(readFile(seen / "boot_bcd"), "bcd store");
  EXPECT_EQ(readFile(seen / "certificates" / "DataBase" / "ca.edb"), "ca database");
  EXPECT_EQ(readFile(seen / "firewall.wfw"), "firewall policy");
  // The collector's "drivers/packages/" level is gone in the stored layout, while inventory.csv
  // and services.txt keep their paths.
  EXPECT_EQ(readFile(seen / "drivers" / "oem1.inf_amd64_0123" / "net.sys"), "driver");
  EXPECT_EQ(readFile(seen / "drivers" / "inventory.csv"), "inventory");
  EXPECT_EQ(readFile(seen / "services" / "services.txt"), "services");
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(StateRestore, ManifestOutcomes) {
  installTools(kRestoreTools);
  struct Case {
    const char* what;
    std::optional<std::string> manifest;  // none: no system state stored
    bool applied;
    std::string errPrefix;
    std::vector<std::string> warnings;
    std::vector<std::string> tools;
  };
  // pnputil is absent: without a staged driver folder the driver step starts no tool, whereas the
  // other imports are tried even when their files are missing.
  const std::vector<std::string> imports = {"reg",     "reg",      "reg",  "reg",
                                            "bcdedit", "certutil", "netsh"};
  // The rows separate three results. No manifest is a warning, a readable manifest counts as
  // applied even when each import fails, and an unreadable one is an error that starts no tool.
  // The last row is valid JSON followed by 33,554,433 spaces, so only its size can be the reason
  // for refusal, and the message says "read" instead of "decode".
  const Case cases[] = {
      {"no manifest",
       std::nullopt,
       false,
       "",
       {"no system state found in snapshot, skipping state restore"},
       {}},
      // Each import fails on its missing file, is logged, and the next runs.
      {"no artifacts", R"({"platform":"windows","artifacts":[]})", true, "", {}, imports},
      {"not JSON", "{\"platform\":", false, "bmr: decode state manifest: ", {}, {}},
      {"artifacts not a list",
       R"({"artifacts":{"path":"registry_SAM"}})",
       false,
       "bmr: decode state manifest: SystemStateManifest.artifacts: not an array",
       {},
       {}},
      {"path not text",
       R"({"artifacts":[{"name":"x","path":7}]})",
       false,
       "bmr: decode state manifest: Artifact.path: not a string",
       {},
       {}},
      {"nested too deep",
       R"({"artifacts":[{"name":)" + std::string(200, '[') + std::string(200, ']') + "}]}",
       false,
       "bmr: decode state manifest: ",
       {},
       {}},
      {"too large",
       R"({"artifacts":[]})" + std::string((32 << 20) + 1, ' '),
       false,
       "bmr: read state manifest: ",
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row starts without the previous row's manifest and tool log. The captured log text is
    // not cleared, so the counts after the loop cover all rows together.
    fs::remove_all(root_ / "store" / "snapshots");
    fs::remove(root_ / "tools.log");
    if (c.manifest) storeManifest(*c.manifest);
    auto out = apply();
    EXPECT_EQ(out.Applied, c.applied);
    EXPECT_EQ(out.DriversProcessed, 0);
    EXPECT_EQ(out.Warnings, c.warnings);
    if (c.errPrefix.empty()) {
      EXPECT_FALSE(out.Err) << out.Err.message();
    } else {
      EXPECT_TRUE(out.Err.message().starts_with(c.errPrefix)) << out.Err.message();
    }
    EXPECT_EQ(toolNames(), c.tools);
    EXPECT_TRUE(tmpEmpty());
  }
  // Every import of the run over an empty manifest failed.
  EXPECT_EQ(logCount("bmr: registry restore failed"), 4);
  // One each, because only the row with an empty artifact list got as far as the imports.
  EXPECT_EQ(logCount("bmr: boot config restore failed (may not be critical on UEFI)"), 1);
  EXPECT_EQ(logCount("bmr: certificate restore failed"), 1);
  EXPECT_EQ(logCount("bmr: firewall restore failed"), 1);
  EXPECT_EQ(logCount("bmr: no system state manifest found, skipping"), 1);
}

TEST_F(StateRestore, MissingArtifactIsAWarningAndTheRestGoesOn) {
  // No tools at all: each import fails to start, which is only logged.
  storeCapture({
      {"registry_SYSTEM", "registry/SYSTEM", "hive SYSTEM"},
      {"registry_SAM", "registry/SAM", "hive SAM"},
      {"firewall_rules", "firewall/rules.wfw", "firewall policy"},
  });
  // The object goes but its manifest entry stays, so the restore asks for it and the download
  // fails.
  fs::remove(area() / "registry_SAM");
  auto out = apply();
  EXPECT_FALSE(out.Err);
  EXPECT_TRUE(out.Applied);
  ASSERT_EQ(out.Warnings.size(), 1u);
  EXPECT_TRUE(out.Warnings[0].starts_with("failed to download registry_SAM: ")) << out.Warnings[0];
  // The last key asked for is the firewall file, which comes after the missing hive, so the failed
  // download did not end the loop.
  EXPECT_EQ(provider_->keys.back(), "snapshots/" + kID + "/system-state/firewall.wfw");
  EXPECT_EQ(logCount("bmr: firewall restore failed"), 1);
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(StateRestore, PathsThatLeaveTheStagingFolderAreRefusedUnfetched) {
  storeCapture({{"registry_SYSTEM", "registry/SYSTEM", "hive SYSTEM"}});
  // Starts from a manifest the backup really wrote, so one good entry stands before the bad ones
  // and must still be fetched.
  Json m = Json::parse(readFile(area() / "manifest.json"));
  std::vector<std::string> bad = {"../escape",
                                  "registry/../../escape",
                                  "/etc/escape",
                                  "\\escape",
                                  "C:/Windows/escape",
                                  "C:escape",
                                  "\\\\server\\share\\escape",
                                  "certificates\\..\\..\\escape",
                                  "..",
                                  ".",
                                  ""};
  // The NUL is appended as a character because a plain literal would end there. Code that treats
  // the path as a C string would see only "registry_SAM.LOG" and miss the climb behind it.
  bad.push_back(std::string("registry_SAM.LOG") + '\0' + "../../escape");
  for (size_t i = 0; i < bad.size(); ++i) {
    m["artifacts"].push_back({{"name", "bad" + std::to_string(i)}, {"path", bad[i]}});
  }
  storeManifest(dumpJson(m));
  // What the climbing paths would reach, were they followed.
  writeFile(root_ / "store" / "snapshots" / "escape", "planted");
  // From the system-state folder, "../escape" leads exactly here. With a file in place, a followed
  // path would succeed instead of failing as missing.
  writeFile(root_ / "store" / "snapshots" / kID / "escape", "planted");

  auto out = apply();
  EXPECT_FALSE(out.Err);
  EXPECT_TRUE(out.Applied);
  ASSERT_EQ(out.Warnings.size(), bad.size());
  EXPECT_EQ(out.Warnings[0], "refused bad0: unsafe path \"../escape\"");
  // The list has eleven literals plus the NUL path, so the last index is 11. The NUL is shown as
  // \x00, which keeps the warning readable.
  EXPECT_EQ(out.Warnings.back(),
            "refused bad11: unsafe path \"registry_SAM.LOG\\x00../../escape\"");
  for (size_t i = 0; i < bad.size(); ++i) {
    EXPECT_TRUE(out.Warnings[i].starts_with("refused bad" + std::to_string(i) + ": unsafe path"))
        << out.Warnings[i];
  }
  // Refused paths never reach the provider: the only keys are the manifest and the one good
  // artifact.
  EXPECT_EQ(provider_->keys, (std::vector<std::string>{
                                 "snapshots/" + kID + "/system-state/manifest.json",
                                 "snapshots/" + kID + "/system-state/registry_SYSTEM",
                             }));
  // The staging folder lies in root_/tmp, so climbing two levels out of it would write here. A
  // climb of one level would be caught by tmpEmpty().
  EXPECT_FALSE(fs::exists(root_ / "escape"));
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(StateRestore, CancelDuringDownloadsRunsNoTool) {
  installTools(kRestoreTools);
  storeCapture({
      {"registry_SYSTEM", "registry/SYSTEM", "hive SYSTEM"},
      {"registry_SAM", "registry/SAM", "hive SAM"},
      {"bcd_export", "boot/bcd_export", "bcd store"},
      {"oem1.inf", "drivers/packages/oem1.inf_amd64_0123/oem1.inf", "[Version]"},
  });
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The first artifact's download is the manifest's next one.
  provider_->before = [cancel = cancel](size_t n) {
    // Download 1 is the manifest, so 2 cancels just as the first artifact is about to be fetched.
    if (n == 2) cancel();
  };
  auto out = apply(ctx);
  // Cancellation is not reported as an error here; it shows only in Applied staying false.
  EXPECT_FALSE(out.Err);
  EXPECT_FALSE(out.Applied);
  EXPECT_EQ(out.DriversProcessed, 0);
  // The remaining artifacts are not even asked for once the context is cancelled.
  EXPECT_EQ(provider_->keys.size(), 2u);
  EXPECT_TRUE(runs().empty());
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(StateRestore, HungToolIsEndedByItsTimeLimitAndTheRestRun) {
  // Shell stand-ins: no interpreter start eats into the time limit.
  installScript("bcdedit", "exec sleep 60\n");
  installScript("netsh", "echo \"$3\" > \"$0.ran\"\n");
  storeCapture({{"firewall_rules", "firewall/rules.wfw", "firewall policy"}});
  // The limit applies to each tool and not to the whole restore: bcdedit uses up its second and
  // netsh still gets its turn.
  auto out = apply(Context::Background(), std::chrono::seconds(1));
  EXPECT_TRUE(out.Applied);
  EXPECT_EQ(logCount("bcdedit did not finish within 1s"), 1) << log();
  EXPECT_EQ(logCount("bmr: firewall rules restored"), 1) << log();
  EXPECT_TRUE(readFile(root_ / "bin" / "netsh.ran").ends_with("firewall.wfw\n"));
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(StateRestore, CancelWhileAToolRunsStopsItAndTheRest) {
  installTools({"bcdedit", "certutil", "netsh"});
  // Makes the fake bcdedit hang after logging its call. reg is not installed, so bcdedit is the
  // first tool to appear in the log.
  env_.Set("FAKE_HANG", "bcdedit");
  storeCapture({{"firewall_rules", "firewall/rules.wfw", "firewall policy"}});
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    // Waits until a tool has logged its start, so the cancel lands while it is running. The wait
    // ends after 3000 steps of 10 ms, about 30 seconds, and cancels anyway, so the test cannot
    // hang if no tool starts.
    for (int i = 0; i < 3000 && toolNames().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cancel();
  });
  auto out = apply(ctx);
  // The thread uses this test's locals and must be joined before they go; destroying a joinable
  // std::thread ends the program.
  canceller.join();
  EXPECT_FALSE(out.Err);
  EXPECT_FALSE(out.Applied);
  // certutil and netsh are installed and would have logged a call, so their absence shows that the
  // cancel stopped the rest.
  EXPECT_EQ(toolNames(), (std::vector<std::string>{"bcdedit"}));
  EXPECT_EQ(logCount("bmr: system state restore stopped"), 1) << log();
  EXPECT_TRUE(tmpEmpty());
}

// Counts .inf files exactly one folder down, and falls back to the top level only when that gives
// none. With z.inf, a/x.inf and a/y.inf the result is 2, since z.inf is left out. With z.inf,
// w.INF and b/c/y.inf it is also 2: the file two levels down never counts, and the extension
// matches in either case.
TEST(DriverPackages, CountOneFolderLevelElseTheTop) {
  struct Case {
    const char* what;
    std::vector<std::string> files;
    int want;
  } cases[] = {
      {"none", {}, 0},
      {"only the first level counts", {"a/x.inf", "b/c/y.inf"}, 1},
      {"top level when no sub-folder has one", {"z.inf", "w.INF", "notes.txt", "b/c/y.inf"}, 2},
      {"the top is not counted beside sub-folders", {"z.inf", "a/x.inf", "a/y.inf"}, 2},
      {"other files are no packages", {"a/x.sys", "a/x.cat", "a/x.inf.bak"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path dir = platform::uniqueTempName(fs::temp_directory_path(), "driver-count-*");
    fs::create_directories(dir);
    // The content is the same for every file, so the count can depend only on names and places.
    for (const auto& f : c.files) writeFile(dir / f, "x");
    EXPECT_EQ(countDriverPackages(dir.string()), c.want);
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace orvane::bmr
