#include "core/duration.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace orvane {
namespace {

TEST(ParseDuration, Table) {
  struct Case {
    const char* text;
    int64_t ns;         // expected value when ok
    const char* error;  // expected error, or nullptr
  };
  const Case cases[] = {
      {"0", 0, nullptr},
      {"30s", 30'000'000'000, nullptr},
      {"10m", 600'000'000'000, nullptr},
      {"1h30m", 5'400'000'000'000, nullptr},
      {"1.5s", 1'500'000'000, nullptr},
      {".5s", 500'000'000, nullptr},
      {"250ms", 250'000'000, nullptr},
      {"3us", 3'000, nullptr},
      {"3\xC2\xB5s", 3'000, nullptr},
      {"-2m", -120'000'000'000, nullptr},
      {"2562047h47m16.854775807s", INT64_MAX, nullptr},
      {"", 0, "time: invalid duration \"\""},
      {"1", 0, "time: missing unit in duration \"1\""},
      {"5d", 0, "time: unknown unit \"d\" in duration \"5d\""},
      {"1.s.", 0, "time: invalid duration \"1.s.\""},
      {"2562048h", 0, "time: invalid duration \"2562048h\""},
      {"s", 0, "time: invalid duration \"s\""},
  };
  for (const auto& c : cases) {
    auto d = parseDuration(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(d.ok()) << c.text << ": " << d.error().message();
      EXPECT_EQ(d->count(), c.ns) << c.text;
    } else {
      ASSERT_FALSE(d.ok()) << c.text;
      EXPECT_EQ(d.error().message(), c.error) << c.text;
    }
  }
}

TEST(FormatDuration, Table) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    const char* out;
  } cases[] = {
      {nanoseconds(0), "0s"},       {nanoseconds(999), "999ns"}, {microseconds(1500), "1.5ms"},
      {milliseconds(1500), "1.5s"}, {minutes(30), "30m0s"},      {hours(1) + seconds(1), "1h0m1s"},
      {-seconds(2), "-2s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.out);
}

}  // namespace
}  // namespace orvane
