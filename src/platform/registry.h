// Read access to the Windows registry under HKEY_LOCAL_MACHINE. Other
// platforms have no registry: opening a key fails with kErrNotSupported.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace orvane::platform {

// A key or value that does not exist ("the system cannot find the file
// specified").
extern const Error kErrRegistryNotFound;
// A value of another type than the one asked for ("unexpected key value type").
extern const Error kErrRegistryValueType;

// An open key, closed when the object is destroyed.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  // Names of the direct subkeys and of the values, in the registry's order.
  virtual Result<std::vector<std::string>> SubkeyNames() = 0;
  virtual Result<std::vector<std::string>> ValueNames() = 0;
  // A REG_SZ or REG_EXPAND_SZ value (not expanded); "" names the default value.
  virtual Result<std::string> StringValue(const std::string& name) = 0;
  // A REG_DWORD value.
  virtual Result<uint32_t> DwordValue(const std::string& name) = 0;
};

// Opens HKEY_LOCAL_MACHINE\`path` (backslash-separated, e.g.
// "SOFTWARE\Microsoft\Microsoft SQL Server") for reading (KEY_READ, the
// 64-bit view). A missing key gives an error for which
// is(err, kErrRegistryNotFound) holds.
Result<std::unique_ptr<RegistryKey>> openLocalMachineKey(const std::string& path);

}  // namespace orvane::platform
