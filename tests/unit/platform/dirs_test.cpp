#include "platform/dirs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/platform.h"

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;

TEST(DirsTest, ReadDirSortsAndRemoveAllTakesEverything) {
  auto root = uniqueTempName("", "orvane-dirs-*");
  fs::create_directories(root / "b" / "deeper");
  for (const char* f : {"c.txt", "a.txt", "B.txt", "b/deeper/x"}) std::ofstream(root / f) << "x";
  fs::permissions(root / "a.txt", fs::perms::owner_read);  // read-only goes too
#ifndef _WIN32
  // Links are reported, not followed, and removing one leaves its target.
  auto outside = uniqueTempName("", "orvane-dirs-target-*");
  fs::create_directories(outside);
  std::ofstream(outside / "keep") << "x";
  fs::create_directory_symlink(outside, root / "link");
#endif

  auto entries = readDir(root.string());
  ASSERT_TRUE(entries.ok()) << entries.error().message();
  std::vector<std::string> names;
  for (const auto& e : *entries)
    names.push_back(e.name + (e.is_dir ? "/" : "") + (e.is_link ? "@" : ""));
#ifndef _WIN32
  EXPECT_EQ(names, (std::vector<std::string>{"B.txt", "a.txt", "b/", "c.txt", "link@"}));
#else
  EXPECT_EQ(names, (std::vector<std::string>{"B.txt", "a.txt", "b/", "c.txt"}));
#endif

  auto missing = readDir((root / "missing").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().message().starts_with("open " + (root / "missing").string() + ": "));

  ASSERT_FALSE(removeAll(root.string()));
  EXPECT_FALSE(fs::exists(root));
  EXPECT_FALSE(removeAll(root.string()));  // already gone
#ifndef _WIN32
  EXPECT_TRUE(fs::exists(outside / "keep"));
  fs::remove_all(outside);
#endif
}

}  // namespace
}  // namespace orvane::platform
