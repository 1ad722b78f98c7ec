// Small file helpers shared by snapshot creation, restore and verification.
// Paths are UTF-8 text; file operations go through platform::fsPath.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "core/context.h"
#include "core/error.h"
#include "platform/confined.h"
#include "snapshot/snapshot.h"
#include "storage/provider.h"

namespace orvane::snapshot::fileops {

std::string utf8(const std::filesystem::path& p);
std::filesystem::path plainPath(const std::string& utf8);

// "op path: reason".
Error pathError(const char* op, const std::string& path, const std::error_code& ec);
// The same from errno after a failed stream operation (EIO when unset).
Error streamError(const char* op, const std::string& path);

// The system's temporary folder as cleaned UTF-8 text (with the fallback
// uniqueTempName uses when the system reports none).
std::string tempDir();

Error mkdirAll(const std::string& dir);
void removeQuietly(const std::string& path);

// Removes the file at `path` (quietly) when it goes out of scope.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  ~RemoveOnExit() { removeQuietly(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

Result<std::string> readWholeFile(const std::string& path);
// Creates (or truncates) an empty file.
Error createEmptyFile(const std::string& path);

// Downloads one object to `slot` (a folder at or below `root`, opened
// without following links, and a name in it): first into a new file of its
// own directly in `root`, then moved into place, so that the download never
// goes through a link. A failed download leaves nothing behind.
Error downloadInto(storage::BackupProvider& provider, const std::string& key,
                   const std::string& root, platform::ConfinedPath& slot);

// What placeDownload gives when its context was done by the time the content
// had arrived (or while it streamed): nothing was placed, nothing failed.
extern const Error kErrPlacementStopped;  // "placement stopped"

// Puts the stored content of manifest file `f` at `name` in `dir`. It goes
// into a new file of its own beside the name (made exclusively, never
// through a link): streamed when the provider offers StreamDownloader,
// downloaded to that file by name otherwise; then checked against the
// manifest's SHA-256 when there is one (hashed on the way when streamed),
// renamed over the name only when whole and correct (a file or link there
// is replaced, never written through) and given the manifest's modification
// time. On every failure the new file goes and whatever stood at the name
// stays. With `stopWhenDone`, a context done once the content has arrived
// ends it with kErrPlacementStopped.
Error placeDownload(storage::BackupProvider& provider, const SnapshotFile& f,
                    platform::ConfinedDir& dir, const std::string& name,
                    const Context* stopWhenDone = nullptr);

// The folder a restored file goes into, kept open while consecutive files
// share it: a snapshot lists a folder's files together, so most files need
// no walk from the root.
class TargetFolders {
 public:
  explicit TargetFolders(std::string linkRoot) : linkRoot_(std::move(linkRoot)) {}

  // The folder of `target` (made below the link root without entering a
  // link) and the file's name in it.
  Result<std::pair<platform::ConfinedDir*, std::string>> parentOf(const std::string& target);

 private:
  std::string linkRoot_;
  std::string parent_;
  std::optional<platform::ConfinedDir> dir_;
};

// Streams the object at `key` from `store` into `out` and closes it; gives
// the SHA-256 (lower-case hex) of the bytes written, or the first error of
// the store, a write or the close. With `stopWhenDone`, a context done
// before a block is written ends it with kErrPlacementStopped.
Result<std::string> streamToFile(storage::StreamDownloader& store, const std::string& key,
                                 platform::FileWriter& out, const Context* stopWhenDone = nullptr);

}  // namespace orvane::snapshot::fileops
