// Bare-metal recovery from the helper's own command line, and the settings
// a recovery takes from the configuration.
#pragma once

#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "bmr/recovery.h"
#include "core/error.h"

namespace orvane::app {

// The recovery settings of this machine's configuration (the defaults when
// it cannot be loaded).
bmr::RecoveryOptions recoveryOptionsFromConfig();

// "source=target" values as a mapping; blanks around the parts are trimmed
// and a later value for the same source wins.
Result<std::map<std::string, std::string>> parseTargetPathOverrides(
    const std::vector<std::string>& values);

// The variable the token is read from when --token is not given.
inline constexpr const char* kTokenEnv = "ORVANE_BMR_TOKEN";

struct BMRRecoverFlags {
  std::string token;  // "-": read from `in`; empty: from kTokenEnv
  std::string server;
  std::vector<std::string> targetPaths;
};

// Runs the sub-command: the result as indented JSON on `out`, messages on
// `err`; returns the exit status.
int execBMRRecover(const BMRRecoverFlags& flags, std::istream& in, std::ostream& out,
                   std::ostream& err);

}  // namespace orvane::app
