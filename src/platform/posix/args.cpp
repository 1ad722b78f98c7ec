#include "platform/cmdline.h"

namespace orvane::platform {

std::vector<std::string> processArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace orvane::platform
