/*
 * Checks file operations that are confined to a root folder, on a real directory tree with
 * symbolic links that lead out of it. The fixture puts a victim file beside the root, and the
 * tests try to reach it through folders, file names and renames, then verify that it is unchanged.
 * ConfinedDir::Open yields the held folder on which the later calls work by bare name. The
 * remaining tests need no links: they cover splitting a path into components below a root, and
 * comparing file times across file systems of different precision.
 */
#include "platform/confined.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/dirs.h"
#include "platform/filetime.h"
#include "platform/platform.h"
#include "testutil/files.h"

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using testutil::readFile;
using testutil::writeFile;

// A root folder with an "outside" folder beside it that links below the root
// point into; everything outside must stay as it was.
class ConfinedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = uniqueTempName(fs::temp_directory_path(), "orvane-confined-*");
    root_ = base_ / "root";
    outside_ = base_ / "outside";
    fs::create_directories(root_);
    writeFile(outside_ / "victim.txt", "precious");
    std::error_code ec;
    // Creating links can need a privilege, notably on Windows, so one is tried first and the test
    // is skipped if that fails. TearDown still runs after a skip and removes the folder.
    fs::create_directory_symlink(outside_, base_ / "probe", ec);
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
    fs::remove(base_ / "probe");
  }
  void TearDown() override { removeAll(base_.string()); }

  // Compares the full recursive listing, so a stray file or folder created outside fails the test
  // just as a changed victim does.
  void expectOutsideUntouched() {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(outside_)) {
      names.push_back(e.path().lexically_relative(outside_).string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"victim.txt"});
    EXPECT_EQ(readFile(outside_ / "victim.txt"), "precious");
  }

  fs::path base_, root_, outside_;
};

TEST_F(ConfinedTest, FoldersBelowTheRootAreNeverEnteredThroughALink) {
  fs::create_directories(root_ / "a");
  fs::create_directory_symlink(outside_, root_ / "a" / "link");
  writeFile(root_ / "a" / "file", "x");
  // A link is refused both in the middle of the path and as its last component, and the message
  // names the link itself and not the requested folder. The ".." row starts with the root's text
  // but resolves to the folder beside it.
  struct Case {
    fs::path dir;
    std::string error;  // empty: opens
  } cases[] = {
      {root_ / "a" / "link" / "new", (root_ / "a" / "link").string() + ": is a link, not followed"},
      {root_ / "a" / "link", (root_ / "a" / "link").string() + ": is a link, not followed"},
      {root_ / "a" / "file" / "x", (root_ / "a" / "file").string() + ": not a directory"},
      {base_ / "elsewhere", "is not below"},
      {root_ / ".." / "outside", "is not below"},
      {root_ / "a" / "new" / "deeper", ""},
      {root_, ""},
  };
  // Opening with true creates missing folders, which is why the successful rows can be checked on
  // disk. It also makes the refusals meaningful: following the link would have left "new" in the
  // outside folder.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir.string());
    auto d = ConfinedDir::Open(root_.string(), c.dir.string(), true);
    if (c.error.empty()) {
      ASSERT_TRUE(d.ok()) << d.error().message();
      EXPECT_TRUE(fs::is_directory(c.dir));
    } else {
      ASSERT_FALSE(d.ok());
      EXPECT_NE(d.error().message().find(c.error), std::string::npos) << d.error().message();
    }
  }
  expectOutsideUntouched();

  // The root itself may be reached through a link.
  fs::create_directory_symlink(root_, base_ / "root-link");
  // Only the components below the root are checked for links; how the caller reaches the root is
  // its own affair.
  auto viaLink = ConfinedDir::Open((base_ / "root-link").string(),
                                   (base_ / "root-link" / "a" / "b").string(), true);
  ASSERT_TRUE(viaLink.ok()) << viaLink.error().message();
  EXPECT_TRUE(fs::is_directory(root_ / "a" / "b"));

  // Opening without creating finds missing folders missing.
  EXPECT_FALSE(ConfinedDir::Open(root_.string(), (root_ / "none").string(), false).ok());
  EXPECT_FALSE(fs::exists(root_ / "none"));
}

TEST_F(ConfinedTest, ALinkAtAFilesNameIsReplacedNeverWrittenThrough) {
  auto d = ConfinedDir::Open(root_.string(), root_.string(), false);
  ASSERT_TRUE(d.ok()) << d.error().message();
  const fs::path victim = outside_ / "victim.txt";
  // Taken before any operation, so that the later comparison reveals a time set through the link.
  const auto victimTime = fileModTime(victim.string());
  ASSERT_TRUE(victimTime.ok());

  // Create: the link goes, a file of ours takes its name.
  fs::create_symlink(victim, root_ / "created");
  auto w = d->Create("created");
  ASSERT_TRUE(w.ok()) << w.error().message();
  ASSERT_FALSE((*w)->Write("new content"));
  // The writer is closed before the content is read back, and its result is checked because an
  // error may surface only then.
  ASSERT_FALSE((*w)->Close());
  EXPECT_FALSE(fs::is_symlink(root_ / "created"));
  EXPECT_EQ(readFile(root_ / "created"), "new content");

  // MoveHere: a rename replaces the link itself.
  fs::create_symlink(victim, root_ / "moved");
  writeFile(base_ / "staged", "staged content");
  ASSERT_FALSE(d->MoveHere((base_ / "staged").string(), "moved"));
  EXPECT_FALSE(fs::is_symlink(root_ / "moved"));
  EXPECT_EQ(readFile(root_ / "moved"), "staged content");

  // Stat and SetModTime see the link, never its target.
  fs::create_symlink(victim, root_ / "link");
  auto st = d->Stat("link");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->kind, EntryInfo::Kind::Link);
  // The requested time lies in 2001, far from that of the freshly written victim, so following the
  // link would show in the comparison below.
  Error e = d->SetModTime("link", system_clock::time_point(std::chrono::seconds(1000000000)));
  EXPECT_NE(e.message().find("is a link, not followed"), std::string::npos) << e.message();
  EXPECT_EQ(*fileModTime(victim.string()), *victimTime);

  // Remove takes the link away, not what it points to; a folder stays.
  ASSERT_FALSE(d->Remove("link"));
  // symlink_status looks at the entry itself, whereas exists() on the path would follow a link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "link")));
  EXPECT_FALSE(d->Remove("link")) << "nothing there is no error";
  fs::create_directory(root_ / "folder");
  EXPECT_TRUE(d->Remove("folder"));
  EXPECT_FALSE(d->Create("folder").ok());
  EXPECT_TRUE(fs::is_directory(root_ / "folder"));

  // A name must be a single component. The last one has an explicit length of 5 because a plain
  // literal would be cut at the NUL and become the valid name "nul".
  for (const std::string& name :
       std::vector<std::string>{"", ".", "..", "a/b", std::string("nul\0x", 5)}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(d->Create(name).ok());
    EXPECT_TRUE(d->Remove(name));
  }
  expectOutsideUntouched();
}

// CreateNew is for names of one's own: anything already there stays and
// fails it. Rename moves within the held folder and replaces a link at the
// new name, never its target.
TEST_F(ConfinedTest, CreateNewReplacesNothingAndRenameStaysInTheFolder) {
  auto d = ConfinedDir::Open(root_.string(), root_.string(), false);
  ASSERT_TRUE(d.ok()) << d.error().message();
  writeFile(root_ / "file", "kept");
  fs::create_directory(root_ / "folder");
  fs::create_symlink(outside_ / "victim.txt", root_ / "link");
  // The target does not exist, so a check that followed the link would find the name free, and
  // creating through it would make absent.txt in the outside folder.
  fs::create_symlink(outside_ / "absent.txt", root_ / "dangling");
  for (const char* taken : {"file", "folder", "link", "dangling"}) {
    SCOPED_TRACE(taken);
    EXPECT_FALSE(d->CreateNew(taken).ok());
  }
  EXPECT_EQ(readFile(root_ / "file"), "kept");
  EXPECT_TRUE(fs::is_directory(root_ / "folder"));
  EXPECT_TRUE(fs::is_symlink(root_ / "link"));
  EXPECT_TRUE(fs::is_symlink(root_ / "dangling"));

  auto w = d->CreateNew("fresh");
  ASSERT_TRUE(w.ok()) << w.error().message();
  ASSERT_FALSE((*w)->Write("fresh content"));
  ASSERT_FALSE((*w)->Close());
  // The content arrives under the new name and the link is gone, while the victim keeps its own
  // content, as the last check confirms.
  ASSERT_FALSE(d->Rename("fresh", "link"));
  EXPECT_FALSE(fs::is_symlink(root_ / "link"));
  EXPECT_EQ(readFile(root_ / "link"), "fresh content");
  EXPECT_FALSE(fs::exists(root_ / "fresh"));
  EXPECT_TRUE(d->Rename("fresh", "again")) << "nothing to rename";
  // "link" is a regular file by now and a valid source, so the refusal is due to the new name.
  EXPECT_TRUE(d->Rename("link", "../escape"));
  expectOutsideUntouched();
}

TEST(ConfinedPaths, ComponentsBelowAndParent) {
#ifndef _WIN32
  // Components are compared whole and ".." is resolved first: "/rx/a" merely shares letters with
  // "/r", "/r/a/../../x" comes out as "/x", and "/r/../r/a" is back below the root as "a". In the
  // NUL row the last component differs from "..", yet a system call would stop at the NUL and read
  // it as "..".
  struct Case {
    std::string root, dir;
    std::vector<std::string> want;
    bool ok;
  } cases[] = {
      {"/r", "/r", {}, true},
      {"/r/", "/r/a//b/./c", {"a", "b", "c"}, true},
      {"/", "/a/b", {"a", "b"}, true},
      {"/r", "/rx/a", {}, false},
      {"/r", "/r/a/../../x", {}, false},
      {"/r", "/r/../r/a", {"a"}, true},
      {"/r", std::string("/r/..\0", 6), {}, false},
      {std::string("/r\0/x", 5), "/r/a", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root + " | " + c.dir);
    auto got = componentsBelow(c.root, c.dir);
    ASSERT_EQ(got.ok(), c.ok) << (got.ok() ? "" : got.error().message());
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    }
  }
  auto nul = componentsBelow("/r", std::string("/r/..\0", 6));
  EXPECT_EQ(nul.error().message(), "path holds a NUL character");
  // The root has no component left to serve as the file's name.
  EXPECT_FALSE(openParentBelow("/r", "/r", false).ok()) << "the root is not a file below it";
#endif
}

TEST(SameFileTime, EqualAtTheFileSystemsPrecision) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  // The second is odd on purpose: a 2 s clock cannot store it and gives 1700000000 when truncating
  // or 1700000002 when rounding up, and both must count as equal.
  const system_clock::time_point set(seconds(1700000001) + nanoseconds(123456789));
  // Casts to the clock's own tick, which differs between standard libraries.
  auto at = [](auto d) {
    return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(d));
  };
  struct Case {
    system_clock::time_point onDisk;
    bool same = false;
  } cases[] = {
      {set, true},
      {at(seconds(1700000001) + nanoseconds(123456700)), true},   // NTFS: 100 ns, floored
      {at(seconds(1700000001) + milliseconds(120)), true},        // exFAT: 10 ms
      {at(seconds(1700000001)), true},                            // 1 s, truncated
      {at(seconds(1700000000)), true},                            // FAT: 2 s, truncated
      {at(seconds(1700000002)), true},                            // FAT: 2 s, rounded up
      {at(seconds(1700000003)), false},                           // off every step
      {at(seconds(1699999998)), false},                           // another version
      {at(seconds(1700000001) + nanoseconds(123456788)), false},  // 1 ns off, fine clock
      {at(seconds(1700000001) + milliseconds(140)), false},       // beyond one 10 ms step
  };
  // A coarse time matches only as a neighbouring step of the exact one. At 10 ms, .123456789 lies
  // between .120 and .130, so .140 is a different time; a value ending in 788 ns fits no coarser
  // step and would have to match exactly.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.onDisk.time_since_epoch().count());
    EXPECT_EQ(sameFileTime(c.onDisk, set), c.same);
  }
}

}  // namespace
}  // namespace orvane::platform
