// The one HTTP client of the project (libcurl underneath): request bodies
// streamed from a file range, response bodies streamed to a file, connect and
// stall timeouts, TLS verification that cannot be turned off, proxies from
// the environment as curl reads them, and retries with exponential backoff
// and jitter. Nothing secret (Authorization, signatures, tokens) ever
// appears in a log line or an error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace orvane::http {

struct Header {
  std::string name;
  std::string value;
};

// Where a request body comes from; re-read from the start on every attempt.
struct Body {
  enum class Kind { None, Bytes, FileRange };
  Kind kind = Kind::None;
  std::string bytes;   // Kind::Bytes
  std::string path;    // Kind::FileRange: the file (UTF-8)
  int64_t offset = 0;  // Kind::FileRange: first byte
  int64_t length = 0;  // Kind::FileRange: number of bytes

  static Body None() { return {}; }
  static Body Bytes(std::string b);
  static Body FileRange(std::string path, int64_t offset, int64_t length);
  int64_t size() const;
};

struct Request {
  std::string method = "GET";
  std::string url;  // scheme://host[:port]/path?query, path and query already encoded
  std::vector<Header> headers;
  Body body;
  // When set, a successful (2xx) response body is written to this file:
  // created or truncated (missing parent folders made, mode 0755) when a 2xx
  // answer arrives, so on each attempt that gets one. Other responses keep
  // their body in memory for the error text and leave the file untouched; a
  // transfer that breaks off part-way leaves what arrived in place.
  std::string responseFile;
  // Called before each attempt (after the backoff wait), e.g. to sign the
  // request with a fresh date. Its error ends the request without retry.
  std::function<Error(Request&)> prepare;
  // When non-zero, the most a successful body kept in memory may hold; a
  // longer one ends the request with an error (no retry). For answers from
  // peers that are not trusted to stay small.
  size_t maxBodyBytes = 0;
};

struct Response {
  int status = 0;
  std::vector<Header> headers;  // as received, names as sent by the server
  // The body, unless it went to responseFile; of a non-2xx answer at most
  // its first MiB.
  std::string body;
  // The first header of that name (compared without regard to case).
  std::optional<std::string> header(std::string_view name) const;
};

struct RetryPolicy {
  int maxAttempts = 5;  // 1 means no retry
  std::chrono::milliseconds baseDelay{200};
  std::chrono::milliseconds maxDelay{20000};
};

struct ClientOptions {
  std::chrono::milliseconds connectTimeout{10000};
  // A transfer moving less than 1 byte per second for this long is aborted
  // (a total limit would cut large transfers short).
  std::chrono::milliseconds stallTimeout{60000};
  // When non-zero, an upper bound for each attempt as a whole.
  std::chrono::milliseconds totalTimeout{0};
  // An extra CA bundle (PEM) to trust; verification itself is always on.
  // It takes the place of curl's default bundle file. With OpenSSL (Linux)
  // curl's CA folder (/etc/ssl/certs on Debian) still applies, so the
  // system's authorities stay trusted; with Schannel (Windows) only the
  // file's authorities are trusted while it is set.
  std::string caFile;
  // Never through a proxy, whatever the environment names (for link-local
  // addresses such as the instance metadata service).
  bool noProxy = false;
  RetryPolicy retry;
};

// Wrapped by the errors of a response file, so that callers can tell the
// local side from the store: its folder could not be made, the file could
// not be created, or writing or closing it failed (a transfer that broke
// off after the body began to arrive counts as a failed write).
extern const Error kErrResponseFolder;
extern const Error kErrResponseCreate;
extern const Error kErrResponseWrite;
extern const Error kErrResponseClose;

// Whether a response status is worth another attempt: 5xx, 429 and the
// stores' throttling answers.
bool retryableStatus(int status);

// The URL as errors and logs may show it: without query, fragment and any
// user name or password ("https://host:port/path").
std::string redactURL(std::string_view url);

// A Retry-After value in seconds; absent for anything else (HTTP dates are
// not honoured).
std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value);

// The wait after `failedAttempts` attempts (1 for the first retry): with
// `retryAfter`, that many seconds; otherwise `unit` (0..1, drawn at random:
// full jitter) times baseDelay doubled per further attempt. Both are capped
// by maxDelay.
std::chrono::milliseconds backoffDelay(const RetryPolicy& policy, int failedAttempts,
                                       std::optional<std::chrono::seconds> retryAfter, double unit);

// Opens a TCP connection to `hostPort` ("host:port", "[::1]:443") within
// `timeout`, directly (never through a proxy), and closes it again.
Error probeTCP(const std::string& hostPort, std::chrono::milliseconds timeout);

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `req`, retrying connection failures and retryable statuses with
  // backoff; the last response is returned whatever its status (a non-2xx
  // status is not an error here). Errors: the transport's failure after the
  // last attempt, a local file that cannot be read or written, or the
  // context's error when it was cancelled (between and during attempts).
  Result<Response> Do(const Context& ctx, Request& req) const;

  const ClientOptions& options() const { return options_; }

 private:
  struct Shared;  // curl's shared caches and the idle handles
  ClientOptions options_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace orvane::http
