#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/hex.h"
#include "platform/platform.h"

namespace orvane::platform {
namespace {

TEST(Sha256Test, KnownVectorsOneShotAndIncremental) {
  struct Case {
    std::string data;
    const char* hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hexEncode(sha256(c.data)), c.hex) << c.data;
    Sha256 h;
    for (char ch : c.data) h.Update(&ch, 1);
    EXPECT_EQ(hexEncode(h.Final()), c.hex) << c.data;
  }
}

TEST(HmacSha256Test, Rfc4231AndEmptyKey) {
  struct Case {
    std::string key;
    std::string data;
    const char* hex;
  };
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hexEncode(hmacSha256(c.key, c.data)), c.hex) << c.data;
    HmacSha256 h(c.key);
    h.Update(c.data.substr(0, c.data.size() / 2));
    h.Update(c.data.substr(c.data.size() / 2));
    EXPECT_EQ(hexEncode(h.Final()), c.hex) << c.data;
  }
}

TEST(RandomBytesTest, FillsRequestedLength) {
  auto a = randomBytes(32);
  auto b = randomBytes(32);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(randomBytes(0)->empty());
}

TEST(Sha256FileTest, HashesWholeFileAcrossBlocks) {
  auto dir = uniqueTempName("", "orvane-crypto-test-*");
  std::filesystem::create_directories(dir);
  // Spans several 64 KiB blocks and ends mid-block.
  std::string content;
  for (int i = 0; content.size() < 200000; ++i) content += std::to_string(i) + ",";
  auto file = dir / "data.bin";
  std::ofstream(file, std::ios::binary) << content;

  auto got = sha256File(file.string());
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, sha256(content));

  auto missing = sha256File((dir / "missing").string());
  ASSERT_FALSE(missing.ok());
#ifndef _WIN32
  EXPECT_EQ(missing.error().message(),
            "open " + (dir / "missing").string() + ": no such file or directory");
#endif
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvane::platform
