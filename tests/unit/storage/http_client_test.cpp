#include "storage/http/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/hex.h"
#include "log/log.h"
#include "platform/crypto.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "testutil/env.h"
#include "testutil/fake_server.h"
#include "testutil/files.h"

namespace orvane::http {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testutil::FakeServer;
using testutil::randomBytes;
using testutil::writeFile;

std::string shaHex(std::string_view s) { return hexEncode(platform::sha256(s)); }

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    serverDir_ = platform::uniqueTempName("", "orvane-http-server-*");
    server_ = FakeServer::Start("http_fake_server.py", {}, serverDir_, &why_).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    std::error_code ec;
    fs::remove_all(serverDir_, ec);
  }

  void SetUp() override {
    // Requests to the fake go straight to it whatever the machine's proxies.
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      env_.Unset(name);
    }
    if (server_ == nullptr) GTEST_SKIP() << why_;
    root_ = platform::uniqueTempName("", "orvane-http-test-*");
    fs::create_directories(root_);
    log::SetSinkForTesting([this](std::string_view line) {
      std::lock_guard<std::mutex> g(logMu_);
      logLines_.emplace_back(line);
    });
  }

  void TearDown() override {
    log::SetSinkForTesting({});
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  static std::string url(const std::string& pathAndQuery) {
    return "http://127.0.0.1:" + std::to_string(server_->port) + pathAndQuery;
  }

  // Fast retries, so that tests spend no time in backoff.
  static ClientOptions fastOptions(int attempts = 4) {
    ClientOptions o;
    o.retry.maxAttempts = attempts;
    o.retry.baseDelay = milliseconds(1);
    o.retry.maxDelay = milliseconds(5);
    return o;
  }

  std::vector<std::string> logLines() {
    std::lock_guard<std::mutex> g(logMu_);
    return logLines_;
  }

  // A unique key per request script, so that attempt counts never mix.
  std::string key() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->name()) + "-" + std::to_string(++keys_);
  }

  static FakeServer* server_;
  static fs::path serverDir_;
  static std::string why_;
  testutil::ScopedEnv env_;
  fs::path root_;
  std::mutex logMu_;
  std::vector<std::string> logLines_;
  int keys_ = 0;
};

FakeServer* HttpClientTest::server_ = nullptr;
fs::path HttpClientTest::serverDir_;
std::string HttpClientTest::why_;

nlohmann::json echoOf(const Response& r) { return nlohmann::json::parse(r.body); }

TEST_F(HttpClientTest, BodiesArriveWholeForEveryMethod) {
  // A file larger than curl's buffers; the range starts and ends inside it.
  std::string content = randomBytes(3 * 1024 * 1024 + 17, 5);
  fs::path file = root_ / "source.bin";
  writeFile(file, content);
  const int64_t off = 100'001;
  const int64_t len = 2 * 1024 * 1024 + 3;

  struct Case {
    std::string method;
    Body body;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"PUT", Body::FileRange(file.string(), off, len),
       content.substr(static_cast<size_t>(off), static_cast<size_t>(len))},
      {"PUT", Body::FileRange(file.string(), 0, 0), ""},
      {"PUT", Body::Bytes(""), ""},
      {"POST", Body::Bytes("<Delete><Object><Key>a</Key></Object></Delete>"),
       "<Delete><Object><Key>a</Key></Object></Delete>"},
      {"POST", Body::FileRange(file.string(), 7, 70'000), content.substr(7, 70'000)},
      {"DELETE", Body::None(), ""},
      {"GET", Body::None(), ""},
  };
  Client client(fastOptions());
  for (auto& c : cases) {
    SCOPED_TRACE(c.method + " of " + std::to_string(c.expected.size()) + " bytes");
    Request req;
    req.method = c.method;
    req.url = url("/echo/object?part=1");
    req.headers = {{"X-Test", "yes"}, {"Content-Type", "application/octet-stream"}};
    req.body = c.body;
    auto r = client.Do(Context::Background(), req);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r->status, 200);
    auto echo = echoOf(*r);
    EXPECT_EQ(echo["method"], c.method);
    EXPECT_EQ(echo["target"], "/echo/object?part=1");
    EXPECT_EQ(echo["length"], c.expected.size());
    EXPECT_EQ(echo["sha256"], shaHex(c.expected));
    EXPECT_EQ(echo["headers"].value("x-test", ""), "yes");
    EXPECT_FALSE(echo["headers"].contains("expect"));
    EXPECT_FALSE(echo["headers"].contains("transfer-encoding"));
    EXPECT_EQ(r->header("content-type"), "application/json");
  }
}

TEST_F(HttpClientTest, DownloadStreamsIntoFileCreatingFoldersAndTruncating) {
  Client client(fastOptions());
  fs::path dest = root_ / "a" / "b" / "c" / "object.bin";
  for (int n : {8 * 1024 * 1024 + 5, 1000}) {
    SCOPED_TRACE(n);
    Request req;
    req.url = url("/big?n=" + std::to_string(n) + "&seed=" + std::to_string(n));
    req.responseFile = dest.string();
    auto r = client.Do(Context::Background(), req);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->body.empty());
    EXPECT_EQ(fs::file_size(dest), static_cast<uintmax_t>(n));
    auto sha = platform::sha256File(dest.string());
    ASSERT_TRUE(sha.ok());
    EXPECT_EQ(r->header("X-Content-Sha256"), hexEncode(*sha));
  }
}

TEST_F(HttpClientTest, RetryableStatusesAreRetriedWithTheWholeBody) {
  std::string content = randomBytes(300'000, 9);
  fs::path file = root_ / "part.bin";
  writeFile(file, content);
  std::string expected = shaHex(content.substr(1000, 200'000));

  struct Case {
    std::string script;
    int attempts;
    int finalStatus;
  };
  const std::vector<Case> cases = {
      {"/status/503,200", 2, 200},
      {"/status/500,502,504,200", 4, 200},
      {"/status/429,200?retry_after=0", 2, 200},
      {"/status/503", 4, 503},  // the last answer is returned, not an error
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    logLines_.clear();
    Client client(fastOptions(4));
    Request req;
    req.method = "PUT";
    req.url =
        url(c.script + (c.script.find('?') == std::string::npos ? "?" : "&") + "key=" + key());
    req.body = Body::FileRange(file.string(), 1000, 200'000);
    int prepared = 0;
    req.prepare = [&prepared](Request& r) {
      ++prepared;
      r.headers = {{"X-Attempt", std::to_string(prepared)}};
      return Error();
    };
    auto r = client.Do(Context::Background(), req);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, c.finalStatus);
    EXPECT_EQ(prepared, c.attempts);
    if (c.finalStatus == 200) {
      auto echo = echoOf(*r);
      EXPECT_EQ(echo["sha256"], expected);
      EXPECT_EQ(echo["headers"].value("x-attempt", ""), std::to_string(c.attempts));
    } else {
      EXPECT_NE(r->body.find("<Code>Status503</Code>"), std::string::npos) << r->body;
    }
    EXPECT_EQ(logLines().size(), static_cast<size_t>(c.attempts - 1));
  }
}

TEST_F(HttpClientTest, ClientErrorsAreNotRetriedAndKeepTheirBody) {
  Client client(fastOptions());
  for (int status : {400, 403, 404, 409}) {
    SCOPED_TRACE(status);
    Request req;
    req.url = url("/status/" + std::to_string(status) + ",200?key=" + key());
    fs::path dest = root_ / "dl" / (std::to_string(status) + ".bin");
    req.responseFile = dest.string();
    int prepared = 0;
    req.prepare = [&prepared](Request&) {
      ++prepared;
      return Error();
    };
    auto r = client.Do(Context::Background(), req);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(prepared, 1);
    EXPECT_NE(r->body.find("<Code>Status" + std::to_string(status) + "</Code>"), std::string::npos)
        << r->body;
    // An error answer is no download: nothing is written at the destination.
    EXPECT_FALSE(fs::exists(dest));
  }
}

TEST_F(HttpClientTest, PrepareErrorEndsTheRequest) {
  Client client(fastOptions());
  Request req;
  req.url = url("/status/503?key=" + key());
  int prepared = 0;
  const Error refused = Error::New("sign: no credentials");
  req.prepare = [&](Request&) { return ++prepared == 2 ? refused : Error(); };
  auto r = client.Do(Context::Background(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), refused));
  EXPECT_EQ(prepared, 2);
}

TEST_F(HttpClientTest, UnreadableBodyFileFailsWithoutRetry) {
  fs::path file = root_ / "short.bin";
  writeFile(file, std::string(1000, 'x'));
  struct Case {
    Body body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Body::FileRange((root_ / "missing.bin").string(), 0, 10), "missing.bin"},
      {Body::FileRange(file.string(), 500, 100'000), "file ends before byte 100500"},
  };
  Client client(fastOptions());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Request req;
    req.method = "PUT";
    req.url = url("/echo");
    req.body = c.body;
    int prepared = 0;
    req.prepare = [&prepared](Request&) {
      ++prepared;
      return Error();
    };
    auto r = client.Do(Context::Background(), req);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
    EXPECT_EQ(r.error().message().rfind("http: PUT " + url("/echo") + ": ", 0), 0u)
        << r.error().message();
    EXPECT_EQ(prepared, 1);
  }
}

TEST_F(HttpClientTest, RefusedConnectionFailsAfterAllAttemptsAndKeepsSecretsOut) {
  Client client(fastOptions(3));
  Request req;
  // Nothing listens on port 1.
  req.url = "http://127.0.0.1:1/bucket/key?X-Amz-Credential=AKID&X-Amz-Signature=SECRET";
  req.headers = {{"Authorization", "SECRET"}, {"X-Amz-Security-Token", "SECRET-TOKEN"}};
  req.body = Body::Bytes("SECRET body");
  req.method = "PUT";
  int prepared = 0;
  req.prepare = [&prepared](Request&) {
    ++prepared;
    return Error();
  };
  auto r = client.Do(Context::Background(), req);
  ASSERT_FALSE(r.ok());
  const std::string& msg = r.error().message();
  EXPECT_EQ(msg.rfind("http: PUT http://127.0.0.1:1/bucket/key: ", 0), 0u) << msg;
  EXPECT_EQ(msg.find("SECRET"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("AKID"), std::string::npos) << msg;
  EXPECT_EQ(prepared, 3);
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_NE(line.find("level=WARN"), std::string::npos) << line;
    EXPECT_NE(line.find("host=127.0.0.1:1"), std::string::npos) << line;
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    EXPECT_EQ(line.find("AKID"), std::string::npos) << line;
  }
}

TEST_F(HttpClientTest, StalledTransferEndsWithAnError) {
  ClientOptions o = fastOptions(1);
  o.stallTimeout = seconds(1);
  Client client(o);
  for (int first : {0, 5000}) {
    SCOPED_TRACE(first);
    Request req;
    req.url = url("/stall?first=" + std::to_string(first));
    req.responseFile = (root_ / "stalled.bin").string();
    auto r = client.Do(Context::Background(), req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind("http: GET " + url("/stall") + ": ", 0), 0u)
        << r.error().message();
  }
}

TEST_F(HttpClientTest, CancellingEndsTransferAndBackoffWithTheContextError) {
  Client client(fastOptions());
  {
    SCOPED_TRACE("during a download");
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    const Context& c = ctx;
    fs::path dest = root_ / "partial.bin";
    Request req;
    req.url = url("/stall?first=100000");
    req.responseFile = dest.string();
    Result<Response> r = Error::New("not run");
    std::thread t([&] { r = client.Do(c, req); });
    std::error_code ec;
    for (int i = 0; i < 3000 && !(fs::exists(dest, ec) && fs::file_size(dest, ec) >= 100000); ++i) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    cancel();
    t.join();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(is(r.error(), kErrCanceled)) << r.error().message();
    // What arrived stays where it was written.
    EXPECT_EQ(fs::file_size(dest, ec), 100000u);
  }
  {
    SCOPED_TRACE("during the wait before a retry");
    ClientOptions o;
    o.retry.baseDelay = std::chrono::hours(1);
    o.retry.maxDelay = std::chrono::hours(1);
    Client slow(o);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // The retry's log line comes just before the wait.
    log::SetSinkForTesting([cancel = cancel](std::string_view) { cancel(); });
    Request req;
    req.url = url("/status/503?key=" + key());
    auto r = slow.Do(ctx, req);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(is(r.error(), kErrCanceled)) << r.error().message();
  }
}

TEST_F(HttpClientTest, ProxyComesFromTheEnvironment) {
  // 127.0.0.2 has no server: only through the proxy does the request land.
  env_.Unset("no_proxy");
  env_.Unset("NO_PROXY");
  env_.Set("http_proxy", url(""));
  std::string target = "http://127.0.0.2:" + std::to_string(server_->port) + "/echo/via";
  Client client(fastOptions(1));
  Request req;
  req.url = target;
  auto r = client.Do(Context::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(echoOf(*r)["target"], target);
}

TEST_F(HttpClientTest, ConcurrentRequestsEachGetTheirOwnAnswer) {
  Client client(fastOptions());
  constexpr int kThreads = 6;
  constexpr int kEach = 15;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < kEach; ++j) {
        std::string body = randomBytes(
            size_t{1000} * static_cast<size_t>(i + 1) + static_cast<size_t>(j), i * 100 + j);
        Request req;
        req.method = "PUT";
        req.url = url("/echo/" + std::to_string(i) + "/" + std::to_string(j));
        req.body = Body::Bytes(body);
        auto r = client.Do(Context::Background(), req);
        if (r.ok() && r->status == 200 && echoOf(*r)["sha256"] == shaHex(body) &&
            echoOf(*r)["target"] == "/echo/" + std::to_string(i) + "/" + std::to_string(j)) {
          ++good;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kThreads * kEach);
}

// TLS against a server whose certificate no system bundle trusts.
TEST_F(HttpClientTest, TlsIsVerifiedAndCaFileAddsTrust) {
  auto openssl = platform::lookPath("openssl");
  if (!openssl.ok()) GTEST_SKIP() << "openssl is not available";
  std::string cert = (root_ / "cert.pem").string();
  std::string key = (root_ / "key.pem").string();
  auto gen = platform::runProcess(
      {*openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
       "subjectAltName=IP:127.0.0.1"},
      {});
  ASSERT_TRUE(gen.ok()) << gen.error().message();
  ASSERT_EQ(gen->exit_code, 0) << gen->err;
  std::string why;
  auto tls = FakeServer::Start("http_fake_server.py", {"--tls", cert, key}, root_ / "tls", &why);
  ASSERT_TRUE(tls) << why;
  std::string target = "https://127.0.0.1:" + std::to_string(tls->port) + "/echo";

  Request req;
  req.url = target;
  int prepared = 0;
  req.prepare = [&prepared](Request&) {
    ++prepared;
    return Error();
  };
  auto refused = Client(fastOptions()).Do(Context::Background(), req);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message().rfind("http: GET " + target + ": ", 0), 0u)
      << refused.error().message();
  EXPECT_EQ(prepared, 1);  // a certificate that is not trusted stays so

  ClientOptions o = fastOptions();
  o.caFile = cert;
  auto r = Client(o).Do(Context::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(echoOf(*r)["target"], "/echo");
}

TEST(HttpRetryTest, RetryableStatus) {
  for (int s : {500, 502, 503, 504, 429, 599}) EXPECT_TRUE(retryableStatus(s)) << s;
  for (int s : {200, 204, 301, 304, 400, 401, 403, 404, 409, 412, 416, 501, 505}) {
    EXPECT_FALSE(retryableStatus(s)) << s;
  }
}

TEST(HttpRetryTest, BackoffDoublesUpToTheCapAndHonoursRetryAfter) {
  RetryPolicy p;
  p.baseDelay = milliseconds(200);
  p.maxDelay = milliseconds(1000);
  struct Case {
    int failed;
    std::optional<seconds> retryAfter;
    double unit;
    milliseconds want;
  };
  const std::vector<Case> cases = {
      {1, std::nullopt, 1.0, milliseconds(200)},   {2, std::nullopt, 1.0, milliseconds(400)},
      {3, std::nullopt, 1.0, milliseconds(800)},   {4, std::nullopt, 1.0, milliseconds(1000)},
      {60, std::nullopt, 1.0, milliseconds(1000)}, {3, std::nullopt, 0.5, milliseconds(400)},
      {3, std::nullopt, 0.0, milliseconds(0)},     {1, seconds(0), 1.0, milliseconds(0)},
      {1, seconds(1), 0.0, milliseconds(1000)},    {1, seconds(120), 0.3, milliseconds(1000)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backoffDelay(p, c.failed, c.retryAfter, c.unit), c.want)
        << c.failed << " " << c.unit << " " << (c.retryAfter ? c.retryAfter->count() : -1);
  }
}

TEST(HttpRetryTest, ParseRetryAfter) {
  EXPECT_EQ(parseRetryAfter("0"), seconds(0));
  EXPECT_EQ(parseRetryAfter(" 17 "), seconds(17));
  for (const char* bad :
       {"", "-1", "1.5", "soon", "Wed, 21 Oct 2015 07:28:00 GMT", "99999999999"}) {
    EXPECT_EQ(parseRetryAfter(bad), std::nullopt) << bad;
  }
}

TEST(HttpRetryTest, RedactURL) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://s3.example.com/b/k?X-Amz-Signature=abc", "https://s3.example.com/b/k"},
      {"http://user:pw@host:9000/b/k?x=1#frag", "http://host:9000/b/k"},
      {"http://user:p%40w@host", "http://host"},
      {"https://host/a@b/c?sig", "https://host/a@b/c"},
      {"https://host/path#x?y", "https://host/path"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(redactURL(in), want) << in;
}

}  // namespace
}  // namespace orvane::http
