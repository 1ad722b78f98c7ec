// Local file-system paths from UTF-8 text, including Windows paths beyond
// MAX_PATH.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvane::platform {

// Windows paths of this many UTF-16 units or more need the long-path form
// (folders are limited to MAX_PATH - 12 characters).
constexpr size_t kLongPathThreshold = 248;

// The long-path form of an absolute Windows path: \\?\C:\dir\file, or
// \\?\UNC\server\share\file for \\server\share\file. The path is cleaned
// first ("/" to "\", "." and ".." folded), since the prefix turns off
// Windows' own normalisation. Relative and drive-relative paths, and paths
// already in \\?\ or \\.\ form, come back unchanged. Pure: the same on
// every platform.
std::string longPathForm(std::string_view windows_path);

// A path for file operations from UTF-8 text. On Windows the text becomes
// UTF-16 and, when it is kLongPathThreshold units or longer, is made
// absolute and takes the long-path form, so that deep trees can be read and
// written. On other platforms the text is the path.
std::filesystem::path fsPath(const std::string& utf8);

}  // namespace orvane::platform
