// Export, checkpoints, run-state changes and import of Hyper-V VMs, each a
// short PowerShell script with every spliced value quoted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "hyperv/powershell.h"

namespace orvane::hyperv {

extern const Error kErrExportFailed;      // "hyperv: export operation failed"
extern const Error kErrImportFailed;      // "hyperv: import operation failed"
extern const Error kErrCheckpointFailed;  // "hyperv: checkpoint operation failed"

struct BackupResult {
  std::string VMName;                 // "vmName", as requested
  std::string VMID;                   // "vmId", empty when the query failed
  std::string BackupType;             // "backupType": "full"
  std::string ConsistencyType;        // "consistencyType", as requested
  std::string ExportPath;             // "exportPath": export path joined with the VM name
  int64_t SizeBytes = 0;              // "sizeBytes"
  int64_t VHDCount = 0;               // "vhdCount"
  int64_t DurationMs = 0;             // "durationMs"
  std::string RCTReference;           // "rctReference", left out when empty
  std::vector<std::string> Warnings;  // "warnings", left out when empty
};

struct CheckpointResult {
  std::string Action;        // "action"
  std::string CheckpointID;  // "checkpointId": the checkpoint's name
  std::string VMName;        // "vmName"
  std::string Status;        // "status": completed or failed
  std::string Error;         // "error", left out when empty
};

struct VMStateResult {
  std::string VMName;  // "vmName"
  std::string State;   // "state": the target state requested
  std::string Status;  // "status": completed or failed
  std::string Error;   // "error", left out when empty
};

struct RestoreResult {
  std::string VMName;      // "vmName": the requested new name
  std::string NewVMID;     // "newVmId"
  std::string Status;      // "status": completed
  int64_t DurationMs = 0;  // "durationMs"
  std::string Error;       // "error", left out when empty
};

Json toJson(const BackupResult& r);
Json toJson(const CheckpointResult& r);
Json toJson(const VMStateResult& r);
Json toJson(const RestoreResult& r);

// Exports the VM into `exportPath` (Export-VM makes a folder named after the
// VM there). With consistency "crash" the VM is saved first and started
// again afterwards; a failed restart is a warning.
Result<BackupResult> ExportVM(const std::string& vmName, const std::string& exportPath,
                              const std::string& consistencyType, const ScriptRunner& run = runPS);

// Creates, applies or deletes a checkpoint. A failed script gives both a
// result (status "failed") and the error.
struct CheckpointOutcome {
  std::optional<CheckpointResult> result;
  Error err;
};
CheckpointOutcome ManageCheckpoint(const std::string& vmName, const std::string& action,
                                   const std::string& checkpointName,
                                   const ScriptRunner& run = runPS);

// Saves, stops, pauses, starts, resumes or turns off the VM. A failed script
// gives both a result (status "failed") and the runner's error.
struct VMStateOutcome {
  std::optional<VMStateResult> result;
  Error err;
};
VMStateOutcome ChangeVMState(const std::string& vmName, const std::string& targetState,
                             const ScriptRunner& run = runPS);

// Imports (copies) the VM exported below `exportPath`; with a name, the new
// VM is renamed to it and its identifier reported.
Result<RestoreResult> ImportVM(const std::string& exportPath, const std::string& vmName,
                               bool generateNewID, const ScriptRunner& run = runPS);

// Refuses an export path with ".." anywhere after cleaning, or one that is
// not absolute (on this machine's rules).
Error validateBackupPath(const std::string& path);

// Total bytes of the files below `folder` and how many of them are disk
// files (.vhd, .vhdx, .avhd, .avhdx in any case). Unreadable entries and
// links are skipped.
struct DirSize {
  int64_t bytes = 0;
  int64_t disks = 0;
};
DirSize calcDirSize(const std::string& folder);

// The VM configuration file of an export: the first match, in lexical order,
// of folder/Virtual Machines/*.vmcx, then *.xml there, then the same one
// folder level down (folder/*/Virtual Machines/...).
Result<std::string> findVMConfig(const std::string& folder);

}  // namespace orvane::hyperv
