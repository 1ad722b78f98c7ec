// Small file helpers shared by snapshot creation, restore and verification.
// Paths are UTF-8 text; file operations go through platform::fsPath.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "core/error.h"
#include "platform/confined.h"
#include "storage/provider.h"

namespace orvane::snapshot::fileops {

std::string utf8(const std::filesystem::path& p);
std::filesystem::path plainPath(const std::string& utf8);

// "op path: reason".
Error pathError(const char* op, const std::string& path, const std::error_code& ec);
// The same from errno after a failed stream operation (EIO when unset).
Error streamError(const char* op, const std::string& path);

// The system's temporary folder as cleaned UTF-8 text (with the fallback
// uniqueTempName uses when the system reports none).
std::string tempDir();

Error mkdirAll(const std::string& dir);
void removeQuietly(const std::string& path);
Result<std::string> readWholeFile(const std::string& path);
// Creates (or truncates) an empty file.
Error createEmptyFile(const std::string& path);

// Downloads one object to `slot` (a folder at or below `root`, opened
// without following links, and a name in it): first into a new file of its
// own directly in `root`, then moved into place, so that the download never
// goes through a link. A failed download leaves nothing behind.
Error downloadInto(storage::BackupProvider& provider, const std::string& key,
                   const std::string& root, platform::ConfinedPath& slot);

}  // namespace orvane::snapshot::fileops
