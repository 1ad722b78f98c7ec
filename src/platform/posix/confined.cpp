#include "platform/confined.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "core/localpath.h"
#include "core/names.h"
#include "platform/posix/posix_util.h"

namespace orvane::platform {

using std::chrono::system_clock;

namespace {

Error sysError(const std::string& op, const std::string& path, int err) {
  return Error::New(op + " " + path + ": " + posix::errnoText(err));
}

Error linkError(const std::string& path) { return Error::New(path + ": is a link, not followed"); }

EntryInfo infoOf(const struct stat& st) {
  EntryInfo info;
  if (S_ISLNK(st.st_mode)) {
    info.kind = EntryInfo::Kind::Link;
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = EntryInfo::Kind::Dir;
  } else if (S_ISREG(st.st_mode)) {
    info.kind = EntryInfo::Kind::File;
  } else {
    info.kind = EntryInfo::Kind::Other;
  }
  info.size = static_cast<int64_t>(st.st_size);
  info.modTime = posix::fromTimespec(st.st_mtim);
  return info;
}

class FdWriter : public FileWriter {
 public:
  FdWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  FdWriter(const FdWriter&) = delete;
  FdWriter& operator=(const FdWriter&) = delete;
  ~FdWriter() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Error Write(std::string_view data) override {
    if (fd_ < 0) return Error::New("write " + path_ + ": file already closed");
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return sysError("write", path_, errno);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  Error Close() override {
    if (fd_ < 0) return {};
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0 && errno != EINTR) return sysError("close", path_, errno);
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

// A new file at `name` in the folder `dirFd`, or -1 with errno. O_EXCL with
// O_NOFOLLOW: whatever stands at the name, a link included, fails it.
int openNew(int dirFd, const std::string& name) {
  return ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

}  // namespace

Result<EntryInfo> statNoFollow(const std::string& path) {
  if (Error e = checkPathText("path", path)) return e;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return EntryInfo{};
    return sysError("lstat", path, errno);
  }
  return infoOf(st);
}

struct ConfinedDir::Impl {
  int fd = -1;
  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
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
    std::filesystem::create_directories(at, ec);
    if (ec) return sysError("mkdir", at, ec.value());
  }
  auto impl = std::make_unique<Impl>();
  impl->fd = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (impl->fd < 0) return sysError("open", at, errno);
  for (const auto& name : *parts) {
    at = joinLocalPath({at, name});
    if (create && ::mkdirat(impl->fd, name.c_str(), 0755) != 0 && errno != EEXIST) {
      return sysError("mkdir", at, errno);
    }
    int next = ::openat(impl->fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      int err = errno;
      struct stat st {};
      if (::fstatat(impl->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return linkError(at);
        if (!S_ISDIR(st.st_mode)) return Error::New(at + ": not a directory");
      }
      return sysError("open", at, err);
    }
    ::close(impl->fd);
    impl->fd = next;
  }
  ConfinedDir d;
  d.path_ = std::move(at);
  d.impl_ = std::move(impl);
  return d;
}

Result<EntryInfo> ConfinedDir::Stat(const std::string& name) const {
  if (Error e = checkEntryName(name)) return e;
  struct stat st {};
  if (::fstatat(impl_->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return EntryInfo{};
    return sysError("lstat", pathOf(name), errno);
  }
  return infoOf(st);
}

Error ConfinedDir::Remove(const std::string& name) {
  if (Error e = checkEntryName(name)) return e;
  // unlinkat without AT_REMOVEDIR removes a link itself and refuses a folder.
  if (::unlinkat(impl_->fd, name.c_str(), 0) != 0 && errno != ENOENT) {
    return sysError("remove", pathOf(name), errno);
  }
  return {};
}

Result<std::unique_ptr<FileWriter>> ConfinedDir::Create(const std::string& name) {
  if (Error e = checkEntryName(name)) return e;
  // Most names are new, so the removal is tried only when something stands
  // at the name. A link planted after the removal fails the creation
  // instead of receiving the data.
  int fd = openNew(impl_->fd, name);
  if (fd < 0 && errno == EEXIST) {
    if (Error e = Remove(name)) return e;
    fd = openNew(impl_->fd, name);
  }
  if (fd < 0) return sysError("open", pathOf(name), errno);
  return std::unique_ptr<FileWriter>(std::make_unique<FdWriter>(fd, pathOf(name)));
}

Result<std::unique_ptr<FileWriter>> ConfinedDir::CreateNew(const std::string& name) {
  if (Error e = checkEntryName(name)) return e;
  int fd = openNew(impl_->fd, name);
  if (fd < 0) return sysError("open", pathOf(name), errno);
  return std::unique_ptr<FileWriter>(std::make_unique<FdWriter>(fd, pathOf(name)));
}

Error ConfinedDir::MoveHere(const std::string& from, const std::string& name) {
  if (Error e = checkEntryName(name)) return e;
  if (Error e = checkPathText("path", from)) return e;
  // rename replaces the directory entry at the name; a link there is
  // replaced, never followed.
  if (::renameat(AT_FDCWD, from.c_str(), impl_->fd, name.c_str()) != 0) {
    return sysError("rename", from + " " + pathOf(name), errno);
  }
  return {};
}

Error ConfinedDir::Rename(const std::string& from, const std::string& to) {
  if (Error e = checkEntryName(from)) return e;
  if (Error e = checkEntryName(to)) return e;
  // Both names relative to the held folder: nothing is looked up by path.
  if (::renameat(impl_->fd, from.c_str(), impl_->fd, to.c_str()) != 0) {
    return sysError("rename", pathOf(from) + " " + pathOf(to), errno);
  }
  return {};
}

Error ConfinedDir::SetModTime(const std::string& name, system_clock::time_point t) {
  if (Error e = checkEntryName(name)) return e;
  posix::TimeSpecPair p = posix::modTimeOnly(t);
  // A link at the name is refused (as on Windows); its target is never touched.
  struct stat st {};
  if (::fstatat(impl_->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return linkError(pathOf(name));
  }
  if (::utimensat(impl_->fd, name.c_str(), p.times, AT_SYMLINK_NOFOLLOW) != 0) {
    return sysError("chtimes", pathOf(name), errno);
  }
  return {};
}

}  // namespace orvane::platform
