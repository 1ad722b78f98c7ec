// How the cost of reading JSON from outside grows with its size: objects
// with many distinct keys (the shape that made the insertion-ordered
// document quadratic), long arrays of records (manifests) and frames of the
// largest size. Run by bench/json_parse_scaling.sh; prints one line per size
// and the ratio of the largest to the smallest cost per byte (about 1 when
// the cost is linear).
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/json.h"

namespace {

std::string wideObject(size_t keys) {
  std::string s = "{";
  for (size_t i = 0; i < keys; ++i) {
    if (i) s += ',';
    s += "\"key-" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return s + "}";
}

std::string recordArray(size_t n) {
  std::string s = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ',';
    s += R"({"sourcePath":"C:\\Data\\f)" + std::to_string(i) +
         R"(.txt","backupPath":"snapshots/s/files/path_0/f)" + std::to_string(i) +
         R"(.txt.gz","size":4096,"modTime":"2026-12-15T10:43:57.123456789+01:00"})";
  }
  return s + "]";
}

double secondsToParse(const std::string& text) {
  auto start = std::chrono::steady_clock::now();
  auto doc = orvane::parseJson(text);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!doc.ok()) {
    std::fprintf(stderr, "parse failed: %s\n", doc.error().message().c_str());
    std::exit(1);
  }
  return s;
}

void series(const char* name, std::string (*make)(size_t), const std::vector<size_t>& sizes) {
  double first = 0, last = 0;
  for (size_t n : sizes) {
    std::string text = make(n);
    double s = secondsToParse(text);
    double ns_per_byte = s * 1e9 / static_cast<double>(text.size());
    std::printf("%-14s n=%-8zu bytes=%-10zu %8.3f s  %6.1f ns/byte\n", name, n, text.size(), s,
                ns_per_byte);
    if (first == 0) first = ns_per_byte;
    last = ns_per_byte;
  }
  std::printf("%-14s cost per byte, largest / smallest: %.2f\n\n", name, last / first);
}

}  // namespace

int main() {
  // The largest wide object is about one 16 MiB frame.
  series("wide object", wideObject, {10000, 40000, 160000, 800000});
  series("record array", recordArray, {1000, 10000, 100000});
  return 0;
}
