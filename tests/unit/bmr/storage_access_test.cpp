/*
 * Tests how authenticated recovery settings become a storage provider, and how snapshot files are
 * then fetched with a recovery token. The first tests are tables: JSON settings go in, and a
 * one-line description, a payload or an exact error text must come out. The fixture tests send
 * real HTTP requests to a local server that stands in for the download service. They share one
 * snapshot store and one server, and each registers tokens of its own, so the requests read back
 * per token do not mix. Messages are mostly compared word for word, so rewording an error breaks a
 * test here.
 */
#include "bmr/storage_access.h"

#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/localpath.h"
#include "platform/platform.h"
#include "storage/azure/azure_provider.h"
#include "storage/b2/b2_provider.h"
#include "storage/gcs/gcs_provider.h"
#include "storage/local_provider.h"
#include "storage/s3/s3_provider.h"
#include "testutil/bmr_server.h"

namespace orvane::bmr {
namespace {

namespace fs = std::filesystem;

// What kind of provider came out, with its endpoint.
std::string describe(const storage::ProviderPtr& p) {
  // The factory returns the common base pointer, so the casts find the concrete class. Fields are
  // joined by single spaces, and an empty endpoint therefore leaves a trailing space, as in the
  // expected "s3 b r ".
  if (auto* l = dynamic_cast<storage::LocalProvider*>(p.get())) return "local " + l->basePath();
  if (auto* s = dynamic_cast<s3::S3Provider*>(p.get())) {
    return "s3 " + s->bucket() + " " + s->region() + " " + s->endpoint();
  }
  if (auto* a = dynamic_cast<azure::AzureProvider*>(p.get())) {
    return "azure " + a->containerName() + " " + a->accountName() + " " + a->endpoint();
  }
  if (auto* g = dynamic_cast<gcs::GCSProvider*>(p.get())) {
    return "gcs " + g->bucketName() + " " + g->endpoint();
  }
  if (auto* b = dynamic_cast<b2::B2Provider*>(p.get())) {
    return "b2 " + b->bucketName() + " " + b->endpoint();
  }
  // Reached for a null pointer or a class not tried above. No table row expects this text, so such
  // a result fails its case.
  return "?";
}

// One text column covers both outcomes. The type may come from one of several keys or be inferred
// from the other settings: a row with only bucket and credentials expects the S3 error about
// bucket and region, so bucket decides before credentials do.
TEST(ProviderFromAuthenticatedConfig, TypesAliasesInferenceAndEndpoints) {
  struct Case {
    const char* name;
    Json settings;
    std::string want;  // describe() or the error text
  } cases[] = {
      {"empty", Json::object(), "missing authenticated target config"},
      {"inferred s3", Json{{"bucket", "b"}, {"region", "r"}}, "s3 b r "},
      {"s3 aliases and endpoint",
       Json{{"providerType", "s3"},
            {"providerConfig",
             Json{{"bucketName", "b"}, {"region", "r"}, {"endpoint", "http://127.0.0.1:9"}}}},
       "s3 b r http://127.0.0.1:9"},
      {"s3 needs a region", Json{{"type", "s3"}, {"bucket", "b"}},
       "s3 bucket and region are required"},
      {"inferred azure",
       Json{
           {"container", "c"}, {"accountName", "a"}, {"accountKey", "k"}, {"endpoint", "http://e"}},
       "azure c a http://e"},
      {"azure checks the account first", Json{{"provider", "azure_blob"}, {"container", "c"}},
       "azure account name is required"},
      {"azure key", Json{{"storageProvider", "azure"}, {"account", "a"}},
       "azure account key is required"},
      {"gcs with endpoint",
       Json{{"backupProvider", "google_cloud"}, {"bucket", "g"}, {"endpoint", "http://gcs"}},
       "gcs g http://gcs"},
      {"gcs inferred from credentials", Json{{"credentialsJson", Json{{"a", 1}}}},
       "gcs bucket name is required"},
      {"b2 inferred", Json{{"keyId", "k"}, {"appKey", "a"}}, "b2 bucket name is required"},
      {"b2 with endpoint",
       Json{{"provider", "b2"},
            {"keyID", "k"},
            {"applicationKey", "a"},
            {"bucketName", "bb"},
            {"endpoint", "http://b2"}},
       "b2 bb http://b2"},
      {"b2 order", Json{{"provider", "backblaze"}, {"bucket", "bb"}}, "b2 key ID is required"},
      {"blank type is inferred", Json{{"provider", "  "}, {"path", "/srv/./store/"}},
       "local /srv/store"},
      {"local needs a path", Json{{"provider", "local"}, {"path", ""}},
       "local provider path is required"},
      {"bucket wins over credentials", Json{{"bucket", "b"}, {"credentials", "{}"}},
       "s3 bucket and region are required"},
      {"type is case-sensitive", Json{{"provider", "S3"}, {"bucket", "b"}},
       "unsupported backup provider \"S3\""},
  };
  for (const auto& c : cases) {
    auto p = providerFromAuthenticatedConfig(c.settings);
    // The cleaned path in the table is written with "/", so it is not compared where the separator
    // differs. The search is anchored at position 0 and includes the slash, so the row expecting
    // "local provider path is required" is still checked on every platform.
    if (kLocalSeparator != '/' && c.want.rfind("local /", 0) == 0) continue;
    EXPECT_EQ(p.ok() ? describe(*p) : p.error().message(), c.want) << c.name;
  }
}

// Credentials may be a JSON object, JSON text or Base64 of that text. An object is serialized with
// its keys sorted at each level: z before a on input comes out as a before z.
TEST(BytesFromConfig, ObjectTextAndBase64) {
  // The keys are not in alphabetical order, so getting this text back unchanged shows that text
  // payloads are passed on as written, not parsed and serialized again.
  std::string jsonText = R"({"type":"service_account","b":2})";
  struct Case {
    const char* name;
    Json settings;
    std::string want;
    // Needed beside the text because finding no credentials is a success with empty bytes: in the
    // row "none" the number 5 is neither text nor object and counts as absent.
    bool ok;
  } cases[] = {
      {"object, sorted", Json{{"credentialsJson", Json{{"z", 1}, {"a", Json{{"y", 2}, {"b", 3}}}}}},
       R"({"a":{"b":3,"y":2},"z":1})", true},
      {"JSON text, trimmed", Json{{"credentials", "  " + jsonText + "\n"}}, jsonText, true},
      {"Base64", Json{{"credentialsJson", base64Encode(jsonText)}}, jsonText, true},
      {"blank first key falls through", Json{{"credentialsJson", " "}, {"credentials", jsonText}},
       jsonText, true},
      {"none", Json{{"credentialsJson", 5}}, "", true},
      {"neither JSON nor Base64", Json{{"credentials", "not base64!"}},
       "invalid encoded credentials payload", false},
  };
  for (const auto& c : cases) {
    auto got = bytesFromConfig(c.settings);
    // Success or failure must agree first, or an error text would be compared with a payload. A
    // mismatch ends the whole test, not just this case.
    ASSERT_EQ(got.ok(), c.ok) << c.name;
    EXPECT_EQ(got.ok() ? *got : got.error().message(), c.want) << c.name;
  }
  // The decoding error comes before the missing bucket.
  auto p = providerFromAuthenticatedConfig(Json{{"provider", "gcs"}, {"credentials", "%%"}});
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "invalid encoded credentials payload");
}

TEST(TargetPathsFromConfig, TextsOnlyAndTheProviderConfigFallback) {
  // Of the three entries only the first survives: the number and the empty text are dropped
  // without an error.
  Json top = {{"targetPaths", Json{{"C:\\a", "D:\\a"}, {"C:\\n", 5}, {"C:\\e", ""}}}};
  EXPECT_EQ(targetPathsFromConfig(top), (std::map<std::string, std::string>{{"C:\\a", "D:\\a"}}));
  // The top-level map exists but holds no usable entry, and that is enough to fall back to the map
  // inside providerConfig.
  Json nested = {{"targetPaths", Json{{"C:\\n", 5}}},
                 {"providerConfig", Json{{"targetPaths", Json{{"C:\\b", "E:\\b"}}}}}};
  EXPECT_EQ(targetPathsFromConfig(nested),
            (std::map<std::string, std::string>{{"C:\\b", "E:\\b"}}));
  // A value of the wrong kind gives an empty map, not an error.
  EXPECT_TRUE(targetPathsFromConfig(Json{{"targetPaths", "x"}}).empty());
}

// The backup configuration supplies the base, with its settings nested under providerConfig, and
// the target's keys are laid over it. The expected text also fixes the order: a replaced key keeps
// its place and a new one goes to the end.
TEST(ProviderSettings, TargetConfigOverridesBackupConfig) {
  BootstrapResponse b;
  b.BackupConfig = AuthenticatedProviderConfig{"id", "s3", Json{{"bucket", "b"}}};
  b.TargetConfig = Json{{"provider", "local"}, {"extra", 1}};
  EXPECT_EQ(dumpJson(providerSettingsFromBootstrap(b)),
            R"({"provider":"local","providerConfig":{"bucket":"b"},"extra":1})");
}

TEST(PathClean, WindowsRulesAndForwardSlashes) {
  EXPECT_EQ(pathClean("snapshots\\abc\\files\\x"), "snapshots/abc/files/x");
  // The ".." removes "abc" and the leading slash is dropped. Resolving such steps matters for the
  // prefix check further down, where a path like this must count as outside snapshots/abc.
  EXPECT_EQ(pathClean("/snapshots/abc/../def/x"), "snapshots/def/x");
  // The current directory becomes the empty string, not ".".
  EXPECT_EQ(pathClean("."), "");
  EXPECT_EQ(pathClean("/a\\.\\b\\"), "a/b");
}

class DownloadProvider : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process ID in the name keeps test runs going on at the same time out of each other's
    // folders.
    dir_ = fs::temp_directory_path() /
           ("orvane-bmr-download-" + std::to_string(platform::processId()));
    fs::create_directories(dir_ / "store");
    // The one file of this snapshot is stored as snapshots/abc/files/0 next to manifest.json; the
    // tests below request both by these names.
    testutil::writeSnapshot(dir_ / "store", "abc", {{"C:\\x.txt", "content of x"}});
    std::string why;
    server_ = testutil::BMRServer::Start(dir_ / "server", &why);
    // A server that cannot start does not fail the suite. The reason is kept, and SetUp turns it
    // into a skip for each test.
    if (!server_) why_ = why;
  }
  static void TearDownTestSuite() {
    // The server goes first, so that it no longer runs when its folder is deleted.
    server_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void SetUp() override {
    // Skipping here keeps the test body from running, so the bodies use server_ without checking
    // it.
    if (!server_) GTEST_SKIP() << why_;
  }

  // A token whose downloads serve the store below `prefix`; `scenario`
  // adds to it. The token exchange hands out the same descriptor again.
  AuthenticatedDownloadDescriptor registerToken(const std::string& token, Json scenario = {}) {
    Json access = testutil::downloadAccess(server_->url(), "/snapshots/abc/");
    if (scenario.is_null()) scenario = Json::object();
    scenario["root"] = (dir_ / "store").string();
    scenario["prefix"] = "snapshots/abc";
    // A caller that brings its own answers for the token exchange keeps them; that is how a
    // failing refresh is set up.
    if (!scenario.contains("auth")) {
      scenario["auth"] =
          Json::array({Json{{"status", 200}, {"body", testutil::bootstrapFor("abc", access)}}});
    }
    server_->Register(token, scenario);
    // Decoding the same body that the server hands out makes the first descriptor and the
    // refreshed one agree.
    auto b = decodeBootstrapResponse(testutil::bootstrapFor("abc", access));
    return *b->Download;
  }

  RecoveryDownloadProvider provider(const std::string& token,
                                    const AuthenticatedDownloadDescriptor& d) {
    return {Context::Background(), server_->url(), token, d};
  }

  static fs::path dir_;
  static std::unique_ptr<testutil::BMRServer> server_;
  static std::string why_;
};
fs::path DownloadProvider::dir_;
std::unique_ptr<testutil::BMRServer> DownloadProvider::server_;
std::string DownloadProvider::why_;

TEST_F(DownloadProvider, PathPrefixIsCheckedBeforeAnyRequest) {
  const std::string token = "tok-prefix-a81";
  auto d = registerToken(token);
  auto p = provider(token, d);
  // The test does not create this folder, so the download has to make it.
  std::string out = (dir_ / "out-prefix" / "m.json").string();
  // An Error converts to true when something failed, so EXPECT_FALSE asserts a successful
  // download.
  EXPECT_FALSE(p.Download("snapshots/abc/manifest.json", out)) << "inside the prefix";
  EXPECT_EQ(testutil::readFile(out),
            testutil::readFile(dir_ / "store/snapshots/abc/manifest.json"));
  EXPECT_FALSE(p.Download("snapshots\\abc\\files\\0", out)) << "backslashes";
  EXPECT_EQ(testutil::readFile(out), "content of x");

  // The first path shares the characters of the prefix but not the whole folder name, the second
  // leaves the prefix through "..", and the third starts with a drive.
  struct Case {
    const char* path;
  } refused[] = {{"snapshots/abcd/manifest.json"}, {"snapshots/abc/../def/x"}, {"C:/abc/x"}};
  for (const auto& c : refused) {
    Error e = p.Download(c.path, out);
    EXPECT_EQ(e.message(), fmt::format("bmr: requested path \"{}\" is outside allowed prefix "
                                       "\"/snapshots/abc/\"",
                                       c.path))
        << c.path;
  }
  auto requests = server_->RequestsTo(token, "/download");
  // The two requests are the two successful downloads, so index 1 below is the one asked for with
  // backslashes. It was sent with forward slashes, encoded as %2F.
  ASSERT_EQ(requests.size(), 2u) << "refused paths make no request";
  EXPECT_EQ(requests[1]["query"], "path=snapshots%2Fabc%2Ffiles%2F0&token=" + token);
}

TEST_F(DownloadProvider, QueryKeepsItsParametersAndReplacesTheToken) {
  const std::string token = "tok-query-55e";
  auto d = registerToken(token, Json{{"tokenParam", "t"}, {"pathParam", "p"}});
  // The URL already has a query. Its old t value must give way to the real token, while z and a
  // must survive.
  d.URL += "?z=last&t=stale&a=first+one";
  d.TokenQueryParam = "t";
  d.PathQueryParam = "p";
  auto p = provider(token, d);
  ASSERT_FALSE(p.Download("snapshots/abc/files/0", (dir_ / "out-query" / "f").string()));
  auto requests = server_->RequestsTo(token, "/download");
  ASSERT_EQ(requests.size(), 1u);
  // The parameters come out sorted by name: a, p, t, z. The space in "first one" is written as "+"
  // again.
  EXPECT_EQ(requests[0]["query"],
            "a=first+one&p=snapshots%2Fabc%2Ffiles%2F0&t=" + token + "&z=last");
}

TEST_F(DownloadProvider, RefusedDownloadRefreshesOnceByStatus) {
  const std::string token = "tok-refresh-c0de";
  // The server refuses the first download and serves the second, so the caller sees plain success
  // after one token exchange.
  auto d = registerToken(token, Json{{"refuse", 1}});
  auto p = provider(token, d);
  fs::path out = dir_ / "out-refresh" / "f";
  ASSERT_FALSE(p.Download("snapshots/abc/files/0", out.string()));
  EXPECT_EQ(testutil::readFile(out), "content of x");
  EXPECT_EQ(server_->RequestsTo(token, "/authenticate").size(), 1u);
  EXPECT_EQ(server_->RequestsTo(token, "/download").size(), 2u);

  // Refused again after the refresh: the second answer is final.
  const std::string twice = "tok-refresh-twice-77";
  // More refusals than the provider makes attempts, so a loop that kept retrying would show in the
  // counts below.
  auto d2 = registerToken(twice, Json{{"refuse", 5}});
  auto p2 = provider(twice, d2);
  Error e = p2.Download("snapshots/abc/files/0", out.string());
  EXPECT_EQ(e.message(), "bmr: download failed with status 403: token expired");
  EXPECT_EQ(server_->RequestsTo(twice, "/authenticate").size(), 1u);
  EXPECT_EQ(server_->RequestsTo(twice, "/download").size(), 2u);
}

TEST_F(DownloadProvider, OtherFailuresDoNotRefreshAndKeepTheFile) {
  const std::string token = "tok-missing-4d2";
  auto d = registerToken(token);
  auto p = provider(token, d);
  fs::path out = dir_ / "out-missing" / "f";
  // A file already at the destination would reveal a download that truncates or removes it before
  // the answer is known.
  testutil::writeFile(out, "what the machine had");
  // The path lies inside the prefix, so the request is really sent. Status 404 is reported at
  // once, without the token exchange that 403 brings.
  Error e = p.Download("snapshots/abc/files/404", out.string());
  EXPECT_EQ(e.message(), "bmr: download failed with status 404: object not found");
  EXPECT_EQ(testutil::readFile(out), "what the machine had");
  EXPECT_EQ(server_->RequestsTo(token, "/authenticate").size(), 0u);
  EXPECT_EQ(std::distance(fs::directory_iterator(out.parent_path()), fs::directory_iterator()), 1)
      << "no temporary file left";

  // A failing refresh reports both, without the token.
  const std::string badRefresh = "tok-badrefresh-91";
  auto d2 = registerToken(
      badRefresh,
      Json{{"refuse", 1},
           {"auth", Json::array({Json{{"status", 401}, {"body", "{\"error\":\"revoked\"}"}}})}});
  auto p2 = provider(badRefresh, d2);
  Error e2 = p2.Download("snapshots/abc/files/0", out.string());
  EXPECT_EQ(e2.message(),
            "bmr: download failed with status 403: token expired; re-authenticate failed: "
            "bmr: authenticate failed: revoked");
  EXPECT_EQ(e2.message().find(badRefresh), std::string::npos);
}

TEST_F(DownloadProvider, TransportErrorsHideTheToken) {
  const std::string token = "tok-transport-secret-e5";
  AuthenticatedDownloadDescriptor d;
  d.URL = "http://127.0.0.1:1/download";
  d.PathPrefix = "snapshots";
  auto p = provider(token, d);
  Error e = p.Download("snapshots/x", (dir_ / "out-transport" / "f").string());
  ASSERT_TRUE(e);
  // Only the start is compared, since the rest comes from the network layer and can differ between
  // platforms.
  EXPECT_EQ(e.message().rfind("bmr: download request failed: ", 0), 0u) << e.message();
  EXPECT_EQ(e.message().find(token), std::string::npos) << e.message();
  // "%zz" is not a valid percent escape, so the URL is rejected before a request is made. The URL
  // contains the token, so quoting it in the message would expose it.
  d.URL = "http://h/%zz?token=" + token;
  Error bad = provider(token, d).Download("snapshots/x", (dir_ / "out-transport" / "f").string());
  EXPECT_EQ(bad.message().rfind("bmr: invalid download url: ", 0), 0u) << bad.message();
  EXPECT_EQ(bad.message().find(token), std::string::npos) << bad.message();
  // Listing gives an error rather than an empty result, which a caller could take for an empty
  // snapshot.
  EXPECT_EQ(p.List("x").error().message(),
            "bmr: list is not supported for authenticated recovery downloads");
}

}  // namespace
}  // namespace orvane::bmr
