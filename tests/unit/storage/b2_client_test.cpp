/*
 * Exercises the B2 storage provider's argument checks and the helpers beneath it: name encoding,
 * URL vetting, part sizing, error text, hashing and base64. Most tests walk a table of inputs and
 * expected results, and attach the case's name, size or input to the failure message so that a
 * broken row can be found. The provider test works through error texts alone and needs no service
 * to answer. Only the hashing test writes to disk, inside a temporary folder that it removes again
 * before the base64 cases.
 */
#include "storage/b2/b2_client.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/base64.h"
#include "core/hex.h"
#include "platform/crypto.h"
#include "platform/platform.h"
#include "storage/b2/b2_provider.h"
#include "testutil/files.h"

namespace orvane::b2 {
namespace {

namespace fs = std::filesystem;

TEST(B2ProviderTest, ArgumentsAreCheckedBeforeTheServiceIsAsked) {
  // Port 1: any request would fail with a transport error, not these texts.
  B2Provider p("bucket", "keyid", "appkey", "http://127.0.0.1:1");
  // The explicit length 3 keeps the bytes after the NUL; built from the literal alone, the string
  // would stop at "a" and be a valid name.
  const std::string nul("a\0b", 3);
  struct Case {
    const char* name;
    Error err;
    const char* want;
  } cases[] = {
      {"upload, both empty", p.Upload("", ""), "local source path is required"},
      {"upload, remote empty", p.Upload("/x", ""), "remote path is required"},
      {"upload, NUL in name", p.Upload("/x", nul), "remote path holds a NUL character"},
      {"download, both empty", p.Download("", ""), "remote path is required"},
      {"download, local empty", p.Download("k", ""), "local destination path is required"},
      {"download, NUL in name", p.Download(nul, "/tmp/x"), "remote path holds a NUL character"},
      {"delete, empty", p.Delete(""), "remote path is required"},
      {"delete, NUL in name", p.Delete(nul), "remote path holds a NUL character"},
      {"list, NUL in prefix", p.List(nul).error(), "prefix holds a NUL character"},
  };
  // The calls already ran while the table was built, so this loop only compares their stored
  // errors. The "both empty" rows fix the order of the checks: upload complains about the local
  // path first, download about the remote one.
  for (const auto& c : cases) EXPECT_EQ(c.err.message(), c.want) << c.name;

  // Without a key nothing is sent either.
  B2Provider noKey("bucket", "", "", "http://127.0.0.1:1");
  // An empty prefix is allowed, so List gets past its argument check and fails on the missing key
  // instead. The text has two parts: the provider's own step, then the reason.
  EXPECT_EQ(noKey.List("").error().message(),
            "failed to create b2 client: b2 application key ID and application key are "
            "required");
}

TEST(B2ClientTest, NamesArePercentEncodedKeepingSlashes) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"snapshots/s1/files/a.txt", "snapshots/s1/files/a.txt"},
      {"with space+plus", "with%20space%2Bplus"},
      {"per%cent&a=b;c?d#e", "per%25cent%26a%3Db%3Bc%3Fd%23e"},
      {"\xC3\xBC/\xE8\x87\xAA", "%C3%BC/%E8%87%AA"},
      {"tilde~dash-dot._", "tilde~dash-dot._"},
  };
  // Bytes are encoded one at a time with upper-case hex digits, so the two-byte character C3 BC
  // becomes %C3%BC while the slash after it stays as it is.
  for (const auto& c : cases) EXPECT_EQ(percentEncode(c.name), c.want) << c.name;
}

TEST(B2ClientTest, OnlyPlainHttpURLsFromTheServiceAreUsed) {
  struct Case {
    const char* url;
    bool httpsOnly;
    bool ok;
  } cases[] = {
      {"https://api001.backblazeb2.com", true, true},
      {"HTTPS://pod-000-1000-00.backblaze.com/b2api/v2/b2_upload_file/x/y", true, true},
      {"http://127.0.0.1:8080", false, true},
      {"http://127.0.0.1:8080", true, false},  // a TLS account must not fall back
      {"file:///etc/passwd", false, false},
      {"ftp://host/x", false, false},
      {"gopher://host", false, false},
      {"https://", false, false},
      {"https:///path", false, false},
      {"https://user:pw@host", false, false},
      {"https://host/a b", false, false},
      {"https://host/\r\nX-Injected: 1", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    // The first argument is the field name that the error text must open with. The same http
    // address appears in two rows and is accepted only when httpsOnly is false.
    Error err = checkServiceURL("apiUrl", c.url, c.httpsOnly);
    EXPECT_EQ(!err, c.ok) << c.url << ": " << err.message();
    if (err) {
      // rfind with position 0 matches only at the very start, which makes this a prefix test.
      EXPECT_EQ(err.message().rfind("apiUrl ", 0), 0u) << err.message();
    }
  }
}

TEST(B2ClientTest, PartSizesKeepLargeFilesWithinTheServiceLimits) {
  constexpr int64_t kMB = 1'000'000;
  struct Case {
    // All four values are bytes. A want of 0 means that no valid split exists: 9 MB halves to 4.5
    // MB, which is below the 5 MB minimum.
    int64_t size, preferred, minimum, want;
  } cases[] = {
      {300 * kMB, 100 * kMB, 5 * kMB, 100 * kMB},
      {150 * kMB, 200 * kMB, 5 * kMB, 75 * kMB},  // two parts at least
      {9 * kMB, 5 * kMB, 5 * kMB, 5 * kMB},       // 5 + 4
      {9 * kMB, 100 * kMB, 5 * kMB, 0},           // two parts of 5 MB do not fit
      {1'000'000 * kMB, 100 * kMB, 5 * kMB, 100 * kMB},
      {1'000'001 * kMB, 100 * kMB, 5 * kMB, 100'000'100},  // 10,000 parts at most
      {int64_t{10} << 40, 100 * kMB, 5 * kMB, 1'099'511'628},
  };
  // The last row shows the rounding: 10 TiB is 10,995,116,277,760 bytes, and a 10,000th of it is
  // 1,099,511,627.776, so the part size goes up to 1,099,511,628. Rounded down, the file would
  // need a 10,001st part.
  for (const auto& c : cases) {
    int64_t part = partSizeFor(c.size, c.preferred, c.minimum);
    EXPECT_EQ(part, c.want) << c.size;
    if (part == 0) continue;
    // Division rounded up, so a shorter last part counts as well: 9 MB in 5 MB parts gives 2.
    int64_t parts = (c.size + part - 1) / part;
    EXPECT_GE(parts, 2) << c.size;
    EXPECT_LE(parts, kMaxParts) << c.size;
    EXPECT_LE(part, kMaxPartSize) << c.size;
  }
}

TEST(B2ClientTest, ServiceErrorsCarryCodeAndMessage) {
  http::Response expired;
  expired.status = 401;
  expired.body =
      R"({"status":401,"code":"expired_auth_token","message":"Authorization token has expired"})";
  EXPECT_EQ(apiError("b2_list_buckets", expired).message(),
            "b2_list_buckets: status 401: expired_auth_token: Authorization token has expired");
  EXPECT_EQ(apiErrorCode(expired), "expired_auth_token");

  http::Response proxy;
  proxy.status = 502;
  proxy.body = "<html>bad gateway</html>";
  EXPECT_EQ(apiError("b2_upload_file", proxy).message(),
            "b2_upload_file: status 502: \"<html>bad gateway</html>\"");
  // A body that is not JSON yields an empty code, and the message quotes the body instead.
  EXPECT_EQ(apiErrorCode(proxy), "");

  // Nesting beyond the parser's limit is refused, not walked.
  http::Response deep;
  deep.status = 400;
  deep.body = std::string(100000, '[') + std::string(100000, ']');
  // Only the start of the message is compared, which leaves open how the 200,000-byte body is
  // shown.
  EXPECT_EQ(
      apiError("b2_list_file_names", deep).message().rfind("b2_list_file_names: status 400", 0),
      0u);
}

TEST(B2ClientTest, Sha1OfFileRangesAndBase64MatchKnownValues) {
  // FIPS 180 / RFC 3174 vectors and RFC 4648 section 10.
  struct HashCase {
    std::string data;
    const char* sha1;
  } hashes[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  fs::path dir = platform::uniqueTempName("", "orvane-b2-sha1-*");
  for (const auto& h : hashes) {
    platform::Sha1 sha;
    sha.Update(h.data.data(), h.data.size());
    EXPECT_EQ(hexEncode(sha.Final()), h.sha1) << h.data.size();
    // The same bytes in the middle of a file, read from their offset.
    fs::path f = dir / "f";
    // Three bytes precede the data and four follow it, so a wrong offset or length changes the
    // hash. The empty row checks that a zero-length range gives the hash of no data.
    testutil::writeFile(f, "xyz" + h.data + "tail");
    auto got = sha1FileRange(f.string(), 3, static_cast<int64_t>(h.data.size()));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, h.sha1) << h.data.size();
  }
  fs::path f = dir / "short";
  testutil::writeFile(f, "abc");
  // The file has 3 bytes and the range would end at 1 + 5 = 6. A short read must not pass as the
  // hash of fewer bytes.
  EXPECT_FALSE(sha1FileRange(f.string(), 1, 5).ok()) << "a range past the end is an error";
  std::error_code ec;
  fs::remove_all(dir, ec);

  struct B64Case {
    // A std::string rather than a C string, because the last row holds a NUL byte and needs its
    // explicit length of 5.
    std::string in;
    const char* out;
  } b64[] = {{"", ""},
             {"f", "Zg=="},
             {"fo", "Zm8="},
             {"foo", "Zm9v"},
             {"foob", "Zm9vYg=="},
             {"fooba", "Zm9vYmE="},
             {"foobar", "Zm9vYmFy"},
             {std::string("\xff\xfe\x00:k", 5), "//4AOms="}};
  for (const auto& c : b64) EXPECT_EQ(base64Encode(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace orvane::b2
