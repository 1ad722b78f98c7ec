// Helpers shared by the POSIX implementation files; not part of the
// platform interface.
#pragma once

#include <mutex>
#include <string>

namespace orvane::platform::posix {

// strerror text with a lower-case first letter ("connection refused").
std::string errnoText(int err);

// Guards the process environment: setenv, unsetenv and copies of environ.
std::mutex& envMutex();

}  // namespace orvane::platform::posix
