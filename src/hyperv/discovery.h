// Virtual machines of the local Hyper-V host, with their disks and
// checkpoints, as PowerShell's Hyper-V module reports them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "hyperv/powershell.h"

namespace orvane::hyperv {

struct VHDInfo {
  std::string Path;    // "path"
  int64_t SizeGB = 0;  // "sizeGb": discovery does not read disk sizes
  std::string Type;    // "type": "vhd" or "vhdx"
};

struct Checkpoint {
  std::string ID;         // "id"
  std::string Name;       // "name"
  std::string CreatedAt;  // "createdAt", as PowerShell printed it
  std::string ParentID;   // "parentId", left out when empty
};

struct HyperVVM {
  std::string ID;     // "id"
  std::string Name;   // "name"
  std::string State;  // "state", see vmStateString
  int64_t Generation = 0;
  int64_t MemoryMB = 0;  // "memoryMb": assigned memory in MiB, rounded down
  int64_t ProcessorCount = 0;
  std::vector<VHDInfo> VHDPaths;        // "vhdPaths": null when empty
  bool RCTEnabled = false;              // replication mode other than 0
  bool HasPassthrough = false;          // a disk without a file path
  std::vector<Checkpoint> Checkpoints;  // "checkpoints": null when empty
  std::string Notes;                    // "notes", left out when empty
};

Json toJson(const VHDInfo& v);
Json toJson(const Checkpoint& c);
Json toJson(const HyperVVM& vm);

// "Running", "Off", "Saved", "Paused", or "Unknown(n)".
std::string vmStateString(int64_t state);

// Every VM of the host in the order Get-VM prints them. Only the listing
// itself can fail; a VM whose disks or checkpoints cannot be read is
// reported without them.
Result<std::vector<HyperVVM>> DiscoverVMs(const ScriptRunner& run = runPS);

// The VM's disks and whether one of them is a pass-through disk.
struct VHDDiscovery {
  std::vector<VHDInfo> disks;
  bool passthrough = false;
};
VHDDiscovery discoverVHDs(const std::string& vmName, const ScriptRunner& run = runPS);
std::vector<Checkpoint> discoverCheckpoints(const std::string& vmName,
                                            const ScriptRunner& run = runPS);

// The VM's GUID; empty on any failure.
std::string getVMID(const std::string& vmName, const ScriptRunner& run = runPS);

// "vhd" for a path whose extension is ".vhd" in any case, else "vhdx".
std::string vhdType(std::string_view path);

}  // namespace orvane::hyperv
