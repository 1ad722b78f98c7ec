#include "platform/sysinfo.h"

#include "platform/fspath.h"
#include "platform/windows/win_util.h"

#include <sddl.h>

#include <bit>
#include <thread>

namespace orvane::platform {

std::string hostName() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 64] = {};
  DWORD size = static_cast<DWORD>(sizeof buf / sizeof buf[0]);
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buf, &size)) return std::string();
  return win::narrow(std::wstring_view(buf, size));
}

unsigned usableCpus() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  // The mask covers the process's processor group, which is what its
  // threads run on unless placed elsewhere.
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
    return static_cast<unsigned>(std::popcount(static_cast<uint64_t>(process)));
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

Error makePrivateDir(const std::string& path) {
  std::wstring sid = win::currentUserSid();
  if (sid.empty()) return win::lastError("read process token");
  // Protected (P): nothing is inherited from the parent; the one entry is
  // inherited by files (OI) and folders (CI) made inside.
  std::wstring sddl = L"D:P(A;OICI;FA;;;" + sid + L")";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr)) {
    return win::lastError("security descriptor");
  }
  SECURITY_ATTRIBUTES attrs{};
  attrs.nLength = sizeof attrs;
  attrs.lpSecurityDescriptor = sd;
  attrs.bInheritHandle = FALSE;
  BOOL ok = ::CreateDirectoryW(fsPath(path).c_str(), &attrs);
  Error err = ok ? Error() : win::lastError("mkdir " + path);
  ::LocalFree(sd);
  return err;
}

}  // namespace orvane::platform
