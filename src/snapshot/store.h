// Creating snapshots, listing them and pruning old ones.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "snapshot/manifest_cache.h"
#include "snapshot/snapshot.h"
#include "storage/provider.h"

namespace orvane::snapshot {

// Stores `files` one by one under a new snapshot ID, then the manifest.
// Cancellation removes what was stored and returns kErrBackupStopped. A
// record may come back together with an error (the manifest failed).
struct CreateOutcome {
  std::optional<Snapshot> snapshot;
  Error err;
};
CreateOutcome CreateSnapshotContext(const Context& ctx, const storage::ProviderPtr& provider,
                                    const std::vector<BackupFile>& files,
                                    const std::string& baseSnapshotID = "");

// Every readable snapshot, oldest first, and the joined errors of those
// that could not be read (both may be present).
struct ListOutcome {
  std::vector<Snapshot> snapshots;
  Error err;
};
ListOutcome ListSnapshots(const storage::ProviderPtr& provider);

// The IDs of the snapshots that keeping the `keep` newest ones (sorted oldest
// first, as ListSnapshots returns them) lets go: every snapshot a kept one
// builds on, directly or through others, stays, and so does any ID shared
// with a kept snapshot. Invalid IDs are never chosen. Oldest first.
std::vector<std::string> snapshotsToPrune(const std::vector<Snapshot>& snaps, int64_t keep);

// Only the keys at or below `prefix` as a folder: a provider that lists by
// plain text prefix would also return the objects of "snapshots/ab" for
// "snapshots/a".
std::vector<std::string> keysBelow(const std::vector<std::string>& keys, const std::string& prefix);

// Keeps the `keep` newest snapshots and every snapshot they build on; deletes
// the objects of the others. The snapshots are listed through `cache` when
// one is given (see ListSnapshotSummaries).
Error DeleteSnapshotContext(const Context& ctx, const storage::ProviderPtr& provider, int64_t keep,
                            ManifestCache* cache = nullptr);

// Removes what was stored of an abandoned snapshot; logs, returns nothing.
void cleanupSnapshotPrefix(const storage::ProviderPtr& provider, const std::string& snapshotID);

// Encodes the manifest into a new temporary file ("snapshot-manifest-*.json"
// in the temporary folder) and returns its path; the caller removes it.
Result<std::string> writeSnapshotManifest(const Snapshot& snapshot);

// Uploads one file, through UploadContext when the provider offers it (a
// cancellation or deadline there becomes kErrBackupStopped), else Upload.
// An already cancelled `ctx` gives kErrBackupStopped without a call.
//
// With `sha256`, it receives the SHA-256 (hex) of the content stored: from
// the provider as it read the file when it can tell, else from a reading
// of its own before the upload, kept only when the file's size and time
// are the same after the upload as before; empty when that cannot be known.
Error uploadSnapshotFile(const Context& ctx, storage::BackupProvider& provider,
                         const std::string& localPath, const std::string& remoteKey,
                         std::string* sha256 = nullptr);

}  // namespace orvane::snapshot
