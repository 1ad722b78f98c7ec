/*
 * Drives the Windows command-line tools that put a staged system state back, through a table of
 * member functions which RestoreSystemState walks in order. Each import builds its path below the
 * staging folder and runs its tool through `tools_`; a failure is logged and the walk goes on.
 * Only cancellation ends the walk early, so the context is read before each step and once more
 * after the last. Driver injection stands apart: it runs its tool first and then counts packages
 * from the folder itself.
 */
#include "bmr/windows_restorer.h"

#include <string_view>

#include "core/ascii.h"
#include "core/localpath.h"
#include "log/log.h"
#include "platform/dirs.h"

namespace orvane::bmr {

namespace {

// The size test guards the subtraction, which would wrap around for a name shorter than four
// characters, such as "inf". A name that is just ".inf" counts.
bool isInfFile(const platform::DirEntry& e) {
  if (e.is_dir || e.is_link) return false;
  constexpr std::string_view kExt = ".inf";
  return e.name.size() >= kExt.size() &&
         equalFold(std::string_view(e.name).substr(e.name.size() - kExt.size()), kExt);
}

// A folder that cannot be read counts as 0, so one such sub-folder does not spoil the sum over the
// others.
int countInfFiles(const std::string& dir) {
  auto entries = platform::readDir(dir);
  if (!entries.ok()) return 0;
  int n = 0;
  for (const auto& e : *entries) n += isInfFile(e) ? 1 : 0;
  return n;
}

}  // namespace

int countDriverPackages(const std::string& driverDir) {
  auto entries = platform::readDir(driverDir);
  if (!entries.ok()) return 0;
  int n = 0;
  for (const auto& e : *entries) {
    // Files are counted, not folders: a sub-folder with two ".inf" files adds 2.
    if (e.is_dir && !e.is_link) n += countInfFiles(joinLocalPath({driverDir, e.name}));
  }
  // Loose files are a fallback, not an addition: two sub-folders with one file each beside three
  // loose files give 2, not 5.
  return n > 0 ? n : countInfFiles(driverDir);
}

Error windowsRestorer::importRegistryHives(const std::string& staging) const {
  for (const char* hive : {"SYSTEM", "SOFTWARE", "SAM", "SECURITY"}) {
    // Leaves without an error of its own; RestoreSystemState reads the context again before its
    // next step and returns the cancellation from there.
    if (tools_.ctx().done()) break;
    const std::string key = std::string("HKLM\\") + hive;
    const std::string file = joinLocalPath({staging, std::string("registry_") + hive});
    std::string output;
    if (Error err = tools_.run({"reg", "restore", key, file}, true, output)) {
      log::Warn("bmr: registry restore failed",
                {{"hive", key}, {"error", err}, {"output", output}});
      continue;
    }
    log::Info("bmr: registry hive restored", {{"hive", key}});
  }
  return Error();
}

Error windowsRestorer::restoreBootConfig(const std::string& staging) const {
  std::string output;
  if (Error err =
          tools_.run({"bcdedit", "/import", joinLocalPath({staging, "boot_bcd"})}, true, output)) {
    // The tool's output goes into the error because the caller logs nothing but the error.
    return wrapf(err, "bcdedit import: {}: {}", output, err.message());
  }
  return Error();
}

Error windowsRestorer::restoreCertificates(const std::string& staging) const {
  std::string output;
  if (Error err = tools_.run({"certutil", "-restoreDB", joinLocalPath({staging, "certificates"})},
                             true, output)) {
    return wrapf(err, "certutil restore: {}: {}", output, err.message());
  }
  return Error();
}

Error windowsRestorer::restoreFirewall(const std::string& staging) const {
  std::string output;
  if (Error err =
          tools_.run({"netsh", "advfirewall", "import", joinLocalPath({staging, "firewall.wfw"})},
                     true, output)) {
    return wrapf(err, "firewall import: {}: {}", output, err.message());
  }
  return Error();
}

Error windowsRestorer::RestoreSystemState(const std::string& staging) const {
  log::Info("bmr: restoring Windows system state", {{"stagingDir", staging}});
  using Step = Error (windowsRestorer::*)(const std::string&) const;
  struct Import {
    Step step;
    // Null for a step that logs its own outcome. A row with a `done` text needs this one too, or
    // its failure would be logged as done.
    const char* failed;
    const char* done;
  };
  static const Import kImports[] = {
      {&windowsRestorer::importRegistryHives, nullptr, nullptr},
      {&windowsRestorer::restoreBootConfig,
       "bmr: boot config restore failed (may not be critical on UEFI)",
       "bmr: boot configuration restored"},
      {&windowsRestorer::restoreCertificates, "bmr: certificate restore failed",
       "bmr: certificates restored"},
      {&windowsRestorer::restoreFirewall, "bmr: firewall restore failed",
       "bmr: firewall rules restored"},
  };
  for (const auto& [step, failed, done] : kImports) {
    if (Error stopped = tools_.ctx().err()) {
      log::Warn("bmr: system state restore stopped", {{"error", stopped}});
      return stopped;
    }
    Error err = (this->*step)(staging);
    if (err && failed) {
      log::Warn(failed, {{"error", err}});
    } else if (done) {
      log::Info(done);
    }
  }
  // A tool ended by the cancellation counts as stopped, not as restored.
  if (Error stopped = tools_.ctx().err()) {
    log::Warn("bmr: system state restore stopped", {{"error", stopped}});
    return stopped;
  }
  log::Info("bmr: Windows system state restore complete");
  return Error();
}

windowsRestorer::DriverOutcome windowsRestorer::InjectDrivers(const std::string& driverDir) const {
  log::Info("bmr: injecting Windows drivers", {{"driverDir", driverDir}});
  DriverOutcome out;
  std::string output;
  out.err = tools_.run(
      {"pnputil", "/add-driver", joinLocalPath({driverDir, "*.inf"}), "/install", "/subdirs"}, true,
      output);
  if (out.err) {
    log::Warn("bmr: pnputil driver injection had errors", {{"error", out.err}, {"output", output}});
  }
  // The count looks one level down while /subdirs descends through all levels, so it can differ
  // from what pnputil handled.
  out.packages = countDriverPackages(driverDir);
  log::Info("bmr: driver injection complete", {{"driversProcessed", out.packages}});
  return out;
}

}  // namespace orvane::bmr
