// The Blob service calls the provider needs, authorised with Shared Key and
// sent through the project's HTTP client.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/timefmt.h"
#include "storage/azure/shared_key.h"
#include "storage/http/client.h"

namespace orvane::azure {

// An error for a failed call: "<operation>: status <N>: <Code>: <Message>",
// the code from the x-ms-error-code header or the XML body, the message's
// first line (the service appends request ID and time on further lines).
Error apiError(const std::string& operation, const http::Response& resp);

struct ListPage {
  std::vector<std::string> names;
  // With a delimiter: each blob's Content-Length, in step with `names`
  // (empty when one is missing), and the <BlobPrefix> names.
  std::vector<int64_t> sizes;
  std::vector<std::string> prefixes;
  std::string nextMarker;  // empty on the last page
};

struct BlobProperties {
  std::optional<int64_t> size;
  std::optional<SysTime> lastModified;
  std::string accessTier;
  std::string contentMD5;  // decoded bytes; empty when the blob has none
};

class BlobClient {
 public:
  // `serviceURL`: the account's blob endpoint ("https://ACCOUNT.blob.core.
  // windows.net" or an emulator's "http://127.0.0.1:PORT/ACCOUNT"), without
  // a trailing slash.
  BlobClient(std::string serviceURL, std::string container, SharedKeyCredential cred,
             http::ClientOptions options);

  // The URL of blob `name` (encoded segment by segment) with an optional
  // query.
  std::string blobURL(const std::string& name, const std::string& query = "") const;
  std::string containerURL(const std::string& query) const;

  // `contentMD5`: the body's MD5 (raw bytes), checked by the service.
  Error PutBlob(const Context& ctx, const std::string& name, http::Body body,
                const std::string& contentMD5);
  Error PutBlock(const Context& ctx, const std::string& name, const std::string& blockID,
                 http::Body body, const std::string& contentMD5);
  // Commits the blocks in order; `blobMD5` (raw bytes, may be empty) is
  // stored as the blob's Content-MD5.
  Error PutBlockList(const Context& ctx, const std::string& name,
                     const std::vector<std::string>& blockIDs, const std::string& blobMD5);
  // Writes the blob to `path` (see http::Request::responseFile).
  Error GetBlob(const std::string& name, const std::string& path);
  // `delimiter` empty: every blob below `prefix`, names only.
  Result<ListPage> ListBlobs(const std::string& prefix, const std::string& marker,
                             const std::string& delimiter = "");
  Error DeleteBlob(const std::string& name);
  Result<BlobProperties> GetBlobProperties(const std::string& name);

  // Page size of listings; 0 leaves it to the service (5000).
  void setMaxResults(int n) { maxResults_ = n; }
  // Every request before it is signed and sent (tests count calls with it).
  void setObserver(std::function<void(const http::Request&)> observer) {
    observer_ = std::move(observer);
  }

 private:
  Result<http::Response> send(const Context& ctx, http::Request& req);

  std::string serviceURL_;
  std::string container_;
  SharedKeyCredential cred_;
  http::Client http_;
  int maxResults_ = 0;
  std::function<void(const http::Request&)> observer_;
};

}  // namespace orvane::azure
