/*
 * Talks to the B2 native API: it authorizes the account, lists and deletes files, and uploads and
 * downloads them. JSON operations go through call, which takes host and token from the shared
 * account_ and authorizes once more when the token has expired; authorize must have succeeded
 * before. Uploads work differently: uploadTarget fetches a URL with its own token, and sendUpload
 * posts to it, fetching another after a failure that may be retried. largeFileUpload builds on
 * these, with several threads sending parts of one file before it is finished or cancelled.
 * authMu_ guards account_, and callers work on copies of it.
 */
#include "storage/b2/b2_client.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include "core/ascii.h"
#include "core/base64.h"
#include "core/hex.h"
#include "core/names.h"
#include "core/quote.h"
#include "log/log.h"
#include "platform/crypto.h"
#include "platform/fspath.h"

namespace orvane::b2 {

namespace {

bool b2Is2xx(int status) { return status >= 200 && status < 300; }

std::string b2Trimmed(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// A member's text when it is a string; empty otherwise.
std::string b2String(const Json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// A missing member, a string or a number written with a fraction all give `fallback`.
int64_t b2Int(const Json& j, const char* key, int64_t fallback) {
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return fallback;
  return it->get<int64_t>();
}

// Tokens go into a header: anything but printable ASCII could end it early
// or start another.
Error b2CheckToken(std::string_view what, std::string_view token) {
  if (token.empty()) return errorf("the answer holds no {}", what);
  for (char c : token) {
    // Bytes from 0x80 up are refused whether char is signed or not: as negative values they fail
    // the first test, as positive ones the second.
    if (c <= ' ' || c >= 0x7f)
      return errorf("the {} holds a character a header cannot carry", what);
  }
  return {};
}

Result<Json> b2ParseAnswer(const std::string& operation, const http::Response& resp) {
  auto j = parseJson(resp.body);
  if (!j.ok()) return wrapf(j.error(), "{}: unreadable answer: {}", operation, j.error().message());
  // Callers use find() on the result and compare it with end(), which presumes an object.
  if (!j->is_object()) return errorf("{}: the answer is not a JSON object", operation);
  return std::move(*j);
}

// Paths are appended with a leading '/', so a base URL that kept its own slash would yield "//".
std::string b2TrimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Statuses after which an upload is tried again with a new upload URL.
bool b2RetryUpload(int status) {
  // 401 belongs here because a new upload URL also brings a new token. Other 4xx statuses would
  // meet the same refusal again.
  return status == 401 || status == 408 || status == 429 || (status >= 500 && status <= 599);
}

}  // namespace

// Gives an empty code for a body that is not JSON, so such a 401 is not taken for an expired
// token.
std::string apiErrorCode(const http::Response& resp) {
  auto j = parseJson(resp.body);
  if (!j.ok()) return {};
  return b2String(*j, "code");
}

Error apiError(const std::string& operation, const http::Response& resp) {
  std::string code, message;
  if (auto j = parseJson(resp.body); j.ok()) {
    code = b2Trimmed(b2String(*j, "code"));
    message = b2Trimmed(b2String(*j, "message"));
  }
  // The result reads like "b2_list_buckets: status 401: bad_auth_token: <message>".
  // deleteFileVersion searches this text for codes, so a change to the layout must be made there
  // too.
  std::string text = fmt::format("{}: status {}", operation, resp.status);
  if (!code.empty()) text += ": " + code;
  if (!message.empty()) text += ": " + message;
  if (code.empty() && message.empty()) {
    // Not the service's JSON (a proxy's page, say): say what came back, briefly.
    std::string body = b2Trimmed(resp.body.substr(0, std::min<size_t>(resp.body.size(), 200)));
    if (!body.empty()) text += ": " + quote(body);
  }
  return Error::New(text);
}

// '/' stays as it is, so folders in a file name remain path segments in the download URL; a blank
// becomes "%20".
std::string percentEncode(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Applied to the endpoint and to the URLs the service hands out, since requests carrying keys or
// tokens go to them. With `httpsOnly`, a plain http URL is refused, so an https endpoint cannot
// lead to unencrypted transfers.
Error checkServiceURL(std::string_view what, std::string_view url, bool httpsOnly) {
  auto bad = [&](std::string_view why) {
    // Cut to 200 characters so that a huge value does not fill the error text.
    return errorf("{} {} {}", what, quote(std::string(url.substr(0, 200))), why);
  };
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
      return bad("holds a blank or a control character");
    }
  }
  std::string_view rest;
  if (url.size() > 8 && equalFold(url.substr(0, 8), "https://")) {
    rest = url.substr(8);
  } else if (url.size() > 7 && equalFold(url.substr(0, 7), "http://")) {
    if (httpsOnly) return bad("is not https");
    rest = url.substr(7);
  } else {
    return bad("is not an http or https URL");
  }
  // The host part ends at the first '/', '?' or '#'. An '@' in it would mean user information
  // before the real host name, which makes the URL easy to misread, so it is refused.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) {
    return bad("has no plain host");
  }
  return {};
}

Result<std::string> sha1FileRange(const std::string& path, int64_t offset, int64_t length) {
  std::ifstream in(platform::fsPath(path), std::ios::binary);
  if (!in) return errorf("open {}: cannot read the file", path);
  in.seekg(offset);
  if (!in) return errorf("seek {}: offset {} is not in the file", path, offset);
  platform::Sha1 h;
  std::array<char, size_t{64} * 1024> buf{};
  int64_t left = length;
  while (left > 0) {
    auto want = static_cast<std::streamsize>(std::min<int64_t>(left, buf.size()));
    in.read(buf.data(), want);
    std::streamsize got = in.gcount();
    // A file shorter than the range is an error, not a hash of what was there. A length of 0 never
    // enters the loop and gives the SHA-1 of no bytes.
    if (got <= 0) return errorf("read {}: the file ended {} bytes early", path, left);
    h.Update(buf.data(), static_cast<size_t>(got));
    left -= got;
  }
  return hexEncode(h.Final());
}

// Returns 0 when no part size meets the minimum, which callers must handle before dividing by it.
// With preferred 10 and minimum 5, a size of 9 is first given 10, then halved to 5 for two parts;
// a size of 8 would be halved to 4, below the minimum, and gives 0.
int64_t partSizeFor(int64_t size, int64_t preferred, int64_t minimum) {
  minimum = std::max<int64_t>(minimum, 1);
  int64_t part = std::max(preferred, minimum);
  // Rounded up, since rounding down could leave a remainder that needs one part more than
  // kMaxParts.
  if (size > part * kMaxParts) part = (size + kMaxParts - 1) / kMaxParts;
  part = std::min(part, kMaxPartSize);
  // The service finishes large files of two parts or more.
  if (part >= size) part = (size + 1) / 2;
  return part < minimum ? 0 : part;
}

// httpsOnly_ is computed from endpoint_, so endpoint_ has to be declared ahead of it in the class.
// An http endpoint, such as a local test server, also permits http URLs in the service's answers.
B2Client::B2Client(std::string keyID, std::string appKey, std::string endpoint,
                   http::ClientOptions options)
    : keyID_(std::move(keyID)),
      appKey_(std::move(appKey)),
      endpoint_(
          b2TrimSlashes(endpoint.empty() ? std::string(kDefaultEndpoint) : std::move(endpoint))),
      httpsOnly_(endpoint_.size() >= 8 && equalFold(endpoint_.substr(0, 8), "https://")),
      http_(options),
      upload_([&] {
        // upload_ makes one attempt per request, because repeating an upload calls for a new URL,
        // which the HTTP client cannot fetch. sendUpload does the repeating and takes the limits
        // from http_'s policy.
        http::ClientOptions once = options;
        once.retry.maxAttempts = 1;
        return once;
      }()) {}

// Returns a copy, so a request keeps a matching URL and token while another thread replaces
// account_. It waits while an authorization is under way.
Account B2Client::account() const {
  std::lock_guard<std::mutex> lock(authMu_);
  return account_;
}

Error B2Client::authorize() {
  std::lock_guard<std::mutex> lock(authMu_);
  return authorizeLocked();
}

// The caller must hold authMu_, which stays locked during the HTTP request. The answer is gathered
// in `acc` and checked in full before it replaces account_, so a failure leaves the earlier
// account in use.
Error B2Client::authorizeLocked() {
  const std::string op = "b2_authorize_account";
  if (keyID_.empty() || appKey_.empty()) {
    return Error::New("b2 application key ID and application key are required");
  }
  if (Error err = checkServiceURL("b2 endpoint", endpoint_, false)) return err;
  http::Request req;
  req.method = "GET";
  req.url = endpoint_ + "/b2api/v2/" + op;
  req.headers.push_back({"Authorization", "Basic " + base64Encode(keyID_ + ":" + appKey_)});
  auto resp = http_.Do(Context::Background(), req);
  if (!resp.ok()) return resp.error();
  if (!b2Is2xx(resp->status)) return apiError(op, *resp);
  auto j = b2ParseAnswer(op, *resp);
  if (!j.ok()) return j.error();
  Account acc;
  acc.accountID = b2String(*j, "accountId");
  acc.token = b2String(*j, "authorizationToken");
  acc.apiURL = b2TrimSlashes(b2String(*j, "apiUrl"));
  acc.downloadURL = b2TrimSlashes(b2String(*j, "downloadUrl"));
  // The defaults of Account stand in when the answer leaves out a part size.
  acc.recommendedPartSize = b2Int(*j, "recommendedPartSize", acc.recommendedPartSize);
  acc.minimumPartSize = b2Int(*j, "absoluteMinimumPartSize", acc.minimumPartSize);
  if (auto allowed = j->find("allowed"); allowed != j->end()) {
    acc.allowedBucketName = b2String(*allowed, "bucketName");
  }
  if (acc.accountID.empty()) return errorf("{}: the answer holds no accountId", op);
  if (Error err = b2CheckToken("authorization token", acc.token)) return wrap(op, err);
  if (Error err = checkServiceURL("apiUrl", acc.apiURL, httpsOnly_)) return wrap(op, err);
  if (Error err = checkServiceURL("downloadUrl", acc.downloadURL, httpsOnly_)) {
    return wrap(op, err);
  }
  account_ = std::move(acc);
  return {};
}

Error B2Client::reauthorize(const std::string& staleToken) {
  std::lock_guard<std::mutex> lock(authMu_);
  // Several threads can get a 401 for the same token. The first one in replaces it; the others,
  // waiting on the lock, then find a different token and go back to retry with that one.
  if (account_.token != staleToken) return {};  // another call was first
  log::Info("b2: authorizing the account again", {{"reason", "token expired"}});
  return authorizeLocked();
}

// Sends one JSON operation and returns the answer as an object. Ordinary retries are left to
// http_; the loop here only covers an expired token and runs at most twice, so a token refused
// again straight after renewal ends in an error.
Result<Json> B2Client::call(const Context& ctx, const std::string& operation, const Json& body) {
  for (int round = 0;; ++round) {
    Account acc = account();
    http::Request req;
    req.method = "POST";
    req.url = acc.apiURL + "/b2api/v2/" + operation;
    req.headers.push_back({"Authorization", acc.token});
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = http::Body::Bytes(dumpJson(body));
    auto resp = http_.Do(ctx, req);
    if (!resp.ok()) return resp.error();
    if (b2Is2xx(resp->status)) return b2ParseAnswer(operation, *resp);
    std::string code = apiErrorCode(*resp);
    if (round == 0 && resp->status == 401 &&
        (code == "expired_auth_token" || code == "bad_auth_token")) {
      // The token that was sent is passed on, not the current one, so reauthorize can tell whether
      // it has been replaced meanwhile.
      if (Error err = reauthorize(acc.token)) return err;
      continue;
    }
    return apiError(operation, *resp);
  }
}

Result<std::string> B2Client::bucketID(const std::string& bucketName) {
  // Asking for the one name works for a key restricted to that bucket too,
  // which may not list the account's other buckets.
  Json body = {{"accountId", account().accountID}, {"bucketName", bucketName}};
  auto j = call(Context::Background(), "b2_list_buckets", body);
  if (!j.ok()) return j.error();
  auto buckets = j->find("buckets");
  if (buckets == j->end() || !buckets->is_array()) {
    return Error::New("b2_list_buckets: the answer holds no bucket list");
  }
  for (const auto& b : *buckets) {
    // The service's name match is not relied on: the name must be exact.
    if (b2String(b, "bucketName") != bucketName) continue;
    std::string id = b2String(b, "bucketId");
    if (id.empty()) return Error::New("b2_list_buckets: a bucket without an ID");
    return id;
  }
  // An empty ID with no error means that no bucket has this name; callers must check for it.
  return std::string();
}

// Returns one page; the caller passes page.next as `start` until it comes back empty. A page may
// hold no names and still have a successor, since entries other than uploads are skipped.
Result<FileNamesPage> B2Client::listFileNames(const std::string& bucketID,
                                              const std::string& prefix, const std::string& start,
                                              int pageSize) {
  const std::string op = "b2_list_file_names";
  Json body = {{"bucketId", bucketID}, {"prefix", prefix}, {"maxFileCount", pageSize}};
  if (!start.empty()) body["startFileName"] = start;
  auto j = call(Context::Background(), op, body);
  if (!j.ok()) return j.error();
  auto files = j->find("files");
  if (files == j->end() || !files->is_array()) {
    return errorf("{}: the answer holds no file list", op);
  }
  FileNamesPage page;
  for (const auto& f : *files) {
    std::string action = b2String(f, "action");
    if (!action.empty() && action != "upload") continue;  // folders, unfinished large files
    std::string name = b2String(f, "fileName");
    if (name.empty()) return errorf("{}: a file without a name", op);
    // One unacceptable name fails the whole listing, so a caller never works from a list with a
    // silent gap.
    if (Error err = checkPathText("b2 file name", name)) return wrap(op, err);
    page.names.push_back(std::move(name));
  }
  page.next = b2String(*j, "nextFileName");
  if (!page.next.empty() && page.next <= start) {
    // A service that hands back where it started would page forever.
    return errorf("{}: the next file name does not move forward", op);
  }
  return page;
}

// `name` is sent as a prefix, so versions of longer names can appear too: "a" also matches
// "a.txt". Callers must compare the name of each version themselves.
Result<FileVersionsPage> B2Client::listFileVersions(const std::string& bucketID,
                                                    const std::string& name,
                                                    const std::string& startName,
                                                    const std::string& startID, int pageSize) {
  const std::string op = "b2_list_file_versions";
  Json body = {{"bucketId", bucketID},
               {"prefix", name},
               {"startFileName", startName},
               {"maxFileCount", pageSize}};
  if (!startID.empty()) body["startFileId"] = startID;
  auto j = call(Context::Background(), op, body);
  if (!j.ok()) return j.error();
  auto files = j->find("files");
  if (files == j->end() || !files->is_array()) {
    return errorf("{}: the answer holds no file list", op);
  }
  FileVersionsPage page;
  for (const auto& f : *files) {
    page.versions.push_back(
        {b2String(f, "fileName"), b2String(f, "fileId"), b2String(f, "action")});
  }
  page.nextName = b2String(*j, "nextFileName");
  page.nextID = b2String(*j, "nextFileId");
  // Versions of one file share a name, so the position is the pair of name and ID. Only an
  // identical pair counts as standing still; the same name with another ID is normal progress.
  if (!page.nextName.empty() && page.nextName == startName && page.nextID == startID) {
    return errorf("{}: the next file version does not move forward", op);
  }
  return page;
}

Error B2Client::deleteFileVersion(const std::string& name, const std::string& fileID) {
  const std::string op = "b2_delete_file_version";
  auto j = call(Context::Background(), op, Json{{"fileName", name}, {"fileId", fileID}});
  if (j.ok()) return {};
  // Deleted meanwhile by someone else: what was asked for holds.
  const std::string& text = j.error().message();
  if (text.find(": file_not_present") != std::string::npos ||
      text.find(": status 404: not_found") != std::string::npos) {
    return {};
  }
  return j.error();
}

Result<UploadTarget> B2Client::uploadTarget(const Context& ctx, const std::string& operation,
                                            const Json& body) {
  auto j = call(ctx, operation, body);
  if (!j.ok()) return j.error();
  UploadTarget t{b2String(*j, "uploadUrl"), b2String(*j, "authorizationToken")};
  if (Error err = checkServiceURL("uploadUrl", t.url, httpsOnly_)) return wrap(operation, err);
  if (Error err = b2CheckToken("upload authorization token", t.token)) {
    return wrap(operation, err);
  }
  return t;
}

// Posts one upload, trying again up to the policy's limit. `target` belongs to the caller: it is
// fetched when empty, kept after a success so the next part can use it, and emptied after a
// failure that may be retried. `fill` runs for each attempt because the request is built anew.
// `target` is changed without a lock, so threads must not share one.
Error B2Client::sendUpload(const Context& ctx, const std::string& operation, UploadTarget& target,
                           const std::function<Result<UploadTarget>()>& renew,
                           const std::function<void(http::Request&)>& fill) {
  const http::RetryPolicy& policy = http_.options().retry;
  const int maxAttempts = std::max(policy.maxAttempts, 1);
  // One generator per thread, so parallel workers need no lock and are unlikely to draw the same
  // delays.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  Error last;
  for (int attempt = 1;; ++attempt) {
    if (Error err = ctx.err()) return err;
    // Declared inside the loop so that a Retry-After from one answer does not carry over to a
    // later attempt.
    std::optional<std::chrono::seconds> retryAfter;
    if (target.url.empty()) {
      auto t = renew();
      // A failed renewal ends the upload at once, as the request behind it has already had http_'s
      // own retries.
      if (!t.ok()) return t.error();
      target = std::move(*t);
    }
    http::Request req;
    req.method = "POST";
    req.url = target.url;
    req.headers.push_back({"Authorization", target.token});
    fill(req);
    auto resp = upload_.Do(ctx, req);
    if (resp.ok() && b2Is2xx(resp->status)) return {};
    // Checked before the failure is looked at, so a cancelled upload reports the cancellation and
    // not the broken connection it caused.
    if (ctx.done()) return ctx.err();
    if (resp.ok()) {
      last = apiError(operation, *resp);
      if (!b2RetryUpload(resp->status)) return last;
      if (auto ra = resp->header("Retry-After")) retryAfter = http::parseRetryAfter(*ra);
    } else {
      last = resp.error();
    }
    // The service wants a new upload URL after any failure of the old one.
    target = {};
    // Tested before the wait: with a limit of 3 there are three posts and two waits, and the last
    // error is returned without delay.
    if (attempt >= maxAttempts) return last;
    log::Warn("b2: upload retried with a new upload URL",
              {{"operation", operation}, {"attempt", attempt}, {"error", last}});
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    auto delay = http::backoffDelay(policy, attempt, retryAfter, unit(rng));
    // WaitFor returns true when the context is cancelled during the wait, which ends the loop
    // early.
    if (delay.count() > 0 && ctx.WaitFor(delay)) return ctx.err();
  }
}

Error B2Client::uploadFile(const Context& ctx, const std::string& bucketID, const std::string& name,
                           const std::string& path, int64_t size) {
  // The service checks the body against this hash and refuses a body
  // damaged on the way.
  auto sha1 = sha1FileRange(path, 0, size);
  if (!sha1.ok()) return sha1.error();
  // Starts empty, so sendUpload fetches a URL before the first post.
  UploadTarget target;
  auto renew = [&] { return uploadTarget(ctx, "b2_get_upload_url", {{"bucketId", bucketID}}); };
  // The file is read once for the hash and again for each attempt, so it must not change until the
  // upload is over; otherwise the body no longer matches the SHA-1.
  return sendUpload(ctx, "b2_upload_file", target, renew, [&](http::Request& req) {
    req.headers.push_back({"X-Bz-File-Name", percentEncode(name)});
    req.headers.push_back({"Content-Type", "b2/x-auto"});
    req.headers.push_back({"X-Bz-Content-Sha1", *sha1});
    req.body = http::Body::FileRange(path, 0, size);
  });
}

Result<std::string> B2Client::startLargeFile(const Context& ctx, const std::string& bucketID,
                                             const std::string& name) {
  auto j = call(ctx, "b2_start_large_file",
                {{"bucketId", bucketID}, {"fileName", name}, {"contentType", "b2/x-auto"}});
  if (!j.ok()) return j.error();
  std::string id = b2String(*j, "fileId");
  if (id.empty()) return Error::New("b2_start_large_file: the answer holds no fileId");
  return id;
}

// Part numbers start at 1. The caller supplies the hash because finishLargeFile needs the same
// value again later.
Error B2Client::uploadPart(const Context& ctx, const std::string& fileID, UploadTarget& target,
                           int partNumber, const std::string& path, int64_t offset, int64_t length,
                           const std::string& sha1) {
  auto renew = [&] { return uploadTarget(ctx, "b2_get_upload_part_url", {{"fileId", fileID}}); };
  return sendUpload(ctx, "b2_upload_part", target, renew, [&](http::Request& req) {
    req.headers.push_back({"X-Bz-Part-Number", std::to_string(partNumber)});
    req.headers.push_back({"X-Bz-Content-Sha1", sha1});
    req.body = http::Body::FileRange(path, offset, length);
  });
}

// The hashes must be in part order, the first belonging to part 1, with no gaps.
Error B2Client::finishLargeFile(const Context& ctx, const std::string& fileID,
                                const std::vector<std::string>& partSha1s) {
  auto j = call(ctx, "b2_finish_large_file", {{"fileId", fileID}, {"partSha1Array", partSha1s}});
  return j.ok() ? Error() : j.error();
}

// Runs on the background context, so the cleanup still goes out after the upload's own context was
// cancelled.
Error B2Client::cancelLargeFile(const std::string& fileID) {
  auto j = call(Context::Background(), "b2_cancel_large_file", {{"fileId", fileID}});
  return j.ok() ? Error() : j.error();
}

Error B2Client::downloadFile(const std::string& bucketName, const std::string& name,
                             const std::string& path) {
  const std::string op = "b2_download_file_by_name";
  // The same single renewal as in call, repeated here because this is a GET to the download host
  // that writes its answer to a file instead of returning JSON.
  for (int round = 0;; ++round) {
    Account acc = account();
    http::Request req;
    req.method = "GET";
    req.url = acc.downloadURL + "/file/" + percentEncode(bucketName) + "/" + percentEncode(name);
    req.headers.push_back({"Authorization", acc.token});
    req.responseFile = path;
    auto resp = http_.Do(Context::Background(), req);
    if (!resp.ok()) return resp.error();
    if (b2Is2xx(resp->status)) return {};
    std::string code = apiErrorCode(*resp);
    if (round == 0 && resp->status == 401 &&
        (code == "expired_auth_token" || code == "bad_auth_token")) {
      if (Error err = reauthorize(acc.token)) return err;
      continue;
    }
    return apiError(op, *resp);
  }
}

// Uploads a file in parts and cancels the large file on any failure after the start. `partSize`
// must be above 0. `atFinish` is set only when all parts went up and the finishing call failed, so
// the caller can tell that case from a failed part.
Error largeFileUpload(const Context& ctx, B2Client& client, const std::string& bucketID,
                      const std::string& name, const std::string& path, int64_t size,
                      int64_t partSize, bool& atFinish) {
  atFinish = false;
  if (ctx.done()) return ctx.err();
  // Rounded up for a shorter last part: 10 bytes in parts of 4 make 3 parts, at offsets 0, 4 and
  // 8, with lengths 4, 4 and 2.
  const int64_t parts = (size + partSize - 1) / partSize;
  if (parts > kMaxParts) return errorf("{} bytes need more than {} parts", size, kMaxParts);
  auto started = client.startLargeFile(ctx, bucketID, name);
  if (!started.ok()) return started.error();
  const std::string fileID = *started;

  // The first failure stops the other workers.
  auto [work, stop] = Context::WithCancel(ctx);
  std::vector<std::string> sha1s(static_cast<size_t>(parts));
  std::atomic<int64_t> next{0};
  std::mutex mu;
  Error first;
  auto worker = [&, work = work, stop = stop] {
    UploadTarget target;  // this worker's own part URL
    for (;;) {
      // Each index is handed out once, so no two workers send the same part. A worker that stops
      // early may leave empty hashes behind, but then an error or a cancelled `ctx` keeps the
      // finishing call from being made.
      int64_t i = next.fetch_add(1);
      if (i >= parts || work.done()) return;
      int64_t offset = i * partSize;
      int64_t length = std::min(partSize, size - offset);
      Error err;
      auto sha1 = sha1FileRange(path, offset, length);
      if (!sha1.ok()) {
        err = sha1.error();
      } else {
        err = client.uploadPart(work, fileID, target, static_cast<int>(i + 1), path, offset, length,
                                *sha1);
      }
      if (err) {
        std::lock_guard<std::mutex> lock(mu);
        // Only the first error is kept; those that follow are mostly other workers being stopped
        // by it.
        if (!first) first = err;
        stop();
        return;
      }
      // Needs no lock: the vector has its full size from the start, and each worker writes only to
      // the slot of its own part.
      sha1s[static_cast<size_t>(i)] = std::move(*sha1);
    }
  };
  std::vector<std::thread> workers;
  int n = static_cast<int>(std::min<int64_t>(kPartConcurrency, parts));
  workers.reserve(static_cast<size_t>(n));
  for (int w = 0; w < n; ++w) workers.emplace_back(worker);
  for (auto& t : workers) t.join();

  // Read without the mutex, since all workers have been joined.
  Error err = first;
  // Workers that see the cancellation between parts leave without recording an error, so it has to
  // be picked up here, or an incomplete file would be finished.
  if (!err && ctx.done()) err = ctx.err();
  if (!err) {
    err = client.finishLargeFile(ctx, fileID, sha1s);
    atFinish = static_cast<bool>(err);
  }
  stop();
  if (err) {
    // An unfinished large file keeps its parts stored (and billed).
    if (Error cancelErr = client.cancelLargeFile(fileID)) {
      log::Warn("b2: failed to cancel large file", {{"object", name}, {"error", cancelErr}});
    }
    // A cancelled context is what the caller asked for; say so rather than
    // what a cut-short part reported.
    if (ctx.done()) return ctx.err();
    return err;
  }
  return {};
}

}  // namespace orvane::b2
