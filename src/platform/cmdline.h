// Windows command lines from argument vectors. buildCommandLine and the
// batch-file rules are pure text functions, compiled and tested on every
// platform.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace orvane::platform {

// Joins `argv` into one command line that CommandLineToArgvW and the C
// runtime split back into exactly the same vector, so no argument can split
// into two or run into its neighbour. argv[0] follows the program-name rule
// (taken up to the next quote or blank, no escapes): it is quoted when empty
// or when it holds a blank, and may not contain a double quote. The other
// arguments are quoted when empty or holding blanks, tabs, line breaks or
// quotes; inside quotes, a quote becomes \" and the backslashes before a
// quote or the closing quote are doubled. No argument may hold a NUL.
Result<std::string> buildCommandLine(const std::vector<std::string>& argv);

// True for programs Windows runs through cmd.exe (.bat and .cmd files).
bool isBatchFile(std::string_view program);

// cmd.exe parses a batch file's command line with rules of its own that
// quoting cannot neutralise. Refuses any argument after argv[0] that holds a
// character cmd.exe interprets (" % ! ^ & | < > and line breaks).
Error checkBatchArguments(const std::vector<std::string>& argv);

// This process's own arguments as UTF-8. On Windows they come from the
// UTF-16 command line (main's argv is in the ANSI code page, which loses
// characters); elsewhere they are argv as given.
std::vector<std::string> processArguments(int argc, char** argv);

}  // namespace orvane::platform
