/*
 * Checks the client side of the recovery session: building the call's address, decoding and
 * validating the bootstrap answer, exchanging the token, and reporting completion. The address and
 * decoding tests work on plain strings and JSON, while the session calls go to a fake server that
 * hands out registered answers and records the requests. Each of those tests uses its own token,
 * which keeps its answers and recorded requests apart from the others on the shared server.
 */
#include "bmr/session.h"

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "testutil/bmr_server.h"

namespace orvane::bmr {
namespace {

// The base path is cleaned before the call path is joined. In "//base/./x/..", the doubled slash
// collapses, "." drops out and "x/.." cancels itself, which leaves "/base". Query and fragment
// stay behind the joined path. "%zz" is not a valid percent escape, so that address cannot be
// parsed and takes the plain text fallback.
TEST(BuildBMRURL, JoinsTheServerPathAndTheCallPath) {
  struct Case {
    const char* server;
    const char* want;
  } cases[] = {
      {"https://rmm.example.com", "https://rmm.example.com/api/v1/backup/bmr/recover/authenticate"},
      {"https://rmm.example.com/",
       "https://rmm.example.com/api/v1/backup/bmr/recover/authenticate"},
      {"https://rmm.example.com/base/",
       "https://rmm.example.com/base/api/v1/backup/bmr/recover/authenticate"},
      {"https://rmm.example.com//base/./x/..",
       "https://rmm.example.com/base/api/v1/backup/bmr/recover/authenticate"},
      {"http://127.0.0.1:8080/base?tenant=a#frag",
       "http://127.0.0.1:8080/base/api/v1/backup/bmr/recover/authenticate?tenant=a#frag"},
      // Unparseable: trailing slashes dropped, the path appended.
      {"http://host/%zz//", "http://host/%zz/api/v1/backup/bmr/recover/authenticate"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(buildBMRURL(c.server, kAuthenticatePath), c.want) << c.server;
  }
}

// The pieces of a valid bootstrap; each case removes or changes one.
Json validBootstrap() {
  return Json{{"version", 2},
              {"deviceId", "dev-9"},
              {"targetConfig", Json{{"targetPaths", Json::object()}, {"x", 1}}},
              {"snapshot", Json{{"id", "rec"}, {"snapshotId", "snap-1"}, {"size", 10}}},
              {"download", Json{{"url", "https://h/dl"}, {"pathPrefix", "snapshots/snap-1"}}}};
}

TEST(DecodeBootstrap, AcceptsEveryShape) {
  Json bare = validBootstrap();
  Json older = validBootstrap();
  // An answer without a version is the older shape and is read as version 1.
  older.erase("version");
  Json nullEnvelope = validBootstrap();
  // A null "bootstrap" member counts as no envelope, so the fields beside it are read as the bare
  // answer.
  nullEnvelope["bootstrap"] = nullptr;
  struct Case {
    const char* name;
    std::string body;
    int64_t version;
  } cases[] = {
      {"envelope", dumpJson(Json{{"bootstrap", bare}}), 2},
      {"bare with version", dumpJson(bare), 2},
      {"null bootstrap member", dumpJson(nullEnvelope), 2},
      {"older shape", dumpJson(older), 1},
  };
  for (const auto& c : cases) {
    auto b = decodeBootstrapResponse(c.body);
    ASSERT_TRUE(b.ok()) << c.name << ": " << b.error().message();
    EXPECT_EQ(b->Version, c.version) << c.name;
    EXPECT_EQ(b->DeviceID, "dev-9") << c.name;
    ASSERT_TRUE(b->Snapshot && b->Download) << c.name;
    EXPECT_EQ(b->Snapshot->SnapshotID, "snap-1") << c.name;
    EXPECT_EQ(b->Snapshot->Size, 10) << c.name;
    EXPECT_EQ(b->Download->PathPrefix, "snapshots/snap-1") << c.name;
  }
}

TEST(DecodeBootstrap, ValidationRowsInOrder) {
  // Builds a fresh valid answer for each row and removes the named keys, so the rows cannot affect
  // one another.
  auto without = [](std::initializer_list<const char*> keys) {
    Json b = validBootstrap();
    for (const char* k : keys) b.erase(k);
    return b;
  };
  Json noSnapshotID = validBootstrap();
  noSnapshotID["snapshot"].erase("snapshotId");
  Json noURL = validBootstrap();
  noURL["download"]["url"] = "";
  Json noPrefix = validBootstrap();
  noPrefix["download"].erase("pathPrefix");
  Json targetOnly = without({"download"});
  Json negativeVersion = validBootstrap();
  negativeVersion["version"] = -1;
  // Either access form is enough: only the row lacking both targetConfig and download fails for
  // access details. In the envelope row the inner answer lacks its snapshot, yet the error speaks
  // of access details. The older reading then looks at the outer object, which has neither form of
  // access.
  struct Case {
    const char* name;
    Json body;
    const char* want;  // "" for a valid answer
  } cases[] = {
      {"no access", without({"targetConfig", "download"}),
       "bmr: authenticate response missing recovery access details"},
      {"no snapshot", without({"snapshot"}),
       "bmr: authenticate response missing provider snapshot identifier"},
      {"no snapshot id", noSnapshotID,
       "bmr: authenticate response missing provider snapshot identifier"},
      {"no url", noURL, "bmr: authenticate response missing download url"},
      {"no prefix", noPrefix, "bmr: authenticate response missing download path prefix"},
      {"target config alone", targetOnly, ""},
      // A bad versioned answer is judged by the older reading, version 1.
      {"negative version", negativeVersion, ""},
      {"envelope with a bad bootstrap", Json{{"bootstrap", without({"snapshot"})}},
       "bmr: authenticate response missing recovery access details"},
  };
  for (const auto& c : cases) {
    auto b = decodeBootstrapResponse(dumpJson(c.body));
    if (*c.want == '\0') {
      EXPECT_TRUE(b.ok()) << c.name << ": " << b.error().message();
    } else {
      ASSERT_FALSE(b.ok()) << c.name;
      EXPECT_EQ(b.error().message(), c.want) << c.name;
    }
  }
  // The accepted answers decode to version 1 or 2, so the version check is reached here by
  // validating a default-constructed answer directly.
  BootstrapResponse zero;
  EXPECT_EQ(validateBootstrapResponse(zero).message(),
            "bmr: authenticate response missing bootstrap version");
  auto notJSON = decodeBootstrapResponse("<html>");
  ASSERT_FALSE(notJSON.ok());
  // Only the prefix is fixed; the rest is the JSON parser's own wording.
  EXPECT_EQ(notJSON.error().message().rfind("bmr: decode authenticate response: ", 0), 0u);
}

class SessionCalls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    server_ = testutil::BMRServer::Start(
        std::filesystem::temp_directory_path() /
            ("orvane-bmr-session-" + std::to_string(platform::processId())),
        &why);
    if (!server_) why_ = why;
  }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    // Every test of this fixture needs the server. A skip in SetUp keeps the test body from
    // running, so no further check is needed there.
    if (!server_) GTEST_SKIP() << why_;
  }
  static std::unique_ptr<testutil::BMRServer> server_;
  static std::string why_;
};
std::unique_ptr<testutil::BMRServer> SessionCalls::server_;
std::string SessionCalls::why_;

TEST_F(SessionCalls, TokenExchangeAndItsFailures) {
  const std::string token = "tok-exchange-7f3a9c";
  // The answers are used in order: the first exchange gets 200 and the second gets 500. The
  // "/store" folder is never opened, since only the configuration is decoded.
  server_->Register(
      token,
      Json{{"auth", Json::array({Json{{"status", 200},
                                      {"body", testutil::bootstrapFor(
                                                   "snap-1", testutil::localAccess("/store"))}},
                                 Json{{"status", 500}, {"body", "oops"}}})}});
  // The extra slash must not reach the request; the recorded path further down has single slashes
  // only.
  auto b = authenticateRecoverySessionContext(Context::Background(), server_->url() + "/", token);
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(b->Snapshot->SnapshotID, "snap-1");
  ASSERT_TRUE(b->BackupConfig);
  EXPECT_EQ(b->BackupConfig->Provider, "local");

  auto failed = authenticateRecoverySessionContext(Context::Background(), server_->url(), token);
  ASSERT_FALSE(failed.ok());
  // The body "oops" is not JSON and offers no error text, so the message falls back to the status
  // code.
  EXPECT_EQ(failed.error().message(), "bmr: authenticate failed with status 500");

  auto unknown =
      authenticateRecoverySessionContext(Context::Background(), server_->url(), "no-such-token");
  ASSERT_FALSE(unknown.ok());
  // A JSON error from the server replaces the status code in the message.
  EXPECT_EQ(unknown.error().message(), "bmr: authenticate failed: invalid recovery token");

  auto requests = server_->RequestsTo(token, "/authenticate");
  // Only the first two calls count, because the server files requests by token and the third call
  // used another one.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["path"], "/api/v1/backup/bmr/recover/authenticate");
  // Full equality shows that the body holds the token and nothing else. With no Authorization
  // header either, the body is where the server gets the token from.
  EXPECT_EQ(requests[0]["body"], Json({{"token", token}}));
  EXPECT_EQ(requests[0]["contentType"], "application/json");
  EXPECT_TRUE(requests[0]["authorization"].is_null());

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelling before the call makes the outcome certain; the error must name the cancellation and
  // not an answer from the server.
  cancel();
  auto cancelled = authenticateRecoverySessionContext(ctx, server_->url(), token);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().message(), "bmr: authenticate request failed: context canceled");
}

TEST_F(SessionCalls, CompletionReportBodyAndFailures) {
  const std::string token = "tok-complete-19be";
  // The error body has text after its JSON object. The message is still taken from the object, so
  // reading it must tolerate what follows.
  server_->Register(
      token,
      Json{{"auth", Json::array()},
           {"complete", Json{{"status", 409}, {"body", "{\"error\":\"already done\"} trailing"}}}});
  RecoveryResult r;
  r.Status = "partial";
  r.FilesRestored = 2;
  r.Warnings = {"w1"};
  Error err = reportRecoveryCompletion(server_->url(), token, r);
  EXPECT_EQ(err.message(), "bmr: completion failed: already done");
  auto requests = server_->RequestsTo(token, "/complete");
  ASSERT_EQ(requests.size(), 1u);
  const Json& body = requests[0]["body"];
  EXPECT_EQ(body["token"], token);
  // Comparing text instead of values also fixes the order of the fields. Zero counts and false
  // flags are written out, while the unset error leaves no key behind.
  EXPECT_EQ(dumpJson(body["result"]),
            R"({"status":"partial","filesRestored":2,"bytesRestored":0,"stateApplied":false,)"
            R"("driversInjected":0,"validated":false,"warnings":["w1"]})");

  // No answer arrives here, so the message says "request failed", unlike the "completion failed"
  // above, which quotes a server's answer.
  Error unreachable = reportRecoveryCompletion("http://127.0.0.1:1", token, r);
  EXPECT_EQ(unreachable.message().rfind("bmr: completion request failed: ", 0), 0u)
      << unreachable.message();
}

TEST(WithoutSecret, ReplacesEveryOccurrence) {
  EXPECT_EQ(withoutSecret("a tok b tok", "tok"), "a [redacted] b [redacted]");
  // An empty search string matches at every position, so an empty secret has to leave the text
  // alone.
  EXPECT_EQ(withoutSecret("nothing", ""), "nothing");
}

}  // namespace
}  // namespace orvane::bmr
