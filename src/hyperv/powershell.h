// Windows PowerShell as the one way to talk to Hyper-V: scripts run through
// powershell.exe, and every value spliced into a script is quoted here.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace orvane::hyperv {

// "hyperv: powershell command failed".
extern const Error kErrPowerShellFailed;

// Runs one script and returns its combined standard output and error.
using ScriptRunner = std::function<Result<std::string>(const std::string& script)>;

// Starts "powershell.exe" "-NoProfile" "-NonInteractive" "-Command" `script`
// directly (no shell), waits for it and returns stdout and stderr together.
// A start failure or a non-zero exit is "powershell failed: <process error>:
// <output>", with the process error wrapped.
Result<std::string> runPS(const std::string& script);

// The text to put between single quotes in a script: every single quote is
// doubled. PowerShell also ends a single-quoted string at the typographic
// quotes U+2018, U+2019, U+201A and U+201B, so they are doubled too (a
// doubled one stands for itself). Nothing else is special between single
// quotes.
std::string escapePSString(std::string_view value);

// Refuses a value from outside that cannot be spliced into a script as it
// is: a NUL ends the command line early. `what` names the value.
Error checkScriptValue(std::string_view what, std::string_view value);

// Refuses a name that a cmdlet's -Name or -VMName would read as a wildcard
// pattern (*, ?, [ or ]): "Stop-VM -Name '*'" stops every VM, and a name
// holding brackets never matches itself anyway. Also refuses a NUL.
Error checkSelectorName(std::string_view what, std::string_view value);

}  // namespace orvane::hyperv
