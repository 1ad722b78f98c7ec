#include "vault/vault_manager.h"

#include <cwctype>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "core/localpath.h"
#include "core/names.h"
#include "core/quote.h"
#include "core/timefmt.h"
#include "log/log.h"
#include "platform/fspath.h"
#include "platform/platform.h"
#include "snapshot/fileops.h"
#include "snapshot/listing.h"
#include "snapshot/snapshot.h"
#include "snapshot/store.h"
#include "storage/local_provider.h"

namespace orvane::vault {

namespace fs = std::filesystem;

using snapshot::fileops::plainPath;
using snapshot::fileops::utf8;

// ---- locks shared by every manager over one vault folder --------------------------

namespace detail {

struct FolderLocks {
  // Shared by copies and status reads, exclusive for retention: retention
  // never deletes objects a copy is writing or about to rely on.
  std::shared_mutex folder;

  // One lock per snapshot being copied, alive while some copy holds or
  // waits for it; guarded by `mu`.
  std::mutex mu;
  std::map<std::string, std::weak_ptr<std::mutex>> snapshots;

  // The lock of one snapshot's copies. Entries nobody holds any more are
  // dropped here, so the map only ever holds the copies under way.
  std::shared_ptr<std::mutex> snapshotLock(const std::string& id) {
    std::lock_guard<std::mutex> guard(mu);
    for (auto it = snapshots.begin(); it != snapshots.end();) {
      it = it->second.expired() ? snapshots.erase(it) : std::next(it);
    }
    auto& slot = snapshots[id];
    auto lock = slot.lock();
    if (!lock) {
      lock = std::make_shared<std::mutex>();
      slot = lock;
    }
    return lock;
  }
};

}  // namespace detail

namespace {

// Drops a trailing separator that lexical cleaning keeps ("/a/b/" -> "/a/b"),
// but never turns a root into nothing.
fs::path stripTrailingSeparator(fs::path p) {
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

// `path` made absolute and cleaned lexically.
Result<fs::path> absoluteClean(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(plainPath(path), ec);
  if (ec) return errorf("resolve {}: {}", quote(path), ec.message());
  return stripTrailingSeparator(abs.lexically_normal());
}

// `abs` with links resolved as far as it exists; `abs` itself when that
// cannot be done.
fs::path linksResolved(const fs::path& abs) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(abs, ec);
  if (ec || real.empty()) return abs;
  return stripTrailingSeparator(real.lexically_normal());
}

// Path components compare as the file system does: without regard to case
// on Windows, byte for byte elsewhere.
bool sameComponent(const fs::path& a, const fs::path& b) {
#ifdef _WIN32
  const std::wstring& x = a.native();
  const std::wstring& y = b.native();
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i) {
    if (std::towupper(x[i]) != std::towupper(y[i])) return false;
  }
  return true;
#else
  return a.native() == b.native();
#endif
}

// True when `inner` is `outer` or lies below it, component by component
// (so /x/store2 is not below /x/store).
bool atOrBelow(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || !sameComponent(*i, *o)) return false;
  }
  return true;
}

bool overlaps(const fs::path& a, const fs::path& b) { return atOrBelow(a, b) || atOrBelow(b, a); }

// Refuses a vault folder that is, holds or lies inside the primary's local
// folder: retention in one would delete the other's snapshots, and a copy
// would read and write the same files. Compared as written and with links
// resolved.
Error checkNoOverlap(const std::string& vaultPath, const std::string& primaryPath) {
  auto vaultAbs = absoluteClean(vaultPath);
  if (!vaultAbs.ok()) return vaultAbs.error();
  auto primaryAbs = absoluteClean(primaryPath);
  if (!primaryAbs.ok()) return primaryAbs.error();
  if (overlaps(*vaultAbs, *primaryAbs) ||
      overlaps(linksResolved(*vaultAbs), linksResolved(*primaryAbs))) {
    return errorf("vault path {} overlaps the primary backup folder {}", quote(utf8(*vaultAbs)),
                  quote(utf8(*primaryAbs)));
  }
  return {};
}

// The registry key of a vault folder: absolute, cleaned, links resolved,
// and on Windows in one letter case.
std::string folderKey(const std::string& path) {
  auto abs = absoluteClean(path);
  fs::path key = abs.ok() ? linksResolved(*abs) : plainPath(path);
#ifdef _WIN32
  std::wstring w = key.native();
  for (auto& c : w) c = static_cast<wchar_t>(std::towupper(c));
  key = fs::path(w);
#endif
  return utf8(key);
}

// Every vault folder's locks, shared by all managers in the process (a
// manager is replaced whole when the settings change, while copies of the
// old one may still run). Entries live as long as a manager uses them.
std::shared_ptr<detail::FolderLocks> locksFor(const std::string& folder) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<detail::FolderLocks>> registry;
  std::lock_guard<std::mutex> guard(mu);
  for (auto it = registry.begin(); it != registry.end();) {
    it = it->second.expired() ? registry.erase(it) : std::next(it);
  }
  std::string key = folderKey(folder);
  auto& slot = registry[key];
  auto locks = slot.lock();
  if (!locks) {
    locks = std::make_shared<detail::FolderLocks>();
    slot = locks;
  }
  return locks;
}

// The folder the vault provider keeps its objects in.
std::string vaultFolder(const storage::ProviderPtr& vault, const std::string& configured) {
  if (auto* local = dynamic_cast<storage::LocalProvider*>(vault.get())) return local->basePath();
  return configured;
}

// A temporary file in the system's temporary folder that is removed when
// this goes out of scope.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!path_.empty()) snapshot::fileops::removeQuietly(path_);
  }

  // Creates an empty file named from `pattern`.
  Error create(const std::string& pattern) {
    std::string path = utf8(platform::uniqueTempName({}, pattern));
    if (Error err = snapshot::fileops::createEmptyFile(path)) return err;
    path_ = path;
    return {};
  }

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The sum of the on-disk sizes of `keys` below `folder`; sizes that cannot
// be read add nothing.
int64_t onDiskSize(const std::string& folder, const std::vector<std::string>& keys) {
  int64_t total = 0;
  for (const auto& key : keys) {
    std::error_code ec;
    auto size = fs::file_size(platform::fsPath(slashJoin({folder, key})), ec);
    if (!ec) total += static_cast<int64_t>(size);
  }
  return total;
}

}  // namespace

Json toJson(const VaultSyncResult& r) {
  Json j = Json::object();
  j["snapshotId"] = r.SnapshotID;
  if (!r.VaultPath.empty()) j["vaultPath"] = r.VaultPath;
  j["fileCount"] = r.FileCount;
  j["totalBytes"] = r.TotalBytes;
  j["manifestVerified"] = r.ManifestVerified;
  return j;
}

Json toJson(const VaultStatus& s) {
  Json j = Json::object();
  j["enabled"] = s.Enabled;
  j["vaultPath"] = s.VaultPath;
  j["snapshotCount"] = s.SnapshotCount;
  j["totalSizeBytes"] = s.TotalSizeBytes;
  if (!s.LastSyncAt.empty()) j["lastSyncAt"] = s.LastSyncAt;
  return j;
}

VaultManager::VaultManager(VaultConfig config, storage::ProviderPtr primary,
                           storage::ProviderPtr vault)
    : config_(std::move(config)),
      primary_(std::move(primary)),
      vault_(std::move(vault)),
      locks_(locksFor(vaultFolder(vault_, config_.VaultPath))),
      cache_(snapshot::dataDirManifestCache("vault;" + vaultFolder(vault_, config_.VaultPath))) {}

SyncOutcome VaultManager::SyncSnapshot(const std::string& snapshotID) {
  if (Error err = validateSnapshotID(snapshotID)) return {std::nullopt, err};

  // The snapshot's own lock first: a copy waiting for another copy of the
  // same snapshot does not hold retention off meanwhile.
  auto snapshotLock = locks_->snapshotLock(snapshotID);
  std::lock_guard<std::mutex> sameSnapshot(*snapshotLock);
  std::shared_lock<std::shared_mutex> noRetention(locks_->folder);

  const std::string prefix = snapshot::snapshotPrefix(snapshotID);
  const std::string manifest = snapshot::manifestKey(snapshotID);
  VaultSyncResult result;
  result.SnapshotID = snapshotID;
  result.VaultPath = config_.VaultPath;

  TempFile manifestFile;
  if (Error err = manifestFile.create("vault-manifest-*.json")) {
    return {std::nullopt, wrapf(err, "failed to create temp manifest: {}", err.message())};
  }
  if (Error err = primary_->Download(manifest, manifestFile.path())) {
    return {std::nullopt,
            wrapf(err, "failed to download manifest from primary: {}", err.message())};
  }

  auto listed = primary_->List(prefix);
  if (!listed.ok()) {
    return {std::nullopt, wrapf(listed.error(), "failed to list primary snapshot files: {}",
                                listed.error().message())};
  }
  // A transfer cut short in the primary store may have left its temporary
  // file there; it is not part of the snapshot.
  std::vector<std::string> primaryKeys;
  for (auto& key : snapshot::keysBelow(*listed, prefix)) {
    if (!storage::isStagingName(key)) primaryKeys.push_back(std::move(key));
  }
  result.FileCount = static_cast<int64_t>(primaryKeys.size());

  std::set<std::string> present;
  auto existing = vault_->List(prefix);
  if (existing.ok()) {
    for (auto& key : snapshot::keysBelow(*existing, prefix)) {
      if (!storage::isStagingName(key)) {
        present.insert(std::move(key));
      } else if (Error err = vault_->Delete(key)) {
        // What an earlier copy of this snapshot left when it was cut short;
        // no copy of it is running now.
        log::Warn("vault: failed to remove an interrupted transfer",
                  {{"file", key}, {"error", err}});
      }
    }
  } else {
    log::Warn("vault: failed to list existing vault files, will re-download all",
              {{"prefix", prefix}, {"error", existing.error()}});
  }

  // Every object the vault lacks. The manifest is left to the end: the
  // snapshot becomes visible in the vault only after every other object
  // was attempted.
  std::vector<Error> failures;
  std::vector<std::string> written;  // keys this copy stored
  for (const auto& key : primaryKeys) {
    if (key == manifest || present.count(key)) continue;
    TempFile object;
    if (Error err = object.create("vault-sync-*")) {
      failures.push_back(wrapf(err, "temp file for {}: {}", key, err.message()));
      continue;
    }
    if (Error err = primary_->Download(key, object.path())) {
      log::Warn("vault sync: failed to download from primary", {{"file", key}, {"error", err}});
      failures.push_back(wrapf(err, "download {}: {}", key, err.message()));
      continue;
    }
    if (Error err = vault_->Upload(object.path(), key)) {
      log::Warn("vault sync: failed to upload to vault", {{"file", key}, {"error", err}});
      failures.push_back(wrapf(err, "upload {} to vault: {}", key, err.message()));
      continue;
    }
    written.push_back(key);
  }

  if (Error err = vault_->Upload(manifestFile.path(), manifest)) {
    log::Warn("vault: manifest upload failed, cleaning up partial snapshot",
              {{"snapshotId", snapshotID}});
    // Only what this copy stored: objects that were there before belong to
    // an earlier copy, which may be complete.
    for (const auto& key : written) (void)vault_->Delete(key);
    return {std::nullopt, wrapf(err, "vault sync failed at manifest upload: {}", err.message())};
  }
  result.ManifestVerified = true;

  auto stored = vault_->List(prefix);
  if (stored.ok()) {
    result.TotalBytes =
        onDiskSize(vaultFolder(vault_, config_.VaultPath), snapshot::keysBelow(*stored, prefix));
  }

  if (!failures.empty()) {
    Error joined = joinErrors(failures);
    return {result, wrapf(joined, "vault sync completed with errors: {}", joined.message())};
  }
  log::Info("vault sync completed", {{"snapshotId", snapshotID}});
  return {result, Error()};
}

Error VaultManager::EnforceRetention() {
  std::unique_lock<std::shared_mutex> noCopies(locks_->folder);

  auto listed = snapshot::ListSnapshotSummaries(vault_, cache_.get());
  if (listed.err && listed.snapshots.empty()) return listed.err;
  // Pruning reads only the IDs, times and bases.
  std::vector<snapshot::Snapshot> snaps;
  for (const auto& l : listed.snapshots) {
    snapshot::Snapshot s;
    s.ID = l.summary.ID;
    s.Timestamp = l.summary.Timestamp;
    s.BaseSnapshotID = l.summary.BaseSnapshotID;
    snaps.push_back(std::move(s));
  }

  std::vector<Error> errs;
  for (const auto& id : snapshot::snapshotsToPrune(snaps, config_.RetentionCount)) {
    const std::string prefix = snapshot::snapshotPrefix(id);
    auto keys = vault_->List(prefix);
    if (!keys.ok()) {
      errs.push_back(wrapf(keys.error(), "list snapshot {}: {}", id, keys.error().message()));
      continue;
    }
    for (const auto& key : snapshot::keysBelow(*keys, prefix)) {
      if (Error err = vault_->Delete(key)) {
        errs.push_back(wrapf(err, "delete {}: {}", key, err.message()));
      }
    }
    log::Info("vault retention: deleted snapshot", {{"snapshotId", id}});
  }
  return joinErrors(errs);
}

SyncOutcome VaultManager::SyncAfterBackup(const std::string& snapshotID) {
  SyncOutcome out = SyncSnapshot(snapshotID);
  if (out.err) return out;
  out.err = EnforceRetention();
  return out;
}

Result<VaultStatus> VaultManager::GetStatus() {
  std::shared_lock<std::shared_mutex> noRetention(locks_->folder);

  VaultStatus status;
  status.Enabled = config_.Enabled;
  status.VaultPath = config_.VaultPath;

  auto listed = snapshot::ListSnapshotSummaries(vault_, cache_.get());
  if (listed.err && listed.snapshots.empty()) return listed.err;
  status.SnapshotCount = static_cast<int64_t>(listed.snapshots.size());
  if (!listed.snapshots.empty()) {
    status.LastSyncAt = formatRFC3339SecondsUTC(listed.snapshots.back().summary.Timestamp);
  }

  auto keys = vault_->List("snapshots");
  if (keys.ok()) {
    status.TotalSizeBytes =
        onDiskSize(vaultFolder(vault_, config_.VaultPath), snapshot::keysBelow(*keys, "snapshots"));
  }
  return status;
}

Result<std::shared_ptr<VaultManager>> NewVaultManager(const std::string& vaultPath,
                                                      int64_t retentionCount, bool enabled,
                                                      storage::ProviderPtr primary) {
  if (vaultPath.empty()) return Error::New("vault path is required");
  if (!primary) return Error::New("primary provider is required");
  if (Error err = checkPathText("vault path", vaultPath)) return err;

  try {
    if (auto* local = dynamic_cast<storage::LocalProvider*>(primary.get())) {
      if (Error err = checkNoOverlap(vaultPath, local->basePath())) return err;
    }

    std::string folder = cleanLocalPath(vaultPath);
    if (Error err = snapshot::fileops::mkdirAll(folder)) {
      return wrapf(err, "failed to create vault directory: {}", err.message());
    }

    auto vault = std::make_shared<storage::LocalProvider>(folder);
    // An object the vault holds is taken as complete by later copies, so it
    // must survive a power loss whole.
    vault->setDurable(true);

    VaultConfig config;
    config.VaultPath = vaultPath;
    config.RetentionCount = retentionCount > 0 ? retentionCount : 3;
    config.Enabled = enabled;
    return std::make_shared<VaultManager>(std::move(config), std::move(primary), std::move(vault));
  } catch (const std::exception& e) {
    return Error::New(std::string("vault: ") + e.what());
  }
}

}  // namespace orvane::vault
