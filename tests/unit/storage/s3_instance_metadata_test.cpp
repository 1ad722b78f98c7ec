#include "storage/s3/instance_metadata.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/timefmt.h"
#include "log/log.h"
#include "storage/s3/credentials.h"
#include "storage/s3/s3_client.h"
#include "testutil/env.h"
#include "testutil/fake_metadata.h"

namespace orvane::s3 {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using Env = std::map<std::string, std::string>;
using testutil::FakeMetadataServer;

// What the fake hands out that must never show up in an error or a log line
// (its session tokens all begin with "tok-").
const char* const kImdsSecrets[] = {"imdsSECRET", "sessionTOKEN", "tok-", "newSECRET", "newTOKEN"};

void expectNoSecret(const std::string& text) {
  for (const char* s : kImdsSecrets) EXPECT_EQ(text.find(s), std::string::npos) << text;
}

SysTime at(const char* rfc3339) { return *parseRFC3339(rfc3339); }

TEST(MetadataEndpoint, OnlyHttpURLsWithAHost) {
  struct Case {
    std::string value;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"http://169.254.169.254", "http://169.254.169.254"},
      {"HTTP://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"http://[fd00:ec2::254]", "http://[fd00:ec2::254]"},
      {"http://[fd00:ec2::254]:80/", "http://[fd00:ec2::254]:80"},
      {"http://imds.internal/base//", "http://imds.internal/base"},
      {"", nullptr},
      {"169.254.169.254", nullptr},
      {"https://169.254.169.254", nullptr},
      {"file:///etc/passwd", nullptr},
      {"http://", nullptr},
      {"http:///latest", nullptr},
      {"http://:80", nullptr},
      {"http://user:pw@host", nullptr},
      {"http://host:0", nullptr},
      {"http://host:65536", nullptr},
      {"http://host:8o", nullptr},
      {"http://a:1:2", nullptr},
      {"http://[fd00::1", nullptr},
      {"http://[fd00::1]x", nullptr},
      {"http://host/?x=1", nullptr},
      {"http://host/#f", nullptr},
      {"http://ho st", nullptr},
      {"http://host\r\nX-Injected: 1", nullptr},
      {std::string("http://host\0.evil", 17), nullptr},
  };
  for (const auto& c : cases) {
    auto got = metadataEndpoint(c.value);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.ok()) << c.value << " -> " << *got;
      if (!got.ok()) {
        EXPECT_NE(got.error().message().find("AWS_EC2_METADATA_SERVICE_ENDPOINT"),
                  std::string::npos);
      }
    } else {
      ASSERT_TRUE(got.ok()) << c.value << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.value;
    }
  }
}

// Fetches from the fake metadata service; one server for the suite, reset
// before each test.
class InstanceMetadataTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = FakeMetadataServer::Start(&why_).release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    if (server_ == nullptr) GTEST_SKIP() << why_;
    server_->Reset();
    // A proxy that the machine might name must not be used: this one would
    // fail every request that went through it.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
      env_.Set(name, "http://127.0.0.1:1");
    }
    env_.Unset("no_proxy");
    env_.Unset("NO_PROXY");
  }

  // A source reading `env` on top of the fake's endpoint, with short
  // timeouts.
  static std::shared_ptr<InstanceMetadataCredentials> source(Env env = {}) {
    env.emplace("AWS_EC2_METADATA_SERVICE_ENDPOINT", server_->endpoint());
    InstanceMetadataOptions o;
    o.getEnv = [env](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    o.attemptTimeout = milliseconds(500);
    return std::make_shared<InstanceMetadataCredentials>(o);
  }

  static Result<Credentials> fetch(Env env = {}) {
    return source(std::move(env))->Fetch(Context::Background());
  }

  // The requests to the metadata paths as "METHOD path [token|no token]".
  static std::vector<std::string> metadataRequests() {
    std::vector<std::string> out;
    for (const auto& r : server_->Requests()) {
      std::string path = r["path"];
      if (!path.starts_with("/latest/")) continue;
      std::string line = std::string(r["method"]) + " " + path;
      if (r["method"] == "GET")
        line += r["token"] ? " [token]" : r["tokenHeader"] ? " [bad token]" : " [no token]";
      out.push_back(line);
    }
    return out;
  }

  static inline FakeMetadataServer* server_ = nullptr;
  static inline std::string why_;
  testutil::ScopedEnv env_;
};

const std::string kToken = "PUT /latest/api/token";
const std::string kRoleV2 = "GET /latest/meta-data/iam/security-credentials/ [token]";
const std::string kKeysV2 = "GET /latest/meta-data/iam/security-credentials/orvane-role [token]";
const std::string kRoleV1 = "GET /latest/meta-data/iam/security-credentials/ [no token]";
const std::string kKeysV1 = "GET /latest/meta-data/iam/security-credentials/orvane-role [no token]";

TEST_F(InstanceMetadataTest, ReadsTheRolesKeysWithASessionToken) {
  server_->Set({{"access_key", "AKIDimds"},
                {"secret_key", "imdsSECRET"},
                {"session_token", "sessionTOKEN"},
                {"expiration", "2031-05-06T07:08:09Z"},
                {"role_listing", "orvane-role\nsecond-role\n"}});
  auto got = fetch();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->accessKeyID, "AKIDimds");
  EXPECT_EQ(got->secretAccessKey, "imdsSECRET");
  EXPECT_EQ(got->sessionToken, "sessionTOKEN");
  ASSERT_TRUE(got->expiration);
  EXPECT_EQ(formatRFC3339SecondsUTC(*got->expiration), "2031-05-06T07:08:09Z");
  // The fake answers a read without a valid token 401, so both reads carried
  // the token it issued; the token asks for the longest life.
  EXPECT_EQ(metadataRequests(), (std::vector<std::string>{kToken, kRoleV2, kKeysV2}));
  EXPECT_EQ(server_->Requests()[0]["ttl"], "21600");
}

// IMDSv1 (no token) only where the service refuses tokens outright: 403, 404
// and 405 to the token request. Any other answer, or no answer at all, ends
// the fetch before a single read.
TEST_F(InstanceMetadataTest, FallsBackToNoTokenOnlyWhenTheTokenRequestIsRefused) {
  struct Case {
    const char* name;
    Json settings;
    Env env;
    std::vector<std::string> want;  // metadata requests
    const char* inError;            // nullptr: success
  } cases[] = {
      {"403", {{"token_status", 403}, {"v1", true}}, {}, {kToken, kRoleV1, kKeysV1}, nullptr},
      {"404", {{"token_status", 404}, {"v1", true}}, {}, {kToken, kRoleV1, kKeysV1}, nullptr},
      {"405", {{"token_status", 405}, {"v1", true}}, {}, {kToken, kRoleV1, kKeysV1}, nullptr},
      {"403 with v1 switched off",
       {{"token_status", 403}, {"v1", true}},
       {{"AWS_EC2_METADATA_V1_DISABLED", "True"}},
       {kToken},
       "status 403, and AWS_EC2_METADATA_V1_DISABLED forbids"},
      {"400", {{"token_status", 400}, {"v1", true}}, {}, {kToken}, "get session token: PUT"},
      {"401", {{"token_status", 401}, {"v1", true}}, {}, {kToken}, "status 401"},
      {"500, retried", {{"token_status", 500}, {"v1", true}}, {}, {kToken, kToken}, "status 500"},
      {"timeout", {{"token_delay", 3}, {"v1", true}}, {}, {kToken, kToken}, "get session token: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->Reset();
    server_->Set(c.settings);
    auto got = fetch(c.env);
    if (c.inError == nullptr) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->accessKeyID, "S3RVER");
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error().message().find(c.inError), std::string::npos) << got.error().message();
      EXPECT_FALSE(is(got.error(), kErrMetadataDisabled));
    }
    EXPECT_EQ(metadataRequests(), c.want);
  }
}

TEST_F(InstanceMetadataTest, SwitchedOffOrUnreachableSourcesSayWhy) {
  struct Case {
    const char* name;
    Env env;
    const char* inError;
    bool disabled;
  } cases[] = {
      {"true",
       {{"AWS_EC2_METADATA_DISABLED", "true"}},
       "disabled by AWS_EC2_METADATA_DISABLED",
       true},
      {"TRUE",
       {{"AWS_EC2_METADATA_DISABLED", "TRUE"}},
       "disabled by AWS_EC2_METADATA_DISABLED",
       true},
      {"a closed port",
       {{"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:1"}},
       "get session token: http: PUT http://127.0.0.1:1/latest/api/token: ",
       false},
      {"no URL",
       {{"AWS_EC2_METADATA_SERVICE_ENDPOINT", "169.254.169.254"}},
       "AWS_EC2_METADATA_SERVICE_ENDPOINT \"169.254.169.254\" is not an http URL",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->Reset();
    auto got = fetch(c.env);
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().message().find(c.inError), std::string::npos) << got.error().message();
    EXPECT_EQ(is(got.error(), kErrMetadataDisabled), c.disabled);
    EXPECT_EQ(server_->Requests().size(), 0U);
  }
  // Other values than "true" leave the source on.
  auto on = fetch({{"AWS_EC2_METADATA_DISABLED", "false"}});
  EXPECT_TRUE(on.ok()) << on.error().message();

  // Where the chain finds nothing, its error says the source was off.
  CredentialSources src;
  src.getEnv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  src.instanceMetadata = [] {
    return source({{"AWS_EC2_METADATA_DISABLED", "true"}})->Fetch(Context::Background());
  };
  auto none = defaultCredentials(src);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(is(none.error(), kErrNoCredentials));
  EXPECT_NE(none.error().message().find("instance metadata: disabled by AWS_EC2_METADATA_DISABLED"),
            std::string::npos)
      << none.error().message();
}

// Answers of a service that cannot be trusted: each is refused with a
// message that names what was wrong and never what the answer held.
TEST_F(InstanceMetadataTest, RefusesAnswersThatCannotBeUsedWithoutQuotingThem) {
  const std::string keys =
      R"("AccessKeyId":"AKIDimds","SecretAccessKey":"imdsSECRET","Token":"sessionTOKEN")";
  struct Case {
    const char* name;
    Json settings;
    const char* inError;
    size_t requests;
  } cases[] = {
      {"role climbing out", {{"role_listing", "../../api/token\n"}}, "invalid role name", 2},
      {"role with a slash", {{"role_listing", "a/b"}}, "invalid role name", 2},
      {"empty listing", {{"role_listing", "\n"}}, "no role is attached to the instance", 2},
      {"no role", {{"role", ""}}, "status 404 (no role is attached to the instance)", 2},
      {"header in the token", {{"token_body", "abc\r\nX-Injected: 1"}}, "not a token", 1},
      {"huge token", {{"token_body", std::string(5000, 'a')}}, "larger than 4096 bytes", 1},
      {"failure code",
       {{"code", "AssumeRoleUnauthorizedAccess"}},
       "Code \"AssumeRoleUnauthorizedAccess\"",
       3},
      {"cut-off JSON",
       {{"credentials_body", "{\"Code\":\"Success\"," + keys}},
       "the answer is not a JSON object",
       3},
      {"oversized answer",
       {{"credentials_body", std::string(100000, '[') + std::string(100000, ']')}},
       "larger than 65536 bytes",
       3},
      {"nested past the depth limit",
       {{"credentials_body",
         "{\"a\":" + std::string(200, '[') + std::string(200, ']') + "," + keys + "}"}},
       "the answer is not a JSON object",
       3},
      {"key of the wrong type",
       {{"credentials_body", R"({"Code":"Success","AccessKeyId":"AKID","SecretAccessKey":12345})"}},
       "field instance credentials.SecretAccessKey of type string",
       3},
      {"header in a key",
       {{"access_key", "AKID\r\nX-Injected: 1"}},
       "AccessKeyId holds a character that cannot be sent",
       3},
      {"no secret", {{"secret_key", ""}}, "the answer lacks SecretAccessKey", 3},
      {"no expiration",
       {{"credentials_body", "{\"Code\":\"Success\"," + keys + "}"}},
       "the answer lacks Expiration",
       3},
      {"bad expiration", {{"expiration", "tomorrow"}}, "Expiration: ", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->Reset();
    server_->Set({{"secret_key", "imdsSECRET"}, {"session_token", "sessionTOKEN"}});
    server_->Set(c.settings);
    auto got = fetch();
    ASSERT_FALSE(got.ok()) << got->accessKeyID;
    EXPECT_NE(got.error().message().find(c.inError), std::string::npos) << got.error().message();
    expectNoSecret(got.error().message());
    EXPECT_EQ(server_->Requests().size(), c.requests);
  }
}

// A scripted source and a clock the test moves.
struct Timeline {
  std::mutex mu;
  SysTime now = at("2030-01-01T00:00:00Z");
  std::vector<Result<Credentials>> answers;  // one per fetch, in order
  int fetches = 0;

  RefreshingCredentialsProvider::Fetch fetch() {
    return [this]() -> Result<Credentials> {
      std::lock_guard<std::mutex> lock(mu);
      ++fetches;
      if (answers.empty()) return Error::New("no scripted answer");
      auto a = answers.front();
      answers.erase(answers.begin());
      return a;
    };
  }
  RefreshingCredentialsProvider::Now clock() {
    return [this] {
      std::lock_guard<std::mutex> lock(mu);
      return now;
    };
  }
};

Credentials keys(const std::string& id, const char* expires) {
  return Credentials{id, "imdsSECRET", "sessionTOKEN", at(expires)};
}

TEST(RefreshingCredentials, RefreshesNearExpiryAndKeepsValidKeysWhenARefreshFails) {
  std::vector<std::string> logged;
  log::SetSinkForTesting([&](std::string_view line) { logged.emplace_back(line); });
  Timeline tl;
  RefreshingCredentialsProvider p(keys("K1", "2030-01-01T01:00:00Z"), tl.fetch(), tl.clock());

  struct Step {
    const char* now = nullptr;
    std::optional<Result<Credentials>> answer;  // what the fetch gives, if one is due
    const char* wantKey = nullptr;              // nullptr: an expired-credentials error
    int wantFetches = 0;
  } steps[] = {
      // More than five minutes left: no fetch.
      {"2030-01-01T00:54:59Z", std::nullopt, "K1", 0},
      // Inside the window a failed fetch leaves the valid keys in use...
      {"2030-01-01T00:55:01Z", Error::New("get session token: status 500"), "K1", 1},
      // ...and the next try waits 30 seconds.
      {"2030-01-01T00:55:20Z", std::nullopt, "K1", 1},
      {"2030-01-01T00:55:32Z", Error::New("get session token: status 500"), "K1", 2},
      // Expired and not refreshed: an error, tried on every call.
      {"2030-01-01T01:00:00Z", Error::New("get session token: status 503"), nullptr, 3},
      {"2030-01-01T01:00:01Z", Error::New("get session token: status 503"), nullptr, 4},
      // A refresh that works brings new keys at once.
      {"2030-01-01T01:00:02Z", keys("K2", "2030-01-01T07:00:00Z"), "K2", 5},
      {"2030-01-01T06:00:00Z", std::nullopt, "K2", 5},
      // Keys that come back already expired by this clock (it runs ahead)
      // are used, and fetched again only 30 seconds later.
      {"2030-01-01T06:56:00Z", keys("K3", "2030-01-01T06:50:00Z"), "K3", 6},
      {"2030-01-01T06:56:29Z", std::nullopt, "K3", 6},
      {"2030-01-01T06:56:31Z", keys("K4", "2030-01-01T13:00:00Z"), "K4", 7},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.now);
    {
      std::lock_guard<std::mutex> lock(tl.mu);
      tl.now = at(s.now);
      if (s.answer) tl.answers.push_back(*s.answer);
    }
    auto got = p.Retrieve();
    if (s.wantKey != nullptr) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->accessKeyID, s.wantKey);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(is(got.error(), kErrCredentialsExpired));
      EXPECT_NE(got.error().message().find(
                    "s3 credentials expired at 2030-01-01T01:00:00Z and could not be refreshed: "
                    "get session token: status 503"),
                std::string::npos)
          << got.error().message();
      expectNoSecret(got.error().message());
    }
    EXPECT_EQ(tl.fetches, s.wantFetches);
    EXPECT_TRUE(tl.answers.empty()) << "a scripted fetch did not happen";
    tl.answers.clear();
  }
  log::SetSinkForTesting({});

  // The failed refreshes while the keys were valid were logged at warn,
  // without a secret.
  int warned = 0;
  for (const auto& line : logged) {
    expectNoSecret(line);
    if (line.find("level=WARN") != std::string::npos &&
        line.find("refreshing credentials failed") != std::string::npos) {
      ++warned;
      EXPECT_NE(line.find("status 500"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(warned, 2);
}

TEST(RefreshingCredentials, ConcurrentCallersShareOneRefresh) {
  Timeline tl;
  tl.now = at("2030-01-01T00:59:00Z");  // inside the window
  constexpr int kCallers = 8;
  std::atomic<int> entered{0};
  std::atomic<int> fetches{0};
  RefreshingCredentialsProvider p(
      keys("OLD", "2030-01-01T01:00:00Z"),
      [&]() -> Result<Credentials> {
        ++fetches;
        // Hold the fetch until every caller has asked, so that they overlap.
        while (entered.load() < kCallers) std::this_thread::yield();
        std::this_thread::sleep_for(milliseconds(20));
        return keys("NEW", "2030-01-01T07:00:00Z");
      },
      tl.clock());
  std::vector<std::string> got(kCallers);
  std::vector<std::thread> threads;
  threads.reserve(kCallers);
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      ++entered;
      auto c = p.Retrieve();
      got[static_cast<size_t>(i)] = c.ok() ? c->accessKeyID : c.error().message();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(fetches.load(), 1);
  for (const auto& k : got) EXPECT_EQ(k, "NEW");
}

TEST(RefreshingCredentials, KeysWithoutExpirationAreNeverFetchedAgain) {
  int fetched = 0;
  auto p =
      credentialsProviderFor(Credentials{"STATIC", "imdsSECRET", ""}, [&]() -> Result<Credentials> {
        ++fetched;
        return Error::New("must not be asked");
      });
  for (int i = 0; i < 3; ++i) {
    auto got = p->Retrieve();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->accessKeyID, "STATIC");
  }
  EXPECT_EQ(fetched, 0);
}

// The S3 client signs each request, and each retry of one, with the keys the
// provider holds at that moment: refreshed keys reach the very next attempt.
TEST_F(InstanceMetadataTest, TheS3ClientSignsWithRefreshedKeys) {
  auto imds = source();
  server_->Set(
      {{"access_key", "K1"}, {"session_token", "T1"}, {"expiration", "2030-01-01T00:10:00Z"}});
  auto first = imds->Fetch(Context::Background());
  ASSERT_TRUE(first.ok()) << first.error().message();
  SysTime now = at("2030-01-01T00:00:00Z");
  auto provider = std::make_shared<RefreshingCredentialsProvider>(
      *first, [imds] { return imds->Fetch(Context::Background()); }, [&now] { return now; });
  http::ClientOptions o;
  o.retry.baseDelay = milliseconds(1);
  o.retry.maxDelay = milliseconds(5);
  o.noProxy = true;
  S3Client client("bucket", "us-east-1", server_->endpoint(), provider, o);
  int attempts = 0;
  client.setObserver([&](const http::Request& r) {
    // The retry of "fail-once" happens after the clock reached K2's window.
    if (r.url.find("fail-once") != std::string::npos && ++attempts == 2) {
      now = at("2030-01-01T05:56:00Z");
      server_->Set(
          {{"access_key", "K3"}, {"session_token", "T3"}, {"expiration", "2030-01-01T12:00:00Z"}});
    }
  });

  // The keys each request to the store was signed with, and where the
  // metadata service was asked in between.
  auto signedWith = [&](const std::string& key) {
    const size_t before = server_->Requests().size();
    if (Error err = client.DeleteObject(key)) return "error: " + err.message();
    std::string out;
    Json all = server_->Requests();
    for (size_t i = before; i < all.size(); ++i) {
      const Json& r = all[i];
      if (std::string(r["path"]).starts_with("/latest/")) {
        out += r["method"] == "PUT" ? "[fetch] " : "";
        continue;
      }
      out += std::string(r["keyId"]) + "/" + std::string(r["securityToken"]) + " ";
    }
    return out;
  };

  EXPECT_EQ(signedWith("a"), "K1/T1 ");
  now = at("2030-01-01T00:04:59Z");
  EXPECT_EQ(signedWith("b"), "K1/T1 ");
  // Within five minutes of the expiration: fetched again before signing.
  server_->Set(
      {{"access_key", "K2"}, {"session_token", "T2"}, {"expiration", "2030-01-01T06:00:00Z"}});
  now = at("2030-01-01T00:05:01Z");
  EXPECT_EQ(signedWith("c"), "[fetch] K2/T2 ");
  EXPECT_EQ(signedWith("fail-once"), "K2/T2 [fetch] K3/T3 ");

  // Expired, and the service gone: the request fails, saying so.
  now = at("2030-01-01T12:00:01Z");
  server_->Set({{"token_status", 500}});
  auto err = client.DeleteObject("d");
  ASSERT_TRUE(err);
  EXPECT_TRUE(is(err, kErrCredentialsExpired)) << err.message();
  EXPECT_NE(err.message().find("s3 credentials expired at 2030-01-01T12:00:00Z"), std::string::npos)
      << err.message();
  expectNoSecret(err.message());
}

}  // namespace
}  // namespace orvane::s3
