// The file-time rules that are the same on every platform.
#include "platform/filetime.h"

namespace orvane::platform {

bool sameFileTime(std::chrono::system_clock::time_point onDisk,
                  std::chrono::system_clock::time_point set) {
  using std::chrono::nanoseconds;
  auto diff = std::chrono::duration_cast<nanoseconds>(onDisk - set);
  if (diff < nanoseconds::zero()) diff = -diff;
  if (diff == nanoseconds::zero()) return true;
  const auto since = std::chrono::duration_cast<nanoseconds>(onDisk.time_since_epoch());
  constexpr nanoseconds kSteps[] = {nanoseconds(100), std::chrono::milliseconds(10),
                                    std::chrono::seconds(1), std::chrono::seconds(2)};
  for (auto step : kSteps) {
    if (since % step == nanoseconds::zero() && diff < step) return true;
  }
  return false;
}

}  // namespace orvane::platform
