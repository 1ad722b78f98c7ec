/*
 * Refuses every attempt to open a registry key, whatever the path, and defines the two shared
 * registry error values.
 */
#include "platform/registry.h"

namespace orvane::platform {

const Error kErrRegistryNotFound = Error::New("the system cannot find the file specified");
const Error kErrRegistryValueType = Error::New("unexpected key value type");

Result<std::unique_ptr<RegistryKey>> openLocalMachineKey(const std::string&) {
  return kErrNotSupported;
}

}  // namespace orvane::platform
