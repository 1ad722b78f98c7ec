/*
 * Gets a role's temporary keys from the metadata service with one PUT and two GETs, run in order
 * by Fetch. The PUT yields a session token, the first GET a role name, and the second GET the JSON
 * answer that is decoded into Credentials. Text from the environment or the service is checked
 * before it becomes part of a URL or a request header. A single deadline covers the three
 * requests, so time lost in an early step is missing from the later ones. Fetch keeps its results
 * in locals; what calls on one instance share is the options and the HTTP client.
 */
#include "storage/s3/instance_metadata.h"

#include <charconv>

#include "core/ascii.h"
#include "core/decode.h"
#include "core/names.h"
#include "core/quote.h"
#include "core/timefmt.h"
#include "platform/platform.h"

namespace orvane::s3 {

// Fetch returns this before any request goes out, which lets a caller tell a source that was
// switched off from one that failed.
const Error kErrMetadataDisabled = Error::New("disabled by AWS_EC2_METADATA_DISABLED");

namespace {

// The trailing slash matters: Fetch asks for the role list at this path as it stands and appends
// the role name straight to it for the keys.
constexpr const char* kCredentialsPath = "/latest/meta-data/iam/security-credentials/";
// The service's answers are a few hundred bytes; these bound what a
// misbehaving endpoint can make the helper hold.
constexpr size_t kMaxTokenBytes = 4096;
constexpr size_t kMaxRoleListBytes = 16384;
constexpr size_t kMaxCredentialsBytes = 65536;
// IAM role names are at most 64 characters.
constexpr size_t kMaxRoleName = 64;

// Returns a view into `s`, so the text behind it must outlive the result. For " true\n" the first
// non-blank is at 1 and the last at 4, giving substr(1, 4), "true".
std::string_view trimBlanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n";
  size_t b = s.find_first_not_of(kBlanks);
  // An all-blank text has no first character to cut from; substr would throw on npos.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

// An unset variable counts as false, and so does any text but "true": "1" or "yes" does not switch
// anything on.
bool isTrue(const std::optional<std::string>& v) { return v && equalFold(trimBlanks(*v), "true"); }

// Text that may stand in a header line as it is: printable ASCII without
// blanks (tokens, key IDs, secrets and session tokens are all of this kind).
bool headerSafe(std::string_view s) {
  for (char c : s) {
    // Bytes from 0x80 up are refused either way: a signed char makes them negative, an unsigned
    // one puts them above 0x7f. Empty text passes, so callers that need a value test for that
    // themselves.
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

bool alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// IAM role names: letters, digits and "+=,.@_-". "." and ".." would name
// another folder of the metadata tree.
bool validRoleName(std::string_view role) {
  // An empty name appended to the listing path would ask for the list again instead of a role.
  if (role.empty() || role.size() > kMaxRoleName || role == "." || role == "..") return false;
  for (char c : role) {
    if (!alnum(c) && std::string_view("+=,.@_-").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// from_chars stops at the first non-digit without an error, hence the test that it reached the
// end: "80a" parses as 80 but is refused. The length limit turns away padded forms such as
// "000080".
bool validPort(std::string_view port) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return !port.empty() && port.size() <= 5 && ec == std::errc() &&
         end == port.data() + port.size() && value >= 1 && value <= 65535;
}

// Host names and IPv4 addresses; or, between brackets, an IPv6 address.
bool validHost(std::string_view host, bool bracketed) {
  if (host.empty()) return false;
  for (char c : host) {
    // A colon is allowed between brackets alone; outside them metadataEndpoint has already taken
    // it as the start of the port.
    bool ok = bracketed ? (isHexDigit(c) || c == ':' || c == '.')
                        : (alnum(c) || c == '-' || c == '.' || c == '_');
    if (!ok) return false;
  }
  return true;
}

// Ends `ctx` when the fetch returns.
struct CancelOnExit {
  std::function<void()> cancel;
  explicit CancelOnExit(std::function<void()> f) : cancel(std::move(f)) {}
  // A copy would cancel the context at the end of its own life, while the fetch might still be
  // using it.
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;
  ~CancelOnExit() { cancel(); }
};

// A failed request, with the URL where the transport's error lacks it (a
// fetch that ran out of time).
Error requestError(const std::string& step, const http::Request& req, const Error& err) {
  if (is(err, kErrDeadlineExceeded) || is(err, kErrCanceled)) {
    return wrapf(err, "{}: {} {}: {}", step, req.method, http::redactURL(req.url), err.message());
  }
  return wrapf(err, "{}: {}", step, err.message());
}

}  // namespace

Result<std::string> metadataEndpoint(std::string_view value) {
  if (Error err = checkPathText("AWS_EC2_METADATA_SERVICE_ENDPOINT", value)) return err;
  auto bad = [&] {
    return errorf("AWS_EC2_METADATA_SERVICE_ENDPOINT {} is not an http URL with a host",
                  quote(value));
  };
  constexpr std::string_view kScheme = "http://";
  if (value.size() <= kScheme.size() || !equalFold(value.substr(0, kScheme.size()), kScheme)) {
    return bad();
  }
  for (char c : value) {
    // A '?' or '#' would swallow the paths that Fetch appends to the base, and an '@' would turn
    // the text before it into user information.
    if (c <= 0x20 || c >= 0x7f || c == '?' || c == '#' || c == '@' || c == '\\') return bad();
  }
  std::string_view rest = value.substr(kScheme.size());
  const size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  std::string_view host = authority;
  std::string_view port;
  bool bracketed = false;
  // Brackets are looked for first because an IPv6 address is full of colons, and the other branch
  // cuts at the first one.
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad();
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad();
      port = after.substr(1);
      if (!validPort(port)) return bad();
    }
    bracketed = true;
  } else if (const size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    // "host:" fails here for want of digits, and "a:1:2" because its port would be "1:2".
    if (!validPort(port)) return bad();
  }
  if (!validHost(host, bracketed)) return bad();
  while (path.ends_with('/')) path.remove_suffix(1);
  return std::string(kScheme) + std::string(authority) + std::string(path);
}

// http_ is set up from options_, as the parameter has been moved from by then. Members are
// initialised in the order of their declaration, so options_ must stay declared before http_.
InstanceMetadataCredentials::InstanceMetadataCredentials(InstanceMetadataOptions options)
    : options_(std::move(options)), http_([this] {
        http::ClientOptions o;
        o.connectTimeout = options_.connectTimeout;
        o.totalTimeout = options_.attemptTimeout;
        // The service answers for the machine that asks; a proxy would ask on its own behalf, and
        // would see the keys pass.
        o.noProxy = true;
        o.retry.maxAttempts = options_.attempts;
        o.retry.baseDelay = std::chrono::milliseconds(100);
        o.retry.maxDelay = std::chrono::milliseconds(500);
        return o;
      }()) {}

std::optional<std::string> InstanceMetadataCredentials::env(const std::string& name) const {
  // Read anew on each call, so a changed variable counts from the next Fetch. A getEnv function
  // set in the options runs on the thread that fetches and must bear concurrent calls.
  return options_.getEnv ? options_.getEnv(name) : platform::getEnv(name);
}

Result<std::string> InstanceMetadataCredentials::get(const Context& ctx, const std::string& url,
                                                     const std::string& token, size_t maxBytes,
                                                     const std::string& step,
                                                     std::string_view notFound) const {
  http::Request req;
  req.method = "GET";
  req.url = url;
  // An empty token is how Fetch asks for a request without one: the header is left out, not sent
  // empty.
  if (!token.empty()) req.headers.push_back({"X-aws-ec2-metadata-token", token});
  req.maxBodyBytes = maxBytes;
  auto resp = http_.Do(ctx, req);
  if (!resp.ok()) return requestError(step, req, resp.error());
  if (resp->status == 404 && !notFound.empty()) {
    return errorf("{}: GET {}: status 404 ({})", step, http::redactURL(url), notFound);
  }
  // The body is kept out of the message, since it may hold keys.
  if (resp->status != 200) {
    return errorf("{}: GET {}: status {}", step, http::redactURL(url), resp->status);
  }
  return std::move(resp->body);
}

Result<Credentials> InstanceMetadataCredentials::Fetch(const Context& parent) const {
  if (isTrue(env("AWS_EC2_METADATA_DISABLED"))) return kErrMetadataDisabled;
  std::string base = kDefaultMetadataEndpoint;
  // A variable set to empty text counts as unset and keeps the default.
  if (auto v = env("AWS_EC2_METADATA_SERVICE_ENDPOINT"); v && !v->empty()) {
    auto endpoint = metadataEndpoint(*v);
    if (!endpoint.ok()) return endpoint.error();
    base = std::move(*endpoint);
  }
  auto [ctx, cancel] = Context::WithTimeout(parent, options_.fetchTimeout);
  CancelOnExit done{cancel};

  // A session token (IMDSv2). Only a service that refuses the token request
  // outright is asked without one.
  std::string token;
  {
    http::Request req;
    req.method = "PUT";
    req.url = base + "/latest/api/token";
    req.headers.push_back(
        {"X-aws-ec2-metadata-token-ttl-seconds", std::to_string(kMetadataTokenTTLSeconds)});
    req.maxBodyBytes = kMaxTokenBytes;
    auto resp = http_.Do(ctx, req);
    if (!resp.ok()) return requestError("get session token", req, resp.error());
    const int status = resp->status;
    // `token` stays empty on this path, which makes both GETs go out without the header.
    if (status == 403 || status == 404 || status == 405) {
      if (isTrue(env("AWS_EC2_METADATA_V1_DISABLED"))) {
        return errorf(
            "get session token: PUT {}: status {}, and AWS_EC2_METADATA_V1_DISABLED forbids "
            "asking without one",
            http::redactURL(req.url), status);
      }
    } else if (status != 200) {
      return errorf("get session token: PUT {}: status {}", http::redactURL(req.url), status);
    } else {
      token = resp->body;
      // A line break in the token would end its header line early. The token is not trimmed, so
      // even a trailing newline is refused.
      if (token.empty() || !headerSafe(token)) {
        return errorf("get session token: PUT {}: the answer is not a token",
                      http::redactURL(req.url));
      }
    }
  }

  const std::string listURL = base + kCredentialsPath;
  auto listing = get(ctx, listURL, token, kMaxRoleListBytes, "get role name",
                     "no role is attached to the instance");
  if (!listing.ok()) return listing.error();
  // Further lines are ignored: "web\r\nbatch" gives "web", the '\r' going with the blanks. Without
  // a newline find returns npos and the whole text is taken.
  const std::string_view firstLine = std::string_view(*listing).substr(0, listing->find('\n'));
  const std::string role(trimBlanks(firstLine));
  if (role.empty()) return Error::New("get role name: no role is attached to the instance");
  if (Error err = checkPathText("role name", role)) return wrap("get role name", err);
  if (!validRoleName(role)) return errorf("get role name: invalid role name {}", quote(role));

  const std::string step = "get credentials of role " + quote(role);
  auto body = get(ctx, listURL + uriEncode(role, false), token, kMaxCredentialsBytes, step);
  if (!body.ok()) return body.error();
  // The parser's own messages can quote the text they stopped at, which
  // holds the keys: a fixed message stands in for them.
  auto doc = ObjectDecoder::Parse(*body, "instance credentials");
  if (!doc.ok()) return errorf("{}: the answer is not a JSON object", step);
  std::string code;
  std::string expiration;
  Credentials creds;
  // This loop just copies the fields; the checks below decide which of them may be empty.
  for (auto [key, out] : {std::pair{"Code", &code},
                          {"AccessKeyId", &creds.accessKeyID},
                          {"SecretAccessKey", &creds.secretAccessKey},
                          {"Token", &creds.sessionToken},
                          {"Expiration", &expiration}}) {
    if (Error err = doc->String(key, *out)) return wrap(step, err);
  }
  // Tested before the keys, so that a refusal is reported by its code and not as a missing field.
  if (code != "Success") {
    if (code.size() > 64) code = code.substr(0, 64) + "...";
    return errorf("{}: Code {}, not \"Success\"", step, quote(code));
  }
  // Token is not in this list, so an answer with an empty session token is accepted.
  for (auto [key, value] : {std::pair{"AccessKeyId", &creds.accessKeyID},
                            {"SecretAccessKey", &creds.secretAccessKey}}) {
    if (value->empty()) return errorf("{}: the answer lacks {}", step, key);
  }
  for (auto [key, value] : {std::pair{"AccessKeyId", &creds.accessKeyID},
                            {"SecretAccessKey", &creds.secretAccessKey},
                            {"Token", &creds.sessionToken}}) {
    if (!headerSafe(*value))
      return errorf("{}: {} holds a character that cannot be sent", step, key);
  }
  // Keys without an expiry are refused, as their holder could not tell when to fetch new ones.
  if (expiration.empty()) return errorf("{}: the answer lacks Expiration", step);
  auto expires = parseRFC3339(expiration);
  if (!expires.ok())
    return wrapf(expires.error(), "{}: Expiration: {}", step, expires.error().message());
  creds.expiration = *expires;
  return creds;
}

}  // namespace orvane::s3
