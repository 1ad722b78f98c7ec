// The real orvane-backup binary, spawned as the agent would spawn it, over a
// real socket, with the agent side played by the agentctl library.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agentctl/agent.h"
#include "core/hex.h"
#include "integration/helper_run.h"
#include "platform/crypto.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/stream.h"

namespace fs = std::filesystem;

namespace orvane {
namespace {

using std::chrono::seconds;
using testutil::HelperRun;

// Start must come before Handshake: it opens the listening socket and then spawns the helper,
// which dials back. Handshake waits for that connection and authenticates with the key Start put
// in the helper's environment.
TEST(HelperSession, HandshakePingShutdown) {
  HelperRun run;
  run.Start();
  auto s = run.Handshake();
  ASSERT_TRUE(s);

  const auto& auth = s->authRequest();
  EXPECT_EQ(auth.protocolVersion, 1);
  EXPECT_EQ(auth.uid, 0u);
  EXPECT_EQ(auth.pid, run.child().Pid());
  // The session id is built from the process id, so a helper with pid 4242 must report
  // "backup-4242".
  EXPECT_EQ(auth.sessionId, "backup-" + std::to_string(run.child().Pid()));
  EXPECT_EQ(auth.helperRole, "backup");
  // Hashed afresh from the same path Start spawns, so a rebuilt helper needs no change here.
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

  // Shutdown yields an error value, so false means it was sent without one. ExitCode then waits up
  // to ten seconds and gives -100 for a helper still running, so a hang fails the check as well as
  // a bad status.
  ASSERT_FALSE(s->Shutdown());
  EXPECT_EQ(run.ExitCode(), 0);
  std::string log = run.log();
  // Kept in a named string because the list below holds its c_str() pointer for the whole loop.
  const std::string platform_attr = std::string("platform=") + platform::platformName();
  // Each text is searched for on its own, so their order in the log is not checked. The version is
  // a literal and has to change together with the helper's.
  for (const char* want :
       {"msg=\"orvane-backup starting\" version=0.62.25 pid=", platform_attr.c_str(),
        "msg=\"authenticated with agent\" sessionID=backup-", "msg=\"received shutdown command\"",
        "msg=\"orvane-backup exiting\""}) {
    EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
  }
  // The keys never reach the log.
  EXPECT_EQ(log.find(run.keyHex()), std::string::npos);
}

// No agent.yaml is written to the run's folder, which leaves backup unconfigured. Commands must
// still get an answer: the exchange succeeds (r.ok()) while the result reports failure.
TEST(HelperSession, CommandsAnsweredWithoutBackupConfigured) {
  HelperRun run;
  run.Start();
  auto s = run.Handshake();
  ASSERT_TRUE(s);
  auto r = s->RunCommand("vss_status", "", seconds(10));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(r->success);
  EXPECT_EQ(r->stderrText, "backup not configured on this device");

  // The reply to this command is not awaited, so it may arrive before the one to bad-1. That is
  // why the wait below matches the envelope id as well as the type.
  auto id = s->SendCommand("backup_list", "");
  ASSERT_TRUE(id.ok());
  // The payload is valid JSON but a string, so it is the decoding of the request that fails.
  ASSERT_FALSE(s->conn().SendRaw("bad-1", "backup_command", "\"not an object\""));
  auto bad = s->WaitFor(
      [](const ipc::Envelope& e) { return e.type == "backup_result" && e.id == "bad-1"; },
      seconds(10));
  ASSERT_TRUE(bad.ok()) << bad.error().message();
  auto br = ipc::decodeBackupCommandResult(bad->payload);
  ASSERT_TRUE(br.ok());
  // No command id could be read from the payload, so only the envelope id ties this result to its
  // request.
  EXPECT_EQ(br->commandId, "");
  EXPECT_EQ(br->durationMs, 0);
  // rfind with position 0 matches only at the start, which leaves the rest of the message free to
  // vary.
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
         // Only the agent's side changes its key. The send itself succeeds, and the mismatch shows
         // when the helper checks the frame.
         s.conn().SetSessionKey("not the session key");
         ASSERT_FALSE(s.conn().SendTyped("x", "ping", Json(nullptr)));
       },
       "msg=\"IPC recv error\" error=\"ipc: HMAC mismatch\""},
#ifndef _WIN32  // wine cannot deliver console events between processes; test-windows.sh covers it
      {"interrupt signal",
       [](agentctl::AgentSession& s, HelperRun& run) {
         // An answered ping shows that the helper is already serving the session, so the interrupt
         // cannot land during its startup.
         ASSERT_TRUE(s.Ping(seconds(5)).ok());
         ASSERT_FALSE(run.child().Interrupt());
       },
       "msg=\"received shutdown signal\""},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HelperRun run;
    run.Start();
    auto s = run.Handshake();
    ASSERT_TRUE(s);
    // A failed ASSERT inside act returns from the lambda only; the checks below still run.
    c.act(*s, run);
    EXPECT_EQ(run.ExitCode(), 0);
    EXPECT_TRUE(run.logHas(c.log_line)) << run.log();
    EXPECT_TRUE(run.logHas("msg=\"orvane-backup exiting\""));
  }
}

// A helper that never gets a session must exit with 1, whereas a session that was established and
// then ended gives 0.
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
    // Accept and the static Handshake are called separately because run.Handshake() itself expects
    // success and would fail the test on the intended rejection.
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
    // Bounds the Recv below, so a helper that connects but sends nothing fails the test instead of
    // blocking it.
    conn.SetReadDeadline(Clock::now() + seconds(10));
    ASSERT_TRUE(conn.Recv().ok());
    ASSERT_FALSE(conn.SendTyped("auth", "ping", Json(nullptr)));
    EXPECT_EQ(run.ExitCode(), 1);
    EXPECT_TRUE(run.logHas("error=\"expected auth_response, got ping\"")) << run.log();
  }
  {
    SCOPED_TRACE("nobody listening");
    HelperRun run;
    // Taken before Start, so the four seconds cover spawning, the failed dial and the exit.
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
    // Keeps Start from adding its own well-formed key, so "abc" is the only value passed for the
    // variable.
    run.KeyFromConfiguration();
    run.Start();
    EXPECT_EQ(run.ExitCode(), 1);
    EXPECT_TRUE(run.logHas("ipc_pre_session_key must be 64 hexadecimal digits")) << run.log();
    EXPECT_FALSE(run.logHas("abc\"")) << run.log();
  }
}

// No environment override: the key comes from agent.yaml in the working
// folder, also when the file fails to load for another reason.
TEST(HelperSession, PreSessionKeyFromConfigurationFile) {
  // This key is separate from the random one HelperRun makes for itself, so the handshake can
  // succeed only if the helper took the key from the file.
  const std::string key_hex = hexEncode(*platform::randomBytes(32));
  struct Case {
    const char* name;
    std::string yaml;
    bool load_fails;
  } cases[] = {
      {"a file that loads", "agent_id: \"\"\nipc_pre_session_key: \"" + key_hex + "\"\n", false},
      {"a value of the wrong type",
       "backup_retention: many\nipc_pre_session_key: \"" + key_hex + "\"\n", true},
      {"a syntax error after the key",
       "ipc_pre_session_key: '" + key_hex + "'  # deployment key\nbackup_paths: [unclosed\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HelperRun run;
    {
      // The inner block closes the stream, so the file is fully written before Start launches the
      // helper in this folder.
      std::ofstream f(run.dir() / "agent.yaml");
      f << c.yaml;
    }
    run.KeyFromConfiguration();
    run.Start();
    auto stream = run.Accept();
    ASSERT_TRUE(stream);
    // run.Handshake() would use the run's own key, which this helper was never given.
    auto s = agentctl::AgentSession::Handshake(std::move(stream), *hexDecode(key_hex), {});
    ASSERT_TRUE(s.ok()) << s.error().message() << "\n" << run.log();
    // Checked both ways: the warning must appear for the two broken files and be absent for the
    // one that loads.
    EXPECT_EQ(run.logHas("failed to load config, using defaults"), c.load_fails) << run.log();
    EXPECT_FALSE(run.logHas(key_hex));
    ASSERT_FALSE((*s)->Shutdown());
    EXPECT_EQ(run.ExitCode(), 0);
  }
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

using testutil::HelperRun;

TEST(HelperSession, BackupStopWithBackupConfigured) {
  HelperRun run;
  {
    std::ofstream f(run.dir() / "agent.yaml");
    f << "backup_enabled: true\nbackup_paths:\n  - " << (run.dir() / "data").string()
      << "\nbackup_local_path: " << (run.dir() / "store").string() << "\n";
  }
  run.Start();
  auto s = run.Handshake();
  ASSERT_TRUE(s);
  auto stop = s->RunCommand("backup_stop", "", std::chrono::seconds(10));
  ASSERT_TRUE(stop.ok()) << stop.error().message();
  EXPECT_TRUE(stop->success);
  // With no backup running, stopping still succeeds and says that nothing was stopped.
  EXPECT_EQ(stop->stdoutText, "{\"stopped\":false}");
  // With backup configured, an unknown name gets its own error instead of the "not configured"
  // answer.
  auto unknown = s->RunCommand("no_such_command", "", std::chrono::seconds(10));
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(unknown->stderrText, "unknown backup command: no_such_command");
  ASSERT_FALSE(s->Shutdown());
  EXPECT_EQ(run.ExitCode(), 0);
}

}  // namespace
}  // namespace orvane
