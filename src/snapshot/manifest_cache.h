// A local cache of what listing needs from each snapshot's manifest.
// Manifests never change once stored, so an entry stays good as long as the
// stored manifest object keeps the size it had when the entry was made.
//
// One file per snapshot in a folder private to the helper (owner-only
// permissions, entered without following links), named from a hash of the
// validated snapshot ID. A file holds a one-line header (the summary, the
// manifest object's size, the local time zone's fingerprint) and then the
// snapshot's JSON as backup_list shows it. Entries are written to a
// temporary file and renamed into place; a failure to write only costs the
// next listing a download. An entry that does not read back exactly (a
// different size, a short file, a broken header, another zone) is removed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>

#include "core/error.h"
#include "snapshot/snapshot.h"

namespace orvane::snapshot {

// A snapshot without its file list, and the size of its listing text.
struct SnapshotSummary {
  std::string ID;
  SysTime Timestamp{};
  int64_t Size = 0;
  std::string BaseSnapshotID;
  int64_t FileCount = 0;
  // dumpJson(toJson(snapshot)): its length, and its length as the content
  // of a JSON string.
  int64_t TextBytes = 0;
  int64_t EscapedBytes = 0;
};

// The length of `text` (compact JSON as dumpJson writes it) once escaped as
// a JSON string's content.
int64_t escapedJsonLength(std::string_view text);

class ManifestCache {
 public:
  // `root`: a folder that must exist or be creatable, entered as is;
  // `folder`: the cache's own folder at or below it.
  ManifestCache(std::string root, std::string folder);

  const std::string& folder() const { return folder_; }

  // The summary cached for snapshot folder `id` whose manifest object has
  // `objectSize` bytes; nothing (and a bad entry removed) otherwise.
  std::optional<SnapshotSummary> Load(const std::string& id, int64_t objectSize);
  // The listing text of an entry Load accepted; nothing when it no longer
  // reads back whole.
  std::optional<std::string> LoadText(const std::string& id, int64_t objectSize);
  // Stores an entry; failures are logged, never returned.
  void Store(const std::string& id, int64_t objectSize, const SnapshotSummary& summary,
             const std::string& text);
  // Store with the listing text in the first summary.TextBytes bytes of the
  // file `textPath` (summary.EscapedBytes their escaped length), so that a
  // large text is never held.
  void StoreFile(const std::string& id, int64_t objectSize, const SnapshotSummary& summary,
                 const std::string& textPath);
  // Removes the entries of every snapshot not in `ids`.
  void Retain(const std::set<std::string>& ids);

  // Lookups that found a good entry, since construction (for tests).
  int64_t hits() const { return hits_; }

 private:
  struct Entry;
  std::optional<Entry> read(const std::string& id, int64_t objectSize, bool withText);
  void drop(const std::string& name);
  void store(const std::string& id, int64_t objectSize, const SnapshotSummary& summary,
             const std::function<void(std::ostream&)>& writeText);

  std::string root_;
  std::string folder_;
  std::atomic<int64_t> hits_{0};
};

// The file name of snapshot `id`'s entry.
std::string manifestCacheName(const std::string& id);

// The cache folder for a store named by `identity` (any text that tells
// stores apart) below `dataDir`.
std::string manifestCacheFolder(const std::string& dataDir, const std::string& identity);

// A cache for the store `identity` in the helper's data folder; none when
// the data folder is not an absolute path (ProgramData unset), so that no
// cache lands in whatever folder the process runs in.
std::shared_ptr<ManifestCache> dataDirManifestCache(const std::string& identity);

}  // namespace orvane::snapshot
