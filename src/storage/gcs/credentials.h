// Service-account credentials for Google Cloud Storage: the key file's
// fields, the signed JWT of the JWT-bearer grant, and an access-token cache
// that fetches a new token from the key's token endpoint shortly before the
// old one expires.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/timefmt.h"
#include "storage/http/client.h"

namespace orvane::gcs {

// Read and write access to objects, nothing more.
inline constexpr const char* kScope = "https://www.googleapis.com/auth/devstorage.read_write";
inline constexpr const char* kDefaultTokenURI = "https://oauth2.googleapis.com/token";
inline constexpr const char* kCredentialsEnv = "GOOGLE_APPLICATION_CREDENTIALS";

struct ServiceAccount {
  std::string clientEmail;
  std::string privateKey;  // PEM
  std::string privateKeyID;
  std::string tokenURI;
};

// Parses a service-account key file (type "service_account"). The key is
// checked to be a usable RSA key in PEM form. Errors say which field is
// wrong and never quote key material.
Result<ServiceAccount> parseServiceAccount(std::string_view json);

// Whether `url` is an absolute http or https URL with a host and no white
// space or control characters.
bool validHTTPURL(std::string_view url);

// The RS256-signed assertion of the JWT-bearer grant: iss = the account,
// scope = kScope, aud = the token URI, valid for one hour from `now`.
Result<std::string> makeAssertion(const ServiceAccount& account, SysTime now);

// The text of a service-account key file (at most a few hundred KiB);
// `origin` names the setting that gave the path, for the error text.
Result<std::string> readCredentialsFile(const std::string& path, std::string_view origin);

// The key file named by GOOGLE_APPLICATION_CREDENTIALS.
Result<std::string> defaultCredentialsJSON();

// Access tokens for one account, cached until shortly before they expire.
// Safe for concurrent use: one caller fetches while the others wait.
class TokenSource {
 public:
  TokenSource(ServiceAccount account, const http::Client& client)
      : account_(std::move(account)), http_(client) {}

  // The cached token, or a new one from the token endpoint.
  Result<std::string> token(const Context& ctx);
  // Drops `token` from the cache (the service refused it); a newer token
  // fetched meanwhile by another caller is kept.
  void invalidate(const std::string& token);
  // Token requests made so far (tests).
  int fetches() const;

 private:
  Result<std::string> fetch(const Context& ctx);

  ServiceAccount account_;
  const http::Client& http_;
  mutable std::mutex mu_;
  std::string token_;
  std::chrono::steady_clock::time_point refreshAt_{};
  int fetches_ = 0;
};

}  // namespace orvane::gcs
