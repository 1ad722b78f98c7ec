// Platform functions built only on the per-platform primitives.
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/crypto.h"
#include "platform/fspath.h"
#include "platform/platform.h"
#include "platform/sysinfo.h"

namespace orvane::platform {

Digest sha256(std::string_view data) {
  Sha256 h;
  h.Update(data.data(), data.size());
  return h.Final();
}

Md5Digest md5(std::string_view data) {
  Md5 h;
  h.Update(data.data(), data.size());
  return h.Final();
}

Digest hmacSha256(std::string_view key, std::string_view data) {
  HmacSha256 h(key);
  h.Update(data);
  return h.Final();
}

std::filesystem::path uniqueTempName(const std::filesystem::path& dir, const std::string& pattern) {
  uint64_t r = 0;
  auto bytes = randomBytes(sizeof r);
  if (bytes.ok()) {
    std::memcpy(&r, bytes->data(), sizeof r);
  } else {
    // No random source: fall back to values that differ between calls.
    static std::atomic<uint64_t> counter{0};
    r = (static_cast<uint64_t>(processId()) << 32) ^
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (++counter * 0x9E3779B97F4A7C15ull);
  }
  std::string random = std::to_string(r);
  std::string name;
  auto star = pattern.rfind('*');
  if (star == std::string::npos) {
    name = pattern + random;
  } else {
    name = pattern.substr(0, star) + random + pattern.substr(star + 1);
  }
  std::filesystem::path base = dir;
  if (base.empty()) {
    std::error_code ec;
    base = std::filesystem::temp_directory_path(ec);
#ifdef _WIN32
    if (ec) base = fsPath(getEnv("TEMP").value_or("C:\\Windows\\Temp"));
#else
    if (ec) base = "/tmp";
#endif
  }
  return base / fsPath(name);
}

Result<std::string> makePrivateTempDir(const std::string& pattern) {
  Error made;
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::u8string u8 = uniqueTempName("", pattern).u8string();
    std::string dir(u8.begin(), u8.end());
    made = makePrivateDir(dir);
    if (!made) return dir;
  }
  return made;
}

}  // namespace orvane::platform
