// CRC-32C (Castagnoli), the checksum cloud stores keep beside an object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orvane {

// Extends `crc` (0 to start) over `n` bytes.
uint32_t crc32cUpdate(uint32_t crc, const void* data, size_t n);

inline uint32_t crc32c(std::string_view data) { return crc32cUpdate(0, data.data(), data.size()); }

}  // namespace orvane
