// Snapshot layout in storage, the manifest record and its JSON form.
//
//   snapshots/ID/files/<snapshot path>[.gz]   one stored file each
//   snapshots/ID/manifest.json                written last: a snapshot exists
//                                             exactly when its manifest does
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/localpath.h"
#include "core/timefmt.h"
#include "storage/provider.h"

namespace orvane::snapshot {

// A backup, restore, listing or retention run that ended because it was
// cancelled. Callers test for it with is(), never by text.
extern const Error kErrBackupStopped;  // "backup stopped"

struct SnapshotFile {
  std::string SourcePath;  // the file's ordinary local path ("sourcePath")
  std::string BackupPath;  // its full storage key ("backupPath")
  int64_t Size = 0;        // bytes, as listed before the upload ("size")
  SysTime ModTime{};       // written in the machine's local zone ("modTime")
  // "sha256": the SHA-256 of the file's content as it was read for upload,
  // lower-case hex; left out when unknown (older snapshots, a file that
  // changed while it was read). Restore and verify check it when present.
  std::string SHA256;
};

struct Snapshot {
  std::string ID;                   // "id"
  SysTime Timestamp{};              // "timestamp", UTC
  std::vector<SnapshotFile> Files;  // "files", in upload order
  int64_t Size = 0;                 // "size": the sum of the files' sizes
  // "baseSnapshotId", left out when empty: the snapshot this one is an
  // increment of (it holds only files changed since that one). Retention
  // keeps the bases of every snapshot it keeps.
  std::string BaseSnapshotID;
};

// Refuses a manifest entry whose source or backup path holds a NUL: the
// file system would read another path than the checks on its text saw.
// Restoring or checking that file fails; the rest of the snapshot goes on.
Error checkEntryPaths(const SnapshotFile& f);

// A local file to store (input of snapshot creation; not serialised).
struct BackupFile {
  std::string sourcePath;    // recorded in the manifest
  std::string snapshotPath;  // below the snapshot's "files" component
  int64_t size = 0;
  SysTime modTime{};
  std::string readPath;  // the file to read when not sourcePath (a shadow copy)
};

// Checks the file at `path` against a manifest entry's SHA-256: no error
// when `want` is empty (nothing recorded) or matches; otherwise "checksum
// mismatch: ..." or the error reading the file.
Error checkFileDigest(const std::string& path, const std::string& want);
// The same check for a digest (lower-case hex) already taken.
Error checkDigest(const std::string& got, const std::string& want);

// Streams the object at `key` to `sink` and gives its SHA-256 (lower-case
// hex), or the first error of the store or of the sink.
Result<std::string> streamWithDigest(storage::StreamDownloader& store, const std::string& key,
                                     const storage::StreamDownloader::Sink& sink);

// True for the zero time (an absent "timestamp" decodes to it).
bool isZeroTime(SysTime t);

// RFC 3339 text as the manifest writes times: UTC for snapshot time stamps,
// local zone for file times; the zero time is 0001-01-01T00:00:00Z.
std::string formatManifestTimeUTC(SysTime t);
std::string formatManifestTimeLocal(SysTime t);

// "snapshots/ID", "snapshots/ID/manifest.json", and the object key of a
// file: "snapshots/ID/files/<snapshot path>" plus ".gz" unless it already
// ends so. Joined and cleaned as forward-slash paths.
std::string snapshotPrefix(const std::string& id);
std::string manifestKey(const std::string& id);
std::string fileKey(const std::string& id, const std::string& snapshotPath);

// "<prefix>-YYYYMMDDTHHMMSSZ-<8 hex digits>" with the current UTC time.
std::string newID(const std::string& prefix);

// True for keys that, cleaned, are a snapshot's manifest:
// "snapshots/ID/manifest.json" and nothing deeper.
bool isManifestPath(const std::string& key);

// The manifest's JSON document and its file text (compact, <>& escaped,
// one final newline).
Json toJson(const SnapshotFile& f);
Json toJson(const Snapshot& s);
std::string encodeManifest(const Snapshot& s);
// Writes encodeManifest's text to `out` one file entry at a time, so that a
// large snapshot's manifest never exists whole in memory.
void writeManifest(std::ostream& out, const Snapshot& s);

// Decodes the first JSON value of `text` as a snapshot; unknown keys are
// ignored, absent keys keep their zero values, text after the first value
// is ignored.
Result<Snapshot> decodeManifest(std::string_view text);

}  // namespace orvane::snapshot
