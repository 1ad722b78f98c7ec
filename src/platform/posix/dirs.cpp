#include "platform/dirs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "core/names.h"
#include "platform/posix/posix_util.h"

namespace orvane::platform {

Result<std::vector<DirEntry>> readDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return Error::New("open " + path + ": " + posix::errnoText(errno));
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{name, e->d_type == DT_DIR, e->d_type == DT_LNK};
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        entry.is_dir = S_ISDIR(st.st_mode);
        entry.is_link = S_ISLNK(st.st_mode);
      }
    }
    out.push_back(std::move(entry));
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Error::New("read " + path + ": " + posix::errnoText(err));
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Error removeAll(const std::string& path) {
  // The system reads a path up to its first NUL: refuse what would name
  // another (shorter) path than the text says.
  if (Error e = checkPathText("path", path)) return e;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Error::New("remove " + path + ": " + posix::errnoText(ec.value()));
  return Error();
}

}  // namespace orvane::platform
