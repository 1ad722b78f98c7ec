// A scripted server of tests/fakes run as a child process. The script binds
// 127.0.0.1 on a free port and prints the port on its first output line.
//
//   std::string why;
//   auto server = testutil::FakeServer::Start("http_fake_server.py", {}, dir, &why);
//   if (!server) GTEST_SKIP() << why;
//   ... server->port ...
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"
#include "testutil/files.h"

namespace orvane::testutil {

class FakeServer {
 public:
  // Null (with `why` set) when python3 is missing or the server does not
  // come up. `script` is a file name in tests/fakes; its output goes to
  // files in `dir`.
  static std::unique_ptr<FakeServer> Start(const std::string& script,
                                           const std::vector<std::string>& args,
                                           const std::filesystem::path& dir, std::string* why) {
    auto python = platform::lookPath("python3");
    if (!python.ok()) {
      *why = "python3 is not available";
      return nullptr;
    }
    std::filesystem::create_directories(dir);
    platform::ProcessOptions po;
    po.stdout_mode = platform::Output::File;
    po.stdout_path = (dir / (script + ".out")).string();
    po.stderr_mode = platform::Output::File;
    po.stderr_path = (dir / (script + ".err")).string();
    std::vector<std::string> argv = {*python, std::string(ORVANE_TEST_FAKES_DIR "/") + script};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = platform::spawnProcess(argv, po);
    if (!child.ok()) {
      *why = child.error().message();
      return nullptr;
    }
    auto server = std::unique_ptr<FakeServer>(new FakeServer(std::move(*child)));
    for (int i = 0; i < 400; ++i) {
      std::string out = readFile(po.stdout_path);
      if (out.find('\n') != std::string::npos) {
        server->port = std::stoi(out);
        return server;
      }
      if (server->child_->WaitFor(std::chrono::milliseconds(50))) break;
    }
    *why = script + " did not start: " + readFile(po.stderr_path);
    return nullptr;
  }

  ~FakeServer() {
    child_->Kill();
    child_->Wait();
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

  int port = 0;

 private:
  explicit FakeServer(std::unique_ptr<platform::ChildProcess> c) : child_(std::move(c)) {}
  std::unique_ptr<platform::ChildProcess> child_;
};

}  // namespace orvane::testutil
