#include "platform/cmdline.h"

// windows.h comes before the other Windows headers.
#include "platform/windows/win_util.h"

#include <shellapi.h>

namespace orvane::platform {

std::vector<std::string> processArguments(int argc, char** argv) {
  int n = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(win::narrow(wide[i]));
  ::LocalFree(wide);
  return out;
}

}  // namespace orvane::platform
