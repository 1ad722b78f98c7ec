// The real orvane-backup binary, spawned as the agent would spawn it, over a
// real socket, with the agent side played by the agentctl library.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agentctl/agent.h"
#include "core/hex.h"
#include "platform/crypto.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/stream.h"

namespace fs = std::filesystem;

namespace orvane {
namespace {

using std::chrono::seconds;

// One helper process with its own program-data folder, working folder,
// socket and log file.
class HelperRun {
 public:
  explicit HelperRun(std::vector<std::pair<std::string, std::string>> env = {}) {
    dir_ = platform::uniqueTempName(fs::temp_directory_path(), "orvane-it-*");
    fs::create_directories(dir_ / "programdata");
    socket_ = (dir_ / "agent.sock").string();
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
  std::string key() const { return *hexDecode(key_hex_); }

  // Serves the socket and starts the helper.
  void Start(bool listen = true) {
    if (listen) {
      auto l = platform::listenStream(socket_);
      ASSERT_TRUE(l.ok()) << l.error().message();
      listener_ = std::move(*l);
    }
    platform::ProcessOptions po;
    po.workdir = dir_.string();
    po.env = {{"ProgramData", (dir_ / "programdata").string()}};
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
    auto c = platform::spawnProcess({ORVANE_HELPER_BIN, "--socket", socket_}, po);
    ASSERT_TRUE(c.ok()) << c.error().message();
    child_ = std::move(*c);
  }

  std::unique_ptr<platform::Stream> Accept() {
    auto s = listener_->Accept(Clock::now() + seconds(10));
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
  std::unique_ptr<platform::StreamListener> listener_;
  std::unique_ptr<platform::ChildProcess> child_;
  std::optional<int> exit_code_;
};

TEST(HelperSession, HandshakePingShutdown) {
  HelperRun run;
  run.Start();
  auto s = run.Handshake();
  ASSERT_TRUE(s);

  const auto& auth = s->authRequest();
  EXPECT_EQ(auth.protocolVersion, 1);
  EXPECT_EQ(auth.uid, 0u);
  EXPECT_EQ(auth.pid, run.child().Pid());
  EXPECT_EQ(auth.sessionId, "backup-" + std::to_string(run.child().Pid()));
  EXPECT_EQ(auth.helperRole, "backup");
  EXPECT_EQ(auth.binaryHash, hexEncode(*platform::sha256File(ORVANE_HELPER_BIN)));
  const auto& caps = s->capabilities();
  EXPECT_TRUE(caps.supportsVss && caps.supportsMssql && caps.supportsHyperv &&
              caps.supportsSystemState);
  EXPECT_FALSE(caps.supportsVault);
  EXPECT_EQ(caps.providers, (std::vector<std::string>{"local", "s3", "azure", "gcs", "b2"}));

  auto pong = s->Ping(seconds(5));
  ASSERT_TRUE(pong.ok()) << pong.error().message();
  EXPECT_EQ(pong->payload, "null");
  // Quiet for longer than several polls: the session stays up.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_TRUE(s->Ping(seconds(5)).ok());

  ASSERT_FALSE(s->Shutdown());
  EXPECT_EQ(run.ExitCode(), 0);
  std::string log = run.log();
  for (const char* want : {"msg=\"orvane-backup starting\" version=0.62.25 pid=", "platform=linux",
                           "msg=\"authenticated with agent\" sessionID=backup-",
                           "msg=\"received shutdown command\"", "msg=\"orvane-backup exiting\""}) {
    EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
  }
  // The keys never reach the log.
  EXPECT_EQ(log.find(run.keyHex()), std::string::npos);
}

TEST(HelperSession, CommandsAnsweredWithoutBackupConfigured) {
  HelperRun run;
  run.Start();
  auto s = run.Handshake();
  ASSERT_TRUE(s);
  auto r = s->RunCommand("vss_status", "", seconds(10));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(r->success);
  EXPECT_EQ(r->stderrText, "backup not configured on this device");

  auto id = s->SendCommand("backup_list", "");
  ASSERT_TRUE(id.ok());
  ASSERT_FALSE(s->conn().SendRaw("bad-1", "backup_command", "\"not an object\""));
  auto bad = s->WaitFor(
      [](const ipc::Envelope& e) { return e.type == "backup_result" && e.id == "bad-1"; },
      seconds(10));
  ASSERT_TRUE(bad.ok()) << bad.error().message();
  auto br = ipc::decodeBackupCommandResult(bad->payload);
  ASSERT_TRUE(br.ok());
  EXPECT_EQ(br->commandId, "");
  EXPECT_EQ(br->durationMs, 0);
  EXPECT_EQ(br->stderrText.rfind("invalid request payload: ", 0), 0u) << br->stderrText;
  ASSERT_FALSE(s->Shutdown());
  EXPECT_EQ(run.ExitCode(), 0);
}

TEST(HelperSession, SessionEndings) {
  struct Case {
    const char* name;
    std::function<void(agentctl::AgentSession&, HelperRun&)> act;
    const char* log_line;
  } cases[] = {
      {"broken pipe", [](agentctl::AgentSession& s, HelperRun&) { s.conn().Close(); },
       "msg=\"IPC recv error\" error=\"ipc: read header: EOF\""},
      {"forged frame",
       [](agentctl::AgentSession& s, HelperRun&) {
         s.conn().SetSessionKey("not the session key");
         ASSERT_FALSE(s.conn().SendTyped("x", "ping", Json(nullptr)));
       },
       "msg=\"IPC recv error\" error=\"ipc: HMAC mismatch\""},
      {"interrupt signal",
       [](agentctl::AgentSession& s, HelperRun& run) {
         ASSERT_TRUE(s.Ping(seconds(5)).ok());
         ASSERT_FALSE(run.child().Interrupt());
       },
       "msg=\"received shutdown signal\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HelperRun run;
    run.Start();
    auto s = run.Handshake();
    ASSERT_TRUE(s);
    c.act(*s, run);
    EXPECT_EQ(run.ExitCode(), 0);
    EXPECT_TRUE(run.logHas(c.log_line)) << run.log();
    EXPECT_TRUE(run.logHas("msg=\"orvane-backup exiting\""));
  }
}

TEST(HelperSession, StartupFailuresExitWithStatusOne) {
  struct Case {
    const char* name;
    agentctl::HandshakeOptions opts;
    const char* log_line;
  };
  agentctl::HandshakeOptions reject;
  reject.accept = false;
  reject.reason = "nope";
  Case cases[] = {
      {"rejected", reject, "msg=\"authentication failed\" error=\"auth rejected: nope\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HelperRun run;
    run.Start();
    auto stream = run.Accept();
    ASSERT_TRUE(stream);
    auto s = agentctl::AgentSession::Handshake(std::move(stream), run.key(), c.opts);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(run.ExitCode(), 1);
    EXPECT_TRUE(run.logHas(c.log_line)) << run.log();
  }

  {
    SCOPED_TRACE("wrong answer type");
    HelperRun run;
    run.Start();
    ipc::Conn conn(run.Accept(), run.key());
    conn.SetReadDeadline(Clock::now() + seconds(10));
    ASSERT_TRUE(conn.Recv().ok());
    ASSERT_FALSE(conn.SendTyped("auth", "ping", Json(nullptr)));
    EXPECT_EQ(run.ExitCode(), 1);
    EXPECT_TRUE(run.logHas("error=\"expected auth_response, got ping\"")) << run.log();
  }
  {
    SCOPED_TRACE("nobody listening");
    HelperRun run;
    auto started = Clock::now();
    run.Start(/*listen=*/false);
    EXPECT_EQ(run.ExitCode(), 1);
    EXPECT_LT(Clock::now() - started, seconds(4));  // a missing pipe fails at once
    EXPECT_TRUE(run.logHas("msg=\"failed to connect to agent\" error=\"dial ")) << run.log();
  }
  {
    SCOPED_TRACE("malformed pre-session key");
    HelperRun run(
        std::vector<std::pair<std::string, std::string>>{{"ORVANE_IPC_PRE_SESSION_KEY", "abc"}});
    run.KeyFromConfiguration();
    run.Start();
    EXPECT_EQ(run.ExitCode(), 1);
    EXPECT_TRUE(run.logHas("ipc_pre_session_key must be 64 hexadecimal digits")) << run.log();
    EXPECT_FALSE(run.logHas("abc\"")) << run.log();
  }
}

TEST(HelperSession, PreSessionKeyFromConfigurationFile) {
  HelperRun run;
  // No environment override: the key comes from agent.yaml in the working folder.
  std::string key_hex = hexEncode(*platform::randomBytes(32));
  {
    std::ofstream f(run.dir() / "agent.yaml");
    f << "agent_id: \"\"\nipc_pre_session_key: \"" << key_hex << "\"\n";
  }
  run.KeyFromConfiguration();
  run.Start();
  auto stream = run.Accept();
  ASSERT_TRUE(stream);
  auto s = agentctl::AgentSession::Handshake(std::move(stream), *hexDecode(key_hex), {});
  ASSERT_TRUE(s.ok()) << s.error().message() << "\n" << run.log();
  ASSERT_FALSE((*s)->Shutdown());
  EXPECT_EQ(run.ExitCode(), 0);
}

}  // namespace
}  // namespace orvane
