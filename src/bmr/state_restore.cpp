#include "bmr/state_restore.h"

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

#include "bmr/windows_restorer.h"
#include "core/localpath.h"
#include "core/names.h"
#include "core/quote.h"
#include "log/log.h"
#include "platform/confined.h"
#include "platform/dirs.h"
#include "platform/durable.h"
#include "platform/platform.h"
#include "platform/sysinfo.h"
#include "snapshot/fileops.h"

namespace orvane::bmr {

namespace {

// A state manifest lists one entry per captured file; even a machine with
// thousands of exported driver files stays far below this.
constexpr int64_t kMaxStateManifestBytes = 32 << 20;

constexpr const char* kNoStateWarning = "no system state found in snapshot, skipping state restore";

// Removes a temporary file or folder on every way out.
class StateTempRemover {
 public:
  StateTempRemover(std::string path, bool folder) : path_(std::move(path)), folder_(folder) {}
  StateTempRemover(const StateTempRemover&) = delete;
  StateTempRemover& operator=(const StateTempRemover&) = delete;
  ~StateTempRemover() {
    if (!folder_) {
      snapshot::fileops::removeQuietly(path_);
    } else if (Error err = platform::removeAll(path_)) {
      log::Warn("bmr: failed to remove state staging dir", {{"dir", path_}, {"error", err}});
    }
  }

 private:
  std::string path_;
  bool folder_;
};

// A new empty file, owner-only, in the temporary folder.
Result<std::string> newPrivateTempFile(const std::string& pattern) {
  Error made;
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::string path = snapshot::fileops::utf8(platform::uniqueTempName("", pattern));
    made = platform::writeNewFile(path, "");
    if (!made) return path;
  }
  return made;
}

// The artifact's path below the staging folder, "/"-separated and cleaned,
// or an error when it could name anything outside it: empty, absolute or
// rooted, a drive or UNC prefix (any ":"), a ".." step (with "/" or "\"
// as separator), or a NUL.
Result<std::string> stagedArtifactPath(const std::string& path) {
  auto refused = [&] { return errorf("unsafe path {}", quote(path)); };
  if (checkPathText("artifact path", path) || path.empty() || path.front() == '/' ||
      path.front() == '\\' || path.find(':') != std::string::npos) {
    return refused();
  }
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string::npos) end = path.size();
    if (std::string_view(path).substr(start, end - start) == "..") return refused();
    start = end + 1;
  }
  std::string cleaned = slashClean(path);
  if (cleaned == ".") return refused();
  return cleaned;
}

// Fetches one artifact into the staging folder; the warning when it fails.
std::string stageArtifact(storage::BackupProvider& provider, const std::string& area,
                          const std::string& staging, const systemstate::Artifact& a) {
  auto rel = stagedArtifactPath(a.Path);
  if (!rel.ok()) {
    log::Warn("bmr: state artifact refused", {{"artifact", a.Name}, {"error", rel.error()}});
    return fmt::format("refused {}: {}", a.Name, rel.error().message());
  }
  auto slot = platform::openParentBelow(staging, joinLocalPath({staging, *rel}), true);
  if (!slot.ok()) {
    return fmt::format("failed to create dir for {}: {}", a.Name, slot.error().message());
  }
  if (Error err =
          snapshot::fileops::downloadInto(provider, slashJoin({area, *rel}), staging, *slot)) {
    return fmt::format("failed to download {}: {}", a.Name, err.message());
  }
  return "";
}

}  // namespace

StateRestoreOutcome applySystemState(const Context& ctx, storage::BackupProvider& provider,
                                     const StateRestoreInput& in) {
  StateRestoreOutcome out;
  if (Error err = validateSnapshotID(in.SnapshotID)) {
    out.Err = err;
    return out;
  }
  const std::string area = slashJoin({"snapshots", in.SnapshotID, "system-state"});

  auto manifestFile = newPrivateTempFile("bmr-state-manifest-*.json");
  if (!manifestFile.ok()) {
    out.Err = wrap("bmr: create temp", manifestFile.error());
    return out;
  }
  StateTempRemover manifestGone(*manifestFile, false);

  if (Error err = provider.Download(slashJoin({area, "manifest.json"}), *manifestFile)) {
    out.Warnings.emplace_back(kNoStateWarning);
    log::Info("bmr: no system state manifest found, skipping", {{"error", err}});
    return out;
  }
  auto info = platform::statNoFollow(*manifestFile);
  if (info.ok() && info->size > kMaxStateManifestBytes) {
    out.Err = errorf("bmr: read state manifest: {} bytes, more than the {} allowed", info->size,
                     kMaxStateManifestBytes);
    return out;
  }
  auto text = snapshot::fileops::readWholeFile(*manifestFile);
  if (!text.ok()) {
    out.Err = wrap("bmr: read state manifest", text.error());
    return out;
  }
  auto manifest = systemstate::parseSystemStateManifest(*text);
  if (!manifest.ok()) {
    out.Err = wrap("bmr: decode state manifest", manifest.error());
    return out;
  }

  // The staging folder holds copies of the registry hives: owner-only.
  auto staging = platform::makePrivateTempDir("bmr-state-staging-*");
  if (!staging.ok()) {
    out.Err = wrap("bmr: create staging dir", staging.error());
    return out;
  }
  const std::string stagingDir = cleanLocalPath(*staging);
  StateTempRemover stagingGone(stagingDir, true);

  for (const auto& a : manifest->Artifacts) {
    // The recovery run reports the cancellation at its next checkpoint.
    if (ctx.done()) return out;
    std::string warning = stageArtifact(provider, area, stagingDir, a);
    if (!warning.empty()) out.Warnings.push_back(std::move(warning));
  }

  windowsRestorer restorer(systemstate::ToolRunner(ctx, in.ToolTimeout));
  if (restorer.RestoreSystemState(stagingDir)) return out;

  const std::string driverDir = joinLocalPath({stagingDir, "drivers"});
  auto drivers = platform::statNoFollow(driverDir);
  if (drivers.ok() && drivers->kind == platform::EntryInfo::Kind::Dir) {
    auto injected = restorer.InjectDrivers(driverDir);
    if (ctx.done()) return out;
    out.DriversProcessed = injected.packages;
    if (injected.err) {
      out.Warnings.push_back(fmt::format("driver injection errors: {}", injected.err.message()));
    }
  }
  out.Applied = true;
  return out;
}

}  // namespace orvane::bmr
