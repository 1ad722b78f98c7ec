#include "platform/fspath.h"

#include "core/winpath.h"

namespace orvane::platform {

std::string longPathForm(std::string_view windows_path) {
  auto p = windows_path;
  if (p.starts_with("\\\\?\\") || p.starts_with("\\\\.\\") || p.starts_with("\\??\\") ||
      p.starts_with("//?/") || p.starts_with("//./")) {
    return std::string(p);
  }
  if (!winpath::isAbs(p)) return std::string(p);
  std::string cleaned = winpath::clean(p);
  if (cleaned.starts_with("\\\\")) return "\\\\?\\UNC\\" + cleaned.substr(2);
  return "\\\\?\\" + cleaned;
}

}  // namespace orvane::platform
