// The local vault: a second copy of snapshots on a local or attached disk,
// with its own retention, read first by restores so that they still succeed
// when the primary store is out of reach.
//
// The vault is a snapshot store like any other (a local provider on the
// vault folder). A snapshot becomes visible there when its manifest is
// written, which happens only after every other object has been attempted;
// every object is written under a temporary name, flushed and renamed into
// place, so an object under its own key is complete. A copy that was cut
// short leaves at most a temporary file, which the next copy of that
// snapshot removes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "snapshot/manifest_cache.h"
#include "storage/provider.h"

namespace orvane::vault {

struct VaultConfig {
  std::string VaultPath;       // the vault folder as configured
  int64_t RetentionCount = 0;  // how many snapshots the vault keeps
  bool Enabled = false;        // reported in the status
};

struct VaultSyncResult {
  std::string SnapshotID;         // "snapshotId"
  std::string VaultPath;          // "vaultPath", left out when empty
  int64_t FileCount = 0;          // "fileCount": keys the primary holds for the snapshot
  int64_t TotalBytes = 0;         // "totalBytes": on-disk bytes the vault holds for it
  bool ManifestVerified = false;  // "manifestVerified": the manifest was written
};
Json toJson(const VaultSyncResult& r);

struct VaultStatus {
  bool Enabled = false;        // "enabled"
  std::string VaultPath;       // "vaultPath"
  int64_t SnapshotCount = 0;   // "snapshotCount": snapshots with a readable manifest
  int64_t TotalSizeBytes = 0;  // "totalSizeBytes": on-disk bytes under "snapshots"
  std::string LastSyncAt;      // "lastSyncAt", left out when empty
};
Json toJson(const VaultStatus& s);

// A result and an error can both be present (some objects failed to copy).
struct SyncOutcome {
  std::optional<VaultSyncResult> result;
  Error err;
};

namespace detail {
// The locks every manager over one vault folder shares (defined in the
// implementation): copies hold the folder's lock shared and their snapshot's
// own lock, retention holds the folder's lock exclusively.
struct FolderLocks;
}  // namespace detail

class VaultManager {
 public:
  // Use NewVaultManager.
  VaultManager(VaultConfig config, storage::ProviderPtr primary, storage::ProviderPtr vault);

  // Copies one snapshot from the primary: its manifest is downloaded first
  // (the snapshot must be complete there), every object the vault lacks is
  // copied in the primary's listing order, and the manifest is written to
  // the vault last, whatever the copy found. Copies of the same snapshot in
  // the same vault folder run one at a time, across managers.
  SyncOutcome SyncSnapshot(const std::string& snapshotID);

  // Keeps the RetentionCount newest snapshots in the vault and every
  // snapshot one of them builds on; deletes the objects of the others.
  Error EnforceRetention();

  // SyncSnapshot, then, when it succeeded, EnforceRetention; a retention
  // error comes back together with the copy's result.
  SyncOutcome SyncAfterBackup(const std::string& snapshotID);

  Result<VaultStatus> GetStatus();

  const VaultConfig& config() const { return config_; }
  // Where the vault keeps its snapshots.
  const storage::ProviderPtr& VaultProvider() const { return vault_; }

 private:
  VaultConfig config_;
  storage::ProviderPtr primary_;
  storage::ProviderPtr vault_;
  // Shared with every manager over the same vault folder.
  std::shared_ptr<detail::FolderLocks> locks_;
  // Listing the vault's snapshots reads their manifests through it (none
  // without a data folder).
  std::shared_ptr<snapshot::ManifestCache> cache_;
};

// Builds a manager over the vault folder `vaultPath` (created with its
// parents), copying from `primary`. A RetentionCount not above zero becomes
// 3. A vault folder equal to, inside or containing the folder of a local
// primary is refused.
Result<std::shared_ptr<VaultManager>> NewVaultManager(const std::string& vaultPath,
                                                      int64_t retentionCount, bool enabled,
                                                      storage::ProviderPtr primary);

}  // namespace orvane::vault
