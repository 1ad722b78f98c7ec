// File modification times with the file system's full precision (100 ns on
// Windows, 1 ns on Linux).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/error.h"

namespace orvane::platform {

// Modification time of the file or folder at `path` (UTF-8; links followed).
Result<std::chrono::system_clock::time_point> fileModTime(const std::string& path);

// What one look at a folder entry tells, links not followed.
struct EntryStat {
  bool regular = false;  // a plain file: not a link, junction, folder or device
  int64_t size = 0;
  std::chrono::system_clock::time_point modTime{};
};
// The entry at `path` as it is, with one call to the file system.
Result<EntryStat> statEntry(const std::string& path);
// Sets the modification time, leaving the access time as it is.
Error setFileModTime(const std::string& path, std::chrono::system_clock::time_point t);

// Whether `onDisk`, read back from a file whose time was set to `set`, is
// that time as the file system keeps it: the same, or on the step of a
// coarser file system and less than one step away. The steps are 100 ns
// (Windows file times), 10 ms (exFAT), 1 s (many network shares) and 2 s
// (FAT write times, which Windows rounds up and others truncate). A time
// on a fine file system that merely happens to lie on a coarse step also
// matches within that step.
bool sameFileTime(std::chrono::system_clock::time_point onDisk,
                  std::chrono::system_clock::time_point set);

}  // namespace orvane::platform
