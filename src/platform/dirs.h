// Folder listing and removal that work for paths beyond MAX_PATH on Windows
// (where the C runtime's directory functions stop at 260 characters).
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace orvane::platform {

struct DirEntry {
  std::string name;  // UTF-8, no folder part
  bool is_dir = false;
  bool is_link = false;  // a symbolic link, junction or other reparse point, never followed
};

// The entries of the folder at `path` ("." and ".." left out), sorted by
// name in byte order, so that walking a tree with it visits it in lexical
// order.
Result<std::vector<DirEntry>> readDir(const std::string& path);

// Removes `path` and everything below it. Links are removed, not followed;
// read-only files are removed too. A path that does not exist is no error.
Error removeAll(const std::string& path);

}  // namespace orvane::platform
