#include "core/winpath.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::winpath {
namespace {

struct Pair {
  std::string in;
  std::string want;
};

TEST(WinPathTest, Clean) {
  const Pair cases[] = {
      {"", "."},
      {".", "."},
      {"..", ".."},
      {"abc", "abc"},
      {"abc/def//ghi/", R"(abc\def\ghi)"},
      {R"(abc\.\def\.)", R"(abc\def)"},
      {R"(abc\def\..\..)", "."},
      {R"(abc\def\..\..\..\ghi)", R"(..\ghi)"},
      {"../../abc", R"(..\..\abc)"},
      {"/", R"(\)"},
      {R"(\..\abc)", R"(\abc)"},
      {R"(\abc\def\..\..\..)", R"(\)"},
      {"C:", "C:."},
      {"C:x", "C:x"},
      {R"(C:\)", R"(C:\)"},
      {"C:/Data/./x/", R"(C:\Data\x)"},
      {R"(C:\Data\..\x)", R"(C:\x)"},
      {R"(C:\..\..\x)", R"(C:\x)"},
      {R"(c:abc\..\..\.\def)", R"(c:..\def)"},
      {R"(C:\Data\\\\a.txt)", R"(C:\Data\a.txt)"},
      {R"(\\srv\share)", R"(\\srv\share)"},
      {R"(\\srv\share\a\..\..)", R"(\\srv\share\)"},
      {R"(\\srv\share\a\..\..\..\b)", R"(\\srv\share\b)"},
      {"//srv/share/a/../b", R"(\\srv\share\b)"},
      {R"(\\.\C:\a\..\..\bar)", R"(\\.\C:\bar)"},
      {R"(\\?\C:\)", R"(\\?\C:\)"},
      {R"(\\.\UNC\srv\share\a\..\..)", R"(\\.\UNC\srv\share\)"},
      // Folding never makes a relative path gain a volume.
      {"a/../c:", R"(.\c:)"},
      {"a/../c:/a", R"(.\c:\a)"},
      {"a/../../c:", R"(..\c:)"},
      {"foo:bar", "foo:bar"},
      {"/a/../?"
       "?/a",
       R"(\.\??\a)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean(c.in), c.want) << c.in;
  }
}

TEST(WinPathTest, Join) {
  struct Case {
    std::vector<std::string_view> elems;
    std::string want;
  };
  const Case cases[] = {
      {{}, ""},
      {{"", ""}, ""},
      {{"", "a"}, "a"},
      {{"a", "", "b"}, R"(a\b)"},
      {{"directory", "file"}, R"(directory\file)"},
      {{R"(C:\Windows\)", "System32"}, R"(C:\Windows\System32)"},
      {{R"(C:\Data)", R"(..\x)"}, R"(C:\x)"},
      {{"C:", "a"}, "C:a"},
      {{"C:", "", "b"}, "C:b"},
      {{"C:", ""}, "C:."},
      {{"C:", R"(\a)"}, R"(C:\a)"},
      {{"C:a", "b"}, R"(C:a\b)"},
      {{R"(\\srv\share)", "foo"}, R"(\\srv\share\foo)"},
      {{"//srv/share", "foo/bar"}, R"(\\srv\share\foo\bar)"},
      {{R"(\)", "a", "b"}, R"(\a\b)"},
      // A separator-ended element does not turn the next one into UNC.
      {{R"(\)", R"(\\a\b)", "c"}, R"(\a\b\c)"},
      {{R"(\\)", "a", "b"}, R"(\\a\b)"},
      {{R"(a:\b\c)", R"(x\..\y:\..\..\z)"}, R"(a:\b\z)"},
      {{R"(\)", R"(??\a)"}, R"(\.\??\a)"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (auto e : c.elems) shown += std::string("[") + std::string(e) + "]";
    EXPECT_EQ(join(c.elems), c.want) << shown;
  }
}

TEST(WinPathTest, VolumeName) {
  const Pair cases[] = {
      {"", ""},
      {"x", ""},
      {R"(\x)", ""},
      {"C:", "C:"},
      {"c:/foo/bar", "c:"},
      {"C:x", "C:"},
      {R"(\\srv)", R"(\\srv)"},
      {R"(\\srv\)", R"(\\srv\)"},
      {R"(\\srv\share)", R"(\\srv\share)"},
      {R"(\\srv\share\x)", R"(\\srv\share)"},
      {"//srv/share//foo", R"(\\srv\share)"},
      {R"(\\\host\share)", R"(\\\host)"},
      {"//./NUL", R"(\\.\NUL)"},
      {"//./C:/a/b", R"(\\.\C:)"},
      {R"(\\?\C:\x)", R"(\\?\C:)"},
      {R"(\??\C:\x)", R"(\??\C:)"},
      {"//./UNC/host/share/a/b", R"(\\.\UNC\host\share)"},
      {"//./unc/host", R"(\\.\unc\host)"},
      {"//.", R"(\\.)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(volumeName(c.in), c.want) << c.in;
  }
}

TEST(WinPathTest, IsAbs) {
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {".", false},
      {"C:", false},
      {"C:x", false},
      {R"(C:x\y)", false},
      {R"(\)", false},
      {"/", false},
      {R"(\Windows)", false},
      {"c::", false},
      {R"(C:\)", true},
      {"C:/a/b", true},
      {R"(\\srv\share)", true},
      {R"(\\srv\share\x)", true},
      {"//srv/share/x", true},
      {R"(\\?\C:\x)", true},
      {R"(\??\C:\x)", true},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(isAbs(in), want) << in;
  }
}

TEST(WinPathTest, DirAndBase) {
  struct Case {
    std::string in;
    std::string dir;
    std::string base;
  };
  const Case cases[] = {
      {"", ".", "."},
      {".", ".", "."},
      {"a", ".", "a"},
      {R"(a\b\)", R"(a\b)", "b"},
      {R"(C:\)", R"(C:\)", R"(\)"},
      {"C:", "C:.", R"(\)"},
      {"C:x", "C:.", "x"},
      {R"(C:\Data\a.txt)", R"(C:\Data)", "a.txt"},
      {R"(C:\Data\..\x)", R"(C:\)", "x"},
      {"C:/Data/sub/f", R"(C:\Data\sub)", "f"},
      {R"(c:a\b)", "c:a", "b"},
      {R"(\\srv\share)", R"(\\srv\share)", R"(\)"},
      {R"(\\srv\share\)", R"(\\srv\share\)", R"(\)"},
      {R"(\\srv\share\a)", R"(\\srv\share\)", "a"},
      {R"(\\srv\share\a\b)", R"(\\srv\share\a)", "b"},
      {"////", R"(\\\\)", R"(\)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dir(c.in), c.dir) << c.in;
    EXPECT_EQ(base(c.in), c.base) << c.in;
  }
}

TEST(WinPathTest, SlashConversion) {
  EXPECT_EQ(toSlash(R"(C:\a\b/c)"), "C:/a/b/c");
  EXPECT_EQ(fromSlash("//srv/share/a"), R"(\\srv\share\a)");
  EXPECT_TRUE(isSeparator('/'));
  EXPECT_TRUE(isSeparator('\\'));
  EXPECT_FALSE(isSeparator(':'));
}

}  // namespace
}  // namespace orvane::winpath
