#include "core/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane {
namespace {

TEST(QuoteTest, EscapesLikeGoQuote) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"back\\slash \"quoted\" 'single'", R"("back\\slash \"quoted\" 'single'")"},
      {std::string("nul\0esc\x1b"
                   "del\x7f",
                   12),
       R"("nul\x00esc\x1bdel\x7f")"},
      {"h\xc3\xa9llo \xe4\xb8\x96\xe7\x95\x8c \xf0\x9f\x98\x80",
       "\"h\xc3\xa9llo \xe4\xb8\x96\xe7\x95\x8c \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is printable
      {"\xc2\x85", R"("\u0085")"},           // C1 control
      {"a\xc2\xa0"
       "b",
       R"("a\u00a0b")"},            // no-break space
      {"\xc2\xad", R"("\u00ad")"},  // soft hyphen
      {"\xe2\x80\x8b\xe2\x80\xa8\xe2\x80\xa9", R"("\u200b\u2028\u2029")"},
      {"\xe3\x80\x80\xef\xbb\xbf", R"("\u3000\ufeff")"},
      {"\xee\x80\x80\xef\xbf\xbe", R"("\ue000\ufffe")"},  // private use, noncharacter
      {"\xf3\xa0\x80\x81\xf4\x8f\xbf\xbf", R"("\U000e0001\U0010ffff")"},
      // Invalid UTF-8: each offending byte on its own.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},  // truncated sequence
      {"\xe4\xb8", R"("\xe4\xb8")"},
      {"\xc0\x80", R"("\xc0\x80")"},                  // overlong NUL
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},          // overlong slash
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xe4\xb8"
       "a",
       R"("\xe4\xb8a")"},  // resynchronises on ASCII
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.in), c.want) << "input bytes: " << c.in.size();
  }
}

TEST(QuoteTest, QuoteRuneUsesSingleQuotes) {
  struct Case {
    char32_t in;
    std::string want;
  };
  const Case cases[] = {
      {U'a', "'a'"},
      {U'\'', R"('\'')"},
      {U'"', R"('"')"},
      {U'\\', R"('\\')"},
      {U'\n', R"('\n')"},
      {U'\0', R"('\x00')"},
      {0x7F, R"('\x7f')"},
      {0xE9, "'\xc3\xa9'"},
      {0x2028, R"('\u2028')"},
      {0x1F600, "'\xf0\x9f\x98\x80'"},
      {0xF0000, R"('\U000f0000')"},
      // Not a Unicode scalar value: shown as the replacement character.
      {0xD800, "'\xef\xbf\xbd'"},
      {0x110000, "'\xef\xbf\xbd'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoteRune(c.in), c.want) << "U+" << std::hex << static_cast<uint32_t>(c.in);
  }
}

TEST(QuoteTest, IsPrintable) {
  const char32_t printable[] = {U' ',   U'~',   U'A',    0xA1,    0xE9,   0x0301,
                                0x4E16, 0xFFFD, 0x1F600, 0x20000, 0xE0100};
  const char32_t not_printable[] = {
      0x00,   0x1F,   0x7F,   0x85,   0x9F,    0xA0,     0xAD,    0x1680,  0x2000,  0x200B,
      0x200F, 0x2028, 0x2029, 0x202E, 0x2060,  0x3000,   0xD800,  0xDFFF,  0xE000,  0xF8FF,
      0xFDD0, 0xFEFF, 0xFFFE, 0xFFFF, 0x1FFFE, 0x10FFFF, 0xE0001, 0xF0000, 0x110000};
  for (char32_t r : printable) {
    EXPECT_TRUE(isPrintable(r)) << "U+" << std::hex << static_cast<uint32_t>(r);
  }
  for (char32_t r : not_printable) {
    EXPECT_FALSE(isPrintable(r)) << "U+" << std::hex << static_cast<uint32_t>(r);
  }
}

TEST(QuoteTest, DecodeUtf8AdvancesBySequenceOrOneByte) {
  const std::string s =
      "a\xe4\xb8\x96\xef\xbf\xbd\xf0\x9f\x98\x80\xe4\xb8"
      "b";
  struct Step {
    char32_t rune;
    bool valid;
    size_t next;
  };
  const Step steps[] = {
      {U'a', true, 1},     {0x4E16, true, 4},   {0xFFFD, true, 7}, {0x1F600, true, 11},
      {0xFFFD, false, 12}, {0xFFFD, false, 13}, {U'b', true, 14},
  };
  size_t i = 0;
  for (const auto& step : steps) {
    bool valid = !step.valid;
    EXPECT_EQ(decodeUtf8(s, i, valid), step.rune);
    EXPECT_EQ(valid, step.valid);
    EXPECT_EQ(i, step.next);
  }
}

}  // namespace
}  // namespace orvane
