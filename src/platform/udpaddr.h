// Splitting "host:port" text for the UDP sockets of both platforms. Pure.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace orvane::platform {

struct HostPort {
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;
};

// "127.0.0.1:1434" or "[::1]:1434"; the port is required (digits only).
Result<HostPort> splitHostPort(std::string_view address);

// The inverse, bracketing hosts that hold a ":".
std::string joinHostPort(const std::string& host, unsigned port);

}  // namespace orvane::platform
