// Unix-socket streams; the Windows pipe has its own tests.
#ifndef _WIN32

#include "platform/stream.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "platform/process.h"

namespace orvane::platform {
namespace {

using namespace std::chrono_literals;

// Reads exactly `n` bytes.
std::string readFull(Stream& s, size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    auto got = s.Read(buf, std::min(sizeof buf, n - out.size()));
    if (!got.ok()) {
      ADD_FAILURE() << got.error().message();
      break;
    }
    out.append(buf, *got);
  }
  return out;
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = uniqueTempName("", "orvane-stream-test-*");
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "agent.sock").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A listener, a dialed client and the accepted server side.
  void Connect() {
    client_.reset();
    server_.reset();
    listener_.reset();
    auto l = listenStream(path_);
    ASSERT_TRUE(l.ok()) << l.error().message();
    listener_ = std::move(*l);
    auto c = dialStream(path_, 2s);
    ASSERT_TRUE(c.ok()) << c.error().message();
    client_ = std::move(*c);
    auto s = listener_->Accept(Clock::now() + 5s);
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(*s);
  }

  std::filesystem::path dir_;
  std::string path_;
  std::unique_ptr<StreamListener> listener_;
  std::unique_ptr<Stream> client_;
  std::unique_ptr<Stream> server_;
};

TEST_F(StreamTest, RoundTripBothWaysWithLargeWrite) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  EXPECT_EQ(client_->RemoteAddr(), path_);
  EXPECT_EQ(server_->LocalAddr(), path_);
  auto perms = std::filesystem::status(path_).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  ASSERT_FALSE(client_->Write("hello", 5));
  EXPECT_EQ(readFull(*server_, 5), "hello");

  // Far more than the socket buffer: Write must keep going until all is sent.
  std::string big(4 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  auto reader = std::async(std::launch::async, [&] { return readFull(*client_, big.size()); });
  ASSERT_FALSE(server_->Write(big.data(), big.size()));
  EXPECT_TRUE(reader.get() == big);
}

TEST_F(StreamTest, DialFailsAtOnceWithoutListener) {
  auto missing = (dir_ / "missing.sock").string();
  auto r = dialStream(missing, 30s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "dial pipe " + missing + ": connect: no such file or directory");
  EXPECT_FALSE(is(r.error(), kErrTimeout));
}

TEST_F(StreamTest, ReadDeadlinePassesWithoutConsuming) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  char buf[16];
  client_->SetReadDeadline(Clock::now() + 20ms);
  auto r = client_->Read(buf, sizeof buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), kErrTimeout)) << r.error().message();
  EXPECT_EQ(r.error().message(), "read unix " + path_ + ": i/o timeout");

  // Data sent after a timeout is read whole once the deadline is cleared.
  ASSERT_FALSE(server_->Write("abcdef", 6));
  client_->SetReadDeadline(std::nullopt);
  EXPECT_EQ(readFull(*client_, 6), "abcdef");

  // A deadline already passed fails even with data waiting, and leaves it.
  ASSERT_FALSE(server_->Write("xyz", 3));
  client_->SetReadDeadline(Clock::now() - 1s);
  r = client_->Read(buf, sizeof buf);
  EXPECT_TRUE(!r.ok() && is(r.error(), kErrTimeout));
  client_->SetReadDeadline(std::nullopt);
  EXPECT_EQ(readFull(*client_, 3), "xyz");
}

TEST_F(StreamTest, BlockedReadEndsOnDeadlineCloseOrPeerClose) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  auto blockedRead = [](Stream& s) {
    return std::async(std::launch::async, [&s] {
      char buf[8];
      auto r = s.Read(buf, sizeof buf);
      return r.ok() ? Error() : r.error();
    });
  };

  // A deadline set from another thread reaches the Read already waiting.
  auto f = blockedRead(*client_);
  std::this_thread::sleep_for(50ms);
  client_->SetReadDeadline(Clock::now());
  Error e = f.get();
  EXPECT_TRUE(is(e, kErrTimeout)) << e.message();
  client_->SetReadDeadline(std::nullopt);

  // The peer closing gives EOF.
  f = blockedRead(*client_);
  std::this_thread::sleep_for(50ms);
  server_->Close();
  e = f.get();
  EXPECT_TRUE(is(e, kErrEOF)) << e.message();

  // Writing to a closed peer is an error, not a fatal SIGPIPE.
  std::string chunk(1 << 16, 'x');
  Error werr;
  for (int i = 0; i < 64 && !werr; ++i) werr = client_->Write(chunk.data(), chunk.size());
  EXPECT_TRUE(werr);

  // Closing our own end releases a blocked Read; later calls fail the same way.
  ASSERT_NO_FATAL_FAILURE(Connect());
  f = blockedRead(*client_);
  std::this_thread::sleep_for(50ms);
  client_->Close();
  e = f.get();
  EXPECT_TRUE(is(e, kErrClosed)) << e.message();
  EXPECT_TRUE(is(client_->Write("a", 1), kErrClosed));
}

TEST_F(StreamTest, AcceptHonoursDeadlineAndClose) {
  auto l = listenStream(path_);
  ASSERT_TRUE(l.ok()) << l.error().message();
  auto r = (*l)->Accept(Clock::now() + 20ms);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), kErrTimeout)) << r.error().message();

  auto pending = std::async(std::launch::async, [&] { return (*l)->Accept(std::nullopt); });
  std::this_thread::sleep_for(50ms);
  (*l)->Close();
  auto accepted = pending.get();
  ASSERT_FALSE(accepted.ok());
  EXPECT_TRUE(is(accepted.error(), kErrClosed)) << accepted.error().message();
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(StreamTest, LiveSocketIsNotTakenOver) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  auto again = listenStream(path_);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "listen unix " + path_ + ": bind: address already in use");
  ASSERT_FALSE(client_->Write("still", 5));
  EXPECT_EQ(readFull(*server_, 5), "still");
  EXPECT_TRUE(dialStream(path_, 2s).ok());
}

TEST_F(StreamTest, ListenReplacesStaleSocketFile) {
  // A socket file left behind by a process that ended without cleaning up.
  auto python = lookPath("python3");
  if (!python.ok()) GTEST_SKIP() << "python3 not available to leave a stale socket";
  auto made = runProcess(
      {*python, "-c", "import socket,sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])", path_},
      {});
  ASSERT_TRUE(made.ok() && made->exit_code == 0);
  ASSERT_TRUE(std::filesystem::is_socket(path_));

  auto refused = dialStream(path_, 30s);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "dial pipe " + path_ + ": connect: connection refused");

  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_FALSE(client_->Write("ok", 2));
  EXPECT_EQ(readFull(*server_, 2), "ok");
}

}  // namespace
}  // namespace orvane::platform

#endif  // _WIN32
