// Lexical path text rules: forward-slash keys ("snapshots/ID/files/a"), and
// the local file system's own paths (Windows rules on Windows, "/" paths
// elsewhere). Pure functions; nothing on disk is consulted.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// Shortest equivalent forward-slash path: no "." parts, no doubled slashes,
// ".." folded lexically (kept at the start of relative paths, dropped above
// "/"); "" becomes ".".
std::string slashClean(std::string_view path);

// Joins the non-empty elements with "/" and cleans; all empty gives "".
std::string slashJoin(const std::vector<std::string_view>& elems);

// The local platform's separator and its lexical clean / join.
extern const char kLocalSeparator;
std::string cleanLocalPath(std::string_view path);
std::string joinLocalPath(const std::vector<std::string_view>& elems);

}  // namespace orvane
