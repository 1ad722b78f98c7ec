/*
 * Talks to the Google Cloud Storage JSON API and writes objects of unknown length through it. API
 * calls pass through send, which adds the bearer token; requests to a resumable session pass
 * through sendSession, which adds none, since the session URI itself identifies the upload.
 * ObjectWriter collects bytes in a buffer: a small object goes out whole through InsertMultipart,
 * a larger one through StartResumable and a series of PutChunk calls, the last made by Close.
 * Failed chunks are resumed from the byte count the service reports, and an abandoned session is
 * cancelled.
 */
#include "storage/gcs/gcs_client.h"

#include <algorithm>
#include <charconv>
#include <random>
#include <thread>

#include "core/ascii.h"
#include "core/base64.h"
#include "core/crc32c.h"
#include "core/hex.h"
#include "core/json.h"
#include "core/quote.h"
#include "log/log.h"
#include "platform/crypto.h"

namespace orvane::gcs {

namespace {

bool gcsIs2xx(int status) { return status >= 200 && status < 300; }

std::string_view gcsTrim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Lets paths that begin with a slash be appended to the endpoint without doubling it.
std::string gcsTrimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// scheme://authority of an absolute URL ("" when it is not one).
std::string_view gcsOrigin(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  size_t end = url.find_first_of("/?#", scheme + 3);
  return url.substr(0, end);
}

// Replaces an existing header, matched without regard to case, so that preparing the same request
// again does not leave two Authorization lines.
void gcsSetHeader(http::Request& req, std::string name, std::string value) {
  for (auto& h : req.headers) {
    if (equalFold(h.name, name)) {
      h.value = std::move(value);
      return;
    }
  }
  req.headers.push_back({std::move(name), std::move(value)});
}

// The service writes CRC32C as base64 of the four bytes, most significant first: 0x01020304
// becomes AQIDBA==.
std::string gcsCrcText(uint32_t crc) {
  std::string be(4, '\0');
  for (int i = 0; i < 4; ++i) be[static_cast<size_t>(i)] = static_cast<char>(crc >> (24 - 8 * i));
  return base64Encode(be);
}

// The end of "bytes=0-N" as a count of bytes held (N + 1); no header: 0.
Result<int64_t> gcsPersisted(const http::Response& resp) {
  // "bytes=0-99" gives 100. Any other start, trailing text or a number out of range is an error
  // rather than a guess at the position.
  auto range = resp.header("Range");
  if (!range) return int64_t{0};
  std::string_view r = gcsTrim(*range);
  if (r.substr(0, 8) != "bytes=0-") return errorf("unexpected Range {}", quote(r));
  r.remove_prefix(8);
  int64_t last = 0;
  auto [ptr, ec] = std::from_chars(r.data(), r.data() + r.size(), last);
  if (ec != std::errc() || ptr != r.data() + r.size() || last < 0) {
    return errorf("unexpected Range {}", quote(*range));
  }
  return last + 1;
}

}  // namespace

// Percent-encodes everything outside the RFC 3986 unreserved set. The slash is included, since an
// object name must stay a single path segment: "a/b c" becomes "a%2Fb%20c". The unsigned copy
// keeps the table index in range for UTF-8 bytes.
std::string encodeSegment(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Builds "operation: status N: reason: message" from the JSON error object, using the first entry
// of its errors list for the reason. An error given as a plain string counts as the reason. With
// neither present, up to 200 bytes of the body are quoted, so an HTML page from a proxy still
// leaves a trace.
Error apiError(std::string_view operation, const http::Response& resp) {
  std::string text = fmt::format("{}: status {}", operation, resp.status);
  std::string reason;
  std::string message;
  auto doc = parseJson(resp.body);
  if (doc.ok() && doc->is_object()) {
    auto err = doc->find("error");
    if (err != doc->end() && err->is_object()) {
      if (auto m = err->find("message"); m != err->end() && m->is_string()) {
        message = m->get<std::string>();
      }
      if (auto list = err->find("errors");
          list != err->end() && list->is_array() && !list->empty() && (*list)[0].is_object()) {
        if (auto r = (*list)[0].find("reason"); r != (*list)[0].end() && r->is_string()) {
          reason = r->get<std::string>();
        }
      }
    } else if (err != doc->end() && err->is_string()) {
      reason = err->get<std::string>();
    }
  }
  auto brief = [](std::string s) {
    s = std::string(gcsTrim(s));
    if (s.size() > 300) s = s.substr(0, 300) + "...";
    return s;
  };
  if (!reason.empty()) text += ": " + brief(reason);
  if (!message.empty()) text += ": " + brief(message);
  if (reason.empty() && message.empty()) {
    std::string body = brief(resp.body.substr(0, std::min<size_t>(resp.body.size(), 200)));
    if (!body.empty()) text += ": " + quote(body);
  }
  return Error::New(text);
}

// tokens_ keeps a reference to http_, not a copy, so http_ must live as long as tokens_ is used.
GCSClient::GCSClient(std::string bucket, std::string endpoint, ServiceAccount account,
                     const http::ClientOptions& options)
    : bucket_(std::move(bucket)),
      endpoint_(
          gcsTrimSlashes(endpoint.empty() ? std::string(kDefaultEndpoint) : std::move(endpoint))),
      http_(options),
      chunkHttp_([&options] {
        // Chunks get a single attempt per request. Repeating one blindly could resend bytes the
        // service already holds, so PutChunk does its own retries and asks for the position first.
        http::ClientOptions once = options;
        once.retry.maxAttempts = 1;
        return once;
      }()),
      retry_(options.retry),
      tokens_(std::move(account), http_) {}

std::string GCSClient::objectURL(std::string_view name, std::string_view query) const {
  std::string url =
      endpoint_ + "/storage/v1/b/" + encodeSegment(bucket_) + "/o/" + encodeSegment(name);
  if (!query.empty()) url += "?" + std::string(query);
  return url;
}

// Sends an authorised request. The token is fetched inside prepare, so a failed fetch surfaces as
// this request's error. The callback refers to ctx and the local used, so req must not be sent by
// other means once this function has returned.
Result<http::Response> GCSClient::send(const Context& ctx, http::Request& req) {
  std::string used;
  req.prepare = [&](http::Request& r) -> Error {
    auto token = tokens_.token(ctx);
    if (!token.ok()) return token.error();
    used = *token;
    gcsSetHeader(r, "Authorization", "Bearer " + *token);
    if (observer_) observer_(r);
    return {};
  };
  auto resp = http_.Do(ctx, req);
  // A second 401 is returned like any other status, which keeps a permanently refused account from
  // looping.
  if (resp.ok() && resp->status == 401) {
    // An expired or revoked token: once more with a fresh one.
    tokens_.invalidate(used);
    resp = http_.Do(ctx, req);
  }
  return resp;
}

Result<http::Response> GCSClient::sendSession(const Context& ctx, http::Request& req,
                                              bool retrying) {
  req.prepare = [this](http::Request& r) -> Error {
    if (observer_) observer_(r);
    return {};
  };
  // retrying is for requests that can be repeated unchanged, such as a status query or a
  // cancellation; chunks pass false.
  return (retrying ? http_ : chunkHttp_).Do(ctx, req);
}

// The origins are compared as text, so a port spelled out on one side only counts as a mismatch.
Error GCSClient::checkSessionURI(const std::string& uri) const {
  // The session receives the object's bytes: only at the API's own host.
  if (!validHTTPURL(uri) || gcsOrigin(uri) != gcsOrigin(endpoint_)) {
    return errorf("the service named a session at another address ({})",
                  quote(http::redactURL(uri)));
  }
  return {};
}

// Sends metadata and content as the two parts of one multipart/related body. The checksum in the
// metadata lets the service refuse damaged content. The boundary carries 16 random bytes, because
// a boundary that occurred inside data would cut the object short.
Error GCSClient::InsertMultipart(const Context& ctx, const std::string& name,
                                 const std::string& data) {
  auto random = platform::randomBytes(16);
  if (!random.ok()) return random.error();
  std::string boundary = "orvane-" + hexEncode(*random);
  Json meta = {{"name", name}, {"crc32c", gcsCrcText(crc32c(data))}};
  std::string body;
  body.reserve(data.size() + 512);
  body += "--" + boundary + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n";
  // By default dump throws on invalid UTF-8; replace substitutes U+FFFD instead.
  body += meta.dump(-1, ' ', false, Json::error_handler_t::replace);
  body += "\r\n--" + boundary + "\r\nContent-Type: application/octet-stream\r\n\r\n";
  body += data;
  body += "\r\n--" + boundary + "--\r\n";
  http::Request req;
  req.method = "POST";
  req.url =
      endpoint_ + "/upload/storage/v1/b/" + encodeSegment(bucket_) + "/o?uploadType=multipart";
  req.headers.push_back({"Content-Type", "multipart/related; boundary=" + boundary});
  req.body = http::Body::Bytes(std::move(body));
  auto resp = send(ctx, req);
  if (!resp.ok()) return resp.error();
  if (!gcsIs2xx(resp->status)) return apiError("InsertObject", *resp);
  return {};
}

Result<std::string> GCSClient::StartResumable(const Context& ctx, const std::string& name) {
  http::Request req;
  req.method = "POST";
  req.url =
      endpoint_ + "/upload/storage/v1/b/" + encodeSegment(bucket_) + "/o?uploadType=resumable";
  req.headers.push_back({"Content-Type", "application/json; charset=UTF-8"});
  req.body =
      http::Body::Bytes(Json{{"name", name}}.dump(-1, ' ', false, Json::error_handler_t::replace));
  auto resp = send(ctx, req);
  if (!resp.ok()) return resp.error();
  if (!gcsIs2xx(resp->status)) return apiError("StartResumableUpload", *resp);
  auto location = resp->header("Location");
  if (!location || location->empty()) {
    return Error::New("StartResumableUpload: the answer names no session");
  }
  // Checked before use, since later chunks go to whatever address this names.
  std::string uri(gcsTrim(*location));
  if (Error err = checkSessionURI(uri)) return wrap("StartResumableUpload", err);
  return uri;
}

Result<int64_t> GCSClient::querySession(const Context& ctx, const std::string& session) {
  http::Request req;
  req.method = "PUT";
  req.url = session;
  req.headers.push_back({"Content-Range", "bytes */*"});
  req.body = http::Body::Bytes("");
  auto resp = sendSession(ctx, req, true);
  if (!resp.ok()) return resp.error();
  if (gcsIs2xx(resp->status)) return int64_t{-1};
  if (resp->status != 308) return apiError("QueryResumableUpload", *resp);
  auto held = gcsPersisted(*resp);
  if (!held.ok()) return wrap("QueryResumableUpload", held.error());
  return *held;
}

// Sends one chunk and loops until the service has all of it. offset is where data starts in the
// object; total is the full object size for the last chunk and negative for earlier ones. With
// offset 1000 and 500 bytes, a report of 1200 bytes held makes the next request carry bytes
// 1200-1499, the final 300 of data. An earlier chunk is done once held reaches its end, the last
// one only when the service answers that the object is complete.
Error GCSClient::PutChunk(const Context& ctx, const std::string& session, std::string_view data,
                          int64_t offset, int64_t total, uint32_t crc) {
  const bool last = total >= 0;
  const auto len = static_cast<int64_t>(data.size());
  int64_t held = offset;  // what the service holds, as far as we know
  int failures = 0;
  thread_local std::mt19937_64 rng{std::random_device{}()};
  for (;;) {
    if (Error err = ctx.err()) return err;
    // Earlier chunks are no longer in memory, so a position before offset cannot be repaired.
    // Together with the next check this keeps from between 0 and len, as substr needs.
    if (held < offset) {
      return Error::New("ResumableUpload: the service lost bytes of an earlier chunk");
    }
    if (held > offset + len) {
      return Error::New("ResumableUpload: the service holds more bytes than were sent");
    }
    if (!last && held == offset + len) return {};
    int64_t from = held - offset;
    http::Request req;
    req.method = "PUT";
    req.url = session;
    std::string size = last ? std::to_string(total) : "*";
    if (from == len) {
      req.headers.push_back({"Content-Range", "bytes */" + size});
    } else {
      req.headers.push_back(
          {"Content-Range", fmt::format("bytes {}-{}/{}", held, offset + len - 1, size)});
    }
    // crc covers the whole object, not this chunk, and is therefore sent only with the last one.
    if (last) req.headers.push_back({"X-Goog-Hash", "crc32c=" + gcsCrcText(crc)});
    req.body = http::Body::Bytes(std::string(data.substr(static_cast<size_t>(from))));
    auto resp = sendSession(ctx, req, false);
    Error failed;
    if (!resp.ok()) {
      if (ctx.done()) return ctx.err();
      failed = resp.error();
    } else if (gcsIs2xx(resp->status)) {
      if (last) return {};
      return Error::New("ResumableUpload: the service completed the object before its last chunk");
    } else if (resp->status == 308) {
      auto now = gcsPersisted(*resp);
      if (!now.ok()) return wrap("ResumableUpload", now.error());
      if (*now <= held) {
        // No progress: count it like a failure so that a stuck session ends.
        failed = Error::New("ResumableUpload: the service kept none of the chunk");
      } else {
        held = *now;
        continue;
      }
    } else if (http::retryableStatus(resp->status)) {
      failed = apiError("ResumableUpload", *resp);
    } else {
      return apiError("ResumableUpload", *resp);
    }
    // Failures add up over the whole chunk and are not reset by progress. With maxAttempts 3 the
    // third failure is returned; a setting of 0 still allows one attempt.
    if (++failures >= std::max(retry_.maxAttempts, 1)) return failed;
    log::Warn("gcs: resuming upload after a failed chunk",
              {{"offset", held}, {"attempt", failures}, {"error", failed}});
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // The random factor spreads out clients that failed at the same moment.
    auto delay = http::backoffDelay(retry_, failures, std::nullopt, unit(rng));
    if (delay.count() > 0 && ctx.WaitFor(delay)) return ctx.err();
    // Resume from the service's own count of what arrived.
    auto now = querySession(ctx, session);
    if (!now.ok()) return now.error();
    // The object was completed although the answer to the chunk got lost. For the last chunk that
    // is success.
    if (*now < 0) {
      if (last) return {};
      return Error::New("ResumableUpload: the service completed the object before its last chunk");
    }
    held = *now;
  }
}

// Uses a background context because cancelling the caller's context is a usual reason to come
// here, and it would stop this request too.
Error GCSClient::CancelSession(const std::string& session) {
  http::Request req;
  req.method = "DELETE";
  req.url = session;
  auto resp = sendSession(Context::Background(), req, true);
  if (!resp.ok()) return resp.error();
  // 499 is the service's answer to a cancelled session; 404 and 410 say it
  // is gone already (a refused last chunk ends it).
  if (!gcsIs2xx(resp->status) && resp->status != 499 && resp->status != 404 &&
      resp->status != 410) {
    return apiError("CancelResumableUpload", *resp);
  }
  return {};
}

Error GCSClient::GetMedia(const std::string& name, const std::string& path) {
  http::Request req;
  req.method = "GET";
  req.url = objectURL(name, "alt=media");
  req.responseFile = path;
  auto resp = send(Context::Background(), req);
  if (!resp.ok()) return resp.error();
  if (!gcsIs2xx(resp->status)) return apiError("GetObject", *resp);
  return {};
}

// Fetches one page; the caller passes nextToken back until it is empty. Without a delimiter only
// names are requested and sizes stays empty. With one, names sharing a further path level are
// folded into prefixes.
Result<ListPage> GCSClient::ListObjects(const std::string& prefix, const std::string& pageToken,
                                        const std::string& delimiter) {
  std::string query = "prefix=" + encodeSegment(prefix);
  if (delimiter.empty()) {
    query += "&fields=" + encodeSegment("items(name),nextPageToken");
  } else {
    query += "&delimiter=" + encodeSegment(delimiter) +
             "&fields=" + encodeSegment("items(name,size),prefixes,nextPageToken");
  }
  if (!pageToken.empty()) query += "&pageToken=" + encodeSegment(pageToken);
  if (pageSize_ > 0) query += fmt::format("&maxResults={}", pageSize_);
  http::Request req;
  req.method = "GET";
  req.url = endpoint_ + "/storage/v1/b/" + encodeSegment(bucket_) + "/o?" + query;
  auto resp = send(Context::Background(), req);
  if (!resp.ok()) return resp.error();
  if (!gcsIs2xx(resp->status)) return apiError("ListObjects", *resp);
  auto doc = parseJson(resp->body);
  if (!doc.ok()) return wrap("ListObjects: unreadable answer", doc.error());
  if (!doc->is_object()) return Error::New("ListObjects: the answer is not a JSON object");
  ListPage page;
  if (auto items = doc->find("items"); items != doc->end() && !items->is_null()) {
    if (!items->is_array()) return Error::New("ListObjects: items is not a list");
    for (const auto& item : *items) {
      auto n = item.is_object() ? item.find("name") : item.end();
      if (!item.is_object() || n == item.end() || !n->is_string()) {
        return Error::New("ListObjects: an item without a name");
      }
      page.names.push_back(n->get<std::string>());
      if (delimiter.empty()) continue;
      // The size is a decimal number in a string.
      int64_t size = -1;
      // Starting from -1 covers an absent size. "12x" parses as 12 but leaves text over, so it is
      // set back to -1.
      if (auto sz = item.find("size"); sz != item.end() && sz->is_string()) {
        const auto& text = sz->get_ref<const std::string&>();
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
        if (ec != std::errc() || end != text.data() + text.size() || size < 0) size = -1;
      }
      page.sizes.push_back(size);
    }
  }
  // sizes is either complete, one entry per name, or empty: 10 and -1 for two names leave none.
  // Callers need no check for single unknown sizes.
  if (std::find(page.sizes.begin(), page.sizes.end(), -1) != page.sizes.end()) page.sizes.clear();
  if (auto prefixes = doc->find("prefixes"); prefixes != doc->end() && !prefixes->is_null()) {
    if (!prefixes->is_array()) return Error::New("ListObjects: prefixes is not a list");
    for (const auto& common : *prefixes) {
      if (!common.is_string()) return Error::New("ListObjects: a prefix that is not a string");
      page.prefixes.push_back(common.get<std::string>());
    }
  }
  if (auto t = doc->find("nextPageToken"); t != doc->end() && !t->is_null()) {
    if (!t->is_string()) return Error::New("ListObjects: nextPageToken is not a string");
    page.nextToken = t->get<std::string>();
  }
  return page;
}

Error GCSClient::DeleteObject(const std::string& name) {
  http::Request req;
  req.method = "DELETE";
  req.url = objectURL(name);
  auto resp = send(Context::Background(), req);
  if (!resp.ok()) return resp.error();
  if (!gcsIs2xx(resp->status)) return apiError("DeleteObject", *resp);
  return {};
}

// Absent fields leave the defaults of md in place, while a size, time or hash that is present but
// malformed fails the call.
Result<storage::ObjectMetadata> GCSClient::GetMetadata(const std::string& name) {
  http::Request req;
  req.method = "GET";
  req.url = objectURL(name);
  auto resp = send(Context::Background(), req);
  if (!resp.ok()) return resp.error();
  if (!gcsIs2xx(resp->status)) return apiError("GetObject", *resp);
  auto doc = parseJson(resp->body);
  if (!doc.ok()) return wrap("GetObject: unreadable answer", doc.error());
  if (!doc->is_object()) return Error::New("GetObject: the answer is not a JSON object");
  auto text = [&](const char* key) -> std::string {
    auto it = doc->find(key);
    return it != doc->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  storage::ObjectMetadata md;
  // The service writes 64-bit numbers as decimal text.
  if (std::string size = text("size"); !size.empty()) {
    auto [ptr, ec] = std::from_chars(size.data(), size.data() + size.size(), md.Size);
    if (ec != std::errc() || ptr != size.data() + size.size() || md.Size < 0) {
      return errorf("GetObject: invalid size {}", quote(size));
    }
  }
  if (std::string updated = text("updated"); !updated.empty()) {
    auto t = parseRFC3339(updated);
    if (!t.ok()) return wrap("GetObject: invalid updated time", t.error());
    md.LastModified = *t;
  }
  md.StorageTier = text("storageClass");
  // The service gives the MD5 in base64; ContentHash holds it in hex. Composite objects have no
  // md5Hash.
  if (std::string md5 = text("md5Hash"); !md5.empty()) {
    auto raw = base64Decode(md5);
    if (!raw.ok()) return wrap("GetObject: invalid md5Hash", raw.error());
    md.ContentHash = hexEncode(*raw);
  }
  return md;
}

// chunkSize must be positive, or Write would make no progress, and a multiple of 256 KiB, which
// the service demands of every chunk but the last.
ObjectWriter::ObjectWriter(const Context& ctx, GCSClient& client, std::string name,
                           int64_t chunkSize)
    : ctx_(ctx), client_(client), name_(std::move(name)), chunkSize_(chunkSize) {}

ObjectWriter::~ObjectWriter() {
  if (!closed_) Abort();
}

// Opens the session on first use, then sends the full buffer as a chunk that is not the last.
// sent_ and buf_ change only after the service holds the whole chunk, so sent_ stays the object
// offset of buf_'s first byte.
Error ObjectWriter::flush() {
  if (session_.empty()) {
    auto session = client_.StartResumable(ctx_, name_);
    if (!session.ok()) return session.error();
    session_ = std::move(*session);
  }
  if (Error err = client_.PutChunk(ctx_, session_, buf_, sent_, -1, 0)) return err;
  sent_ += static_cast<int64_t>(buf_.size());
  buf_.clear();
  return {};
}

// With a chunk size of 8, writing 20 bytes sends 0-7 and 8-15 and leaves 4 bytes in the buffer for
// Close. Writing exactly 8 sends nothing yet, so that object still goes out in a single request.
// The checksum runs over the bytes as they enter the buffer.
Error ObjectWriter::Write(const char* data, size_t n) {
  if (closed_) return Error::New("write on a closed object writer");
  const auto cap = static_cast<size_t>(chunkSize_);
  while (n > 0) {
    // A full buffer goes out only once more bytes follow: the last chunk
    // is Close's to send.
    if (buf_.size() == cap) {
      if (Error err = flush()) return err;
    }
    size_t take = std::min(n, cap - buf_.size());
    buf_.append(data, take);
    crc_ = crc32cUpdate(crc_, data, take);
    data += take;
    n -= take;
  }
  return {};
}

// Completes the object; until then nothing is visible under its name. closed_ is set before
// sending, so a failed Close cannot be repeated and the destructor does not abort a second time.
Error ObjectWriter::Close() {
  if (closed_) return Error::New("object writer already closed");
  closed_ = true;
  Error err;
  if (session_.empty()) {
    err = client_.InsertMultipart(ctx_, name_, buf_);
  } else {
    err = client_.PutChunk(ctx_, session_, buf_, sent_, sent_ + static_cast<int64_t>(buf_.size()),
                           crc_);
    // Only this branch has a session to cancel.
    if (err) Abort();
  }
  buf_.clear();
  buf_.shrink_to_fit();
  return err;
}

// Discards an unfinished upload. Taking session_ out first makes a repeated call return early. A
// failed cancellation is only logged, since the destructor also comes through here and has no way
// to report an error.
void ObjectWriter::Abort() {
  closed_ = true;
  if (session_.empty()) return;
  std::string session = std::move(session_);
  session_.clear();
  if (Error err = client_.CancelSession(session)) {
    log::Warn("gcs: failed to cancel resumable upload", {{"object", name_}, {"error", err}});
  }
}

}  // namespace orvane::gcs
