// The storage interface every engine uses: objects addressed by remote paths
// (keys relative to the provider's root, "/" as separator), plus optional
// capabilities that callers discover with dynamic_cast (see capabilityOf).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/timefmt.h"

namespace orvane::storage {

class BackupProvider {
 public:
  virtual ~BackupProvider() = default;

  // Removes one object.
  virtual Error Delete(const std::string& remotePath) = 0;
  // Writes the object's content to `localPath`, creating its folder.
  virtual Error Download(const std::string& remotePath, const std::string& localPath) = 0;
  // Every object at or below `prefix` (may be empty), as remote paths.
  virtual Result<std::vector<std::string>> List(const std::string& prefix) = 0;
  // Stores the content of `localPath` as the object.
  virtual Error Upload(const std::string& localPath, const std::string& remotePath) = 0;
};

using ProviderPtr = std::shared_ptr<BackupProvider>;

// An upload that stops when `ctx` is cancelled.
class ContextUploader {
 public:
  virtual ~ContextUploader() = default;
  virtual Error UploadContext(const Context& ctx, const std::string& localPath,
                              const std::string& remotePath) = 0;
};

// An upload that also gives the SHA-256 (lower-case hex) of exactly the
// bytes it stored, taken as it read them, so that a file changing while it
// is read cannot make the two disagree.
class DigestUploader {
 public:
  virtual ~DigestUploader() = default;
  virtual Result<std::string> UploadDigest(const Context& ctx, const std::string& localPath,
                                           const std::string& remotePath) = 0;
};

// A source of bytes for UploadStream.
class StreamReader {
 public:
  virtual ~StreamReader() = default;
  // Reads up to `n` bytes into `buf`; 0 means the end of the stream.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// Stores `size` bytes read from `reader` as the object.
class StreamUploader {
 public:
  virtual ~StreamUploader() = default;
  virtual Error UploadStream(StreamReader& reader, const std::string& remotePath, int64_t size) = 0;
};

// Hands an object's content, as Download would write it, to `sink` block by
// block, without a file of its own. For stores where reading an object is
// cheap and never restarts midway (a restarted read would hand the sink the
// same bytes twice).
class StreamDownloader {
 public:
  using Sink = std::function<Error(const char* data, size_t n)>;
  virtual ~StreamDownloader() = default;
  virtual Error DownloadStream(const std::string& remotePath, const Sink& sink) = 0;
};

struct ObjectMetadata {
  int64_t Size = 0;  // bytes
  SysTime LastModified{};
  std::string StorageTier;
  std::string ContentHash;
};

class MetadataReader {
 public:
  virtual ~MetadataReader() = default;
  virtual Result<ObjectMetadata> GetObjectMetadata(const std::string& remotePath) = 0;
};

struct ListedObject {
  std::string Key;
  int64_t Size = -1;  // bytes as stored; -1 when the store cannot tell
};

// A listing that also tells each object's stored size, for callers that
// check a local copy against the store without downloading it.
class SizedLister {
 public:
  virtual ~SizedLister() = default;
  virtual Result<std::vector<ListedObject>> ListSizes(const std::string& prefix) = 0;
  // ListSizes keeping only the objects whose key `keep` accepts. Stores
  // with many objects judge each key as the listing goes, so that picking
  // a few objects out of millions never holds them all.
  virtual Result<std::vector<ListedObject>> ListSizesWhere(
      const std::string& prefix, const std::function<bool(const std::string&)>& keep) {
    auto all = ListSizes(prefix);
    if (!all.ok()) return all.error();
    std::vector<ListedObject> out;
    for (auto& o : *all) {
      if (keep(o.Key)) out.push_back(std::move(o));
    }
    return out;
  }
};

// List handing its keys, in the same order, to `visit` one at a time as the
// listing goes, so that a caller can keep them more compactly than as a
// list of strings. On an error some keys may have been visited.
class KeyLister {
 public:
  virtual ~KeyLister() = default;
  virtual Error ListEach(const std::string& prefix,
                         const std::function<void(std::string&&)>& visit) = 0;
};

// A listing that stops at a delimiter, as S3's ListObjectsV2 does: the
// objects whose key holds `delimiter` somewhere after `prefix` are not given
// one by one but as their common prefix (the key up to and including the
// first such delimiter), once, where its first key would stand in List's
// order. Objects carry their sizes where the store tells them (-1
// otherwise).
struct ListedEntry {
  std::string Key;
  int64_t Size = -1;
  bool CommonPrefix = false;
};

using DelimitedListing = std::vector<ListedEntry>;

// Appends one page of a store's delimited listing to `out`: its objects
// (`sizes` in step with `keys`, or empty when the page gives none) and its
// common prefixes, each list in the store's byte order, merged into one as
// the full listing would order them.
inline void appendDelimitedPage(std::vector<std::string>& keys, const std::vector<int64_t>& sizes,
                                std::vector<std::string>& prefixes, DelimitedListing& out) {
  const bool sized = sizes.size() == keys.size();
  size_t k = 0, p = 0;
  while (k < keys.size() || p < prefixes.size()) {
    if (p == prefixes.size() || (k < keys.size() && keys[k] < prefixes[p])) {
      out.push_back({std::move(keys[k]), sized ? sizes[k] : -1, false});
      ++k;
    } else {
      out.push_back({std::move(prefixes[p]), -1, true});
      ++p;
    }
  }
}

class DelimitedLister {
 public:
  virtual ~DelimitedLister() = default;
  virtual Result<DelimitedListing> ListDelimited(const std::string& prefix,
                                                 const std::string& delimiter) = 0;
};

// The provider's `Cap` capability, or nullptr when it does not offer it.
template <typename Cap>
Cap* capabilityOf(BackupProvider& provider) {
  return dynamic_cast<Cap*>(&provider);
}

}  // namespace orvane::storage
