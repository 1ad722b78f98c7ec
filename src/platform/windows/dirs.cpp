#include "platform/dirs.h"

#include <algorithm>

#include "core/names.h"
#include "platform/fspath.h"
#include "platform/windows/win_util.h"

namespace orvane::platform {

namespace {

std::string join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) return dir + name;
  return dir + "\\" + name;
}

}  // namespace

Result<std::vector<DirEntry>> readDir(const std::string& path) {
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileExW(fsPath(join(path, "*")).c_str(), FindExInfoBasic, &data,
                                   FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) return win::lastError("open " + path);
  std::vector<DirEntry> out;
  DWORD err = ERROR_SUCCESS;
  do {
    std::wstring_view name(data.cFileName);
    if (name == L"." || name == L"..") continue;
    DirEntry e;
    e.name = win::narrow(name);
    e.is_dir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    e.is_link = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    out.push_back(std::move(e));
  } while (::FindNextFileW(find, &data));
  err = ::GetLastError();
  ::FindClose(find);
  if (err != ERROR_NO_MORE_FILES) return win::codeError("read " + path, err);
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Error removeAll(const std::string& path) {
  // The system reads a path up to its first NUL: refuse what would name
  // another (shorter) path than the text says.
  if (Error e = checkPathText("path", path)) return e;
  const std::wstring wide = fsPath(path).wstring();
  DWORD attrs = ::GetFileAttributesW(wide.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD err = ::GetLastError();
    return win::isNotFound(err) ? Error() : win::codeError("remove " + path, err);
  }
  if (attrs & FILE_ATTRIBUTE_READONLY) {
    ::SetFileAttributesW(wide.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
  }
  const bool dir = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const bool link = (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (dir && !link) {  // a linked folder is removed as the link alone
    auto entries = readDir(path);
    if (!entries.ok()) return entries.error();
    for (const auto& e : *entries) {
      if (auto err = removeAll(join(path, e.name))) return err;
    }
  }
  BOOL ok = dir ? ::RemoveDirectoryW(wide.c_str()) : ::DeleteFileW(wide.c_str());
  if (!ok && !win::isNotFound(::GetLastError())) return win::lastError("remove " + path);
  return Error();
}

}  // namespace orvane::platform
