/*
 * Answers small questions about the host and creates owner-only directories; the functions share
 * no state.
 */
#include "platform/sysinfo.h"

#include <errno.h>
#include <limits.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "platform/posix/posix_util.h"

namespace orvane::platform {

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte is held back and stays zero, so a truncated name is still terminated.
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::string();
  return std::string(buf);
}

unsigned usableCpus() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the CPUs this process may run on: pinned to 2 of 8, it gets 2.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
#endif
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

Error makePrivateDir(const std::string& path) {
  // An existing directory also fails here (EEXIST), and its mode is left untouched.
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
