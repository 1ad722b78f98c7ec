// Base64 is plain arithmetic; it sits beside the hashes because the stores
// use it for keys and checksums.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/crypto.h"

namespace orvane::platform {

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

Md5Digest md5(std::string_view data) {
  Md5 h;
  h.Update(data.data(), data.size());
  return h.Final();
}

std::string base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += kBase64Alphabet[(v >> 6) & 63];
    out += kBase64Alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += kBase64Alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  auto bad = [](size_t at) { return errorf("illegal base64 data at input byte {}", at); };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  size_t i = 0;
  for (; i + 4 <= text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=' && k >= 2 && i + 4 == text.size()) {
        // Padding only at the very end, and only as "x=" or "==" tails.
        if (k == 2 && text[i + 3] != '=') return bad(i + 2);
        v[k] = 0;
        ++pad;
        continue;
      }
      v[k] = base64Value(c);
      if (v[k] < 0 || pad > 0) return bad(i + k);
    }
    uint32_t n = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                 (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    // Bits below the last whole byte must be zero, or two texts would decode
    // to the same bytes.
    if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0)) return bad(i + 3 - pad);
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  if (i != text.size()) {
    // A cut-short final group: name its first bad byte, else its end.
    for (size_t k = i; k < text.size(); ++k) {
      if (base64Value(text[k]) < 0) return bad(k);
    }
    return bad(text.size());
  }
  return out;
}

}  // namespace orvane::platform
