// Helpers shared by the POSIX implementation files; not part of the
// platform interface.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <string>

namespace orvane::platform::posix {

// strerror text with a lower-case first letter ("connection refused").
std::string errnoText(int err);

// A file time from stat, at full precision.
std::chrono::system_clock::time_point fromTimespec(const struct timespec& ts);

// utimensat's pair for setting only the modification time to `t` (the
// access time left as it is), whole seconds rounded down for times before
// 1970.
struct TimeSpecPair {
  struct timespec times[2];
};
TimeSpecPair modTimeOnly(std::chrono::system_clock::time_point t);

// Guards the process environment: setenv, unsetenv and copies of environ.
std::mutex& envMutex();

}  // namespace orvane::platform::posix
