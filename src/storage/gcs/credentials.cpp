/*
 * Turns a service-account key into bearer tokens for Google Cloud Storage. parseServiceAccount
 * validates the key text, and TokenSource signs with the resulting account. When the cache cannot
 * serve a call, token runs fetch, which builds a JWT through makeAssertion, posts it to the
 * account's token URI and stores the access token with its refresh time. Cached token, refresh
 * time and request count are shared by all callers under mu_, which token holds during the whole
 * fetch.
 */
#include "storage/gcs/credentials.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/base64.h"
#include "core/json.h"
#include "core/names.h"
#include "core/quote.h"
#include "platform/crypto.h"
#include "platform/fspath.h"
#include "platform/platform.h"

namespace orvane::gcs {

namespace {

// Key files are a few KiB; anything far larger is not one.
constexpr size_t kMaxKeyFileSize = size_t{1} << 20;

// A text member of `obj`: absent or null gives "", another type an error.
Result<std::string> gcsTextMember(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return errorf("field {} is not a string", key);
  return it->get<std::string>();
}

// Accepts 0x21 to 0x7E. A byte of 0x80 or more fails whether char is signed (it is negative) or
// unsigned (it is above 0x7E).
bool gcsVisibleASCII(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

}  // namespace

bool validHTTPURL(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view s = url.substr(0, scheme);
  // Case-sensitive: an upper-case scheme is refused.
  if (s != "https" && s != "http") return false;
  std::string_view rest = url.substr(scheme + 3);
  size_t hostEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, hostEnd);
  // An @ here would put user information before the host; one later in the path or query is
  // allowed.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  return std::all_of(url.begin(), url.end(), [](char c) {
    // Without the cast, UTF-8 bytes would be negative where char is signed and be refused like
    // control characters.
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7F;
  });
}

Result<ServiceAccount> parseServiceAccount(std::string_view json) {
  if (json.size() > kMaxKeyFileSize) return Error::New("credentials are too large");
  // The parser's message may quote the text; a key file holds a secret.
  auto doc = parseJson(json);
  if (!doc.ok()) return Error::New("credentials are not valid JSON");
  if (!doc->is_object()) return Error::New("credentials are not a JSON object");
  ServiceAccount acc;
  std::string type;
  // Each key is paired with the place its text goes. An absent key leaves an empty string: the
  // checks below refuse that for type, client_email and private_key, token_uri gets the default,
  // and private_key_id may stay empty.
  for (auto [key, out] :
       {std::pair{"type", &type}, std::pair{"client_email", &acc.clientEmail},
        std::pair{"private_key", &acc.privateKey}, std::pair{"private_key_id", &acc.privateKeyID},
        std::pair{"token_uri", &acc.tokenURI}}) {
    auto v = gcsTextMember(*doc, key);
    if (!v.ok()) return v.error();
    *out = std::move(*v);
  }
  if (type != "service_account") {
    return errorf("unsupported credentials type {} (want \"service_account\")", quote(type));
  }
  if (acc.clientEmail.empty()) return Error::New("field client_email is missing");
  if (Error err = checkPathText("client_email", acc.clientEmail)) return err;
  if (acc.privateKey.empty()) return Error::New("field private_key is missing");
  if (acc.tokenURI.empty()) acc.tokenURI = kDefaultTokenURI;
  if (!validHTTPURL(acc.tokenURI)) {
    return errorf("field token_uri is not an http(s) URL: {}", quote(acc.tokenURI));
  }
  // Sign once now, so that a broken key fails here rather than on the
  // first request.
  if (auto probe = platform::rsaSha256Sign(acc.privateKey, "probe"); !probe.ok()) {
    return wrap("field private_key", probe.error());
  }
  return acc;
}

// Builds header.claims.signature, each part base64url-encoded, with the signature taken over the
// first two parts including their dot. Times are whole Unix seconds: at 1000 the claims say iat
// 1000 and exp 4600. An empty key ID leaves out kid rather than sending it blank.
Result<std::string> makeAssertion(const ServiceAccount& account, SysTime now) {
  int64_t iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  Json header = {{"alg", "RS256"}, {"typ", "JWT"}};
  if (!account.privateKeyID.empty()) header["kid"] = account.privateKeyID;
  Json claims = {{"iss", account.clientEmail},
                 {"scope", kScope},
                 {"aud", account.tokenURI},
                 {"iat", iat},
                 {"exp", iat + 3600}};
  std::string input = base64URLEncode(header.dump()) + "." + base64URLEncode(claims.dump());
  auto sig = platform::rsaSha256Sign(account.privateKey, input);
  if (!sig.ok()) return wrap("sign token request", sig.error());
  return input + "." + base64URLEncode(*sig);
}

Result<std::string> readCredentialsFile(const std::string& path, std::string_view origin) {
  if (Error err = checkPathText(std::string(origin), path)) return err;
  std::ifstream in(platform::fsPath(path), std::ios::binary);
  if (!in)
    return errorf("google: cannot read credentials file {} named by {}", quote(path), origin);
  std::string text;
  char buf[8192];
  // The last, short read sets the stream's fail state but still delivers bytes, hence the gcount
  // test. A 10000-byte file gives 8192 bytes, then 1808, then 0, which ends the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxKeyFileSize) {
      return errorf("google: credentials file {} is too large", quote(path));
    }
  }
  // Reaching the end of the file also ends the loop in a failed state; only bad() tells a real
  // read error apart.
  if (in.bad()) return errorf("google: cannot read credentials file {}", quote(path));
  return text;
}

Result<std::string> defaultCredentialsJSON() {
  auto path = platform::getEnv(kCredentialsEnv);
  if (!path || path->empty()) {
    return errorf(
        "google: could not find default credentials: {} is not set (the metadata server is not "
        "used)",
        kCredentialsEnv);
  }
  return readCredentialsFile(*path, kCredentialsEnv);
}

Result<std::string> TokenSource::token(const Context& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  // Callers that waited on the lock during another's fetch find the new token here and send no
  // request of their own.
  if (!token_.empty() && std::chrono::steady_clock::now() < refreshAt_) return token_;
  return fetch(ctx);
}

void TokenSource::invalidate(const std::string& token) {
  std::lock_guard<std::mutex> lock(mu_);
  if (token_ == token) token_.clear();
}

int TokenSource::fetches() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fetches_;
}

// The caller must hold mu_; locking it again here would deadlock. The old token is dropped first
// and the new one stored last, so after a failure the cache is empty and the next call tries
// again.
Result<std::string> TokenSource::fetch(const Context& ctx) {
  token_.clear();
  ++fetches_;
  auto assertion = makeAssertion(account_, SysTime(std::chrono::system_clock::now()));
  if (!assertion.ok()) return assertion.error();
  http::Request req;
  req.method = "POST";
  req.url = account_.tokenURI;
  req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  // The assertion needs no form escaping: base64url text and dots pass through unchanged.
  req.body = http::Body::Bytes(
      "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=" + *assertion);
  auto resp = http_.Do(ctx, req);
  if (!resp.ok()) return wrap("oauth2: cannot fetch token", resp.error());
  auto doc = parseJson(resp->body);
  if (resp->status < 200 || resp->status >= 300) {
    std::string text = fmt::format("oauth2: cannot fetch token: status {}", resp->status);
    if (doc.ok() && doc->is_object()) {
      for (const char* key : {"error", "error_description"}) {
        // Texts over 500 bytes are dropped whole, not shortened.
        auto v = gcsTextMember(*doc, key);
        // A server that echoes the assertion back must not put it in an
        // error text.
        if (v.ok() && !v->empty() && v->find(*assertion) == std::string::npos && v->size() <= 500) {
          text += ": " + *v;
        }
      }
    }
    return Error::New(text);
  }
  if (!doc.ok() || !doc->is_object()) {
    return Error::New("oauth2: cannot fetch token: the answer is not a JSON object");
  }
  auto access = gcsTextMember(*doc, "access_token");
  // The token goes into a header line: nothing but visible ASCII.
  if (!access.ok() || !gcsVisibleASCII(*access)) {
    return Error::New("oauth2: cannot fetch token: the answer holds no usable access_token");
  }
  int64_t expiresIn = 3600;
  // A missing or non-integer lifetime counts as one hour. A negative one becomes 0, so the token
  // is handed out once and the next call fetches again.
  if (auto it = doc->find("expires_in"); it != doc->end() && it->is_number_integer()) {
    expiresIn = std::clamp<int64_t>(it->get<int64_t>(), 0, int64_t{24} * 3600);
  }
  // Refresh a minute early, or a quarter of the lifetime for short-lived
  // tokens, so that no request sets out with a token about to expire.
  std::chrono::seconds life(expiresIn);
  // 3600 s gives a margin of 60 and a refresh after 3540 s; 120 s gives 30 and a refresh after 90
  // s.
  auto margin = std::min<std::chrono::seconds>(std::chrono::seconds(60), life / 4);
  refreshAt_ = std::chrono::steady_clock::now() + life - margin;
  token_ = std::move(*access);
  return token_;
}

}  // namespace orvane::gcs
