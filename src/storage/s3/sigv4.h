// AWS Signature Version 4 for requests to S3 and S3-compatible stores.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/timefmt.h"
#include "storage/http/client.h"

namespace orvane::s3 {

struct Credentials {
  std::string accessKeyID;
  std::string secretAccessKey;
  std::string sessionToken;  // empty when none
  // When temporary credentials stop being valid; absent for keys that do
  // not expire.
  std::optional<SysTime> expiration{};
};

// RFC 3986 unreserved characters stay, everything else becomes %XX (upper
// case); '/' stays only when `keepSlash`. Object keys are encoded with
// keepSlash so that each segment is encoded on its own.
std::string uriEncode(std::string_view text, bool keepSlash);

// Hex SHA-256 of the empty payload.
inline constexpr const char* kEmptyPayloadSha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Signs `req` in place for `region` and `service` at time `now`: adds
// "x-amz-date", "x-amz-content-sha256" (= payloadSha256Hex), a
// "x-amz-security-token" when the credentials carry one, and
// "Authorization". The canonical URI is the URL's path as it stands (S3 keys
// are not encoded twice); the canonical query re-encodes and sorts the URL's
// parameters; the signed headers are "host", every "x-amz-*" header and
// "content-type"/"content-md5" when present. Headers of the names it adds
// replace any already there (a retry re-signs without duplicates); an
// "x-amz-security-token" is dropped when the credentials carry no token.
// Errors (the request is left unchanged): an empty key, secret, region or
// service, a payload hash that is empty or holds a control character, a URL
// without scheme or host, a line break in a signed header's value.
Error signRequest(http::Request& req, const Credentials& creds, const std::string& region,
                  const std::string& service, SysTime now, const std::string& payloadSha256Hex);

// The pieces signRequest is built from, public so that tests can hold each
// one against published examples.

// The canonical request of `req` over `signedHeaders` (lower-case names,
// sorted, joined by ';'). Each name takes its value from the request's
// headers (compared without regard to case; repeated headers are joined by
// ','), trimmed with inner runs of blanks collapsed; "host" comes from the
// URL (the port only when it is not the scheme's default) unless the request
// carries a Host header. Errors: a URL without scheme or host, a signed
// header that is missing, or a line break in a signed value.
Result<std::string> canonicalRequest(const http::Request& req, const std::string& signedHeaders,
                                     const std::string& payloadSha256Hex);

// "AWS4-HMAC-SHA256\n<amzDate>\n<scope>\n<hex SHA-256 of the canonical request>".
std::string stringToSign(const std::string& amzDate, const std::string& scope,
                         const std::string& canonicalRequestText);

// The raw 32-byte key derived from the secret for one day, region and service.
std::string signingKey(const std::string& secret, const std::string& date8,
                       const std::string& region, const std::string& service);

// The Authorization header value for `canonicalRequestText` signed at
// `amzDate` (YYYYMMDD'T'HHMMSS'Z'):
// "AWS4-HMAC-SHA256 Credential=<key id>/<scope>, SignedHeaders=<...>, Signature=<hex>".
std::string authorization(const Credentials& creds, const std::string& amzDate,
                          const std::string& region, const std::string& service,
                          const std::string& signedHeaders,
                          const std::string& canonicalRequestText);

}  // namespace orvane::s3
