/*
 * Checks AzureProvider and the helpers around it with no storage service behind them. The provider
 * tests follow a call inward: arguments are checked first, then the credential and the client are
 * created on demand, then the client turns a blob name into a URL. Errors come back as values and
 * their text is compared, so rewording a message breaks a test here. The last two tests call the
 * helpers directly, for block sizes, XML lookup and turning an HTTP answer into an error.
 */
#include "storage/azure/azure_provider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/xml.h"
#include "storage/azure/blob_client.h"

namespace orvane::azure {
namespace {

// Has to be valid Base64: the cases about a bad account name, container or endpoint rely on the
// key itself causing no error.
const char* const kProviderKey = "QUJDREVGR0g=";

// A provider whose every request would fail at once: nothing listens there.
AzureProvider offline(const char* key = kProviderKey) {
  return AzureProvider("container", "acct1", key, "http://127.0.0.1:1/acct1");
}

TEST(AzureProviderTest, ArgumentsAreCheckedFirstAndInOrder) {
  // A key that cannot be decoded would fail any operation that got past its
  // checks: each case below must stop before.
  AzureProvider p = offline("not base64!");
  // The operations run while this table is being filled; the loop below only compares messages.
  // Rows with two bad arguments fix the order of the checks: Upload complains of the local path
  // first, Download of the remote one. Names with a NUL are built with an explicit length, since a
  // plain literal would end at the NUL and "a\0b" would arrive as the acceptable name "a".
  struct Case {
    const char* name;
    Error err;
    const char* want;
  } cases[] = {
      {"upload, both empty", p.Upload("", ""), "local source path is required"},
      {"upload, remote empty", p.Upload("/x", ""), "remote path is required"},
      {"download, both empty", p.Download("", ""), "remote path is required"},
      {"download, local empty", p.Download("k", ""), "local destination path is required"},
      {"delete, empty", p.Delete(""), "remote path is required"},
      {"stream, no reader and no path", p.UploadStream(nullptr, "", 0), "reader is required"},
      {"metadata, empty", p.GetObjectMetadata("").error(), "remote path is required"},
      // Hostile names: refused before anything looks further.
      {"NUL in a blob name", p.Delete(std::string("a\0b", 3)), "remote path holds a NUL character"},
      {"a name climbing out", p.Delete("../other/x"),
       "remote path \"../other/x\" holds a \"..\" segment"},
      {"a dot segment", p.Upload("/x", "a/./b"), "remote path \"a/./b\" holds a \".\" segment"},
      {"NUL in a local path", p.Download("k", std::string("/tmp/a\0b", 8)),
       "local destination path holds a NUL character"},
      {"NUL in a prefix", p.List(std::string("p\0", 2)).error(), "prefix holds a NUL character"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.message(), c.want) << c.name;
}

TEST(AzureProviderTest, ClientCreationFailuresNameTheStepAndAreTriedAgain) {
  // Eight valid characters, then "!!": decoding stops at byte 8, counted from zero, which is the
  // offset the first case expects. Those eight characters are also what the loop searches for in
  // the messages.
  const std::string badKey = "c2VjcmV0!!";
  struct Case {
    const char* name;
    AzureProvider provider;
    const char* want;
  };
  Case cases[] = {
      {"key not Base64", AzureProvider("c1", "acct1", badKey),
       "failed to create azure shared key credential: decode account key: illegal base64 data "
       "at input byte 8"},
      {"account name that is not a host label", AzureProvider("c1", "evil.com/x", kProviderKey),
       "failed to create azure shared key credential: invalid account name \"evil.com/x\""},
      {"container that would change the path", AzureProvider("c1/../c2", "acct1", kProviderKey),
       "failed to create azure blob client: invalid container name \"c1/../c2\""},
      {"endpoint with a query",
       AzureProvider("c1", "acct1", kProviderKey, "http://127.0.0.1:1/a?sig=x"),
       "failed to create azure blob client: invalid endpoint \"http://127.0.0.1:1/a\""},
  };
  for (auto& c : cases) {
    // Both attempts use the same provider object, so a failed creation must leave nothing behind
    // that changes the answer of the next call.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto listed = c.provider.List("");
      ASSERT_FALSE(listed.ok()) << c.name;
      EXPECT_EQ(listed.error().message(), c.want) << c.name << ", attempt " << attempt;
      // An error may give the offset of the bad byte but must not quote the key.
      EXPECT_EQ(listed.error().message().find("c2VjcmV0"), std::string::npos);
    }
  }
}

TEST(AzureProviderTest, ConcurrentFirstCallsCreateOneClient) {
  // With an endpoint that does not answer, the test passes only if creating a client needs no
  // request.
  AzureProvider p = offline();
  // Sized before the threads start and not resized after: each thread writes its own element, so
  // no lock is needed.
  std::vector<std::shared_ptr<BlobClient>> got(8);
  std::vector<std::thread> threads;
  // Holds the threads back until all eight exist, so that their first calls overlap instead of
  // running one after the other.
  std::atomic<bool> go{false};
  for (size_t i = 0; i < got.size(); ++i) {
    // The index is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      auto c = p.getClient();
      if (c.ok()) got[i] = *c;
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  // Without this check, eight failed calls would leave eight equal null pointers and the
  // comparison below would pass.
  ASSERT_TRUE(got[0]);
  for (const auto& c : got) EXPECT_EQ(c, got[0]);
}

TEST(AzureProviderTest, AddressesTheAccountOrTheEndpoint) {
  // An empty endpoint selects the public host made from the account name, and a trailing slash on
  // an endpoint does not double in the result. Slashes in a blob name stay as separators, while
  // other reserved characters are percent-encoded byte by byte: "+" becomes %2B and a literal "%"
  // becomes %25.
  struct Case {
    const char* endpoint;
    const char* blob;
    const char* want;
  } cases[] = {
      {"", "a b/c+d", "https://acct1.blob.core.windows.net/c1/a%20b/c%2Bd"},
      {"http://127.0.0.1:10000/acct1", "x", "http://127.0.0.1:10000/acct1/c1/x"},
      {"http://127.0.0.1:10000/acct1/", "d\xC3\xA9j\xC3\xA0/%",
       "http://127.0.0.1:10000/acct1/c1/d%C3%A9j%C3%A0/%25"},
  };
  for (const auto& c : cases) {
    AzureProvider p("c1", "acct1", kProviderKey, c.endpoint);
    auto client = p.getClient();
    ASSERT_TRUE(client.ok()) << client.error().message();
    EXPECT_EQ((*client)->blobURL(c.blob), c.want);
  }
}

TEST(AzureProviderTest, BlockSizesKeepUploadsWithinTheBlockLimit) {
  // The preferred block size holds as long as the block count allows it; one byte more moves to
  // the next whole MiB that fits. For 1 TiB, 20 MiB blocks would number 52,429, while 21 MiB
  // blocks number 49,933.
  struct Case {
    int64_t size;
    int64_t want;
  } cases[] = {
      {0, kBlockSize},
      {kBlockSize * kMaxBlocks, kBlockSize},
      {kBlockSize * kMaxBlocks + 1, 5 * kMiB},
      {int64_t{1} << 40, 21 * kMiB},  // 1 TiB: 20.97 MiB rounded up
      {kMaxBlockSize * kMaxBlocks, kMaxBlockSize},
  };
  for (const auto& c : cases) {
    auto got = blockSizeFor(c.size, kBlockSize);
    ASSERT_TRUE(got.ok()) << c.size;
    EXPECT_EQ(*got, c.want) << c.size;
    // Adding one less than the block size before dividing rounds up, so a partly filled last block
    // is counted too.
    EXPECT_LE((c.size + *got - 1) / *got, kMaxBlocks) << c.size;
  }
  // One byte more than the largest blocks can hold in total has no valid size, so the result is an
  // error and not a capped value.
  EXPECT_FALSE(blockSizeFor(kMaxBlockSize * kMaxBlocks + 1, kBlockSize).ok());
}

TEST(AzureProviderTest, ServiceAnswersAreReadSafely) {
  // Listing names: attributes, empty elements, percent-encoded names, and a
  // longer element name that merely begins with "Name".
  const std::string listing =
      "<?xml version=\"1.0\"?><EnumerationResults ContainerName=\"x\"><Prefix/><Blobs>"
      "<Blob><Name>a &amp; b</Name><Properties><Content-Length>1</Content-Length></Properties>"
      "</Blob><Blob><Name Encoded=\"true\">bad%EF%BF%BEchar</Name></Blob>"
      "<Blob><NameX>not a name</NameX><Name >spaced</Name></Blob></Blobs>"
      "<NextMarker>2!72!MDAwMDA2IWJsb2I=</NextMarker></EnumerationResults>";
  // Three matches from four blobs' worth of look-alikes: "NameX" is skipped, while "Name" followed
  // by a space before the bracket still counts.
  auto names = xmlFind(listing, "Name");
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0].text, "a & b");
  EXPECT_EQ(xmlAttribute(names[1].attributes, "Encoded"), "true");
  EXPECT_EQ(names[2].text, "spaced");
  EXPECT_EQ(xmlFirst(listing, "NextMarker"), "2!72!MDAwMDA2IWJsb2I=");
  // An empty element and a missing one both give empty text, so a caller sees the same value in
  // either case. The next line also shows that "Marker" is not taken for "NextMarker".
  EXPECT_EQ(xmlFirst("<R><NextMarker /></R>", "NextMarker"), "");
  EXPECT_EQ(xmlFirst("<R><Marker>m</Marker></R>", "NextMarker"), "");

  // Errors carry the code and the message's first line, never the
  // authentication details (they repeat the request's signature).
  http::Response denied;
  denied.status = 403;
  denied.body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><Error><Code>AuthenticationFailed</Code>"
      "<Message>Server failed to authenticate the request.\nRequestId:1\nTime:x</Message>"
      "<AuthenticationErrorDetail>The MAC signature found in the HTTP request 'c2lnbmF0dXJl' "
      "is not the same as any computed signature.</AuthenticationErrorDetail></Error>";
  EXPECT_EQ(apiError("PutBlob", denied).message(),
            "PutBlob: status 403: AuthenticationFailed: Server failed to authenticate the "
            "request.");
  http::Response head;  // HEAD answers have no body
  head.status = 404;
  // With no body to parse, the error code has to come from this header.
  head.headers = {{"x-ms-error-code", "BlobNotFound"}};
  EXPECT_EQ(apiError("GetBlobProperties", head).message(),
            "GetBlobProperties: status 404: BlobNotFound");
  // An answer that is not the service's XML, as from a gateway in between, is reported by its
  // first line in quotes.
  http::Response proxy;
  proxy.status = 502;
  proxy.body = "<html>Bad gateway</html>\nmore";
  EXPECT_EQ(apiError("GetBlob", proxy).message(),
            "GetBlob: status 502: \"<html>Bad gateway</html>\"");
}

}  // namespace
}  // namespace orvane::azure
