// Folders and files made below a root folder without going through links.
//
// Restores write where outside input (manifest paths, a target folder that
// others can write into) says. A symbolic link, junction or other reparse
// point planted below the root would carry those writes elsewhere, so every
// folder below the root is entered without following a link, and a link at a
// file's own name is replaced, never written through. The root itself, and
// the folders above it, may be reached through links (/tmp often is one).
//
// On POSIX a ConfinedDir holds a descriptor of its folder, reached component
// by component with O_NOFOLLOW, and works on names relative to it. On
// Windows it holds a handle, without delete sharing, on every folder below
// the root, so that none of them can be renamed or swapped for a junction
// while it is open.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace orvane::platform {

struct EntryInfo {
  enum class Kind { Missing, File, Dir, Link, Other };
  Kind kind = Kind::Missing;  // Link: a symbolic link, junction or other reparse point
  int64_t size = 0;
  std::chrono::system_clock::time_point modTime{};
};

// The entry at `path` itself (a link is reported as a link, never followed);
// Kind::Missing when nothing is there.
Result<EntryInfo> statNoFollow(const std::string& path);

// A new file being written; Close reports the last write errors.
class FileWriter {
 public:
  virtual ~FileWriter() = default;
  virtual Error Write(std::string_view data) = 0;
  virtual Error Close() = 0;
};

// The folders of `dir` below `root`: its components after both are cleaned
// lexically, empty when `dir` is `root`. Fails with "path %q is not below
// %q" when it lies elsewhere (".." components included).
Result<std::vector<std::string>> componentsBelow(const std::string& root, const std::string& dir);

// An open folder at or below a root, reached without following links below
// the root. Names passed to its operations are single components (no
// separator, NUL, "." or ".."). Move-only.
class ConfinedDir {
 public:
  // Opens `dir`, which must be `root` or lie below it. With `create` the
  // root is made with its parents as usual and each missing folder below it
  // with mode 0755. A folder below the root that is a link fails with
  // "<path>: is a link, not followed"; one that is not a folder with
  // "<path>: not a directory".
  static Result<ConfinedDir> Open(const std::string& root, const std::string& dir, bool create);

  ConfinedDir(ConfinedDir&&) noexcept;
  ConfinedDir& operator=(ConfinedDir&&) noexcept;
  ~ConfinedDir();

  const std::string& path() const { return path_; }
  std::string pathOf(std::string_view name) const;

  // The entry `name`, a link not followed.
  Result<EntryInfo> Stat(const std::string& name) const;

  // Removes the file or link at `name` (a link itself, not what it points
  // to). Nothing there is no error; a folder fails.
  Error Remove(const std::string& name);

  // A new regular file at `name`, open for writing. Whatever file or link
  // stood at the name is removed first, so the data never goes through a
  // link; a folder there fails.
  Result<std::unique_ptr<FileWriter>> Create(const std::string& name);

  // A new regular file at `name`, open for writing, made only when nothing
  // stands at the name: an existing file, link or folder there fails the
  // call and is left as it is. For names of one's own (temporary files).
  Result<std::unique_ptr<FileWriter>> CreateNew(const std::string& name);

  // Renames the file at path `from` to `name` here, replacing a file or link
  // at the name (a link is replaced, not followed). Fails across volumes.
  Error MoveHere(const std::string& from, const std::string& name);

  // Renames the entry `from` of this folder to `to` in it, replacing a file
  // or link at `to` (a link is replaced, not followed).
  Error Rename(const std::string& from, const std::string& to);

  // Sets the modification time of `name` itself: a link at the name is
  // never followed to its target.
  Error SetModTime(const std::string& name, std::chrono::system_clock::time_point t);

 private:
  struct Impl;
  ConfinedDir();
  std::string path_;
  std::unique_ptr<Impl> impl_;
};

// The folder that holds `path` (below `root`), opened as ConfinedDir::Open
// opens it, and the path's own name in it. `path` must lie strictly below
// `root`.
struct ConfinedPath {
  ConfinedDir dir;
  std::string name;
};
Result<ConfinedPath> openParentBelow(const std::string& root, const std::string& path, bool create);

// Checks a single name for ConfinedDir's operations.
Error checkEntryName(std::string_view name);

}  // namespace orvane::platform
