#include "config/url.h"

#include "core/ascii.h"
#include "core/quote.h"

namespace orvane::config {

namespace {

// Where a text is found decides which characters may stand unescaped.
enum class Part { Path, Host, Zone, Userinfo, Fragment };

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
int unhex(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// True when `c` may not stand unescaped in a host name or IPv6 zone.
bool invalidInHost(unsigned char c) {
  if (isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c))) return false;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"': return false;
    default: return true;
  }
}

// Checks the percent-escapes of `s` (and, in hosts, the characters).
Error checkEscapes(std::string_view s, Part part) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !isHexDigit(s[i + 1]) || !isHexDigit(s[i + 2])) {
        return Error::New("invalid URL escape " + quote(s.substr(i, 3)));
      }
      std::string_view esc = s.substr(i, 3);
      // In a host only non-ASCII bytes may be escaped ("%25" introduces a zone).
      if (part == Part::Host && unhex(s[i + 1]) < 8 && esc != "%25") {
        return Error::New("invalid URL escape " + quote(esc));
      }
      if (part == Part::Zone) {
        auto v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
        if (esc != "%25" && v != ' ' && v < 0x80 && invalidInHost(v)) {
          return Error::New("invalid URL escape " + quote(esc));
        }
      }
      i += 3;
      continue;
    }
    if ((part == Part::Host || part == Part::Zone) && c < 0x80 && invalidInHost(c)) {
      return Error::New("invalid character " + quote(s.substr(i, 1)) + " in host name");
    }
    ++i;
  }
  return Error();
}

// "" or ":" followed by digits only.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

Error checkHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error::New("missing ']' in host");
    std::string_view port = host.substr(close + 1);
    if (!validOptionalPort(port)) {
      return Error::New("invalid port " + quote(port) + " after host");
    }
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      if (Error e = checkEscapes(host.substr(0, zone), Part::Host)) return e;
      if (Error e = checkEscapes(host.substr(zone, close - zone), Part::Zone)) return e;
      return checkEscapes(host.substr(close), Part::Host);
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!validOptionalPort(port)) {
      return Error::New("invalid port " + quote(port) + " after host");
    }
  }
  return checkEscapes(host, Part::Host);
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlpha(c) || isDigit(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@': continue;
      default: return false;
    }
  }
  return true;
}

// Splits off a scheme: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":".
// Text that does not start like a scheme has none.
Error splitScheme(std::string_view raw, std::string& scheme, std::string_view& rest) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error::New("missing protocol scheme");
      scheme = asciiLower(raw.substr(0, i));
      rest = raw.substr(i + 1);
      return Error();
    }
    break;
  }
  rest = raw;
  return Error();
}

Error parseInto(std::string_view raw, Url& u) {
  for (char c : raw) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return Error::New("net/url: invalid control character in URL");
  }

  std::string_view frag;
  if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
    frag = raw.substr(hash + 1);
    raw = raw.substr(0, hash);
    u.hasFragment = true;
  }

  if (raw == "*") {
    u.path = "*";
  } else {
    std::string_view rest;
    if (Error e = splitScheme(raw, u.scheme, rest)) return e;

    if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
      u.forceQuery = true;
      rest.remove_suffix(1);
    } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
      u.rawQuery = std::string(rest.substr(q + 1));
      rest = rest.substr(0, q);
    }

    if (rest.empty() || rest[0] != '/') {
      if (!u.scheme.empty()) {
        // "mailto:x", "urn:a:b": an opaque part, not checked further.
        u.opaque = std::string(rest);
        return Error();
      }
      // "a:b/c" without a scheme would read back as scheme "a".
      std::string_view first = rest.substr(0, rest.find('/'));
      if (first.find(':') != std::string_view::npos) {
        return Error::New("first path segment in URL cannot contain colon");
      }
    }

    if (rest.substr(0, 2) == "//" && (!u.scheme.empty() || rest.substr(0, 3) != "///")) {
      std::string_view authority = rest.substr(2);
      size_t slash = authority.find('/');
      rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
      authority = authority.substr(0, slash);
      u.hasAuthority = true;

      size_t at = authority.rfind('@');
      std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
      if (Error e = checkHost(host)) return e;
      u.host = std::string(host);
      if (at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        if (!validUserinfo(userinfo)) return Error::New("net/url: invalid userinfo");
        if (Error e = checkEscapes(userinfo, Part::Userinfo)) return e;
        u.userinfo = std::string(userinfo);
      }
    }
    if (Error e = checkEscapes(rest, Part::Path)) return e;
    u.path = std::string(rest);
  }

  if (u.hasFragment) {
    if (Error e = checkEscapes(frag, Part::Fragment)) return e;
    u.fragment = std::string(frag);
  }
  return Error();
}

}  // namespace

Result<Url> parseUrl(std::string_view raw) {
  Url u;
  if (Error e = parseInto(raw, u)) {
    return Error::New("parse " + quote(raw) + ": " + e.message());
  }
  return u;
}

}  // namespace orvane::config
