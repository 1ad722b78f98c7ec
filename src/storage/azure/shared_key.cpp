/*
 * Signs HTTP requests for the Blob service and supplies the date and URL helpers used along the
 * way. signRequest drives the work: it stamps the date and version headers, has stringToSign
 * flatten the request into one text, and puts the credential's HMAC of that text into
 * Authorization. The order matters, because the signature covers the x-ms-* headers, the URL and
 * the body length as they stand at that moment. A credential leaves Make with its key already
 * decoded, and signing only reads it, so no state is carried from one request to the next.
 */
#include "storage/azure/shared_key.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <utility>
#include <vector>

#include "core/ascii.h"
#include "core/base64.h"
#include "core/quote.h"
#include "platform/crypto.h"

namespace orvane::azure {

namespace {

// Indexed by weekday::c_encoding(), which counts Sunday as 0, so the order is fixed.
constexpr std::array<const char*, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The value of the first header of that name, or "".
std::string headerValue(const http::Request& req, std::string_view name) {
  for (const auto& h : req.headers) {
    if (equalFold(h.name, name)) return h.value;
  }
  return {};
}

// Drops every header of that name, whatever its case, before adding the new one. Signing a request
// again therefore leaves one date, one version and one Authorization header.
void setHeader(http::Request& req, const std::string& name, std::string value) {
  std::erase_if(req.headers, [&](const http::Header& h) { return equalFold(h.name, name); });
  req.headers.push_back({name, std::move(value)});
}

// Header values with runs of blanks folded to one and blanks at either end
// dropped, as the service canonicalises them.
std::string foldBlanks(std::string_view v) {
  // A blank is only noted when met and written once a later character follows, so trailing blanks
  // vanish; the check on `out` holds back leading ones. " a \t b " becomes "a b".
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// Takes one to four digits, with no sign or blank. The limit keeps the value at 9999 or less, so
// the int cannot overflow; `out` is left alone on failure.
bool parseNumber(std::string_view s, int& out) {
  if (s.empty() || s.size() > 4) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

Result<SharedKeyCredential> SharedKeyCredential::Make(std::string accountName,
                                                      std::string_view accountKey) {
  // The name goes into a host name and into the Authorization header.
  bool nameOK = accountName.size() >= 3 && accountName.size() <= 24;
  for (char c : accountName) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) nameOK = false;
  }
  if (!nameOK) return errorf("invalid account name {}", quote(accountName));
  if (accountKey.empty()) return Error::New("the account key is empty");
  auto key = base64Decode(accountKey);
  if (!key.ok()) return wrapf(key.error(), "decode account key: {}", key.error().message());
  SharedKeyCredential c;
  c.account_ = std::move(accountName);
  c.key_ = std::move(*key);
  return c;
}

std::string SharedKeyCredential::sign(std::string_view stringToSign) const {
  // The MAC is 32 raw bytes, so the Base64 text is 44 characters long.
  auto mac = platform::hmacSha256(key_, stringToSign);
  return base64Encode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

std::string httpDate(SysTime t) {
  using namespace std::chrono;
  // floor rounds towards the past even before 1970, so the time of day taken from `secs - day` is
  // never negative.
  auto secs = floor<seconds>(t);
  auto day = floor<days>(secs);
  year_month_day ymd{day};
  hh_mm_ss<seconds> hms{secs - day};
  weekday wd{day};
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDayNames[wd.c_encoding()],
                     static_cast<unsigned>(ymd.day()),
                     kMonthNames[static_cast<unsigned>(ymd.month()) - 1],
                     static_cast<int>(ymd.year()), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count());
}

Result<SysTime> parseHttpDate(std::string_view text) {
  using namespace std::chrono;
  // "Tue, 15 Dec 2026 14:59:23 GMT"
  auto bad = [&] { return errorf("parse date {}: not an RFC 1123 date", quote(text)); };
  // The length is checked first because the fixed offsets below rely on it. Any three characters
  // pass as the weekday.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT") return bad();
  int d = 0, y = 0, h = 0, mi = 0, s = 0;
  if (!parseNumber(text.substr(5, 2), d) || !parseNumber(text.substr(12, 4), y) ||
      !parseNumber(text.substr(17, 2), h) || !parseNumber(text.substr(20, 2), mi) ||
      !parseNumber(text.substr(23, 2), s) || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
      text[19] != ':' || text[22] != ':') {
    return bad();
  }
  std::string_view mon = text.substr(8, 3);
  unsigned m = 0;
  for (unsigned i = 0; i < kMonthNames.size(); ++i) {
    if (mon == kMonthNames[i]) m = i + 1;
  }
  year_month_day ymd{year{y}, month{m}, day{static_cast<unsigned>(d)}};
  // ymd.ok() turns away days such as 30 Feb. A 60th second is let through for leap seconds and
  // carries over: 23:59:60 becomes 00:00:00 of the next day.
  if (m == 0 || !ymd.ok() || h > 23 || mi > 59 || s > 60) return bad();
  SysTime t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{s};
  return t;
}

std::string urlEncode(std::string_view s, bool keepSlash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Unsigned, because a byte from 0x80 up could be negative as a char and would then index
    // outside kHex. Byte 0xE9 gives "%E9".
    auto c = static_cast<unsigned char>(ch);
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_' || c == '.' || c == '~' || (keepSlash && c == '/');
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string urlDecode(std::string_view s) {
  auto val = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text, so "%41%4" decodes to "A%4". A '+' is not turned into
    // a blank.
    if (s[i] == '%' && i + 2 < s.size() && isHexDigit(s[i + 1]) && isHexDigit(s[i + 2])) {
      out += static_cast<char>(val(s[i + 1]) * 16 + val(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string stringToSign(const http::Request& req, int64_t bodySize,
                         const std::string& accountName) {
  // Twelve lines follow in a fixed order, this one included. A header the request lacks still
  // contributes its "\n", since values are told apart by position alone.
  std::string out = req.method + "\n";
  out += headerValue(req, "Content-Encoding") + "\n";
  out += headerValue(req, "Content-Language") + "\n";
  // Since version 2015-02-21 an empty body signs as an empty length.
  out += (bodySize > 0 ? std::to_string(bodySize) : std::string()) + "\n";
  out += headerValue(req, "Content-MD5") + "\n";
  out += headerValue(req, "Content-Type") + "\n";
  out += headerValue(req, "Date") + "\n";
  out += headerValue(req, "If-Modified-Since") + "\n";
  out += headerValue(req, "If-Match") + "\n";
  out += headerValue(req, "If-None-Match") + "\n";
  out += headerValue(req, "If-Unmodified-Since") + "\n";
  out += headerValue(req, "Range") + "\n";

  std::map<std::string, std::string> msHeaders;
  for (const auto& h : req.headers) {
    std::string name = asciiLower(h.name);
    if (!name.starts_with("x-ms-")) continue;
    // The first of a repeated header counts; we never send one twice.
    msHeaders.emplace(std::move(name), foldBlanks(h.value));
  }
  for (const auto& [name, value] : msHeaders) {
    out += name;
    out += ':';
    out += value;
    out += '\n';
  }

  // URL: scheme://host[:port]/path?query
  std::string_view url = req.url;
  size_t scheme = url.find("://");
  size_t pathStart = url.find_first_of("/?#", scheme == std::string_view::npos ? 0 : scheme + 3);
  std::string_view rest = pathStart == std::string_view::npos ? "" : url.substr(pathStart);
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  std::string_view query = q == std::string_view::npos ? "" : rest.substr(q + 1);
  // The path goes in still encoded, unlike the query values below. With an emulator's URL the
  // account appears twice: path "/acct/c" gives "/acct/acct/c".
  out += "/" + accountName + (path.empty() ? std::string("/") : std::string(path));

  // Grouped by lower-cased name, so "b=2&a=3&B=1" ends up as "\na:3\nb:1,2". A parameter without
  // '=' counts as having an empty value.
  std::map<std::string, std::vector<std::string>> params;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? "" : query.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string name = asciiLower(urlDecode(part.substr(0, eq)));
    std::string value = eq == std::string_view::npos ? "" : urlDecode(part.substr(eq + 1));
    params[name].push_back(std::move(value));
  }
  for (auto& [name, values] : params) {
    std::sort(values.begin(), values.end());
    out += "\n" + name + ":";
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out += ",";
      out += values[i];
    }
  }
  return out;
}

void signRequest(http::Request& req, const SharedKeyCredential& cred, SysTime now) {
  // Both headers must be in place before stringToSign runs, as it collects the x-ms-* ones.
  // Changing the URL, the body length or a signed header after this call invalidates the
  // signature.
  setHeader(req, "x-ms-date", httpDate(now));
  setHeader(req, "x-ms-version", kServiceVersion);
  std::string sts = stringToSign(req, req.body.size(), cred.accountName());
  setHeader(req, "Authorization", "SharedKey " + cred.accountName() + ":" + cred.sign(sts));
}

}  // namespace orvane::azure
