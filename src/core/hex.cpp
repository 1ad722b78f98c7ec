#include "core/hex.h"

#include <fmt/format.h>

#include "core/quote.h"

namespace orvane {

std::string hexEncode(const void* data, size_t n) {
  static const char digits[] = "0123456789abcdef";
  const auto* p = static_cast<const uint8_t*>(data);
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 0xf];
  }
  return out;
}

namespace {
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "encoding/hex: invalid byte: U+0067 'g'": the byte as a code point, then
// the character itself in single quotes when it is printable.
Error invalidByte(char c) {
  auto r = static_cast<unsigned char>(c);
  std::string text = fmt::format("encoding/hex: invalid byte: U+{:04X}", static_cast<unsigned>(r));
  if (isPrintable(r)) {
    text += " '";
    if (r < 0x80) {
      text += static_cast<char>(r);
    } else {
      text += static_cast<char>(0xC0 | (r >> 6));
      text += static_cast<char>(0x80 | (r & 0x3F));
    }
    text += '\'';
  }
  return Error::New(std::move(text));
}
}  // namespace

Result<std::string> hexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    int hi = nibble(text[i]);
    int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return invalidByte(hi < 0 ? text[i] : text[i + 1]);
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  if (i < text.size()) {
    if (nibble(text[i]) < 0) return invalidByte(text[i]);
    return Error::New("encoding/hex: odd length hex string");
  }
  return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

}  // namespace orvane
