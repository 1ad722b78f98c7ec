// Service-account keys, the signed JWT of the token grant, and the encodings
// and checksum the Google Cloud Storage provider sends. Signatures are
// checked with the openssl command-line tool, an implementation of its own.
#include "storage/gcs/credentials.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/crc32c.h"
#include "core/json.h"
#include "platform/crypto.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "storage/gcs/gcs_client.h"
#include "storage/gcs/gcs_provider.h"
#include "testutil/env.h"
#include "testutil/files.h"

namespace orvane::gcs {
namespace {

namespace fs = std::filesystem;

// Compares the standard and the URL-safe alphabet side by side. The bytes FB FF BF split into the
// 6-bit values 62, 63, 62, 63, exactly the two characters in which the alphabets differ: "+/+/"
// against "-_-_". The URL form also drops the padding.
TEST(GCSEncoding, Base64MatchesTheRFCVectorsBothWays) {
  struct Case {
    std::string plain, std, url;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.plain), c.std) << c.plain;
    EXPECT_EQ(base64URLEncode(c.plain), c.url) << c.plain;
    auto back = base64Decode(c.std);
    ASSERT_TRUE(back.ok()) << c.std << ": " << back.error().message();
    EXPECT_EQ(*back, c.plain);
  }
  // The decoder is strict. In order: too little padding, too much padding, a character outside the
  // alphabet, data after the padding, padding inside a group, and the URL-safe alphabet.
  for (const char* bad : {"Zg=", "Z===", "Zm9v!A==", "Zg==Zg==", "Zm=v", "-_-_"}) {
    EXPECT_FALSE(base64Decode(bad).ok()) << bad;
  }
}

TEST(GCSEncoding, Crc32cMatchesKnownValuesAndExtendsAcrossSplits) {
  EXPECT_EQ(crc32c("123456789"), 0xE3069283U);
  EXPECT_EQ(crc32c(std::string(32, '\0')), 0x8A9136AAU);
  EXPECT_EQ(crc32c(std::string(32, '\xff')), 0x62A8AB43U);
  std::string data = testutil::randomBytes(100003, 7);
  // The checksum of the whole buffer is the reference for every split below.
  uint32_t whole = crc32c(data);
  for (size_t split : {size_t{1}, size_t{7}, size_t{8}, size_t{4099}, data.size() - 1}) {
    // An update starts from 0 and continues from the value the previous call returned, so data may
    // arrive in pieces of any size. The splits include lengths that are not multiples of 8 and one
    // that leaves a single byte for the second call.
    uint32_t c = crc32cUpdate(0, data.data(), split);
    c = crc32cUpdate(c, data.data() + split, data.size() - split);
    EXPECT_EQ(c, whole) << split;
  }
}

// Slashes are encoded too, so a whole object name stays one path segment and "../" cannot act as a
// step up in the URL.
TEST(GCSEncoding, ObjectNamesBecomeOneEncodedPathSegment) {
  EXPECT_EQ(encodeSegment("snapshots/s1/files/a b+c%.txt"),
            "snapshots%2Fs1%2Ffiles%2Fa%20b%2Bc%25.txt");
  EXPECT_EQ(encodeSegment("../x?y#z"), "..%2Fx%3Fy%23z");
  EXPECT_EQ(encodeSegment("\xc3\xa9~_-."), "%C3%A9~_-.");
}

TEST(GCSEncoding, ApiErrorsCarryTheServiceReasonAndMessage) {
  http::Response r;
  r.status = 404;
  r.body =
      R"({"error":{"code":404,"message":"No such object: b/o","errors":[{"reason":"notFound"}]}})";
  EXPECT_EQ(apiError("GetObject", r).message(),
            "GetObject: status 404: notFound: No such object: b/o");
  r.status = 502;
  r.body = "<html>bad gateway</html>";
  EXPECT_EQ(apiError("GetObject", r).message(),
            "GetObject: status 502: \"<html>bad gateway</html>\"");
  // With no body there is nothing to quote, and the message ends after the status.
  r.body = "";
  EXPECT_EQ(apiError("DeleteObject", r).message(), "DeleteObject: status 502");
}

// A throwaway RSA key made by the openssl tool, with its public half.
class RsaKey : public ::testing::Test {
 protected:
  // A skip here returns from SetUp and keeps the test body from running, but TearDown still runs,
  // with dir_ empty.
  void SetUp() override {
    auto tool = platform::lookPath("openssl");
    if (!tool) GTEST_SKIP() << "openssl tool not found";
    openssl_ = *tool;
    dir_ = platform::uniqueTempName(fs::temp_directory_path(), "orvane-gcskey-*");
    fs::create_directories(dir_);
    run({openssl_, "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
         (dir_ / "key.pem").string()});
    run({openssl_, "pkey", "-in", (dir_ / "key.pem").string(), "-pubout", "-out",
         (dir_ / "pub.pem").string()});
    pem_ = testutil::readFile(dir_ / "key.pem");
    // The tests rely on this PEM header: the cut-short key is closed with the matching "END
    // PRIVATE KEY" footer.
    ASSERT_NE(pem_.find("BEGIN PRIVATE KEY"), std::string::npos);
  }
  void TearDown() override {
    std::error_code ec;
    // After a skip dir_ is empty and there is no folder to remove.
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // Runs a command that is expected to succeed. It uses EXPECT because the ASSERT macros cannot be
  // used in a function that returns a value; after a failed start it returns an empty result.
  platform::RunResult run(const std::vector<std::string>& argv) {
    auto r = platform::runProcess(argv, {});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    if (!r.ok()) return {};
    EXPECT_EQ(r->exit_code, 0) << r->err;
    return *r;
  }

  // Whether the openssl tool accepts `sig` as an RS256 signature of `data`.
  bool verifies(const std::string& data, const std::string& sig) {
    testutil::writeFile(dir_ / "data", data);
    testutil::writeFile(dir_ / "sig", sig);
    // Calls runProcess directly instead of run(), since a non-zero exit is a valid answer here and
    // must not fail the test.
    auto r =
        platform::runProcess({openssl_, "dgst", "-sha256", "-verify", (dir_ / "pub.pem").string(),
                              "-signature", (dir_ / "sig").string(), (dir_ / "data").string()},
                             {});
    return r.ok() && r->exit_code == 0;
  }

  // Builds a complete, valid key file around the generated key. Tests for bad files start from it
  // and replace one field.
  std::string keyJSON(const std::string& tokenURI = "https://oauth2.example.test/token") const {
    return Json{{"type", "service_account"},
                {"client_email", "sa@proj.iam.gserviceaccount.com"},
                {"private_key_id", "kid1"},
                {"private_key", pem_},
                {"token_uri", tokenURI}}
        .dump();
  }

  // The key's base64 body: no error text may hold any of it.
  std::string keyBody() const {
    // Skips the header line and takes 40 characters, which stay within the first 64-character
    // line, so the result holds no newline that JSON escaping would alter.
    size_t start = pem_.find('\n') + 1;
    return pem_.substr(start, 40);
  }

  std::string openssl_;
  fs::path dir_;
  std::string pem_;
};

TEST_F(RsaKey, SignaturesVerifyWithTheIndependentTool) {
  // Covers empty input, a short text and 70,000 random bytes that include values no text would
  // have.
  for (const std::string& data :
       {std::string(), std::string("header.claims"), testutil::randomBytes(70000, 3)}) {
    auto sig = platform::rsaSha256Sign(pem_, data);
    ASSERT_TRUE(sig.ok()) << sig.error().message();
    // An RSA signature is as long as the modulus: 2048 bits are 256 bytes.
    EXPECT_EQ(sig->size(), 256U);
    EXPECT_TRUE(verifies(data, *sig));
    // One added byte must break the signature, which shows that the tool really compares and does
    // not accept everything.
    EXPECT_FALSE(verifies(data + "x", *sig));
  }
}

TEST_F(RsaKey, AssertionCarriesTheGrantClaimsAndAValidSignature) {
  auto acc = parseServiceAccount(keyJSON());
  ASSERT_TRUE(acc.ok()) << acc.error().message();
  // The time is passed in, so the claims below can be compared with exact numbers instead of the
  // clock.
  SysTime now = SysTime(std::chrono::seconds(1'800'000'000));
  auto jwt = makeAssertion(*acc, now);
  ASSERT_TRUE(jwt.ok()) << jwt.error().message();
  size_t d1 = jwt->find('.');
  // If there is no first dot, d1 + 1 wraps to 0 and this search finds nothing either, so the one
  // assertion below covers both dots.
  size_t d2 = jwt->find('.', d1 + 1);
  ASSERT_NE(d2, std::string::npos);
  // Decodes one section of the token, from one offset up to but not including the other.
  auto part = [&](size_t from, size_t to) {
    std::string s = jwt->substr(from, to - from);
    // Sections use the URL-safe alphabet without padding, which base64Decode refuses, so the
    // characters are mapped back and "=" is added up to a multiple of 4. The 256-byte signature
    // has 342 characters and gets two.
    for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (s.size() % 4 != 0) s += '=';
    auto raw = base64Decode(s);
    EXPECT_TRUE(raw.ok()) << s;
    return raw.ok() ? *raw : std::string();
  };
  auto header = parseJson(part(0, d1));
  auto claims = parseJson(part(d1 + 1, d2));
  ASSERT_TRUE(header.ok() && claims.ok());
  EXPECT_EQ((*header)["alg"], "RS256");
  EXPECT_EQ((*header)["kid"], "kid1");
  EXPECT_EQ((*claims)["iss"], "sa@proj.iam.gserviceaccount.com");
  EXPECT_EQ((*claims)["scope"], "https://www.googleapis.com/auth/devstorage.read_write");
  EXPECT_EQ((*claims)["aud"], "https://oauth2.example.test/token");
  EXPECT_EQ((*claims)["iat"], 1'800'000'000);
  // The token expires 3600 seconds after it was issued.
  EXPECT_EQ((*claims)["exp"], 1'800'003'600);
  // The signature covers the encoded header and claims with the dot between them, not the decoded
  // JSON, so the raw text up to the second dot is what gets verified.
  EXPECT_TRUE(verifies(jwt->substr(0, d2), part(d2 + 1, jwt->size())));
}

// Each row damages one thing in the key file and names the start of the expected error. The
// cut-short key keeps 65 * 3 characters of the body, three lines of 64 plus their newlines, and
// then a proper footer, so it still looks like PEM but its content is incomplete.
TEST_F(RsaKey, BadKeyFilesAreRefusedWithoutQuotingTheKey) {
  // The first lines of the key between its header and footer: cut short.
  std::string cutShort =
      pem_.substr(0, pem_.find('\n') + 1 + 65 * 3) + "-----END PRIVATE KEY-----\n";
  // Returns the valid key file with one field replaced. Passing nullptr stores a JSON null, which
  // is reported as a missing field just like an empty string.
  auto with = [&](const char* key, Json value) {
    Json j = *parseJson(keyJSON());
    j[key] = std::move(value);
    return j.dump();
  };
  struct Case {
    std::string name, json, want;
  };
  // Several rows place key text where a careless message would repeat it. The "not JSON" row keeps
  // 60 characters of the PEM, 32 of them from the key body, and "key not PEM" uses the body itself
  // as the value.
  const std::vector<Case> cases = {
      {"not JSON", "{\"private_key\": \"" + pem_.substr(0, 60), "credentials are not valid JSON"},
      {"not an object", "[1]", "credentials are not a JSON object"},
      {"wrong type", with("type", "authorized_user"),
       "unsupported credentials type \"authorized_user\" (want \"service_account\")"},
      {"no email", with("client_email", nullptr), "field client_email is missing"},
      {"no key", with("private_key", ""), "field private_key is missing"},
      {"key of wrong JSON type", with("private_key", 5), "field private_key is not a string"},
      {"key not PEM", with("private_key", keyBody()),
       "field private_key: private key is not in PEM form"},
      {"damaged key", with("private_key", cutShort), "field private_key: private key is not"},
      {"token_uri not http", with("token_uri", "file:///etc/passwd"),
       "field token_uri is not an http(s) URL: \"file:///etc/passwd\""},
      {"token_uri with a space", with("token_uri", "https://a b/token"),
       "field token_uri is not an http(s) URL"},
  };
  for (const auto& c : cases) {
    auto acc = parseServiceAccount(c.json);
    ASSERT_FALSE(acc.ok()) << c.name;
    // Compares only the beginning, because some rows give just the fixed part of a longer message.
    EXPECT_EQ(acc.error().message().rfind(c.want, 0), 0U)
        << c.name << ": " << acc.error().message();
    // Looks for the first 16 characters of the body, so even a shortened quote of the key would be
    // caught.
    EXPECT_EQ(acc.error().message().find(keyBody().substr(0, 16)), std::string::npos) << c.name;
  }
  // The provider names its own step first and tries again on the next call.
  GCSProvider p("bucket", with("token_uri", "ftp://x/"), "http://127.0.0.1:9");
  // The second round must give the same error, not a stale client or a different text.
  for (int i = 0; i < 2; ++i) {
    auto list = p.List("");
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error().message(),
              "failed to create gcs client: field token_uri is not an http(s) URL: \"ftp://x/\"");
  }
}

TEST_F(RsaKey, EmptyCredentialsUseTheKeyFileTheEnvironmentNames) {
  testutil::ScopedEnv env;
  // Removes any value inherited from the surrounding shell, which could otherwise supply real
  // credentials.
  env.Unset(kCredentialsEnv);
  GCSProvider p("bucket", "", "http://127.0.0.1:9");
  auto none = p.getClient();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message().rfind("failed to create gcs client: google: could not find "
                                         "default credentials: GOOGLE_APPLICATION_CREDENTIALS",
                                         0),
            0U)
      << none.error().message();

  // The same provider object is used throughout. The failure above was not remembered, so the
  // variable is read again on this call.
  env.Set(kCredentialsEnv, (dir_ / "missing.json").string());
  auto missing = p.getClient();
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("cannot read credentials file"), std::string::npos);

  testutil::writeFile(dir_ / "sa.json", keyJSON());
  env.Set(kCredentialsEnv, (dir_ / "sa.json").string());
  auto found = p.getClient();
  ASSERT_TRUE(found.ok()) << found.error().message();
  auto again = p.getClient();
  ASSERT_TRUE(again.ok());
  // Once a client has been made it is kept: both calls return the same object, not two equal ones.
  EXPECT_EQ(found->get(), again->get());
}

TEST(GCSProviderChecks, ArgumentsAreCheckedInOrderBeforeAnyClient) {
  // Credentials that cannot make a client: a check that passed would show
  // up as "failed to create gcs client".
  GCSProvider p("bucket", "not json", "http://127.0.0.1:9");
  struct Case {
    const char* name;
    Error got;
    const char* want;
  };
  // Returns a Result and not an Error, so the error is taken out in the table. An unexpected
  // success becomes an empty Error, whose text then fails to match.
  auto meta = p.GetObjectMetadata("");
  const std::vector<Case> cases = {
      {"upload both empty", p.UploadContext(Context::Background(), "", ""),
       "local source path is required"},
      {"upload remote empty", p.Upload("/tmp/x", ""), "remote path is required"},
      {"download both empty", p.Download("", ""), "remote path is required"},
      {"download local empty", p.Download("a", ""), "local destination path is required"},
      {"delete", p.Delete(""), "remote path is required"},
      {"metadata", meta.ok() ? Error() : meta.error(), "remote path is required"},
      {"client", p.Delete("a"), "failed to create gcs client: credentials are not valid JSON"},
  };
  // The last row is the control: a valid argument does reach the client step, which proves that
  // the other rows stopped before it.
  for (const auto& c : cases) EXPECT_EQ(c.got.message(), c.want) << c.name;
}

}  // namespace
}  // namespace orvane::gcs
