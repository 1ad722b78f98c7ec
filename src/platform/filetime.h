// File modification times with the file system's full precision (100 ns on
// Windows, 1 ns on Linux).
#pragma once

#include <chrono>
#include <string>

#include "core/error.h"

namespace orvane::platform {

// Modification time of the file or folder at `path` (UTF-8; links followed).
Result<std::chrono::system_clock::time_point> fileModTime(const std::string& path);

// Sets the modification time, leaving the access time as it is.
Error setFileModTime(const std::string& path, std::chrono::system_clock::time_point t);

}  // namespace orvane::platform
