/*
 * Prepares two inputs of a backup that need undoing afterwards, a shadow copy of the volumes
 * involved and a staged system-state capture, and uploads that capture into the snapshot's own
 * area. Both steps return their data together with a shared_ptr guard whose deleter undoes the
 * step. The caller therefore has to hold the struct, or a copy of its guard, for as long as it
 * reads from the shadow device paths or the staging folder; storeSystemStateArea in particular
 * must run before the cleanup guard goes. A deleter has no caller to return an error to, so a
 * failed undo is logged.
 */
#include "snapshot/shadow_step.h"

#include <chrono>
#include <filesystem>

#include "core/localpath.h"
#include "core/names.h"
#include "log/log.h"
#include "platform/dirs.h"
#include "platform/durable.h"
#include "snapshot/backup_job.h"

namespace orvane::snapshot {

namespace {

SysTime nowUTC() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// Runs a function when the last holder lets go.
std::shared_ptr<void> onRelease(std::function<void()> fn) {
  // shared_ptr calls its deleter even when the pointer it was given is null, which is what makes
  // this a guard. The guard tests false as a bool while it is still armed.
  return std::shared_ptr<void>(nullptr, [fn = std::move(fn)](void*) { fn(); });
}

Json metadataOf(const vss::VSSSession& s, int64_t durationMs) {
  Json j;
  j["shadowCopyId"] = s.ID;
  j["creationTime"] = formatRFC3339NanoUTC(s.CreatedAt);
  j["writers"] = vss::toJson(s.Writers);
  Json exposed = Json::object();
  for (const auto& [volume, device] : s.ShadowPaths) exposed[volume] = device;
  j["exposedPaths"] = exposed;
  if (!s.Warnings.empty()) j["warnings"] = s.Warnings;
  j["durationMs"] = durationMs;
  return j;
}

Error uploadOne(const Context& ctx, storage::BackupProvider& provider, const std::string& local,
                const std::string& key) {
  // Passing ctx on lets the provider give up during a transfer. Without this interface the caller
  // can look at ctx only between files.
  if (auto* cu = dynamic_cast<storage::ContextUploader*>(&provider)) {
    return cu->UploadContext(ctx, local, key);
  }
  return provider.Upload(local, key);
}

}  // namespace

Result<ShadowCopyStep> createShadowCopy(const Context& ctx, const std::vector<std::string>& paths,
                                        std::shared_ptr<vss::Provider> provider) {
  if (!provider) provider = vss::newProvider(vss::Config{true, 600, true});
  ShadowCopyStep step;
  // Read before the copy is requested, so a change made while the copy is being created counts as
  // later than takenAt.
  step.takenAt = nowUTC();
  auto start = Clock::now();
  // The 600 seconds bound the creation alone. The derived context is cancelled as soon as the call
  // returns, on success and failure alike.
  auto [limited, cancel] = Context::WithTimeout(ctx, std::chrono::seconds(600));
  auto made = provider->CreateShadowCopy(limited, extractVolumes(paths));
  cancel();
  if (!made.ok()) return made.error();
  // Moved to shared ownership because the release guard needs the session after this function has
  // returned.
  auto session = std::make_shared<vss::VSSSession>(std::move(*made));
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  step.metadata = metadataOf(*session, ms);
  step.shadowPaths = session->ShadowPaths;
  if (!session->Warnings.empty()) {
    std::string list;
    for (const auto& w : session->Warnings) list += (list.empty() ? "" : " ") + w;
    log::Printf("[backup] VSS completed with {} warning(s): [{}]", session->Warnings.size(), list);
  }
  // Capturing both pointers keeps the provider and its session alive until the release has run,
  // even if the caller drops its own provider first.
  step.release = onRelease([provider, session] {
    if (Error err = provider->ReleaseShadowCopy(session.get())) {
      log::Printf("[backup] failed to release VSS shadow copy: {}", err.message());
    }
  });
  return step;
}

void readThroughShadow(std::vector<BackupFile>& files,
                       const std::map<std::string, std::string>& shadowPaths) {
  for (auto& f : files) mapShadowPath(f, shadowPaths);
}

Result<SystemStateStep> collectSystemState(const systemstate::ToolRunner& tools) {
  auto got = systemstate::CollectSystemState(tools);
  if (!got.ok()) return got.error();
  SystemStateStep step;
  step.manifest = std::move(got->manifest);
  step.stagingDir = got->stagingDir;
  // The guard gets its own copy of the path, so moving or changing step.stagingDir later does not
  // affect what is removed.
  std::string dir = got->stagingDir;
  step.cleanup = onRelease([dir] {
    if (Error err = platform::removeAll(dir)) {
      log::Printf("[backup] failed to clean up system state staging dir: {}", err.message());
    }
  });
  return step;
}

std::string recoveryArtifactPath(const std::string& path) {
  static const std::pair<const char*, const char*> kFiles[] = {
      {"registry/SYSTEM", "registry_SYSTEM"}, {"registry/SOFTWARE", "registry_SOFTWARE"},
      {"registry/SAM", "registry_SAM"},       {"registry/SECURITY", "registry_SECURITY"},
      {"boot/bcd_export", "boot_bcd"},        {"firewall/rules.wfw", "firewall.wfw"},
  };
  // Whole names are tried before folder prefixes, and the first match wins. For example,
  // "drivers/packages/a/b.inf" matches the second prefix and becomes "drivers/a/b.inf".
  for (const auto& [from, to] : kFiles) {
    if (path == from) return to;
  }
  static const std::pair<std::string_view, std::string_view> kFolders[] = {
      {"certs/", "certificates/"},
      {"drivers/packages/", "drivers/"},
  };
  for (const auto& [from, to] : kFolders) {
    if (path.starts_with(from)) return std::string(to) + path.substr(from.size());
  }
  return path;
}

Error storeSystemStateArea(const Context& ctx, storage::BackupProvider& provider,
                           const std::string& snapshotID, const SystemStateStep& state) {
  const std::string area = slashJoin({"snapshots", snapshotID, "system-state"});
  // Keeps the other manifest fields but refills the artifact list with what was really uploaded,
  // under the new paths.
  systemstate::SystemStateManifest stored = state.manifest;
  stored.Artifacts.clear();
  std::vector<Error> errs;
  for (const auto& a : state.manifest.Artifacts) {
    if (ctx.done()) return kErrBackupStopped;
    std::string rel = recoveryArtifactPath(a.Path);
    // Names come from the tools' own output (certutil's files); none may
    // leave the area.
    std::string cleaned = slashClean(rel);
    // The test is on the cleaned form, so a path that climbs out halfway is caught too:
    // "certs/../../x" maps to "certificates/../../x" and cleans to "../x". "manifest.json" is
    // refused because the area's own manifest is stored under that key.
    if (checkPathText("artifact path", rel) || cleaned == "." || cleaned == ".." ||
        cleaned.starts_with("../") || cleaned.starts_with("/") || cleaned == "manifest.json") {
      errs.push_back(errorf("system state artifact {} skipped: unusable path", a.Name));
      continue;
    }
    // The file is read under its capture name but stored under its recovery name: "registry/SAM"
    // in the staging folder goes to the key ending in "system-state/registry_SAM".
    std::string local = joinLocalPath({state.stagingDir, a.Path});
    if (Error err = uploadOne(ctx, provider, local, slashJoin({area, cleaned}))) {
      // An upload that fails once ctx is done counts as the stop, not as a fault of this artifact.
      if (ctx.done()) return kErrBackupStopped;
      errs.push_back(wrapf(err, "system state artifact {}: {}", a.Name, err.message()));
      continue;
    }
    systemstate::Artifact copy = a;
    copy.Path = cleaned;
    stored.Artifacts.push_back(std::move(copy));
  }
  // The manifest goes last: a recovery that finds it finds every file it
  // lists. It is written beside the capture, which the job removes.
  std::string manifestFile = joinLocalPath({state.stagingDir, "system-state-manifest.json"});
  std::error_code ec;
  // Clears a manifest left by an earlier call on the same capture. The result is ignored because a
  // missing file is the usual case.
  std::filesystem::remove(manifestFile, ec);
  if (Error err = platform::writeNewFile(manifestFile, dumpJson(systemstate::toJson(stored)))) {
    errs.push_back(wrap("system state manifest", err));
    return joinErrors(errs);
  }
  if (Error err = uploadOne(ctx, provider, manifestFile, slashJoin({area, "manifest.json"}))) {
    if (ctx.done()) return kErrBackupStopped;
    errs.push_back(wrap("system state manifest", err));
  }
  // An error here does not mean that nothing was stored: skipped artifacts are reported while the
  // manifest lists the rest.
  return joinErrors(errs);
}

}  // namespace orvane::snapshot
