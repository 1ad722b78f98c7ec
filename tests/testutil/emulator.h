// A local storage server started by scripts/emulators.sh ("start KIND DIR
// ARGS..."), which prints NAME=VALUE lines (its endpoint and whatever else
// tests need) and stops it by the PID recorded in DIR. The server is also
// stopped when the test binary ends, even by a crash (EMULATOR_OWNER_PID).
// The per-store classes (S3Emulator, AzureEmulator, ...) build on this.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/process.h"

namespace orvane::testutil {

class ScriptedServer {
 public:
  // What a host without the server's runtime or modules (the script's exit
  // status 3) does: skip, unless this is a CI run, or always fail.
  enum class Missing { SkipUnlessCI, Fail };

  // Starts `kind` with `args`; it counts as running once it printed
  // `readyKey`. Never on Windows hosts (no POSIX shell), where tests skip.
  ScriptedServer(std::string kind, const std::vector<std::string>& args, std::string readyKey,
                 Missing missing)
      : kind_(std::move(kind)), readyKey_(std::move(readyKey)) {
    start(args, missing);
  }
  ~ScriptedServer() { stop(); }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // False when the server cannot run here; tests then skip.
  bool available() const { return available_; }
  // True once it answers; when available() but not running(), problem()
  // says why it failed to start, and tests fail.
  bool running() const { return !value(readyKey_).empty(); }
  const std::string& problem() const { return problem_; }

  // A NAME=VALUE the script printed; empty when absent.
  std::string value(const std::string& name) const {
    auto it = values_.find(name);
    return it == values_.end() ? std::string() : it->second;
  }
  // The server's own folder (data, logs, files it wrote for the tests).
  const std::filesystem::path& dir() const { return dir_; }
  // scripts/emulators.sh of the source tree in use.
  const std::string& script() const { return script_; }

 protected:
  // Marks a server that started but is unusable (what it wrote is missing).
  void markFailed(std::string why) {
    problem_ = std::move(why);
    values_.clear();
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

  static bool onCI() {
    auto ci = platform::getEnv("CI");
    return ci && !ci->empty() && *ci != "false" && *ci != "0";
  }

  void start(const std::vector<std::string>& args, Missing missing) {
    if (std::string(platform::platformName()) == "windows") {
      problem_ = "the " + kind_ + " test server runs on POSIX hosts only";
      return;
    }
    available_ = missing == Missing::Fail;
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
    dir_ = platform::uniqueTempName({}, "orvane-" + kind_ + "-server-*");
    std::filesystem::create_directories(dir_, ec);
    platform::ProcessOptions opts;
    opts.env.emplace_back("EMULATOR_OWNER_PID", std::to_string(platform::processId()));
    std::vector<std::string> argv = {*bash, script_, "start", kind_, dir_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = platform::runProcess(argv, opts);
    if (!r) {
      problem_ = r.error().message();
      return;
    }
    if (r->exit_code == 3) {  // cannot run here
      problem_ = "the " + kind_ + " test server cannot run: " + r->err;
      // On a CI machine the server must be there: a missing install fails
      // the tests instead of skipping them.
      available_ = available_ || onCI();
      return;
    }
    available_ = true;
    for (size_t pos = 0; pos < r->out.size();) {
      size_t end = r->out.find_first_of("\r\n", pos);
      if (end == std::string::npos) end = r->out.size();
      std::string line = r->out.substr(pos, end - pos);
      size_t eq = line.find('=');
      if (eq != std::string::npos) values_[line.substr(0, eq)] = line.substr(eq + 1);
      pos = end + 1;
    }
    if (r->exit_code != 0 || !running()) {
      markFailed("scripts/emulators.sh start " + kind_ + " failed (exit " +
                 std::to_string(r->exit_code) + "): " + r->out + r->err);
    }
  }

  void stop() {
    if (dir_.empty()) return;
    platform::ProcessOptions opts;
    opts.stdout_mode = platform::Output::Null;
    opts.stderr_mode = platform::Output::Null;
    (void)platform::runProcess({"bash", script_, "stop", dir_.string()}, opts);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string kind_;
  std::string readyKey_;
  std::string script_;
  std::filesystem::path dir_;
  bool available_ = false;
  std::map<std::string, std::string> values_;
  std::string problem_;
};

}  // namespace orvane::testutil

// Skips the test when the server cannot run here and fails it when it
// should have started but did not.
#define ORVANE_REQUIRE_EMULATOR(emu)                         \
  do {                                                       \
    if (!(emu).available()) GTEST_SKIP() << (emu).problem(); \
    ASSERT_TRUE((emu).running()) << (emu).problem();         \
  } while (false)
