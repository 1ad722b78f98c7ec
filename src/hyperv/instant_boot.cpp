#include "hyperv/instant_boot.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <chrono>
#include <exception>
#include <filesystem>

#include "core/names.h"
#include "core/winpath.h"
#include "hyperv/discovery.h"
#include "log/log.h"
#include "platform/confined.h"
#include "platform/fspath.h"
#include "platform/volume_root.h"
#include "snapshot/fileops.h"

namespace orvane::hyperv {

namespace fs = std::filesystem;
using snapshot::fileops::utf8;

namespace {

constexpr std::array<std::string_view, 12> kBootPaths = {
    "Windows/System32/config/",
    "Windows/System32/ntoskrnl.exe",
    "Windows/System32/hal.dll",
    "Windows/System32/ci.dll",
    "Windows/System32/drivers/",
    "Windows/System32/winload",
    "Windows/System32/ntdll.dll",
    "Windows/System32/kernel32.dll",
    "Windows/System32/advapi32.dll",
    "boot/",
    "Boot/",
    "EFI/",
};

constexpr const char* kSyncFolder = "sync-staging";
constexpr const char* kSyncManifest = "sync-manifest.txt";

// "sync-manifest.txt": the source path of every file the task was given, one
// a line, in manifest order (written as it is read, never held whole).
Error writeSyncManifest(platform::ConfinedDir& dir, const VMRestoreManifest& manifest) {
  auto out = dir.Create(kSyncManifest);
  if (!out.ok()) return out.error();
  std::string buf;
  Error err = manifest.forEach([&](snapshot::SnapshotFile&& f) -> Error {
    if (isBootCritical(f.SourcePath)) return Error();
    buf += f.SourcePath;
    buf += '\n';
    if (buf.size() < size_t{64} * 1024) return Error();
    Error e = (*out)->Write(buf);
    buf.clear();
    return e;
  });
  if (!err && !buf.empty()) err = (*out)->Write(buf);
  Error closed = (*out)->Close();
  return err ? err : closed;
}

// The files of the task one by one; true when it stopped for cancellation.
struct SyncCounts {
  int64_t synced = 0;
  int64_t failed = 0;
  bool cancelled = false;
};

SyncCounts syncFiles(const Context& ctx, const std::string& syncDir,
                     const VMRestoreManifest& manifest, storage::BackupProvider& provider) {
  SyncCounts n;
  VolumeWriter writer(syncDir);
  Error stop = Error::New("background sync stopped");
  Error walked = manifest.forEach([&](snapshot::SnapshotFile&& f) -> Error {
    if (isBootCritical(f.SourcePath)) return Error();
    if (ctx.done()) {
      n.cancelled = true;
      return stop;
    }
    std::string place = placeOnVolume(syncDir, f.SourcePath);
    if (place.empty()) {
      log::Warn("instantboot: sync path traversal blocked", {{"file", f.SourcePath}});
      ++n.failed;
      return Error();
    }
    auto failed = writer.write(provider, f, place);
    if (failed.step == VolumeWriter::Step::Mkdir) {
      log::Warn("instantboot: sync mkdir failed", {{"dir", failed.dir}, {"error", failed.err}});
    } else if (failed) {
      log::Warn("instantboot: sync download failed",
                {{"file", f.SourcePath}, {"error", failed.err}});
    }
    ++(failed ? n.failed : n.synced);
    return Error();
  });
  if (walked && !walked.same(stop)) {
    log::Error("instantboot: background sync could not read the manifest", {{"error", walked}});
  }
  return n;
}

}  // namespace

Json toJson(const InstantBootResult& r) {
  Json j;
  j["vmName"] = r.VMName;
  j["newVmId"] = r.NewVMID;
  j["status"] = r.Status;
  j["bootTimeMs"] = r.BootTimeMs;
  j["backgroundSyncActive"] = r.BackgroundSyncActive;
  if (!r.Error.empty()) j["error"] = r.Error;
  return j;
}

Json toJson(const InstantBootConfig& c) {
  Json j;
  j["snapshotId"] = c.SnapshotID;
  j["vmName"] = c.VMName;
  if (c.MemoryMB != 0) j["memoryMb"] = c.MemoryMB;
  if (c.CPUCount != 0) j["cpuCount"] = c.CPUCount;
  if (c.DiskSizeGB != 0) j["diskSizeGb"] = c.DiskSizeGB;
  if (!c.WorkDir.empty()) j["workDir"] = c.WorkDir;
  return j;
}

bool isBootCritical(std::string_view sourcePath) {
  std::string p = winpath::toSlash(sourcePath);
  for (std::string_view needle : kBootPaths) {
    if (p.find(needle) != std::string::npos) return true;
  }
  return false;
}

Result<FileClasses> classifyFiles(const VMRestoreManifest& manifest) {
  FileClasses c;
  Error err = manifest.forEach([&](snapshot::SnapshotFile&& f) {
    ++(isBootCritical(f.SourcePath) ? c.bootCritical : c.remaining);
    return Error();
  });
  if (err) return err;
  return c;
}

Error configureBootLoader(char letter, const ScriptRunner& run) {
  std::string drive(1, letter);
  auto root = platform::volumeRootPath(letter);
  Error missing = root.ok() ? Error() : root.error();
  if (!missing) {
    auto st = platform::statNoFollow(joinLocal(*root, "Windows"));
    if (!st.ok()) {
      missing = st.error();
    } else if (st->kind != platform::EntryInfo::Kind::Dir) {
      missing = Error::New("no such directory");
    }
  }
  if (missing)
    return wrapf(missing, "Windows directory not found on {}: {}", drive, missing.message());
  auto out = run(fmt::format("bcdboot {0}:\\Windows /s {0}: /f UEFI", drive));
  if (!out.ok()) return wrap("bcdboot", out.error());
  return Error();
}

void backgroundSync(const Context& ctx, const std::string& vmName, const std::string& baseVHDXPath,
                    const VMRestoreManifest& manifest, int64_t remaining,
                    storage::BackupProvider& provider) {
  const std::string workDir = utf8(platform::fsPath(baseVHDXPath).parent_path());
  const std::string syncDir = joinLocal(workDir, kSyncFolder);
  // Made below the work folder without entering a link planted there.
  auto opened = platform::ConfinedDir::Open(workDir, syncDir, true);
  if (!opened.ok()) {
    log::Error("instantboot: failed to create sync staging dir",
               {{"dir", syncDir}, {"error", opened.error()}});
    return;
  }
  log::Info("instantboot: background sync started",
            {{"vmName", vmName}, {"files", remaining}, {"syncDir", syncDir}});

  // A fault ends the downloads, never the process; the list is written
  // whatever happened to them.
  try {
    SyncCounts n = syncFiles(ctx, syncDir, manifest, provider);
    if (n.cancelled) {
      log::Info("instantboot: background sync cancelled",
                {{"vmName", vmName}, {"synced", n.synced}});
    } else {
      log::Info(
          "instantboot: background sync completed",
          {{"vmName", vmName}, {"synced", n.synced}, {"failed", n.failed}, {"syncDir", syncDir}});
    }
  } catch (const std::exception& e) {
    log::Error("instantboot: background sync panicked", {{"error", e.what()}});
  } catch (...) {
    log::Error("instantboot: background sync panicked", {{"error", "unknown exception"}});
  }
  try {
    if (Error e = writeSyncManifest(*opened, manifest)) {
      log::Warn("instantboot: failed to write sync manifest", {{"error", e}});
    }
  } catch (const std::exception& e) {
    log::Warn("instantboot: failed to write sync manifest", {{"error", e.what()}});
  }
}

InstantBootOutcome InstantBoot(const Context& ctx, const storage::ProviderPtr& provider,
                               const VMProgress& progress, const InstantBootConfig& cfg,
                               TaskGroup& tasks, const ScriptRunner& run) {
  const auto start = std::chrono::steady_clock::now();
  InstantBootOutcome out;
  InstantBootResult& r = out.result;
  r.VMName = cfg.VMName;

  auto sizes = checkVMRequest("instantboot", cfg.VMName, cfg.SnapshotID, provider != nullptr,
                              cfg.MemoryMB, cfg.CPUCount, cfg.DiskSizeGB);
  Error invalid = sizes.ok() ? checkScriptValue("workDir", cfg.WorkDir) : sizes.error();
  if (invalid) {
    out.err = sizes.ok() ? wrap("instantboot", invalid) : invalid;
    return out;
  }
  const int64_t diskGB = sizes->diskGB;
  const int64_t memoryMB = sizes->memoryMB;
  const int cpus = sizes->cpus;
  OutcomeEnds<InstantBootOutcome> ends{out, ctx};
  auto fail = [&](const Error& e) { return ends.fail(e); };
  auto cancelled = [&] { return ends.cancelled(); };
  auto phase = [&](const char* name, int step) {
    if (progress) progress(name, step, 8);
  };

  phase("downloading_manifest", 1);
  log::Info("instantboot: downloading snapshot manifest", {{"snapshotId", cfg.SnapshotID}});
  auto manifest = downloadVMRestoreManifest(cfg.SnapshotID, *provider);
  if (!manifest.ok()) return fail(wrap("instantboot: download manifest", manifest.error()));
  auto classes = classifyFiles(*manifest);
  if (!classes.ok()) return fail(wrap("instantboot: download manifest", classes.error()));
  log::Info("instantboot: file classification", {{"bootCritical", classes->bootCritical},
                                                 {"remaining", classes->remaining},
                                                 {"total", manifest->header().FileCount}});

  phase("creating_vhdx", 2);
  std::string workDir = cfg.WorkDir;
  if (workDir.empty()) {
    auto made = createPrivateWorkDir("orvane-instantboot-");
    if (!made.ok()) return fail(wrap("instantboot: create work dir", made.error()));
    workDir = std::move(*made);
  }
  const std::string base = joinLocal(workDir, cfg.VMName + "-base.vhdx");
  log::Info("instantboot: creating base VHDX", {{"path", base}, {"sizeGB", diskGB}});
  if (auto made = run(fmt::format("New-VHD -Path '{}' -SizeBytes {} -Dynamic", escapePSString(base),
                                  diskGB * kVMGiB));
      !made.ok()) {
    return fail(wrap("instantboot: create VHDX", made.error()));
  }

  phase("mounting_vhdx", 3);
  if (cancelled()) return out;
  log::Info("instantboot: mounting and partitioning base VHDX");
  auto letter = mountAndPartitionVHDX(base, run);
  if (!letter.ok()) {
    (void)dismountVHDX(base, run);
    return fail(wrap("instantboot: mount/partition", letter.error()));
  }
  MountGuard mounted(base, run, "instantboot: dismounting base VHDX after failure");
  auto volumeRoot = platform::volumeRootPath(*letter);
  if (!volumeRoot.ok()) return fail(wrap("instantboot: mount/partition", volumeRoot.error()));

  phase("restoring_boot_files", 4);
  if (cancelled()) return out;
  log::Info("instantboot: restoring boot-critical files", {{"count", classes->bootCritical}});
  std::vector<std::string> failedFiles;
  VolumeWriter writer(*volumeRoot);
  Error walked = manifest->forEach([&](snapshot::SnapshotFile&& f) {
    if (!isBootCritical(f.SourcePath)) return Error();
    std::string place = placeOnVolume(*volumeRoot, f.SourcePath);
    if (place.empty()) {
      log::Warn("instantboot: path traversal blocked", {{"file", f.SourcePath}});
      failedFiles.push_back(f.SourcePath);
      return Error();
    }
    auto failed = writer.write(*provider, f, place);
    if (failed.step == VolumeWriter::Step::Mkdir) {
      log::Warn("instantboot: mkdir failed", {{"dir", failed.dir}, {"error", failed.err}});
    } else if (failed) {
      log::Warn("instantboot: download failed", {{"file", f.SourcePath}, {"error", failed.err}});
    }
    if (failed) failedFiles.push_back(f.SourcePath);
    return Error();
  });
  if (walked) return fail(wrap("instantboot: download manifest", walked));

  if (!failedFiles.empty()) {
    mounted.release();
    (void)dismountVHDX(base, run);
    r.Status = "degraded";
    r.Error = fmt::format("failed to download {} boot-critical files: [{}]", failedFiles.size(),
                          fmt::join(failedFiles, " "));
    return out;
  }

  phase("configuring_boot", 5);
  if (cancelled()) return out;
  log::Info("instantboot: configuring boot loader");
  if (Error e = configureBootLoader(*letter, run)) {
    log::Warn("instantboot: boot config failed, VM may not boot automatically", {{"error", e}});
  }

  phase("dismounting_vhdx", 6);
  if (Error e = dismountVHDX(base, run)) return fail(wrap("instantboot: dismount base VHDX", e));
  mounted.release();

  phase("creating_diff_vhdx", 7);
  if (cancelled()) return out;
  const std::string diff = joinLocal(workDir, cfg.VMName + "-diff.vhdx");
  log::Info("instantboot: creating differencing VHDX", {{"diff", diff}, {"parent", base}});
  if (auto made = run(fmt::format("New-VHD -Path '{}' -ParentPath '{}' -Differencing",
                                  escapePSString(diff), escapePSString(base)));
      !made.ok()) {
    return fail(wrap("instantboot: create diff VHDX", made.error()));
  }

  phase("creating_vm", 8);
  if (cancelled()) return out;
  log::Info("instantboot: creating and starting VM");
  if (Error e = createAndConfigureVM(cfg.VMName, diff, memoryMB, cpus, "", run)) {
    return fail(wrap("instantboot: create VM", e));
  }
  if (auto started = run(fmt::format("Start-VM -Name '{}'", escapePSString(cfg.VMName)));
      !started.ok()) {
    return fail(wrap("instantboot: start VM", started.error()));
  }

  r.BootTimeMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count();
  r.NewVMID = getVMID(cfg.VMName, run);
  r.Status = "completed";
  if (classes->remaining > 0) {
    Error started = tasks.Start([manifest = *manifest, provider, vmName = cfg.VMName, base,
                                 remaining = classes->remaining](const Context& taskCtx) {
      backgroundSync(taskCtx, vmName, base, manifest, remaining, *provider);
    });
    if (started) {
      log::Warn("instantboot: background sync not started", {{"error", started}});
    } else {
      r.BackgroundSyncActive = true;
    }
  }
  log::Info("instantboot: VM booted", {{"vmName", cfg.VMName},
                                       {"vmId", r.NewVMID},
                                       {"bootTimeMs", r.BootTimeMs},
                                       {"remainingFiles", classes->remaining}});
  return out;
}

}  // namespace orvane::hyperv
