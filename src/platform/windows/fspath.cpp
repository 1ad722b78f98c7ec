#include "platform/fspath.h"

#include <vector>

#include "core/winpath.h"
#include "platform/windows/win_util.h"

namespace orvane::platform {

std::filesystem::path fsPath(const std::string& utf8) {
  std::wstring wide = win::widen(utf8);
  if (wide.size() < kLongPathThreshold) return std::filesystem::path(wide);
  if (wide.starts_with(L"\\\\?\\") || wide.starts_with(L"\\\\.\\")) {
    return std::filesystem::path(wide);
  }
  std::string full = utf8;
  if (!winpath::isAbs(utf8)) {
    // Relative, rooted or drive-relative: resolve against the current folder.
    DWORD n = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (n == 0) return std::filesystem::path(wide);
    std::vector<wchar_t> buf(n);
    n = ::GetFullPathNameW(wide.c_str(), n, buf.data(), nullptr);
    if (n == 0 || n >= buf.size()) return std::filesystem::path(wide);
    full = win::narrow(std::wstring_view(buf.data(), n));
  }
  return std::filesystem::path(win::widen(longPathForm(full)));
}

}  // namespace orvane::platform
