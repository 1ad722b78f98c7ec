// Whole-file reads and writes for tests.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <utility>

#include "platform/filetime.h"

namespace orvane::testutil {

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// `n` pseudo-random bytes, the same for the same seed.
inline std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// A file of `size` bytes (the same 1 MiB of randomBytes repeated) written
// without holding it in memory.
inline void writeSizedFile(const std::filesystem::path& p, int64_t size, unsigned seed) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  std::string block = randomBytes(1 << 20, seed);
  for (int64_t left = size; left > 0;) {
    auto n =
        static_cast<std::streamsize>(std::min<int64_t>(left, static_cast<int64_t>(block.size())));
    out.write(block.data(), n);
    left -= n;
  }
}

// Creates the parent folders; replaces an existing file.
inline void writeFile(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// Regular files below `root` by relative path: content and modification
// time in microseconds. Links are left out.
inline std::map<std::string, std::pair<std::string, int64_t>> filesWithTimes(
    const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::pair<std::string, int64_t>> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    if (!it->is_regular_file() || it->is_symlink()) continue;
    auto t = platform::fileModTime(it->path().string());
    out[fs::relative(it->path(), root).string()] = {
        readFile(it->path()),
        std::chrono::duration_cast<std::chrono::microseconds>(t->time_since_epoch()).count()};
  }
  return out;
}

}  // namespace orvane::testutil
