// A backup session whose helper finds the fake powershell.exe
// (tests/fakes/hyperv) first on PATH: it records every call in log_ and
// answers by the rules in rules_.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "integration/backup_session.h"
#include "platform/platform.h"

namespace orvane::testutil {

class PowerShellSessionTest : public BackupSessionTest {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "the fake powershell.exe is a Python script, which wine cannot run";
#endif
    BackupSessionTest::SetUp();
    log_ = run_.dir() / "ps-calls.jsonl";
    rules_ = run_.dir() / "ps-rules.json";
    run_.SetEnv("PATH", std::string(ORVANE_TEST_FAKES_DIR) +
                            "/hyperv:" + platform::getEnv("PATH").value_or("/usr/bin:/bin"));
    run_.SetEnv("FAKE_PS_LOG", log_.string());
    run_.SetEnv("FAKE_PS_RULES", rules_.string());
  }

  std::filesystem::path log_, rules_;
};

}  // namespace orvane::testutil
