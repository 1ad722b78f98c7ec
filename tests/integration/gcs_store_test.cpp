// The Google Cloud Storage provider against the local fake of the JSON API
// (tests/fakes/gcs): uploads by both paths, paged listing, downloads,
// metadata, deletion, credentials, retries, damaged bodies and cancelling.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "core/hex.h"
#include "log/log.h"
#include "platform/crypto.h"
#include "platform/platform.h"
#include "storage/gcs/gcs_client.h"
#include "storage/gcs/gcs_provider.h"
#include "testutil/files.h"
#include "testutil/gcs_emulator.h"
#include "testutil/listing_store.h"

namespace orvane::gcs {
namespace {

namespace fs = std::filesystem;
using testutil::GCSEmulator;

constexpr int64_t kChunk = kChunkQuantum;  // 256 KiB: large objects stay small

std::string fileSha256(const fs::path& p) {
  auto d = platform::sha256File(p.string());
  return d.ok() ? hexEncode(*d) : "unreadable";
}

class StringReader : public storage::StreamReader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t take = std::min(n, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, take, buf);
    pos_ += take;
    return take;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

class GCSStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVANE_REQUIRE_GCS_EMULATOR(gcs());
    dir_ = platform::uniqueTempName("", "orvane-gcs-*");
    fs::create_directories(dir_);
    // A prefix of its own per test: the fake is shared by the binary.
    prefix_ = "t-" + dir_.filename().string() + "/";
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  static GCSEmulator& gcs() { return GCSEmulator::shared(); }

  std::unique_ptr<GCSProvider> provider(const std::string& creds = gcs().credentialsJSON()) {
    auto p = std::make_unique<GCSProvider>(gcs().bucket(), creds, gcs().endpoint());
    http::ClientOptions opts;
    opts.retry.baseDelay = std::chrono::milliseconds(5);
    opts.retry.maxDelay = std::chrono::milliseconds(50);
    p->setClientOptions(opts);
    p->setChunkSize(kChunk);
    return p;
  }

  fs::path file(const std::string& name, const std::string& content) {
    fs::path p = dir_ / "src" / name;
    testutil::writeFile(p, content);
    return p;
  }

  int64_t stat(const char* key) { return gcs().stats().value(key, int64_t{-1}); }

  fs::path dir_;
  std::string prefix_;
};

TEST_F(GCSStoreTest, ObjectsOfEverySizeRoundTripByteIdentical) {
  auto p = provider();
  int64_t multipart0 = stat("multipartUploads");
  int64_t resumable0 = stat("sessionsCompleted");
  struct Case {
    std::string name;
    size_t size;
    bool resumable;
  };
  const std::vector<Case> cases = {
      {"empty", 0, false},
      {"dir/sub dir/\xc3\xa4+%#?.txt", 3, false},
      {"one-chunk", size_t{kChunk}, false},
      {"chunk-and-a-bit", size_t{kChunk} + 37, true},
      {"two-whole-chunks", 2 * size_t{kChunk}, true},
      {"several/chunks.bin", 5 * size_t{kChunk} + 12345, true},
  };
  unsigned seed = 1;
  for (const auto& c : cases) {
    fs::path src = file("f" + std::to_string(seed), testutil::randomBytes(c.size, seed));
    ++seed;
    std::string key = prefix_ + c.name;
    ASSERT_FALSE(p->Upload(src.string(), key)) << c.name;
    // What the service holds, read by the fake itself.
    Json held = gcs().object(key);
    ASSERT_TRUE(held.is_object()) << c.name;
    EXPECT_EQ(held["size"], c.size) << c.name;
    EXPECT_EQ(held["sha256"], fileSha256(src)) << c.name;
    fs::path back = dir_ / "back" / c.name;
    ASSERT_FALSE(p->Download(key, back.string())) << c.name;
    EXPECT_EQ(fileSha256(back), fileSha256(src)) << c.name;
  }
  EXPECT_EQ(stat("multipartUploads") - multipart0, 3);
  EXPECT_EQ(stat("sessionsCompleted") - resumable0, 3);
  EXPECT_EQ(stat("sessionsOpen"), 0);

  // A stream goes the same two ways.
  for (size_t size : {size_t{1000}, 3 * size_t{kChunk} + 1}) {
    std::string data = testutil::randomBytes(size, 99);
    StringReader reader(data);
    std::string key = prefix_ + "stream-" + std::to_string(size);
    ASSERT_FALSE(p->UploadStream(reader, key, -1));
    fs::path back = dir_ / "back" / key;
    ASSERT_FALSE(p->Download(key, back.string()));
    EXPECT_EQ(testutil::readFile(back), data);
  }
}

TEST_F(GCSStoreTest, ListingPagesThroughEveryLevelUnderThePrefix) {
  auto p = provider();
  p->setPageSize(2);
  fs::path src = file("x", "x");
  std::set<std::string> want;
  for (const char* n : {"a", "b/c", "b/d/e", "b/d/f", "g"}) {
    ASSERT_FALSE(p->Upload(src.string(), prefix_ + "in/" + n));
    want.insert(prefix_ + "in/" + n);
  }
  ASSERT_FALSE(p->Upload(src.string(), prefix_ + "inside"));
  auto got = p->List(prefix_ + "in/");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(std::set<std::string>(got->begin(), got->end()), want);
  EXPECT_EQ(got->size(), want.size());

  auto all = p->List("");
  ASSERT_TRUE(all.ok());
  std::set<std::string> everything(all->begin(), all->end());
  want.insert(prefix_ + "inside");
  for (const auto& n : want) EXPECT_TRUE(everything.count(n)) << n;

  auto none = p->List(prefix_ + "nope/");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(GCSStoreTest, MissingObjectsFailWithTheServiceTextAndLeaveNoFile) {
  auto p = provider();
  std::string key = prefix_ + "gone.txt";
  ASSERT_FALSE(p->Upload(file("abc", "abc").string(), key));

  auto md = p->GetObjectMetadata(key);
  ASSERT_TRUE(md.ok()) << md.error().message();
  EXPECT_EQ(md->Size, 3);
  EXPECT_EQ(md->StorageTier, "STANDARD");
  EXPECT_EQ(md->ContentHash, "900150983cd24fb0d6963f7d28e17f72");  // MD5 of "abc"
  EXPECT_GT(md->LastModified, SysTime(std::chrono::seconds(1'600'000'000)));

  ASSERT_FALSE(p->Delete(key));
  std::string notFound = "status 404: notFound: No such object: " + gcs().bucket() + "/" + key;
  EXPECT_EQ(p->Delete(key).message(), "failed to delete gcs object: DeleteObject: " + notFound);

  fs::path local = dir_ / "dl" / "deep" / "gone.txt";
  EXPECT_EQ(p->Download(key, local.string()).message(),
            "failed to create gcs reader: GetObject: " + notFound);
  EXPECT_TRUE(fs::is_directory(local.parent_path()));
  EXPECT_FALSE(fs::exists(local));

  auto gone = p->GetObjectMetadata(key);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "failed to get gcs object attributes: GetObject: " + notFound);

  Error missing = p->Upload((dir_ / "no-such-file").string(), key);
  EXPECT_EQ(missing.message(), "failed to open source file: open " +
                                   (dir_ / "no-such-file").string() +
                                   ": no such file or directory");
}

TEST_F(GCSStoreTest, WrongKeyIsRefusedAndNoSecretReachesErrorsOrLogs) {
  std::mutex mu;
  std::string logs;
  log::SetSinkForTesting([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu);
    logs += std::string(line) + "\n";
  });
  auto wrong = provider(gcs().wrongKeyJSON());
  const std::string refused =
      "oauth2: cannot fetch token: status 400: invalid_grant: Invalid JWT Signature.";
  auto list = wrong->List(prefix_);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().message(), "failed to list gcs objects: " + refused);
  Error up = wrong->Upload(file("s", "secret").string(), prefix_ + "s");
  EXPECT_EQ(up.message(), "failed to finalize gcs upload: " + refused);
  EXPECT_FALSE(gcs().object(prefix_ + "s").is_object());

  // A working provider through retries and a token refresh, for the logs.
  auto good = provider();
  gcs().fail("GET /storage/v1/b/", 503);
  ASSERT_TRUE(good->List(prefix_).ok());
  gcs().expireTokens();
  ASSERT_TRUE(good->List(prefix_).ok());
  log::SetSinkForTesting({});

  auto keyBody = [](const std::string& json) {
    auto j = parseJson(json);
    std::string pem = (*j)["private_key"].get<std::string>();
    return pem.substr(pem.find('\n') + 1, 32);
  };
  for (const std::string& text : {list.error().message(), up.message(), logs}) {
    EXPECT_EQ(text.find(keyBody(gcs().wrongKeyJSON())), std::string::npos) << text;
    EXPECT_EQ(text.find(keyBody(gcs().credentialsJSON())), std::string::npos) << text;
    EXPECT_EQ(text.find("ya29."), std::string::npos) << text;
    EXPECT_EQ(text.find("Bearer"), std::string::npos) << text;
    EXPECT_EQ(text.find("assertion"), std::string::npos) << text;
  }
  EXPECT_NE(logs.find("http request retried"), std::string::npos);
}

TEST_F(GCSStoreTest, TransientFailuresAreRetriedUntilTheCallSucceeds) {
  const std::string bucketPath = "/b/" + gcs().bucket() + "/o";
  struct Case {
    const char* name;
    std::string match;
    int status;
    const char* mode;
    size_t size;  // object uploaded, downloaded and compared
  };
  const std::vector<Case> cases = {
      {"token endpoint 503", "POST /token", 503, "status", 10},
      {"multipart upload 503", "uploadType=multipart", 503, "status", 1000},
      {"listing 429", "GET /storage/v1" + bucketPath + "?", 429, "status", 10},
      {"session start 500", "uploadType=resumable", 500, "status", 2 * size_t{kChunk} + 1},
      {"chunk refused", "PUT /upload", 503, "status", 3 * size_t{kChunk} + 5},
      {"chunk partly kept", "PUT /upload", 503, "partial", 3 * size_t{kChunk} + 5},
      {"final chunk partly kept", "PUT /upload", 503, "partial", size_t{kChunk} + 1000},
      {"download cut short", "alt=media", 200, "cut", 200000},
  };
  unsigned seed = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = provider();  // a fresh token each time, so the token case fails first
    std::string key = prefix_ + "retry-" + std::to_string(seed);
    fs::path src = file("r" + std::to_string(seed), testutil::randomBytes(c.size, seed));
    ++seed;
    const std::string& match = c.match;
    bool beforeUpload = c.match != "alt=media" && std::string(c.name) != "listing 429";
    if (beforeUpload) gcs().fail(match, c.status, 1, c.mode);
    ASSERT_FALSE(p->Upload(src.string(), key));
    if (!beforeUpload) gcs().fail(match, c.status, 1, c.mode);
    auto list = p->List(prefix_);
    ASSERT_TRUE(list.ok()) << list.error().message();
    fs::path back = dir_ / "back" / key;
    ASSERT_FALSE(p->Download(key, back.string()));
    EXPECT_EQ(fileSha256(back), fileSha256(src));
    EXPECT_EQ(gcs().object(key)["sha256"], fileSha256(src));
    EXPECT_EQ(stat("failuresLeft"), 0) << "the injected failure was never met";
  }
}

TEST_F(GCSStoreTest, ForbiddenAndDamagedBodiesAreNotRetried) {
  auto p = provider();
  gcs().fail("GET /storage/v1/b/", 403, 3);
  auto list = p->List(prefix_);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().message(),
            "failed to list gcs objects: ListObjects: status 403: backendError: Injected failure");
  EXPECT_EQ(stat("failuresLeft"), 1);
  // Use up what is left so the next test starts clean.
  (void)p->List(prefix_);
  (void)p->List(prefix_);
  ASSERT_EQ(stat("failuresLeft"), 0);

  // A body damaged on the way fails the checksum the service was given.
  struct Case {
    const char* name;
    std::string match;
    size_t size;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"multipart", "uploadType=multipart", 65536,
       "failed to finalize gcs upload: InsertObject: status 400: invalid: Provided crc32c does "
       "not match the data"},
      {"first chunk of a session", "PUT /upload", size_t{kChunk} + 65536,
       "failed to finalize gcs upload: ResumableUpload: status 400: invalid: Provided crc32c does "
       "not match the data"},
  };
  for (const auto& c : cases) {
    std::string key = prefix_ + "damaged-" + c.name;
    gcs().fail(c.match, 200, 1, "corrupt");
    Error err = p->Upload(file(c.name, testutil::randomBytes(c.size, 5)).string(), key);
    EXPECT_EQ(err.message(), c.want) << c.name;
    EXPECT_FALSE(gcs().object(key).is_object()) << c.name;
  }
  EXPECT_EQ(stat("sessionsOpen"), 0);
}

TEST_F(GCSStoreTest, ExpiredTokenIsReplacedOnceAndTheCallGoesThrough) {
  auto p = provider();
  ASSERT_TRUE(p->List(prefix_).ok());
  int64_t issued = stat("tokensIssued");
  int64_t refused = stat("unauthorized");
  ASSERT_TRUE(p->List(prefix_).ok());
  EXPECT_EQ(stat("tokensIssued"), issued) << "a cached token is reused";
  gcs().expireTokens();
  fs::path src = file("t", testutil::randomBytes(2 * size_t{kChunk} + 9, 4));
  ASSERT_FALSE(p->Upload(src.string(), prefix_ + "after-expiry"));
  EXPECT_EQ(stat("tokensIssued"), issued + 1);
  EXPECT_EQ(stat("unauthorized"), refused + 1);
  EXPECT_EQ(gcs().object(prefix_ + "after-expiry")["sha256"], fileSha256(src));
}

TEST_F(GCSStoreTest, CancellingAnUploadCommitsNothingAndDeletesTheSession) {
  auto p = provider();
  auto client = p->getClient();
  ASSERT_TRUE(client.ok());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int chunks = 0;
  (*client)->setObserver([&, cancel = cancel](const http::Request& r) {
    if (r.method == "PUT" && ++chunks == 2) cancel();
  });
  int64_t cancelled = stat("sessionsCancelled");
  std::string key = prefix_ + "cancelled";
  Error err =
      p->UploadContext(ctx, file("c", testutil::randomBytes(4 * size_t{kChunk}, 8)).string(), key);
  EXPECT_EQ(err.message(), "failed to upload file to gcs: context canceled");
  EXPECT_TRUE(is(err, kErrCanceled));
  EXPECT_FALSE(gcs().object(key).is_object());
  EXPECT_EQ(stat("sessionsCancelled"), cancelled + 1);
  EXPECT_EQ(stat("sessionsOpen"), 0);

  // An upload cancelled before it starts leaves nothing either.
  err = p->UploadContext(ctx, file("d", "small").string(), key);
  EXPECT_EQ(err.message(), "failed to upload file to gcs: context canceled");
  EXPECT_FALSE(gcs().object(key).is_object());
}

TEST_F(GCSStoreTest, ConcurrentFirstCallsShareOneClientAndOneToken) {
  auto p = provider();
  int64_t issued = stat("tokensIssued");
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::vector<GCSClient*> seen(kThreads, nullptr);
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      auto c = p->getClient();
      if (c.ok()) seen[static_cast<size_t>(i)] = c->get();
      auto list = p->List(prefix_);
      if (!list.ok()) errors[static_cast<size_t>(i)] = list.error().message();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(seen[static_cast<size_t>(i)], seen[0]);
    EXPECT_EQ(errors[static_cast<size_t>(i)], "");
  }
  EXPECT_NE(seen[0], nullptr);
  EXPECT_EQ(stat("tokensIssued"), issued + 1);
}

TEST_F(GCSStoreTest, ListingFindsManifestsWithoutGoingThroughStoredFiles) {
  // A bucket of its own: listing reads "snapshots" at the bucket's root.
  static GCSEmulator own("orvane-listing");
  ORVANE_REQUIRE_GCS_EMULATOR(own);
  auto p = std::make_shared<GCSProvider>("orvane-listing", own.credentialsJSON(), own.endpoint());
  testutil::putListingStore([&](const std::string& name, const std::string& text) {
    ASSERT_FALSE(p->Upload(file("put", text).string(), name)) << name;
  });

  // Pages that end on objects and on prefixes.
  GCSProvider paged("orvane-listing", own.credentialsJSON(), own.endpoint());
  paged.setPageSize(2);
  auto listed = paged.ListDelimited("snapshots", "/files/");
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  std::vector<std::tuple<std::string, int64_t, bool>> entries;
  for (const auto& e : *listed) entries.emplace_back(e.Key, e.Size, e.CommonPrefix);
  const auto size = [](const std::string& id, int seconds) {
    return static_cast<int64_t>(testutil::listingManifest(id, seconds).size());
  };
  EXPECT_EQ(entries, (std::vector<std::tuple<std::string, int64_t, bool>>{
                         {"snapshots/files/", -1, true},
                         {"snapshots/snapshot-a/files/", -1, true},
                         {"snapshots/snapshot-a/manifest.json", size("snapshot-a", 10), false},
                         {"snapshots/snapshot-b/files/", -1, true},
                         {"snapshots/snapshot-b/manifest.json", size("snapshot-b", 20), false},
                         {"snapshots/snapshot-b/system-state/files/", -1, true},
                         {"snapshots/snapshot-z/files/", -1, true}}));

  const std::string want = testutil::uncachedListing(p, 3);
  snapshot::ManifestCache cache(dir_.string(), (dir_ / "cache").string());
  EXPECT_EQ(testutil::cachedListing(p, cache), want);
  EXPECT_EQ(testutil::cachedListing(p, cache), want);
  EXPECT_EQ(cache.hits(), 3 + 3);  // the listing and the texts of the second round
}

}  // namespace
}  // namespace orvane::gcs
