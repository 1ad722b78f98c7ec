// Named pipes; the Unix-socket side has its own tests.
#ifdef _WIN32

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "platform/stream.h"

namespace orvane::platform {
namespace {

using namespace std::chrono_literals;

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

std::unique_ptr<Stream> mustDial(const std::string& path) {
  auto c = dialStream(path, 5s);
  EXPECT_TRUE(c.ok()) << c.error().message();
  return c.ok() ? std::move(*c) : nullptr;
}

class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = uniqueTempName("\\\\.\\pipe", "orvane-pipe-test-*").string();
    auto l = listenStream(path_);
    ASSERT_TRUE(l.ok()) << l.error().message();
    listener_ = std::move(*l);
  }

  // A dialed client and the accepted server side.
  void Connect() {
    client_ = mustDial(path_);
    ASSERT_TRUE(client_);
    auto s = listener_->Accept(Clock::now() + 5s);
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(*s);
  }

  std::string path_;
  std::unique_ptr<StreamListener> listener_;
  std::unique_ptr<Stream> client_;
  std::unique_ptr<Stream> server_;
};

TEST_F(PipeTest, RoundTripBothWaysWithLargeWrite) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  EXPECT_EQ(client_->RemoteAddr(), path_);
  EXPECT_EQ(defaultSocketPath(), "\\\\.\\pipe\\orvane-agent-ipc");
  ASSERT_FALSE(client_->Write("hello", 5));
  EXPECT_EQ(readFull(*server_, 5), "hello");

  // Far more than the pipe buffer: Write keeps going until all is read.
  std::string big(4 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  auto reader = std::async(std::launch::async, [&] { return readFull(*client_, big.size()); });
  ASSERT_FALSE(server_->Write(big.data(), big.size()));
  EXPECT_TRUE(reader.get() == big);

  // Bytes written just before the writer closes are still delivered.
  ASSERT_FALSE(server_->Write("last", 4));
  server_->Close();
  EXPECT_EQ(readFull(*client_, 4), "last");
  char b;
  EXPECT_TRUE(is(client_->Read(&b, 1).error(), kErrEOF));
}

TEST_F(PipeTest, DialFailsAtOnceForAMissingPipe) {
  auto missing = path_ + "-missing";
  auto r = dialStream(missing, 30s);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(is(r.error(), kErrTimeout));  // not retried until the time is up
  // The system's own text follows ("the system cannot find the file specified").
  EXPECT_TRUE(r.error().message().starts_with("dial pipe " + missing + ": "))
      << r.error().message();
}

TEST_F(PipeTest, BusyPipeIsRetriedUntilAnInstanceFrees) {
  // The listener keeps one instance ready; a client that dials before
  // Accept takes it, and the next one finds every instance busy.
  auto first = mustDial(path_);
  ASSERT_TRUE(first);
  auto quick = dialStream(path_, 100ms);
  ASSERT_FALSE(quick.ok());
  EXPECT_TRUE(is(quick.error(), kErrTimeout)) << quick.error().message();
  EXPECT_EQ(quick.error().message(), "dial pipe " + path_ + ": i/o timeout");

  auto second = std::async(std::launch::async, [&] { return dialStream(path_, 10s); });
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
  auto a = listener_->Accept(Clock::now() + 5s);  // frees a new instance
  ASSERT_TRUE(a.ok()) << a.error().message();
  auto dialed = second.get();
  ASSERT_TRUE(dialed.ok()) << dialed.error().message();
  auto b = listener_->Accept(Clock::now() + 5s);
  ASSERT_TRUE(b.ok()) << b.error().message();

  // Each accepted stream belongs to the client that dialed it.
  ASSERT_FALSE(first->Write("1", 1));
  ASSERT_FALSE((*dialed)->Write("2", 1));
  EXPECT_EQ(readFull(**a, 1), "1");
  EXPECT_EQ(readFull(**b, 1), "2");
}

TEST_F(PipeTest, ReadDeadlinePassesWithoutConsuming) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  char buf[16];
  client_->SetReadDeadline(Clock::now() + 20ms);
  auto r = client_->Read(buf, sizeof buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), kErrTimeout)) << r.error().message();
  EXPECT_EQ(r.error().message(), "read pipe " + path_ + ": i/o timeout");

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

  // Many short deadlines racing with a steady writer lose no byte.
  std::string sent;
  for (int i = 0; i < 2000; ++i) sent += static_cast<char>('a' + i % 26);
  auto writer = std::async(std::launch::async, [&] {
    for (size_t i = 0; i < sent.size(); i += 7) {
      EXPECT_FALSE(server_->Write(sent.data() + i, std::min<size_t>(7, sent.size() - i)));
      std::this_thread::sleep_for(100us);
    }
  });
  std::string got;
  while (got.size() < sent.size()) {
    client_->SetReadDeadline(Clock::now() + 1ms);
    auto n = client_->Read(buf, sizeof buf);
    if (n.ok()) {
      got.append(buf, *n);
    } else {
      ASSERT_TRUE(is(n.error(), kErrTimeout)) << n.error().message();
    }
  }
  writer.get();
  EXPECT_EQ(got, sent);
}

TEST_F(PipeTest, BlockedReadEndsOnDeadlineCloseOrPeerClose) {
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

  // The peer closing gives EOF; writing to it then fails.
  f = blockedRead(*client_);
  std::this_thread::sleep_for(50ms);
  server_->Close();
  e = f.get();
  EXPECT_TRUE(is(e, kErrEOF)) << e.message();
  EXPECT_TRUE(client_->Write("x", 1));

  // Closing our own end releases a blocked Read; later calls fail the same way.
  ASSERT_NO_FATAL_FAILURE(Connect());
  f = blockedRead(*client_);
  std::this_thread::sleep_for(50ms);
  client_->Close();
  e = f.get();
  EXPECT_TRUE(is(e, kErrClosed)) << e.message();
  EXPECT_TRUE(is(client_->Write("a", 1), kErrClosed));
}

TEST_F(PipeTest, AcceptHonoursDeadlineAndClose) {
  auto r = listener_->Accept(Clock::now() + 20ms);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), kErrTimeout)) << r.error().message();

  auto pending = std::async(std::launch::async, [&] { return listener_->Accept(std::nullopt); });
  std::this_thread::sleep_for(50ms);
  listener_->Close();
  auto accepted = pending.get();
  ASSERT_FALSE(accepted.ok());
  EXPECT_TRUE(is(accepted.error(), kErrClosed)) << accepted.error().message();
  // With the listener closed the pipe is gone.
  EXPECT_FALSE(dialStream(path_, 1s).ok());
}

TEST_F(PipeTest, LivePipeIsNotTakenOver) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  auto again = listenStream(path_);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "listen pipe " + path_ + ": pipe already in use");
  ASSERT_FALSE(client_->Write("still", 5));
  EXPECT_EQ(readFull(*server_, 5), "still");
}

}  // namespace
}  // namespace orvane::platform

#endif  // _WIN32
