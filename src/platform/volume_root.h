// Where the file system of a drive letter is reached.
//
// A disk mounted with a drive letter is written through its root folder.
// On Windows that is the letter's own root ("E:\"). Elsewhere there are no
// drive letters; as a test seam, the environment variable
// ORVANE_VOLUME_ROOT names a folder whose sub-folder per letter stands for
// that letter's root (ORVANE_VOLUME_ROOT/E for "E:\"), so that tests can
// check what lands on a "mounted" disk.
#pragma once

#include <string>

#include "core/error.h"

namespace orvane::platform {

// The local root folder of drive `letter` (A-Z, either case). A character
// that is no drive letter fails; on POSIX so does an unset
// ORVANE_VOLUME_ROOT.
Result<std::string> volumeRootPath(char letter);

}  // namespace orvane::platform
