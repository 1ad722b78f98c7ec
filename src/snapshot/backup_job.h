// One backup run of the backup manager and the file scan behind it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "snapshot/snapshot.h"
#include "snapshot/store.h"

namespace orvane::snapshot {

// The record of one run. Its JSON keys are its field names.
struct BackupJob {
  std::string ID;
  SysTime StartedAt{};
  SysTime CompletedAt{};
  std::optional<Snapshot> SnapshotRecord;  // "Snapshot"
  int64_t FilesBackedUp = 0;
  int64_t BytesBackedUp = 0;
  std::string Status;  // running, completed, failed, stopped, skipped
  Error Err;           // "Error": {} when present; its text in "ErrorMessage"
  std::optional<Json> VSSMetadata;
  std::optional<Json> SystemStateManifest;
  // The stored manifest, held while the record is, for a run that leaves
  // SnapshotRecord's Files empty: its entries are the snapshot's files.
  std::shared_ptr<const ManifestTempFile> Manifest;
};
Json toJson(const BackupJob& job);

struct JobOutcome {
  std::optional<BackupJob> job;
  Error err;
};

// True when `since` is the zero time or `modTime` is strictly later.
bool shouldIncludeFile(SysTime modTime, SysTime since);

// The files to back up below `paths` (index i gives snapshot paths
// "path_i/..."), modified after `since`, sorted by snapshot path; errors
// of unreadable paths and entries are joined. Cancellation stops the scan
// with kErrBackupStopped.
struct ScanOutcome {
  std::vector<BackupFile> files;
  Error err;
};
ScanOutcome collectBackupFilesFromPaths(const Context& ctx, const std::vector<std::string>& paths,
                                        SysTime since);

// The files of a scan, held compactly: a fixed record of about 40 bytes
// per file and its paths' bytes once each in large blocks, rather than
// three strings per file.
class ScanList : public BackupFileList {
 public:
  size_t size() const override { return entries_.size(); }
  BackupFile at(size_t i) const override;

  // Files found below a shadow copy's device path (volume -> device, as
  // rewritePathsForVSS used them) are read from there but keep their
  // ordinary path: at() gives readPath the device path and sourcePath the
  // volume's.
  void readThroughShadow(std::map<std::string, std::string> shadowPaths) {
    shadow_ = std::move(shadowPaths);
  }

 private:
  friend class ScanBuilder;
  struct Root {
    std::string local;   // the scanned path as cleaned
    std::string prefix;  // "path_<index>"
    size_t skip = 0;     // separator bytes between `local` and an entry's own part
    uint32_t rank = 0;   // position of prefix + "/" among the roots'
  };
  struct Entry {
    uint32_t root = 0;
    uint32_t seq = 0;     // order found
    uint64_t offset = 0;  // of the source suffix in the blocks
    uint32_t srcLen = 0;  // source path = root local + suffix
    uint32_t relLen = 0;  // 0: the path below the root is the suffix less `skip` bytes
    int64_t size = 0;
    int64_t modNs = 0;
  };
  std::string_view text(uint64_t offset, size_t length) const;
  std::string_view rel(const Entry& e) const;

  std::vector<Root> roots_;
  std::deque<Entry> entries_;
  std::vector<std::string> blocks_;
  std::map<std::string, std::string> shadow_;
};

// collectBackupFilesFromPaths into a ScanList: the same files in the same
// order, with the same errors.
struct ScanListOutcome {
  std::unique_ptr<ScanList> files;
  Error err;
};
ScanListOutcome scanBackupFiles(const Context& ctx, const std::vector<std::string>& paths,
                                SysTime since);

// Maps one file found below a shadow copy's device path back to its
// ordinary path (sourcePath), reading it from the device path (readPath).
void mapShadowPath(BackupFile& f, const std::map<std::string, std::string>& shadowPaths);

// Distinct non-empty volume designators (C:, \\server\share) in first-seen order.
std::vector<std::string> extractVolumes(const std::vector<std::string>& paths);

// Each path whose volume designator has a shadow path, redirected into it.
std::vector<std::string> rewritePathsForVSS(const std::vector<std::string>& paths,
                                            const std::map<std::string, std::string>& shadowPaths);

}  // namespace orvane::snapshot
