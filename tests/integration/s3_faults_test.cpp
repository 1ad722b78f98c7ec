// The S3 provider riding out faults between it and a real store: a proxy in
// front of the local S3 server answers some requests with errors or cuts
// their bodies short, and the tests check what the provider retried, what
// it reported and what it left on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

#include "core/context.h"
#include "platform/platform.h"
#include "storage/http/client.h"
#include "storage/s3/s3_provider.h"
#include "testutil/fake_server.h"
#include "testutil/files.h"
#include "testutil/s3_emulator.h"

namespace orvane::s3 {
namespace {

namespace fs = std::filesystem;
using testutil::S3Emulator;

class S3FaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = platform::uniqueTempName("", "orvane-s3f-*");
    fs::create_directories(dir_);
    prefix_ = "f-" + dir_.filename().string() + "/";
  }
  void TearDown() override {
    proxy_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Starts the proxy in front of the shared S3 server (which the test has
  // required).
  void startProxy() {
    std::string why;
    proxy_ = testutil::FakeServer::Start("fault_proxy.py", {S3Emulator::shared().endpoint()},
                                         dir_ / "proxy", &why);
    ASSERT_TRUE(proxy_) << why;
  }

  std::unique_ptr<S3Provider> provider(int maxAttempts = 3) {
    auto p = std::make_unique<S3Provider>(S3Emulator::kBucket, S3Emulator::kRegion, proxy_->url(),
                                          S3Emulator::kAccessKey, S3Emulator::kSecretKey);
    http::ClientOptions o;
    o.retry.maxAttempts = maxAttempts;
    o.retry.baseDelay = std::chrono::milliseconds(5);
    p->setClientOptions(o);
    return p;
  }

  // Replaces the proxy's fault rules and clears its request log.
  void faults(const nlohmann::json& rules) {
    http::Client c;
    http::Request r;
    r.method = "POST";
    r.url = proxy_->url() + "/__faults__";
    r.body = http::Body::Bytes(rules.dump());
    auto resp = c.Do(Context::Background(), r);
    ASSERT_TRUE(resp.ok() && resp->status == 200) << "setting faults failed";
  }

  // How the proxy handled the requests since the last rules, as
  // "METHOD action" -> count.
  std::map<std::string, int> seen() {
    http::Client c;
    http::Request r;
    r.url = proxy_->url() + "/__faults__";
    auto resp = c.Do(Context::Background(), r);
    std::map<std::string, int> out;
    if (!resp.ok()) return out;
    for (const auto& e : nlohmann::json::parse(resp->body))
      ++out[e["method"].get<std::string>() + " " + e["action"].get<std::string>()];
    return out;
  }

  fs::path dir_;
  std::string prefix_;
  std::unique_ptr<testutil::FakeServer> proxy_;
};

TEST_F(S3FaultsTest, RetriesThrottlingAndServerErrorsButNotRefusals) {
  ORVANE_REQUIRE_S3_EMULATOR(S3Emulator::shared());
  ASSERT_NO_FATAL_FAILURE(startProxy());
  auto p = provider();
  fs::path local = dir_ / "data";
  const std::string content = testutil::randomBytes(300 * 1024, 7);
  testutil::writeFile(local, content);

  struct Case {
    const char* name;
    nlohmann::json rules;
    bool ok;
    const char* errPrefix;  // when !ok
    std::map<std::string, int> want;
  } cases[] = {
      {"503 SlowDown once, then stored",
       {{{"method", "PUT"}, {"action", "status"}, {"status", 503}, {"code", "SlowDown"}}},
       true,
       "",
       {{"PUT status", 1}, {"PUT pass", 1}}},
      {"429 twice, then stored",
       {{{"method", "PUT"}, {"action", "status"}, {"status", 429}, {"times", 2}}},
       true,
       "",
       {{"PUT status", 2}, {"PUT pass", 1}}},
      {"500 on every attempt",
       {{{"method", "PUT"},
         {"action", "status"},
         {"status", 500},
         {"code", "InternalError"},
         {"times", 99}}},
       false,
       "failed to upload file to s3: PutObject: status 500: InternalError: injected fault",
       {{"PUT status", 3}}},
      {"403 is not retried",
       {{{"method", "PUT"}, {"action", "status"}, {"status", 403}, {"code", "AccessDenied"}}},
       false,
       "failed to upload file to s3: PutObject: status 403: AccessDenied: injected fault",
       {{"PUT status", 1}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    faults(c.rules);
    std::string key = prefix_ + "up" + std::to_string(n++);
    Error err = p->Upload(local.string(), key);
    EXPECT_EQ(seen(), c.want);
    if (!c.ok) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), c.errPrefix);
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    fs::path back = dir_ / ("back" + std::to_string(n));
    ASSERT_FALSE(p->Download(key, back.string()));
    EXPECT_EQ(testutil::readFile(back), content);
  }
}

TEST_F(S3FaultsTest, DownloadsCutShortAreFetchedAgainFromTheStart) {
  ORVANE_REQUIRE_S3_EMULATOR(S3Emulator::shared());
  ASSERT_NO_FATAL_FAILURE(startProxy());
  auto p = provider();
  fs::path local = dir_ / "data";
  const std::string content = testutil::randomBytes(512 * 1024, 11);
  testutil::writeFile(local, content);
  const std::string key = prefix_ + "obj";
  ASSERT_FALSE(p->Upload(local.string(), key));

  // Cut once, then a 503: the file is rewritten from the start each time
  // and ends up whole.
  faults({{{"method", "GET"}, {"action", "cut"}},
          {{"method", "GET"}, {"action", "status"}, {"status", 503}}});
  fs::path back = dir_ / "out" / "whole";
  Error err = p->Download(key, back.string());
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(testutil::readFile(back), content);
  EXPECT_EQ(seen(),
            (std::map<std::string, int>{{"GET cut", 1}, {"GET status", 1}, {"GET pass", 1}}));

  // Cut on every attempt: the provider's own failure text, never success.
  faults({{{"method", "GET"}, {"action", "cut"}, {"times", 99}}});
  fs::path broken = dir_ / "out" / "broken";
  err = p->Download(key, broken.string());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("failed to write s3 object to local file: ", 0), 0u)
      << err.message();
  EXPECT_EQ(seen(), (std::map<std::string, int>{{"GET cut", 3}}));
  EXPECT_LT(fs::file_size(broken), content.size());
}

TEST_F(S3FaultsTest, ListingFailsWithTheStoresMessageAfterRetries) {
  ORVANE_REQUIRE_S3_EMULATOR(S3Emulator::shared());
  ASSERT_NO_FATAL_FAILURE(startProxy());
  auto p = provider();
  faults({{{"method", "GET"},
           {"action", "status"},
           {"status", 503},
           {"code", "ServiceUnavailable"},
           {"times", 99}}});
  auto listed = p->List(prefix_);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().message(),
            "failed to list s3 objects: ListObjectsV2: status 503: ServiceUnavailable: injected "
            "fault");
  EXPECT_EQ(seen(), (std::map<std::string, int>{{"GET status", 3}}));
}

#ifndef _WIN32
TEST_F(S3FaultsTest, FullLocalDiskFailsTheDownload) {
  // Writes to /dev/full fail with ENOSPC, as on a full disk.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  auto& s3 = S3Emulator::shared();
  ORVANE_REQUIRE_S3_EMULATOR(s3);
  S3Provider p(S3Emulator::kBucket, S3Emulator::kRegion, s3.endpoint(), S3Emulator::kAccessKey,
               S3Emulator::kSecretKey);
  fs::path local = dir_ / "data";
  testutil::writeFile(local, testutil::randomBytes(256 * 1024, 3));
  ASSERT_FALSE(p.Upload(local.string(), prefix_ + "obj"));
  fs::path dest = dir_ / "full";
  fs::create_symlink("/dev/full", dest);
  Error err = p.Download(prefix_ + "obj", dest.string());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("failed to write s3 object to local file: ", 0), 0u)
      << err.message();
  EXPECT_NE(err.message().find("space"), std::string::npos) << err.message();
}
#endif

}  // namespace
}  // namespace orvane::s3
