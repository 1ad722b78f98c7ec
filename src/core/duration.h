// Duration text: "1h30m", "1.5s", "250ms", "-2m", "0" (units ns, us, µs,
// ms, s, m, h), as the configuration writes intervals and as logs show them.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"

namespace orvane {

Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

// The compact form: 1h2m3.5s, 1.5ms, 999ns, 0s.
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace orvane
