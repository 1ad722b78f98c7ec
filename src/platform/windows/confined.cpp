#include "platform/confined.h"

// windows.h comes before the other Windows headers.
#include "platform/windows/win_util.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/localpath.h"
#include "core/names.h"
#include "platform/fspath.h"

namespace orvane::platform {

using std::chrono::system_clock;

namespace {

// Every reparse point counts as a link: symbolic links, junctions and mount
// points alike.
Error linkError(const std::string& path) { return Error::New(path + ": is a link, not followed"); }

std::wstring wide(const std::string& path) { return fsPath(path).wstring(); }

EntryInfo infoOf(DWORD attrs, DWORD sizeHigh, DWORD sizeLow, const FILETIME& written) {
  EntryInfo info;
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
    info.kind = EntryInfo::Kind::Link;
  } else if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
    info.kind = EntryInfo::Kind::Dir;
  } else if (attrs & FILE_ATTRIBUTE_DEVICE) {
    info.kind = EntryInfo::Kind::Other;
  } else {
    info.kind = EntryInfo::Kind::File;
  }
  info.size = static_cast<int64_t>((static_cast<uint64_t>(sizeHigh) << 32) | sizeLow);
  info.modTime = win::fromFileTime(written);
  return info;
}

class HandleWriter : public FileWriter {
 public:
  HandleWriter(win::Handle h, std::string path) : h_(std::move(h)), path_(std::move(path)) {}

  Error Write(std::string_view data) override {
    if (!h_.valid()) return Error::New("write " + path_ + ": file already closed");
    while (!data.empty()) {
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
      DWORD written = 0;
      if (!::WriteFile(h_.get(), data.data(), chunk, &written, nullptr)) {
        return win::lastError("write " + path_);
      }
      data.remove_prefix(written);
    }
    return {};
  }

  Error Close() override {
    if (!h_.valid()) return {};
    HANDLE h = h_.release();
    if (!::CloseHandle(h)) return win::lastError("close " + path_);
    return {};
  }

 private:
  win::Handle h_;
  std::string path_;
};

}  // namespace

Result<EntryInfo> statNoFollow(const std::string& path) {
  if (Error e = checkPathText("path", path)) return e;
  // The attributes of a reparse point are its own: it is not followed.
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(wide(path).c_str(), GetFileExInfoStandard, &data)) {
    DWORD err = ::GetLastError();
    if (win::isNotFound(err)) return EntryInfo{};
    return win::codeError("lstat " + path, err);
  }
  return infoOf(data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow, data.ftLastWriteTime);
}

struct ConfinedDir::Impl {
  // Every folder below the root, open without delete sharing: none of them
  // can be renamed, removed or replaced while held.
  std::vector<win::Handle> held;
};

ConfinedDir::ConfinedDir() = default;
ConfinedDir::ConfinedDir(ConfinedDir&&) noexcept = default;
ConfinedDir& ConfinedDir::operator=(ConfinedDir&&) noexcept = default;
ConfinedDir::~ConfinedDir() = default;

Result<ConfinedDir> ConfinedDir::Open(const std::string& root, const std::string& dir,
                                      bool create) {
  auto parts = componentsBelow(root, dir);
  if (!parts.ok()) return parts.error();
  std::string at = cleanLocalPath(root);
  if (create) {
    // The root and the folders above it are made as usual: links there are
    // the owner's choice.
    std::error_code ec;
    std::filesystem::create_directories(fsPath(at), ec);
    if (ec) return Error::New("mkdir " + at + ": " + ec.message());
  }
  auto impl = std::make_unique<Impl>();
  for (const auto& name : *parts) {
    at = joinLocalPath({at, name});
    const std::wstring w = wide(at);
    if (create && !::CreateDirectoryW(w.c_str(), nullptr) &&
        ::GetLastError() != ERROR_ALREADY_EXISTS) {
      return win::lastError("mkdir " + at);
    }
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link or junction itself, so that
    // its attributes show what it is; the handle is then checked, not the
    // name, and held.
    win::Handle h(::CreateFileW(
        w.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) return win::lastError("open " + at);
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(h.get(), &info)) return win::lastError("stat " + at);
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return linkError(at);
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return Error::New(at + ": not a directory");
    }
    impl->held.push_back(std::move(h));
  }
  if (parts->empty()) {
    auto st = statNoFollow(at);  // the root itself may be a link
    if (!st.ok()) return st.error();
    if (st->kind == EntryInfo::Kind::Missing) {
      return win::codeError("open " + at, ERROR_PATH_NOT_FOUND);
    }
  }
  ConfinedDir d;
  d.path_ = std::move(at);
  d.impl_ = std::move(impl);
  return d;
}

Result<EntryInfo> ConfinedDir::Stat(const std::string& name) const {
  if (Error e = checkEntryName(name)) return e;
  return statNoFollow(pathOf(name));
}

Error ConfinedDir::Remove(const std::string& name) {
  if (Error e = checkEntryName(name)) return e;
  const std::string path = pathOf(name);
  const std::wstring w = wide(path);
  DWORD attrs = ::GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD err = ::GetLastError();
    return win::isNotFound(err) ? Error() : win::codeError("remove " + path, err);
  }
  const bool link = (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  const bool dir = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (dir && !link) return Error::New("remove " + path + ": is a directory");
  if (attrs & FILE_ATTRIBUTE_READONLY) {
    ::SetFileAttributesW(w.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
  }
  // A junction or folder link goes with RemoveDirectory, a file link with
  // DeleteFile; both remove the link, never its target.
  BOOL ok = dir ? ::RemoveDirectoryW(w.c_str()) : ::DeleteFileW(w.c_str());
  if (!ok && !win::isNotFound(::GetLastError())) return win::lastError("remove " + path);
  return {};
}

Result<std::unique_ptr<FileWriter>> ConfinedDir::Create(const std::string& name) {
  if (Error e = Remove(name)) return e;
  // A link planted after the removal fails the creation instead of
  // receiving the data.
  return CreateNew(name);
}

Result<std::unique_ptr<FileWriter>> ConfinedDir::CreateNew(const std::string& name) {
  if (Error e = checkEntryName(name)) return e;
  const std::string path = pathOf(name);
  // CREATE_NEW with FILE_FLAG_OPEN_REPARSE_POINT: whatever stands at the
  // name, a link included, fails the creation.
  win::Handle h(::CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                              nullptr));
  if (!h.valid()) return win::lastError("open " + path);
  return std::unique_ptr<FileWriter>(std::make_unique<HandleWriter>(std::move(h), path));
}

Error ConfinedDir::MoveHere(const std::string& from, const std::string& name) {
  if (Error e = checkEntryName(name)) return e;
  if (Error e = checkPathText("path", from)) return e;
  const std::string to = pathOf(name);
  // A rename replaces the entry at the name; a link there is removed first
  // all the same, so that nothing depends on how a replaced link is treated.
  auto st = Stat(name);
  if (st.ok() && st->kind == EntryInfo::Kind::Link) {
    if (Error e = Remove(name)) return e;
  }
  // No MOVEFILE_COPY_ALLOWED: across volumes this fails, and the caller
  // copies through Create.
  if (!::MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return win::lastError("rename " + from + " " + to);
  }
  return {};
}

Error ConfinedDir::Rename(const std::string& from, const std::string& to) {
  if (Error e = checkEntryName(from)) return e;
  // The folders below the root are held, so the path stays this folder's.
  return MoveHere(pathOf(from), to);
}

Error ConfinedDir::SetModTime(const std::string& name, system_clock::time_point t) {
  if (Error e = checkEntryName(name)) return e;
  const std::string path = pathOf(name);
  FILETIME ft;
  if (!win::toFileTime(t, ft)) return Error::New("chtimes " + path + ": time before 1601");
  win::Handle h(::CreateFileW(wide(path).c_str(), FILE_WRITE_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return win::lastError("chtimes " + path);
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h.get(), &info)) return win::lastError("chtimes " + path);
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return linkError(path);
  if (!::SetFileTime(h.get(), nullptr, nullptr, &ft)) return win::lastError("chtimes " + path);
  return {};
}

}  // namespace orvane::platform
