#include "platform/filetime.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/platform.h"

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

TEST(FileTimeTest, SetAndReadBackWithSubSecondPrecision) {
  auto dir = uniqueTempName("", "orvane-filetime-*");
  fs::create_directories(dir);
  auto file = dir / "f.txt";
  std::ofstream(file) << "x";

  // 100 ns steps are kept on every platform; times before 1970 too.
  const system_clock::time_point times[] = {
      system_clock::time_point(std::chrono::seconds(1614834367) +
                               std::chrono::nanoseconds(123456700)),
      system_clock::time_point(std::chrono::seconds(-86400 * 365) + std::chrono::microseconds(5)),
  };
  for (const auto& t : times) {
    ASSERT_FALSE(setFileModTime(file.string(), t));
    auto got = fileModTime(file.string());
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, t);
    ASSERT_FALSE(setFileModTime(dir.string(), t));  // folders too
    EXPECT_EQ(*fileModTime(dir.string()), t);
  }

  auto missing = (dir / "missing").string();
  auto r = fileModTime(missing);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("stat " + missing + ": ")) << r.error().message();
  EXPECT_TRUE(setFileModTime(missing, times[0]).message().starts_with("chtimes " + missing + ": "));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orvane::platform
