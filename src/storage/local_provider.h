// Objects kept as files below a base folder. Keys ending in ".gz" are stored
// gzip-compressed and decompressed again on download, so callers always hand
// over and get back the plain file. Transfers write a temporary file beside
// the destination and rename it into place: a failed or cancelled transfer
// never leaves a partial file under the destination's name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "platform/crypto.h"
#include "storage/gzip_codec.h"
#include "storage/provider.h"

namespace orvane::storage {

// Wrapped by the error of a download whose decompressed content would exceed
// the provider's decompression limit.
extern const Error kErrDecompressLimit;  // "decompressed size exceeds limit"

struct ListDelimit;

class LocalProvider : public BackupProvider,
                      public ContextUploader,
                      public DigestUploader,
                      public SizedLister,
                      public KeyLister,
                      public DelimitedLister,
                      public StreamDownloader {
 public:
  // `basePath` is the root folder, normally absolute.
  explicit LocalProvider(std::string basePath) : basePath_(std::move(basePath)) {}

  const std::string& basePath() const { return basePath_; }

  // Bounds the decompressed size of one downloaded ".gz" object; 0 (the
  // default) means no bound, so an object of any size comes back whole. An
  // object over a set bound fails the download (wrapping kErrDecompressLimit)
  // and leaves no destination file.
  void setDecompressLimit(int64_t bytes) { decompressLimit_ = bytes; }

  // When on, every stored object's content is flushed to the disk before it
  // is renamed into place, and the folder's entries (the rename, and any
  // folder made for it) after, so that an object present after a crash or
  // power loss is whole. Off by default: each flush waits for the disk.
  void setDurable(bool on) { durable_ = on; }
  bool durable() const { return durable_; }

  // How ".gz" objects are compressed: chunk size and threads (see
  // gzip_codec.h). The defaults suit every caller; tests shrink the chunk.
  void setCompressOptions(const gzip::CompressOptions& options) { compressOptions_ = options; }

  Error Delete(const std::string& remotePath) override;
  // Not cancellable.
  Error Download(const std::string& remotePath, const std::string& localPath) override;
  // Download without a destination file: the content goes to `sink`.
  Error DownloadStream(const std::string& remotePath, const Sink& sink) override;
  Result<std::vector<std::string>> List(const std::string& prefix) override;
  // List, with each file's size on disk (compressed for ".gz" objects).
  Result<std::vector<ListedObject>> ListSizes(const std::string& prefix) override;
  // List's keys handed to `visit` as the walk finds them.
  Error ListEach(const std::string& prefix,
                 const std::function<void(std::string&&)>& visit) override;
  // ListSizes of the keys `keep` accepts; only those are held and sized.
  Result<std::vector<ListedObject>> ListSizesWhere(
      const std::string& prefix, const std::function<bool(const std::string&)>& keep) override;
  // List without entering the folders whose keys hold the delimiter (after
  // the prefix), with ListSizes' sizes.
  Result<DelimitedListing> ListDelimited(const std::string& prefix,
                                         const std::string& delimiter) override;
  // UploadContext with a context that is never cancelled.
  Error Upload(const std::string& localPath, const std::string& remotePath) override;
  // The context is checked before every 32 KiB block.
  Error UploadContext(const Context& ctx, const std::string& localPath,
                      const std::string& remotePath) override;
  // UploadContext that also hashes the source as it reads it.
  Result<std::string> UploadDigest(const Context& ctx, const std::string& localPath,
                                   const std::string& remotePath) override;

 private:
  Error upload(const Context& ctx, const std::string& localPath, const std::string& remotePath,
               platform::Sha256* hash);
  Error list(const std::string& prefix, const std::function<void(std::string&&)>& visit,
             ListDelimit* delimit);
  // The size of the regular file behind `key`; -1 for anything else.
  int64_t storedSize(const std::string& key) const;

  std::string basePath_;
  int64_t decompressLimit_ = 0;
  bool durable_ = false;
  gzip::CompressOptions compressOptions_;
};

// The file a remote path maps to below `base`: the key joined to the
// absolute base and cleaned lexically (nothing on disk is consulted). Keys
// that are absolute or, after cleaning, leave the base fail with "path
// traversal detected: %q resolves outside base %q"; on Windows so do keys
// with a drive letter or a ":" (alternate data streams).
Result<std::filesystem::path> containedPath(const std::string& base, const std::string& remote);

// Whether the last segment of `key` is the name of a transfer's temporary
// file (".orvane-*.tmp"): what a transfer that was cut short by a crash or a
// kill leaves behind in a store. Such a file is never a whole object.
bool isStagingName(std::string_view key);

// The local backup folder: `configured` cleaned as a platform path, or, when
// empty, the data folder followed by "/backups".
std::string localBackupPath(const std::string& configured);
std::string defaultLocalBackupPath();

}  // namespace orvane::storage
