#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace orvane {

// Lower-case hexadecimal.
std::string hexEncode(const void* data, size_t n);
template <typename C>
std::string hexEncode(const C& bytes) {
  return hexEncode(bytes.data(), bytes.size());
}

// Either letter case; odd length or a non-hex digit is an error
// ("encoding/hex: invalid byte: U+0067 'g'", "encoding/hex: odd length hex string").
Result<std::string> hexDecode(std::string_view text);

// Constant-time equality of two byte strings of any length.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace orvane
