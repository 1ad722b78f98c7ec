// The credentials an S3 client uses when no static key pair is configured:
// the AWS_* environment variables, then the shared credentials file, then
// (through a hook the caller supplies) the instance metadata service.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "storage/s3/sigv4.h"

namespace orvane::s3 {

// Wrapped by the error of defaultCredentials when no source held a key pair.
// Its text is "no valid credential sources found".
extern const Error kErrNoCredentials;

// Wrapped by the error of a request whose temporary credentials have expired
// and could not be refreshed.
extern const Error kErrCredentialsExpired;

struct CredentialSources {
  // Reads an environment variable (platform::getEnv when not set). Tests
  // pass their own lookup.
  std::function<std::optional<std::string>(const std::string&)> getEnv;
  // Asked last, when neither the environment nor the shared credentials
  // file holds a key pair; not set: no further source. Its error ends up in
  // the "no valid credential sources found" text, so it must never carry a
  // secret.
  std::function<Result<Credentials>()> instanceMetadata;
};

// The first complete key pair of, in order:
//  1. AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, both non-empty, with
//     AWS_SESSION_TOKEN (may be empty);
//  2. the shared credentials file: AWS_SHARED_CREDENTIALS_FILE when set and
//     not empty, else .aws/credentials in the profile folder (USERPROFILE on
//     Windows, HOME elsewhere); the profile is AWS_PROFILE when set and not
//     empty, else "default"; its aws_access_key_id and
//     aws_secret_access_key, both non-empty, with aws_session_token;
//  3. src.instanceMetadata, when set.
// A missing file, profile or key moves on to the next source, except that a
// profile named by AWS_PROFILE that the file does not hold is an error of
// its own: the operator asked for that profile, and other credentials would
// reach another account. A file that exists but cannot be read is an error
// too. When no source holds a key pair the error wraps kErrNoCredentials and
// names what was tried (variables, file path, profile), never a value.
Result<Credentials> defaultCredentials(const CredentialSources& src);

// The named profile's keys from the text of a shared credentials file (INI:
// "[name]" sections, "key = value" lines, "#" and ";" comments on lines of
// their own or after white space); nullopt when the section is absent.
// Fields the section lacks stay empty. Section names are compared exactly
// and keys in any letter case, both after trimming white space; a repeated
// section adds to the first, and a repeated key replaces the earlier value.
std::optional<Credentials> parseSharedCredentials(std::string_view text, std::string_view profile);

// The credentials an S3 client signs each request (and each retry) with.
class CredentialsProvider {
 public:
  CredentialsProvider() = default;
  CredentialsProvider(const CredentialsProvider&) = delete;
  CredentialsProvider& operator=(const CredentialsProvider&) = delete;
  virtual ~CredentialsProvider() = default;
  // Safe to call from any number of threads.
  virtual Result<Credentials> Retrieve() = 0;
};

// A key pair that does not change.
class StaticCredentialsProvider final : public CredentialsProvider {
 public:
  explicit StaticCredentialsProvider(Credentials creds) : creds_(std::move(creds)) {}
  Result<Credentials> Retrieve() override { return creds_; }

 private:
  const Credentials creds_;
};

// Temporary credentials, fetched anew once they are within kRefreshWindow
// of their expiration (or past it). One fetch runs at a time; callers that
// arrive meanwhile wait for it and take its outcome. While the current
// credentials are still valid, a failed fetch is logged (Warn) and they stay
// in use, with the next try kRetryInterval later; once they have expired, a
// failed fetch fails the call with an error that wraps
// kErrCredentialsExpired and the fetch's error. Credentials the fetch
// returns already expired by this machine's clock (a clock running ahead)
// are used for kRetryInterval before the next fetch, as the AWS SDKs do: the
// store, not this clock, decides whether they still serve.
class RefreshingCredentialsProvider final : public CredentialsProvider {
 public:
  static constexpr std::chrono::minutes kRefreshWindow{5};
  static constexpr std::chrono::seconds kRetryInterval{30};

  using Fetch = std::function<Result<Credentials>()>;
  using Now = std::function<SysTime()>;

  // `initial` should carry an expiration (without one it is never
  // refreshed); `now` is the system clock when not set.
  RefreshingCredentialsProvider(Credentials initial, Fetch fetch, Now now = {});
  Result<Credentials> Retrieve() override;

 private:
  SysTime now() const;

  const Fetch fetch_;
  const Now now_;
  std::mutex mu_;
  std::condition_variable fetched_;
  Credentials creds_;
  SysTime validUntil_;  // the expiration, or later for credentials that came expired
  SysTime nextTry_{};   // no fetch before this while the credentials are valid
  bool fetching_ = false;
  uint64_t fetches_ = 0;  // completed fetches, so that waiters notice the end of one
  Error lastError_;       // of the last fetch
};

// A StaticCredentialsProvider for credentials without an expiration, else a
// RefreshingCredentialsProvider that fetches with `refresh`.
std::shared_ptr<CredentialsProvider> credentialsProviderFor(
    Credentials creds, RefreshingCredentialsProvider::Fetch refresh);

}  // namespace orvane::s3
