#include "hyperv/powershell.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::hyperv {
namespace {

// PowerShell's reading of a single-quoted string that starts at text[0]:
// any of ' U+2018 U+2019 U+201A U+201B ends it unless the next character is
// one of them as well, which then stands for itself. Returns the value and
// how many bytes the string took.
std::pair<std::string, size_t> readQuoted(const std::string& text) {
  auto quoteAt = [&](size_t i) -> size_t {  // length of a quote character at i, or 0
    if (i < text.size() && text[i] == '\'') return 1;
    if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
        static_cast<unsigned char>(text[i + 1]) == 0x80) {
      auto t = static_cast<unsigned char>(text[i + 2]);
      if (t >= 0x98 && t <= 0x9B) return 3;
    }
    return 0;
  };
  std::string value;
  size_t i = quoteAt(0);
  while (i < text.size()) {
    if (size_t q = quoteAt(i)) {
      size_t next = quoteAt(i + q);
      if (!next) return {value, i + q};
      value += text.substr(i + q, next);
      i += q + next;
      continue;
    }
    value += text[i++];
  }
  return {value, std::string::npos};  // never closed
}

TEST(EscapePSString, QuotedValueReadsBackWhole) {
  // Each value, quoted, must read back as itself and end exactly where the
  // quoting put the closing quote: nothing after it becomes script.
  const std::string lsq = "\u2018", rsq = "\u2019", low = "\u201a", rev = "\u201b";
  for (const std::string& value : {
           std::string("plain"),
           std::string("it's"),
           std::string("'; Stop-VM -Name * -Force; '"),
           lsq + "; Remove-VM -Name x -Force; " + lsq,
           "x" + rsq + "; calc; " + rsq,
           low + rev + "'" + rsq,
           std::string("$(Remove-Item C:\\ -Recurse)"),
           std::string("a`b`'c"),
           std::string("line1\nline2;\r\nline3"),
           std::string("''"),
           rsq,
       }) {
    std::string quoted = "'" + escapePSString(value) + "'";
    auto [read, used] = readQuoted(quoted);
    EXPECT_EQ(read, value) << quoted;
    EXPECT_EQ(used, quoted.size()) << quoted;
  }
}

TEST(EscapePSString, DoublesOnlyQuoteCharacters) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{
           {"it's", "it''s"},
           {"a\u2018b", "a\u2018\u2018b"},
           {"\u2019\u201a\u201b", "\u2019\u2019\u201a\u201a\u201b\u201b"},
           // Neighbours of the quote characters in UTF-8 stay single.
           {"\u2017\u201c\u201d", "\u2017\u201c\u201d"},
           {"$x `n; \"q\"", "$x `n; \"q\""},
           // A cut sequence at the end is left alone.
           {std::string("a\xE2\x80"), std::string("a\xE2\x80")},
       }) {
    EXPECT_EQ(escapePSString(c.in), c.want) << c.in;
  }
}

TEST(CheckSelectorName, RefusesPatternsAndNul) {
  struct Case {
    std::string value;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{
           {"web-01", true},
           {"it's (prod) $x;`", true},
           {"*", false},
           {"web?", false},
           {"web[12]", false},
           {"a]", false},
           {std::string("a\0b", 3), false},
       }) {
    EXPECT_EQ(checkSelectorName("vmName", c.value).ok(), c.ok) << c.value;
  }
  EXPECT_EQ(checkSelectorName("vmName", "db*").message(),
            "vmName \"db*\" holds a wildcard character (*, ?, [ or ])");
}

}  // namespace
}  // namespace orvane::hyperv
