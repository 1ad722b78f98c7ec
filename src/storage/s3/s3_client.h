// The S3 REST calls the provider needs, signed with Signature V4 and sent
// through the project's HTTP client.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/xml.h"  // xmlElements, shared with the other stores
#include "platform/crypto.h"
#include "storage/http/client.h"
#include "storage/s3/credentials.h"
#include "storage/s3/sigv4.h"

namespace orvane::s3 {

// The store's answer to a failed call: "<Code>: <Message>" from its XML
// error body (or the status text), with the HTTP status.
struct ApiError {
  int status = 0;
  std::string code;
  std::string message;
};

// An error for a failed call: "<operation>: status <N>: <Code>: <Message>".
Error apiError(const std::string& operation, const http::Response& resp);

// The SHA-256 (hex) of `length` bytes of the file at `offset`.
Result<std::string> sha256FileRange(const std::string& path, int64_t offset, int64_t length,
                                    platform::Sha256* also = nullptr);

struct ListPage {
  std::vector<std::string> keys;
  // The <Size> of each key, in step with `keys`; empty when the answer does
  // not give one for each.
  std::vector<int64_t> sizes;
  // The <CommonPrefixes> of a listing with a delimiter.
  std::vector<std::string> prefixes;
  std::string nextToken;  // empty on the last page
};

class S3Client {
 public:
  // `endpoint` empty: the service's regional endpoint, virtual-hosted
  // style where the bucket name allows it. Every attempt of every request
  // is signed with what `credentials` holds at that moment, so refreshed
  // keys reach retries too.
  S3Client(std::string bucket, std::string region, std::string endpoint,
           std::shared_ptr<CredentialsProvider> credentials, http::ClientOptions options);
  // With a fixed key pair.
  S3Client(std::string bucket, std::string region, std::string endpoint, Credentials creds,
           http::ClientOptions options);

  // The URL of `key` (encoded segment by segment) with an optional query.
  std::string objectURL(const std::string& key, const std::string& query = "") const;
  std::string bucketURL(const std::string& query) const;

  // With `sha256`, it receives the SHA-256 (hex) of the body: the store
  // checks the body against it, so a stored object has exactly that hash.
  Error PutObject(const Context& ctx, const std::string& key, const std::string& path, int64_t size,
                  std::string* sha256 = nullptr);
  Error GetObject(const std::string& key, const std::string& path);
  // `delimiter` empty: a listing of every key below `prefix`.
  Result<ListPage> ListObjectsV2(const std::string& prefix, const std::string& token,
                                 const std::string& delimiter = "");
  Error DeleteObject(const std::string& key);

  Result<std::string> CreateMultipartUpload(const Context& ctx, const std::string& key);
  // The part's ETag.
  Result<std::string> UploadPart(const Context& ctx, const std::string& key,
                                 const std::string& uploadID, int partNumber,
                                 const std::string& path, int64_t offset, int64_t length,
                                 const std::string& payloadSha256 = "");
  Error CompleteMultipartUpload(const Context& ctx, const std::string& key,
                                const std::string& uploadID, const std::vector<std::string>& etags);
  Error AbortMultipartUpload(const std::string& key, const std::string& uploadID);

  // Every request before it is sent (tests count calls with it).
  void setObserver(std::function<void(const http::Request&)> observer) {
    observer_ = std::move(observer);
  }

 private:
  Result<http::Response> send(const Context& ctx, http::Request& req,
                              const std::string& payloadSha256);

  std::string bucket_;
  std::string region_;
  std::string endpoint_;
  std::shared_ptr<CredentialsProvider> credentials_;
  http::Client http_;
  std::function<void(const http::Request&)> observer_;
};

// A multipart upload of the whole file: parts of partSizeFor(size) bytes,
// up to kPartConcurrency at once, each read from its offset in the file;
// aborted on the store when any part fails or `ctx` is cancelled.
// With `sha256`, the parts are hashed in order as they are read for their
// signatures, and it receives the SHA-256 (hex) of the whole object.
Error multipartUpload(const Context& ctx, S3Client& client, const std::string& key,
                      const std::string& path, int64_t size, std::string* sha256 = nullptr);

}  // namespace orvane::s3
