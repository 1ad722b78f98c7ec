// The S3 provider's uploads that report the SHA-256 of what they stored.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/hex.h"
#include "platform/crypto.h"
#include "platform/platform.h"
#include "storage/s3/s3_client.h"
#include "storage/s3/s3_provider.h"
#include "testutil/files.h"
#include "testutil/s3_emulator.h"

namespace orvane::s3 {
namespace {

namespace fs = std::filesystem;
using testutil::S3Emulator;

// One request and parts alike: the digest is the content's, and the object
// reads back as the file (the parts are hashed in order while several are
// in flight).
TEST(S3Digest, UploadDigestIsTheStoredContentsHash) {
  auto& s3 = S3Emulator::shared();
  ORVANE_REQUIRE_S3_EMULATOR(s3);
  fs::path dir = platform::uniqueTempName("", "orvane-s3digest-*");
  fs::create_directories(dir);
  S3Provider p(S3Emulator::kBucket, S3Emulator::kRegion, s3.endpoint(), S3Emulator::kAccessKey,
               S3Emulator::kSecretKey);
  const std::string prefix = "t-" + dir.filename().string() + "/";
  for (int64_t size : {int64_t{0}, int64_t{5}, kSinglePutLimit + 1}) {
    SCOPED_TRACE(size);
    fs::path file = dir / "source";
    testutil::writeSizedFile(file, size, static_cast<unsigned>(size % 97));
    auto want = platform::sha256File(file.string());
    ASSERT_TRUE(want.ok());
    std::string key = prefix + std::to_string(size);
    auto got = p.UploadDigest(Context::Background(), file.string(), key);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, hexEncode(*want));
    fs::path back = dir / "back";
    ASSERT_FALSE(p.Download(key, back.string()));
    auto read = platform::sha256File(back.string());
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(hexEncode(*read), *got);
    fs::remove(file);
    fs::remove(back);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace orvane::s3
