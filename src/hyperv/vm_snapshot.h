// VM exports stored as snapshots: the exported files unchanged under
// snapshots/ID/files/, and a manifest that also reads as an ordinary
// snapshot manifest (so listing, retention, verify and delete treat it like
// any other), with the VM's name, the consistency type and the export's top
// folder added.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "hyperv/operations.h"
#include "hyperv/powershell.h"
#include "storage/provider.h"

namespace orvane::hyperv {

struct SnapshotManifestFile {
  std::string SourcePath;  // "sourcePath": relative to the staging folder, "/" separated
  std::string BackupPath;  // "backupPath": the storage key
  int64_t Size = 0;        // "size"
  SysTime ModTime{};       // "modTime", UTC; the zero time when unknown
};

struct SnapshotManifest {
  std::string ID;                           // "id"
  std::string VMName;                       // "vmName"
  SysTime Timestamp{};                      // "timestamp": when the file uploads ended, UTC
  std::string ConsistencyType;              // "consistencyType", left out when empty
  std::string ExportRoot;                   // "exportRoot": the export's top folder, "/" separated
  std::vector<SnapshotManifestFile> Files;  // "files", in upload order
  int64_t Size = 0;                         // "size"
};

Json toJson(const SnapshotManifestFile& f);
Json toJson(const SnapshotManifest& m);
// Compact JSON on one line and a line feed.
std::string encodeSnapshotManifest(const SnapshotManifest& m);
// Strict about JSON types; unknown keys are ignored.
Result<SnapshotManifest> decodeSnapshotManifest(std::string_view text);

// "hyperv-<name>-<unix seconds>-<8 hex digits>", the name lower-cased with
// every character but a-z and 0-9 turned into "-" and outer "-" stripped
// ("vm" when nothing is left).
std::string newHypervSnapshotID(const std::string& vmName);

// Exports the VM into a fresh "orvane-hyperv-*" folder in `stagingDir`
// (empty: the temporary folder), uploads every exported file and then the
// manifest, and returns the command's output document. Errors carry the
// command's texts ("failed to upload Hyper-V export: ...").
Result<Json> BackupVMToSnapshot(const storage::ProviderPtr& provider, const std::string& stagingDir,
                                const std::string& vmName, const std::string& consistencyType,
                                const ScriptRunner& run = runPS);

// Downloads the snapshot's files into a fresh "orvane-hyperv-restore-*"
// folder in `stagingDir` and imports the VM from them.
Result<RestoreResult> RestoreVMFromSnapshot(const storage::ProviderPtr& provider,
                                            const std::string& stagingDir,
                                            const std::string& snapshotID,
                                            const std::string& vmName, bool generateNewID,
                                            const ScriptRunner& run = runPS);

// The building blocks.
Error uploadHypervSnapshotManifest(storage::BackupProvider& provider, const SnapshotManifest& m);
Result<SnapshotManifest> downloadHypervSnapshotManifest(const std::string& id,
                                                        storage::BackupProvider& provider);
// Downloads every file of `manifest` below `stagingFolder`. A source path
// that is absolute or climbs out of the folder fails with "invalid export
// path <quoted>" before that file is fetched; no folder or file is made
// through a link.
Error restoreHypervSnapshotFiles(storage::BackupProvider& provider,
                                 const SnapshotManifest* manifest,
                                 const std::string& stagingFolder);
// The folder to import from: the export root, or the first element of the
// first file's path when the manifest has none; it must exist below the
// staging folder.
Result<std::string> hypervImportRoot(const SnapshotManifest* manifest,
                                     const std::string& stagingFolder);
// Best-effort removal of everything stored under snapshots/ID.
void cleanupHypervSnapshot(storage::BackupProvider& provider, const std::string& id);

}  // namespace orvane::hyperv
