// A file snapshot of a Windows machine turned into a new Hyper-V VM: a new
// dynamic VHDX is created, partitioned, formatted and mounted, the
// snapshot's files are written onto it at their places on the system
// volume, Hyper-V drivers are injected, the disk is dismounted and a
// generation-2 VM is made from it. The disk, file and VM steps are shared
// with instant boot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "hyperv/powershell.h"
#include "platform/confined.h"
#include "snapshot/manifest_reader.h"
#include "storage/provider.h"

namespace orvane::hyperv {

struct VMRestoreFromBackupResult {
  std::string VMName;                 // "vmName", as requested
  std::string NewVMID;                // "newVmId": empty until the VM exists
  std::string VHDXPath;               // "vhdxPath"
  std::string Status = "failed";      // "status": "completed" only at the very end
  int64_t DurationMs = 0;             // "durationMs", set on success
  std::vector<std::string> Warnings;  // "warnings", left out when empty
  std::string Error;                  // "error", left out when empty
};

struct VMEstimate {
  int64_t RecommendedMemoryMB = 0;  // "recommendedMemoryMb"
  int RecommendedCPU = 0;           // "recommendedCpu"
  int64_t RequiredDiskGB = 0;       // "requiredDiskGb"
  std::string Platform;             // "platform"
  std::string OSVersion;            // "osVersion", always empty
};

Json toJson(const VMRestoreFromBackupResult& r);
Json toJson(const VMEstimate& e);

inline constexpr int64_t kDefaultVMMemoryMB = 4096;
inline constexpr int kDefaultVMCPUs = 2;
inline constexpr int64_t kDefaultVMDiskGB = 60;
inline constexpr int64_t kVMMiB = int64_t{1} << 20;
inline constexpr int64_t kVMGiB = int64_t{1} << 30;

// The sizes of a new VM, defaults applied.
struct VMSizes {
  int64_t diskGB = 0;
  int64_t memoryMB = 0;
  int cpus = 0;
};

// The checks restore-as-VM and instant boot make before anything else, each
// error prefixed with `op` ("vmrestore"): VM name, snapshot ID and provider
// are required; the name must be a file name of its own (checkVMName) and
// the ID one store folder; the sizes (defaults below 1) must fit 64 bits
// in bytes.
Result<VMSizes> checkVMRequest(const char* op, const std::string& vmName,
                               const std::string& snapshotID, bool haveProvider, int64_t memoryMB,
                               int cpuCount, int64_t diskSizeGB);

// How an operation's outcome ends badly: `fail` sets the result's error
// text to the error's; `cancelled` does so for a done context ("operation
// cancelled: ...") and says whether it was.
template <typename Outcome>
struct OutcomeEnds {
  Outcome& out;
  const Context& ctx;

  Outcome fail(const orvane::Error& e) {
    out.result.Error = e.message();
    out.err = e;
    return out;
  }
  bool cancelled() {
    orvane::Error e = ctx.err();
    if (!e) return false;
    out.result.Error = "operation cancelled: " + e.message();
    out.err = e;
    return true;
  }
};

// (phase, step, total steps)
using VMProgress = std::function<void(const std::string& phase, int step, int total)>;

// A snapshot's manifest in a temporary file, read entry by entry (the file
// is removed with the last copy of this handle).
class VMRestoreManifest {
 public:
  const snapshot::ManifestHeader& header() const { return file_->manifest->header(); }
  Error forEach(const std::function<Error(snapshot::SnapshotFile&&)>& fn) const {
    return file_->manifest->forEach(fn);
  }

 private:
  friend Result<VMRestoreManifest> downloadVMRestoreManifest(const std::string&,
                                                             storage::BackupProvider&);
  struct File {
    std::string path;
    std::optional<snapshot::ManifestFile> manifest;
    File() = default;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();
  };
  std::shared_ptr<File> file_;
};

// Downloads snapshots/ID/manifest.json into "vmrestore-manifest-*.json" in
// the temporary folder and checks it whole. Errors: "create temp: %w",
// "download manifest: %w", "decode manifest: %w"; an ID that is not one
// folder name is refused before anything is fetched.
Result<VMRestoreManifest> downloadVMRestoreManifest(const std::string& snapshotID,
                                                    storage::BackupProvider& provider);

// The longest VM name, in UTF-16 code units: the disk files' names add at
// most "-base.vhdx" (10 characters) to it, within Windows' 255 for a file
// name.
inline constexpr size_t kMaxVMNameUnits = 245;

// Refuses a VM name that cannot stand in a file name of its own: empty,
// "." or "..", longer than kMaxVMNameUnits, a path separator, a drive colon,
// a character Windows refuses in file names (<>"|?* and control characters),
// a wildcard that a cmdlet's -Name would expand, or a reserved device name
// (CON, NUL, COM1...).
Error checkVMName(std::string_view name);

// Makes a new folder "<prefix>*" in the temporary folder, readable by the
// current account alone; an existing entry is never reused.
Result<std::string> createPrivateWorkDir(const std::string& prefix);

// `folder` joined with `name` by this machine's rules.
std::string joinLocal(const std::string& folder, const std::string& name);

// Mounts the VHDX, gives it one GPT partition filling it, formats it NTFS
// ('OrvaneRestore') and returns the drive letter it got (A-Z).
Result<char> mountAndPartitionVHDX(const std::string& vhdxPath, const ScriptRunner& run = runPS);
Error dismountVHDX(const std::string& vhdxPath, const ScriptRunner& run = runPS);

// A mounted VHDX, dismounted (after `warning` is logged) on every way out
// until release().
class MountGuard {
 public:
  MountGuard(std::string vhdxPath, const ScriptRunner& run, std::string warning)
      : vhdxPath_(std::move(vhdxPath)), run_(run), warning_(std::move(warning)) {}
  ~MountGuard();
  MountGuard(const MountGuard&) = delete;
  MountGuard& operator=(const MountGuard&) = delete;
  void release() { mounted_ = false; }

 private:
  std::string vhdxPath_;
  const ScriptRunner& run_;
  std::string warning_;
  bool mounted_ = true;
};

// Where a manifest file goes below `root` (a local folder): the source path
// without its own volume (a drive letter and colon, or a UNC share) and the
// separators that follow, under the root. Empty when the rest would leave
// the root: ".." above it, a second drive or stream colon, a device path
// (\\?\, \\.\) or a reserved device name as a component.
std::string placeOnVolume(const std::string& root, const std::string& sourcePath);

// Writes snapshot files below a root folder: each is downloaded next to its
// place under a fresh name, checked against the manifest's digest, renamed
// into place (a link standing there is replaced, never written through)
// and given its modification time. Folders are made below the root without
// entering a link.
class VolumeWriter {
 public:
  explicit VolumeWriter(std::string root) : root_(std::move(root)) {}

  enum class Step { None, Mkdir, Download };
  struct Failure {
    Step step = Step::None;
    std::string dir;  // the folder, for Step::Mkdir
    Error err;
    explicit operator bool() const { return step != Step::None; }
  };
  Failure write(storage::BackupProvider& provider, const snapshot::SnapshotFile& f,
                const std::string& place);

 private:
  std::string root_;
  std::string parent_;
  std::optional<platform::ConfinedDir> dir_;
};

// Writes every manifest file onto the mounted volume at `volumeRoot`, in
// manifest order; returns one warning per file that was not written.
std::vector<std::string> restoreFilesToVolume(const VMRestoreManifest& manifest,
                                              storage::BackupProvider& provider,
                                              const std::string& volumeRoot);

// The host's Hyper-V guest drivers offered to dism.
extern const std::vector<std::string> kHostHyperVDrivers;

// Adds each existing host driver's folder to the offline image on drive
// `letter`; fine when one run succeeded or none was attempted.
Error injectHyperVDrivers(char letter, const ScriptRunner& run = runPS,
                          const std::vector<std::string>& hostDrivers = kHostHyperVDrivers);

// New-VM (generation 2) on the disk, then the processor count and a
// network switch (the given one, else the host's first), both best effort.
Error createAndConfigureVM(const std::string& vmName, const std::string& vhdxPath, int64_t memoryMB,
                           int cpuCount, const std::string& switchName,
                           const ScriptRunner& run = runPS);

struct VMRestoreOutcome {
  VMRestoreFromBackupResult result;
  orvane::Error err;
};

struct VMRestoreRequest {
  std::string snapshotID;
  std::string vmName;
  int64_t memoryMB = 0;
  int cpuCount = 0;
  int64_t diskSizeGB = 0;
  std::string switchName;
};

// The whole restore; the result is always filled. Cancellation is seen
// between the steps: the step that runs is waited for.
VMRestoreOutcome RestoreAsVM(const Context& ctx, const storage::ProviderPtr& provider,
                             const VMProgress& progress, const VMRestoreRequest& req,
                             const ScriptRunner& run = runPS);

// Resources for a VM made from the snapshot. Errors are the command's
// texts ("failed to download manifest: ...").
Result<VMEstimate> EstimateVMRestore(storage::BackupProvider& provider,
                                     const std::string& snapshotID);

}  // namespace orvane::hyperv
