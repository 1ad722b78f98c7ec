// The fake instance metadata service of tests/fakes/imds_fake_server.py,
// started as a child process on 127.0.0.1 and steered over HTTP.
//
//   std::string why;
//   auto imds = testutil::FakeMetadataServer::Start(&why);
//   if (!imds) GTEST_SKIP() << why;
//   imds->Set({{"expiration", "2030-01-01T00:00:00Z"}});
//   ... AWS_EC2_METADATA_SERVICE_ENDPOINT = imds->endpoint() ...
//   auto seen = imds->Requests();
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "storage/http/client.h"
#include "testutil/files.h"

namespace orvane::testutil {

class FakeMetadataServer {
 public:
  // Null (with `why` set) when python3 is missing or the server does not
  // come up.
  static std::unique_ptr<FakeMetadataServer> Start(std::string* why) {
    namespace fs = std::filesystem;
    auto python = platform::lookPath("python3");
    if (!python.ok()) {
      *why = "python3 is not available";
      return nullptr;
    }
    fs::path dir = platform::uniqueTempName("", "orvane-imds-fake-*");
    fs::create_directories(dir);
    platform::ProcessOptions po;
    po.stdout_mode = platform::Output::File;
    po.stdout_path = (dir / "server.out").string();
    po.stderr_mode = platform::Output::File;
    po.stderr_path = (dir / "server.err").string();
    auto child =
        platform::spawnProcess({*python, ORVANE_TEST_FAKES_DIR "/imds_fake_server.py"}, po);
    if (!child.ok()) {
      *why = child.error().message();
      return nullptr;
    }
    std::unique_ptr<FakeMetadataServer> server(new FakeMetadataServer(std::move(*child), dir));
    for (int i = 0; i < 400; ++i) {
      std::string out = readFile(po.stdout_path);
      if (out.find('\n') != std::string::npos) {
        server->port_ = std::stoi(out);
        return server;
      }
      if (server->child_->WaitFor(std::chrono::milliseconds(50))) break;
    }
    *why = "the fake metadata server did not start: " + readFile(po.stderr_path);
    return nullptr;
  }

  ~FakeMetadataServer() {
    child_->Kill();
    (void)child_->Wait();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  FakeMetadataServer(const FakeMetadataServer&) = delete;
  FakeMetadataServer& operator=(const FakeMetadataServer&) = delete;

  // http://127.0.0.1:PORT
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Changes settings (see the script) from here on.
  void Set(const Json& changes) { post("/_control", dumpJson(changes)); }
  // Default settings and no requests recorded.
  void Reset() { post("/_reset", ""); }

  // Every request since the last Reset, oldest first.
  Json Requests() const {
    auto r = call("GET", "/_requests", "");
    auto doc = parseJson(r.body);
    EXPECT_TRUE(doc.ok()) << r.body;
    return doc.ok() ? *doc : Json::array();
  }

 private:
  FakeMetadataServer(std::unique_ptr<platform::ChildProcess> c, std::filesystem::path dir)
      : child_(std::move(c)), dir_(std::move(dir)) {
    http::ClientOptions o;
    o.noProxy = true;
    o.retry.maxAttempts = 1;
    http_ = std::make_unique<http::Client>(o);
  }

  void post(const std::string& path, std::string body) {
    auto r = call("POST", path, std::move(body));
    EXPECT_EQ(r.status, 200) << path;
  }

  http::Response call(const std::string& method, const std::string& path, std::string body) const {
    http::Request req;
    req.method = method;
    req.url = endpoint() + path;
    if (!body.empty()) req.body = http::Body::Bytes(std::move(body));
    auto r = http_->Do(Context::Background(), req);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : http::Response{};
  }

  std::unique_ptr<platform::ChildProcess> child_;
  std::filesystem::path dir_;
  std::unique_ptr<http::Client> http_;
  int port_ = 0;
};

}  // namespace orvane::testutil
