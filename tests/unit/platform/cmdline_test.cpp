/*
 * Checks that argument vectors turned into a Windows command line come back unchanged when split
 * again. A splitter written here plays the receiving program, so the builder is tested against the
 * parsing rules as well as against fixed strings, first on chosen cases and then on random ones.
 * Further tests cover input that must be refused, the stricter rules for batch files, and reading
 * the process's own arguments as UTF-8.
 */
#include "platform/cmdline.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace orvane::platform {
namespace {

// How CommandLineToArgvW (and the C runtime) split a command line: the
// program name runs to the first blank outside quotes with no escapes; in
// the other arguments 2n backslashes before a quote give n and the quote
// delimits, 2n+1 give n and a literal quote, other backslashes are literal,
// and "" inside quotes is a literal quote.
std::vector<std::string> splitCommandLine(const std::string& line) {
  std::vector<std::string> out;
  const size_t n = line.size();
  size_t i = 0;
  std::string cur;
  bool quoted = false;
  for (; i < n && (quoted || (line[i] != ' ' && line[i] != '\t')); ++i) {
    if (line[i] == '"') {
      quoted = !quoted;
    } else {
      cur += line[i];
    }
  }
  out.push_back(cur);
  for (;;) {
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= n) return out;
    cur.clear();
    quoted = false;
    while (i < n && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      if (line[i] == '\\') {
        size_t slashes = 0;
        for (; i < n && line[i] == '\\'; ++i) ++slashes;
        // Backslashes matter only in front of a quote. Three of them and a quote give one
        // backslash and a literal quote; with an even count the quote is left unread, and the next
        // turn treats it as a delimiter.
        if (i < n && line[i] == '"') {
          cur.append(slashes / 2, '\\');
          if (slashes % 2 == 1) {
            cur += '"';
            ++i;
          }
        } else {
          cur.append(slashes, '\\');
        }
      } else if (line[i] == '"') {
        // A doubled quote adds one quote character and leaves the quoted state on.
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          cur += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        cur += line[i++];
      }
    }
    // Pushed even when empty, so that "" on the line yields an empty argument.
    out.push_back(cur);
  }
}

TEST(BuildCommandLineTest, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::vector<std::string> argv;
    std::string line;
  };
  const Case cases[] = {
      {{"prog", "a", "b"}, R"(prog a b)"},
      {{R"(C:\Program Files\x.exe)", "a b"}, R"("C:\Program Files\x.exe" "a b")"},
      {{"", "x"}, R"("" x)"},
      {{"p", ""}, R"(p "")"},
      {{"p", R"(a"b)"}, R"(p "a\"b")"},
      {{"p", R"(dir\)"}, R"(p dir\)"},
      {{"p", R"(dir with blank\)"}, R"(p "dir with blank\\")"},
      {{"p", R"(a\"b)"}, R"(p "a\\\"b")"},
      {{"p", R"(\\server\share\)"}, R"(p \\server\share\)"},
      {{"p", "&|<>^"}, R"(p &|<>^)"},
      {{"p", "tab\there"}, "p \"tab\there\""},
      {{R"(C:\dir\)", "x"}, R"(C:\dir\ x)"},
  };
  for (const auto& c : cases) {
    auto line = buildCommandLine(c.argv);
    ASSERT_TRUE(line.ok()) << line.error().message();
    EXPECT_EQ(*line, c.line);
    EXPECT_EQ(splitCommandLine(*line), c.argv) << *line;
  }
}

TEST(BuildCommandLineTest, RandomArgumentsSplitBackUnchanged) {
  const std::string alphabet[] = {"a", " ", "\t", "\"", "\\", "\\\\", "ü", "&", "^", "\n"};
  // The fixed seed repeats the same 2000 rounds on every run, so a failure can be reproduced.
  // Arguments have zero to six pieces, which includes empty ones and long runs of backslashes
  // before quotes or at the end.
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string> argv = {round % 2 ? "prog" : "C:\\Program Files\\prog.exe"};
    int count = static_cast<int>(rng() % 5);
    for (int a = 0; a < count; ++a) {
      std::string arg;
      int len = static_cast<int>(rng() % 7);
      for (int k = 0; k < len; ++k) arg += alphabet[rng() % std::size(alphabet)];
      argv.push_back(arg);
    }
    auto line = buildCommandLine(argv);
    ASSERT_TRUE(line.ok());
    ASSERT_EQ(splitCommandLine(*line), argv) << *line;
  }
}

TEST(BuildCommandLineTest, RefusesWhatCannotBeRepresented) {
  EXPECT_FALSE(buildCommandLine({}).ok());
  // The program name has no escape for a quote, so it cannot be expressed at all, whereas a later
  // argument can carry one.
  auto quote = buildCommandLine({"a\"b.exe", "x"});
  ASSERT_FALSE(quote.ok());
  EXPECT_EQ(quote.error().message(), "exec: program name \"a\\\"b.exe\" contains a double quote");
  auto nul = buildCommandLine({"p", std::string("a\0b", 3)});
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().message(), "exec: argument \"a\\x00b\" contains a NUL character");
}

TEST(BatchFileTest, DetectsBatchFilesAndRefusesInterpretedCharacters) {
  EXPECT_TRUE(isBatchFile(R"(C:\x\Run.BAT)"));
  EXPECT_TRUE(isBatchFile("tool.cmd"));
  EXPECT_FALSE(isBatchFile("tool.exe"));
  EXPECT_FALSE(isBatchFile("cmd"));

  EXPECT_FALSE(checkBatchArguments({"t.bat", "plain", "with blank", R"(C:\dir\)"}));
  // cmd.exe parses a batch file's arguments by its own rules and expands %PATH% even inside
  // quotes, so these characters are refused and not quoted.
  for (const char* bad : {"a&b", "a|b", "%PATH%", "a\"b", "^", "x>y", "!v!", "a\nb"}) {
    Error err = checkBatchArguments({"t.bat", "ok", bad});
    EXPECT_TRUE(err) << bad;
  }
  EXPECT_EQ(checkBatchArguments({"t.bat", "a&b"}).message(),
            "exec: argument \"a&b\" cannot be passed safely to a batch file");
  // The program name itself is not an argument cmd.exe parses as one.
  EXPECT_FALSE(checkBatchArguments({"a&b.bat"}));
}

TEST(ProcessArgumentsTest, OwnArgumentsAsUtf8) {
#ifdef _WIN32
  // Taken from the UTF-16 command line; argv is not consulted.
  auto args = processArguments(0, nullptr);
  ASSERT_FALSE(args.empty());
  EXPECT_TRUE(args[0].ends_with("orvane_unit_tests.exe")) << args[0];
#else
  // Writable arrays, since argv holds plain char pointers, with the customary null at the end.
  char a0[] = "prog", a1[] = "ü x";
  char* argv[] = {a0, a1, nullptr};
  EXPECT_EQ(processArguments(2, argv), (std::vector<std::string>{"prog", "ü x"}));
#endif
}

}  // namespace
}  // namespace orvane::platform
