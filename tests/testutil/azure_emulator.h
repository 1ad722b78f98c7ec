// A local Azure Blob service (azurite, started by scripts/emulators.sh)
// with one container, for tests of the Azure provider. Starting it takes a
// few seconds, so a test binary shares one through AzureEmulator::shared().
//
//   auto& az = testutil::AzureEmulator::shared();
//   ORVANE_REQUIRE_AZURE_EMULATOR(az);
//   ... az.endpoint(), az.container(), AzureEmulator::kAccount, kAccountKey ...
//
// The server checks Shared Key signatures exactly; its endpoint is
// path-style (http://127.0.0.1:PORT/devstoreaccount1).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/platform.h"
#include "platform/process.h"

namespace orvane::testutil {

class AzureEmulator {
 public:
  // The emulator's development account and its key: public, well-known
  // values that the emulator documents (and accepts only these).
  static constexpr const char* kAccount = "devstoreaccount1";
  static constexpr const char* kAccountKey =
      "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";
  static constexpr const char* kContainer = "orvane-test";

  explicit AzureEmulator(const std::string& container = kContainer) : bucket_(container) {
    start();
  }
  ~AzureEmulator() { stop(); }
  AzureEmulator(const AzureEmulator&) = delete;
  AzureEmulator& operator=(const AzureEmulator&) = delete;

  // The one server of this test binary, started on first use and stopped
  // when the binary exits.
  static AzureEmulator& shared() {
    static AzureEmulator instance;
    return instance;
  }

  // False when the server cannot run here (no POSIX shell, no node, or the
  // module is not installed) and this is not a CI run; tests then skip.
  bool available() const { return available_; }
  // True once it answers; when available() but not running(), problem()
  // says why it failed to start, and tests should fail.
  bool running() const { return !endpoint_.empty(); }
  const std::string& problem() const { return problem_; }

  // http://127.0.0.1:PORT/devstoreaccount1
  const std::string& endpoint() const { return endpoint_; }
  const std::string& container() const { return bucket_; }
  // The same service behind a proxy that fails requests on demand
  // (tests/fakes/azurite/fault_proxy.js; rules go to PUT /__faults).
  const std::string& faultEndpoint() const { return faultEndpoint_; }
  // The folder of the independent client (tests/fakes/azurite/blob_tool.js).
  std::filesystem::path toolDir() const {
    return std::filesystem::path(script_).parent_path().parent_path() / "tests" / "fakes" /
           "azurite";
  }

 private:
  // scripts/emulators.sh of the source tree that holds the test binary's
  // build folder (build/bin/...), or else of the current folder or one above.
  static std::string findScript() {
    namespace fs = std::filesystem;
    const fs::path rel = fs::path("scripts") / "emulators.sh";
    std::error_code ec;
    std::vector<fs::path> starts;
    if (auto exe = platform::executablePath()) starts.push_back(exe->parent_path());
    starts.push_back(fs::current_path(ec));
    for (fs::path dir : starts) {
      for (; !dir.empty(); dir = dir.parent_path()) {
        if (fs::is_regular_file(dir / rel, ec)) return (dir / rel).string();
        if (dir == dir.parent_path()) break;
      }
    }
    return {};
  }

  void start() {
    if (std::string(platform::platformName()) == "windows") {
      problem_ = "the Azure emulator runs on POSIX hosts only";
      return;
    }
    script_ = findScript();
    if (script_.empty()) {
      problem_ = "scripts/emulators.sh not found above the test binary";
      return;
    }
    auto bash = platform::lookPath("bash");
    if (!bash) {
      problem_ = bash.error().message();
      return;
    }
    std::error_code ec;
    dir_ = platform::uniqueTempName({}, "orvane-azurite-*");
    std::filesystem::create_directories(dir_, ec);
    platform::ProcessOptions opts;
    opts.env.emplace_back("EMULATOR_OWNER_PID", std::to_string(platform::processId()));
    auto r = platform::runProcess({*bash, script_, "start", "azure", dir_.string(), bucket_}, opts);
    if (!r) {
      problem_ = r.error().message();
      return;
    }
    if (r->exit_code == 3) {  // cannot run here
      problem_ = r->err;
      // On a Linux CI machine the server must be there: a missing install
      // fails the tests instead of skipping them.
      auto ci = platform::getEnv("CI");
      available_ = ci && !ci->empty() && *ci != "false" && *ci != "0";
      return;
    }
    available_ = true;
    const std::string tag = "AZURE_ENDPOINT=";
    size_t at = r->out.find(tag);
    if (r->exit_code != 0 || at == std::string::npos) {
      problem_ = "scripts/emulators.sh start azure failed (exit " + std::to_string(r->exit_code) +
                 "): " + r->out + r->err;
      return;
    }
    endpoint_ = valueAfter(r->out, tag);
    faultEndpoint_ = valueAfter(r->out, "AZURE_FAULT_ENDPOINT=");
  }

  // The rest of the line after `tag` in `out`.
  static std::string valueAfter(const std::string& out, const std::string& tag) {
    size_t at = out.find(tag);
    if (at == std::string::npos) return {};
    size_t end = out.find_first_of("\r\n", at);
    return out.substr(at + tag.size(), end == std::string::npos ? end : end - at - tag.size());
  }

  void stop() {
    if (dir_.empty()) return;
    if (available_) {
      platform::ProcessOptions opts;
      opts.stdout_mode = platform::Output::Null;
      opts.stderr_mode = platform::Output::Null;
      (void)platform::runProcess({"bash", script_, "stop", dir_.string()}, opts);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string bucket_;
  std::string script_;
  std::filesystem::path dir_;
  bool available_ = false;
  std::string endpoint_;
  std::string faultEndpoint_;
  std::string problem_;
};

}  // namespace orvane::testutil

// Skips the test when the emulator cannot run here and fails it when it
// should have started but did not.
#define ORVANE_REQUIRE_AZURE_EMULATOR(emu)                   \
  do {                                                       \
    if (!(emu).available()) GTEST_SKIP() << (emu).problem(); \
    ASSERT_TRUE((emu).running()) << (emu).problem();         \
  } while (false)
