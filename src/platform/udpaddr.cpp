#include "platform/udpaddr.h"

#include <fmt/format.h>

namespace orvane::platform {

Result<HostPort> splitHostPort(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return errorf("missing port in address {}", address);
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return errorf("too many colons in address {}", address);
  }
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string_view::npos ||
      std::stoul(std::string(port)) > 65535) {
    return errorf("invalid port in address {}", address);
  }
  return HostPort{std::string(host), std::string(port)};
}

std::string joinHostPort(const std::string& host, unsigned port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace orvane::platform
