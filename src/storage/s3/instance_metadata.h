// The temporary credentials of the role attached to a cloud instance, read
// from the instance metadata service (IMDS) the way the AWS SDKs read them:
//
//   PUT  BASE/latest/api/token                               -> session token
//   GET  BASE/latest/meta-data/iam/security-credentials/     -> role name
//   GET  BASE/latest/meta-data/iam/security-credentials/ROLE -> JSON keys
//
// The two GETs carry the session token (IMDSv2). Only when the token request
// is answered 403, 404 or 405 (a service or hop that does not offer tokens)
// are they sent without one (IMDSv1); a token request that times out or
// cannot connect ends the attempt, since a machine outside a cloud must not
// wait on a second round. Requests never go through a proxy, and timeouts
// are short.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "storage/http/client.h"
#include "storage/s3/sigv4.h"

namespace orvane::s3 {

// The error of a source switched off by AWS_EC2_METADATA_DISABLED; its text
// is "disabled by AWS_EC2_METADATA_DISABLED".
extern const Error kErrMetadataDisabled;

inline constexpr const char* kDefaultMetadataEndpoint = "http://169.254.169.254";
// How long a session token is asked to stay valid (the service's maximum).
inline constexpr int kMetadataTokenTTLSeconds = 21600;

struct InstanceMetadataOptions {
  // Reads an environment variable (platform::getEnv when not set):
  // AWS_EC2_METADATA_DISABLED, AWS_EC2_METADATA_SERVICE_ENDPOINT and
  // AWS_EC2_METADATA_V1_DISABLED.
  std::function<std::optional<std::string>(const std::string&)> getEnv;
  std::chrono::milliseconds connectTimeout{1000};
  // Each attempt of each request, and the number of attempts.
  std::chrono::milliseconds attemptTimeout{2000};
  int attempts = 2;
  // All requests of one fetch together.
  std::chrono::milliseconds fetchTimeout{5000};
};

// The base URL from the value of AWS_EC2_METADATA_SERVICE_ENDPOINT:
// "http://" (any letter case), a host (name, IPv4 or bracketed IPv6) with an
// optional port, and an optional path; no user information, query,
// fragment, white space or control character. Trailing slashes are dropped.
Result<std::string> metadataEndpoint(std::string_view value);

// Fetches credentials from the metadata service. One instance serves any
// number of fetches (the S3 client keeps it to refresh its keys) from any
// number of threads.
class InstanceMetadataCredentials {
 public:
  explicit InstanceMetadataCredentials(InstanceMetadataOptions options = {});

  // The role's keys with their Expiration. Errors name the step, the URL and
  // the status or transport failure, never the token or a key; the source
  // being disabled wraps kErrMetadataDisabled.
  Result<Credentials> Fetch(const Context& ctx) const;

 private:
  std::optional<std::string> env(const std::string& name) const;
  // The body of a 200 answer to a GET; `notFound` explains a 404.
  Result<std::string> get(const Context& ctx, const std::string& url, const std::string& token,
                          size_t maxBytes, const std::string& step,
                          std::string_view notFound = {}) const;

  InstanceMetadataOptions options_;
  http::Client http_;
};

}  // namespace orvane::s3
