// Checks on names that arrive from outside (the agent's payloads, manifests,
// resume state, server answers) before anything looks at their text: a path
// with a NUL character means one thing to a string comparison and another to
// the file system, which stops reading at the NUL.
#pragma once

#include <string_view>

#include "core/error.h"

namespace orvane {

// Refuses text holding a character that no file system accepts in a name
// (NUL). `what` names the value in the message: "restorePath holds a NUL
// character".
Error checkPathText(std::string_view what, std::string_view text);

// Refuses a snapshot ID that could name anything but one folder below
// "snapshots/": empty, "." or "..", a "/" or "\", a NUL or another control
// character. Message: "invalid snapshot ID <quoted id>".
Error validateSnapshotID(std::string_view id);

}  // namespace orvane
