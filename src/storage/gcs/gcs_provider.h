// Objects in one Google Cloud Storage bucket, reached through the JSON API
// with a service account's key (or the key file that
// GOOGLE_APPLICATION_CREDENTIALS names). Remote paths are the object names,
// unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "storage/gcs/gcs_client.h"
#include "storage/http/client.h"
#include "storage/provider.h"

namespace orvane::gcs {

class GCSProvider : public storage::BackupProvider,
                    public storage::ContextUploader,
                    public storage::StreamUploader,
                    public storage::MetadataReader,
                    public storage::DelimitedLister {
 public:
  // `credentialsJSON` empty: the default credentials. `endpoint` empty:
  // https://storage.googleapis.com.
  GCSProvider(std::string bucketName, std::string credentialsJSON, std::string endpoint = "");
  ~GCSProvider() override;

  // Settings for the client created on first use (tests and the TLS CA
  // file).
  void setClientOptions(http::ClientOptions options) { clientOptions_ = std::move(options); }
  // Test seams for the client created on first use: the chunk size of
  // resumable uploads (rounded up to a multiple of 256 KiB; objects up to
  // one chunk go in one request) and the listing page size (0: the
  // service's default).
  void setChunkSize(int64_t bytes);
  void setPageSize(int n) { pageSize_ = n; }

  Error Delete(const std::string& remotePath) override;
  // Not cancellable. The parent folder is made first; the local file only
  // once the service answers with the object, so a missing object leaves
  // no file. A transfer that breaks off leaves the partly written file.
  Error Download(const std::string& remotePath, const std::string& localPath) override;
  // Every object name beginning with `prefix`, at every level.
  Result<std::vector<std::string>> List(const std::string& prefix) override;
  // A listing up to `delimiter`, with each object's size.
  Result<storage::DelimitedListing> ListDelimited(const std::string& prefix,
                                                  const std::string& delimiter) override;
  Error Upload(const std::string& localPath, const std::string& remotePath) override;
  // Cancelling `ctx` stops the transfer; the object is not committed and an
  // open resumable session is deleted.
  Error UploadContext(const Context& ctx, const std::string& localPath,
                      const std::string& remotePath) override;
  // `size` is not used: the reader is read to its end.
  Error UploadStream(storage::StreamReader& reader, const std::string& remotePath,
                     int64_t size) override;
  Result<storage::ObjectMetadata> GetObjectMetadata(const std::string& remotePath) override;

  const std::string& bucketName() const { return bucketName_; }
  const std::string& endpoint() const { return endpoint_; }

  // The shared client, created on first use.
  Result<std::shared_ptr<GCSClient>> getClient();

 private:
  // Every page of a listing, in turn, to `onPage`; the errors as List's.
  Error listPages(const std::string& prefix, const std::string& delimiter,
                  const std::function<void(ListPage&)>& onPage);

  std::string bucketName_;
  std::string credentialsJSON_;
  std::string endpoint_;
  http::ClientOptions clientOptions_;
  int64_t chunkSize_ = kDefaultChunkSize;
  int pageSize_ = 0;
  std::shared_ptr<GCSClient> client_;
  std::mutex clientMu_;
};

}  // namespace orvane::gcs
