#include "platform/filetime.h"

#include "platform/fspath.h"
#include "platform/windows/win_util.h"

namespace orvane::platform {

using std::chrono::system_clock;

namespace {

// FILETIME counts 100 ns from 1601-01-01; this many lie before 1970-01-01.
constexpr int64_t kEpochOffsetTicks = 116444736000000000;
using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;

}  // namespace

Result<system_clock::time_point> fileModTime(const std::string& path) {
  // Opening the file (not asking for its attributes) follows links.
  win::Handle h(::CreateFileW(fsPath(path).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  FILETIME ft;
  if (!h.valid() || !::GetFileTime(h.get(), nullptr, nullptr, &ft)) {
    return win::lastError("stat " + path);
  }
  int64_t ticks =
      static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(Ticks(ticks - kEpochOffsetTicks)));
}

Error setFileModTime(const std::string& path, system_clock::time_point t) {
  int64_t ticks = std::chrono::floor<Ticks>(t.time_since_epoch()).count() + kEpochOffsetTicks;
  if (ticks < 0) return Error::New("chtimes " + path + ": time before 1601");
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) & 0xFFFFFFFFu);
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
  // Backup semantics let folders be opened too; links are followed.
  win::Handle h(::CreateFileW(fsPath(path).c_str(), FILE_WRITE_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return win::lastError("chtimes " + path);
  if (!::SetFileTime(h.get(), nullptr, nullptr, &ft)) return win::lastError("chtimes " + path);
  return Error();
}

}  // namespace orvane::platform
