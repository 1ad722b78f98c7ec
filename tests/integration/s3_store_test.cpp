// The S3 provider against a local S3-compatible server.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/platform.h"
#include "storage/s3/s3_client.h"
#include "storage/s3/s3_provider.h"
#include "testutil/files.h"
#include "testutil/listing_store.h"
#include "testutil/s3_emulator.h"

namespace orvane::s3 {
namespace {

namespace fs = std::filesystem;
using testutil::S3Emulator;

// Uploads, lists, downloads and deletes objects through S3Provider against a local server,
// checking both the data and the requests sent for it. Each test gets a temporary folder and a key
// prefix made from that folder's name, so a listing under the prefix shows only the test's own
// objects. provider() builds the client under test, and Requests hooks into it to count calls by
// kind, which is how a single PUT is told from a multipart upload. Requests has to be attached
// before the calls it should count. Two tests do without the shared server: one aims at a closed
// port, one starts a server with its own bucket.
bool sameContent(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::string bx(1 << 20, '\0'), by(1 << 20, '\0');
  for (;;) {
    x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
    y.read(by.data(), static_cast<std::streamsize>(by.size()));
    // A read that hits the end of the file still reports the bytes it got, so a short last block
    // is compared like the full ones. Files of different length part ways here, at the block where
    // the shorter one ends.
    if (x.gcount() != y.gcount()) return false;
    // Both files ended together. Files of exactly 2 MiB need a third pass to get here, since the
    // second still returns a full block.
    if (x.gcount() == 0) return true;
    // Only the bytes just read count: after a short read the rest of each reused buffer still
    // holds the previous block.
    if (bx.compare(0, static_cast<size_t>(x.gcount()), by, 0, static_cast<size_t>(y.gcount())) != 0)
      return false;
  }
}

class S3StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = platform::uniqueTempName("", "orvane-s3-*");
    fs::create_directories(dir_);
    // A prefix of its own per test: the server is shared by the binary.
    prefix_ = "t-" + dir_.filename().string() + "/";
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The defaults reach the shared bucket; the failure test passes another bucket or access key to
  // provoke the server's own errors. The secret key stays the same in each case.
  std::unique_ptr<S3Provider> provider(const std::string& bucket = S3Emulator::kBucket,
                                       const std::string& access = S3Emulator::kAccessKey) {
    auto p =
        std::make_unique<S3Provider>(bucket, S3Emulator::kRegion, S3Emulator::shared().endpoint(),
                                     access, S3Emulator::kSecretKey);
    http::ClientOptions o;
    // A short first delay, so that retried requests do not slow the tests down.
    o.retry.baseDelay = std::chrono::milliseconds(10);
    p->setClientOptions(o);
    return p;
  }

  // The requests a provider's client sends, by method and query.
  struct Requests {
    // Guards seen: the observer runs while uploads are in progress on other threads, and the
    // cancel test polls counts() during an upload.
    std::mutex mu;
    std::vector<std::string> seen;
    // The observer keeps a pointer to this object, so it must outlive the requests the client
    // sends. A failed ASSERT here returns from attach only, not from the calling test.
    void attach(S3Provider& p) {
      auto client = p.getClient();
      ASSERT_TRUE(client.ok()) << client.error().message();
      (*client)->setObserver([this](const http::Request& r) {
        std::lock_guard<std::mutex> lock(mu);
        auto q = r.url.find('?');
        std::string query = q == std::string::npos ? "" : r.url.substr(q + 1);
        std::string what = r.method;
        // Multipart calls differ from plain ones only in their query: POST ?uploads begins one,
        // PUT ?partNumber= sends a part and POST ?uploadId= completes it. The method stays in the
        // label, so a DELETE with an uploadId, which aborts an upload, is counted as "DELETE
        // complete" and not mixed up with "POST complete".
        if (query == "uploads") what += " uploads";
        if (query.starts_with("partNumber=")) what += " part";
        if (query.starts_with("uploadId=")) what += " complete";
        seen.push_back(what);
      });
    }
    // Returns a tally of its own, so a test may index it with [] to read 0 for a kind never seen
    // without touching the shared list.
    std::map<std::string, int> counts() {
      std::lock_guard<std::mutex> lock(mu);
      std::map<std::string, int> out;
      for (const auto& s : seen) ++out[s];
      return out;
    }
  };

  fs::path dir_;
  std::string prefix_;
};

TEST_F(S3StoreTest, ObjectsRoundTripWithAwkwardKeysAndPagedListing) {
  auto& s3 = S3Emulator::shared();
  ORVANE_REQUIRE_S3_EMULATOR(s3);
  auto p = provider();

  // Keys with "//" are signed like any other (the signer's tests) but this
  // server cannot route them.
  const std::vector<std::string> names = {"plain.txt", "with space.gz", "plus+sign", "tilde~x",
                                          "per%cent",  "ünïcödé.txt",   "a&b=c;d",   "deep/er/x"};
  std::map<std::string, std::string> content;
  for (size_t i = 0; i < names.size(); ++i) {
    // Each body has its own length, from 1000 bytes for the first key to 6439 for the eighth, and
    // its own seed, so two objects swapped by a key mix-up would not compare equal.
    std::string body = testutil::randomBytes(1000 + i * 777, static_cast<unsigned>(i));
    fs::path local = dir_ / ("in" + std::to_string(i));
    testutil::writeFile(local, body);
    std::string key = prefix_ + names[i];
    Error up = p->Upload(local.string(), key);
    ASSERT_FALSE(up) << key << ": " << up.message();
    content[key] = body;
  }
  for (const auto& [key, body] : content) {
    // The same destination for every key: the first download has to create the nested folders, the
    // later ones have to replace the file already there.
    fs::path out = dir_ / "out" / "nested" / "file";
    Error err = p->Download(key, out.string());
    ASSERT_FALSE(err) << key << ": " << err.message();
    EXPECT_TRUE(testutil::readFile(out) == body) << key;
  }

  auto listed = p->List(prefix_);
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  // Compared as sets, because the order of the listing is not what is tested.
  std::set<std::string> keys(listed->begin(), listed->end());
  std::set<std::string> want;
  for (const auto& [key, body] : content) want.insert(key);
  EXPECT_EQ(keys, want);

  for (const auto& key : want) ASSERT_FALSE(p->Delete(key)) << key;
  listed = p->List(prefix_);
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty());
  // A prefix that was never used lists as an empty success, just like one whose objects were all
  // deleted.
  auto none = p->List(prefix_ + "nothing-here/");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(S3StoreTest, ListingFollowsContinuationTokens) {
  auto& s3 = S3Emulator::shared();
  ORVANE_REQUIRE_S3_EMULATOR(s3);
  auto p = provider();
  Requests requests;
  requests.attach(*p);
  // More keys than the server puts on one page (1,000).
  fs::path local = dir_ / "tiny";
  testutil::writeFile(local, "x");
  constexpr int kKeys = 1010;
  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      // The shared counter hands each index to one worker. Each of the four stops at its first
      // index past the end, so the counter finishes at 1014.
      for (int i = next++; i < kKeys; i = next++) {
        // Failures are counted and asserted after the join, since an ASSERT inside a worker would
        // only leave the lambda.
        if (p->Upload(local.string(), prefix_ + "k" + std::to_string(i))) ++failures;
      }
    });
  }
  for (auto& t : workers) t.join();
  ASSERT_EQ(failures.load(), 0);
  auto listed = p->List(prefix_);
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  // The set shows that no key is missing, and the plain size below that none came back twice, as
  // could happen where one page meets the next.
  EXPECT_EQ(std::set<std::string>(listed->begin(), listed->end()).size(), size_t{kKeys});
  EXPECT_EQ(listed->size(), size_t{kKeys});
  EXPECT_GE(requests.counts()["GET"], 2);  // at least two pages
}

TEST_F(S3StoreTest, OneRequestUpToTheLimitPartsBeyondIt) {
  auto& s3 = S3Emulator::shared();
  ORVANE_REQUIRE_S3_EMULATOR(s3);
  auto p = provider();
  Requests requests;
  requests.attach(*p);

  fs::path at = dir_ / "at-limit", over = dir_ / "over-limit";
  testutil::writeSizedFile(at, kSinglePutLimit, 1);
  ASSERT_FALSE(p->Upload(at.string(), prefix_ + "at"));
  // The limit itself still fits one request. Comparing the whole map also rules out requests of
  // any other kind.
  EXPECT_EQ(requests.counts(), (std::map<std::string, int>{{"PUT", 1}}));
  fs::remove(at);

  requests.seen.clear();
  testutil::writeSizedFile(over, kSinglePutLimit + 1, 2);
  Error err = p->Upload(over.string(), prefix_ + "over");
  ASSERT_FALSE(err) << err.message();
  auto counts = requests.counts();
  EXPECT_EQ(counts["POST uploads"], 1);
  EXPECT_EQ(counts["PUT part"], 21);  // 20 parts of 5 MiB and one byte
  EXPECT_EQ(counts["POST complete"], 1);
  EXPECT_EQ(counts["PUT"], 0);

  fs::path back = dir_ / "back";
  ASSERT_FALSE(p->Download(prefix_ + "over", back.string()));
  EXPECT_EQ(fs::file_size(back), static_cast<uintmax_t>(kSinglePutLimit + 1));
  // Compared block by block, so two files of over 100 MiB need not be held in memory.
  EXPECT_TRUE(sameContent(over, back));
}

TEST_F(S3StoreTest, CancelledMultipartUploadLeavesNoObject) {
  auto& s3 = S3Emulator::shared();
  ORVANE_REQUIRE_S3_EMULATOR(s3);
  auto p = provider();
  Requests requests;
  requests.attach(*p);
  fs::path big = dir_ / "big";
  // 120 MiB make 24 parts, which leaves plenty still to send when the cancel arrives after the
  // first.
  testutil::writeSizedFile(big, kSinglePutLimit + (int64_t{20} << 20), 3);

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    // Once the first part is under way.
    for (int i = 0; i < 2000 && requests.counts()["PUT part"] == 0; ++i) {
      // After 2000 rounds, some 10 seconds, the cancel is sent anyway, so the thread ends even if
      // no part is ever seen.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancel();
  });
  Error err = p->UploadContext(ctx, big.string(), prefix_ + "cancelled");
  // Joined before the first ASSERT: returning from the test with the thread still joinable would
  // terminate the process.
  canceller.join();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("failed to upload file to s3 with multipart upload: "),
            std::string::npos)
      << err.message();
  EXPECT_NE(err.message().find("context canceled"), std::string::npos) << err.message();
  // S3 makes an object out of uploaded parts only on the completing request, so without one the
  // listing below has to be empty.
  EXPECT_EQ(requests.counts()["POST complete"], 0);
  auto listed = p->List(prefix_);
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty());
}

TEST_F(S3StoreTest, FailuresCarryTheStoresMessage) {
  auto& s3 = S3Emulator::shared();
  ORVANE_REQUIRE_S3_EMULATOR(s3);
  fs::path local = dir_ / "f";
  testutil::writeFile(local, "data");

  // prefix has to begin the error message, while contains may stand anywhere in it.
  struct Case {
    const char* name;
    std::function<Error()> run;
    const char* prefix;
    const char* contains;
  };
  auto good = provider();
  auto noBucket = provider("no-such-bucket-here");
  auto badKey = provider(S3Emulator::kBucket, "WRONGKEY");
  fs::path missingLocal = dir_ / "missing";
  fs::path notCreated = dir_ / "sub" / "never";
  // The lambdas only run in the loop further down, so the cases may refer to an object that is
  // uploaded after this table is built.
  std::vector<Case> cases = {
      {"missing bucket", [&] { return noBucket->Upload(local.string(), "k"); },
       "failed to upload file to s3: PutObject: status 404: NoSuchBucket", ""},
      {"wrong access key", [&] { return badKey->Upload(local.string(), "k"); },
       "failed to upload file to s3: PutObject: status 403", ""},
      {"missing object", [&] { return good->Download(prefix_ + "absent", notCreated.string()); },
       "failed to get s3 object: GetObject: status 404: NoSuchKey", ""},
      {"missing local file", [&] { return good->Upload(missingLocal.string(), "k"); },
       "failed to open source file: ", "missing"},
      {"a file where the destination folder goes",
       [&] { return good->Download(prefix_ + "present", (local / "sub" / "x").string()); },
       "failed to create destination directory: ", "mkdir"},
      {"a folder where the destination file goes",
       [&] { return good->Download(prefix_ + "present", dir_.string()); },
       "failed to create local destination file: ", "create"},
  };
  // The two destination cases need an object that exists, so that the local path is what fails and
  // not the lookup in the store.
  ASSERT_FALSE(good->Upload(local.string(), prefix_ + "present"));
  for (const auto& c : cases) {
    Error err = c.run();
    ASSERT_TRUE(err) << c.name;
    // rfind with position 0 matches at the start of the message only.
    EXPECT_EQ(err.message().rfind(c.prefix, 0), 0u) << c.name << ": " << err.message();
    EXPECT_NE(err.message().find(c.contains), std::string::npos) << c.name << ": " << err.message();
  }
  // A download that failed at the store leaves nothing behind.
  EXPECT_FALSE(fs::exists(notCreated.parent_path()));
}

TEST_F(S3StoreTest, UnreachableStoreFailsAfterRetries) {
  // A port nothing listens on (the emulator is not needed).
  S3Provider p("bucket", "us-east-1", "http://127.0.0.1:9", "AKID", "SECRET");
  http::ClientOptions o;
  // Two attempts take the code through one retry while the test stays short.
  o.retry.maxAttempts = 2;
  o.retry.baseDelay = std::chrono::milliseconds(1);
  p.setClientOptions(o);
  auto listed = p.List("");
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().message().rfind("failed to list s3 objects: ", 0), 0u)
      << listed.error().message();
  EXPECT_NE(listed.error().message().find("127.0.0.1"), std::string::npos);
  // The message may name the address that failed but must not repeat the secret key.
  EXPECT_EQ(listed.error().message().find("SECRET"), std::string::npos);
}

TEST_F(S3StoreTest, ListingFindsManifestsWithoutGoingThroughStoredFiles) {
  // A bucket of its own: listing reads "snapshots" at the bucket's root.
  static S3Emulator own("orvane-listing");
  ORVANE_REQUIRE_S3_EMULATOR(own);
  auto p = std::make_shared<S3Provider>("orvane-listing", S3Emulator::kRegion, own.endpoint(),
                                        S3Emulator::kAccessKey, S3Emulator::kSecretKey);
  testutil::putListingStore([&](const std::string& key, const std::string& text) {
    fs::path local = dir_ / "put";
    // One scratch file serves all objects, because each upload has returned before the next text
    // is written.
    testutil::writeFile(local, text);
    ASSERT_FALSE(p->Upload(local.string(), key)) << key;
  });

  // With a delimiter S3 folds keys that contain it after the prefix into one entry, so the files
  // stored under a snapshot are not listed one by one.
  auto listed = p->ListDelimited("snapshots", "/files/");
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  EXPECT_EQ(testutil::listedObjects(*listed), testutil::storeManifests());

  const std::string answer = testutil::uncachedListing(p, 3);
  snapshot::ManifestCache cache(dir_.string(), (dir_ / "cache").string());
  // The first round fills the cache and the second is answered from it; both have to give the
  // uncached answer.
  EXPECT_EQ(testutil::cachedListing(p, cache), answer);
  EXPECT_EQ(testutil::cachedListing(p, cache), answer);
  EXPECT_EQ(cache.hits(), 3 + 3);  // the listing and the texts of the second round
}

}  // namespace
}  // namespace orvane::s3
