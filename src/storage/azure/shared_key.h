// Shared Key authorisation of Blob service requests: the account name and
// its decoded key, the canonical string that is signed, and the
// Authorization header built from it.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/timefmt.h"
#include "storage/http/client.h"

namespace orvane::azure {

// The service version every request names (x-ms-version).
inline constexpr const char* kServiceVersion = "2025-01-05";

class SharedKeyCredential {
 public:
  // Refuses an empty or non-Base64 key (the error never quotes the key) and
  // an account name that could not be one label of a host name.
  static Result<SharedKeyCredential> Make(std::string accountName, std::string_view accountKey);

  const std::string& accountName() const { return account_; }
  // Base64 HMAC-SHA-256 of `stringToSign` under the decoded key.
  std::string sign(std::string_view stringToSign) const;

 private:
  std::string account_;
  std::string key_;  // decoded
};

// RFC 1123 date in GMT as the service wants it in x-ms-date:
// "Tue, 15 Dec 2026 14:59:23 GMT".
std::string httpDate(SysTime t);
// Parses that form (the Last-Modified header).
Result<SysTime> parseHttpDate(std::string_view text);

// Percent-encodes everything but A-Z a-z 0-9 - _ . ~ (and '/' when
// `keepSlash`), upper-case hex digits.
std::string urlEncode(std::string_view s, bool keepSlash);
// Decodes %XX sequences; a '%' without two hex digits stays as written.
std::string urlDecode(std::string_view s);

// The string that Shared Key signs for `req` (method, URL with its encoded
// path and query, headers as they will be sent; x-ms-date and x-ms-version
// among them): the verb, the standard headers in the service's order
// (Content-Length empty when the body is empty), the x-ms-* headers
// lower-cased and sorted, and the canonical resource "/<account><path>"
// followed by one "\n<name>:<value>" per query parameter, names lower-cased
// and sorted, values decoded (several values of one name sorted and joined
// with ","). `bodySize` is the request body's length.
std::string stringToSign(const http::Request& req, int64_t bodySize,
                         const std::string& accountName);

// Sets x-ms-date (from `now`) and x-ms-version, replacing earlier values,
// and the Authorization header "SharedKey <account>:<signature>".
void signRequest(http::Request& req, const SharedKeyCredential& cred, SysTime now);

}  // namespace orvane::azure
