/*
 * Drives PowerShell through a ScriptRunner to turn a snapshot into a VM, with RestoreAsVM as the
 * path that ties the helpers together. Failures of the manifest, disk and New-VM steps end the
 * run, while a file that cannot be written, a driver, the processor count or the network switch
 * costs only a warning. The disk has to be dismounted before the VM is made from it. On a failed
 * run the guards dismount first and then delete the work folder, so the order in which they are
 * declared matters.
 */
#include "hyperv/vm_restore.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <limits>
#include <system_error>

#include "core/ascii.h"
#include "core/names.h"
#include "core/quote.h"
#include "core/winpath.h"
#include "hyperv/discovery.h"
#include "hyperv/psjson.h"
#include "log/log.h"
#include "platform/dirs.h"
#include "platform/fspath.h"
#include "platform/platform.h"
#include "platform/sysinfo.h"
#include "platform/volume_root.h"
#include "snapshot/fileops.h"
#include "snapshot/restore.h"

namespace orvane::hyperv {

namespace fs = std::filesystem;
using snapshot::fileops::utf8;

namespace {

// Names that open a device in any folder, with or without an extension.
constexpr std::array<std::string_view, 24> kDeviceNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3",   "COM4",
    "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2",   "LPT3",
    "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9", "CONIN$", "CONOUT$"};

// Compares what stands before the first dot, without trailing spaces, ignoring case: "nul.tar.gz"
// gives "nul" and "CON .txt" gives "CON", so both match, while "CONSOLE" does not. A component
// that starts with a dot has an empty stem and matches nothing.
bool isDeviceName(std::string_view component) {
  std::string_view stem = component.substr(0, component.find('.'));
  while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) stem.remove_suffix(1);
  for (std::string_view d : kDeviceNames) {
    if (equalFold(stem, d)) return true;
  }
  return false;
}

// \\?\, \\.\ and \??\ (either separator): paths in the device namespace.
bool hasDevicePrefix(std::string_view p) {
  if (p.size() < 4 || !winpath::isSeparator(p[0]) || !winpath::isSeparator(p[3])) return false;
  // With two leading separators the third character decides: \\?\C: is a device path, whereas
  // \\s\share gets this far but has 's' there and stays an ordinary UNC path.
  if (winpath::isSeparator(p[1])) return p[2] == '?' || p[2] == '.';
  return p[1] == '?' && p[2] == '?';
}

// The name in UTF-16 code units, as Windows counts a file name's length
// (a byte that is not UTF-8 becomes one replacement character).
size_t utf16Units(std::string_view s) {
  size_t units = 0;
  for (size_t i = 0; i < s.size();) {
    bool valid = false;
    // decodeUtf8 moves `i` forward itself, so the loop has no step of its own. Code points from
    // 0x10000 up need a surrogate pair: an emoji counts as 2, an accented letter as 1.
    units += decodeUtf8(s, i, valid) >= 0x10000 ? 2 : 1;
  }
  return units;
}

// The first `n` code points of `s`.
std::string_view leadingCodePoints(std::string_view s, size_t n) {
  // Counting decoded code points rather than bytes keeps the cut from splitting a multi-byte
  // character. A text shorter than `n` comes back whole.
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    bool valid = false;
    (void)decodeUtf8(s, i, valid);
  }
  return s.substr(0, i);
}

// The steady clock keeps the duration right when the system time is changed during a long restore.
int64_t millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

}  // namespace

// Presence is tested before content, so a missing name is reported as "required" and not with
// checkVMName's own text for an empty one. The sizes returned are what later byte calculations
// rely on.
Result<VMSizes> checkVMRequest(const char* op, const std::string& vmName,
                               const std::string& snapshotID, bool haveProvider, int64_t memoryMB,
                               int cpuCount, int64_t diskSizeGB) {
  auto refuse = [op](const Error& e) { return wrap(op, e); };
  if (vmName.empty()) return refuse(Error::New("vmName is required"));
  if (snapshotID.empty()) return refuse(Error::New("snapshotId is required"));
  if (!haveProvider) return refuse(Error::New("backup provider is required"));
  // Outside input: the name becomes a file name and a cmdlet selector, the
  // ID a store folder.
  if (Error e = checkVMName(vmName)) return refuse(e);
  if (Error e = validateSnapshotID(snapshotID)) return refuse(e);
  VMSizes sizes;
  sizes.diskGB = diskSizeGB < 1 ? kDefaultVMDiskGB : diskSizeGB;
  sizes.memoryMB = memoryMB < 1 ? kDefaultVMMemoryMB : memoryMB;
  sizes.cpus = cpuCount < 1 ? kDefaultVMCPUs : cpuCount;
  // The limit is divided instead of the size being multiplied, because the product itself could
  // overflow. The largest disk accepted is 8589934591 GB; one more would be 2^63 bytes, just past
  // int64.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (sizes.diskGB > kMax / kVMGiB) {
    return refuse(errorf("diskSizeGb {} is too large", sizes.diskGB));
  }
  if (sizes.memoryMB > kMax / kVMMiB) {
    return refuse(errorf("memoryMb {} is too large", sizes.memoryMB));
  }
  return sizes;
}

Json toJson(const VMRestoreFromBackupResult& r) {
  Json j;
  j["vmName"] = r.VMName;
  j["newVmId"] = r.NewVMID;
  j["vhdxPath"] = r.VHDXPath;
  j["status"] = r.Status;
  j["durationMs"] = r.DurationMs;
  if (!r.Warnings.empty()) j["warnings"] = r.Warnings;
  if (!r.Error.empty()) j["error"] = r.Error;
  return j;
}

Json toJson(const VMEstimate& e) {
  Json j;
  j["recommendedMemoryMb"] = e.RecommendedMemoryMB;
  j["recommendedCpu"] = e.RecommendedCPU;
  j["requiredDiskGb"] = e.RequiredDiskGB;
  j["platform"] = e.Platform;
  j["osVersion"] = e.OSVersion;
  return j;
}

// The reader is closed first so that no handle it holds stands in the way of deleting the file. As
// a member it would otherwise be destroyed only after this body has run.
VMRestoreManifest::File::~File() {
  manifest.reset();
  if (!path.empty()) snapshot::fileops::removeQuietly(path);
}

Result<VMRestoreManifest> downloadVMRestoreManifest(const std::string& snapshotID,
                                                    storage::BackupProvider& provider) {
  // The ID names a folder of the store.
  if (Error e = validateSnapshotID(snapshotID)) return e;
  VMRestoreManifest out;
  out.file_ = std::make_shared<VMRestoreManifest::File>();
  std::string tmp = utf8(platform::uniqueTempName("", "vmrestore-manifest-*.json"));
  if (Error e = snapshot::fileops::createEmptyFile(tmp)) return wrap("create temp", e);
  // Set only once the file has been created, so a failed creation deletes nothing. From here on
  // every early return drops the last handle and with it the temporary file.
  out.file_->path = tmp;
  if (Error e = provider.Download(snapshot::manifestKey(snapshotID), tmp)) {
    return wrap("download manifest", e);
  }
  auto opened = snapshot::ManifestFile::Open(tmp);
  if (!opened.ok()) return wrap("decode manifest", opened.error());
  out.file_->manifest = std::move(*opened);
  return out;
}

// The order of the checks matters: NUL and length come before the messages that quote the whole
// name, and the wildcards * and ? are refused by checkSelectorName, which is why the character
// list further down leaves them out.
Error checkVMName(std::string_view name) {
  if (name.empty()) return Error::New("vmName is empty");
  if (Error e = checkScriptValue("vmName", name)) return e;
  // Before any message quotes the name: a long one is shown by its start.
  if (size_t units = utf16Units(name); units > kMaxVMNameUnits) {
    return errorf("vmName {}... is longer than {} characters: it names the VM's disk files",
                  quote(leadingCodePoints(name, 32)), kMaxVMNameUnits);
  }
  if (Error e = checkSelectorName("vmName", name)) return e;
  auto refuse = [&](std::string_view why) {
    return errorf("vmName {} {}: it names the VM's disk files", quote(name), why);
  };
  if (name == "." || name == "..") return refuse("is a relative folder name");
  for (char c : name) {
    // Where char is signed, bytes from 0x80 up are negative and would count as control characters;
    // the conversion lets UTF-8 names through.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return refuse("holds a control character");
    if (std::string_view("\\/:<>\"|").find(c) != std::string_view::npos) {
      return refuse("holds a character not allowed in file names (\\ / : < > \" |)");
    }
  }
  if (isDeviceName(name)) return refuse("is a reserved device name");
  return Error();
}

// Each attempt draws a new name, so a collision with an existing entry costs one try. After ten
// failures the error of the last one is returned.
Result<std::string> createPrivateWorkDir(const std::string& prefix) {
  Error made;
  for (int attempt = 0; attempt < 10; ++attempt) {
    // Built in two steps: GCC 12 warns wrongly about string + literal here.
    std::string pattern = prefix;
    pattern += '*';
    std::string dir = utf8(platform::uniqueTempName("", pattern));
    made = platform::makePrivateDir(dir);
    if (!made) return dir;
  }
  return made;
}

std::string joinLocal(const std::string& folder, const std::string& name) {
  return utf8(platform::fsPath(folder) / platform::fsPath(name));
}

// Stop mode makes a failing cmdlet end the script, so a disk that could not be initialized is not
// partitioned and no letter is printed for it. The letter is the script's last output, which the
// parsing below depends on.
Result<char> mountAndPartitionVHDX(const std::string& vhdxPath, const ScriptRunner& run) {
  std::string script = fmt::format(
      "\n$ErrorActionPreference = 'Stop'\n"
      "$disk = Mount-VHD -Path '{}' -PassThru | Get-Disk\n"
      "Initialize-Disk -Number $disk.Number -PartitionStyle GPT\n"
      "$part = New-Partition -DiskNumber $disk.Number -UseMaximumSize -AssignDriveLetter\n"
      "Format-Volume -Partition $part -FileSystem NTFS -NewFileSystemLabel 'OrvaneRestore' "
      "-Confirm:$false | Out-Null\n"
      "$part.DriveLetter\n",
      escapePSString(vhdxPath));
  auto out = run(script);
  if (!out.ok()) return wrap("mount/partition", out.error());
  std::string_view text = psjson::trimSpace(*out);
  if (text.empty()) return Error::New("no drive letter assigned after partitioning");
  // Only the last line counts, since warnings can come before the letter in the combined output.
  // "WARNING: x\r\nE\r\n" is trimmed, cut at the last line feed and trimmed again to "E".
  size_t nl = text.find_last_of('\n');
  std::string_view last = psjson::trimSpace(nl == std::string_view::npos ? text : text.substr(nl));
  // The letter goes into paths and scripts: nothing but A-Z is taken.
  char c = last.size() == 1 ? last[0] : '\0';
  char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  if (upper < 'A' || upper > 'Z') return errorf("unexpected drive letter: {}", quote(last));
  return upper;
}

// Works from the VHDX path alone, so it can also be called after a mount script that failed before
// giving a drive letter.
Error dismountVHDX(const std::string& vhdxPath, const ScriptRunner& run) {
  auto out = run(fmt::format("Dismount-VHD -Path '{}'", escapePSString(vhdxPath)));
  if (!out.ok()) return wrap("dismount VHDX", out.error());
  return Error();
}

// Example with root R: "C:/Users/a/../b.txt" becomes R\Users\b.txt, and "\\srv\share\d\f" becomes
// R\d\f. An empty result means refused, and the caller must not write the file.
std::string placeOnVolume(const std::string& root, const std::string& sourcePath) {
  // Slashes are turned into backslashes first, so all later tests deal with one separator. `rest`
  // and `parts` are views into `p`, which must stay unchanged until the path is built.
  std::string p = winpath::fromSlash(sourcePath);
  if (hasDevicePrefix(p)) return {};
  std::string_view rest(p);
  rest.remove_prefix(winpath::volumeName(p).size());
  while (!rest.empty() && rest.front() == '\\') rest.remove_prefix(1);
  // A colon left over is a second drive or an alternate data stream.
  if (rest.find(':') != std::string_view::npos) return {};

  // Folded component by component: ".." may not climb above the volume's
  // root (cleaning a drive path would silently drop it there).
  std::vector<std::string_view> parts;
  while (!rest.empty()) {
    size_t sep = rest.find('\\');
    std::string_view part = rest.substr(0, sep);
    // The last component has no separator after it, so everything is consumed and the loop ends.
    // Doubled separators give empty parts, which are skipped.
    rest.remove_prefix(sep == std::string_view::npos ? rest.size() : sep + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // In "C:\a\..\..\b" the first ".." removes "a" and the second finds nothing left to remove,
      // so the whole path is refused rather than placed at the root.
      if (parts.empty()) return {};
      parts.pop_back();
      continue;
    }
    // Checked before the component is stored, so "nul\..\x" is refused even though folding would
    // have removed "nul".
    if (isDeviceName(part)) return {};
    parts.push_back(part);
  }
  fs::path place = platform::fsPath(root);
  for (std::string_view part : parts) place /= platform::fsPath(std::string(part));
  return utf8(place.lexically_normal());
}

// Keeps the last parent folder open between calls, so a run of files from one folder opens it
// once. The writer therefore carries state, and `place` must lie below the root it was built with.
VolumeWriter::Failure VolumeWriter::write(storage::BackupProvider& provider,
                                          const snapshot::SnapshotFile& f,
                                          const std::string& place) {
  // The entry is checked before any folder is made for it.
  if (Error e = snapshot::checkEntryPaths(f)) return {Step::Download, "", e};
  fs::path target = platform::fsPath(place);
  std::string parent = utf8(target.parent_path());
  std::string name = utf8(target.filename());
  if (!dir_ || parent != parent_) {
    // Dropped before the new folder is opened: if that fails, `dir_` stays empty and the next call
    // tries again, even for the same parent, instead of writing into the previous folder.
    dir_.reset();
    auto slot = platform::openParentBelow(root_, place, true);
    if (!slot.ok()) return {Step::Mkdir, parent, slot.error()};
    dir_.emplace(std::move(slot->dir));
    parent_ = parent;
    name = slot->name;
  }
  // A fresh file of our own beside the target: whatever the download does
  // with its path, it cannot reach through a link planted at the target.
  if (Error e = snapshot::fileops::placeDownload(provider, f, *dir_, name)) {
    return {Step::Download, "", e};
  }
  return {};
}

// One bad entry does not stop the rest: the callback reports success whatever happened to the
// file, so three entries with one failure leave two files and one warning. An empty list means
// that every entry was written.
std::vector<std::string> restoreFilesToVolume(const VMRestoreManifest& manifest,
                                              storage::BackupProvider& provider,
                                              const std::string& volumeRoot) {
  std::vector<std::string> warnings;
  VolumeWriter writer(volumeRoot);
  Error walked = manifest.forEach([&](snapshot::SnapshotFile&& f) {
    std::string place = placeOnVolume(volumeRoot, f.SourcePath);
    if (place.empty()) {
      warnings.push_back("path traversal blocked: " + f.SourcePath);
      return Error();
    }
    auto failed = writer.write(provider, f, place);
    // A folder failure names the folder that could not be opened or made; other failures name the
    // file by its source path.
    if (failed.step == VolumeWriter::Step::Mkdir) {
      warnings.push_back(fmt::format("mkdir failed for {}: {}", failed.dir, failed.err.message()));
    } else if (failed) {
      warnings.push_back(
          fmt::format("restore failed for {}: {}", f.SourcePath, failed.err.message()));
    }
    return Error();
  });
  // A manifest that breaks off part-way adds one warning, and the files written before that point
  // stay.
  if (walked) warnings.push_back("read manifest: " + walked.message());
  return warnings;
}

const std::vector<std::string> kHostHyperVDrivers = {
    "C:\\Windows\\System32\\drivers\\vmbus.sys",
    "C:\\Windows\\System32\\drivers\\storvsc.sys",
    "C:\\Windows\\System32\\drivers\\netvsc.sys",
};

// Runs are counted so that one success hides the failures of the others. If all attempted runs
// fail, only the last error is returned.
Error injectHyperVDrivers(char letter, const ScriptRunner& run,
                          const std::vector<std::string>& hostDrivers) {
  int injected = 0;
  Error last;
  for (const auto& driver : hostDrivers) {
    std::error_code ec;
    fs::path file = platform::fsPath(driver);
    // The error_code form does not throw; a driver that cannot be looked up is treated like one
    // that is absent.
    if (!fs::exists(file, ec)) continue;
    std::string volume{letter, ':'};
    auto out = run(fmt::format("dism /Image:{} /Add-Driver /Driver:{} /ForceUnsigned",
                               escapePSString(volume), escapePSString(utf8(file.parent_path()))));
    if (out.ok()) {
      ++injected;
    } else {
      last = out.error();
    }
  }
  if (injected == 0 && last) return wrap("no drivers injected", last);
  return Error();
}

// `memoryMB` must already be within the bound set by checkVMRequest, or the product with kVMMiB
// overflows; 4096 MB becomes 4294967296 bytes.
Error createAndConfigureVM(const std::string& vmName, const std::string& vhdxPath, int64_t memoryMB,
                           int cpuCount, const std::string& switchName, const ScriptRunner& run) {
  std::string name = escapePSString(vmName);
  auto created =
      run(fmt::format("New-VM -Name '{}' -Generation 2 -MemoryStartupBytes {} -VHDPath '{}'", name,
                      memoryMB * kVMMiB, escapePSString(vhdxPath)));
  if (!created.ok()) return wrap("New-VM", created.error());

  // From here on the VM exists, so problems are logged and not returned. An error would make
  // RestoreAsVM delete the work folder that holds the new VM's disk.
  if (auto set = run(fmt::format("Set-VM -Name '{}' -ProcessorCount {}", name, cpuCount));
      !set.ok()) {
    log::Warn("vmrestore: failed to set CPU count", {{"error", set.error()}});
  }

  // `name` is already escaped and must not be escaped again; the switch name is escaped here,
  // whether it came from the request or from the host.
  auto connect = [&](const std::string& sw) {
    return run(fmt::format("Connect-VMNetworkAdapter -VMName '{}' -SwitchName '{}'", name,
                           escapePSString(sw)));
  };
  // A requested switch that cannot be connected is not replaced by the host's first one: the VM
  // stays without that connection.
  if (!switchName.empty()) {
    if (auto c = connect(switchName); !c.ok()) {
      log::Warn("vmrestore: failed to connect specified switch",
                {{"switch", switchName}, {"error", c.error()}});
    }
    return Error();
  }
  auto first = run("Get-VMSwitch | Select-Object -First 1 -ExpandProperty Name");
  if (!first.ok()) return Error();
  // The output ends in a line break, which would otherwise become part of the quoted switch name.
  std::string sw(psjson::trimSpace(*first));
  if (sw.empty()) return Error();
  if (auto c = connect(sw); !c.ok()) {
    log::Warn("vmrestore: failed to connect default switch",
              {{"switch", sw}, {"error", c.error()}});
  }
  return Error();
}

// The runner is held by reference and must outlive the guard. A destructor cannot report an error,
// so the result of the dismount is dropped.
MountGuard::~MountGuard() {
  if (!mounted_) return;
  log::Warn(warning_);
  (void)dismountVHDX(vhdxPath_, run_);
}

// Runs seven phases and returns at the first fatal error. Declaration order carries the cleanup:
// the manifest's temporary file, the folder remover and the mount guard end in reverse, so the
// disk is released before its folder is deleted.
VMRestoreOutcome RestoreAsVM(const Context& ctx, const storage::ProviderPtr& provider,
                             const VMProgress& progress, const VMRestoreRequest& req,
                             const ScriptRunner& run) {
  const auto start = std::chrono::steady_clock::now();
  VMRestoreOutcome out;
  VMRestoreFromBackupResult& r = out.result;
  r.VMName = req.vmName;

  auto sizes = checkVMRequest("vmrestore", req.vmName, req.snapshotID, provider != nullptr,
                              req.memoryMB, req.cpuCount, req.diskSizeGB);
  Error invalid = sizes.ok() ? checkScriptValue("switchName", req.switchName) : sizes.error();
  if (invalid) {
    // checkVMRequest has already put the prefix on its errors, so only the switch name's error
    // gets it here.
    out.err = sizes.ok() ? wrap("vmrestore", invalid) : invalid;
    return out;
  }
  const int64_t diskGB = sizes->diskGB;
  const int64_t memoryMB = sizes->memoryMB;
  const int cpus = sizes->cpus;
  OutcomeEnds<VMRestoreOutcome> ends{out, ctx};
  auto fail = [&](const Error& e) { return ends.fail(e); };
  auto cancelled = [&] { return ends.cancelled(); };
  // The callback may be empty. The total must stay equal to the number of the last phase.
  auto phase = [&](const char* name, int step) {
    if (progress) progress(name, step, 7);
  };

  phase("downloading_manifest", 1);
  log::Info("vmrestore: downloading snapshot manifest", {{"snapshotId", req.snapshotID}});
  auto manifest = downloadVMRestoreManifest(req.snapshotID, *provider);
  if (!manifest.ok()) return fail(wrap("vmrestore: download manifest", manifest.error()));
  log::Info("vmrestore: manifest downloaded", {{"files", manifest->header().FileCount}});

  phase("creating_vhdx", 2);
  auto workDir = createPrivateWorkDir("orvane-vmrestore-");
  if (!workDir.ok()) return fail(wrap("vmrestore: create work dir", workDir.error()));
  // Removed on every way out but success, after the disk is dismounted
  // (the guards end in the reverse order).
  struct WorkDirRemover {
    std::string dir;
    bool keep = false;
    ~WorkDirRemover() {
      if (!keep) (void)platform::removeAll(dir);
    }
  } remover{*workDir};
  // checkVMName has made sure that the name is a single path component, so the disk file cannot
  // land outside the work folder.
  r.VHDXPath = joinLocal(*workDir, req.vmName + ".vhdx");
  log::Info("vmrestore: creating VHDX", {{"path", r.VHDXPath}, {"sizeGB", diskGB}});
  // The product cannot overflow because checkVMRequest bounded it; the default of 60 GB gives
  // 64424509440 bytes. A dynamic disk grows as data is written, so this is its limit and not the
  // space it takes at once.
  if (auto made = run(fmt::format("New-VHD -Path '{}' -SizeBytes {} -Dynamic",
                                  escapePSString(r.VHDXPath), diskGB * kVMGiB));
      !made.ok()) {
    return fail(wrap("vmrestore: create VHDX", made.error()));
  }

  phase("mounting_vhdx", 3);
  if (cancelled()) return out;
  log::Info("vmrestore: mounting and partitioning VHDX");
  auto letter = mountAndPartitionVHDX(r.VHDXPath, run);
  // The script may have failed after Mount-VHD had attached the disk, and no guard exists yet, so
  // the dismount is done by hand before the folder is removed.
  if (!letter.ok()) {
    (void)dismountVHDX(r.VHDXPath, run);
    return fail(wrap("vmrestore: mount/partition", letter.error()));
  }
  // Declared after the remover so that it ends first, and before the volume root is looked up so
  // that a failure there dismounts too.
  MountGuard mounted(r.VHDXPath, run, "vmrestore: cleaning up mounted VHDX due to failure");
  auto volumeRoot = platform::volumeRootPath(*letter);
  if (!volumeRoot.ok()) return fail(wrap("vmrestore: mount/partition", volumeRoot.error()));
  log::Info("vmrestore: VHDX mounted", {{"drive", std::string{*letter, ':', '\\'}}});

  phase("restoring_files", 4);
  if (cancelled()) return out;
  log::Info("vmrestore: restoring files to volume",
            {{"target", *volumeRoot}, {"files", manifest->header().FileCount}});
  r.Warnings = restoreFilesToVolume(*manifest, *provider, *volumeRoot);

  phase("injecting_drivers", 5);
  if (cancelled()) return out;
  log::Info("vmrestore: injecting Hyper-V drivers");
  if (Error e = injectHyperVDrivers(*letter, run)) {
    std::string warning = "driver injection failed: " + e.message();
    log::Warn("vmrestore: " + warning);
    r.Warnings.push_back(std::move(warning));
  }

  phase("dismounting_vhdx", 6);
  log::Info("vmrestore: dismounting VHDX");
  // If this fails the guard is still armed and tries once more on the way out; it is released only
  // after a successful dismount.
  if (Error e = dismountVHDX(r.VHDXPath, run)) return fail(wrap("vmrestore: dismount VHDX", e));
  mounted.release();

  phase("creating_vm", 7);
  // The last point at which cancelling is possible. Once New-VM has run the context is not asked
  // again, so a late cancel cannot remove the disk of a VM that was just made.
  if (cancelled()) return out;
  log::Info("vmrestore: creating VM",
            {{"name", req.vmName}, {"memoryMB", memoryMB}, {"cpus", cpus}});
  if (Error e = createAndConfigureVM(req.vmName, r.VHDXPath, memoryMB, cpus, req.switchName, run)) {
    return fail(wrap("vmrestore: create VM", e));
  }

  r.NewVMID = getVMID(req.vmName, run);
  r.Status = "completed";
  r.DurationMs = millisSince(start);
  // The VM runs from the VHDX inside the work folder, so the folder has to outlive this call from
  // now on.
  remover.keep = true;
  log::Info("vmrestore: VM restore completed",
            {{"vmName", req.vmName}, {"vmId", r.NewVMID}, {"durationMs", r.DurationMs}});
  return out;
}

// Needs only the manifest's header, not its entries. Causes are flattened into the message text
// instead of being wrapped.
Result<VMEstimate> EstimateVMRestore(storage::BackupProvider& provider,
                                     const std::string& snapshotID) {
  if (Error e = validateSnapshotID(snapshotID)) return e;
  std::string tmp = utf8(platform::uniqueTempName("", "manifest-*.json"));
  if (Error e = snapshot::fileops::createEmptyFile(tmp)) {
    return Error::New("failed to create temp file: " + e.message());
  }
  // Created once the temporary file exists and before the manifest is opened, so the reader is
  // destroyed first and the file is deleted after it.
  struct Remover {
    std::string path;
    ~Remover() { snapshot::fileops::removeQuietly(path); }
  } remover{tmp};
  if (Error e = provider.Download(snapshot::manifestKey(snapshotID), tmp)) {
    return Error::New("failed to download manifest: " + e.message());
  }
  auto manifest = snapshot::ManifestFile::Open(tmp);
  if (!manifest.ok()) return Error::New("failed to parse manifest: " + manifest.error().message());
  // Whole GiB, rounded down: a snapshot of 24.9 GiB counts as 24.
  int64_t sizeGB = manifest->header().Size / kVMGiB;
  VMEstimate e;
  e.RecommendedMemoryMB = 4096;
  e.RecommendedCPU = 2;
  // Twice the data but at least 50 GB: 24 gives 50, 25 also gives 50 and 40 gives 80, so the two
  // branches meet without a jump.
  e.RequiredDiskGB = sizeGB < 25 ? 50 : 2 * sizeGB;
  e.Platform = "windows";
  return e;
}

}  // namespace orvane::hyperv
