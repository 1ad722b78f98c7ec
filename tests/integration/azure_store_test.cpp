// The Azure provider against a local Blob service (azurite), which checks
// Shared Key signatures and Content-MD5 exactly.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "core/base64.h"
#include "core/hex.h"
#include "platform/crypto.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "storage/azure/azure_provider.h"
#include "storage/azure/blob_client.h"
#include "testutil/azure_emulator.h"
#include "testutil/files.h"
#include "testutil/listing_store.h"

namespace orvane::azure {
namespace {

namespace fs = std::filesystem;
using testutil::AzureEmulator;

// A digest that can't be made marks the test failed and gives an empty string, so the caller's
// comparison still runs. Two failed digests would compare equal, but the test has already failed
// by then.
std::string fileSha256(const fs::path& p) {
  auto d = platform::sha256File(p.string());
  EXPECT_TRUE(d.ok());
  return d.ok() ? hexEncode(*d) : "";
}

// Reads the whole file into memory. The result is lower-level proof for both the service's stored
// hash and the independent tool's output, which are compared as the same hex text.
std::string fileMd5(const fs::path& p) { return hexEncode(platform::md5(testutil::readFile(p))); }

// Hands out a string in pieces of awkward sizes.
class PieceReader : public storage::StreamReader {
 public:
  explicit PieceReader(std::string data) : data_(std::move(data)) {}
  // The limit per call runs 7777, 8777, 9777, 10777, 11777 and then starts again at 7777, so a 256
  // KiB block has to be filled from many reads. A call also gives no more than the caller's room
  // or the bytes left. At the end the piece is 0 bytes, which tells the reader's user that the
  // stream is over.
  Result<size_t> Read(char* buf, size_t n) override {
    size_t piece = std::min({n, data_.size() - at_, size_t{7777} + (calls_++ % 5) * 1000});
    std::copy_n(data_.data() + at_, piece, buf);
    at_ += piece;
    return piece;
  }

 private:
  std::string data_;
  size_t at_ = 0;
  size_t calls_ = 0;
};

// Each test gets its own local folder and its own blob prefix. Tests share the emulator and its
// container, so a check on the listing should use the prefix, or allow for blobs that other tests
// left behind.
class AzureStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder's unique name also becomes the blob prefix below, so this has to come first.
    dir_ = platform::uniqueTempName("", "orvane-azure-*");
    fs::create_directories(dir_);
    // A prefix of its own per test: the server is shared by the binary.
    prefix_ = "t-" + dir_.filename().string() + "/";
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form doesn't throw, so a file that can't be deleted doesn't turn a passed
    // test into a failed one.
    fs::remove_all(dir_, ec);
    // The rules sit in the proxy, which outlives the test, so they are replaced with an empty
    // list. Tests that set none skip the request and don't need the proxy to be running.
    if (faultsSet_) setFaults(nlohmann::json::array());
  }

  // The defaults are evaluated at each call that leaves them out, so naming an endpoint, container
  // and key keeps that call away from the shared emulator's values. The retry delays are cut to
  // between 10 and 50 ms to keep the retry tests quick; the number of attempts stays at the
  // client's default.
  static std::unique_ptr<AzureProvider> provider(
      const std::string& endpoint = AzureEmulator::shared().endpoint(),
      const std::string& container = AzureEmulator::kContainer,
      const std::string& key = AzureEmulator::kAccountKey) {
    auto p = std::make_unique<AzureProvider>(container, AzureEmulator::kAccount, key, endpoint);
    http::ClientOptions o;
    o.retry.baseDelay = std::chrono::milliseconds(10);
    o.retry.maxDelay = std::chrono::milliseconds(50);
    p->setClientOptions(o);
    return p;
  }

  // Small blocks so that a few MiB take the block path.
  static UploadOptions smallBlocks() {
    // With these numbers a file of exactly 1 MiB (1048576 bytes) still goes in one request, while
    // one byte more makes five blocks: four full ones of 262144 bytes and one of a single byte.
    UploadOptions o;
    o.singlePutLimit = int64_t{1} << 20;
    o.blockSize = 256 * 1024;
    o.concurrency = 3;
    return o;
  }

  // The requests (attempts) a provider's client sends, by operation.
  struct Requests {
    // Guards `seen`: blocks are uploaded several at a time, and the cancel test reads the counts
    // from another thread while the upload runs.
    std::mutex mu;
    std::vector<std::string> seen;
    // The observer keeps a pointer to this object, so the object has to live until the client has
    // sent its last request. A failed ASSERT here leaves just this method; the test goes on and
    // its counts stay at zero.
    void attach(AzureProvider& p) {
      auto client = p.getClient();
      ASSERT_TRUE(client.ok()) << client.error().message();
      (*client)->setObserver([this](const http::Request& r) {
        std::lock_guard<std::mutex> lock(mu);
        std::string what = r.method;
        // "comp=block" is also the beginning of "comp=blocklist", so the longer text has to be
        // tested first, or every commit would be counted as a block.
        if (r.url.find("comp=blocklist") != std::string::npos) {
          what += " blocklist";
        } else if (r.url.find("comp=block") != std::string::npos) {
          what += " block";
        } else if (r.url.find("comp=list") != std::string::npos) {
          what += " list";
        }
        // A request that matches none of the texts keeps its bare method: "PUT" is a whole blob in
        // one request, "GET" a download and "HEAD" a properties query.
        seen.push_back(what);
      });
    }
    // Builds a fresh map from all requests since attach, so the numbers add up over a test and a
    // single step is measured as the difference of two calls. Reading an absent name with [] gives
    // 0 but also adds it to that copy, which matters where whole maps or their sizes are compared.
    std::map<std::string, int> counts() {
      std::lock_guard<std::mutex> lock(mu);
      std::map<std::string, int> out;
      for (const auto& s : seen) ++out[s];
      return out;
    }
  };

  // The fault proxy's rules (see tests/fakes/azurite/fault_proxy.js).
  void setFaults(const nlohmann::json& rules) {
    std::string base = AzureEmulator::shared().faultEndpoint();
    base = base.substr(0, base.rfind('/'));
    http::Client client;
    http::Request req;
    req.method = "PUT";
    req.url = base + "/__faults";
    req.body = http::Body::Bytes(rules.dump());
    auto resp = client.Do(Context::Background(), req);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    ASSERT_EQ(resp->status, 204) << resp->body;
    // Reached after the proxy has answered 204, since a failed ASSERT returns earlier. TearDown
    // relies on it to know that there are rules to clear.
    faultsSet_ = true;
  }

  // The independent client's view of a blob: its SHA-256 and stored MD5.
  static std::pair<std::string, std::string> readBack(const std::string& blob) {
    auto& az = AzureEmulator::shared();
    auto node = platform::lookPath("node");
    EXPECT_TRUE(node.ok());
    if (!node.ok()) return {};
    auto run = platform::runProcess({*node, (az.toolDir() / "blob_tool.js").string(), "sha256",
                                     az.endpoint(), az.container(), blob},
                                    {});
    EXPECT_TRUE(run.ok());
    if (!run.ok()) return {};
    EXPECT_EQ(run->exit_code, 0) << run->err;
    std::string out = run->out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    // The output is "SHA256 MD5" on one line. Without a space the blob has no stored MD5, and the
    // second value is empty, which then fails a comparison with a real hash.
    size_t sp = out.find(' ');
    if (sp == std::string::npos) return {out, ""};
    return {out.substr(0, sp), out.substr(sp + 1)};
  }

  fs::path dir_;
  std::string prefix_;
  bool faultsSet_ = false;
};

TEST_F(AzureStoreTest, BlobsRoundTripWithAwkwardNamesPagedListingAndMetadata) {
  auto& az = AzureEmulator::shared();
  ORVANE_REQUIRE_AZURE_EMULATOR(az);
  auto p = provider();
  p->setListPageSize(2);  // the names below take four pages
  Requests requests;
  requests.attach(*p);

  const std::vector<std::string> names = {"plain.txt", "with space.gz", "plus+sign",
                                          "tilde~x",   "per%cent",      "\xC3\xBCn\xC3\xAF.txt",
                                          "a&b=c;d",   "deep/er/x"};
  std::map<std::string, std::string> content;
  for (size_t i = 0; i < names.size(); ++i) {
    fs::path local = dir_ / ("in" + std::to_string(i));
    // Sizes run from 1000 to 1259 bytes and each file has its own seed, so two blobs swapped by a
    // badly encoded name would show in both size and content.
    content[names[i]] = testutil::randomBytes(1000 + i * 37, static_cast<unsigned>(i));
    testutil::writeFile(local, content[names[i]]);
    ASSERT_FALSE(p->Upload(local.string(), prefix_ + names[i])) << names[i];
  }
  // An empty file too.
  testutil::writeFile(dir_ / "empty", "");
  ASSERT_FALSE(p->Upload((dir_ / "empty").string(), prefix_ + "empty"));
  content["empty"] = "";

  auto listed = p->List(prefix_);
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  std::vector<std::string> got = *listed;
  // The expected names come out of a std::map already sorted, and the shared prefix doesn't change
  // their order, so sorting the answer is enough to compare the two.
  std::sort(got.begin(), got.end());
  std::vector<std::string> want;
  for (const auto& [n, _] : content) want.push_back(prefix_ + n);
  EXPECT_EQ(got, want);
  // Eight names and the empty file make nine blobs, which at two a page take at least five
  // requests. A lower count would mean that the page size was not sent.
  EXPECT_GE(requests.counts()["GET list"], 5);
  auto all = p->List("");  // the prefix sent empty
  ASSERT_TRUE(all.ok()) << all.error().message();
  // At least, not exactly: without a prefix the listing also shows whatever other tests have left
  // in the shared container.
  EXPECT_GE(all->size(), content.size());

  for (const auto& [name, data] : content) {
    // The first download has to create both folders; the later ones overwrite the same file. In
    // map order "empty" follows "deep/er/x", so a download that didn't truncate the old file would
    // leave bytes behind and fail.
    fs::path back = dir_ / "back" / "sub" / "file";
    ASSERT_FALSE(p->Download(prefix_ + name, back.string())) << name;
    EXPECT_EQ(testutil::readFile(back), data) << name;

    auto md = p->GetObjectMetadata(prefix_ + name);
    ASSERT_TRUE(md.ok()) << md.error().message();
    EXPECT_EQ(md->Size, static_cast<int64_t>(data.size())) << name;
    EXPECT_EQ(md->ContentHash, hexEncode(platform::md5(data))) << name;
    EXPECT_EQ(md->StorageTier, "Hot") << name;
    EXPECT_GT(md->LastModified.time_since_epoch().count(), 0) << name;
  }

  for (const auto& [name, _] : content) ASSERT_FALSE(p->Delete(prefix_ + name)) << name;
  listed = p->List(prefix_);
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty());
  // A prefix that matches nothing is a success with no names, not an error.
  EXPECT_TRUE(p->List(prefix_ + "nothing-here").ok());
}

TEST_F(AzureStoreTest, LargeFilesGoInBlocksAndReadBackIdentically) {
  auto& az = AzureEmulator::shared();
  ORVANE_REQUIRE_AZURE_EMULATOR(az);
  auto p = provider();
  const UploadOptions o = smallBlocks();
  p->setUploadOptions(o);
  Requests requests;
  requests.attach(*p);

  // At the limit: one Put Blob.
  fs::path atLimit = dir_ / "at-limit";
  testutil::writeSizedFile(atLimit, o.singlePutLimit, 1);
  ASSERT_FALSE(p->Upload(atLimit.string(), prefix_ + "at-limit"));
  EXPECT_EQ(requests.counts()["PUT"], 1);
  EXPECT_EQ(requests.counts()["PUT block"], 0);

  // Beyond it: blocks, the last one short.
  fs::path big = dir_ / "big";
  // Twenty full blocks and 12345 bytes, 5255225 in all, so the rounded-up division below gives 21
  // blocks.
  const int64_t size = 5 * o.blockSize * 4 + 12345;
  testutil::writeSizedFile(big, size, 2);
  ASSERT_FALSE(p->Upload(big.string(), prefix_ + "big"));
  auto counts = requests.counts();
  // The counts cover the whole test: this one is the at-limit file's request, so the big file
  // added no whole-blob PUT.
  EXPECT_EQ(counts["PUT"], 1);
  EXPECT_EQ(counts["PUT block"], (size + o.blockSize - 1) / o.blockSize);
  EXPECT_EQ(counts["PUT blocklist"], 1);

  // Another client reads what we wrote; the blob carries the file's MD5.
  auto [sha, md5] = readBack(prefix_ + "big");
  EXPECT_EQ(sha, fileSha256(big));
  EXPECT_EQ(md5, fileMd5(big));
  auto md = p->GetObjectMetadata(prefix_ + "big");
  ASSERT_TRUE(md.ok()) << md.error().message();
  EXPECT_EQ(md->ContentHash, fileMd5(big));
  EXPECT_EQ(md->Size, size);

  fs::path back = dir_ / "back";
  ASSERT_FALSE(p->Download(prefix_ + "big", back.string()));
  EXPECT_EQ(fileSha256(back), fileSha256(big));
}

// The digest of an upload is the stored body's, in one request or in blocks
// alike, and it costs no request of its own.
TEST_F(AzureStoreTest, UploadDigestIsTheStoredBodysHash) {
  auto& az = AzureEmulator::shared();
  ORVANE_REQUIRE_AZURE_EMULATOR(az);
  auto p = provider();
  const UploadOptions o = smallBlocks();
  p->setUploadOptions(o);
  Requests requests;
  requests.attach(*p);
  // The sizes stand on both sides of the switch: nothing, a few bytes, the last size that goes in
  // one request and the first that goes in blocks.
  for (int64_t size : {int64_t{0}, int64_t{5}, o.singlePutLimit, o.singlePutLimit + 1}) {
    SCOPED_TRACE(size);
    fs::path file = dir_ / ("source-" + std::to_string(size));
    testutil::writeSizedFile(file, size, static_cast<unsigned>(size % 97));
    const std::string blob = prefix_ + "digest-" + std::to_string(size);
    // The requests of earlier sizes are still counted, so each round compares against its own
    // starting point.
    auto before = requests.counts();
    auto got = p->UploadDigest(Context::Background(), file.string(), blob);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, fileSha256(file));
    auto after = requests.counts();
    if (size <= o.singlePutLimit) {
      EXPECT_EQ(after["PUT"] - before["PUT"], 1);
      EXPECT_EQ(after["PUT block"], before["PUT block"]);
    } else {
      EXPECT_EQ(after["PUT blocklist"] - before["PUT blocklist"], 1);
    }
    auto [sha, md5] = readBack(blob);
    EXPECT_EQ(sha, *got);
    EXPECT_EQ(md5, fileMd5(file));
  }
}

TEST_F(AzureStoreTest, StreamsGoInOneRequestOrInBlocks) {
  auto& az = AzureEmulator::shared();
  ORVANE_REQUIRE_AZURE_EMULATOR(az);
  auto p = provider();
  const UploadOptions o = smallBlocks();
  p->setUploadOptions(o);
  Requests requests;
  requests.attach(*p);

  struct Case {
    const char* name;
    size_t size;
    // A stream is split by block size, not by the single-request limit: exactly 256 KiB already
    // goes as one block plus a commit, though a file of that size would go in one request. Three
    // blocks and 17 bytes make four.
    int blocks;  // 0: one Put Blob
  } cases[] = {
      {"empty", 0, 0},
      {"shorter than a block", 1000, 0},
      {"exactly one block", static_cast<size_t>(o.blockSize), 1},
      {"several blocks", static_cast<size_t>(o.blockSize) * 3 + 17, 4},
  };
  for (const auto& c : cases) {
    auto before = requests.counts();
    std::string data = testutil::randomBytes(c.size, 9);
    // A reader can't be rewound, so each case needs a new one.
    PieceReader reader(data);
    // The size argument is not used.
    ASSERT_FALSE(p->UploadStream(reader, prefix_ + c.name, -1)) << c.name;
    auto after = requests.counts();
    EXPECT_EQ(after["PUT block"] - before["PUT block"], c.blocks) << c.name;
    EXPECT_EQ(after["PUT"] - before["PUT"], c.blocks == 0 ? 1 : 0) << c.name;
    fs::path back = dir_ / "back";
    ASSERT_FALSE(p->Download(prefix_ + c.name, back.string())) << c.name;
    EXPECT_EQ(testutil::readFile(back), data) << c.name;
    auto md = p->GetObjectMetadata(prefix_ + c.name);
    ASSERT_TRUE(md.ok()) << md.error().message();
    EXPECT_EQ(md->ContentHash, hexEncode(platform::md5(data))) << c.name;
  }
}

TEST_F(AzureStoreTest, CancelledBlockUploadCommitsNothing) {
  auto& az = AzureEmulator::shared();
  ORVANE_REQUIRE_AZURE_EMULATOR(az);
  auto p = provider();
  p->setUploadOptions(smallBlocks());
  Requests requests;
  requests.attach(*p);
  fs::path big = dir_ / "big";
  // 8 MiB makes 32 blocks, sent three at a time, so plenty remain to be sent when the first one is
  // noticed.
  testutil::writeSizedFile(big, int64_t{8} << 20, 3);

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // `cancel` is a structured binding, which a C++17 lambda can't capture by name, so it is copied
  // into a capture of its own. The loop gives up after 4000 waits of 5 ms, about 20 seconds, and
  // cancels anyway, so the join below can't hang on it.
  std::thread canceller([&, cancel = cancel] {
    // Once the first block is under way.
    for (int i = 0; i < 4000 && requests.counts()["PUT block"] == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancel();
  });
  Error err = p->UploadContext(ctx, big.string(), prefix_ + "cancelled");
  // Has to come before the ASSERT: that returns on failure, and destroying a thread that hasn't
  // been joined ends the whole program.
  canceller.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "failed to upload file to azure: context canceled");
  EXPECT_TRUE(is(err, kErrCanceled));
  EXPECT_EQ(requests.counts()["PUT blocklist"], 0);
  // Blocks that were sent but not committed don't appear in a listing, so an empty answer shows
  // that no blob came into being.
  auto listed = p->List(prefix_);
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty());

  // Cancelled before it starts: not a single request.
  auto before = requests.counts();
  EXPECT_EQ(p->UploadContext(ctx, big.string(), prefix_ + "never").message(),
            "failed to upload file to azure: context canceled");
  // Comparing the whole maps catches a request of any kind, not just uploads.
  EXPECT_EQ(requests.counts(), before);
}

TEST_F(AzureStoreTest, FailuresCarryTheServicesMessage) {
  auto& az = AzureEmulator::shared();
  ORVANE_REQUIRE_AZURE_EMULATOR(az);
  fs::path local = dir_ / "f";
  testutil::writeFile(local, "data");

  // A well-formed key that is not the account's.
  const std::string wrongKey = base64Encode(std::string(64, 'k'));
  auto good = provider();
  auto noContainer = provider(az.endpoint(), "no-such-container");
  auto badKey = provider(az.endpoint(), az.container(), wrongKey);
  Requests badKeyRequests;
  badKeyRequests.attach(*badKey);
  fs::path missingLocal = dir_ / "missing";
  fs::path leftEmpty = dir_ / "sub" / "left-empty";
  struct Case {
    const char* name;
    // The functions capture the locals above by reference and run later, in the loop, so those
    // must stay alive and unchanged until then.
    std::function<Error()> run;
    const char* want;  // the whole text, or its beginning when `prefixOnly`
    bool prefixOnly;
  };
  // The metadata text stops at the error code because an answer to HEAD has no body to carry the
  // service's sentence. The last two cases name a blob that does exist, so the error can come just
  // from the local path: one runs through a regular file, the other is a folder.
  std::vector<Case> cases = {
      {"missing container", [&] { return noContainer->Upload(local.string(), "k"); },
       "failed to upload file to azure: PutBlob: status 404: ContainerNotFound: The specified "
       "container does not exist.",
       false},
      {"wrong key", [&] { return badKey->Upload(local.string(), "k"); },
       "failed to upload file to azure: PutBlob: status 403: AuthorizationFailure: ", true},
      {"wrong key, listing", [&] { return badKey->List("").error(); },
       "failed to list azure blobs: ListBlobs: status 403: AuthorizationFailure: ", true},
      {"missing blob", [&] { return good->Download(prefix_ + "absent", leftEmpty.string()); },
       "failed to download file from azure: GetBlob: status 404: BlobNotFound: The specified "
       "blob does not exist.",
       false},
      {"missing blob's metadata",
       [&] { return good->GetObjectMetadata(prefix_ + "absent").error(); },
       "failed to get azure blob properties: GetBlobProperties: status 404: BlobNotFound", false},
      {"deleting a missing blob", [&] { return good->Delete(prefix_ + "absent"); },
       "failed to delete azure blob: DeleteBlob: status 404: BlobNotFound: The specified blob "
       "does not exist.",
       false},
      {"missing local file", [&] { return good->Upload(missingLocal.string(), "k"); },
       "failed to open source file: open ", true},
      {"a file where the destination folder goes",
       [&] { return good->Download(prefix_ + "present", (local / "sub" / "x").string()); },
       "failed to create destination directory: mkdir ", true},
      {"a folder where the destination file goes",
       [&] { return good->Download(prefix_ + "present", dir_.string()); },
       "failed to create local destination file: open ", true},
  };
  // The blob has to be there before the loop runs the cases that download it.
  ASSERT_FALSE(good->Upload(local.string(), prefix_ + "present"));
  for (const auto& c : cases) {
    Error err = c.run();
    ASSERT_TRUE(err) << c.name;
    if (c.prefixOnly) {
      // rfind with position 0 looks for the text at the very start, so it is a "begins with" test.
      // It serves the messages whose endings vary, such as the system's own error text.
      EXPECT_EQ(err.message().rfind(c.want, 0), 0u) << c.name << ": " << err.message();
    } else {
      EXPECT_EQ(err.message(), c.want) << c.name;
    }
    // No key or signature in any text.
    EXPECT_EQ(err.message().find(AzureEmulator::kAccountKey), std::string::npos) << c.name;
    EXPECT_EQ(err.message().find(wrongKey), std::string::npos) << c.name;
    EXPECT_EQ(err.message().find("SharedKey"), std::string::npos) << c.name;
  }
  // Refused, not retried: one attempt per call.
  EXPECT_EQ(badKeyRequests.counts()["PUT"], 1);
  EXPECT_EQ(badKeyRequests.counts()["GET list"], 1);
  // The local file is made before the request and stays, empty.
  ASSERT_TRUE(fs::is_regular_file(leftEmpty));
  EXPECT_EQ(fs::file_size(leftEmpty), 0u);
}

TEST_F(AzureStoreTest, BusyAndCutShortAnswersAreRetried) {
  auto& az = AzureEmulator::shared();
  ORVANE_REQUIRE_AZURE_EMULATOR(az);
  ASSERT_FALSE(az.faultEndpoint().empty());
  auto p = provider(az.faultEndpoint());
  p->setUploadOptions(smallBlocks());
  Requests requests;
  requests.attach(*p);
  fs::path big = dir_ / "big";
  testutil::writeSizedFile(big, int64_t{2} << 20, 4);
  fs::path small = dir_ / "small";
  testutil::writeFile(small, testutil::randomBytes(100000, 5));

  // The "&" in "comp=block&" keeps the first rule from also catching block-list requests. Each
  // rule spoils as many requests as its "times" says and then lets them through, so the retries
  // can succeed.
  setFaults({{{"method", "PUT"}, {"contains", "comp=block&"}, {"times", 2}, {"status", 503}},
             {{"method", "PUT"}, {"contains", "comp=blocklist"}, {"times", 1}, {"status", 500}},
             {{"method", "GET"}, {"contains", "comp=list"}, {"times", 1}, {"status", 503}},
             {{"method", "GET"}, {"contains", "/small"}, {"times", 1}, {"cut", true}}});
  ASSERT_FALSE(p->Upload(big.string(), prefix_ + "big"));
  ASSERT_FALSE(p->Upload(small.string(), prefix_ + "small"));
  auto listed = p->List(prefix_);
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  EXPECT_EQ(listed->size(), 2u);
  fs::path back = dir_ / "back";
  ASSERT_FALSE(p->Download(prefix_ + "small", back.string()));
  EXPECT_EQ(testutil::readFile(back), testutil::readFile(small));
  // Reads from the emulator's own endpoint, not through the proxy, so it shows what was really
  // stored after the retries.
  EXPECT_EQ(readBack(prefix_ + "big").first, fileSha256(big));
  auto counts = requests.counts();
  // The observer counts attempts: 2 MiB makes 8 blocks, and the two answered with 503 were sent
  // again. In the same way the commit and the listing each took one failed and one good attempt.
  EXPECT_EQ(counts["PUT block"], 8 + 2);
  EXPECT_EQ(counts["PUT blocklist"], 2);
  EXPECT_EQ(counts["GET list"], 2);

  // A body cut short on every attempt ends in the download's error.
  setFaults({{{"method", "GET"}, {"contains", "/small"}, {"times", 100}, {"cut", true}}});
  Error err = p->Download(prefix_ + "small", back.string());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("failed to download file from azure: ", 0), 0u) << err.message();
}

TEST_F(AzureStoreTest, BodiesDamagedOnTheWayAreRefused) {
  auto& az = AzureEmulator::shared();
  ORVANE_REQUIRE_AZURE_EMULATOR(az);
  ASSERT_FALSE(az.faultEndpoint().empty());
  auto p = provider(az.faultEndpoint());
  p->setUploadOptions(smallBlocks());
  fs::path small = dir_ / "small";
  testutil::writeFile(small, testutil::randomBytes(5000, 6));
  fs::path big = dir_ / "big";
  testutil::writeSizedFile(big, int64_t{2} << 20, 7);
  // 600 KiB makes two full blocks and a third of 90112 bytes, so the stream takes the block path.
  std::string data = testutil::randomBytes(600 * 1024, 8);
  PieceReader reader(data);

  // Each body's MD5 goes with it, so the service refuses the damaged one
  // (and a refusal is not retried).
  struct Case {
    const char* name;
    const char* contains;  // the request the proxy damages
    std::function<Error()> run;
    const char* want;
  };
  std::vector<Case> cases = {
      {"one request", "/small", [&] { return p->Upload(small.string(), prefix_ + "small"); },
       "failed to upload file to azure: PutBlob: status 400: Md5Mismatch: "},
      {"a block", "comp=block&", [&] { return p->Upload(big.string(), prefix_ + "big"); },
       "failed to upload file to azure: PutBlock: status 400: Md5Mismatch: "},
      {"a streamed block", "comp=block&",
       [&] { return p->UploadStream(reader, prefix_ + "stream", 0); },
       "failed to stream upload to azure: PutBlock: status 400: Md5Mismatch: "},
  };
  for (const auto& c : cases) {
    // Just one request is damaged. If the client tried again, the second attempt would arrive
    // whole and the upload would succeed, so the error expected below also proves that there was
    // no retry.
    setFaults({{{"method", "PUT"}, {"contains", c.contains}, {"times", 1}, {"corrupt", true}}});
    Error err = c.run();
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.message().rfind(c.want, 0), 0u) << c.name << ": " << err.message();
  }
  auto listed = p->List(prefix_);
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  EXPECT_TRUE(listed->empty());
}

TEST_F(AzureStoreTest, UnreachableServiceFailsAfterRetries) {
  // A port nothing listens on (the emulator is not needed).
  AzureProvider p("c1", "acct1", AzureEmulator::kAccountKey, "http://127.0.0.1:9/acct1");
  http::ClientOptions o;
  // Two attempts, 1 ms apart, go through the retry path without slowing the test.
  o.retry.maxAttempts = 2;
  o.retry.baseDelay = std::chrono::milliseconds(1);
  p.setClientOptions(o);
  auto listed = p.List("");
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().message().rfind("failed to list azure blobs: ", 0), 0u)
      << listed.error().message();
  // The error names the host that couldn't be reached, for whoever has to diagnose it, while the
  // next check keeps the account key out of it.
  EXPECT_NE(listed.error().message().find("127.0.0.1"), std::string::npos);
  EXPECT_EQ(listed.error().message().find(AzureEmulator::kAccountKey), std::string::npos);
}

TEST_F(AzureStoreTest, ListingFindsManifestsWithoutGoingThroughStoredFiles) {
  // A container of its own: listing reads "snapshots" at the container's
  // root.
  static AzureEmulator own("orvane-listing");
  ORVANE_REQUIRE_AZURE_EMULATOR(own);
  std::shared_ptr<AzureProvider> p = provider(own.endpoint(), "orvane-listing");
  // Without the snapshot named "files": the emulator's short common
  // prefixes (below) would make the listing go through everything for it.
  testutil::putListingStore(
      [&](const std::string& name, const std::string& text) {
        fs::path local = dir_ / "put";
        testutil::writeFile(local, text);
        ASSERT_FALSE(p->Upload(local.string(), name)) << name;
      },
      false);

  // Pages that end on blobs and on prefixes.
  auto paged = provider(own.endpoint(), "orvane-listing");
  // A second provider takes the small page size, so `p` keeps its default and the request count at
  // the end isn't raised by paging.
  paged->setListPageSize(2);
  auto listed = paged->ListDelimited("snapshots", "/files/");
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  // The objects with their sizes, none of them stored files. (The
  // emulator cuts common prefixes after the delimiter's first character.)
  EXPECT_EQ(testutil::listedObjects(*listed), testutil::storeManifests());

  // The answer worked out without a cache is the reference for both cached runs below.
  const std::string answer = testutil::uncachedListing(p, 2);
  snapshot::ManifestCache cache(dir_.string(), (dir_ / "cache").string());
  // This first run fills the cache and must already give the same answer; the second run, after
  // the observer is attached, is the one whose requests are counted.
  ASSERT_EQ(testutil::cachedListing(p, cache), answer);
  // From the cache: the sizes come with the listing, so no blob is asked
  // for its properties; besides the listing itself, only folders that
  // might not be a snapshot's stored files are listed whole (the system
  // state's, and the one of the snapshot without a manifest, which the
  // emulator's short common prefixes leave in doubt).
  Requests requests;
  requests.attach(*p);
  EXPECT_EQ(testutil::cachedListing(p, cache), answer);
  auto counts = requests.counts();
  // count() doesn't add a missing name as [] would, which would spoil the size check below. That
  // check leaves listing as the one kind of request, so no manifest was downloaded again either.
  EXPECT_EQ(counts.count("HEAD"), 0u);
  EXPECT_LE(counts["GET list"], 3);
  EXPECT_EQ(counts.size(), 1u);
}

}  // namespace
}  // namespace orvane::azure
