#include "hyperv/discovery.h"

#include <fmt/format.h>

#include "core/ascii.h"
#include "hyperv/psjson.h"
#include "log/log.h"

namespace orvane::hyperv {

namespace {

struct PsVM {
  std::string Name, Id, Notes;
  int64_t State = 0, Generation = 0, MemoryAssigned = 0, ProcessorCount = 0, ReplicationMode = 0;
};

Error decodeVM(const Json& o, PsVM& vm) {
  const char* r = "psVMPayload";
  for (const Error& e : {psjson::text(o, r, "Name", vm.Name), psjson::text(o, r, "Id", vm.Id),
                         psjson::integer(o, r, "State", vm.State),
                         psjson::integer(o, r, "Generation", vm.Generation),
                         psjson::integer(o, r, "MemoryAssigned", vm.MemoryAssigned),
                         psjson::integer(o, r, "ProcessorCount", vm.ProcessorCount),
                         psjson::text(o, r, "Notes", vm.Notes),
                         psjson::integer(o, r, "ReplicationMode", vm.ReplicationMode)}) {
    if (e) return e;
  }
  return Error();
}

struct PsVHD {
  std::string Path;
};

Error decodeVHD(const Json& o, PsVHD& d) { return psjson::text(o, "psVHDPayload", "Path", d.Path); }

Error decodeCheckpoint(const Json& o, Checkpoint& c) {
  const char* r = "psCheckpointPayload";
  for (const Error& e : {psjson::text(o, r, "Id", c.ID), psjson::text(o, r, "Name", c.Name),
                         psjson::text(o, r, "CreationTime", c.CreatedAt),
                         psjson::text(o, r, "ParentSnapshotId", c.ParentID)}) {
    if (e) return e;
  }
  return Error();
}

bool blank(const std::string& s) { return psjson::trimSpace(s).empty(); }

}  // namespace

Json toJson(const VHDInfo& v) {
  Json j;
  j["path"] = v.Path;
  j["sizeGb"] = v.SizeGB;
  j["type"] = v.Type;
  return j;
}

Json toJson(const Checkpoint& c) {
  Json j;
  j["id"] = c.ID;
  j["name"] = c.Name;
  j["createdAt"] = c.CreatedAt;
  if (!c.ParentID.empty()) j["parentId"] = c.ParentID;
  return j;
}

Json toJson(const HyperVVM& vm) {
  Json j;
  j["id"] = vm.ID;
  j["name"] = vm.Name;
  j["state"] = vm.State;
  j["generation"] = vm.Generation;
  j["memoryMb"] = vm.MemoryMB;
  j["processorCount"] = vm.ProcessorCount;
  if (vm.VHDPaths.empty()) {
    j["vhdPaths"] = nullptr;
  } else {
    Json disks = Json::array();
    for (const auto& d : vm.VHDPaths) disks.push_back(toJson(d));
    j["vhdPaths"] = std::move(disks);
  }
  j["rctEnabled"] = vm.RCTEnabled;
  j["hasPassthrough"] = vm.HasPassthrough;
  if (vm.Checkpoints.empty()) {
    j["checkpoints"] = nullptr;
  } else {
    Json cps = Json::array();
    for (const auto& c : vm.Checkpoints) cps.push_back(toJson(c));
    j["checkpoints"] = std::move(cps);
  }
  if (!vm.Notes.empty()) j["notes"] = vm.Notes;
  return j;
}

std::string vmStateString(int64_t state) {
  switch (state) {
    case 2: return "Running";
    case 3: return "Off";
    case 6: return "Saved";
    case 9: return "Paused";
    default: return fmt::format("Unknown({})", state);
  }
}

std::string vhdType(std::string_view path) {
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return "vhdx";
  if (path.find_first_of("/\\", dot) != std::string_view::npos) return "vhdx";
  return asciiLower(path.substr(dot)) == ".vhd" ? "vhd" : "vhdx";
}

Result<std::vector<HyperVVM>> DiscoverVMs(const ScriptRunner& run) {
  auto out =
      run("Get-VM | Select-Object "
          "Name,Id,State,Generation,MemoryAssigned,ProcessorCount,Notes,ReplicationMode | "
          "ConvertTo-Json -Compress");
  if (!out.ok()) {
    return Error::Wrapped(kErrPowerShellFailed.message() + ": " + out.error().message(),
                          {kErrPowerShellFailed, out.error()});
  }
  std::vector<HyperVVM> vms;
  if (blank(*out)) return vms;
  auto doc = parseJson(*out);
  if (!doc.ok())
    return wrapf(doc.error(), "failed to parse Get-VM output: {}", doc.error().message());
  auto read = psjson::readList<PsVM>(*doc, "psVMPayload", decodeVM);
  if (!read.ok()) {
    return wrapf(read.arrayErr, "failed to parse VM list: {}", read.arrayErr.message());
  }
  for (const auto& p : read.items) {
    HyperVVM vm;
    vm.ID = p.Id;
    vm.Name = p.Name;
    vm.State = vmStateString(p.State);
    vm.Generation = p.Generation;
    vm.MemoryMB = p.MemoryAssigned / (int64_t{1024} * 1024);
    vm.ProcessorCount = p.ProcessorCount;
    vm.Notes = p.Notes;
    vm.RCTEnabled = p.ReplicationMode != 0;
    auto disks = discoverVHDs(vm.Name, run);
    vm.VHDPaths = std::move(disks.disks);
    vm.HasPassthrough = disks.passthrough;
    vm.Checkpoints = discoverCheckpoints(vm.Name, run);
    vms.push_back(std::move(vm));
  }
  log::Info("hyperv: discovered VMs", {{"count", static_cast<int64_t>(vms.size())}});
  return vms;
}

VHDDiscovery discoverVHDs(const std::string& vmName, const ScriptRunner& run) {
  VHDDiscovery result;
  auto out = run(fmt::format(
      "Get-VMHardDiskDrive -VMName '{}' | Select-Object Path | ConvertTo-Json -Compress",
      escapePSString(vmName)));
  if (!out.ok()) {
    log::Warn("hyperv: failed to get VHD info", {{"vm", vmName}, {"error", out.error()}});
    return result;
  }
  if (blank(*out)) return result;
  auto doc = parseJson(*out);
  if (!doc.ok()) {
    log::Warn("hyperv: failed to parse VHD JSON", {{"vm", vmName}, {"error", doc.error()}});
    return result;
  }
  auto read = psjson::readList<PsVHD>(*doc, "psVHDPayload", decodeVHD);
  if (!read.ok()) {
    log::Warn("hyperv: failed to parse VHD info", {{"vm", vmName}, {"error", read.objectErr}});
    return result;
  }
  for (const auto& d : read.items) {
    if (d.Path.empty()) {
      result.passthrough = true;
      continue;
    }
    result.disks.push_back(VHDInfo{d.Path, 0, vhdType(d.Path)});
  }
  return result;
}

std::vector<Checkpoint> discoverCheckpoints(const std::string& vmName, const ScriptRunner& run) {
  auto out = run(fmt::format(
      "Get-VMSnapshot -VMName '{}' | Select-Object Id,Name,CreationTime,ParentSnapshotId | "
      "ConvertTo-Json -Compress",
      escapePSString(vmName)));
  if (!out.ok() || blank(*out)) return {};
  auto doc = parseJson(*out);
  if (!doc.ok()) {
    log::Warn("hyperv: failed to parse checkpoint JSON", {{"vm", vmName}, {"error", doc.error()}});
    return {};
  }
  auto read = psjson::readList<Checkpoint>(*doc, "psCheckpointPayload", decodeCheckpoint);
  if (!read.ok()) {
    log::Warn("hyperv: failed to parse checkpoint info",
              {{"vm", vmName}, {"error", read.objectErr}});
    return {};
  }
  return std::move(read.items);
}

std::string getVMID(const std::string& vmName, const ScriptRunner& run) {
  auto out = run(fmt::format("(Get-VM -Name '{}').Id.Guid", escapePSString(vmName)));
  if (!out.ok()) return {};
  return std::string(psjson::trimSpace(*out));
}

}  // namespace orvane::hyperv
