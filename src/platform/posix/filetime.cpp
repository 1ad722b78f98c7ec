#include "platform/filetime.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "platform/posix/posix_util.h"

namespace orvane::platform {

using std::chrono::system_clock;

Result<system_clock::time_point> fileModTime(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return Error::New("stat " + path + ": " + posix::errnoText(errno));
  }
  return posix::fromTimespec(st.st_mtim);
}

Result<EntryStat> statEntry(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    return Error::New("lstat " + path + ": " + posix::errnoText(errno));
  }
  EntryStat out;
  out.regular = S_ISREG(st.st_mode);
  out.size = static_cast<int64_t>(st.st_size);
  out.modTime = posix::fromTimespec(st.st_mtim);
  return out;
}

Error setFileModTime(const std::string& path, system_clock::time_point t) {
  posix::TimeSpecPair p = posix::modTimeOnly(t);
  if (::utimensat(AT_FDCWD, path.c_str(), p.times, 0) != 0) {
    return Error::New("chtimes " + path + ": " + posix::errnoText(errno));
  }
  return Error();
}

}  // namespace orvane::platform
