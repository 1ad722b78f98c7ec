// Two ends of a real local stream (Unix socket / named pipe), for tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "platform/stream.h"

namespace orvane::testutil {

struct StreamPair {
  std::filesystem::path dir;
  std::unique_ptr<platform::StreamListener> listener;
  std::unique_ptr<platform::Stream> server;  // the accepting side
  std::unique_ptr<platform::Stream> client;  // the dialing side

  // Everything runs on one thread, so the order matters: listen, dial, then accept the connection
  // already waiting. A failed step records a test failure and returns, leaving the later pointers
  // null, so a test should check both ends before use.
  StreamPair() {
#ifdef _WIN32
    std::string path = platform::uniqueTempName("\\\\.\\pipe", "orvane-test-*").string();
#else
    dir = platform::uniqueTempName(std::filesystem::temp_directory_path(), "orvane-test-*");
    std::filesystem::create_directories(dir);
    std::string path = (dir / "s.sock").string();
#endif
    auto l = platform::listenStream(path);
    EXPECT_TRUE(l.ok()) << l.error().message();
    if (!l.ok()) return;
    listener = std::move(*l);
    auto c = platform::dialStream(path, std::chrono::seconds(5));
    EXPECT_TRUE(c.ok()) << c.error().message();
    if (!c.ok()) return;
    client = std::move(*c);
    auto s = listener->Accept(Clock::now() + std::chrono::seconds(5));
    EXPECT_TRUE(s.ok()) << s.error().message();
    if (s.ok()) server = std::move(*s);
  }
  // Each pointer is checked because construction may have ended early. The folder goes after the
  // listener whose socket lies in it; `dir` stays empty on Windows, and the error code keeps a
  // failed removal from throwing out of the destructor.
  ~StreamPair() {
    if (client) client->Close();
    if (server) server->Close();
    if (listener) listener->Close();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  StreamPair(const StreamPair&) = delete;
  StreamPair& operator=(const StreamPair&) = delete;
};

}  // namespace orvane::testutil
