// Environment variables changed for one test and put back when it ends.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace orvane::testutil {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        platform::setEnv(name, *value);
      } else {
        platform::unsetEnv(name);
      }
    }
  }

  void Set(const std::string& name, const std::string& value) {
    remember(name);
    platform::setEnv(name, value);
  }
  void Unset(const std::string& name) {
    remember(name);
    platform::unsetEnv(name);
  }

 private:
  // Keeps the value from before the first change.
  void remember(const std::string& name) {
    if (!saved_.count(name)) saved_.emplace(name, platform::getEnv(name));
  }

  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace orvane::testutil
