#include "core/duration.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/quote.h"

namespace orvane {

namespace {
bool isDec(char c) { return c >= '0' && c <= '9'; }
}  // namespace

Result<std::chrono::nanoseconds> parseDuration(std::string_view orig) {
  auto invalid = [&] { return Error::New("time: invalid duration " + quote(orig)); };
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();

  struct Unit {
    std::string_view name;
    uint64_t ns;
  };
  static const Unit kUnits[] = {
      {"ns", 1},       {"us", 1000},         {"\xC2\xB5s", 1000},   {"\xCE\xBCs", 1000},
      {"ms", 1000000}, {"s", 1000000000ULL}, {"m", 60000000000ULL}, {"h", 3600000000000ULL},
  };

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDec(s[0]))) return invalid();
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDec(s[i]); ++i) {
      if (v > (kLimit - 1) / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction part: digits beyond what fits are dropped.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && isDec(s[j]); ++j) {
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();
    // Unit.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDec(s[u])) ++u;
    if (u == 0) return Error::New("time: missing unit in duration " + quote(orig));
    std::string_view name = s.substr(0, u);
    s.remove_prefix(u);
    const Unit* unit = nullptr;
    for (const auto& k : kUnits) {
      if (k.name == name) unit = &k;
    }
    if (unit == nullptr) {
      return Error::New("time: unknown unit " + quote(name) + " in duration " + quote(orig));
    }
    if (v > kLimit / unit->ns) return invalid();
    v *= unit->ns;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit->ns) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  if (neg) {
    return std::chrono::nanoseconds(total == kLimit ? std::numeric_limits<int64_t>::min()
                                                    : -static_cast<int64_t>(total));
  }
  if (total > kLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  auto frac = [](uint64_t v, int digits) {
    // v has `digits` implied fraction digits; trailing zeros dropped.
    std::string whole = std::to_string(v / static_cast<uint64_t>(std::pow(10, digits)));
    uint64_t rest = v % static_cast<uint64_t>(std::pow(10, digits));
    if (rest == 0) return whole;
    std::string f = fmt::format("{:0{}}", rest, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    return whole + "." + f;
  };
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    out = frac(u, 3) + "µs";
  } else if (u < 1000000000) {
    out = frac(u, 6) + "ms";
  } else {
    uint64_t secs = u / 1000000000;
    uint64_t nanos = u % 1000000000;
    uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
    if (h > 0) out += std::to_string(h) + "h";
    if (h > 0 || m > 0) out += std::to_string(m) + "m";
    out += frac(s * 1000000000 + nanos, 9) + "s";
  }
  return neg ? "-" + out : out;
}

}  // namespace orvane
