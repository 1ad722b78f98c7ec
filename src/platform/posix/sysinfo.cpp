#include "platform/sysinfo.h"

#include <errno.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/posix_util.h"

namespace orvane::platform {

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::string();
  return std::string(buf);
}

Error makePrivateDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) {
    return Error::New("mkdir " + path + ": " + posix::errnoText(errno));
  }
  // The umask may have taken bits away, never added any; set the mode
  // exactly all the same.
  if (::chmod(path.c_str(), 0700) != 0) {
    return Error::New("chmod " + path + ": " + posix::errnoText(errno));
  }
  return Error();
}

}  // namespace orvane::platform
