#include "platform/platform.h"

// windows.h comes before the other Windows headers.
#include "platform/windows/win_util.h"

#include <sddl.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/crypto.h"

namespace orvane::platform {

const char* platformName() { return "windows"; }

namespace {

constexpr int64_t kTicksPerSecond = 10'000'000;        // FILETIME counts 100 ns
constexpr int64_t kUnixEpochInFileTime = 11644473600;  // seconds from 1601 to 1970

int64_t fileTimeTicks(const FILETIME& ft) {
  return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

FILETIME fileTimeFromTicks(int64_t ticks) {
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) & 0xFFFFFFFFu);
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
  return ft;
}

}  // namespace

int localUtcOffsetSeconds(std::time_t t) {
  const int64_t secs = static_cast<int64_t>(t) + kUnixEpochInFileTime;
  if (secs < 0) return 0;
  FILETIME utc_ft = fileTimeFromTicks(secs * kTicksPerSecond);
  SYSTEMTIME utc, local;
  if (!::FileTimeToSystemTime(&utc_ft, &utc)) return 0;
  // The zone's rules for that year, where the system keeps them.
  TIME_ZONE_INFORMATION zone;
  bool ok = ::GetTimeZoneInformationForYear(utc.wYear, nullptr, &zone) &&
            ::SystemTimeToTzSpecificLocalTime(&zone, &utc, &local);
  if (!ok && !::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) return 0;
  FILETIME local_ft;
  if (!::SystemTimeToFileTime(&local, &local_ft)) return 0;
  return static_cast<int>((fileTimeTicks(local_ft) - fileTimeTicks(utc_ft)) / kTicksPerSecond);
}

int64_t processId() { return static_cast<int64_t>(::GetCurrentProcessId()); }

Result<std::filesystem::path> executablePath() {
  std::wstring module(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, module.data(), static_cast<DWORD>(module.size()));
    if (n == 0) return win::lastError("executable path");
    if (n < module.size()) {
      module.resize(n);
      break;
    }
    module.resize(module.size() * 2);  // truncated
  }
  // Resolve links and junctions to the file actually running.
  win::Handle file(::CreateFileW(module.c_str(), 0,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return std::filesystem::path(module);
  std::wstring final_path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetFinalPathNameByHandleW(file.get(), final_path.data(),
                                          static_cast<DWORD>(final_path.size()),
                                          FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return std::filesystem::path(module);
    if (n < final_path.size()) {
      final_path.resize(n);
      break;
    }
    final_path.resize(n);  // n is the size needed, with the terminator
  }
  // \\?\C:\x -> C:\x and \\?\UNC\server\share -> \\server\share.
  if (final_path.starts_with(L"\\\\?\\UNC\\")) {
    final_path = L"\\\\" + final_path.substr(8);
  } else if (final_path.starts_with(L"\\\\?\\")) {
    final_path = final_path.substr(4);
  }
  return std::filesystem::path(final_path);
}

Account currentAccount() {
  Account account;
  std::wstring sid_text = win::currentUserSid();
  if (sid_text.empty()) return account;
  account.sid = win::narrow(sid_text);

  PSID sid = nullptr;
  if (!::ConvertStringSidToSidW(sid_text.c_str(), &sid)) return account;
  wchar_t name[256], domain[256];
  DWORD name_len = 256, domain_len = 256;
  SID_NAME_USE use;
  if (::LookupAccountSidW(nullptr, sid, name, &name_len, domain, &domain_len, &use)) {
    account.username = win::narrow(std::wstring_view(domain, domain_len)) + "\\" +
                       win::narrow(std::wstring_view(name, name_len));
  }
  ::LocalFree(sid);
  return account;
}

std::optional<std::string> getEnv(const std::string& name) {
  std::wstring wname = win::widen(name);
  std::wstring value;
  DWORD size = 256;
  for (;;) {
    value.resize(size);
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), size);
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();  // set but empty
    }
    if (n < size) {
      value.resize(n);
      return win::narrow(value);
    }
    size = n;  // too small: n is the size needed
  }
}

void setEnv(const std::string& name, const std::string& value) {
  ::SetEnvironmentVariableW(win::widen(name).c_str(), win::widen(value).c_str());
}

void unsetEnv(const std::string& name) {
  ::SetEnvironmentVariableW(win::widen(name).c_str(), nullptr);
}

namespace {

constexpr DWORD kNoEvent = ~DWORD{0};
std::atomic<DWORD> g_first_event{kNoEvent};
HANDLE g_signal_event = nullptr;

BOOL WINAPI onConsoleControl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: break;
    default: return FALSE;
  }
  DWORD none = kNoEvent;
  g_first_event.compare_exchange_strong(none, type);
  ::SetEvent(g_signal_event);
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    // Windows ends the process as soon as this handler returns: hold it so
    // that the shutdown can finish; the process exits (or is ended by the
    // system's own time limit) meanwhile.
    ::Sleep(INFINITE);
  }
  return TRUE;  // handled: the default handler would end the process at once
}

const char* eventName(DWORD type) {
  return type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT ? "interrupt" : "terminated";
}

}  // namespace

void notifyShutdownSignals(std::function<void(const std::string& signal_name)> on_signal) {
  static std::once_flag once;
  std::call_once(once, [&] {
    g_signal_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (g_signal_event == nullptr) return;
    std::thread([cb = std::move(on_signal)] {
      ::WaitForSingleObject(g_signal_event, INFINITE);
      if (cb) {
        try {
          cb(eventName(g_first_event.load()));
        } catch (...) {
        }
      }
    }).detach();
    // A process started in a new process group has Ctrl+C turned off;
    // turn it back on before adding the handler.
    ::SetConsoleCtrlHandler(nullptr, FALSE);
    ::SetConsoleCtrlHandler(onConsoleControl, TRUE);
  });
}

void keepFreedMemoryForReuse() {}

}  // namespace orvane::platform
