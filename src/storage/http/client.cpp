/*
 * Sends HTTP requests through libcurl, retrying the failures that may pass and delivering the
 * response in memory or in a file. `Client::Do` drives it: for each attempt it builds a fresh
 * `Transfer`, leases an easy handle from the client's shared state, and lets curl pull the request
 * body from a `BodyReader` and push headers and body into a `Sink`. The callbacks cannot return an
 * `Error` through curl, so they leave it in the `Transfer`, where `Do` looks before it trusts
 * curl's own code. Headers must reach the `Sink` before body bytes, because the status decides
 * where the body goes. URLs are stripped of credentials and query before they enter messages.
 */
#include "storage/http/client.h"

#include "core/ascii.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <system_error>
#include <utility>

#include "log/log.h"
#include "platform/fspath.h"

namespace orvane::http {

// These are the kinds that response file errors wrap, so callers can tell a local file problem
// from a request that failed. `kErrResponseWrite` has a second use: `Do` also wraps a transport
// failure in it once the file has been opened.
const Error kErrResponseFolder = Error::New("cannot make the response file's folder");
const Error kErrResponseCreate = Error::New("cannot create the response file");
const Error kErrResponseWrite = Error::New("cannot write the response file");
const Error kErrResponseClose = Error::New("cannot close the response file");

namespace fs = std::filesystem;

namespace {

// Error bodies are kept for the caller's message; a store never needs more.
constexpr size_t kErrorBodyCap = size_t{1} << 20;
// Idle easy handles kept for reuse (each keeps its own live connections).
constexpr size_t kMaxIdleHandles = 32;

const log::Logger& logger() {
  static const log::Logger l = log::L("http");
  return l;
}

// curl_global_init is not thread-safe; a function-local static runs it once.
void globalInit() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_ALL);
  (void)rc;
}

// Line ends are cut only at the back, which is where curl's header lines carry their CRLF. The
// result is a view into the caller's characters and must not outlive them.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

Error fileError(const char* op, const std::string& path, int e) {
  std::string reason = lowerFirst(std::error_code(e, std::generic_category()).message());
  return errorf("{} {}: {}", op, path, reason);
}

// fileError for the response file, wrapping `kind`.
Error responseFileError(const Error& kind, const char* op, const std::string& path, int e) {
  Error err = fileError(op, path, e);
  return wrapf(kind, "{}", err.message());
}

// Transport failures worth another attempt: the store or the path to it may
// be back a moment later.
bool retryableCode(CURLcode code) {
  // Codes outside this list, such as a certificate failure, end `Do` at the first attempt, since
  // repeating the same request would meet the same answer.
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return true;
    default: return false;
  }
}

// The request body, read straight into curl's upload buffer.
struct BodyReader {
  // Borrowed from the request, which outlives the attempt. It must be set before `open`, which
  // reads it at once.
  const Body* body = nullptr;
  std::ifstream file;
  int64_t sent = 0;
  Error err;  // a local read failure; the transfer is aborted

  // Runs once per attempt, so a retry starts again from the first byte. Streams need not set
  // errno, which is why it is cleared first and ENOENT stands in when it stays zero.
  Error open() {
    sent = 0;
    if (body->kind != Body::Kind::FileRange) return {};
    file.close();
    file.clear();
    errno = 0;
    file.open(platform::fsPath(body->path), std::ios::binary);
    if (!file) return fileError("open", body->path, errno != 0 ? errno : ENOENT);
    return seek(0);
  }

  // `pos` counts from the start of the body, not of the file: with an offset of 1000, position 200
  // puts the file at byte 1200. The state is cleared first because a stream with its fail bit set
  // ignores `seekg`.
  Error seek(int64_t pos) {
    sent = pos;
    if (body->kind != Body::Kind::FileRange) return {};
    file.clear();
    file.seekg(body->offset + pos);
    if (!file) return fileError("seek", body->path, errno != 0 ? errno : EIO);
    return {};
  }

  // Hands curl the next piece, and 0 once `size()` bytes have gone out, which curl takes as the
  // end of the body. With 100000 bytes in all, 65536 sent and room for 65536, `n` is 34464. Bytes
  // added to the file beyond the range are therefore not sent.
  size_t read(char* buf, size_t max) {
    int64_t left = body->size() - sent;
    size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(max)));
    if (n == 0) return 0;
    if (body->kind == Body::Kind::Bytes) {
      std::memcpy(buf, body->bytes.data() + sent, n);
    } else {
      errno = 0;
      file.read(buf, static_cast<std::streamsize>(n));
      // The length was announced to curl before the transfer, so a file that has shrunk cannot
      // simply give a shorter body and the transfer is aborted. For offset 1000 and length 500 the
      // message says the file ends before byte 1500.
      if (static_cast<size_t>(file.gcount()) != n) {
        err = file.eof() ? errorf("read {}: file ends before byte {}", body->path,
                                  body->offset + body->length)
                         : fileError("read", body->path, errno != 0 ? errno : EIO);
        return CURL_READFUNC_ABORT;
      }
    }
    sent += static_cast<int64_t>(n);
    return n;
  }
};

// What one attempt receives.
struct Sink {
  std::string responseFile;
  size_t maxBodyBytes = 0;  // 0: no limit
  bool started = false;     // the response file was opened in this attempt
  Response resp;
  std::ofstream file;
  // Unlike `started`, this turns false again when `finish` closes the file.
  bool fileOpen = false;
  Error err;  // a local write failure; the transfer is aborted

  // Depends on the status line having been parsed. An error answer such as 404 stays in memory, so
  // it neither creates the response file nor truncates an existing one.
  bool toFile() const { return !responseFile.empty() && resp.status >= 200 && resp.status < 300; }

  void header(std::string_view line) {
    if (line.rfind("HTTP/", 0) == 0) {
      // A new response (after 1xx, or a proxy's answer): start afresh.
      resp.headers.clear();
      // `from_chars` leaves its target untouched when there are no digits, so without this reset a
      // malformed status line would keep the previous response's code.
      resp.status = 0;
      size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        // In "HTTP/1.1 206 Partial Content" the first space is at index 8, and the three
        // characters after it give 206.
        std::string_view code = line.substr(sp + 1, 3);
        std::from_chars(code.data(), code.data() + code.size(), resp.status);
      }
      return;
    }
    std::string_view l = trim(line);
    // The blank line that closes the header block ends up here.
    if (l.empty()) return;
    // Looks at `line` rather than `l`, because trimming has already removed the leading blank that
    // marks a continuation.
    if ((line.front() == ' ' || line.front() == '\t') && !resp.headers.empty()) {
      // An obsolete folded continuation line.
      resp.headers.back().value += " ";
      resp.headers.back().value += l;
      return;
    }
    size_t colon = l.find(':');
    if (colon == std::string_view::npos) return;
    // Only the first colon separates, so a value with colons of its own, such as a URL or a time,
    // stays whole.
    resp.headers.push_back(
        {std::string(trim(l.substr(0, colon))), std::string(trim(l.substr(colon + 1)))});
  }

  // Called at the first body bytes of a successful response, or from `finish` when there were
  // none. Truncating on open lets a retry replace what a broken attempt left behind.
  Error openFile() {
    fs::path p = platform::fsPath(responseFile);
    if (p.has_parent_path()) {
      // Each missing folder is made with mode 0755, the outermost first.
      std::vector<fs::path> missing;
      std::error_code ec;
      // Climbs until a folder exists. For "/a/b/c/f" with only "/a" present, `missing` holds
      // "/a/b/c" and then "/a/b", hence the reverse walk below. A root is its own parent, so
      // without the break a missing root would loop forever.
      for (fs::path d = p.parent_path(); !d.empty() && !fs::exists(d, ec); d = d.parent_path()) {
        missing.push_back(d);
        if (d == d.parent_path()) break;
      }
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // A false result without an error code means the folder is there already, for instance
        // because another thread made it meanwhile. Only a set `ec` is a failure.
        if (!fs::create_directory(*it, ec) && ec) {
          std::u8string dir = it->u8string();
          return wrapf(kErrResponseFolder, "mkdir {}: {}", std::string(dir.begin(), dir.end()),
                       lowerFirst(ec.message()));
        }
        // Set explicitly because the mode of a new folder is otherwise narrowed by the process
        // umask. The result in `ec` is not examined, so a file system that refuses the mode does
        // not stop the response.
        fs::permissions(*it, fs::perms(0755), fs::perm_options::replace, ec);
      }
    }
    errno = 0;
    file.open(p, std::ios::binary | std::ios::trunc | std::ios::out);
    if (!file) {
      return responseFileError(kErrResponseCreate, "create", responseFile,
                               errno != 0 ? errno : EACCES);
    }
    fileOpen = true;
    started = true;
    return {};
  }

  // False makes `writeCallback` report fewer bytes than it was given, and curl then ends the
  // transfer. The reason is in `err` by that time.
  bool write(const char* data, size_t n) {
    if (toFile()) {
      if (!fileOpen) {
        err = openFile();
        if (err) return false;
      }
      errno = 0;
      file.write(data, static_cast<std::streamsize>(n));
      if (!file) {
        err = responseFileError(kErrResponseWrite, "write", responseFile, errno != 0 ? errno : EIO);
        return false;
      }
      return true;
    }
    bool success = resp.status >= 200 && resp.status < 300;
    if (success) {
      // Compares with the room left instead of adding sizes, so nothing can overflow. With a limit
      // of 100 and 90 bytes held, a block of 20 exceeds the remaining 10 and fails without being
      // appended.
      if (maxBodyBytes > 0 && n > maxBodyBytes - std::min(maxBodyBytes, resp.body.size())) {
        err = errorf("the response body is larger than {} bytes", maxBodyBytes);
        return false;
      }
      resp.body.append(data, n);
    } else if (resp.body.size() < kErrorBodyCap) {
      // Bytes beyond the cap are dropped but still reported as taken, so the transfer completes
      // and the caller gets the status with a shortened message.
      resp.body.append(data, std::min(n, kErrorBodyCap - resp.body.size()));
    }
    return true;
  }

  // After a complete transfer: an empty successful body still makes the
  // file; the file is closed and checked.
  Error finish() {
    if (toFile() && !fileOpen) {
      if (Error e = openFile()) return e;
    }
    // Closing flushes the stream's buffer, so a full disk may show only here. That is why success
    // is not reported before the close has been checked.
    if (fileOpen) {
      errno = 0;
      file.close();
      fileOpen = false;
      if (!file) {
        return responseFileError(kErrResponseClose, "close", responseFile,
                                 errno != 0 ? errno : EIO);
      }
    }
    return {};
  }
};

// The one object behind every callback's `userdata`. A new one per attempt keeps headers, body
// bytes and errors of a failed attempt out of the next. It must stay in place until
// `curl_easy_perform` returns.
struct Transfer {
  const Context* ctx = nullptr;
  BodyReader reader;
  Sink sink;
};

size_t readCallback(char* buf, size_t size, size_t nitems, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  return t->reader.read(buf, size * nitems);
}

// curl calls this to rewind the body when it has to send it again, for example after a reused
// connection turned out to be dead. CANTSEEK leaves curl free to find another way, while FAIL ends
// the transfer.
int seekCallback(void* userdata, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(userdata);
  if (origin != SEEK_SET || offset < 0 || offset > t->reader.body->size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  if (Error e = t->reader.seek(offset)) {
    t->reader.err = e;
    return CURL_SEEKFUNC_FAIL;
  }
  return CURL_SEEKFUNC_OK;
}

// The line is not NUL-terminated, so its length must come from the arguments. Returning any other
// count would make curl fail the transfer.
size_t headerCallback(char* buf, size_t size, size_t nitems, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  t->sink.header(std::string_view(buf, size * nitems));
  return size * nitems;
}

size_t writeCallback(char* buf, size_t size, size_t nitems, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  return t->sink.write(buf, size * nitems) ? size * nitems : 0;
}

// A nonzero result aborts the transfer. This is how cancellation reaches a running request, even
// one that is waiting without receiving data.
int progressCallback(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(userdata);
  return t->ctx->done() ? 1 : 0;
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// curl keeps a pointer to this list instead of copying it, so the returned owner has to live until
// the transfer is over.
Slist buildHeaders(const std::vector<Header>& headers) {
  curl_slist* list = nullptr;
  auto add = [&list](const std::string& line) {
    if (curl_slist* n = curl_slist_append(list, line.c_str())) list = n;
  };
  for (const Header& h : headers) {
    // "Name;" is curl's way of sending a header with an empty value.
    add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // No "Expect: 100-continue" round trip before a body.
  add("Expect:");
  return Slist(list);
}

// Whether curl's message could carry something the request held in secret
// (the query, a header value); then only the code's generic text is used.
bool mentionsSecret(std::string_view text, const Request& req) {
  size_t q = req.url.find('?');
  if (q != std::string::npos) {
    std::string_view query = std::string_view(req.url).substr(q + 1);
    size_t hash = query.find('#');
    query = query.substr(0, hash);
    if (!query.empty() && text.find(query) != std::string_view::npos) return true;
  }
  for (const Header& h : req.headers) {
    // Connection errors commonly name the host, so matching it would hide the useful messages.
    // Values under four characters are passed over below because they would match ordinary text by
    // chance.
    if (equalFold(h.name, "Host")) continue;
    if (h.value.size() >= 4 && text.find(h.value) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

Body Body::Bytes(std::string b) {
  Body body;
  body.kind = Kind::Bytes;
  body.bytes = std::move(b);
  return body;
}

// Only records the range. `BodyReader::open` opens the file anew for each attempt, so the file has
// to stay in place until `Do` returns.
Body Body::FileRange(std::string path, int64_t offset, int64_t length) {
  Body body;
  body.kind = Kind::FileRange;
  body.path = std::move(path);
  body.offset = offset;
  body.length = length;
  return body;
}

int64_t Body::size() const {
  switch (kind) {
    case Kind::Bytes: return static_cast<int64_t>(bytes.size());
    case Kind::FileRange: return length;
    case Kind::None: break;
  }
  return 0;
}

// Names match regardless of case. When a header is repeated, the first one wins.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (equalFold(h.name, name)) return h.value;
  }
  return std::nullopt;
}

bool retryableStatus(int status) {
  // 501 Not Implemented and 505 say the request itself is not understood.
  if (status == 501 || status == 505) return false;
  return status == 429 || (status >= 500 && status <= 599);
}

std::string redactURL(std::string_view url) {
  size_t end = url.find_first_of("?#");
  std::string_view u = url.substr(0, end);
  size_t scheme = u.find("://");
  size_t authStart = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t authEnd = u.find('/', authStart);
  std::string_view authority = u.substr(
      authStart, authEnd == std::string_view::npos ? std::string_view::npos : authEnd - authStart);
  // The last "@" counts, as a password may contain one itself. The search is confined to the
  // authority, so an "@" in an object's path survives.
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(u);
  std::string out(u.substr(0, authStart));
  out += authority.substr(at + 1);
  if (authEnd != std::string_view::npos) out += u.substr(authEnd);
  return out;
}

std::string urlHost(std::string_view url) {
  std::string r = redactURL(url);
  std::string_view u = r;
  size_t scheme = u.find("://");
  if (scheme != std::string_view::npos) u.remove_prefix(scheme + 3);
  return std::string(u.substr(0, u.find('/')));
}

// Accepts only the form in whole seconds; a date gives nullopt and leaves the delay to the normal
// backoff. At most nine characters are allowed, so the later conversion to milliseconds cannot
// overflow. "12s" fails because parsing stops before the end.
std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value) {
  value = trim(value);
  if (value.empty() || value.size() > 9) return std::nullopt;
  int64_t secs = 0;
  auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), secs);
  if (ec != std::errc() || ptr != value.data() + value.size() || secs < 0) return std::nullopt;
  return std::chrono::seconds(secs);
}

// The server's wish is used as it is, but capped: 120 seconds under a 30 second maximum becomes
// 30. Otherwise the bound doubles per failure and `unit` picks a point below it. With a base of
// 100 ms, a cap of 1000 ms and three failures, the bound is 400 ms, and a `unit` of 0.5 gives 200
// ms.
std::chrono::milliseconds backoffDelay(const RetryPolicy& policy, int failedAttempts,
                                       std::optional<std::chrono::seconds> retryAfter,
                                       double unit) {
  using std::chrono::milliseconds;
  milliseconds cap = std::max(policy.maxDelay, milliseconds(0));
  if (retryAfter) {
    return std::min<milliseconds>(std::chrono::duration_cast<milliseconds>(*retryAfter), cap);
  }
  milliseconds bound = std::max(policy.baseDelay, milliseconds(0));
  // Stopping at the cap also keeps a long run of failures from doubling the value into overflow.
  for (int i = 1; i < failedAttempts && bound < cap; ++i) bound *= 2;
  bound = std::min(bound, cap);
  unit = std::clamp(unit, 0.0, 1.0);
  return milliseconds(static_cast<int64_t>(static_cast<double>(bound.count()) * unit));
}

// The shared state of a client: curl's DNS and TLS session caches shared
// between all transfers, and idle easy handles kept for reuse. libcurl
// does not support one connection cache shared by concurrent threads, so
// connections are reused through the handles instead: a handle keeps its
// live connections across curl_easy_reset and goes to one call at a time.
struct Client::Shared {
  // May be null when curl cannot create it. `Do` then leaves the option unset, and each handle
  // uses its own caches.
  CURLSH* share = nullptr;
  // One mutex per kind of shared data, so a thread using the DNS cache does not hold up one that
  // needs a TLS session.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex idleMu;
  std::vector<CURL*> idle;

  Shared() {
    share = curl_share_init();
    if (share == nullptr) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    // curl keeps this address for the lock callbacks, so the object must not move. The client
    // holds it through a `unique_ptr` for that reason as well.
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  // The handles go first, because curl refuses to free a share that is still attached to a handle.
  // No `Do` may be running at this point.
  ~Shared() {
    for (CURL* h : idle) curl_easy_cleanup(h);
    if (share != nullptr) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
  }

  // Takes the handle returned last, whose connections are the most likely to be still open. The
  // result is null if curl cannot create a new one.
  CURL* take() {
    {
      std::lock_guard<std::mutex> g(idleMu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        curl_easy_reset(h);
        return h;
      }
    }
    return curl_easy_init();
  }

  void give(CURL* h) {
    {
      std::lock_guard<std::mutex> g(idleMu);
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(h);
        return;
      }
    }
    // Reached when the idle list is full. Cleaning up closes the handle's connections, so it
    // happens outside the lock.
    curl_easy_cleanup(h);
  }
};

Client::Client(ClientOptions options) : options_(std::move(options)) {
  // Must come before `Shared`, whose constructor already calls into curl.
  globalInit();
  shared_ = std::make_unique<Shared>();
}

// Defined here because destroying the `unique_ptr` needs the complete `Shared` type.
Client::~Client() = default;

namespace {

// `long` has 32 bits on Windows, so the value is held to what fits there, about 24.8 days.
// Negative durations become 0.
long millis(std::chrono::milliseconds d) {
  return static_cast<long>(std::clamp<int64_t>(d.count(), 0, INT32_MAX));
}

// Picks the curl mode that fits the method and the presence of a body. HEAD, GET without a body
// and other bodiless methods return early, with no read callback installed. POST and PUT go
// through it even when empty and announce a length of 0.
void setMethod(CURL* h, const Request& req, Transfer& t) {
  const std::string& m = req.method;
  bool hasBody = req.body.kind != Body::Kind::None;
  if (m == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    return;
  }
  if (m == "GET" && !hasBody) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    return;
  }
  if (m == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (m == "PUT" || hasBody) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    // Upload mode would send PUT. This replaces only the method word and leaves the way the body
    // is sent unchanged.
    if (m != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
    return;
  }
  curl_easy_setopt(h, CURLOPT_READFUNCTION, &readCallback);
  curl_easy_setopt(h, CURLOPT_READDATA, &t);
  curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &seekCallback);
  curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
}

}  // namespace

// Returns a `Response` for whatever status the server finally gave, including 404 or a 503 on the
// last attempt, so callers must check the status. An `Error` means cancellation, a failed
// `prepare`, a local file problem or a transport failure.
Result<Response> Client::Do(const Context& ctx, Request& req) const {
  const RetryPolicy& policy = options_.retry;
  int maxAttempts = std::max(policy.maxAttempts, 1);
  // One generator per thread, so concurrent calls on the same client need no lock for it.
  thread_local std::mt19937_64 rng{std::random_device{}()};

  for (int attempt = 1;; ++attempt) {
    if (Error e = ctx.err()) return e;
    // Runs before each attempt and may change the request, so `where`, the headers and the URL are
    // derived only afterwards. It sees the request as the previous attempt left it.
    if (req.prepare) {
      if (Error e = req.prepare(req)) return e;
    }
    std::string where = req.method + " " + redactURL(req.url);

    Transfer t;
    t.ctx = &ctx;
    t.reader.body = &req.body;
    t.sink.responseFile = req.responseFile;
    t.sink.maxBodyBytes = req.maxBodyBytes;
    if (Error e = t.reader.open()) return wrap("http: " + where, e);

    // The handle goes back to the idle list on every exit.
    struct Lease {
      Shared* shared;
      CURL* h;
      explicit Lease(Shared* s) : shared(s), h(s->take()) {}
      Lease(const Lease&) = delete;
      Lease& operator=(const Lease&) = delete;
      ~Lease() {
        if (h != nullptr) shared->give(h);
      }
    } lease(shared_.get());
    // The lease is declared after `t` but before `headers` and `errbuf`, so those two are
    // destroyed while the handle is still leased. It also spans the wait before a retry, so the
    // handle is not lent out in between.
    CURL* h = lease.h;
    if (h == nullptr) return errorf("http: {}: cannot create a curl handle", where);
    Slist headers = buildHeaders(req.headers);
    std::array<char, CURL_ERROR_SIZE> errbuf{};

    if (shared_->share != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // A redirect comes back to the caller as an ordinary 3xx response.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // S3 and its kin speak HTTP/1.1; the same protocol on every platform.
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Keeps curl from using signals for its timeouts, which would affect the whole process when
    // several threads are at work.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf.data());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.caFile.c_str());
    if (options_.noProxy) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, millis(options_.connectTimeout));
    if (options_.stallTimeout.count() > 0) {
      // curl counts this in whole seconds: 2500 ms becomes 2, and 300 ms is raised to 1 because 0
      // would switch the check off. A stall ends as a timeout, which is retried.
      long secs = std::max(1L, millis(options_.stallTimeout) / 1000);
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, secs);
    }
    if (options_.totalTimeout.count() > 0) {
      // Bounds a single attempt; retries and the waits between them can take longer in total.
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, millis(options_.totalTimeout));
    }
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &headerCallback);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &writeCallback);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    // curl does not call the progress function unless this is 0, and cancellation depends on it.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &progressCallback);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    setMethod(h, req, t);

    CURLcode code = curl_easy_perform(h);
    // The handle must not point at this call's buffers once it is idle.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);

    // Local errors come first because curl would describe them only as an aborted transfer or a
    // failed write. They are returned without a retry.
    if (t.reader.err) return wrap("http: " + where, t.reader.err);
    if (t.sink.err) return wrap("http: " + where, t.sink.err);
    if (code != CURLE_OK && ctx.done()) return ctx.err();

    std::string host = urlHost(req.url);
    std::optional<std::chrono::seconds> retryAfter;
    if (code == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      t.sink.resp.status = static_cast<int>(status);
      // Runs before the retry decision, so a successful response is returned only after its file
      // has been closed without error.
      if (Error e = t.sink.finish()) return wrap("http: " + where, e);
      if (!retryableStatus(t.sink.resp.status) || attempt >= maxAttempts) {
        return std::move(t.sink.resp);
      }
      if (auto ra = t.sink.resp.header("Retry-After")) retryAfter = parseRetryAfter(*ra);
      logger().Warn("http request retried", {{"method", req.method},
                                             {"host", host},
                                             {"status", t.sink.resp.status},
                                             {"attempt", attempt}});
    } else {
      std::string text = errbuf[0] != '\0' ? std::string(errbuf.data()) : "";
      text = std::string(trim(text));
      // curl may leave the buffer empty, and its detailed text may quote the request. In both
      // cases the generic text for the code takes its place.
      if (text.empty() || mentionsSecret(text, req)) text = curl_easy_strerror(code);
      Error err = errorf("http: {}: {}", where, text);
      // The body was arriving into the file when the transfer broke off.
      if (t.sink.started) err = wrapf(kErrResponseWrite, "{}", err.message());
      if (!retryableCode(code) || attempt >= maxAttempts) return err;
      logger().Warn("http request retried",
                    {{"method", req.method}, {"host", host}, {"error", err}, {"attempt", attempt}});
    }

    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // `attempt` equals the number of failures so far, so the first wait is drawn from the
    // undoubled base delay.
    auto delay = backoffDelay(policy, attempt, retryAfter, unit(rng));
    if (delay.count() > 0 && ctx.WaitFor(delay)) return ctx.err();
  }
}

// Checks that something accepts connections at `hostPort`, without sending a request. It uses a
// handle of its own that is cleaned up at once, so no connection stays behind. A timeout of 0
// means curl's defaults, not an immediate failure.
Error probeTCP(const std::string& hostPort, std::chrono::milliseconds timeout) {
  globalInit();
  CURL* h = curl_easy_init();
  if (h == nullptr) return Error::New("tcp probe: cannot create a curl handle");
  std::string url = "http://" + hostPort + "/";
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
  // Ignores proxy settings from the environment; otherwise the probe could succeed by reaching the
  // proxy instead of the host.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf.data());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, millis(timeout));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, millis(timeout));
  CURLcode code = curl_easy_perform(h);
  curl_easy_cleanup(h);
  if (code == CURLE_OK) return Error();
  std::string text = errbuf[0] != '\0' ? std::string(trim(errbuf.data())) : "";
  if (text.empty()) text = curl_easy_strerror(code);
  return errorf("dial tcp {}: {}", hostPort, text);
}

}  // namespace orvane::http
