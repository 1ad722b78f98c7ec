// The Google Cloud Storage JSON API calls the provider needs, authorised
// with a service account's access token and sent through the project's
// HTTP client.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "storage/gcs/credentials.h"
#include "storage/http/client.h"
#include "storage/provider.h"

namespace orvane::gcs {

inline constexpr const char* kDefaultEndpoint = "https://storage.googleapis.com";
// Resumable uploads take chunks in multiples of this (the last one aside).
inline constexpr int64_t kChunkQuantum = int64_t{256} << 10;
// Objects up to one chunk go up in one multipart request; larger ones in
// chunks of this size through a resumable session.
inline constexpr int64_t kDefaultChunkSize = int64_t{8} << 20;

// An error for a failed call: "<operation>: status <N>: <reason>: <message>"
// from the service's JSON error body (or briefly what else came back).
Error apiError(std::string_view operation, const http::Response& resp);

// `name` percent-encoded as one path segment ("/" included): only
// unreserved characters stay as they are.
std::string encodeSegment(std::string_view name);

struct ListPage {
  std::vector<std::string> names;
  // With a delimiter: each object's size, in step with `names` (empty when
  // one is missing), and the page's prefixes.
  std::vector<int64_t> sizes;
  std::vector<std::string> prefixes;
  std::string nextToken;  // empty on the last page
};

class GCSClient {
 public:
  // `endpoint`: the API base, for example https://storage.googleapis.com.
  GCSClient(std::string bucket, std::string endpoint, ServiceAccount account,
            const http::ClientOptions& options);

  std::string objectURL(std::string_view name, std::string_view query = "") const;

  // One multipart (metadata and media) request; the service checks the
  // body against the CRC32C sent in the metadata.
  Error InsertMultipart(const Context& ctx, const std::string& name, const std::string& data);
  // Opens a resumable session; returns its URI.
  Result<std::string> StartResumable(const Context& ctx, const std::string& name);
  // Sends `data`, the bytes at `offset` of the object, to the session. With
  // `total` >= 0 this is the last chunk (it may be empty) and the object is
  // committed, checked against `crc`. Bytes the service did not keep are
  // sent again from where it says it stands, also after a failed attempt.
  Error PutChunk(const Context& ctx, const std::string& session, std::string_view data,
                 int64_t offset, int64_t total, uint32_t crc);
  // Deletes an unfinished session, so that nothing of it stays behind.
  Error CancelSession(const std::string& session);

  // The object's content into the file at `path` (see http::Request's
  // responseFile: the file is made only once the service answers 2xx).
  Error GetMedia(const std::string& name, const std::string& path);
  // `delimiter` empty: every object below `prefix`, names only.
  Result<ListPage> ListObjects(const std::string& prefix, const std::string& pageToken,
                               const std::string& delimiter = "");
  Error DeleteObject(const std::string& name);
  Result<storage::ObjectMetadata> GetMetadata(const std::string& name);

  TokenSource& tokens() { return tokens_; }
  // Test seams: listing page size (0: the service's default) and an
  // observer of every request before it is sent.
  void setPageSize(int n) { pageSize_ = n; }
  void setObserver(std::function<void(const http::Request&)> observer) {
    observer_ = std::move(observer);
  }

 private:
  // With the bearer token of the moment; a 401 drops the token and the
  // request is made once more with a fresh one.
  Result<http::Response> send(const Context& ctx, http::Request& req);
  // A session request (the session URI is its own authorisation).
  Result<http::Response> sendSession(const Context& ctx, http::Request& req, bool retrying);
  // Bytes the session holds, or -1 when the object is already complete.
  Result<int64_t> querySession(const Context& ctx, const std::string& session);
  Error checkSessionURI(const std::string& uri) const;

  std::string bucket_;
  std::string endpoint_;
  http::Client http_;
  // The same settings without retries: a failed chunk is resumed from the
  // service's own count instead of sent again whole.
  http::Client chunkHttp_;
  http::RetryPolicy retry_;
  TokenSource tokens_;
  int pageSize_ = 0;
  std::function<void(const http::Request&)> observer_;
};

// Writes one object the way the service's own clients do: bytes are
// buffered up to one chunk; an object that fits in one chunk is sent in a
// single multipart request by Close, a larger one through a resumable
// session whose last chunk Close sends.
class ObjectWriter {
 public:
  ObjectWriter(const Context& ctx, GCSClient& client, std::string name, int64_t chunkSize);
  ~ObjectWriter();
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  Error Write(const char* data, size_t n);
  // Commits the object.
  Error Close();
  // Drops an unfinished upload (its session, if one was opened).
  void Abort();

 private:
  Error flush();

  const Context& ctx_;
  GCSClient& client_;
  std::string name_;
  int64_t chunkSize_;
  std::string buf_;
  std::string session_;
  int64_t sent_ = 0;
  uint32_t crc_ = 0;
  bool closed_ = false;
};

}  // namespace orvane::gcs
