#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "app/helper.h"
#include "log/log.h"
#include "testutil/stream_pair.h"

namespace orvane::app {
namespace {

const std::string kKey = "loop-test-key";

class LogCapture {
 public:
  LogCapture() {
    log::SetSinkForTesting([this](std::string_view l) {
      std::lock_guard<std::mutex> lock(mu_);
      text_ += std::string(l) + "\n";
    });
  }
  ~LogCapture() { log::SetSinkForTesting({}); }
  std::string text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// The helper side runs commandLoop on one end of a real stream; the test
// plays the agent on the other end, with the session key already agreed.
class CommandLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pair_.server && pair_.client);
    env_.conn = std::make_shared<ipc::Conn>(std::move(pair_.client), "pre");
    env_.conn->SetSessionKey(kKey);
    env_.vault = std::make_shared<VaultManagerRef>();
    agent_ = std::make_unique<ipc::Conn>(std::move(pair_.server), "pre");
    agent_->SetSessionKey(kKey);
  }

  std::future<void> startLoop(const Context& root, LoopTiming timing) {
    return std::async(std::launch::async,
                      [this, root, timing] { commandLoop(root, env_, timing); });
  }

  Result<ipc::Envelope> agentRecv() {
    agent_->SetReadDeadline(Clock::now() + std::chrono::seconds(5));
    return agent_->Recv();
  }

  LogCapture log_;
  testutil::StreamPair pair_;
  CommandEnv env_;
  std::unique_ptr<ipc::Conn> agent_;
};

using std::chrono::milliseconds;

TEST_F(CommandLoopTest, IdleTimeoutEndsQuietSession) {
  auto done = startLoop(Context::Background(), {milliseconds(300), milliseconds(50)});
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_NE(log_.text().find("msg=\"idle timeout reached, shutting down\""), std::string::npos);
}

TEST_F(CommandLoopTest, BackgroundWorkHoldsOffTheIdleTimeout) {
  env_.background = std::make_shared<TaskGroup>();
  auto [work, finish] = Context::WithCancel(Context::Background());
  ASSERT_FALSE(env_.background->Start([work = work](const Context&) { work.Wait(); }));
  auto done = startLoop(Context::Background(), {milliseconds(100), milliseconds(20)});
  EXPECT_EQ(done.wait_for(milliseconds(400)), std::future_status::timeout);
  finish();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_NE(log_.text().find("msg=\"idle timeout reached, shutting down\""), std::string::npos);
}

TEST_F(CommandLoopTest, AnyMessageRearmsIdleTimer) {
  auto started = Clock::now();
  auto done = startLoop(Context::Background(), {milliseconds(400), milliseconds(50)});
  // Traffic every 200 ms for about a second: the 400 ms timer never fires.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(milliseconds(200));
    ASSERT_FALSE(
        agent_->SendTyped("u" + std::to_string(i), i % 2 ? "ping" : "no_such_type", Json(nullptr)));
  }
  EXPECT_EQ(done.wait_for(milliseconds(0)), std::future_status::timeout);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_GE(Clock::now() - started, milliseconds(1000 + 400));
  // Pings were answered with their ids; the unknown type got nothing.
  auto first = agentRecv();
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->type, "pong");
  EXPECT_EQ(first->id, "u1");
  EXPECT_EQ(first->payload, "null");
  auto second = agentRecv();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->id, "u3");
}

TEST_F(CommandLoopTest, RootCancellationEndsLoopWithinAPoll) {
  auto [root, cancel] = Context::WithCancel(Context::Background());
  auto done = startLoop(root, {std::chrono::minutes(30), milliseconds(100)});
  std::this_thread::sleep_for(milliseconds(150));
  cancel();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_EQ(log_.text().find("level=ERROR"), std::string::npos);
}

TEST_F(CommandLoopTest, ReceiveErrorEndsSession) {
  auto done = startLoop(Context::Background(), {std::chrono::minutes(30), milliseconds(100)});
  agent_->SetSessionKey("some other key");
  ASSERT_FALSE(agent_->SendTyped("x", "ping", Json(nullptr)));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_NE(log_.text().find("msg=\"IPC recv error\" error=\"ipc: HMAC mismatch\""),
            std::string::npos)
      << log_.text();
}

TEST_F(CommandLoopTest, CommandsGetOneResultEachWithTheirEnvelopeId) {
  auto done = startLoop(Context::Background(), {std::chrono::minutes(30), milliseconds(100)});
  ipc::BackupCommandRequest req{"c1", "vss_status", "", 0};
  ASSERT_FALSE(agent_->SendRaw("env-1", "backup_command", ipc::encodeBackupCommandRequest(req)));
  ASSERT_FALSE(agent_->SendRaw("env-2", "backup_command", "[1,2]"));
  std::map<std::string, ipc::BackupCommandResult> results;
  for (int i = 0; i < 2; ++i) {
    auto got = agentRecv();
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_EQ(got->type, "backup_result");
    auto r = ipc::decodeBackupCommandResult(got->payload);
    ASSERT_TRUE(r.ok());
    results[got->id] = *r;
  }
  EXPECT_EQ(results["env-1"].commandId, "c1");
  EXPECT_FALSE(results["env-1"].success);
  EXPECT_EQ(results["env-1"].stderrText, "backup not configured on this device");
  EXPECT_EQ(results["env-2"].commandId, "");
  EXPECT_EQ(results["env-2"].durationMs, 0);
  EXPECT_EQ(results["env-2"].stderrText.rfind("invalid request payload: ", 0), 0u);

  ASSERT_FALSE(agent_->SendTyped("bye", "backup_shutdown", Json(nullptr)));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_NE(log_.text().find("msg=\"received shutdown command\""), std::string::npos);
}

}  // namespace
}  // namespace orvane::app
