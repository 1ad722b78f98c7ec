/*
 * Carries out S3 object operations over HTTP and turns the answers into plain values or an Error.
 * The client's methods build a URL with bucketURL or objectURL, settle the hash of the body, and
 * go through send, which has the request signed as it is prepared. A status outside 2xx is put
 * into words by apiError. multipartUpload builds on these methods: it creates an upload, lets
 * worker threads take part numbers from a shared counter, then completes the upload from the
 * collected ETags. Once the upload exists, a failure leads to an abort.
 */
#include "storage/s3/s3_client.h"

#include <charconv>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/hex.h"
#include "core/quote.h"
#include "core/xml.h"
#include "log/log.h"
#include "platform/crypto.h"
#include "platform/fspath.h"
#include "storage/s3/s3_provider.h"

namespace orvane::s3 {

namespace {

bool is2xx(int status) { return status >= 200 && status < 300; }

// A missing element and an empty one both come back as "", and callers treat them alike.
std::string firstElement(std::string_view xml, std::string_view name) {
  auto all = xmlElements(xml, name);
  return all.empty() ? std::string() : all.front();
}

std::string trimmed(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// A bucket name that can be the first label of a host name.
bool dnsCompatible(const std::string& bucket) {
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  for (char c : bucket) {
    // S3 allows dots in bucket names, but each would add a label to the host name, and the
    // wildcard certificate behind the https URL covers just one. Such buckets go into the path
    // instead.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return bucket.front() != '-' && bucket.back() != '-';
}

// bucketURL adds its own slash after the endpoint, so one left here would put an empty segment in
// the path. An empty endpoint stays empty, which selects the AWS hosts.
std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// Joins what is known with colons, as in "DeleteObject: status 403: AccessDenied: Access Denied";
// a missing code or message is left out along with its colon.
Error apiError(const std::string& operation, const http::Response& resp) {
  std::string code = trimmed(firstElement(resp.body, "Code"));
  std::string message = trimmed(firstElement(resp.body, "Message"));
  std::string text = fmt::format("{}: status {}", operation, resp.status);
  if (!code.empty()) text += ": " + code;
  if (!message.empty()) text += ": " + message;
  if (code.empty() && message.empty()) {
    // Not the store's XML (a proxy's page, say): say what came back, briefly.
    std::string body = trimmed(resp.body.substr(0, std::min<size_t>(resp.body.size(), 200)));
    if (!body.empty()) text += ": " + quote(body);
  }
  return Error::New(text);
}

// Reads in blocks of 64 KiB, so memory use does not grow with the range. `also` receives the same
// bytes, which lets one pass feed a part's hash and the whole file's. After an error `also` may
// have taken in some of the range and its hash is of no use.
Result<std::string> sha256FileRange(const std::string& path, int64_t offset, int64_t length,
                                    platform::Sha256* also) {
  std::ifstream in(platform::fsPath(path), std::ios::binary);
  if (!in) return errorf("open {}: cannot read the file", path);
  in.seekg(offset);
  if (!in) return errorf("seek {}: offset {} is not in the file", path, offset);
  platform::Sha256 h;
  std::array<char, size_t{64} * 1024> buf{};
  int64_t left = length;
  while (left > 0) {
    auto want = static_cast<std::streamsize>(std::min<int64_t>(left, buf.size()));
    in.read(buf.data(), want);
    std::streamsize got = in.gcount();
    // A file that has shrunk, or an offset past its end, shows up here as an empty read with
    // `left` bytes still to go.
    if (got <= 0) return errorf("read {}: the file ended {} bytes early", path, left);
    h.Update(buf.data(), static_cast<size_t>(got));
    if (also != nullptr) also->Update(buf.data(), static_cast<size_t>(got));
    left -= got;
  }
  return hexEncode(h.Final());
}

// `credentials` must not be null: send calls it without a test.
S3Client::S3Client(std::string bucket, std::string region, std::string endpoint,
                   std::shared_ptr<CredentialsProvider> credentials, http::ClientOptions options)
    : bucket_(std::move(bucket)),
      region_(std::move(region)),
      endpoint_(trimSlashes(std::move(endpoint))),
      credentials_(std::move(credentials)),
      http_(std::move(options)) {}

// Wraps fixed keys in a provider, so send has one way of getting credentials.
S3Client::S3Client(std::string bucket, std::string region, std::string endpoint, Credentials creds,
                   http::ClientOptions options)
    : S3Client(std::move(bucket), std::move(region), std::move(endpoint),
               std::make_shared<StaticCredentialsProvider>(std::move(creds)), std::move(options)) {}

std::string S3Client::bucketURL(const std::string& query) const {
  std::string url;
  if (!endpoint_.empty()) {
    url = endpoint_ + "/" + uriEncode(bucket_, false) + "/";
  } else if (dnsCompatible(bucket_)) {
    url = fmt::format("https://{}.s3.{}.amazonaws.com/", bucket_, region_);
  } else {
    url = fmt::format("https://s3.{}.amazonaws.com/{}/", region_, uriEncode(bucket_, false));
  }
  if (!query.empty()) url += "?" + query;
  return url;
}

std::string S3Client::objectURL(const std::string& key, const std::string& query) const {
  // The query is held back from bucketURL because the key has to come before the '?'.
  std::string url = bucketURL("") + uriEncode(key, true);
  if (!query.empty()) url += "?" + query;
  return url;
}

Result<http::Response> S3Client::send(const Context& ctx, http::Request& req,
                                      const std::string& payloadSha256) {
  // Signing waits for this hook, so the time and the keys are those of the moment it runs. The
  // hash is captured by value because the closure is stored in the request.
  req.prepare = [this, payloadSha256](http::Request& r) {
    // The observer sees the request before it is signed.
    if (observer_) observer_(r);
    auto creds = credentials_->Retrieve();
    if (!creds.ok()) return creds.error();
    return signRequest(r, *creds, region_, "s3", SysTime(std::chrono::system_clock::now()),
                       payloadSha256);
  };
  return http_.Do(ctx, req);
}

// The file is read once for the hash and again for sending; if it changes in between, the two no
// longer match and the store refuses the body. `*sha256` is written on success alone.
Error S3Client::PutObject(const Context& ctx, const std::string& key, const std::string& path,
                          int64_t size, std::string* sha256) {
  // The store checks the body against this hash and refuses a body damaged
  // on the way.
  auto sha = sha256FileRange(path, 0, size);
  if (!sha.ok()) return sha.error();
  http::Request req;
  req.method = "PUT";
  req.url = objectURL(key);
  req.body = http::Body::FileRange(path, 0, size);
  auto resp = send(ctx, req, *sha);
  if (!resp.ok()) return resp.error();
  if (!is2xx(resp->status)) return apiError("PutObject", *resp);
  if (sha256 != nullptr) *sha256 = *sha;
  return {};
}

Error S3Client::GetObject(const std::string& key, const std::string& path) {
  http::Request req;
  req.method = "GET";
  req.url = objectURL(key);
  req.responseFile = path;
  // A GET has no body, but the signature still covers a payload hash, that of empty input.
  auto resp = send(Context::Background(), req, kEmptyPayloadSha256);
  if (!resp.ok()) return resp.error();
  if (!is2xx(resp->status)) return apiError("GetObject", *resp);
  return {};
}

// Fetches one page. The caller passes nextToken back as `token` until it comes back empty.
Result<ListPage> S3Client::ListObjectsV2(const std::string& prefix, const std::string& token,
                                         const std::string& delimiter) {
  std::string query = "list-type=2&prefix=" + uriEncode(prefix, false);
  if (!token.empty()) query += "&continuation-token=" + uriEncode(token, false);
  if (!delimiter.empty()) query += "&delimiter=" + uriEncode(delimiter, false);
  http::Request req;
  req.method = "GET";
  req.url = bucketURL(query);
  auto resp = send(Context::Background(), req, kEmptyPayloadSha256);
  if (!resp.ok()) return resp.error();
  if (!is2xx(resp->status)) return apiError("ListObjectsV2", *resp);
  ListPage page;
  // Only the keys of <Contents> entries: the answer holds no other <Key>.
  page.keys = xmlElements(resp->body, "Key");
  // Sizes belong to keys by position, so they are given for the whole page or not at all. One that
  // is negative or not entirely a number drops the rest, since skipping it would shift those after
  // it.
  for (const auto& text : xmlElements(resp->body, "Size")) {
    int64_t n = 0;
    auto t = trimmed(text);
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (ec != std::errc() || end != t.data() + t.size() || n < 0) {
      page.sizes.clear();
      break;
    }
    page.sizes.push_back(n);
  }
  if (page.sizes.size() != page.keys.size()) page.sizes.clear();
  // Each <CommonPrefixes> holds one <Prefix>, read from the element's own
  // text (decoding it first could make markup of an escaped '<').
  constexpr std::string_view kOpen = "<CommonPrefixes>";
  constexpr std::string_view kClose = "</CommonPrefixes>";
  // With "<CommonPrefixes><Prefix>a/</Prefix></CommonPrefixes>" at 0, the closing tag is found at
  // 35, `inner` is the 19 bytes from 16 on, and the search resumes at 52. An element without a
  // closing tag ends the scan but keeps the prefixes found so far.
  for (size_t pos = resp->body.find(kOpen); pos != std::string::npos;
       pos = resp->body.find(kOpen, pos)) {
    size_t end = resp->body.find(kClose, pos + kOpen.size());
    if (end == std::string::npos) break;
    std::string_view inner(resp->body.data() + pos + kOpen.size(), end - pos - kOpen.size());
    auto found = xmlFind(inner, "Prefix");
    if (!found.empty()) page.prefixes.push_back(std::move(found.front().text));
    pos = end + kClose.size();
  }
  if (trimmed(firstElement(resp->body, "IsTruncated")) == "true") {
    page.nextToken = firstElement(resp->body, "NextContinuationToken");
    // An empty nextToken means the last page, so returning this one would silently lose the rest
    // of the listing.
    if (page.nextToken.empty()) {
      return Error::New("ListObjectsV2: a truncated listing without a continuation token");
    }
  }
  return page;
}

// S3 also reports success for a key that does not exist, so success does not prove there was an
// object.
Error S3Client::DeleteObject(const std::string& key) {
  http::Request req;
  req.method = "DELETE";
  req.url = objectURL(key);
  auto resp = send(Context::Background(), req, kEmptyPayloadSha256);
  if (!resp.ok()) return resp.error();
  if (!is2xx(resp->status)) return apiError("DeleteObject", *resp);
  return {};
}

Result<std::string> S3Client::CreateMultipartUpload(const Context& ctx, const std::string& key) {
  http::Request req;
  req.method = "POST";
  req.url = objectURL(key, "uploads");
  auto resp = send(ctx, req, kEmptyPayloadSha256);
  if (!resp.ok()) return resp.error();
  if (!is2xx(resp->status)) return apiError("CreateMultipartUpload", *resp);
  std::string id = trimmed(firstElement(resp->body, "UploadId"));
  // Without the ID neither a part nor an abort could name the upload.
  if (id.empty()) return Error::New("CreateMultipartUpload: the answer holds no upload ID");
  return id;
}

Result<std::string> S3Client::UploadPart(const Context& ctx, const std::string& key,
                                         const std::string& uploadID, int partNumber,
                                         const std::string& path, int64_t offset, int64_t length,
                                         const std::string& payloadSha256) {
  Result<std::string> sha = payloadSha256;
  // An empty hash asks for it to be worked out here; multipartUpload passes one when it has
  // already read the part.
  if (payloadSha256.empty()) sha = sha256FileRange(path, offset, length);
  if (!sha.ok()) return sha.error();
  http::Request req;
  req.method = "PUT";
  req.url = objectURL(
      key, fmt::format("partNumber={}&uploadId={}", partNumber, uriEncode(uploadID, false)));
  req.body = http::Body::FileRange(path, offset, length);
  auto resp = send(ctx, req, *sha);
  if (!resp.ok()) return resp.error();
  if (!is2xx(resp->status)) return apiError("UploadPart", *resp);
  auto etag = resp->header("ETag");
  // CompleteMultipartUpload has to list each part's ETag, so a part without one is of no use.
  if (!etag || etag->empty()) return Error::New("UploadPart: the answer holds no ETag");
  return *etag;
}

// etags[i] must belong to part i + 1, as the part numbers are taken from the positions.
Error S3Client::CompleteMultipartUpload(const Context& ctx, const std::string& key,
                                        const std::string& uploadID,
                                        const std::vector<std::string>& etags) {
  std::string xml = "<CompleteMultipartUpload>";
  for (size_t i = 0; i < etags.size(); ++i) {
    std::string etag;
    // ETags usually come with double quotes around them; these may stand in element text and are
    // kept, while markup characters are escaped.
    for (char c : etags[i]) {
      if (c == '&') {
        etag += "&amp;";
      } else if (c == '<') {
        etag += "&lt;";
      } else if (c == '>') {
        etag += "&gt;";
      } else {
        etag += c;
      }
    }
    xml += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", i + 1, etag);
  }
  xml += "</CompleteMultipartUpload>";
  // Must come before the body is set, which moves `xml` away.
  std::string sha = hexEncode(platform::sha256(xml));
  http::Request req;
  req.method = "POST";
  req.url = objectURL(key, "uploadId=" + uriEncode(uploadID, false));
  req.headers.push_back({"Content-Type", "application/xml"});
  req.body = http::Body::Bytes(std::move(xml));
  auto resp = send(ctx, req, sha);
  if (!resp.ok()) return resp.error();
  // The store may answer 200 and still report a failure in the body.
  if (!is2xx(resp->status) || resp->body.find("<Error>") != std::string::npos) {
    return apiError("CompleteMultipartUpload", *resp);
  }
  return {};
}

Error S3Client::AbortMultipartUpload(const std::string& key, const std::string& uploadID) {
  http::Request req;
  req.method = "DELETE";
  req.url = objectURL(key, "uploadId=" + uriEncode(uploadID, false));
  // Uses a context of its own, so the abort can still go out after the caller's has been
  // cancelled.
  auto resp = send(Context::Background(), req, kEmptyPayloadSha256);
  if (!resp.ok()) return resp.error();
  if (!is2xx(resp->status)) return apiError("AbortMultipartUpload", *resp);
  return {};
}

int64_t partSizeFor(int64_t size) {
  constexpr int64_t kMiB = int64_t{1} << 20;
  int64_t part = kMinPartSize;
  if (size > part * kMaxParts) {
    // Rounded up, because a remainder would otherwise need one part more than kMaxParts. Rounding
    // on to a whole MiB can only lower the count: 10737419 bytes become 11 MiB, or 11534336.
    part = (size + kMaxParts - 1) / kMaxParts;
    part = (part + kMiB - 1) / kMiB * kMiB;
  }
  return part;
}

// Blocks until the workers have ended, which is what lets them use this function's locals by
// reference. Without `sha256` the parts are hashed in parallel by UploadPart; with it, hashPart
// does so in turn.
Error multipartUpload(const Context& ctx, S3Client& client, const std::string& key,
                      const std::string& path, int64_t size, std::string* sha256) {
  // Checked before the upload is created, so a call cancelled beforehand leaves nothing on the
  // store.
  if (ctx.done()) return ctx.err();
  const int64_t partSize = partSizeFor(size);
  // Rounded up to take in a shorter last part: 20 bytes in parts of 8 make (20 + 7) / 8 = 3 parts,
  // of 8, 8 and 4.
  const int64_t parts = (size + partSize - 1) / partSize;
  auto created = client.CreateMultipartUpload(ctx, key);
  if (!created.ok()) return created.error();
  const std::string uploadID = *created;

  // The first failure stops the other workers.
  auto [work, stop] = Context::WithCancel(ctx);
  // Sized in advance so that each worker can write its own slots without a lock.
  std::vector<std::string> etags(static_cast<size_t>(parts));
  std::atomic<int64_t> next{0};
  std::mutex mu;
  Error first;
  // With a whole-object hash, parts are hashed strictly in order: a worker
  // waits for the parts before its own to be hashed (not sent).
  platform::Sha256 whole;
  std::mutex hashMu;
  std::condition_variable hashCv;
  // The number of parts already in `whole`, and so the index of the part whose turn it is. Guarded
  // by hashMu.
  int64_t hashed = 0;
  auto hashPart = [&](const Context& work, int64_t i, int64_t offset,
                      int64_t length) -> Result<std::string> {
    std::unique_lock<std::mutex> lock(hashMu);
    while (hashed != i) {
      if (work.done()) return work.err();
      // stop() does not signal this condition, so the wait is timed to look at `work` again.
      // Otherwise a worker could wait forever for a part whose worker had quit before hashing it.
      hashCv.wait_for(lock, std::chrono::milliseconds(50));
    }
    // The lock is held while the file is read, so hashing goes one part at a time; sending happens
    // outside it, in parallel.
    auto sha = sha256FileRange(path, offset, length, &whole);
    // Counts a failed part too. Its worker then records the error, and the whole-object hash is
    // not used.
    ++hashed;
    hashCv.notify_all();
    return sha;
  };
  // `work` and `stop` are structured bindings, which a lambda could not capture directly before
  // C++20; hence the named copies.
  auto worker = [&, work = work, stop = stop] {
    for (;;) {
      int64_t i = next.fetch_add(1);
      if (i >= parts || work.done()) return;
      int64_t offset = i * partSize;
      int64_t length = std::min(partSize, size - offset);
      Result<std::string> partSha = std::string();
      if (sha256 != nullptr) partSha = hashPart(work, i, offset, length);
      if (!partSha.ok()) {
        std::lock_guard<std::mutex> lock(mu);
        if (!first) first = partSha.error();
        stop();
        return;
      }
      auto etag = client.UploadPart(work, key, uploadID, static_cast<int>(i + 1), path, offset,
                                    length, *partSha);
      if (!etag.ok()) {
        std::lock_guard<std::mutex> lock(mu);
        // The error is stored before stop() is called, so the cancellations it sets off in other
        // workers cannot take the place of the real cause.
        if (!first) first = etag.error();
        stop();
        return;
      }
      etags[static_cast<size_t>(i)] = *etag;
    }
  };
  std::vector<std::thread> workers;
  int n = static_cast<int>(std::min<int64_t>(kPartConcurrency, parts));
  workers.reserve(static_cast<size_t>(n));
  for (int w = 0; w < n; ++w) workers.emplace_back(worker);
  for (auto& t : workers) t.join();

  // The workers are joined, so `first` can be read without the lock.
  Error err = first;
  // Workers that find the context cancelled at the top of their loop leave without an error.
  // Without this test the upload would be completed with empty ETags for the parts they left
  // undone.
  if (!err && ctx.done()) err = ctx.err();
  if (!err) err = client.CompleteMultipartUpload(ctx, key, uploadID, etags);
  stop();
  // Reached after every part has gone into `whole`, in order.
  if (!err && sha256 != nullptr) *sha256 = hexEncode(whole.Final());
  if (err) {
    // Parts of an upload that is neither completed nor aborted stay stored
    // (and billed) on the store.
    if (Error abortErr = client.AbortMultipartUpload(key, uploadID)) {
      // A failed abort is just logged, so the caller still gets the error that ended the upload.
      log::Warn("s3: failed to abort multipart upload", {{"key", key}, {"error", abortErr}});
    }
    // A cancelled context is what the caller asked for; say so rather than
    // what a cut-short part reported.
    if (ctx.done()) return ctx.err();
    return err;
  }
  return {};
}

}  // namespace orvane::s3
