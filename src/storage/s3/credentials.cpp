/*
 * Finds a key pair for signing S3 requests and keeps temporary ones fresh. The lookup tries its
 * sources in turn and returns at the first complete pair; each source that gives nothing leaves a
 * note, and the notes make up the final error. The file step reads the text under a size cap and
 * hands it to the parser, which does no I/O of its own. In the refreshing provider one mutex
 * guards the credentials, their deadline and the fetch state, and it is released while a fetch
 * runs or a caller waits for one.
 */
#include "storage/s3/credentials.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "core/ascii.h"
#include "core/localpath.h"
#include "core/quote.h"
#include "core/timefmt.h"
#include "log/log.h"
#include "platform/fspath.h"
#include "platform/platform.h"

namespace orvane::s3 {

const Error kErrNoCredentials = Error::New("no valid credential sources found");
const Error kErrCredentialsExpired = Error::New("s3 credentials expired");

namespace {

namespace fs = std::filesystem;

// A credentials file holds a few profiles; anything this large is not one.
constexpr size_t kMaxCredentialsFileBytes = 1 << 20;

// "\r" counts as blank, so files with CRLF line ends parse alike. "\n" need not, since the parser
// has already split the text there. An all-blank view gives an empty one.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\f\v";
  size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

// Drops a comment that follows white space ("key = value ; note"). Key IDs,
// secret keys and session tokens never hold white space.
std::string_view stripTrailingComment(std::string_view v) {
  // A "#" or ";" inside a value stays: "abc#1 ; x" gives "abc#1", because only the ";" follows a
  // blank.
  for (size_t i = 1; i < v.size(); ++i) {
    if ((v[i] == '#' || v[i] == ';') && (v[i - 1] == ' ' || v[i - 1] == '\t')) {
      return trim(v.substr(0, i));
    }
  }
  return v;
}

// The session token is not required, since long-lived key pairs have none.
bool complete(const Credentials& c) { return !c.accessKeyID.empty() && !c.secretAccessKey.empty(); }

// The whole file; nullopt when it does not exist.
Result<std::optional<std::string>> readCredentialsFile(const std::string& path) {
  const fs::path p = platform::fsPath(path);
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  // Absence may show up as an error code or as a status without one, so both are tested. A path
  // that runs through a plain file counts as absent too.
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
      (!ec && !fs::exists(st))) {
    return std::optional<std::string>();
  }
  if (ec) return errorf("stat {}: {}", path, ec.message());
  // Tested before opening, because on some platforms a directory opens as a stream and fails only
  // when read.
  if (fs::is_directory(st)) return errorf("read {}: is a directory", path);
  // Cleared so that a stale value is not reported as the cause; EIO stands in when the failed open
  // sets none.
  errno = 0;
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    const int err = errno != 0 ? errno : EIO;
    return errorf("open {}: {}", path, std::generic_category().message(err));
  }
  // One byte more than the cap tells a full-sized file from a larger one: 1048576 bytes pass,
  // while 1048577 fill the buffer and are refused. A shorter file sets the end and fail bits but
  // not the bad bit, hence the bad() test below.
  std::string text(kMaxCredentialsFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return errorf("read {}: {}", path, std::generic_category().message(EIO));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kMaxCredentialsFileBytes) {
    return errorf("read {}: larger than {} bytes", path, kMaxCredentialsFileBytes);
  }
  return std::optional<std::string>(std::move(text));
}

std::string joinNotes(const std::vector<std::string>& notes) {
  std::string out;
  for (const auto& n : notes) out += (out.empty() ? "" : "; ") + n;
  return out;
}

}  // namespace

std::optional<Credentials> parseSharedCredentials(std::string_view text, std::string_view profile) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::optional<Credentials> found;
  bool inProfile = false;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      const size_t close = line.find(']');
      // A "[" line without "]" ends the current section and starts none, so the keys after it are
      // ignored.
      inProfile = close != std::string_view::npos && trim(line.substr(1, close - 1)) == profile;
      if (inProfile && !found) found.emplace();
      continue;
    }
    // The first "=" splits the line, so a value that itself ends in "==" stays whole. inProfile is
    // true only once `found` holds a value, which the dereferences below rely on.
    const size_t eq = line.find('=');
    if (!inProfile || eq == std::string_view::npos) continue;
    const std::string key = asciiLower(trim(line.substr(0, eq)));
    std::string value(stripTrailingComment(trim(line.substr(eq + 1))));
    if (key == "aws_access_key_id") {
      found->accessKeyID = std::move(value);
    } else if (key == "aws_secret_access_key") {
      found->secretAccessKey = std::move(value);
    } else if (key == "aws_session_token") {
      found->sessionToken = std::move(value);
    }
  }
  return found;
}

Result<Credentials> defaultCredentials(const CredentialSources& src) {
  auto env = [&](const char* name) {
    auto v = src.getEnv ? src.getEnv(name) : platform::getEnv(name);
    return v.value_or("");
  };
  // What each source lacked, for the final error. Names and paths only.
  std::vector<std::string> tried;

  Credentials fromEnv{env("AWS_ACCESS_KEY_ID"), env("AWS_SECRET_ACCESS_KEY"),
                      env("AWS_SESSION_TOKEN")};
  // Half a pair is noted and dropped, never completed from the file.
  if (complete(fromEnv)) return fromEnv;
  if (fromEnv.accessKeyID.empty() && fromEnv.secretAccessKey.empty()) {
    tried.emplace_back("environment: AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY not set");
  } else {
    tried.push_back(fmt::format("environment: {} not set", fromEnv.accessKeyID.empty()
                                                               ? "AWS_ACCESS_KEY_ID"
                                                               : "AWS_SECRET_ACCESS_KEY"));
  }

  std::string profile = env("AWS_PROFILE");
  const bool namedProfile = !profile.empty();
  if (!namedProfile) profile = "default";
  std::string path = env("AWS_SHARED_CREDENTIALS_FILE");
  std::string fileNote;  // why the file gave no key pair
  if (path.empty()) {
    const char* homeVar =
        std::string_view(platform::platformName()) == "windows" ? "USERPROFILE" : "HOME";
    const std::string home = env(homeVar);
    if (home.empty()) {
      fileNote = fmt::format("shared credentials file: {} not set", homeVar);
    } else {
      path = joinLocalPath({home, ".aws", "credentials"});
    }
  }
  if (!path.empty()) {
    auto text = readCredentialsFile(path);
    if (!text) return wrap("reading shared credentials file", text.error());
    if (!*text) {
      fileNote = fmt::format("shared credentials file {}: not found", quote(path));
    } else if (auto creds = parseSharedCredentials(**text, profile); !creds) {
      fileNote =
          fmt::format("shared credentials file {}: no profile {}", quote(path), quote(profile));
    } else if (complete(*creds)) {
      return std::move(*creds);
    } else {
      // Goes to `tried` rather than fileNote, so even a profile named by AWS_PROFILE moves on to
      // the next source when its keys are incomplete.
      tried.push_back(
          fmt::format("shared credentials file {}: profile {} lacks aws_access_key_id or "
                      "aws_secret_access_key",
                      quote(path), quote(profile)));
    }
  }
  if (!fileNote.empty()) {
    // A profile asked for by name must not quietly give way to other
    // credentials.
    if (namedProfile) {
      return errorf("profile {} from AWS_PROFILE not found ({})", quote(profile), fileNote);
    }
    tried.push_back(std::move(fileNote));
  }

  if (src.instanceMetadata) {
    auto creds = src.instanceMetadata();
    if (creds && complete(*creds)) return std::move(*creds);
    tried.push_back(creds ? "instance metadata: incomplete credentials"
                          : "instance metadata: " + creds.error().message());
  }
  return Error::Wrapped(fmt::format("{} (tried {})", kErrNoCredentials.message(), joinNotes(tried)),
                        {kErrNoCredentials});
}

RefreshingCredentialsProvider::RefreshingCredentialsProvider(Credentials initial, Fetch fetch,
                                                             Now now)
    : fetch_(std::move(fetch)), now_(std::move(now)), creds_(std::move(initial)) {
  validUntil_ = creds_.expiration.value_or(SysTime::max());
}

SysTime RefreshingCredentialsProvider::now() const {
  if (now_) return now_();
  return std::chrono::time_point_cast<SysTime::duration>(std::chrono::system_clock::now());
}

Result<Credentials> RefreshingCredentialsProvider::Retrieve() {
  std::unique_lock<std::mutex> lock(mu_);
  SysTime t = now();
  // With an expiration of 12:00:00 fetching starts at 11:55:00. If a fetch fails at 11:56:00,
  // calls before 11:56:30 return the current credentials at once. From 12:00:00 on nextTry_ no
  // longer holds a fetch back.
  const bool due =
      creds_.expiration && t >= validUntil_ - kRefreshWindow && (t >= nextTry_ || t >= validUntil_);
  if (!due) return creds_;

  // Needs the lock held. The time is a parameter because a fetch or a wait may have crossed the
  // expiration since `t` was read.
  auto outcome = [this](SysTime at) -> Result<Credentials> {
    if (!lastError_ || at < validUntil_) return creds_;
    return Error::Wrapped(
        fmt::format("{} at {} and could not be refreshed: {}", kErrCredentialsExpired.message(),
                    formatRFC3339SecondsUTC(validUntil_), lastError_.message()),
        {kErrCredentialsExpired, lastError_});
  };

  if (fetching_) {
    // Another caller is fetching: its outcome serves this call too.
    const uint64_t seen = fetches_;
    // Waits on the counter, not on fetching_: another fetch may have begun before this thread
    // wakes, and the flag would then be true again.
    fetched_.wait(lock, [&] { return fetches_ != seen; });
    return outcome(now());
  }

  // Set before unlocking, so that a caller arriving during the fetch waits instead of starting a
  // second one.
  fetching_ = true;
  lock.unlock();
  Result<Credentials> got =
      fetch_ ? fetch_() : Result<Credentials>(Error::New("no source to refresh from"));
  lock.lock();
  fetching_ = false;
  ++fetches_;
  t = now();
  // Counted from the end of the fetch, so a slow one does not use up the pause.
  nextTry_ = t + kRetryInterval;
  if (got.ok() && !got->accessKeyID.empty() && !got->secretAccessKey.empty()) {
    creds_ = std::move(*got);
    lastError_ = Error();
    validUntil_ = creds_.expiration.value_or(SysTime::max());
    if (validUntil_ <= t) {
      log::Warn(
          "s3: refreshed credentials have already expired by this machine's clock; using them",
          {{"expiration", formatRFC3339SecondsUTC(validUntil_)}});
      // Moves only the deadline; creds_ keeps its own expiration. If that is 12:00:00 and the
      // clock reads 12:10:00, calls until 12:10:30 return these credentials without fetching.
      validUntil_ = nextTry_;
    }
  } else {
    // creds_ and validUntil_ stay as they were. Past the deadline nothing is logged here, as the
    // returned error carries the cause.
    lastError_ = got.ok() ? Error::New("incomplete credentials") : got.error();
    if (t < validUntil_) {
      log::Warn("s3: refreshing credentials failed; the current ones stay in use until they expire",
                {{"expiration", formatRFC3339SecondsUTC(validUntil_)}, {"error", lastError_}});
    }
  }
  fetched_.notify_all();
  return outcome(t);
}

std::shared_ptr<CredentialsProvider> credentialsProviderFor(
    Credentials creds, RefreshingCredentialsProvider::Fetch refresh) {
  // `refresh` is dropped here. Below it may be empty: each fetch then fails and the credentials
  // serve until they expire.
  if (!creds.expiration) return std::make_shared<StaticCredentialsProvider>(std::move(creds));
  return std::make_shared<RefreshingCredentialsProvider>(std::move(creds), std::move(refresh));
}

}  // namespace orvane::s3
