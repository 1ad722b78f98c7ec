// The B2 provider against the local B2 stand-in (tests/fakes/b2), which
// checks keys, tokens and every SHA-1 and can be told to fail.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "core/hex.h"
#include "platform/crypto.h"
#include "platform/platform.h"
#include "storage/b2/b2_provider.h"
#include "testutil/b2_emulator.h"
#include "testutil/files.h"

namespace orvane::b2 {
namespace {

namespace fs = std::filesystem;
using testutil::B2Emulator;

constexpr int64_t kMiB = int64_t{1} << 20;

std::string sha256Of(const fs::path& p) {
  auto d = platform::sha256File(p.string());
  return d.ok() ? hexEncode(*d) : d.error().message();
}

class B2StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = platform::uniqueTempName("", "orvane-b2-*");
    fs::create_directories(dir_);
    // A prefix of its own per test: the server is shared by the binary.
    prefix_ = "t-" + dir_.filename().string() + "/";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    if (B2Emulator::shared().running()) {
      // No injected failure outlives its test.
      for (const char* op : {"b2_upload_file", "b2_upload_part", "download", "b2_authorize_account",
                             "b2_list_buckets"}) {
        B2Emulator::shared().control("fail", {{"op", op}, {"count", 0}});
      }
      B2Emulator::shared().control("config", {{"lenientBucketNames", false}});
      B2Emulator::shared().control("cut", {{"count", 0}});
    }
  }

  // Small parts and pages so that a few MiB and a few names exercise the
  // large-file calls and the paging.
  static TransferOptions smallTransfers() {
    TransferOptions t;
    t.largeFileThreshold = 6 * kMiB;
    t.partSize = 5 * kMiB;
    t.listPageSize = 3;
    return t;
  }

  std::unique_ptr<B2Provider> provider(std::string bucket = B2Emulator::kBucket,
                                       std::string keyID = "", std::string appKey = "") {
    auto& b2 = B2Emulator::shared();
    if (keyID.empty()) keyID = b2.keyID();
    if (appKey.empty()) appKey = b2.appKey();
    auto p = std::make_unique<B2Provider>(std::move(bucket), keyID, appKey, b2.endpoint());
    http::ClientOptions o;
    o.retry.baseDelay = std::chrono::milliseconds(5);
    p->setClientOptions(o);
    p->setTransferOptions(smallTransfers());
    return p;
  }

  // Calls per operation since the last call of this function.
  std::map<std::string, int> callsSince() {
    Json stats = B2Emulator::shared().control("stats");
    std::map<std::string, int> now, diff;
    for (const auto& [op, n] : stats["calls"].items()) now[op] = n.get<int>();
    for (const auto& [op, n] : now) {
      if (n != last_[op]) diff[op] = n - last_[op];
    }
    last_ = now;
    return diff;
  }

  Json stored(const std::string& name) {
    return B2Emulator::shared().control(
        "object", nullptr,
        "bucket=" + std::string(B2Emulator::kBucket) + "&name=" + percentEncode(name));
  }

  fs::path dir_;
  std::string prefix_;
  std::map<std::string, int> last_;
};

TEST_F(B2StoreTest, ObjectsRoundTripWithAwkwardNamesAndPagedListing) {
  auto& b2 = B2Emulator::shared();
  ORVANE_REQUIRE_B2_EMULATOR(b2);
  auto p = provider();

  const std::vector<std::string> names = {
      "plain.txt",          "with space.gz", "plus+sign", "per%cent",
      "\xC3\xBCnicode.txt", "a&b=c;d?e#f",   "deep/er/x", "empty"};
  std::map<std::string, std::string> content;
  for (size_t i = 0; i < names.size(); ++i) {
    std::string body =
        names[i] == "empty" ? "" : testutil::randomBytes(1000 + i * 777, static_cast<unsigned>(i));
    fs::path local = dir_ / ("in" + std::to_string(i));
    testutil::writeFile(local, body);
    std::string key = prefix_ + names[i];
    Error up = p->Upload(local.string(), key);
    ASSERT_FALSE(up) << key << ": " << up.message();
    content[key] = body;
  }
  for (const auto& [key, body] : content) {
    fs::path out = dir_ / "out" / "nested" / "file";
    Error err = p->Download(key, out.string());
    ASSERT_FALSE(err) << key << ": " << err.message();
    EXPECT_TRUE(testutil::readFile(out) == body) << key;
  }

  callsSince();
  auto listed = p->List(prefix_);
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  std::set<std::string> want;
  for (const auto& [key, body] : content) want.insert(key);
  EXPECT_EQ(std::set<std::string>(listed->begin(), listed->end()), want);
  EXPECT_EQ(listed->size(), want.size()) << "no name twice across pages";
  EXPECT_EQ(callsSince()["b2_list_file_names"], 3);  // 8 names, 3 a page

  for (const auto& key : want) ASSERT_FALSE(p->Delete(key)) << key;
  listed = p->List(prefix_);
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty());
  auto none = p->List(prefix_ + "nothing-here/");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(B2StoreTest, DeleteRemovesEveryVersionOfTheNameAndNoOtherName) {
  auto& b2 = B2Emulator::shared();
  ORVANE_REQUIRE_B2_EMULATOR(b2);
  auto p = provider();
  const std::string name = prefix_ + "v";
  // Five versions span two pages of three; the names that begin with it
  // sort right after it.
  fs::path local = dir_ / "f";
  for (int i = 0; i < 5; ++i) {
    testutil::writeFile(local, "version " + std::to_string(i));
    ASSERT_FALSE(p->Upload(local.string(), name));
  }
  for (const char* other : {"v.txt", "v/inner", "w"}) {
    ASSERT_FALSE(p->Upload(local.string(), prefix_ + other));
  }
  EXPECT_EQ(stored(name)["versions"], 5);

  callsSince();
  Error err = p->Delete(name);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(callsSince()["b2_delete_file_version"], 5);
  EXPECT_EQ(stored(name)["versions"], 0) << "an older version would come back as current";
  fs::path out = dir_ / "out";
  EXPECT_TRUE(p->Download(name, out.string())) << "nothing of the name is left";
  for (const char* other : {"v.txt", "v/inner", "w"}) {
    EXPECT_EQ(stored(prefix_ + other)["versions"], 1) << other;
  }

  err = p->Delete(name);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "failed to delete b2 object: b2 file \"" + name + "\" not found");
}

TEST_F(B2StoreTest, LargeFileGoesInPartsWithRetriesAndReadsBackIdentical) {
  auto& b2 = B2Emulator::shared();
  ORVANE_REQUIRE_B2_EMULATOR(b2);
  auto p = provider();
  fs::path big = dir_ / "big";
  testutil::writeSizedFile(big, 3 * 5 * kMiB + 123, 7);  // four parts, the last of 123 bytes
  fs::path atLimit = dir_ / "at-limit";
  testutil::writeSizedFile(atLimit, smallTransfers().largeFileThreshold, 8);

  callsSince();
  ASSERT_FALSE(p->Upload(atLimit.string(), prefix_ + "at-limit"));
  auto calls = callsSince();
  EXPECT_EQ(calls["b2_upload_file"], 1);
  EXPECT_EQ(calls["b2_start_large_file"], 0);

  // One part fails on the service side: it is sent again to a new part URL.
  b2.control("fail", {{"op", "b2_upload_part"}, {"status", 503}, {"count", 1}});
  Error err = p->Upload(big.string(), prefix_ + "big");
  ASSERT_FALSE(err) << err.message();
  calls = callsSince();
  EXPECT_EQ(calls["b2_start_large_file"], 1);
  EXPECT_EQ(calls["b2_upload_part"], 5);  // four parts, one of them twice
  EXPECT_EQ(calls["b2_finish_large_file"], 1);
  EXPECT_EQ(calls["b2_upload_file"], 0);
  EXPECT_GE(calls["b2_get_upload_part_url"], 2);
  EXPECT_LE(calls["b2_get_upload_part_url"], kPartConcurrency + 1) << "one URL per worker";

  // The service's own copy, then ours through a download.
  Json s = stored(prefix_ + "big");
  EXPECT_EQ(s["size"], 3 * 5 * kMiB + 123);
  EXPECT_EQ(s["sha256"], sha256Of(big));
  fs::path back = dir_ / "back";
  ASSERT_FALSE(p->Download(prefix_ + "big", back.string()));
  EXPECT_EQ(sha256Of(back), sha256Of(big));
  EXPECT_EQ(b2.control("stats")["unfinished"], 0);
}

TEST_F(B2StoreTest, CancelledLargeUploadLeavesNothingBehind) {
  auto& b2 = B2Emulator::shared();
  ORVANE_REQUIRE_B2_EMULATOR(b2);
  auto p = provider();
  fs::path big = dir_ / "big";
  testutil::writeSizedFile(big, 12 * 5 * kMiB, 9);
  callsSince();

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    // Once the first part is stored.
    for (int i = 0; i < 4000; ++i) {
      Json stats = b2.control("stats");
      if (stats["calls"].value("b2_upload_part", 0) > last_["b2_upload_part"]) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancel();
  });
  Error err = p->UploadContext(ctx, big.string(), prefix_ + "cancelled");
  canceller.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "failed to upload file to b2: context canceled");
  auto calls = callsSince();
  EXPECT_EQ(calls["b2_finish_large_file"], 0);
  EXPECT_EQ(calls["b2_cancel_large_file"], 1);
  EXPECT_EQ(b2.control("stats")["unfinished"], 0) << "no unfinished large file stays billed";
  auto listed = p->List(prefix_);
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty());
}

TEST_F(B2StoreTest, UploadFailuresGetANewUploadURLOrEndTheUpload) {
  auto& b2 = B2Emulator::shared();
  ORVANE_REQUIRE_B2_EMULATOR(b2);
  auto p = provider();
  fs::path local = dir_ / "f";
  testutil::writeFile(local, "payload");
  ASSERT_FALSE(p->List("").error());  // authorised and bucket found
  const std::string token = (*p->getBucket())->client->account().token;

  struct Case {
    int status;
    const char* code;
    int failures;
    int wantUploads;        // attempts the service saw
    const char* wantError;  // empty: the upload succeeds
  } cases[] = {
      {503, "service_unavailable", 1, 2, ""},
      {429, "too_many_requests", 2, 3, ""},
      {408, "request_timeout", 1, 2, ""},
      {401, "expired_auth_token", 1, 2, ""},
      {503, "service_unavailable", 9, 5,
       "failed to upload file to b2: b2_upload_file: status 503: service_unavailable: injected "
       "failure"},
      {403, "access_denied", 1, 1,
       "failed to upload file to b2: b2_upload_file: status 403: access_denied: injected failure"},
      {400, "bad_request", 1, 1,
       "failed to upload file to b2: b2_upload_file: status 400: bad_request: injected failure"},
  };
  for (const auto& c : cases) {
    b2.control(
        "fail",
        {{"op", "b2_upload_file"}, {"status", c.status}, {"code", c.code}, {"count", c.failures}});
    callsSince();
    Error err = p->Upload(local.string(), prefix_ + "f");
    b2.control("fail", {{"op", "b2_upload_file"}, {"count", 0}});
    auto calls = callsSince();
    EXPECT_EQ(calls["b2_upload_file"], c.wantUploads) << c.status;
    // Every attempt went to a URL of its own.
    EXPECT_EQ(calls["b2_get_upload_url"], c.wantUploads) << c.status;
    EXPECT_EQ(err.message(), c.wantError) << c.status;
    EXPECT_EQ(err.message().find(token), std::string::npos);
  }
}

TEST_F(B2StoreTest, ExpiredTokensAreRenewedOnceAndTheCallRepeated) {
  auto& b2 = B2Emulator::shared();
  ORVANE_REQUIRE_B2_EMULATOR(b2);
  auto p = provider();
  fs::path local = dir_ / "f";
  testutil::writeFile(local, "content");
  ASSERT_FALSE(p->Upload(local.string(), prefix_ + "f"));

  fs::path out = dir_ / "out";
  struct Case {
    const char* name;
    std::function<Error()> run;
  } cases[] = {
      {"upload", [&] { return p->Upload(local.string(), prefix_ + "g"); }},
      {"list", [&] { return p->List(prefix_).error(); }},
      {"download", [&] { return p->Download(prefix_ + "f", out.string()); }},
      {"delete", [&] { return p->Delete(prefix_ + "g"); }},
  };
  for (const auto& c : cases) {
    b2.control("expire", Json::object());
    callsSince();
    Error err = c.run();
    EXPECT_FALSE(err) << c.name << ": " << err.message();
    EXPECT_EQ(callsSince()["b2_authorize_account"], 1) << c.name;
  }
  EXPECT_EQ(testutil::readFile(out), "content");

  // A renewal that fails ends the call with the service's answer.
  b2.control("expire", Json::object());
  b2.control("fail", {{"op", "b2_authorize_account"}, {"status", 401}, {"code", "unauthorized"}});
  auto listed = p->List(prefix_);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().message(),
            "failed to list b2 objects: b2_authorize_account: status 401: unauthorized: injected "
            "failure");
}

TEST_F(B2StoreTest, DownloadsRetryACutShortBodyAndLeaveAnEmptyFileForAMissingObject) {
  auto& b2 = B2Emulator::shared();
  ORVANE_REQUIRE_B2_EMULATOR(b2);
  auto p = provider();
  fs::path local = dir_ / "f";
  std::string body = testutil::randomBytes(200000, 3);
  testutil::writeFile(local, body);
  ASSERT_FALSE(p->Upload(local.string(), prefix_ + "f"));

  b2.control("cut", {{"count", 1}});
  callsSince();
  fs::path out = dir_ / "a" / "b" / "out";
  Error err = p->Download(prefix_ + "f", out.string());
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(callsSince()["download"], 2);
  EXPECT_TRUE(testutil::readFile(out) == body);

  b2.control("fail", {{"op", "download"}, {"status", 503}, {"count", 2}});
  fs::path again = dir_ / "again";
  ASSERT_FALSE(p->Download(prefix_ + "f", again.string()));
  EXPECT_TRUE(testutil::readFile(again) == body);

  fs::path missing = dir_ / "new" / "missing";
  err = p->Download(prefix_ + "absent", missing.string());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "failed to download file from b2: b2_download_file_by_name: status 404: not_found: "
            "File with such name does not exist.");
  ASSERT_TRUE(fs::exists(missing));
  EXPECT_EQ(fs::file_size(missing), 0u);

  // The local side's own failures keep their texts.
  err = p->Download(prefix_ + "f", (local / "sub" / "x").string());
  EXPECT_EQ(err.message().rfind("failed to create destination directory: ", 0), 0u)
      << err.message();
  err = p->Download(prefix_ + "f", dir_.string());
  EXPECT_EQ(err.message().rfind("failed to create local destination file: ", 0), 0u)
      << err.message();
  err = p->Upload((dir_ / "nope").string(), prefix_ + "x");
  EXPECT_EQ(err.message().rfind("failed to open source file: ", 0), 0u) << err.message();
}

TEST_F(B2StoreTest, KeysAndBucketNamesAreCheckedByTheService) {
  auto& b2 = B2Emulator::shared();
  ORVANE_REQUIRE_B2_EMULATOR(b2);
  fs::path local = dir_ / "f";
  testutil::writeFile(local, "data");

  // A wrong key is refused once, without retries, and never quoted.
  const std::string wrongKey = "K000thisIsNotTheRightKey";
  auto wrong = provider(B2Emulator::kBucket, "", wrongKey);
  callsSince();
  Error err = wrong->Upload(local.string(), prefix_ + "f");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "failed to create b2 client: b2_authorize_account: status 401: unauthorized: Invalid "
            "accountId or applicationKeyId");
  EXPECT_EQ(callsSince()["b2_authorize_account"], 1);
  EXPECT_EQ(err.message().find(wrongKey), std::string::npos);
  EXPECT_EQ(err.message().find(b2.appKey()), std::string::npos);

  // Only the exact name counts, even when the service matches loosely; the
  // next call looks again with a new authorisation.
  b2.control("config", {{"lenientBucketNames", true}});
  auto upper = provider("ORVANE-B2-TEST");
  err = upper->Upload(local.string(), prefix_ + "f");
  EXPECT_EQ(err.message(), "b2 bucket \"ORVANE-B2-TEST\" not found");
  auto listed = upper->List("");
  EXPECT_EQ(listed.error().message(), "b2 bucket \"ORVANE-B2-TEST\" not found");
  auto calls = callsSince();
  EXPECT_EQ(calls["b2_authorize_account"], 2);
  EXPECT_EQ(calls["b2_list_buckets"], 2);

  // A key restricted to one bucket finds it by name and works with it ...
  auto restricted = provider(B2Emulator::kBucket, b2.restrictedKeyID(), b2.restrictedAppKey());
  ASSERT_FALSE(restricted->Upload(local.string(), prefix_ + "r")) << "restricted key";
  listed = restricted->List(prefix_);
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  EXPECT_EQ(*listed, std::vector<std::string>{prefix_ + "r"});
  ASSERT_FALSE(restricted->Delete(prefix_ + "r"));
  // ... and the service refuses it any other.
  auto elsewhere = provider(B2Emulator::kOtherBucket, b2.restrictedKeyID(), b2.restrictedAppKey());
  err = elsewhere->Delete("x");
  EXPECT_EQ(err.message().rfind("failed to list b2 buckets: b2_list_buckets: status 401: "
                                "unauthorized",
                                0),
            0u)
      << err.message();
  EXPECT_EQ(err.message().find(b2.restrictedAppKey()), std::string::npos);
}

TEST_F(B2StoreTest, ConcurrentFirstCallsFindTheBucketOnce) {
  auto& b2 = B2Emulator::shared();
  ORVANE_REQUIRE_B2_EMULATOR(b2);
  auto p = provider();
  callsSince();
  std::vector<std::shared_ptr<const Bucket>> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      auto b = p->getBucket();
      if (b.ok()) got[i] = *b;
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(got[0]);
  for (const auto& b : got) EXPECT_EQ(b, got[0]);
  auto calls = callsSince();
  EXPECT_EQ(calls["b2_authorize_account"], 1);
  EXPECT_EQ(calls["b2_list_buckets"], 1);
}

TEST_F(B2StoreTest, UnreachableServiceFailsAfterRetriesWithoutTheKey) {
  // A port nothing listens on (the stand-in is not needed).
  B2Provider p("bucket", "keyid", "K000secretAppKey", "http://127.0.0.1:9");
  http::ClientOptions o;
  o.retry.maxAttempts = 2;
  o.retry.baseDelay = std::chrono::milliseconds(1);
  p.setClientOptions(o);
  auto listed = p.List("");
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().message().rfind("failed to create b2 client: http: GET "
                                           "http://127.0.0.1:9/b2api/v2/b2_authorize_account: ",
                                           0),
            0u)
      << listed.error().message();
  EXPECT_EQ(listed.error().message().find("K000secretAppKey"), std::string::npos);
}

}  // namespace
}  // namespace orvane::b2
