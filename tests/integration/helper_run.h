// The real helper binary run as the agent runs it, for integration tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "agentctl/agent.h"
#include "core/hex.h"
#include "platform/crypto.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/stream.h"

namespace orvane::testutil {

namespace fs = std::filesystem;
using std::chrono::seconds;

// One helper process with its own program-data folder, working folder,
// socket and log file.
class HelperRun {
 public:
  explicit HelperRun(std::vector<std::pair<std::string, std::string>> env = {}) {
    dir_ = platform::uniqueTempName(fs::temp_directory_path(), "orvane-it-*");
    fs::create_directories(dir_ / "programdata");
#ifdef _WIN32
    socket_ = platform::uniqueTempName("\\\\.\\pipe", "orvane-it-*").string();
#else
    socket_ = (dir_ / "agent.sock").string();
#endif
    key_hex_ = hexEncode(*platform::randomBytes(32));
    env_ = std::move(env);
  }
  ~HelperRun() {
    if (child_ && !exit_code_) {
      child_->Kill();
      (void)child_->Wait();
    }
    if (listener_) listener_->Close();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  const fs::path& dir() const { return dir_; }
  const std::string& keyHex() const { return key_hex_; }
  // The helper then takes its pre-session key from its configuration.
  void KeyFromConfiguration() { key_in_env_ = false; }
  // Starts the helper through this command (its arguments follow), e.g. to
  // run it with fewer rights.
  void Launcher(std::vector<std::string> prefix) { launcher_ = std::move(prefix); }
  std::string key() const { return *hexDecode(key_hex_); }
  // Sets a variable of the helper's environment from the next Start on
  // (over the defaults Start sets).
  void SetEnv(const std::string& name, const std::string& value) { env_.emplace_back(name, value); }

  // Serves the socket and starts the helper. Called again after the helper
  // ended, starts it anew on the same socket, folder and configuration.
  void Start(bool listen = true) {
    exit_code_.reset();
    if (listen && !listener_) {
      auto l = platform::listenStream(socket_);
      ASSERT_TRUE(l.ok()) << l.error().message();
      listener_ = std::move(*l);
    }
    platform::ProcessOptions po;
    po.workdir = dir_.string();
    // The helper's temporary folder (restore staging, test restores) lives
    // inside the run's folder too.
    fs::create_directories(dir_ / "tmp");
    po.env = {{"ProgramData", (dir_ / "programdata").string()},
              {"TMPDIR", (dir_ / "tmp").string()},
              {"TEMP", (dir_ / "tmp").string()},
              {"TMP", (dir_ / "tmp").string()},
              // Never the real instance metadata service: a test that wants
              // one sets its own fake (SetEnv).
              {"AWS_EC2_METADATA_DISABLED", "true"},
              {"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:1"}};
    if (key_in_env_) {
      po.env.emplace_back("ORVANE_IPC_PRE_SESSION_KEY", key_hex_);
    } else {
      po.unset_env.emplace_back("ORVANE_IPC_PRE_SESSION_KEY");
    }
    for (const auto& kv : env_) po.env.push_back(kv);
    po.stdout_mode = platform::Output::File;
    po.stdout_path = (dir_ / "helper.log").string();
    po.stderr_mode = platform::Output::File;
    po.stderr_path = (dir_ / "helper.err").string();
    std::vector<std::string> argv = launcher_;
    argv.insert(argv.end(), {ORVANE_HELPER_BIN, "--socket", socket_});
    auto c = platform::spawnProcess(argv, po);
    ASSERT_TRUE(c.ok()) << c.error().message();
    child_ = std::move(*c);
  }

  std::unique_ptr<platform::Stream> Accept() {
    // Generous: a helper started under wine now and then takes over ten
    // seconds to dial back.
    auto s = listener_->Accept(Clock::now() + seconds(30));
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? std::move(*s) : nullptr;
  }

  std::unique_ptr<agentctl::AgentSession> Handshake(agentctl::HandshakeOptions opts = {}) {
    auto stream = Accept();
    if (!stream) return nullptr;
    auto s = agentctl::AgentSession::Handshake(std::move(stream), key(), opts);
    EXPECT_TRUE(s.ok()) << s.error().message() << "\n" << log();
    return s.ok() ? std::move(*s) : nullptr;
  }

  // The exit status, or -100 when the helper is still running after `limit`.
  int ExitCode(Clock::duration limit = seconds(10)) {
    if (!exit_code_) {
      exit_code_ = child_->WaitFor(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    }
    return exit_code_ ? *exit_code_ : -100;
  }

  // Kills the helper where it stands and waits for it to end.
  void Kill() {
    ASSERT_FALSE(child_->Kill());
    auto status = child_->Wait();
    exit_code_ = status.ok() ? *status : -1;
  }

  platform::ChildProcess& child() { return *child_; }

  std::string log() const {
    std::ifstream in(dir_ / "helper.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool logHas(const std::string& text) const { return log().find(text) != std::string::npos; }

 private:
  fs::path dir_;
  std::string socket_;
  std::string key_hex_;
  std::vector<std::pair<std::string, std::string>> env_;
  bool key_in_env_ = true;
  std::vector<std::string> launcher_;
  std::unique_ptr<platform::StreamListener> listener_;
  std::unique_ptr<platform::ChildProcess> child_;
  std::optional<int> exit_code_;
};

}  // namespace orvane::testutil
