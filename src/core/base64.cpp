#include "core/base64.h"

#include <array>
#include <cstdint>

namespace orvane {

namespace {

constexpr std::string_view kStd =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encodeWith(std::string_view data, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (static_cast<uint32_t>(static_cast<uint8_t>(data[i])) << 16) |
                 (static_cast<uint32_t>(static_cast<uint8_t>(data[i + 1])) << 8) |
                 static_cast<uint8_t>(data[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(data[i])) << 16;
    if (rest == 2) v |= static_cast<uint32_t>(static_cast<uint8_t>(data[i + 1])) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(rest == 2 ? 1 : 2, '=');
  }
  return out;
}

}  // namespace

std::string base64Encode(std::string_view data) { return encodeWith(data, kStd, true); }

std::string base64URLEncode(std::string_view data) { return encodeWith(data, kURL, false); }

Result<std::string> base64Decode(std::string_view text) {
  static const std::array<int8_t, 256> table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (size_t i = 0; i < kStd.size(); ++i)
      t[static_cast<uint8_t>(kStd[i])] = static_cast<int8_t>(i);
    return t;
  }();
  auto value = [](char c) { return table[static_cast<uint8_t>(c)]; };
  auto bad = [](size_t at) { return errorf("illegal base64 data at input byte {}", at); };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  size_t i = 0;
  for (; i + 4 <= text.size(); i += 4) {
    uint32_t n = 0;
    int pads = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=' && k >= 2 && i + 4 == text.size()) {
        // Padding only at the very end, and only as "x=" or "==" tails.
        if (k == 2 && text[i + 3] != '=') return bad(i + 2);
        ++pads;
        n <<= 6;
        continue;
      }
      int8_t d = value(c);
      if (d < 0 || pads > 0) return bad(i + k);
      n = (n << 6) | static_cast<uint32_t>(d);
    }
    // Bits below the last whole byte must be zero, or two texts would decode
    // to the same bytes.
    if ((pads == 1 && (n & 0xFF) != 0) || (pads == 2 && (n & 0xFFFF) != 0)) {
      return bad(i + 3 - static_cast<size_t>(pads));
    }
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pads < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pads < 1) out += static_cast<char>(n & 0xFF);
  }
  if (i != text.size()) {
    // A cut-short final group: name its first bad byte, else its end.
    for (size_t k = i; k < text.size(); ++k) {
      if (value(text[k]) < 0) return bad(k);
    }
    return bad(text.size());
  }
  return out;
}

}  // namespace orvane
