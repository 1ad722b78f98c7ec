/*
 * Converts between what the Win32 API deals in and what the rest of the program uses: UTF-16 and
 * UTF-8 text, error codes and Error values, FILETIME and system_clock times, raw and owned
 * handles. Errors are built in a chain: lastError takes the thread's code, codeError puts the
 * operation in front, and errorText fetches the system's wording and narrows it to UTF-8.
 * lastError depends on the thread's last-error value, so it must run before another API call can
 * overwrite it.
 */
#include "platform/windows/win_util.h"

#include <sddl.h>

#include <cctype>
#include <vector>

namespace orvane::platform::win {

std::wstring widen(std::string_view utf8) {
  // The conversion call treats a zero length as an error, so empty text is answered here.
  if (utf8.empty()) return std::wstring();
  // Called without a buffer, it returns the length needed. The input length is passed explicitly,
  // so no terminator is counted and n is exactly the size of the result.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view wide) {
  if (wide.empty()) return std::string();
  int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

std::string errorText(DWORD code) {
  const DWORD flags =
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK;
  wchar_t buf[512];
  DWORD n = ::FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             buf, static_cast<DWORD>(std::size(buf)), nullptr);
  if (n == 0) {
    // The English text may not be installed; language 0 lets the system search its own list of
    // languages.
    n = ::FormatMessageW(flags, nullptr, code, 0, buf, static_cast<DWORD>(std::size(buf)), nullptr);
  }
  std::string text = narrow(std::wstring_view(buf, n));
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\r' || text.back() == '\n' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) return "winapi error #" + std::to_string(code);
  text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error codeError(const std::string& op, DWORD code) {
  return Error::New(op + ": " + errorText(code));
}

Error lastError(const std::string& op) { return codeError(op, ::GetLastError()); }

namespace {

// FILETIME counts 100 ns from 1601-01-01; this many lie before 1970-01-01.
constexpr int64_t kEpochOffsetTicks = 116444736000000000;
using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;

}  // namespace

std::chrono::system_clock::time_point fromFileTime(const FILETIME& ft) {
  // One second past 1970 is 116444736010000000 ticks; less the offset, 10,000,000 ticks remain,
  // which is one second.
  int64_t ticks =
      static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          Ticks(ticks - kEpochOffsetTicks)));
}

bool toFileTime(std::chrono::system_clock::time_point t, FILETIME& ft) {
  // Floor also rounds down before 1970: -150 ns becomes -2 ticks, where truncation would give -1.
  int64_t ticks = std::chrono::floor<Ticks>(t.time_since_epoch()).count() + kEpochOffsetTicks;
  if (ticks < 0) return false;
  ft.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) & 0xFFFFFFFFu);
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
  return true;
}

// Starts unsignalled and stays signalled until reset. If creation fails the Handle holds null, so
// callers test valid().
Handle newEvent() { return Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr)); }

std::wstring currentUserSid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::wstring();
  Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return std::wstring();
  std::vector<BYTE> buf(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) {
    return std::wstring();
  }
  // User.Sid points into buf, so buf must live until the SID has been converted.
  auto* user = reinterpret_cast<TOKEN_USER*>(buf.data());
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(user->User.Sid, &text)) return std::wstring();
  std::wstring sid(text);
  ::LocalFree(text);
  return sid;
}

}  // namespace orvane::platform::win
