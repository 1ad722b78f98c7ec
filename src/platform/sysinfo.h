// Machine facts and private folders for the system-state capture.
#pragma once

#include <string>

#include "core/error.h"

namespace orvane::platform {

// The machine's host name; empty when it cannot be read.
std::string hostName();

// How many processors this process may run on (its affinity), at least 1:
// fewer than the machine has when it is pinned to some of them.
unsigned usableCpus();

// Creates the folder `path` (its parent must exist; an existing entry there
// fails) readable, writable and enterable by the current account alone: mode
// 0700 on POSIX whatever the umask; on Windows a protected access-control
// list granting the current user alone, inherited by everything made in it.
Error makePrivateDir(const std::string& path);

// A new private folder (makePrivateDir) in the system's temporary folder,
// its name made from `pattern` as uniqueTempName makes it; its path as UTF-8.
Result<std::string> makePrivateTempDir(const std::string& pattern);

}  // namespace orvane::platform
