#include "snapshot/fileops.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/hex.h"
#include "platform/crypto.h"
#include "platform/dirs.h"
#include "platform/platform.h"
#include "storage/local_provider.h"
#include "testutil/counting_provider.h"
#include "testutil/files.h"

namespace orvane::snapshot::fileops {
namespace {

namespace fs = std::filesystem;
using testutil::readFile;
using testutil::writeFile;

// A local store with one compressed object, a root folder to place it in
// and an "outside" folder that links below the root point into. Every case
// runs against the store as it is (it streams) and behind a provider that
// only downloads by name.
class PlaceDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = platform::uniqueTempName(fs::temp_directory_path(), "orvane-place-*");
    root_ = base_ / "root";
    outside_ = base_ / "outside";
    fs::create_directories(root_ / "sub");
    writeFile(outside_ / "victim.txt", "precious");
    store_ = std::make_shared<storage::LocalProvider>((base_ / "store").string());
    byName_ = std::make_shared<testutil::CountingProvider>(store_);
    writeFile(base_ / "object", kContent);
    ASSERT_FALSE(store_->Upload((base_ / "object").string(), kKey));
  }
  void TearDown() override { (void)platform::removeAll(base_.string()); }

  // The manifest entry of the stored object.
  static SnapshotFile entry() {
    SnapshotFile f;
    f.SourcePath = "/data/a.txt";
    f.BackupPath = kKey;
    f.Size = static_cast<int64_t>(kContent.size());
    f.ModTime = SysTime(std::chrono::seconds(1714557600));
    f.SHA256 = hexEncode(platform::sha256(kContent));
    return f;
  }

  std::vector<std::pair<const char*, storage::BackupProvider*>> providers() const {
    return {{"stream", store_.get()}, {"by name", byName_.get()}};
  }

  Error place(storage::BackupProvider& provider, const SnapshotFile& f,
              const Context* ctx = nullptr) {
    auto dir = platform::ConfinedDir::Open(root_.string(), (root_ / "sub").string(), false);
    if (!dir.ok()) return dir.error();
    return placeDownload(provider, f, *dir, "a.txt", ctx);
  }

  // Every entry below `dir`: file content, or "-> " and a link's target.
  static std::map<std::string, std::string> tree(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      std::string rel = e.path().lexically_relative(dir).generic_string();
      if (e.is_symlink()) {
        out[rel] = "-> " + fs::read_symlink(e.path()).string();
      } else if (e.is_regular_file()) {
        out[rel] = readFile(e.path());
      }
    }
    return out;
  }

  // Whether this system lets the test make file and folder links.
  bool linksWork() {
    std::error_code file, dir, ec;
    fs::create_symlink(outside_ / "victim.txt", base_ / "probe-file", file);
    fs::create_directory_symlink(outside_, base_ / "probe-dir", dir);
    fs::remove(base_ / "probe-file", ec);
    fs::remove(base_ / "probe-dir", ec);
    return !file && !dir;
  }

  void expectOutsideUntouched() {
    EXPECT_EQ(tree(outside_), (std::map<std::string, std::string>{{"victim.txt", "precious"}}));
  }

  static inline const std::string kContent = std::string(100000, 'x') + "end";
  static inline const std::string kKey = "snapshots/s/files/a.txt.gz";
  fs::path base_, root_, outside_;
  std::shared_ptr<storage::LocalProvider> store_;
  std::shared_ptr<testutil::CountingProvider> byName_;
};

TEST_F(PlaceDownloadTest, WholeContentReplacesTheTargetWithItsTime) {
  for (auto [how, provider] : providers()) {
    SCOPED_TRACE(how);
    writeFile(root_ / "sub" / "a.txt", "older");
    ASSERT_FALSE(place(*provider, entry()));
    EXPECT_EQ(tree(root_), (std::map<std::string, std::string>{{"sub/a.txt", kContent}}));
    auto t = platform::fileModTime((root_ / "sub" / "a.txt").string());
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(std::chrono::time_point_cast<std::chrono::seconds>(*t),
              std::chrono::time_point_cast<std::chrono::seconds>(entry().ModTime));

    // Without a recorded digest or time the content is placed all the same.
    SnapshotFile bare = entry();
    bare.SHA256.clear();
    bare.ModTime = SysTime{};
    fs::remove(root_ / "sub" / "a.txt");
    ASSERT_FALSE(place(*provider, bare));
    EXPECT_EQ(tree(root_), (std::map<std::string, std::string>{{"sub/a.txt", kContent}}));
  }
}

// Whatever goes wrong, the target keeps what it held and no temporary file
// is left beside it.
TEST_F(PlaceDownloadTest, AFailedFileLeavesTheTargetAndNothingElse) {
  SnapshotFile wrongDigest = entry();
  wrongDigest.SHA256 = hexEncode(platform::sha256("something else"));
  SnapshotFile missing = entry();
  missing.BackupPath = "snapshots/s/files/missing.gz";
  SnapshotFile nulKey = entry();
  nulKey.BackupPath = std::string("snapshots/s/files/a\0b", 21);
  struct Case {
    const char* what;
    SnapshotFile f;
    std::string error;  // part of the error text
  };
  const std::vector<Case> cases = {
      {"checksum", wrongDigest, "checksum mismatch: stored " + wrongDigest.SHA256},
      {"missing object", missing, "failed to open source file"},
      {"NUL in the key", nulKey, "backup path holds a NUL character"},
  };
  for (auto [how, provider] : providers()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(how) + ": " + c.what);
      writeFile(root_ / "sub" / "a.txt", "older");
      Error e = place(*provider, c.f);
      ASSERT_TRUE(e);
      EXPECT_NE(e.message().find(c.error), std::string::npos) << e.message();
      EXPECT_EQ(tree(root_), (std::map<std::string, std::string>{{"sub/a.txt", "older"}}));
    }
  }
}

TEST_F(PlaceDownloadTest, ALinkAtTheTargetIsReplacedNeverWrittenThrough) {
  if (!linksWork()) GTEST_SKIP() << "no symbolic links here";
  for (auto [how, provider] : providers()) {
    SCOPED_TRACE(how);
    fs::remove(root_ / "sub" / "a.txt");
    fs::create_symlink(outside_ / "victim.txt", root_ / "sub" / "a.txt");
    ASSERT_FALSE(place(*provider, entry()));
    EXPECT_EQ(tree(root_), (std::map<std::string, std::string>{{"sub/a.txt", kContent}}));
    expectOutsideUntouched();
  }
}

// The folder is held open: swapped for a link to elsewhere after it was
// opened, the content still lands in the folder that was opened.
TEST_F(PlaceDownloadTest, AParentSwappedForALinkIsNotFollowed) {
#ifdef _WIN32
  GTEST_SKIP() << "held folders cannot be renamed on Windows";
#endif
  if (!linksWork()) GTEST_SKIP() << "no symbolic links here";
  for (auto [how, provider] : providers()) {
    SCOPED_TRACE(how);
    fs::create_directories(root_ / "sub");
    auto dir = platform::ConfinedDir::Open(root_.string(), (root_ / "sub").string(), false);
    ASSERT_TRUE(dir.ok()) << dir.error().message();
    fs::rename(root_ / "sub", root_ / "held");
    fs::create_directory_symlink(outside_, root_ / "sub");
    ASSERT_FALSE(placeDownload(*provider, entry(), *dir, "a.txt"));
    EXPECT_EQ(tree(root_), (std::map<std::string, std::string>{
                               {"held/a.txt", kContent}, {"sub", "-> " + outside_.string()}}));
    expectOutsideUntouched();
    fs::remove(root_ / "sub");
    fs::remove_all(root_ / "held");
  }
}

// A done context ends the placement before anything is placed, whether the
// content streams (seen at its first block) or arrived by name.
TEST_F(PlaceDownloadTest, ADoneContextPlacesNothing) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  for (auto [how, provider] : providers()) {
    SCOPED_TRACE(how);
    writeFile(root_ / "sub" / "a.txt", "older");
    EXPECT_TRUE(place(*provider, entry(), &ctx).same(kErrPlacementStopped));
    EXPECT_EQ(tree(root_), (std::map<std::string, std::string>{{"sub/a.txt", "older"}}));
  }
  // Without a context to watch, the same placement goes through.
  EXPECT_FALSE(place(*store_, entry()));
}

}  // namespace
}  // namespace orvane::snapshot::fileops
