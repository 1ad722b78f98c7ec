// A general URL / URI-reference parser in the manner of RFC 3986 as
// implemented by common URL libraries: a reference without a valid scheme
// parses as a relative reference, and only malformed input is rejected.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace orvane::config {

// The parts of a URL as they stand in the text (still percent-encoded).
struct Url {
  std::string scheme;    // lower case; empty for a relative reference
  std::string opaque;    // "mailto:a@b" -> "a@b"
  std::string userinfo;  // the part before "@" in the authority
  std::string host;      // host and optional ":port"
  bool hasAuthority = false;
  std::string path;
  std::string rawQuery;
  bool forceQuery = false;  // a lone "?" with an empty query
  std::string fragment;
  bool hasFragment = false;
};

// Parses `raw`. Errors read `parse "RAW": REASON`, where REASON is one of
// "net/url: invalid control character in URL", "missing protocol scheme",
// "first path segment in URL cannot contain colon", "invalid URL escape
// \"%zz\"", "invalid port \":x\" after host", "missing ']' in host",
// "invalid character \" \" in host name" or "net/url: invalid userinfo".
Result<Url> parseUrl(std::string_view raw);

}  // namespace orvane::config
