// A script runner for the Hyper-V unit tests: records every script and
// answers by the first rule whose text the script contains.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "hyperv/powershell.h"

namespace orvane::hyperv::testing {

struct FakeRunner {
  struct Rule {
    std::string contains;
    std::string out;
    bool fail = false;
  };
  std::vector<Rule> rules;
  std::vector<std::string> scripts;

  FakeRunner& on(std::string contains, std::string out) {
    rules.push_back({std::move(contains), std::move(out), false});
    return *this;
  }
  FakeRunner& failOn(std::string contains, std::string out = "access denied") {
    rules.push_back({std::move(contains), std::move(out), true});
    return *this;
  }

  ScriptRunner runner() {
    return [this](const std::string& script) -> Result<std::string> {
      scripts.push_back(script);
      for (const auto& r : rules) {
        if (script.find(r.contains) == std::string::npos) continue;
        if (r.fail) {
          Error status = Error::New("exit status 1");
          return wrapf(status, "powershell failed: exit status 1: {}", r.out);
        }
        return r.out;
      }
      return std::string();
    };
  }
};

}  // namespace orvane::hyperv::testing
