// The B2 native API calls the provider needs (version 2 paths), sent
// through the project's HTTP client: account authorisation with the
// application key, JSON calls with the account token (authorised again once
// when the service says the token expired), uploads to the upload URLs the
// service hands out (a new URL after every failed attempt, as the service
// requires), the large-file calls, and downloads by name.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "storage/http/client.h"

namespace orvane::b2 {

inline constexpr const char* kDefaultEndpoint = "https://api.backblazeb2.com";

// Files up to this size (inclusive) go in one upload; larger ones through
// the large-file calls.
inline constexpr int64_t kLargeFileThreshold = int64_t{100} << 20;
inline constexpr int64_t kMaxParts = 10000;
inline constexpr int64_t kMaxPartSize = 5'000'000'000;
inline constexpr int kPartConcurrency = 4;
inline constexpr int kListPageSize = 1000;

// An error for a failed call: "<operation>: status <N>: <code>: <message>"
// from the service's JSON error body (or a short quote of what came back).
Error apiError(const std::string& operation, const http::Response& resp);

// The service's error code of a failed call ("expired_auth_token"), empty
// when the body is not the service's JSON.
std::string apiErrorCode(const http::Response& resp);

// A file name as the service wants it in the X-Bz-File-Name header and in
// download URLs: UTF-8 bytes percent-encoded except letters, digits,
// "-._~" and "/".
std::string percentEncode(std::string_view name);

// Refuses a URL handed out by the service unless it is http or https with a
// host, and free of blanks and control characters; `httpsOnly` refuses
// plain http (an account reached over TLS must not send its token in the
// clear). `what` names the value in the message.
Error checkServiceURL(std::string_view what, std::string_view url, bool httpsOnly);

// The SHA-1 (hex) of `length` bytes of the file at `offset`.
Result<std::string> sha1FileRange(const std::string& path, int64_t offset, int64_t length);

// The part size for a large file of `size` bytes: `preferred`, at least
// `minimum`, grown so that no file needs more than kMaxParts parts, at most
// kMaxPartSize, and small enough for two parts (the fewest the service
// takes); 0 when two parts of `minimum` bytes do not fit.
int64_t partSizeFor(int64_t size, int64_t preferred, int64_t minimum);

// What b2_authorize_account returned.
struct Account {
  std::string accountID;
  std::string apiURL;
  std::string downloadURL;
  std::string token;
  std::string allowedBucketName;  // set for a key restricted to one bucket
  int64_t recommendedPartSize = int64_t{100} << 20;
  int64_t minimumPartSize = int64_t{5} << 20;
};

// An upload URL with its own token, from b2_get_upload_url or
// b2_get_upload_part_url; one upload at a time may use it.
struct UploadTarget {
  std::string url;
  std::string token;
};

struct FileNamesPage {
  std::vector<std::string> names;
  std::string next;  // empty on the last page
};

struct FileVersion {
  std::string name;
  std::string id;
  std::string action;  // "upload", "hide", "start" or "folder"
};

struct FileVersionsPage {
  std::vector<FileVersion> versions;
  std::string nextName;  // empty on the last page
  std::string nextID;
};

class B2Client {
 public:
  // `endpoint` empty: kDefaultEndpoint.
  B2Client(std::string keyID, std::string appKey, std::string endpoint,
           http::ClientOptions options);

  // b2_authorize_account with the application key; the account's URLs and
  // token replace those held before.
  Error authorize();
  Account account() const;

  // POST apiUrl/b2api/v2/<operation> with a JSON body; the answer's JSON.
  // A 401 expired_auth_token or bad_auth_token authorises the account again
  // once and repeats the call.
  Result<Json> call(const Context& ctx, const std::string& operation, const Json& body);

  Result<std::string> bucketID(const std::string& bucketName);  // "" when not found
  Result<FileNamesPage> listFileNames(const std::string& bucketID, const std::string& prefix,
                                      const std::string& start, int pageSize);
  Result<FileVersionsPage> listFileVersions(const std::string& bucketID, const std::string& name,
                                            const std::string& startName,
                                            const std::string& startID, int pageSize);
  // A version that is already gone counts as deleted.
  Error deleteFileVersion(const std::string& name, const std::string& fileID);

  // One upload of the whole file, its SHA-1 hashed first.
  Error uploadFile(const Context& ctx, const std::string& bucketID, const std::string& name,
                   const std::string& path, int64_t size);

  Result<std::string> startLargeFile(const Context& ctx, const std::string& bucketID,
                                     const std::string& name);
  // Sends one part through `target` (fetched when empty, replaced after a
  // failed attempt); `sha1` is the part's hash.
  Error uploadPart(const Context& ctx, const std::string& fileID, UploadTarget& target,
                   int partNumber, const std::string& path, int64_t offset, int64_t length,
                   const std::string& sha1);
  Error finishLargeFile(const Context& ctx, const std::string& fileID,
                        const std::vector<std::string>& partSha1s);
  Error cancelLargeFile(const std::string& fileID);

  // GET downloadUrl/file/<bucket>/<name> into `path` (see
  // http::Request::responseFile for what a failure leaves there).
  Error downloadFile(const std::string& bucketName, const std::string& name,
                     const std::string& path);

 private:
  Error authorizeLocked();
  // Authorises again unless another call already replaced `staleToken`.
  Error reauthorize(const std::string& staleToken);
  Result<UploadTarget> uploadTarget(const Context& ctx, const std::string& operation,
                                    const Json& body);
  // Sends an upload built by `fill` until it succeeds, fails for good or
  // the attempts run out; every retry goes to a new target from `renew`.
  Error sendUpload(const Context& ctx, const std::string& operation, UploadTarget& target,
                   const std::function<Result<UploadTarget>()>& renew,
                   const std::function<void(http::Request&)>& fill);

  std::string keyID_;
  std::string appKey_;
  std::string endpoint_;
  bool httpsOnly_;
  http::Client http_;
  http::Client upload_;  // one attempt per request: the retries need new URLs
  mutable std::mutex authMu_;
  Account account_;
};

// A large-file upload of the whole file: b2_start_large_file, parts of
// `partSize` bytes sent up to kPartConcurrency at once (each worker with its
// own part URL, each part's SHA-1 read from its offset), then
// b2_finish_large_file with the hashes in order. Any failure, and a
// cancelled `ctx`, cancels the large file on the service. `atFinish` tells
// whether the parts were all stored and only the finishing call failed.
Error largeFileUpload(const Context& ctx, B2Client& client, const std::string& bucketID,
                      const std::string& name, const std::string& path, int64_t size,
                      int64_t partSize, bool& atFinish);

}  // namespace orvane::b2
