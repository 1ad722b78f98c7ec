// Objects in one bucket of Amazon S3 or of an S3-compatible store reached
// through a custom endpoint (path-style). Remote paths are the object keys,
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
#include "storage/http/client.h"
#include "storage/provider.h"
#include "storage/s3/sigv4.h"

namespace orvane::s3 {

// Files up to this size (inclusive) go in one PUT; larger ones in parts.
inline constexpr int64_t kSinglePutLimit = int64_t{100} << 20;  // 104,857,600 bytes
inline constexpr int64_t kMinPartSize = int64_t{5} << 20;
inline constexpr int64_t kMaxParts = 10000;
inline constexpr int kPartConcurrency = 4;

// The part size for a multipart upload of `size` bytes: kMinPartSize, grown
// (in whole MiB) so that no upload needs more than kMaxParts parts.
int64_t partSizeFor(int64_t size);

// The credentials used when no static key pair is configured.
using CredentialSource = std::function<Result<Credentials>()>;

class S3Client;
struct ListPage;

class S3Provider : public storage::BackupProvider,
                   public storage::ContextUploader,
                   public storage::DigestUploader,
                   public storage::SizedLister,
                   public storage::KeyLister,
                   public storage::DelimitedLister {
 public:
  S3Provider(std::string bucket, std::string region, std::string endpoint = "",
             std::string accessKeyID = "", std::string secretAccessKey = "",
             std::string sessionToken = "");
  ~S3Provider() override;

  // Settings for the client created on first use (tests and the TLS CA
  // file). Without a credential source the default sources apply, the
  // instance metadata service last; credentials that carry an expiration are
  // fetched again from the source that gave them before they expire.
  void setClientOptions(http::ClientOptions options) { clientOptions_ = std::move(options); }
  void setCredentialSource(CredentialSource source) { credentialSource_ = std::move(source); }

  Error Delete(const std::string& remotePath) override;
  // Not cancellable. Parent folders are created (0755); a partly written
  // file is left in place when the transfer fails.
  Error Download(const std::string& remotePath, const std::string& localPath) override;
  // Every key beginning with `prefix`, in the store's order.
  Result<std::vector<std::string>> List(const std::string& prefix) override;
  Error ListEach(const std::string& prefix,
                 const std::function<void(std::string&&)>& visit) override;
  // The listing with each object's size; fails when the store leaves sizes
  // out.
  Result<std::vector<storage::ListedObject>> ListSizes(const std::string& prefix) override;
  Result<std::vector<storage::ListedObject>> ListSizesWhere(
      const std::string& prefix, const std::function<bool(const std::string&)>& keep) override;
  // ListObjectsV2 with a delimiter; sizes are -1 when the store leaves them
  // out.
  Result<storage::DelimitedListing> ListDelimited(const std::string& prefix,
                                                  const std::string& delimiter) override;
  Error Upload(const std::string& localPath, const std::string& remotePath) override;
  // Cancelling `ctx` aborts the transfer; a multipart upload is aborted on
  // the store so that no parts stay behind.
  Error UploadContext(const Context& ctx, const std::string& localPath,
                      const std::string& remotePath) override;
  // The SHA-256 comes from the hashing the request signatures need anyway,
  // so the file is not read an extra time for it.
  Result<std::string> UploadDigest(const Context& ctx, const std::string& localPath,
                                   const std::string& remotePath) override;

  const std::string& bucket() const { return bucket_; }
  const std::string& region() const { return region_; }
  const std::string& endpoint() const { return endpoint_; }

  // The shared client, created on first use.
  Result<std::shared_ptr<S3Client>> getClient();

 private:
  Error checkBucketRegion() const;
  // Every page of a listing, in turn, to `onPage`; the errors as List's.
  Error listPages(const std::string& prefix, const std::string& delimiter,
                  const std::function<Error(ListPage&)>& onPage);
  Error upload(const Context& ctx, const std::string& localPath, const std::string& remotePath,
               std::string* sha256);

  std::string bucket_;
  std::string region_;
  std::string endpoint_;
  std::string accessKeyID_;
  std::string secretAccessKey_;
  std::string sessionToken_;
  http::ClientOptions clientOptions_;
  CredentialSource credentialSource_;
  std::shared_ptr<S3Client> client_;
  std::mutex clientMu_;
};

}  // namespace orvane::s3
