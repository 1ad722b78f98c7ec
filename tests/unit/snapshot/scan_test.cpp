// The backup scan: which files it lists, in which order, and how it records
// their paths.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/filetime.h"
#include "platform/platform.h"
#include "snapshot/backup_job.h"
#include "testutil/files.h"

namespace orvane::snapshot {
namespace {

namespace fs = std::filesystem;

class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = platform::uniqueTempName(fs::temp_directory_path(), "scan-test-*");
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::string write(const std::string& rel, const std::string& content) {
    testutil::writeFile(root_ / rel, content);
    // The scan gives paths with the platform's own separators.
    return (root_ / rel).make_preferred().string();
  }

  struct Listed {
    std::string source;
    std::string snapshot;
    int64_t size;
    bool operator==(const Listed&) const = default;
  };
  static std::vector<Listed> listed(const std::vector<BackupFile>& files) {
    std::vector<Listed> out;
    for (const auto& f : files) out.push_back({f.sourcePath, f.snapshotPath, f.size});
    return out;
  }

  fs::path root_;
};

// Snapshot paths sort byte-wise across folder levels ("a.txt" before
// "a/b") and across roots ("path_1/" before "path_10/"); links are not
// followed; every file keeps its own source path and size.
TEST_F(ScanTest, ListsFilesInSnapshotPathOrder) {
  std::string tree = (root_ / "tree").string();
  std::string ab = write("tree/a/b", "bb");
  std::string atxt = write("tree/a.txt", "a");
  std::string deep = write("tree/a/c/d", "dddd");
  std::string z = write("tree/z", "");
#ifndef _WIN32  // links need a privilege on Windows (and wine has none)
  fs::create_symlink(root_ / "tree" / "a.txt", root_ / "tree" / "link");
  fs::create_directory_symlink(root_ / "tree" / "a", root_ / "tree" / "dirlink");
#endif

  std::vector<std::string> paths = {tree};
  std::vector<Listed> want = {{atxt, "path_0/a.txt", 1},
                              {ab, "path_0/a/b", 2},
                              {deep, "path_0/a/c/d", 4},
                              {z, "path_0/z", 0}};
  // Ten single-file roots after the tree: "path_10" sorts between
  // "path_1" and "path_2".
  std::vector<Listed> single;
  for (int i = 1; i <= 10; ++i) {
    std::string name = "single" + std::to_string(i);
    paths.push_back(write(name, std::string(static_cast<size_t>(i), 'x')));
    single.push_back({paths.back(), "path_" + std::to_string(i) + "/" + name, i});
  }
  want.push_back(single[0]);
  want.push_back(single[9]);
  for (int i = 1; i < 9; ++i) want.push_back(single[static_cast<size_t>(i)]);

  auto out = collectBackupFilesFromPaths(Context::Background(), paths, SysTime{});
  EXPECT_FALSE(out.err) << out.err.message();
  EXPECT_EQ(listed(out.files), want);

  auto compact = scanBackupFiles(Context::Background(), paths, SysTime{});
  ASSERT_EQ(compact.files->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    BackupFile f = compact.files->at(i);
    EXPECT_EQ((Listed{f.sourcePath, f.snapshotPath, f.size}), want[i]);
    auto t = platform::fileModTime(f.sourcePath);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(f.modTime, std::chrono::time_point_cast<std::chrono::nanoseconds>(*t));
  }
}

// Only files modified after `since`; unreadable roots are reported and the
// rest is still listed.
TEST_F(ScanTest, SinceAndMissingRoots) {
  std::string old_file = write("tree/old", "o");
  std::string new_file = write("tree/new", "n");
  SysTime since = SysTime(std::chrono::seconds(1700000000));
  ASSERT_FALSE(platform::setFileModTime(old_file, since));
  ASSERT_FALSE(platform::setFileModTime(new_file, since + std::chrono::seconds(1)));

  std::string missing = (root_ / "missing").string();
  auto out = collectBackupFilesFromPaths(Context::Background(),
                                         {(root_ / "tree").string(), missing, ""}, since);
  EXPECT_EQ(listed(out.files), (std::vector<Listed>{{new_file, "path_0/new", 1}}));
  ASSERT_TRUE(out.err);
  EXPECT_NE(out.err.message().find("failed to stat backup path " + missing), std::string::npos);
  EXPECT_NE(out.err.message().find("backup path at index 2 is empty"), std::string::npos);
}

#ifndef _WIN32
// A name holding a backslash maps to the same snapshot path as a folder and
// file of those names: the first one found (the folder's file, as "x" sorts
// before "x\y") is kept, the other skipped.
TEST_F(ScanTest, SameSnapshotPathKeepsTheFirstFound) {
  std::string nested = write("tree/x/y", "nested");
  std::string flat = write("tree/x\\y", "flat!!!");
  std::string other = write("tree/x\\z", "z");
  auto out =
      collectBackupFilesFromPaths(Context::Background(), {(root_ / "tree").string()}, SysTime{});
  EXPECT_FALSE(out.err);
  EXPECT_EQ(listed(out.files),
            (std::vector<Listed>{{nested, "path_0/x/y", 6}, {other, "path_0/x/z", 1}}));
}
#endif

}  // namespace
}  // namespace orvane::snapshot
