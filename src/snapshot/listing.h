// Listing snapshots through the manifest cache: summaries for retention and
// status, and backup_list's answer text.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/error.h"
#include "snapshot/manifest_cache.h"
#include "storage/provider.h"

namespace orvane::snapshot {

struct ListedSnapshot {
  SnapshotSummary summary;
  std::string key;          // the manifest object
  std::string folderID;     // the snapshot folder's validated ID; empty when none
  int64_t objectSize = -1;  // the manifest object's size; -1 when the store cannot tell
  bool cached = false;      // the listing text is in the cache
  std::string text;         // the listing text otherwise, when asked for
};

struct SummaryListOutcome {
  std::vector<ListedSnapshot> snapshots;  // oldest first, as ListSnapshots
  Error err;                              // as ListSnapshots
};

// ListSnapshots without the file lists: the same snapshots in the same
// order, with the same errors. With a cache, a manifest whose cached entry
// matches the stored object's size is not downloaded; a downloaded one is
// cached when the store tells its size (listed sizes where the provider
// gives them, else its object metadata; a store that tells neither is
// listed without the cache). Entries of snapshots no longer listed are
// dropped. Manifests are found without going through the stored files
// where the provider can list up to a delimiter. `keepTextWithin`: keep the
// listing text of snapshots not cached while backup_list's answer, escaped
// as a JSON string, stays within that many bytes (0: keep none); past it,
// only the texts of snapshots without files are kept.
SummaryListOutcome ListSnapshotSummaries(const storage::ProviderPtr& provider, ManifestCache* cache,
                                         size_t keepTextWithin = 0);

// The text of backup_list's answer: "null" without snapshots, else the JSON
// array of the snapshots' records. When that text, escaped as a JSON string,
// would be longer than `budget`, each record's file list is given as its
// length ("filesOmitted") instead, exactly as a result too large for one
// message is trimmed, without reading any list.
Result<std::string> listingResultText(const storage::ProviderPtr& provider, ManifestCache* cache,
                                      size_t budget);

}  // namespace orvane::snapshot
