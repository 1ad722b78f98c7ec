// The local B2 stand-in (tests/fakes/b2, started by scripts/emulators.sh)
// with two buckets, for tests of the B2 provider. A test binary shares one
// through B2Emulator::shared().
//
//   auto& b2 = testutil::B2Emulator::shared();
//   ORVANE_REQUIRE_B2_EMULATOR(b2);
//   ... b2.endpoint(), b2.bucket(), b2.keyID(), b2.appKey() ...
//
// The server checks the application key, tokens and every SHA-1; control()
// injects failures and reads what it stored (see the server's own notes).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "core/json.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "storage/http/client.h"

namespace orvane::testutil {

class B2Emulator {
 public:
  static constexpr const char* kBucket = "orvane-b2-test";
  // A second bucket the restricted key may not use.
  static constexpr const char* kOtherBucket = "orvane-b2-other";

  B2Emulator() { start(); }
  ~B2Emulator() { stop(); }
  B2Emulator(const B2Emulator&) = delete;
  B2Emulator& operator=(const B2Emulator&) = delete;

  // The one server of this test binary, started on first use and stopped
  // when the binary exits.
  static B2Emulator& shared() {
    static B2Emulator instance;
    return instance;
  }

  // False only under Windows (wine has no python3), where tests skip. On
  // POSIX hosts python3 is a build dependency, so a server that does not
  // start fails the tests instead of skipping them.
  bool available() const { return available_; }
  // True once it answers; when available() but not running(), problem()
  // says why it failed to start, and tests should fail.
  bool running() const { return !value("B2_ENDPOINT").empty(); }
  const std::string& problem() const { return problem_; }

  std::string endpoint() const { return value("B2_ENDPOINT"); }  // http://127.0.0.1:PORT
  std::string bucket() const { return kBucket; }
  std::string keyID() const { return value("B2_KEY_ID"); }
  std::string appKey() const { return value("B2_APP_KEY"); }
  // A key that may use kBucket only.
  std::string restrictedKeyID() const { return value("B2_RESTRICTED_KEY_ID"); }
  std::string restrictedAppKey() const { return value("B2_RESTRICTED_APP_KEY"); }

  // POST (or GET without a body) to /_fake/<what>; the answer's JSON.
  Json control(const std::string& what, const Json& body = nullptr,
               const std::string& query = "") const {
    http::Client client;
    http::Request req;
    req.method = body.is_null() ? "GET" : "POST";
    req.url = endpoint() + "/_fake/" + what + (query.empty() ? "" : "?" + query);
    if (!body.is_null()) req.body = http::Body::Bytes(dumpJson(body));
    auto resp = client.Do(Context::Background(), req);
    if (!resp.ok() || resp->status != 200) return nullptr;
    auto j = parseJson(resp->body);
    return j.ok() ? *j : Json(nullptr);
  }

 private:
  std::string value(const std::string& name) const {
    auto it = values_.find(name);
    return it == values_.end() ? std::string() : it->second;
  }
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
      problem_ = "the B2 stand-in runs on POSIX hosts only";
      return;
    }
    available_ = true;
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
    dir_ = platform::uniqueTempName({}, "orvane-b2fake-*");
    std::filesystem::create_directories(dir_, ec);
    platform::ProcessOptions opts;
    opts.env.emplace_back("EMULATOR_OWNER_PID", std::to_string(platform::processId()));
    auto r = platform::runProcess(
        {*bash, script_, "start", "b2", dir_.string(), kBucket, kOtherBucket}, opts);
    if (!r) {
      problem_ = r.error().message();
      return;
    }
    // NAME=VALUE lines.
    size_t pos = 0;
    while (pos < r->out.size()) {
      size_t end = r->out.find_first_of("\r\n", pos);
      if (end == std::string::npos) end = r->out.size();
      std::string line = r->out.substr(pos, end - pos);
      size_t eq = line.find('=');
      if (eq != std::string::npos) values_[line.substr(0, eq)] = line.substr(eq + 1);
      pos = end + 1;
    }
    if (r->exit_code != 0 || !running()) {
      problem_ = "scripts/emulators.sh start b2 failed (exit " + std::to_string(r->exit_code) +
                 "): " + r->out + r->err;
      values_.clear();
    }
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

  std::string script_;
  std::filesystem::path dir_;
  bool available_ = false;
  std::map<std::string, std::string> values_;
  std::string problem_;
};

}  // namespace orvane::testutil

// Skips the test when the stand-in cannot run here and fails it when it
// should have started but did not.
#define ORVANE_REQUIRE_B2_EMULATOR(emu)                      \
  do {                                                       \
    if (!(emu).available()) GTEST_SKIP() << (emu).problem(); \
    ASSERT_TRUE((emu).running()) << (emu).problem();         \
  } while (false)
