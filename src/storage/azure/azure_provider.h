// Objects as block blobs in one container of an Azure Blob Storage account,
// authorised with the account's shared key. Remote paths are the blob
// names, unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "platform/crypto.h"
#include "storage/azure/block_upload.h"
#include "storage/http/client.h"
#include "storage/provider.h"

namespace orvane::azure {

class BlobClient;
struct ListPage;

// The public cloud's blob service domain: an account's default endpoint is
// https://ACCOUNT.blob.core.windows.net/.
inline constexpr const char* kPublicBlobDomain = "blob.core.windows.net";

class AzureProvider : public storage::BackupProvider,
                      public storage::ContextUploader,
                      public storage::DigestUploader,
                      public storage::StreamUploader,
                      public storage::MetadataReader,
                      public storage::DelimitedLister {
 public:
  // `endpoint`: the blob service URL (an emulator's is path-style,
  // "http://127.0.0.1:PORT/ACCOUNT"); empty means the account's endpoint in
  // the public cloud.
  AzureProvider(std::string containerName, std::string accountName, std::string accountKey,
                std::string endpoint = "");
  ~AzureProvider() override;

  // Settings for the client created on first use (tests and the TLS CA
  // file).
  void setClientOptions(http::ClientOptions options) { clientOptions_ = std::move(options); }
  // Block sizes and workers of uploads (tests make them small).
  void setUploadOptions(UploadOptions options) { uploadOptions_ = options; }
  // Blobs per listing page; 0 leaves it to the service (tests page early).
  void setListPageSize(int n) { listPageSize_ = n; }

  Error Delete(const std::string& remotePath) override;
  // Not cancellable. The local file is created (or truncated) before any
  // request, so a failed download leaves it empty or partly written.
  Error Download(const std::string& remotePath, const std::string& localPath) override;
  // Every blob whose name begins with `prefix`, page by page.
  Result<std::vector<std::string>> List(const std::string& prefix) override;
  // A hierarchical listing up to `delimiter`, with each blob's
  // Content-Length.
  Result<storage::DelimitedListing> ListDelimited(const std::string& prefix,
                                                  const std::string& delimiter) override;
  Error Upload(const std::string& localPath, const std::string& remotePath) override;
  // Cancelling `ctx` aborts the transfer; a blob in blocks is committed only
  // once every block is stored, so a cancelled upload leaves none.
  Error UploadContext(const Context& ctx, const std::string& localPath,
                      const std::string& remotePath) override;
  // UploadContext that also gives the SHA-256 of the body, taken in the
  // pass that takes its MD5.
  Result<std::string> UploadDigest(const Context& ctx, const std::string& localPath,
                                   const std::string& remotePath) override;
  // Stores everything `reader` yields; `size` is not used.
  Error UploadStream(storage::StreamReader& reader, const std::string& remotePath,
                     int64_t size) override;
  // The same, refusing an absent reader ("reader is required").
  Error UploadStream(storage::StreamReader* reader, const std::string& remotePath, int64_t size);
  Result<storage::ObjectMetadata> GetObjectMetadata(const std::string& remotePath) override;

  const std::string& containerName() const { return containerName_; }
  const std::string& accountName() const { return accountName_; }
  const std::string& endpoint() const { return endpoint_; }

  // The shared client, created on first use.
  Result<std::shared_ptr<BlobClient>> getClient();

 private:
  Error upload(const Context& ctx, const std::string& localPath, const std::string& remotePath,
               platform::Sha256* hash);

  // Every page of a listing, in turn, to `onPage`; the errors as List's.
  Error listPages(const std::string& prefix, const std::string& delimiter,
                  const std::function<void(ListPage&)>& onPage);

  std::string containerName_;
  std::string accountName_;
  std::string accountKey_;
  std::string endpoint_;
  http::ClientOptions clientOptions_;
  UploadOptions uploadOptions_;
  int listPageSize_ = 0;
  std::shared_ptr<BlobClient> client_;
  std::mutex clientMu_;
};

}  // namespace orvane::azure
