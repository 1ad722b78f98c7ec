// Reading a manifest from its file without holding it in memory: the file is
// parsed as a stream of JSON events, once to check it and take its header,
// then as often as a caller wants its entries, one at a time. The outcome is
// exactly decodeManifest's on the file's text, errors included.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "snapshot/snapshot.h"

namespace orvane::snapshot {

// A manifest's fields other than its files, and how many files it lists.
struct ManifestHeader {
  std::string ID;
  SysTime Timestamp{};
  int64_t Size = 0;
  std::string BaseSnapshotID;
  int64_t FileCount = 0;
};

class ManifestFile {
 public:
  // Parses the file at `path` whole, with decodeManifest's rules and error
  // texts (a read failure gives its own error); keeps only the header.
  static Result<ManifestFile> Open(const std::string& path);

  const ManifestHeader& header() const { return header_; }

  // Calls `fn` with each file entry in order, reading the file again; stops
  // at the first error `fn` returns and gives it back. The file must not
  // have changed since Open.
  Error forEach(const std::function<Error(SnapshotFile&&)>& fn) const;

 private:
  std::string path_;
  ManifestHeader header_;
  int64_t filesMember_ = 0;  // which "files" member of the top object counts (the last)
};

// decodeManifest's result built through ManifestFile from `text` written to
// a temporary file (for comparing the two decoders).
Result<Snapshot> decodeManifestStreamed(std::string_view text);

}  // namespace orvane::snapshot
