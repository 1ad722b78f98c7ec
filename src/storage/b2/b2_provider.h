// Objects in one Backblaze B2 bucket, reached with an application key.
// Remote paths are the file names in the bucket, unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "storage/b2/b2_client.h"
#include "storage/http/client.h"
#include "storage/provider.h"

namespace orvane::b2 {

// Sizes the provider picks itself; tests make them small.
struct TransferOptions {
  // Files up to this size (inclusive) go in one upload.
  int64_t largeFileThreshold = kLargeFileThreshold;
  // Part size of a large file; 0 takes the service's recommendation.
  int64_t partSize = 0;
  // Names asked for per listing call.
  int listPageSize = kListPageSize;
};

// The bucket found by the lookup, with the client that found it.
struct Bucket {
  std::shared_ptr<B2Client> client;
  std::string name;
  std::string id;
};

class B2Provider : public storage::BackupProvider, public storage::ContextUploader {
 public:
  // `endpoint` is the authorisation base URL; empty means the service's own
  // (https://api.backblazeb2.com).
  B2Provider(std::string bucketName, std::string keyID, std::string appKey,
             std::string endpoint = "");
  ~B2Provider() override;

  // Settings for the clients created by bucket lookups (tests and the TLS
  // CA file).
  void setClientOptions(http::ClientOptions options) { clientOptions_ = std::move(options); }
  void setTransferOptions(TransferOptions options) { transfer_ = options; }

  // Removes every version of the name (a name that was uploaded several
  // times keeps no older copy behind).
  Error Delete(const std::string& remotePath) override;
  // Not cancellable. The local file is created (empty) before the object
  // is read, so a missing object leaves an empty file behind.
  Error Download(const std::string& remotePath, const std::string& localPath) override;
  // The current names beginning with `prefix`, in the service's order.
  Result<std::vector<std::string>> List(const std::string& prefix) override;
  Error Upload(const std::string& localPath, const std::string& remotePath) override;
  // Cancelling `ctx` aborts the transfer; a large file is cancelled on the
  // service so that no parts stay behind.
  Error UploadContext(const Context& ctx, const std::string& localPath,
                      const std::string& remotePath) override;

  const std::string& bucketName() const { return bucketName_; }
  const std::string& endpoint() const { return endpoint_; }

  // The bucket, looked up (with a newly authorised client) until found once.
  Result<std::shared_ptr<const Bucket>> getBucket();

 private:
  std::string keyID_;
  std::string appKey_;
  std::string bucketName_;
  std::string endpoint_;
  http::ClientOptions clientOptions_;
  TransferOptions transfer_;
  std::shared_ptr<B2Client> client_;
  std::shared_ptr<const Bucket> bucket_;
  std::mutex clientMu_;
};

}  // namespace orvane::b2
