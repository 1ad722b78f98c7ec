#include "platform/filetime.h"

#include "platform/fspath.h"
#include "platform/windows/win_util.h"

namespace orvane::platform {

using std::chrono::system_clock;

Result<system_clock::time_point> fileModTime(const std::string& path) {
  // Opening the file (not asking for its attributes) follows links.
  win::Handle h(::CreateFileW(fsPath(path).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  FILETIME ft;
  if (!h.valid() || !::GetFileTime(h.get(), nullptr, nullptr, &ft)) {
    return win::lastError("stat " + path);
  }
  return win::fromFileTime(ft);
}

Result<EntryStat> statEntry(const std::string& path) {
  // Asking for the attributes by name does not follow a link or junction:
  // they come back with FILE_ATTRIBUTE_REPARSE_POINT set.
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(fsPath(path).c_str(), GetFileExInfoStandard, &data)) {
    return win::lastError("stat " + path);
  }
  constexpr DWORD kNotPlain =
      FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
  EntryStat out;
  out.regular = (data.dwFileAttributes & kNotPlain) == 0;
  out.size =
      static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
  out.modTime = win::fromFileTime(data.ftLastWriteTime);
  return out;
}

Error setFileModTime(const std::string& path, system_clock::time_point t) {
  FILETIME ft;
  if (!win::toFileTime(t, ft)) return Error::New("chtimes " + path + ": time before 1601");
  // Backup semantics let folders be opened too; links are followed.
  win::Handle h(::CreateFileW(fsPath(path).c_str(), FILE_WRITE_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return win::lastError("chtimes " + path);
  if (!::SetFileTime(h.get(), nullptr, nullptr, &ft)) return win::lastError("chtimes " + path);
  return Error();
}

}  // namespace orvane::platform
