// Creating snapshots, listing them and pruning old ones.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <ostream>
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

// The files of a backup in upload order, handed out one record at a time so
// that a long list can be held more compactly than as records. at() may be
// called from several threads at once.
class BackupFileList {
 public:
  virtual ~BackupFileList() = default;
  virtual size_t size() const = 0;
  virtual BackupFile at(size_t i) const = 0;
};

// A BackupFileList over a vector of records (not copied: it must outlive
// the list).
class BackupFileVector : public BackupFileList {
 public:
  explicit BackupFileVector(const std::vector<BackupFile>& files) : files_(files) {}
  size_t size() const override { return files_.size(); }
  BackupFile at(size_t i) const override { return files_[i]; }

 private:
  const std::vector<BackupFile>& files_;
};

// A snapshot's manifest in a temporary file, removed when the last holder
// lets it go. Its text is exactly encodeManifest's for the snapshot.
class ManifestTempFile {
 public:
  ManifestTempFile(std::string path, size_t fileCount)
      : path_(std::move(path)), count_(fileCount) {}
  ~ManifestTempFile();
  ManifestTempFile(const ManifestTempFile&) = delete;
  ManifestTempFile& operator=(const ManifestTempFile&) = delete;

  const std::string& path() const { return path_; }
  // The number of entries in "files".
  size_t fileCount() const { return count_; }
  // Copies the manifest text without its final line break, which is the
  // snapshot's JSON text as dumpJson(toJson(snapshot)) gives it.
  Error copyJsonTo(std::ostream& out) const;
  // The length of what copyJsonTo writes.
  Result<size_t> jsonLength() const;

 private:
  std::string path_;
  size_t count_;
};

// Puts the manifest a backup just stored into `cache` as the listing entry
// of `snapshot`: its text is the listing's text, so retention and listing
// need not fetch it back. A failure only leaves the entry out.
void cacheStoredManifest(ManifestCache& cache, const Snapshot& snapshot,
                         const ManifestTempFile& manifest);

struct StoreOptions {
  // Files stored at once (at least 1). With 1 they are stored one after
  // the other in list order.
  int concurrency = 1;
  // Keep every file's record in the returned Snapshot's Files. Without it
  // Files stays empty and the entries are only in the manifest file.
  bool keepFiles = true;
};

// CreateSnapshotContext for a list of any shape: up to `options.concurrency`
// files are stored at once, while the manifest (streamed to its temporary
// file as files finish, in list order) lists them in list order. A file
// that fails is logged, left out of the manifest and reported in the
// joined error when nothing was stored; the others go on. Cancellation stops
// the uploads in flight, removes what was stored and returns
// kErrBackupStopped.
struct StoreOutcome {
  std::optional<Snapshot> snapshot;
  Error err;
  // The manifest as stored, while `snapshot` is set and the manifest could
  // be written.
  std::shared_ptr<const ManifestTempFile> manifest;
  // List positions of the files that failed, in list order.
  std::vector<size_t> failed;
};
StoreOutcome storeSnapshotFiles(const Context& ctx, const storage::ProviderPtr& provider,
                                const BackupFileList& files, const std::string& baseSnapshotID,
                                const StoreOptions& options);

// How many files a backup to `provider` stores at once for the configured
// `setting`: the setting itself for cloud stores, at most one per processor
// the process may run on for the local folder (its work is reading and
// compressing).
int uploadConcurrencyFor(const storage::BackupProvider& provider, int64_t setting);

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
