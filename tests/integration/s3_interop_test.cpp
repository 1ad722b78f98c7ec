// The S3 provider and an independent S3 client (the AWS SDK for JavaScript,
// tests/fakes/s3client) reading each other's objects on the local S3
// server: multipart uploads beyond the single-PUT limit in both directions,
// and keys that need encoding.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>

#include "core/hex.h"
#include "platform/crypto.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "storage/s3/s3_client.h"
#include "storage/s3/s3_provider.h"
#include "testutil/files.h"
#include "testutil/s3_emulator.h"

namespace orvane::s3 {
namespace {

namespace fs = std::filesystem;
using testutil::S3Emulator;

// 150 MiB and an odd tail: 31 parts of the provider's and of the SDK's
// default size, the last one short.
constexpr int64_t kLargeSize = (int64_t{150} << 20) + 333;

// The SDK client script and node to run it.
class ReferenceClient {
 public:
  ReferenceClient() {
    if (std::string(platform::platformName()) == "windows") {
      problem_ = "the reference S3 client runs on POSIX hosts only";
      return;
    }
    auto node = platform::lookPath("node");
    if (!node.ok()) {
      problem_ = "node is not installed: " + node.error().message();
      return;
    }
    const fs::path dir = ORVANE_S3_CLIENT_DIR;
    if (!fs::exists(dir / "node_modules" / "@aws-sdk" / "lib-storage")) {
      problem_ = "the reference S3 client is not installed: run scripts/install-deps.sh";
      return;
    }
    node_ = *node;
    script_ = (dir / "s3.js").string();
  }

  bool available() const { return !node_.empty(); }
  const std::string& problem() const { return problem_; }

  // Runs one command of s3.js against the emulator's bucket; its stdout, or
  // a failure with its stderr.
  ::testing::AssertionResult run(const std::vector<std::string>& args, std::string* out) const {
    std::vector<std::string> argv = {node_,          script_,
                                     "--endpoint",   S3Emulator::shared().endpoint(),
                                     "--bucket",     S3Emulator::kBucket,
                                     "--region",     S3Emulator::kRegion,
                                     "--access-key", S3Emulator::kAccessKey,
                                     "--secret-key", S3Emulator::kSecretKey};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = platform::runProcess(argv, {});
    if (!r.ok()) return ::testing::AssertionFailure() << r.error().message();
    if (r->exit_code != 0) {
      return ::testing::AssertionFailure()
             << "s3.js " << args.front() << " exited " << r->exit_code << ": " << r->err;
    }
    if (out != nullptr) *out = r->out;
    return ::testing::AssertionSuccess();
  }

 private:
  std::string node_;
  std::string script_;
  std::string problem_;
};

// Skips where node cannot run the client (wine) or a developer has not
// installed it; on CI (CI set) a missing client fails the test instead.
#define ORVANE_REQUIRE_REFERENCE_CLIENT(client)                                               \
  do {                                                                                        \
    if (!(client).available()) {                                                              \
      const char* ci = std::getenv("CI");                                                     \
      bool onCI =                                                                             \
          ci != nullptr && *ci != '\0' && std::string(platform::platformName()) != "windows"; \
      if (!onCI) GTEST_SKIP() << (client).problem();                                          \
      FAIL() << (client).problem();                                                           \
    }                                                                                         \
  } while (false)

// Writes `size` pseudo-random bytes (no two MiB alike, so parts sent in the
// wrong order or twice change the content) and returns their SHA-256,
// without holding the file in memory.
std::string writeHashedFile(const fs::path& p, int64_t size, uint64_t seed) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  std::mt19937_64 gen(seed);
  platform::Sha256 h;
  std::string block(size_t{1} << 20, '\0');
  for (int64_t left = size; left > 0;) {
    for (size_t i = 0; i < block.size(); i += sizeof(uint64_t)) {
      uint64_t v = gen();
      std::memcpy(block.data() + i, &v, sizeof v);
    }
    auto n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(block.size())));
    out.write(block.data(), static_cast<std::streamsize>(n));
    h.Update(block.data(), n);
    left -= static_cast<int64_t>(n);
  }
  return out ? hexEncode(h.Final()) : std::string("write failed");
}

// "<sha256 hex> <size>" of a local file, read in blocks.
std::string hashOfFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  platform::Sha256 h;
  std::string block(size_t{1} << 20, '\0');
  int64_t size = 0;
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
    h.Update(block.data(), static_cast<size_t>(in.gcount()));
    size += in.gcount();
  }
  return hexEncode(h.Final()) + " " + std::to_string(size);
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

class S3InteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = platform::uniqueTempName("", "orvane-s3-interop-*");
    fs::create_directories(dir_);
    // A prefix of its own per test: the server is shared by the binary.
    prefix_ = "interop-" + dir_.filename().string() + "/";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::unique_ptr<S3Provider> provider() {
    auto p = std::make_unique<S3Provider>(S3Emulator::kBucket, S3Emulator::kRegion,
                                          S3Emulator::shared().endpoint(), S3Emulator::kAccessKey,
                                          S3Emulator::kSecretKey);
    http::ClientOptions o;
    o.retry.baseDelay = std::chrono::milliseconds(10);
    p->setClientOptions(o);
    return p;
  }

  ReferenceClient sdk_;
  fs::path dir_;
  std::string prefix_;
};

TEST_F(S3InteropTest, ProviderMultipartUploadReadsBackIdenticalThroughTheSdk) {
  auto& s3 = S3Emulator::shared();
  ORVANE_REQUIRE_S3_EMULATOR(s3);
  ORVANE_REQUIRE_REFERENCE_CLIENT(sdk_);
  auto p = provider();
  auto client = p->getClient();
  ASSERT_TRUE(client.ok()) << client.error().message();
  std::mutex mu;
  std::map<std::string, int> calls;
  (*client)->setObserver([&](const http::Request& r) {
    std::lock_guard<std::mutex> lock(mu);
    std::string what = r.method;
    if (r.url.find("?uploads") != std::string::npos) what += " uploads";
    if (r.url.find("?partNumber=") != std::string::npos) what += " part";
    ++calls[what];
  });

  const fs::path local = dir_ / "large.bin";
  const std::string sha = writeHashedFile(local, kLargeSize, 150);
  const std::string key = prefix_ + "by provider/large.bin";
  Error err = p->Upload(local.string(), key);
  ASSERT_FALSE(err) << err.message();
  fs::remove(local);
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(calls["POST uploads"], 1);
    EXPECT_EQ(calls["PUT part"], 31);
    EXPECT_EQ(calls["PUT"], 0);  // no single PUT of the whole file
  }

  std::string theirs;
  ASSERT_TRUE(sdk_.run({"sha256", key}, &theirs));
  EXPECT_EQ(trimmed(theirs), sha + " " + std::to_string(kLargeSize));
}

TEST_F(S3InteropTest, SdkMultipartUploadDownloadsIdenticalThroughTheProvider) {
  auto& s3 = S3Emulator::shared();
  ORVANE_REQUIRE_S3_EMULATOR(s3);
  ORVANE_REQUIRE_REFERENCE_CLIENT(sdk_);
  const fs::path local = dir_ / "large.bin";
  const std::string sha = writeHashedFile(local, kLargeSize, 151);
  const std::string key = prefix_ + "by sdk/large.bin";
  // The SDK's multipart manager with its default part size (5 MiB).
  ASSERT_TRUE(sdk_.run({"mput", local.string(), key}, nullptr));
  fs::remove(local);

  auto p = provider();
  const fs::path back = dir_ / "restored" / "deeper" / "large.bin";
  Error err = p->Download(key, back.string());
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(hashOfFile(back), sha + " " + std::to_string(kLargeSize));
}

// Keys that need percent-encoding, written by one client, arrive under the
// same name for the other.
TEST_F(S3InteropTest, KeysCrossBetweenClientsUnchanged) {
  auto& s3 = S3Emulator::shared();
  ORVANE_REQUIRE_S3_EMULATOR(s3);
  ORVANE_REQUIRE_REFERENCE_CLIENT(sdk_);
  const std::vector<std::string> names = {"with space.txt", "plus+sign", "ünïcödé/日本.bin",
                                          "a&b=c;d,e",      "tilde~x",   "per%cent(1)"};
  auto p = provider();

  // Provider writes, SDK lists.
  std::set<std::string> ours;
  for (size_t i = 0; i < names.size(); ++i) {
    fs::path f = dir_ / ("ours" + std::to_string(i));
    testutil::writeFile(f, "ours " + names[i]);
    std::string key = prefix_ + "ours/" + names[i];
    ASSERT_FALSE(p->Upload(f.string(), key)) << key;
    ours.insert(key);
  }
  std::string listed;
  ASSERT_TRUE(sdk_.run({"list", prefix_ + "ours/"}, &listed));
  std::set<std::string> seen;
  std::istringstream lines(listed);
  for (std::string line; std::getline(lines, line);) seen.insert(line);
  EXPECT_EQ(seen, ours);

  // SDK writes, provider lists and downloads.
  std::set<std::string> theirs;
  for (size_t i = 0; i < names.size(); ++i) {
    fs::path f = dir_ / ("theirs" + std::to_string(i));
    testutil::writeFile(f, "theirs " + names[i]);
    std::string key = prefix_ + "theirs/" + names[i];
    ASSERT_TRUE(sdk_.run({"put", f.string(), key}, nullptr)) << key;
    theirs.insert(key);
  }
  auto keys = p->List(prefix_ + "theirs/");
  ASSERT_TRUE(keys.ok()) << keys.error().message();
  EXPECT_EQ(std::set<std::string>(keys->begin(), keys->end()), theirs);
  for (size_t i = 0; i < names.size(); ++i) {
    fs::path out = dir_ / "down" / std::to_string(i);
    Error err = p->Download(prefix_ + "theirs/" + names[i], out.string());
    ASSERT_FALSE(err) << names[i] << ": " << err.message();
    EXPECT_EQ(testutil::readFile(out), "theirs " + names[i]);
  }
}

}  // namespace
}  // namespace orvane::s3
