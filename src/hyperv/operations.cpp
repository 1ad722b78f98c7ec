/*
 * Runs Hyper-V exports, checkpoints, state changes and imports by filling short PowerShell
 * templates and passing them to the caller's `run`. Each operation checks its arguments before its
 * first script, because the values end up inside single-quoted script text and names also act as
 * -Name patterns. Export and import touch the local disk as well: an export creates its target
 * folder and measures what was written, and an import first searches the export for a
 * configuration file. The functions keep no state between calls; what lasts is in Hyper-V and on
 * disk.
 */
#include "hyperv/operations.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <system_error>

#include "core/ascii.h"
#include "core/localpath.h"
#include "core/quote.h"
#include "core/winpath.h"
#include "hyperv/discovery.h"
#include "log/log.h"
#include "platform/confined.h"
#include "platform/dirs.h"
#include "platform/fspath.h"

namespace orvane::hyperv {

namespace fs = std::filesystem;

// Export, import and checkpoint failures carry one of these as a cause, so callers can tell the
// operation without parsing text. ChangeVMState has no such value and returns its errors without
// one.
const Error kErrExportFailed = Error::New("hyperv: export operation failed");
const Error kErrImportFailed = Error::New("hyperv: import operation failed");
const Error kErrCheckpointFailed = Error::New("hyperv: checkpoint operation failed");

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock does not move when the system time is adjusted, so a long export still gets a
// true duration. The cast truncates: 1999 microseconds give 1.
int64_t msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// "<sentinel>: <text>", with the sentinel (and `cause`, when given) kept
// reachable for identity tests.
Error sentinelError(const Error& sentinel, const std::string& text, const Error& cause = Error()) {
  // The sentinel is the first cause and the runner's error, if there is one, the second. An empty
  // vmName in an export reads "hyperv: export operation failed: vmName is required".
  std::vector<Error> causes{sentinel};
  if (cause) causes.push_back(cause);
  return Error::Wrapped(sentinel.message() + ": " + text, std::move(causes));
}

bool isAbsLocal(const std::string& path) {
#ifdef _WIN32
  return winpath::isAbs(path);
#else
  // The empty test has to come first, since front() on an empty string is undefined.
  return !path.empty() && path.front() == '/';
#endif
}

// The folder Export-VM writes a VM into must be one element below the export
// path: a name that is a path of its own would point the size count and the
// snapshot's export root elsewhere.
Error checkFolderName(const std::string& vmName) {
  // Both separators are refused on every platform. A name of "." would make the measured folder
  // the export path itself, and ".." its parent. Dots inside a longer name, as in "a..b", pass.
  if (vmName == "." || vmName == ".." || vmName.find_first_of("/\\") != std::string::npos) {
    return errorf("vmName {} cannot name a folder", quote(vmName));
  }
  return Error();
}

// Only the last extension counts, in any letter case: "Disk.VHDX" is a disk file, while
// "disk.vhdx.tmp" and a name without a dot are not.
bool isDiskFile(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = asciiLower(std::string_view(name).substr(dot));
  return ext == ".vhd" || ext == ".vhdx" || ext == ".avhd" || ext == ".avhdx";
}

// Adds to the caller's running total while it descends, so one DirSize serves the whole tree. A
// folder that can't be read adds nothing and does not stop the walk.
void walkSizes(const std::string& folder, DirSize& total) {
  auto entries = platform::readDir(folder);
  if (!entries.ok()) return;
  for (const auto& e : *entries) {
    std::string path = joinLocalPath({folder, e.name});
    // Links are dropped before the folder test, so a link to a folder is never entered. Following
    // one could count data outside the export or loop back into a parent.
    if (e.is_link) continue;
    if (e.is_dir) {
      walkSizes(path, total);
      continue;
    }
    auto st = platform::statNoFollow(path);
    // The entry may have changed since the listing, so its kind is read again without following
    // links, and only regular files add to the size.
    if (!st.ok() || st->kind != platform::EntryInfo::Kind::File) continue;
    total.bytes += st->size;
    if (isDiskFile(e.name)) total.disks++;
  }
}

// The sub-folders of `folder` (links left out), in lexical order.
std::vector<std::string> subFolders(const std::string& folder) {
  std::vector<std::string> out;
  auto entries = platform::readDir(folder);
  if (!entries.ok()) return out;
  for (const auto& e : *entries) {
    if (e.is_dir && !e.is_link) out.push_back(e.name);
  }
  return out;
}

// The first file (lexically) in `folder` whose name ends with `suffix`.
std::optional<std::string> firstWithSuffix(const std::string& folder, std::string_view suffix) {
  // Nothing is sorted here, so the lexical order promised above rests on the order in which
  // readDir returns its entries.
  auto entries = platform::readDir(folder);
  if (!entries.ok()) return std::nullopt;
  for (const auto& e : *entries) {
    if (e.is_dir || e.is_link) continue;
    // The strict size comparison skips a file named just ".vmcx", which has no stem. The match is
    // case-sensitive, so "VM.VMCX" is not found by ".vmcx".
    if (e.name.size() > suffix.size() && e.name.ends_with(suffix)) {
      return joinLocalPath({folder, e.name});
    }
  }
  return std::nullopt;
}

// Gives the template for an action, or null for an unknown one. Each template takes the VM name
// first and the checkpoint name second, and ManageCheckpoint fills them in that order. They are
// fmt format strings, so a literal brace in a new template must be doubled.
const char* checkpointScript(const std::string& action) {
  if (action == "create") return "Checkpoint-VM -Name '{}' -SnapshotName '{}'";
  if (action == "apply") return "Restore-VMSnapshot -VMName '{}' -Name '{}' -Confirm:$false";
  if (action == "delete") return "Remove-VMSnapshot -VMName '{}' -Name '{}'";
  return nullptr;
}

// Gives the template for a target state, or null for an unknown one; the single slot is the VM
// name. "stop" asks the guest to shut down, whereas "force_stop" turns the VM off like pulling the
// plug and can lose unsaved guest data. "resume" continues a paused VM, and "start" boots one or
// brings it back from a saved state.
const char* stateScript(const std::string& state) {
  if (state == "save") return "Save-VM -Name '{}'";
  if (state == "stop") return "Stop-VM -Name '{}' -Force:$false";
  if (state == "pause") return "Suspend-VM -Name '{}'";
  if (state == "start") return "Start-VM -Name '{}'";
  if (state == "resume") return "Resume-VM -Name '{}'";
  if (state == "force_stop") return "Stop-VM -Name '{}' -Force -TurnOff";
  return nullptr;
}

}  // namespace

Json toJson(const BackupResult& r) {
  Json j;
  j["vmName"] = r.VMName;
  j["vmId"] = r.VMID;
  j["backupType"] = r.BackupType;
  j["consistencyType"] = r.ConsistencyType;
  j["exportPath"] = r.ExportPath;
  j["sizeBytes"] = r.SizeBytes;
  j["vhdCount"] = r.VHDCount;
  j["durationMs"] = r.DurationMs;
  // Optional keys are absent rather than empty, so a reader has to test for them. An empty vmId is
  // still written.
  if (!r.RCTReference.empty()) j["rctReference"] = r.RCTReference;
  if (!r.Warnings.empty()) j["warnings"] = r.Warnings;
  return j;
}

Json toJson(const CheckpointResult& r) {
  Json j;
  j["action"] = r.Action;
  j["checkpointId"] = r.CheckpointID;
  j["vmName"] = r.VMName;
  j["status"] = r.Status;
  if (!r.Error.empty()) j["error"] = r.Error;
  return j;
}

Json toJson(const VMStateResult& r) {
  Json j;
  j["vmName"] = r.VMName;
  j["state"] = r.State;
  j["status"] = r.Status;
  if (!r.Error.empty()) j["error"] = r.Error;
  return j;
}

Json toJson(const RestoreResult& r) {
  Json j;
  j["vmName"] = r.VMName;
  j["newVmId"] = r.NewVMID;
  j["status"] = r.Status;
  j["durationMs"] = r.DurationMs;
  if (!r.Error.empty()) j["error"] = r.Error;
  return j;
}

Error validateBackupPath(const std::string& path) {
  std::string cleaned = cleanLocalPath(path);
  // The search is for the two characters anywhere, not for a whole path element, so a folder such
  // as "v1..v2" is refused too. Both messages quote the path as the caller gave it, not the
  // cleaned form.
  if (cleaned.find("..") != std::string::npos) {
    return errorf("path traversal not allowed: {}", path);
  }
  if (!isAbsLocal(cleaned)) return errorf("backup path must be absolute: {}", path);
  return Error();
}

DirSize calcDirSize(const std::string& folder) {
  DirSize total;
  walkSizes(folder, total);
  return total;
}

Result<std::string> findVMConfig(const std::string& folder) {
  const std::string vmFolder = "Virtual Machines";
  for (std::string_view suffix : {".vmcx", ".xml"}) {
    if (auto hit = firstWithSuffix(joinLocalPath({folder, vmFolder}), suffix)) return *hit;
  }
  // Tried only when the folder itself has no match. The suffix loop is the outer one, so a .vmcx
  // in any sub-folder beats an .xml in an earlier one: with a.xml below "A" and b.vmcx below "B",
  // the result is b.vmcx.
  const auto subs = subFolders(folder);
  for (std::string_view suffix : {".vmcx", ".xml"}) {
    for (const auto& sub : subs) {
      if (auto hit = firstWithSuffix(joinLocalPath({folder, sub, vmFolder}), suffix)) return *hit;
    }
  }
  return errorf("no VM configuration file found in {}", folder);
}

Result<BackupResult> ExportVM(const std::string& vmName, const std::string& exportPath,
                              const std::string& consistencyType, const ScriptRunner& run) {
  const auto start = Clock::now();
  if (vmName.empty()) return sentinelError(kErrExportFailed, "vmName is required");
  if (exportPath.empty()) return sentinelError(kErrExportFailed, "exportPath is required");
  // Only the message is taken over from these checks, so the resulting error has the export
  // sentinel as its sole cause.
  if (Error e = checkSelectorName("vmName", vmName)) {
    return sentinelError(kErrExportFailed, e.message());
  }
  if (Error e = checkFolderName(vmName)) return sentinelError(kErrExportFailed, e.message());
  if (Error e = checkScriptValue("exportPath", exportPath)) {
    return sentinelError(kErrExportFailed, e.message());
  }
  if (Error e = validateBackupPath(exportPath)) {
    return sentinelError(kErrExportFailed, e.message());
  }
  {
    std::error_code ec;
    bool made = fs::create_directories(platform::fsPath(exportPath), ec);
    if (ec) {
      return sentinelError(
          kErrExportFailed,
          fmt::format("failed to create export path: mkdir {}: {}", exportPath, ec.message()));
    }
    // create_directories returns true only when it made the folder, so one that was already there
    // keeps its permissions. The mode goes to the last folder of the path, not to parents created
    // along with it, and a failure to set it does not stop the export.
    if (made) {
      fs::permissions(platform::fsPath(exportPath), static_cast<fs::perms>(0750),
                      fs::perm_options::replace, ec);
    }
  }

  // Escaped once for the scripts below. getVMID is handed the plain vmName instead, as are the log
  // lines and the result.
  const std::string name = escapePSString(vmName);
  // The comparison is exact. Any other value, even "Crash" or an empty one, exports without saving
  // the VM first and is copied into the result unchanged.
  const bool crash = consistencyType == "crash";
  if (crash) {
    log::Info("hyperv: saving VM state for crash-consistent backup", {{"vm", vmName}});
    // Saving must come before the export, so that the files hold one frozen moment of the VM. If
    // it fails, no export is tried.
    if (auto saved = run(fmt::format("Save-VM -Name '{}'", name)); !saved.ok()) {
      return sentinelError(kErrExportFailed, "failed to save VM state: " + saved.error().message(),
                           saved.error());
    }
  }

  log::Info("hyperv: exporting VM",
            {{"vm", vmName}, {"path", exportPath}, {"consistency", consistencyType}});
  if (auto exported =
          run(fmt::format("Export-VM -Name '{}' -Path '{}'", name, escapePSString(exportPath)));
      !exported.ok()) {
    return sentinelError(kErrExportFailed, exported.error().message(), exported.error());
  }

  BackupResult result;
  if (crash) {
    log::Info("hyperv: restarting VM after crash-consistent export", {{"vm", vmName}});
    // By now the export is on disk, so a failed restart becomes a warning in a successful result.
    // Callers have to look at Warnings to learn that the VM may still be down.
    if (auto started = run(fmt::format("Start-VM -Name '{}'", name)); !started.ok()) {
      std::string warning = fmt::format("failed to restart VM {} after export: {}", quote(vmName),
                                        started.error().message());
      log::Warn("hyperv: " + warning);
      result.Warnings.push_back(std::move(warning));
    }
  }

  result.VMName = vmName;
  result.BackupType = "full";
  result.ConsistencyType = consistencyType;
  // Only the VM's own folder is measured, so other exports under the same path don't count. This
  // relies on checkFolderName having kept the name to a single path element.
  result.ExportPath = joinLocalPath({exportPath, vmName});
  DirSize size = calcDirSize(result.ExportPath);
  result.SizeBytes = size.bytes;
  result.VHDCount = size.disks;
  result.VMID = getVMID(vmName, run);
  result.DurationMs = msSince(start);
  log::Info("hyperv: export completed",
            {{"vm", vmName}, {"sizeBytes", result.SizeBytes}, {"durationMs", result.DurationMs}});
  return result;
}

CheckpointOutcome ManageCheckpoint(const std::string& vmName, const std::string& action,
                                   const std::string& checkpointName, const ScriptRunner& run) {
  if (vmName.empty())
    return {std::nullopt, sentinelError(kErrCheckpointFailed, "vmName is required")};
  std::string checkpoint = checkpointName;
  // This test runs before the action is looked up, so an unknown action without a checkpoint name
  // is reported as a missing name, not as an unsupported action.
  if (checkpoint.empty() && action != "create") {
    return {std::nullopt,
            sentinelError(kErrCheckpointFailed, "checkpointName is required for " + action)};
  }
  if (checkpoint.empty()) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    // The default name is the Unix time in whole seconds, for example "orvane-1700000000". Two
    // unnamed checkpoints created within the same second get the same name.
    checkpoint = fmt::format("orvane-{}", secs);
  }
  const char* script = checkpointScript(action);
  if (!script) {
    return {std::nullopt,
            sentinelError(kErrCheckpointFailed,
                          fmt::format("unsupported action {} (must be create, delete, or apply)",
                                      quote(action)))};
  }
  // Apply and delete select the checkpoint by a pattern; create names a new
  // one, where every character stands for itself.
  Error bad = checkSelectorName("vmName", vmName);
  if (!bad) {
    bad = action == "create" ? checkScriptValue("checkpointName", checkpoint)
                             : checkSelectorName("checkpointName", checkpoint);
  }
  if (bad) return {std::nullopt, sentinelError(kErrCheckpointFailed, bad.message())};

  log::Info("hyperv: managing checkpoint",
            {{"vm", vmName}, {"action", action}, {"checkpoint", checkpoint}});
  // The fields are filled by position and all are strings, so reordering CheckpointResult would
  // compile and silently mix them up. The generated name is reported here, which is how a caller
  // that gave none learns it.
  CheckpointResult result{action, checkpoint, vmName, "completed", ""};
  auto out =
      run(fmt::format(fmt::runtime(script), escapePSString(vmName), escapePSString(checkpoint)));
  if (!out.ok()) {
    result.Status = "failed";
    result.Error = out.error().message();
    // From here on a result goes with the error, while the refusals above return none. An empty
    // result therefore means that no script was run.
    return {result, sentinelError(kErrCheckpointFailed, out.error().message(), out.error())};
  }
  log::Info("hyperv: checkpoint operation completed", {{"vm", vmName}, {"action", action}});
  return {result, Error()};
}

VMStateOutcome ChangeVMState(const std::string& vmName, const std::string& targetState,
                             const ScriptRunner& run) {
  if (vmName.empty()) return {std::nullopt, Error::New("vmName is required")};
  const char* script = stateScript(targetState);
  if (!script) return {std::nullopt, errorf("unsupported target state: {}", targetState)};
  if (Error bad = checkSelectorName("vmName", vmName)) return {std::nullopt, bad};

  log::Info("hyperv: changing VM state", {{"vm", vmName}, {"targetState", targetState}});
  // Also filled by position. State holds what was asked for; the VM's actual state is not queried
  // afterwards.
  VMStateResult result{vmName, targetState, "completed", ""};
  auto out = run(fmt::format(fmt::runtime(script), escapePSString(vmName)));
  if (!out.ok()) {
    result.Status = "failed";
    result.Error = out.error().message();
    return {result, out.error()};
  }
  return {result, Error()};
}

Result<RestoreResult> ImportVM(const std::string& exportPath, const std::string& vmName,
                               bool generateNewID, const ScriptRunner& run) {
  const auto start = Clock::now();
  if (exportPath.empty()) return sentinelError(kErrImportFailed, "exportPath is required");
  // The new name is looked up by -Name afterwards, so it must not be a
  // pattern either.
  if (!vmName.empty()) {
    if (Error e = checkSelectorName("vmName", vmName)) {
      return sentinelError(kErrImportFailed, e.message());
    }
  }
  // The search doubles as the check that exportPath holds an export. An unreadable or missing
  // folder ends in the same "not found" error as an empty one.
  auto config = findVMConfig(exportPath);
  if (!config.ok())
    return sentinelError(kErrImportFailed, config.error().message(), config.error());
  // The path contains a file name read from disk, which no earlier check has seen. Checking the
  // full path covers exportPath too, as it is the leading part.
  if (Error e = checkScriptValue("configuration path", *config)) {
    return sentinelError(kErrImportFailed, e.message());
  }

  log::Info("hyperv: importing VM",
            {{"config", *config}, {"vmName", vmName}, {"generateNewId", generateNewID}});
  // With -Copy the VM gets its own files, and the export stays usable for another import.
  std::string script = fmt::format("Import-VM -Path '{}' -Copy", escapePSString(*config));
  if (generateNewID) script += " -GenerateNewId";
  if (auto out = run(script); !out.ok()) {
    return sentinelError(kErrImportFailed, out.error().message(), out.error());
  }

  RestoreResult result;
  result.VMName = vmName;
  result.Status = "completed";
  if (!vmName.empty()) {
    // The import's output is not read; the script picks the VM with the latest CreationTime as the
    // one to rename. A failure here is only logged and the status stays "completed", since the
    // import itself has succeeded.
    auto renamed =
        run(fmt::format("Get-VM | Sort-Object CreationTime -Descending | Select-Object -First 1 | "
                        "Rename-VM -NewName '{}'",
                        escapePSString(vmName)));
    if (!renamed.ok()) {
      log::Warn("hyperv: failed to rename imported VM",
                {{"vmName", vmName}, {"error", renamed.error()}});
    }
    // Looked up by the new name, so without a requested name NewVMID stays empty.
    result.NewVMID = getVMID(vmName, run);
  }
  result.DurationMs = msSince(start);
  log::Info("hyperv: import completed", {{"vmName", vmName}, {"durationMs", result.DurationMs}});
  return result;
}

}  // namespace orvane::hyperv
