#include "core/hex.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane {
namespace {

TEST(HexTest, EncodeIsLowerCase) {
  const std::string bytes("\x00\x01\xab\xff", 4);
  EXPECT_EQ(hexEncode(bytes), "0001abff");
  EXPECT_EQ(hexEncode(std::string()), "");
}

TEST(HexTest, DecodeAcceptsEitherCase) {
  const std::string want("\x00\x01\xab\xff", 4);
  for (const char* text : {"0001abff", "0001ABFF", "0001aBfF"}) {
    auto got = hexDecode(text);
    ASSERT_TRUE(got.ok()) << text << ": " << got.error().message();
    EXPECT_EQ(*got, want);
  }
  auto empty = hexDecode("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
}

TEST(HexTest, DecodeErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "encoding/hex: odd length hex string"},
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"g0", "encoding/hex: invalid byte: U+0067 'g'"},
      {"zz", "encoding/hex: invalid byte: U+007A 'z'"},
      // An invalid byte is reported before an odd length.
      {"abx", "encoding/hex: invalid byte: U+0078 'x'"},
      {"ab'0", "encoding/hex: invalid byte: U+0027 '''"},
      {"a ", "encoding/hex: invalid byte: U+0020 ' '"},
      // Characters that do not print are shown by code point only.
      {"a\n", "encoding/hex: invalid byte: U+000A"},
      {"\x85", "encoding/hex: invalid byte: U+0085"},
      {"\xe9", "encoding/hex: invalid byte: U+00E9 '\xc3\xa9'"},
  };
  for (const auto& [text, message] : cases) {
    auto got = hexDecode(text);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error().message(), message);
  }
}

TEST(HexTest, ConstantTimeEqual) {
  EXPECT_TRUE(constantTimeEqual("", ""));
  EXPECT_TRUE(constantTimeEqual(std::string("a\0b", 3), std::string("a\0b", 3)));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(constantTimeEqual("abc", "ab"));
  EXPECT_FALSE(constantTimeEqual("", "a"));
  EXPECT_FALSE(constantTimeEqual(std::string("\x80", 1), std::string("\x00", 1)));
}

}  // namespace
}  // namespace orvane
