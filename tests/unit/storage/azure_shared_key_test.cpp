/*
 * Checks shared key signing from the inside out: the text that gets signed, the signed request,
 * the credential that holds the key, and the Base64, MD5 and HTTP date helpers beside them.
 * signRequest sets the date and version headers, and the signature covers both, so the expected
 * value is rebuilt from the request after signing, not before. The last test gives the same
 * requests to a separate signer run under Node, which can expose a misreading that the handwritten
 * strings here share with the code.
 */
#include "storage/azure/shared_key.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/hex.h"
#include "platform/crypto.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "testutil/files.h"

namespace orvane::azure {
namespace {

namespace fs = std::filesystem;

// A key like the service issues: 64 random bytes in Base64. Not a real one.
const char* const kSigningKey =
    "c2VjcmV0LWtleS1mb3ItdGVzdHMtb25seS0wMTIzNDU2Nzg5YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXo=";

SysTime at(const char* rfc3339) {
  auto t = parseRFC3339(rfc3339);
  EXPECT_TRUE(t.ok()) << rfc3339;
  return *t;
}

http::Request request(std::string method, std::string url, std::vector<http::Header> headers,
                      http::Body body = {}) {
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

// Names are compared with exact case and the first match wins, so a duplicate header goes
// unnoticed here. The marker for a missing header makes a failed comparison readable.
std::string headerOf(const http::Request& r, const std::string& name) {
  for (const auto& h : r.headers) {
    if (h.name == name) return h.value;
  }
  return "<absent>";
}

TEST(AzureSharedKeyTest, StringToSignFollowsTheServiceLayout) {
  struct Case {
    const char* name;
    http::Request req;
    // Passed apart from the request, whose body stays empty in this table. A size of 0 is signed
    // as an empty line, not as "0".
    int64_t bodySize;
    std::string want;
  };
  // The path of this endpoint already begins with the account name, and signing puts the account
  // in front of the path, so the name appears twice in the expected strings.
  const std::string svc = "http://127.0.0.1:10000/devstoreaccount1";
  // After the method come eleven header values, one per line, with Range last; an absent header
  // still takes up its line. The x-ms-* headers follow, sorted, then the resource. Query values
  // are decoded ("a%2Fb%20c" becomes "a/b c") but the path keeps its encoding. Parameter names are
  // lower-cased, and values under one name are sorted and joined, so "comp=x&Comp=a" gives
  // "comp:a,x". A URL without a path is signed as "/".
  std::vector<Case> cases = {
      {"listing: empty prefix kept, parameters sorted and decoded",
       request("GET", svc + "/c1?restype=container&comp=list&prefix=&marker=a%2Fb%20c",
               {{"x-ms-version", "2025-01-05"}, {"x-ms-date", "Tue, 15 Dec 2026 14:59:23 GMT"}}),
       0,
       "GET\n\n\n\n\n\n\n\n\n\n\n\n"
       "x-ms-date:Tue, 15 Dec 2026 14:59:23 GMT\nx-ms-version:2025-01-05\n"
       "/devstoreaccount1/devstoreaccount1/c1\ncomp:list\nmarker:a/b c\nprefix:\n"
       "restype:container"},
      {"block: length and MD5 in their places, x-ms-* lower-cased and folded, path as encoded",
       request("PUT", svc + "/c1/dir/a%20b%2Bc?comp=block&blockid=QUJD%2B%2F%3D%3D",
               {{"Content-MD5", "1B2M2Y8AsgTpgAmY7PhCfg=="},
                {"X-MS-Date", "Tue, 15 Dec 2026 14:59:23 GMT"},
                {"x-ms-meta-note", "  two   words "},
                {"x-ms-version", "2025-01-05"}}),
       5,
       "PUT\n\n\n5\n1B2M2Y8AsgTpgAmY7PhCfg==\n\n\n\n\n\n\n\n"
       "x-ms-date:Tue, 15 Dec 2026 14:59:23 GMT\nx-ms-meta-note:two words\n"
       "x-ms-version:2025-01-05\n"
       "/devstoreaccount1/devstoreaccount1/c1/dir/a%20b%2Bc\nblockid:QUJD+/==\ncomp:block"},
      {"public endpoint: the path alone, Content-Type and Range in their places",
       request("GET", "https://acct.blob.core.windows.net/c1/k",
               {{"Content-Type", "application/xml"}, {"Range", "bytes=0-9"}}),
       0, "GET\n\n\n\n\napplication/xml\n\n\n\n\n\nbytes=0-9\n/devstoreaccount1/c1/k"},
      {"the service root and a repeated parameter",
       request("GET", "https://acct.blob.core.windows.net?comp=x&Comp=a", {}), 0,
       "GET\n\n\n\n\n\n\n\n\n\n\n\n/devstoreaccount1/\ncomp:a,x"},
  };
  for (const auto& c : cases) {
    // The account comes from this argument and not from the URL: the cases on the acct host still
    // expect devstoreaccount1.
    EXPECT_EQ(stringToSign(c.req, c.bodySize, "devstoreaccount1"), c.want) << c.name;
  }
}

TEST(AzureSharedKeyTest, SignedRequestCarriesDateVersionAndSignature) {
  auto cred = SharedKeyCredential::Make("acct1", kSigningKey);
  ASSERT_TRUE(cred.ok()) << cred.error().message();
  // Starts with an old date and version, as a retried request would, to show that signing
  // overwrites them.
  auto req =
      request("PUT", "https://acct1.blob.core.windows.net/c/k",
              {{"x-ms-date", "stale"}, {"x-ms-version", "1999-01-01"}}, http::Body::Bytes("hello"));
  // HTTP dates have whole seconds, so the .75 is dropped and not rounded up to 24.
  signRequest(req, *cred, at("2026-12-15T14:59:23.75Z"));
  EXPECT_EQ(headerOf(req, "x-ms-date"), "Tue, 15 Dec 2026 14:59:23 GMT");
  EXPECT_EQ(headerOf(req, "x-ms-version"), kServiceVersion);
  size_t dates = 0;
  // Counted separately because headerOf would return the first date and hide a second one.
  for (const auto& h : req.headers) dates += h.name == "x-ms-date" ? 1 : 0;
  EXPECT_EQ(dates, 1u) << "a re-signed attempt replaces the date";

  // The signature is the HMAC of the string to sign under the decoded key.
  auto key = base64Decode(kSigningKey);
  ASSERT_TRUE(key.ok());
  // The request now has its Authorization header, but that is not among the signed fields, so
  // rebuilding the string gives the same text that was signed. The 5 is the length of "hello".
  auto mac = platform::hmacSha256(*key, stringToSign(req, 5, "acct1"));
  EXPECT_EQ(headerOf(req, "Authorization"),
            "SharedKey acct1:" + base64Encode(std::string_view(
                                     reinterpret_cast<const char*>(mac.data()), mac.size())));
}

TEST(AzureSharedKeyTest, CredentialRefusesBadKeysWithoutQuotingThem) {
  struct Case {
    const char* account;
    const char* key;
    // Null means that the key and account are accepted.
    const char* want;
  } cases[] = {
      {"acct1", "not base64!", "decode account key: illegal base64 data at input byte 3"},
      {"acct1", "QUJD", nullptr},
      {"acct1", "QUJ", "decode account key: illegal base64 data at input byte 3"},
      {"acct1", "QU=D", "decode account key: illegal base64 data at input byte 2"},
      {"acct1", "QR==", "decode account key: illegal base64 data at input byte 1"},
      {"acct1", "", "the account key is empty"},
      {"Acct1", "QUJD", "invalid account name \"Acct1\""},
      {"a.evil.example", "QUJD", "invalid account name \"a.evil.example\""},
      {"ab", "QUJD", "invalid account name \"ab\""},
  };
  for (const auto& c : cases) {
    auto cred = SharedKeyCredential::Make(c.account, c.key);
    if (c.want == nullptr) {
      EXPECT_TRUE(cred.ok()) << c.key;
      continue;
    }
    ASSERT_FALSE(cred.ok()) << c.key;
    EXPECT_EQ(cred.error().message(), c.want);
  }
}

TEST(AzureSharedKeyTest, Base64AndMd5) {
  // Covers input lengths that need two, one and no padding characters. The last pair contains a
  // NUL, hence the explicit length, and bytes that bring "/" into the output.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [plain, coded] : pairs) {
    EXPECT_EQ(base64Encode(plain), coded);
    auto back = base64Decode(coded);
    ASSERT_TRUE(back.ok()) << coded;
    EXPECT_EQ(*back, plain);
  }
  EXPECT_EQ(hexEncode(platform::md5("")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(hexEncode(platform::md5("abc")), "900150983cd24fb0d6963f7d28e17f72");
  // Feeding "a" and "bc" separately must give the digest of "abc" above, whatever the chunk
  // boundaries.
  platform::Md5 h;
  h.Update("a", 1);
  h.Update("bc", 2);
  EXPECT_EQ(hexEncode(h.Final()), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(AzureSharedKeyTest, HttpDatesBothWays) {
  // The weekday is not in the input and has to be worked out from the date; the rows include a
  // leap day and the last second of a year.
  struct Case {
    const char* rfc3339;
    const char* http;
  } cases[] = {
      {"2026-12-15T14:59:23Z", "Tue, 15 Dec 2026 14:59:23 GMT"},
      {"2024-02-29T00:00:00Z", "Thu, 29 Feb 2024 00:00:00 GMT"},
      {"1999-12-31T23:59:59Z", "Fri, 31 Dec 1999 23:59:59 GMT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(httpDate(at(c.rfc3339)), c.http);
    auto back = parseHttpDate(c.http);
    ASSERT_TRUE(back.ok()) << c.http;
    EXPECT_EQ(*back, at(c.rfc3339));
  }
  // In order: empty text, an unknown month, a day its month does not have, a zone other than GMT,
  // and an hour past 23.
  for (const char* bad : {"", "Tue, 15 Dex 2026 14:59:23 GMT", "Tue, 31 Feb 2026 14:59:23 GMT",
                          "Tue, 15 Dec 2026 14:59:23 UTC", "Tue, 15 Dec 2026 24:00:00 GMT"}) {
    EXPECT_FALSE(parseHttpDate(bad).ok()) << bad;
  }
}

// Signs a table of Blob requests with signRequest and with the vendor's
// own JavaScript library (tests/fakes/azurite/blob_tool.js, installed by
// scripts/install-deps.sh) and compares the Authorization headers. That
// library leaves parameters with an empty value out of the canonical
// resource (it never sends one); the service and the emulator sign them as
// "name:", as the layout test above pins and the emulator's listing with an
// empty prefix proves, so the table has none.
TEST(AzureSharedKeyTest, AgreesWithTheVendorsSigner) {
  const fs::path tool = fs::path(ORVANE_TEST_FAKES_DIR) / "azurite";
  auto node = platform::lookPath("node");
  // A missing tool skips the test instead of failing it, so a run without Node or the library says
  // nothing about agreement between the signers.
  if (!node.ok()) GTEST_SKIP() << "node is not installed: the independent signer cannot run";
  if (!fs::exists(tool / "node_modules" / "@azure" / "storage-blob")) {
    GTEST_SKIP() << "the independent signer is not installed: run scripts/install-deps.sh";
  }
  struct Case {
    std::string method, url;
    std::vector<http::Header> headers;
    std::string body;
  };
  const std::string pub = "https://acct1.blob.core.windows.net";
  const std::string emu = "http://127.0.0.1:10000/acct1";
  const std::vector<Case> cases = {
      {"PUT",
       pub + "/c1/" + urlEncode("backups/host 1/a+b~c%d.txt", true),
       {{"x-ms-blob-type", "BlockBlob"}, {"Content-MD5", "XUFAKrxLKna5cZ2REBfFkg=="}},
       "hello"},
      {"GET",
       emu + "/c1/" + urlEncode("snap/\xE1\x88\xB4/\xE6\x97\xA5\xE6\x9C\xAC.bin", true),
       {},
       ""},
      {"GET",
       emu + "/c1?restype=container&comp=list&prefix=" + urlEncode("a b/c", false) +
           "&marker=" + urlEncode("2!x/y=", false) + "&maxresults=2",
       {},
       ""},
      {"PUT",
       emu + "/c1/k?comp=block&blockid=" + urlEncode("YWJj+/ZA==", false),
       {{"Content-MD5", "kAFQmDzST7DWlj99KOF/cg=="}},
       "abc"},
      {"PUT",
       emu + "/c1/k?comp=blocklist",
       {{"Content-Type", "application/xml"}, {"x-ms-blob-content-md5", "kAFQmDzST7DWlj99KOF/cg=="}},
       "<BlockList/>"},
      {"HEAD", pub + "/c1/" + urlEncode("dir/x y", true), {}, ""},
      {"DELETE", emu + "/c1/" + urlEncode("a&b=c;d", true), {}, ""},
      {"PUT", emu + "/c1/empty", {{"x-ms-blob-type", "BlockBlob"}}, ""},
  };
  auto cred = SharedKeyCredential::Make("acct1", kSigningKey);
  ASSERT_TRUE(cred.ok());
  nlohmann::json input = nlohmann::json::array();
  // Filled in step with the input array; the comparison at the end pairs signatures with cases by
  // index alone.
  std::vector<std::string> ours;
  for (const auto& c : cases) {
    auto req = request(c.method, c.url, c.headers, http::Body::Bytes(c.body));
    // The time is fixed, and the other signer gets it through the x-ms-date header set here.
    signRequest(req, *cred, at("2026-03-04T05:06:07Z"));
    ours.push_back(headerOf(req, "Authorization"));
    nlohmann::json headers = nlohmann::json::array();
    // Headers are copied after signing so that both sides cover the same date and version.
    // Authorization is left out, being the value the tool has to compute. Each header becomes a
    // two-element array, which keeps the order and would keep repeated names.
    for (const auto& h : req.headers) {
      if (h.name != "Authorization") headers.push_back({h.name, h.value});
    }
    // The tool is given the length of the body and not its bytes, as the signature covers only the
    // length; the content counts only through an MD5 header where a case has one.
    input.push_back({{"method", c.method},
                     {"url", c.url},
                     {"headers", headers},
                     {"bodySize", c.body.size()},
                     {"account", "acct1"},
                     {"key", kSigningKey}});
  }
  fs::path inputFile = platform::uniqueTempName("", "orvane-sharedkey-*.json");
  testutil::writeFile(inputFile, input.dump());
  auto run = platform::runProcess(
      {*node, (tool / "blob_tool.js").string(), "sign", inputFile.string()}, {});
  std::error_code ec;
  // Removed before the assertions, because a failing ASSERT returns at once and would leave the
  // file behind. The error_code form keeps a failed removal from throwing.
  fs::remove(inputFile, ec);
  ASSERT_TRUE(run.ok()) << run.error().message();
  ASSERT_EQ(run->exit_code, 0) << run->err;
  auto theirs = nlohmann::json::parse(run->out).get<std::vector<std::string>>();
  // Has to stop the test on a mismatch, since a shorter answer would make the loop read past the
  // end.
  ASSERT_EQ(theirs.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(ours[i], theirs[i]) << cases[i].method << " " << cases[i].url;
  }
}

}  // namespace
}  // namespace orvane::azure
