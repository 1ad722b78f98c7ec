#include "platform/fspath.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/crypto.h"
#include "platform/dirs.h"
#include "platform/filetime.h"
#include "platform/platform.h"

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;

TEST(LongPathFormTest, AbsolutePathsTakeThePrefix) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(C:\a\b.txt)", R"(\\?\C:\a\b.txt)"},
      {R"(c:/a/./b/../c)", R"(\\?\c:\a\c)"},
      {R"(C:\a\\b\)", R"(\\?\C:\a\b)"},
      {R"(\\server\share\dir\f)", R"(\\?\UNC\server\share\dir\f)"},
      {R"(//server/share/x/../y)", R"(\\?\UNC\server\share\y)"},
      // Already in a device form, or not absolute: unchanged.
      {R"(\\?\C:\x\..\y)", R"(\\?\C:\x\..\y)"},
      {R"(\\?\UNC\s\sh\x)", R"(\\?\UNC\s\sh\x)"},
      {R"(\\.\pipe\orvane)", R"(\\.\pipe\orvane)"},
      {R"(relative\x)", R"(relative\x)"},
      {R"(C:drive-relative)", R"(C:drive-relative)"},
      {R"(\rooted\no\drive)", R"(\rooted\no\drive)"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(longPathForm(in), want) << in;
}

#ifndef _WIN32
TEST(FsPathTest, PosixPathsAreTakenAsGiven) {
  for (const std::string& p :
       {std::string("/a/b ü"), std::string("rel/x"), std::string(400, 'x')}) {
    EXPECT_EQ(fsPath(p), fs::path(p));
  }
}
#else
TEST(FsPathTest, LongWindowsPathsTakeThePrefix) {
  EXPECT_EQ(fsPath(R"(C:\short\ü.txt)").wstring(), L"C:\\short\\\u00fc.txt");
  std::string deep = R"(C:\base)";
  while (deep.size() < kLongPathThreshold) deep += R"(\segment)";
  EXPECT_EQ(fsPath(deep).wstring().substr(0, 8), L"\\\\?\\C:\\b");
  std::string relative = std::string(300, 'r');
  auto made = fsPath(relative).wstring();
  EXPECT_TRUE(made.starts_with(L"\\\\?\\")) << relative;
  EXPECT_TRUE(made.ends_with(std::wstring(300, L'r')));
}

// Folders and files far beyond MAX_PATH, written and read back through the
// platform's file operations.
TEST(FsPathTest, DeepTreeBeyondMaxPath) {
  const std::string base = uniqueTempName("", "orvane-deep-*").string();
  std::string dir = base;
  while (dir.size() < 320) dir += "\\" + std::string(40, 'd');
  std::error_code ec;
  fs::create_directories(fsPath(dir), ec);
  ASSERT_FALSE(ec) << ec.message();
  const std::string file = dir + "\\data.bin";
  ASSERT_GT(file.size(), 300u);
  {
    std::ofstream out(fsPath(file), std::ios::binary);
    out << "deep content";
    ASSERT_TRUE(out.good());
  }
  auto digest = sha256File(file);
  ASSERT_TRUE(digest.ok()) << digest.error().message();
  EXPECT_EQ(*digest, sha256("deep content"));
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1600000000));
  ASSERT_FALSE(setFileModTime(file, t));
  EXPECT_EQ(*fileModTime(file), t);
  // Walking the deep part lists what is there.
  auto entries = readDir(dir);
  ASSERT_TRUE(entries.ok()) << entries.error().message();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "data.bin");
  EXPECT_FALSE((*entries)[0].is_dir);

  ASSERT_FALSE(removeAll(base));
  EXPECT_FALSE(fs::exists(fsPath(base)));
}
#endif

}  // namespace
}  // namespace orvane::platform
