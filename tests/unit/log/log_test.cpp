/*
 * Checks the text of log records and the calls that produce them. The format tests pass a fixed
 * time and zone offset straight to the formatter, so whole lines can be compared. The sink test
 * swaps the process sink for a capture, logs through several entry points and then examines the
 * lines, whose times vary.
 */
#include "log/log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <vector>

namespace orvane::log {
namespace {

// Captures records written through the process sink.
class CapturedLog {
 public:
  CapturedLog() {
    // The sink holds a pointer to this object, so the destructor must take it out again. Each view
    // is copied into a string, as it need not outlive the call.
    SetSinkForTesting([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~CapturedLog() { SetSinkForTesting({}); }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(LogFormat, RecordLayout) {
  using namespace std::chrono;
  // 2026-12-15T02:43:41.123456789Z
  system_clock::time_point t{duration_cast<system_clock::duration>(
      sys_days{year{2026} / 12 / 15}.time_since_epoch() + hours(2) + minutes(43) + seconds(41) +
      nanoseconds(123456789))};
  // Fractions are cut to milliseconds and an empty component is left out. The second argument is
  // the zone offset in seconds: 3600 turns 02:43 into 03:43+01:00, and -19800 gives 21:13-05:30 on
  // the previous day.
  EXPECT_EQ(formatRecord(t, 0, Level::Info, "", "orvane-backup starting",
                         {{"version", "0.62.25"}, {"pid", 42}, {"platform", "windows"}}),
            "time=2026-12-15T02:43:41.123Z level=INFO msg=\"orvane-backup starting\" "
            "version=0.62.25 pid=42 platform=windows");
  EXPECT_EQ(formatRecord(t, 3600, Level::Warn, "config", "config validation",
                         {{"error", Error::New("unknown collector \"gpu\"")}}),
            "time=2026-12-15T03:43:41.123+01:00 level=WARN msg=\"config validation\" "
            "component=config error=\"unknown collector \\\"gpu\\\"\"");
  EXPECT_EQ(formatRecord(t, -5 * 3600 - 1800, Level::Error, "", "x", {{"ok", true}, {"d", 1.5}}),
            "time=2026-12-14T21:13:41.123-05:30 level=ERROR msg=x ok=true d=1.5");
}

TEST(LogFormat, TextQuotingRules) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"tab\there", "\"tab\\there\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"C:\\Data\\a.txt", "C:\\Data\\a.txt"},
      {"Grüße", "Grüße"},
      {"bad\xff", "\"bad\\xff\""},
      {"[backup]", "[backup]"},
  };
  // Spaces, equals signs, quotes, control characters and empty text force quoting, while a
  // backslash alone does not. Valid UTF-8 stays bare, but a stray byte is escaped.
  for (const auto& c : cases) EXPECT_EQ(renderText(c.in), c.out) << c.in;
}

TEST(LogSink, LevelsComponentsAndClassicLines) {
  CapturedLog cap;
  // Dropped at the default level, so four calls leave three lines.
  Debug("not shown", {{"k", 1}});
  L("config").Warn("config validation", {{"error", Error::New("bad")}});
  // The trailing newline must not reach the record.
  Line("[backup] backup manager stopped\n");
  Printf("[backup] stored {} files", 3);
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 3u);
  std::regex prefix(R"(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) )");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_search(l, prefix)) << l;
  EXPECT_NE(lines[0].find(" level=WARN msg=\"config validation\" component=config error=bad"),
            std::string::npos);
  EXPECT_TRUE(lines[1].ends_with(" level=INFO msg=\"[backup] backup manager stopped\""));
  EXPECT_TRUE(lines[2].ends_with(" level=INFO msg=\"[backup] stored 3 files\""));
}

}  // namespace
}  // namespace orvane::log
