// Times one LocalProvider transfer for bench/local_provider_large_file.sh:
//
//   orvane-bench-local-provider upload   BASE LOCAL KEY
//   orvane-bench-local-provider download BASE KEY LOCAL
//
// Prints "<op> <key> <bytes> <seconds> <MiB/s>" where bytes is the size of
// the plain file; exits 1 with the error text on failure.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "storage/local_provider.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s upload BASE LOCAL KEY | download BASE KEY LOCAL\n", argv[0]);
    return 2;
  }
  const std::string op = argv[1];
  orvane::storage::LocalProvider provider(argv[2]);
  std::string key, local;
  auto start = std::chrono::steady_clock::now();
  orvane::Error err;
  if (op == "upload") {
    local = argv[3];
    key = argv[4];
    err = provider.Upload(local, key);
  } else if (op == "download") {
    key = argv[3];
    local = argv[4];
    err = provider.Download(key, local);
  } else {
    std::fprintf(stderr, "unknown operation %s\n", op.c_str());
    return 2;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (err) {
    std::fprintf(stderr, "%s %s: %s\n", op.c_str(), key.c_str(), err.message().c_str());
    return 1;
  }
  std::error_code ec;
  auto bytes = std::filesystem::file_size(local, ec);
  std::printf("%s %s %llu %.3f %.1f\n", op.c_str(), key.c_str(),
              static_cast<unsigned long long>(bytes), secs,
              secs > 0 ? static_cast<double>(bytes) / (1024.0 * 1024.0) / secs : 0.0);
  return 0;
}
