// A local S3-compatible server (s3rver, started by scripts/emulators.sh) with
// one bucket, for tests of the S3 provider. Starting it takes about a
// second, so a test binary shares one through S3Emulator::shared().
//
//   auto& s3 = testutil::S3Emulator::shared();
//   ORVANE_REQUIRE_S3_EMULATOR(s3);
//   ... s3.endpoint(), s3.bucket(), S3Emulator::kAccessKey ...
//
// The server takes the access key S3RVER only and does not check
// signatures.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/platform.h"
#include "platform/process.h"

namespace orvane::testutil {

class S3Emulator {
 public:
  static constexpr const char* kAccessKey = "S3RVER";
  static constexpr const char* kSecretKey = "S3RVER";
  static constexpr const char* kRegion = "us-east-1";
  static constexpr const char* kBucket = "orvane-test";

  explicit S3Emulator(const std::string& bucket = kBucket) : bucket_(bucket) { start(); }
  ~S3Emulator() { stop(); }
  S3Emulator(const S3Emulator&) = delete;
  S3Emulator& operator=(const S3Emulator&) = delete;

  // The one server of this test binary, started on first use and stopped
  // when the binary exits.
  static S3Emulator& shared() {
    static S3Emulator instance;
    return instance;
  }

  // False when the server cannot run here (no POSIX shell, no node, or the
  // module is not installed); tests then skip.
  bool available() const { return available_; }
  // True once it answers; when available() but not running(), problem()
  // says why it failed to start, and tests should fail.
  bool running() const { return !endpoint_.empty(); }
  const std::string& problem() const { return problem_; }

  const std::string& endpoint() const { return endpoint_; }  // http://127.0.0.1:PORT
  const std::string& bucket() const { return bucket_; }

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
      problem_ = "the S3 emulator runs on POSIX hosts only";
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
    dir_ = platform::uniqueTempName({}, "orvane-s3rver-*");
    std::filesystem::create_directories(dir_, ec);
    platform::ProcessOptions opts;
    opts.env.emplace_back("EMULATOR_OWNER_PID", std::to_string(platform::processId()));
    auto r = platform::runProcess({*bash, script_, "start", "s3", dir_.string(), bucket_}, opts);
    if (!r) {
      problem_ = r.error().message();
      return;
    }
    if (r->exit_code == 3) {  // cannot run here
      problem_ = r->err;
      // On a CI machine the server must be there: a missing install fails
      // the tests instead of skipping them.
      auto ci = platform::getEnv("CI");
      available_ = ci && !ci->empty() && *ci != "false" && *ci != "0";
      return;
    }
    available_ = true;
    const std::string tag = "S3_ENDPOINT=";
    size_t at = r->out.find(tag);
    if (r->exit_code != 0 || at == std::string::npos) {
      problem_ = "scripts/emulators.sh start s3 failed (exit " + std::to_string(r->exit_code) +
                 "): " + r->out + r->err;
      return;
    }
    size_t end = r->out.find_first_of("\r\n", at);
    endpoint_ =
        r->out.substr(at + tag.size(), end == std::string::npos ? end : end - at - tag.size());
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
  std::string problem_;
};

}  // namespace orvane::testutil

// Skips the test when the emulator cannot run here and fails it when it
// should have started but did not.
#define ORVANE_REQUIRE_S3_EMULATOR(emu)                      \
  do {                                                       \
    if (!(emu).available()) GTEST_SKIP() << (emu).problem(); \
    ASSERT_TRUE((emu).running()) << (emu).problem();         \
  } while (false)
