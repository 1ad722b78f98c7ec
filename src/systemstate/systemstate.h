// Capture of a Windows machine's configuration state (registry hives, boot
// configuration, drivers, certificates, services, tasks, firewall, features,
// web-server configuration) and of its hardware profile, each through a
// Windows command-line tool run as a child process.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "platform/process.h"

namespace orvane::systemstate {

// How long one tool may run before it is ended and its step counts as failed.
inline constexpr std::chrono::minutes kDefaultToolTimeout{30};

struct Artifact {
  std::string Name;
  std::string Category;
  std::string Path;  // relative to the staging folder, forward slashes
  int64_t SizeBytes = 0;
};
Json toJson(const Artifact& a);

struct PartitionInfo {
  std::string Name;
  std::string MountPoint;
  std::string FSType;
  int64_t SizeBytes = 0;
  int64_t UsedBytes = 0;
  std::string Label;  // left out when empty
};

struct DiskInfo {
  std::string Name;
  int64_t SizeBytes = 0;
  std::string Model;                      // left out when empty
  std::vector<PartitionInfo> Partitions;  // left out when empty
};

struct NICInfo {
  std::string Name;
  std::string MACAddress;
  std::string Driver;  // left out when empty
};

struct HardwareProfile {
  std::string CPUModel;
  int64_t CPUCores = 0;
  int64_t TotalMemoryMB = 0;
  std::vector<DiskInfo> Disks;           // null when empty
  std::vector<NICInfo> NetworkAdapters;  // null when empty
  std::string BIOSVersion;               // left out when empty
  bool IsUEFI = false;
  std::string Motherboard;  // left out when empty
};
Json toJson(const HardwareProfile& p);

struct SystemStateManifest {
  std::string Platform = "windows";
  std::string OSVersion;
  std::string Hostname;
  SysTime CollectedAt{};
  std::vector<Artifact> Artifacts;
  std::optional<HardwareProfile> Hardware;  // "hardwareProfile", left out when absent
};
Json toJson(const SystemStateManifest& m);

// Reads a manifest written by toJson back, with the depth limit of
// parseJson. A member of the wrong type is an error naming it; unknown
// members are ignored, and so is the hardware profile, which nothing reads
// back.
Result<SystemStateManifest> parseSystemStateManifest(std::string_view text);

// One row of CSV output: column header -> cell.
using CSVRow = std::map<std::string, std::string>;

// Rows of wmic's CSV output: the first record that is not blank is the
// header (cells kept as read, leading white space removed); each later
// record maps header j to its cell j trimmed on both ends. Quoting is
// lenient, any run of carriage returns before a line feed ends the line,
// blank lines are skipped, and records may have any number of fields.
std::vector<CSVRow> allCSVRows(std::string_view text);

// Runs the tools of a collection: each within the time limit, and ended when
// the context is cancelled.
class ToolRunner {
 public:
  explicit ToolRunner(Context ctx = Context::Background(),
                      Clock::duration timeout = kDefaultToolTimeout)
      : ctx_(std::move(ctx)), timeout_(timeout) {}

  // Standard output only (`combined`: standard error mixed in). A tool
  // that cannot be started, exits with a non-zero code, outlives its time
  // limit or is stopped is an error; `output` still holds what it wrote.
  Error run(const std::vector<std::string>& argv, bool combined, std::string& output) const;

  const Context& ctx() const { return ctx_; }

 private:
  Context ctx_;
  Clock::duration timeout_;
};

// wmic with the words of `cls`, "get", the properties joined by ",", and
// "/format:csv"; its standard output.
Result<std::string> wmicCSV(const ToolRunner& tools, const std::string& cls,
                            const std::vector<std::string>& properties);

// The nine capture steps and the hardware queries.
class WindowsCollector {
 public:
  explicit WindowsCollector(ToolRunner tools = ToolRunner()) : tools_(std::move(tools)) {}

  // Runs the nine steps into `stagingDir`. With no artifact at all, the
  // manifest comes back with the "no artifacts" error.
  struct StateOutcome {
    SystemStateManifest manifest;
    Error err;
  };
  StateOutcome CollectState(const std::string& stagingDir) const;

  // Never fails: a query that fails leaves its fields empty.
  HardwareProfile CollectHardwareProfile() const;

  Result<std::vector<Artifact>> collectRegistry(const std::string& dir) const;
  Result<std::vector<Artifact>> collectBootConfig(const std::string& dir) const;
  Result<std::vector<Artifact>> collectDrivers(const std::string& dir) const;
  Result<std::vector<Artifact>> collectCertificates(const std::string& dir) const;
  Result<std::vector<Artifact>> collectServices(const std::string& dir) const;
  Result<std::vector<Artifact>> collectScheduledTasks(const std::string& dir) const;
  Result<std::vector<Artifact>> collectFirewall(const std::string& dir) const;
  Result<std::vector<Artifact>> collectFeatures(const std::string& dir) const;
  Result<std::vector<Artifact>> collectIIS(const std::string& dir) const;

 private:
  // CSV rows of one query: wmic, or Get-CimInstance through PowerShell
  // when wmic cannot be started (it is gone from current Windows images).
  Result<std::vector<CSVRow>> query(size_t index) const;
  std::string windowsVersion() const;

  ToolRunner tools_;
};

struct Collected {
  SystemStateManifest manifest;
  std::string stagingDir;
};

// Captures into a new owner-only folder "orvane-systemstate-*" in the
// temporary folder. On error the folder is gone.
Result<Collected> CollectSystemState(const ToolRunner& tools = ToolRunner());

HardwareProfile CollectHardwareOnly(const ToolRunner& tools = ToolRunner());

// True when `path` names a capture folder this program makes: a folder
// "orvane-systemstate-*" directly in the temporary folder, not a link.
bool isStagingDir(const std::string& path);

// Removes a capture folder that "system_state_collect" left for the agent;
// refuses every other path.
Error CleanupStagingDir(const std::string& path);

}  // namespace orvane::systemstate
