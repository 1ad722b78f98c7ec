// Storing a snapshot's files several at once: the manifest keeps the list's
// order, failures and stops behave as with one upload at a time.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/hex.h"
#include "platform/crypto.h"
#include "platform/platform.h"
#include "platform/sysinfo.h"
#include "snapshot/store.h"
#include "storage/local_provider.h"
#include "testutil/files.h"
#include "testutil/slow_provider.h"

namespace orvane::snapshot {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

class ConcurrentStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = platform::uniqueTempName(fs::temp_directory_path(), "concurrent-store-*");
    fs::create_directories(root_ / "src");
    fs::create_directories(root_ / "tmp");
    fs::create_directories(root_ / "store");
    // Temporary manifests go to a private folder, so the test sees each one
    // removed.
    oldTmp_ = platform::getEnv("TMPDIR");
    platform::setEnv("TMPDIR", (root_ / "tmp").string());
  }
  void TearDown() override {
    if (oldTmp_) {
      platform::setEnv("TMPDIR", *oldTmp_);
    } else {
      platform::unsetEnv("TMPDIR");
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::shared_ptr<testutil::SlowProvider> slow(bool cancellable) {
    return std::make_shared<testutil::SlowProvider>(
        std::make_shared<storage::LocalProvider>((root_ / "store").string()), cancellable);
  }

  // Files f00, f01, ... with distinct contents.
  std::vector<BackupFile> sources(int n) {
    std::vector<BackupFile> out;
    for (int i = 0; i < n; ++i) {
      std::string name = fmt::format("f{:02}", i);
      std::string content = "content of " + name + std::string(static_cast<size_t>(i), '<');
      testutil::writeFile(root_ / "src" / name, content);
      BackupFile f;
      f.sourcePath = (root_ / "src" / name).string();
      f.snapshotPath = "path_0/" + name;
      f.size = static_cast<int64_t>(content.size());
      f.modTime = SysTime(std::chrono::seconds(1700000000 + i));
      out.push_back(f);
    }
    return out;
  }

  std::vector<std::string> storedKeys() {
    auto keys = storage::LocalProvider((root_ / "store").string()).List("snapshots");
    EXPECT_TRUE(keys.ok());
    return keys.ok() ? *keys : std::vector<std::string>{};
  }

  std::string storedManifestText(const std::string& id) {
    fs::path out = root_ / "manifest-copy.json";
    EXPECT_FALSE(
        storage::LocalProvider((root_ / "store").string()).Download(manifestKey(id), out.string()));
    return testutil::readFile(out);
  }

  size_t tempFiles() {
    return static_cast<size_t>(std::distance(fs::directory_iterator(root_ / "tmp"), {}));
  }

  fs::path root_;
  std::optional<std::string> oldTmp_;
};

// The first file is the slowest and later ones finish before earlier ones,
// one in the middle fails: the manifest lists the others in list order,
// with their checksums, in the bytes writeManifest gives.
TEST_F(ConcurrentStoreTest, ManifestKeepsListOrderAroundAFailure) {
  for (int concurrency : {1, 4}) {
    SCOPED_TRACE(concurrency);
    fs::remove_all(root_ / "store");
    auto files = sources(12);
    auto p = slow(true);
    p->delay = [](const std::string& key) {
      if (key.ends_with("f00.gz")) return milliseconds(200);
      return milliseconds(key.ends_with("f01.gz") ? 60 : 5);
    };
    p->fails = [](const std::string& key) { return key.ends_with("f05.gz"); };

    StoreOptions options;
    options.concurrency = concurrency;
    options.keepFiles = false;
    auto out =
        storeSnapshotFiles(Context::Background(), p, BackupFileVector(files), "base-id", options);
    ASSERT_FALSE(out.err) << out.err.message();
    ASSERT_TRUE(out.snapshot);
    EXPECT_TRUE(out.snapshot->Files.empty());
    EXPECT_EQ(out.failed, std::vector<size_t>{5});

    std::string text = storedManifestText(out.snapshot->ID);
    auto stored = decodeManifest(text);
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(encodeManifest(*stored), text);
    std::ostringstream local;
    ASSERT_FALSE(out.manifest->copyJsonTo(local));
    EXPECT_EQ(local.str() + "\n", text);
    EXPECT_EQ(out.manifest->fileCount(), 11u);

    std::vector<std::string> want;
    int64_t size = 0;
    for (size_t i = 0; i < files.size(); ++i) {
      if (i != 5) want.push_back(files[i].sourcePath), size += files[i].size;
    }
    std::vector<std::string> got;
    for (const auto& f : stored->Files) {
      got.push_back(f.SourcePath);
      auto digest = platform::sha256File(f.SourcePath);
      ASSERT_TRUE(digest.ok());
      EXPECT_EQ(f.SHA256, hexEncode(*digest)) << f.SourcePath;
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(stored->Size, size);
    EXPECT_EQ(out.snapshot->Size, size);
    EXPECT_EQ(stored->BaseSnapshotID, "base-id");
    if (concurrency == 1) {
      EXPECT_EQ(p->maxInFlight(), 1);
    } else {
      EXPECT_GT(p->maxInFlight(), 1);
      EXPECT_LE(p->maxInFlight(), concurrency);
    }
  }
}

// A stop while uploads are in flight ends the run as stopped and leaves
// nothing in the store, also when the provider's uploads cannot be cut
// short and finish after the stop.
TEST_F(ConcurrentStoreTest, StopMidwayLeavesNothingBehind) {
  for (bool cancellable : {true, false}) {
    SCOPED_TRACE(cancellable ? "cancellable uploads" : "uploads that run to their end");
    fs::remove_all(root_ / "store");
    auto files = sources(30);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    auto p = slow(cancellable);
    p->delay = [](const std::string&) { return milliseconds(20); };
    p->onStart = [&, cancel = cancel](const std::string& key) {
      if (key.ends_with("f07.gz")) cancel();
    };
    StoreOptions options;
    options.concurrency = 4;
    auto out = storeSnapshotFiles(ctx, p, BackupFileVector(files), "", options);
    EXPECT_TRUE(out.err.same(kErrBackupStopped)) << out.err.message();
    EXPECT_FALSE(out.snapshot);
    EXPECT_LT(p->started().size(), files.size());
    EXPECT_EQ(storedKeys(), std::vector<std::string>{});
    EXPECT_EQ(tempFiles(), 0u);
  }
}

TEST_F(ConcurrentStoreTest, ConcurrencyForLocalStoreFollowsUsableProcessors) {
  // The processors this process may run on: fewer than the machine's when
  // it is pinned (as the benchmarks pin it).
  int threads = static_cast<int>(platform::usableCpus());
  ASSERT_GE(threads, 1);
  ASSERT_LE(threads, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  storage::LocalProvider local((root_ / "store").string());
  auto cloud = slow(true);
  struct Case {
    int64_t setting;
    int local;
    int cloud;
  };
  for (const auto& c : {Case{1, 1, 1}, Case{8, std::min(8, threads), 8}, Case{0, 1, 1},
                        Case{1000, std::min(64, threads), 64}}) {
    SCOPED_TRACE(c.setting);
    EXPECT_EQ(uploadConcurrencyFor(local, c.setting), c.local);
    EXPECT_EQ(uploadConcurrencyFor(*cloud, c.setting), c.cloud);
  }
}

}  // namespace
}  // namespace orvane::snapshot
