/*
 * Checks how a chain of storage providers shares out each operation: downloads try the providers
 * in turn, listing and uploading stay with the first, and deletes go to all of them. The fixture
 * builds a chain of two real local folders, so tests prepare a situation by writing files straight
 * into one folder and then look at both. Log lines are captured through a test sink, because
 * falling back and partial failure are reported there as well as in the returned error. An Error
 * tests true when it holds a failure, so ASSERT_FALSE on a call means that it succeeded.
 */
#include "storage/fallback_provider.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "log/log.h"
#include "platform/platform.h"
#include "storage/local_provider.h"
#include "testutil/files.h"

namespace orvane::storage {
namespace {

namespace fs = std::filesystem;
using testutil::readFile;
using testutil::writeFile;
using Keys = std::vector<std::string>;

// A local folder behind the four basic operations only (no UploadContext).
class PlainProvider : public BackupProvider {
 public:
  // Forwarding to a member instead of deriving from LocalProvider is what hides the context-aware
  // upload from the chain.
  explicit PlainProvider(std::string base) : inner_(std::move(base)) {}
  Error Delete(const std::string& r) override { return inner_.Delete(r); }
  Error Download(const std::string& r, const std::string& l) override {
    return inner_.Download(r, l);
  }
  Result<Keys> List(const std::string& p) override { return inner_.List(p); }
  Error Upload(const std::string& l, const std::string& r) override { return inner_.Upload(l, r); }

 private:
  LocalProvider inner_;
};

// A vault folder first and a primary folder second, with captured log lines.
class FallbackProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // weakly_canonical resolves links in the part of the path that exists and accepts a tail that
    // does not.
    root_ = fs::weakly_canonical(platform::uniqueTempName("", "orvane-fallback-test-*"));
    vault_ = root_ / "vault";
    primary_ = root_ / "primary";
    chain_ = std::make_unique<FallbackProvider>(
        std::vector<ProviderPtr>{std::make_shared<LocalProvider>(vault_.string()),
                                 std::make_shared<LocalProvider>(primary_.string())});
    // The sink captures this and copies each line, since a string_view does not own its text. It
    // must be removed before the fixture goes away.
    log::SetSinkForTesting([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    // Detaches the sink first, so nothing logged later can reach lines_ after its destruction.
    log::SetSinkForTesting(nullptr);
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing out of
    // TearDown.
    fs::remove_all(root_, ec);
  }

  fs::path root_, vault_, primary_;
  std::unique_ptr<FallbackProvider> chain_;
  std::vector<std::string> lines_;
};

bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

TEST_F(FallbackProviderTest, DownloadTriesProvidersInOrder) {
  writeFile(primary_ / "k", "from primary");
  fs::path out = root_ / "out" / "k";
  // The vault folder has no "k", so index 0 fails and index 1 supplies the file.
  ASSERT_FALSE(chain_->Download("k", out.string()));
  EXPECT_EQ(readFile(out), "from primary");
  // The failure on index 0 is a Debug record, below the sink's minimum.
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_TRUE(contains(lines_[0],
                       "level=INFO msg=\"fallback download succeeded on secondary "
                       "provider\" providerIndex=1 remotePath=k"))
      << lines_[0];

  // Present in the first: no log at all, the second is not consulted.
  lines_.clear();
  writeFile(vault_ / "k", "from vault");
  ASSERT_FALSE(chain_->Download("k", out.string()));
  // The same output path held "from primary" a moment ago, so this also shows that a download
  // replaces an existing file.
  EXPECT_EQ(readFile(out), "from vault");
  EXPECT_TRUE(lines_.empty());
}

TEST_F(FallbackProviderTest, DownloadFailingEverywhereNamesTheLastError) {
  fs::path out = root_ / "out" / "k";
  // Asks the primary folder directly to get the expected text. It is the last in the chain, so its
  // error is the one that the combined message must end with.
  Error last = LocalProvider(primary_.string()).Download("missing", out.string());
  ASSERT_TRUE(last);
  Error err = chain_->Download("missing", out.string());
  EXPECT_EQ(err.message(), "all 2 providers failed to download missing: " + last.message());
}

TEST_F(FallbackProviderTest, ListAndUploadUseTheFirstProviderOnly) {
  writeFile(vault_ / "a", "a");
  writeFile(primary_ / "a", "a");
  writeFile(primary_ / "b", "b");
  // "b" exists only in the second folder and must not appear: the listings are not merged.
  EXPECT_EQ(*chain_->List(""), Keys{"a"});

  writeFile(root_ / "src", "new");
  ASSERT_FALSE(chain_->Upload((root_ / "src").string(), "n"));
  EXPECT_EQ(readFile(vault_ / "n"), "new");
  EXPECT_FALSE(fs::exists(primary_ / "n"));
}

TEST_F(FallbackProviderTest, UploadContextPassesTheContextOrFallsBackToUpload) {
  writeFile(root_ / "src", "x");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before the upload starts, so the result does not depend on timing. The same context
  // is used again for the plain provider below.
  cancel();
  // The first provider takes a context: the cancelled one stops the upload.
  Error err = chain_->UploadContext(ctx, (root_ / "src").string(), "k");
  EXPECT_TRUE(is(err, kErrCanceled)) << err.message();
  EXPECT_FALSE(fs::exists(vault_ / "k"));

  // Without the capability the plain Upload runs and the context is ignored.
  FallbackProvider plain({std::make_shared<PlainProvider>(vault_.string())});
  // With the same cancelled context this upload succeeds, because a plain Upload has no way to
  // receive it.
  EXPECT_FALSE(plain.UploadContext(ctx, (root_ / "src").string(), "k"));
  EXPECT_EQ(readFile(vault_ / "k"), "x");
}

TEST_F(FallbackProviderTest, DeleteGoesToAllAndJoinsFailures) {
  writeFile(vault_ / "k" / "f", "object");     // deleted from the vault...
  writeFile(primary_ / "k" / "f" / "x", "x");  // ...but a full folder in the primary
  Error err = chain_->Delete("k/f");
  // The folder "k" is gone too, not just the object in it: the delete clears the parent folder it
  // leaves empty.
  EXPECT_FALSE(fs::exists(vault_ / "k"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("provider 1: failed to delete backup file: remove ", 0), 0u)
      << err.message();
  // Failures are joined with a newline, so a single one must contain none.
  EXPECT_FALSE(contains(err.message(), "\n"));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_TRUE(contains(lines_[0],
                       "level=WARN msg=\"fallback delete failed on provider\" "
                       "providerIndex=1 error="))
      << lines_[0];

  // Both fail: one line per provider, in order.
  lines_.clear();
  // "k/f" is now a folder with content in the vault as well. The primary still has its own from
  // above, so both deletes fail.
  writeFile(vault_ / "k" / "f" / "x", "x");
  err = chain_->Delete("k/f");
  // The newline separates the two failures: the text before it belongs to provider 0 and the text
  // after it to provider 1.
  auto nl = err.message().find('\n');
  ASSERT_NE(nl, std::string::npos) << err.message();
  EXPECT_EQ(err.message().rfind("provider 0: ", 0), 0u);
  EXPECT_EQ(err.message().substr(nl + 1).rfind("provider 1: ", 0), 0u);
  EXPECT_EQ(lines_.size(), 2u);

  // Missing everywhere is a success.
  EXPECT_FALSE(chain_->Delete("nothing"));
}

TEST(FallbackProviderEmpty, EveryOperationFails) {
  // An empty list is accepted at construction; the error comes from each call.
  FallbackProvider empty({});
  const std::string want = "fallback provider has no configured providers";
  EXPECT_EQ(empty.Upload("a", "b").message(), want);
  EXPECT_EQ(empty.UploadContext(Context::Background(), "a", "b").message(), want);
  EXPECT_EQ(empty.Download("a", "b").message(), want);
  EXPECT_EQ(empty.List("").error().message(), want);
  EXPECT_EQ(empty.Delete("a").message(), want);
}

}  // namespace
}  // namespace orvane::storage
