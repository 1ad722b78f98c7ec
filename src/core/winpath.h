// Windows path rules as pure text functions, so manifests holding
// C:\Data\a.txt or \\server\share\x are handled the same on every platform.
// Semantics follow the usual lexical rules of Windows paths: both "\" and
// "/" separate, the volume designator is a drive letter with colon or a UNC
// \\host\share prefix, and results use "\".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvane::winpath {

bool isSeparator(char c);

// "C:" for C:\x, "\\host\share" for \\host\share\x, "" otherwise.
std::string volumeName(std::string_view path);

// Absolute: a drive with a separator after the colon (C:\x), or UNC.
// "\x" (rooted, no drive) and "C:x" (drive-relative) are not absolute.
bool isAbs(std::string_view path);

// Shortest equivalent path: separators to "\", repeated separators merged,
// "." removed, "dir\.." folded, ".." above a root dropped; "" becomes ".".
std::string clean(std::string_view path);

// Joins the non-empty elements with "\" and cleans; all empty gives "".
std::string join(const std::vector<std::string_view>& elems);

// Folder and last element of a cleaned path.
std::string dir(std::string_view path);
std::string base(std::string_view path);

// Replaces every "\" with "/" (and the reverse).
std::string toSlash(std::string_view path);
std::string fromSlash(std::string_view path);

}  // namespace orvane::winpath
