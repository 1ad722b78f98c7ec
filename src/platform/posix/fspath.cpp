#include "platform/fspath.h"

namespace orvane::platform {

std::filesystem::path fsPath(const std::string& utf8) { return std::filesystem::path(utf8); }

}  // namespace orvane::platform
