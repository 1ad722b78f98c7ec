#include "snapshot/listing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"
#include "snapshot/store.h"
#include "storage/local_provider.h"
#include "testutil/counting_provider.h"
#include "testutil/files.h"

namespace orvane::snapshot {
namespace {

namespace fs = std::filesystem;

class ListingCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ =
        fs::path(::testing::TempDir()) /
        ("listing-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(base_);
    fs::create_directories(base_ / "store");
    local_ = std::make_shared<storage::LocalProvider>((base_ / "store").string());
    counting_ = std::make_shared<testutil::SizedCountingProvider>(local_);
    cache_ = std::make_unique<ManifestCache>(base_.string(), (base_ / "cache").string());
  }
  void TearDown() override { fs::remove_all(base_); }

  fs::path manifestPath(const std::string& id) const {
    return base_ / "store" / "snapshots" / id / "manifest.json";
  }

  // A manifest written straight into the store: its text is not the one
  // listing shows (extra keys, upper-case digests, a null entry).
  void putManifest(const std::string& id, int seconds, int files, const std::string& base = "") {
    std::string text = R"({"id":")" + id + R"(","timestamp":")" +
                       formatManifestTimeUTC(SysTime(std::chrono::seconds(1700000000 + seconds))) +
                       R"(","kind":"full","files":)";
    if (files == 0) {
      text += "null";
    } else {
      text += "[";
      for (int i = 0; i < files; ++i) {
        text += (i ? "," : "") + std::string(R"({"sourcePath":"C:\\d\\<f)") + std::to_string(i) +
                R"(>","backupPath":"snapshots/)" + id + "/files/f" + std::to_string(i) +
                R"(.gz","size":)" + std::to_string(i) +
                R"(,"modTime":"2024-01-02T03:04:05.25+01:00","sha256":")" + std::string(64, 'E') +
                R"(","x":[1]})";
      }
      text += ",null]";
    }
    text += R"(,"size":7)";
    if (!base.empty()) text += R"(,"baseSnapshotId":")" + base + "\"";
    text += "}\n";
    testutil::writeFile(manifestPath(id), text);
  }

  // backup_list's text as the listing without a cache builds it.
  std::string uncachedText() {
    auto listed = ListSnapshots(local_);
    EXPECT_FALSE(listed.err) << listed.err.message();
    if (listed.snapshots.empty()) return "null";
    Json out = Json::array();
    for (const auto& s : listed.snapshots) out.push_back(toJson(s));
    return dumpJson(out);
  }

  std::string cachedText(size_t budget = size_t{1} << 30) {
    auto text = listingResultText(counting_, cache_.get(), budget);
    EXPECT_TRUE(text.ok()) << text.error().message();
    return text.ok() ? *text : "";
  }

  size_t cacheEntries() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(base_ / "cache")) n += e.is_regular_file() ? 1 : 0;
    return n;
  }

  fs::path base_;
  std::shared_ptr<storage::LocalProvider> local_;
  std::shared_ptr<testutil::SizedCountingProvider> counting_;
  std::unique_ptr<ManifestCache> cache_;
};

TEST_F(ListingCacheTest, SecondListingReadsNoManifestAndListsTheSameBytes) {
  putManifest("snapshot-b", 20, 3, "snapshot-a");
  putManifest("snapshot-a", 10, 2);
  putManifest("snapshot-c", 10, 0);  // same time as a: listing order kept
  const std::string want = uncachedText();

  EXPECT_EQ(cachedText(), want);
  EXPECT_EQ(counting_->downloads, 3);
  EXPECT_EQ(cacheEntries(), 3u);
  EXPECT_EQ(cachedText(), want);
  EXPECT_EQ(counting_->downloads, 3);

  // Retention and status read the same snapshots from the cache.
  auto summaries = ListSnapshotSummaries(counting_, cache_.get());
  ASSERT_FALSE(summaries.err);
  std::vector<std::string> ids;
  for (const auto& s : summaries.snapshots) ids.push_back(s.summary.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"snapshot-a", "snapshot-c", "snapshot-b"}));
  EXPECT_EQ(summaries.snapshots[2].summary.BaseSnapshotID, "snapshot-a");
  EXPECT_EQ(summaries.snapshots[2].summary.FileCount, 4);
  EXPECT_EQ(counting_->downloads, 3);

  // A snapshot no longer stored loses its entry.
  fs::remove_all(manifestPath("snapshot-c").parent_path());
  EXPECT_EQ(cachedText(), uncachedText());
  EXPECT_EQ(cacheEntries(), 2u);
}

// Retention fills the cache a piece at a time through a file; backup_list
// then shows exactly the bytes it would have fetched, without a download.
TEST_F(ListingCacheTest, EntriesMadeByRetentionListTheSameBytes) {
  putManifest("snapshot-a", 10, 3);
  putManifest("snapshot-b", 20, 0, "snapshot-a");
  testutil::writeFile(base_ / "store" / "snapshots" / "snapshot-a" / "files" / "f0.gz", "x");
  const std::string want = uncachedText();

  auto summaries = ListSnapshotSummaries(counting_, cache_.get());
  ASSERT_FALSE(summaries.err) << summaries.err.message();
  ASSERT_EQ(summaries.snapshots.size(), 2u);
  EXPECT_EQ(counting_->downloads, 2);
  EXPECT_EQ(cacheEntries(), 2u);
  EXPECT_EQ(cachedText(), want);
  EXPECT_EQ(counting_->downloads, 2);
}

// The manifest a backup stored goes into the cache as it was written: the
// listing then shows the very bytes it would have fetched, fetching none.
TEST_F(ListingCacheTest, StoredManifestIsCachedWithoutAFetch) {
  fs::path src = base_ / "src";
  std::vector<BackupFile> files;
  for (const char* name : {"a\"<&>.txt", "b\\c.txt"}) {
    testutil::writeFile(src / name, name);
    files.push_back({(src / name).string(), std::string("path_0/") + name, 3, SysTime{}, ""});
  }
  StoreOptions options;
  options.keepFiles = false;
  auto stored = storeSnapshotFiles(Context::Background(), local_, BackupFileVector(files),
                                   "snapshot-base", options);
  ASSERT_FALSE(stored.err) << stored.err.message();
  ASSERT_TRUE(stored.snapshot && stored.manifest);
  cacheStoredManifest(*cache_, *stored.snapshot, *stored.manifest);
  EXPECT_EQ(cacheEntries(), 1u);
  EXPECT_EQ(cachedText(), uncachedText());
  EXPECT_EQ(counting_->downloads, 0);
}

TEST_F(ListingCacheTest, StaleAndCorruptEntriesAreRefetched) {
  putManifest("snapshot-a", 10, 2);
  putManifest("snapshot-b", 20, 1);
  ASSERT_EQ(cachedText(), uncachedText());
  ASSERT_EQ(counting_->downloads, 2);

  const fs::path entry = base_ / "cache" / manifestCacheName("snapshot-a");
  const std::string good = testutil::readFile(entry);
  struct Case {
    const char* what;
    std::function<void()> spoil;
    bool rewritten = true;  // a good entry takes its place
  } cases[] = {
      // The stored manifest changed size under the same ID.
      {"stale", [&] { putManifest("snapshot-a", 30, 5); }},
      {"truncated", [&] { testutil::writeFile(entry, good.substr(0, good.size() - 9)); }},
      {"garbage header", [&] { testutil::writeFile(entry, "{not json\n" + good); }},
      {"empty", [&] { testutil::writeFile(entry, ""); }},
      {"text that no longer matches its header",
       [&] {
         std::string bad = good;
         bad[bad.size() - 3] = '"';
         testutil::writeFile(entry, bad);
       }},
      {"another snapshot's entry",
       [&] {
         testutil::writeFile(entry,
                             testutil::readFile(base_ / "cache" / manifestCacheName("snapshot-b")));
       }},
      {"a folder in its place",
       [&] {
         fs::remove(entry);
         fs::create_directories(entry / "x");
       },
       false},
  };
  for (const auto& c : cases) {
    c.spoil();
    const std::string want = uncachedText();
    int before = counting_->downloads;
    EXPECT_EQ(cachedText(), want) << c.what;
    EXPECT_EQ(counting_->downloads, before + 1) << c.what;
    // Written again, and good from then on (a folder that cannot be
    // replaced only costs a download each time).
    EXPECT_EQ(cachedText(), want) << c.what;
    EXPECT_EQ(counting_->downloads, before + (c.rewritten ? 1 : 2)) << c.what;
  }
}

#ifndef _WIN32
TEST_F(ListingCacheTest, EntriesArePrivateAndLinksAreNotFollowed) {
  putManifest("snapshot-a", 10, 1);
  cachedText();
  const fs::path entry = base_ / "cache" / manifestCacheName("snapshot-a");
  EXPECT_EQ(fs::status(entry).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(base_ / "cache").permissions() & fs::perms::all, fs::perms::owner_all);

  // An entry replaced by a link to a file elsewhere is dropped, not read or
  // written through.
  testutil::writeFile(base_ / "elsewhere", testutil::readFile(entry));
  fs::remove(entry);
  fs::create_symlink(base_ / "elsewhere", entry);
  const std::string before = testutil::readFile(base_ / "elsewhere");
  EXPECT_EQ(cachedText(), uncachedText());
  EXPECT_EQ(counting_->downloads, 2);
  EXPECT_FALSE(fs::is_symlink(entry));
  EXPECT_EQ(testutil::readFile(base_ / "elsewhere"), before);
}
#endif

// Over the budget, the text is what trimming the full text for one message
// gives: each record's file list replaced by its length, added last; a
// record without files keeps its null.
TEST_F(ListingCacheTest, OverBudgetGivesTheTrimmedText) {
  putManifest("snapshot-a", 10, 3);
  putManifest("snapshot-b", 20, 0);
  putManifest("snapshot-c", 30, 2, "snapshot-a");
  const std::string full = uncachedText();
  auto doc = parseJson(full);
  ASSERT_TRUE(doc.ok());
  for (auto& record : *doc) {
    auto it = record.find("files");
    if (it == record.end() || !it->is_array()) continue;
    size_t n = it->size();
    record.erase(it);
    record["filesOmitted"] = n;
  }
  const std::string trimmed = dumpJson(*doc);
  // The length of the full text once escaped in the result message.
  const size_t escaped = dumpJson(Json(full)).size() - 2;

  for (int pass = 0; pass < 2; ++pass) {  // through downloads, then the cache
    EXPECT_EQ(cachedText(escaped), full) << pass;
    EXPECT_EQ(cachedText(escaped - 1), trimmed) << pass;
  }
  EXPECT_EQ(counting_->downloads, 3);

  // Without a cache the texts are held in memory, but only while they may
  // still be wanted: past the budget only the record without files keeps
  // its text.
  auto plain = std::make_shared<testutil::CountingProvider>(local_);
  for (auto [budget, want] : {std::pair{escaped, full}, std::pair{escaped - 1, trimmed}}) {
    auto text = listingResultText(plain, nullptr, budget);
    ASSERT_TRUE(text.ok()) << text.error().message();
    EXPECT_EQ(*text, want) << budget;
  }
  auto listed = ListSnapshotSummaries(plain, nullptr, escaped - 1);
  ASSERT_EQ(listed.snapshots.size(), 3u);
  std::vector<bool> kept;
  for (const auto& s : listed.snapshots) kept.push_back(!s.text.empty());
  EXPECT_EQ(kept, (std::vector<bool>{false, true, false}));
}

TEST_F(ListingCacheTest, WithoutSizesNothingIsCached) {
  putManifest("snapshot-a", 10, 1);
  // A provider that tells no sizes.
  auto plain = std::make_shared<testutil::CountingProvider>(local_);
  for (int i = 0; i < 2; ++i) {
    auto text = listingResultText(plain, cache_.get(), size_t{1} << 30);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, uncachedText());
  }
  EXPECT_FALSE(fs::exists(base_ / "cache" / manifestCacheName("snapshot-a")));
}

// Delimited listings as some stores give them: the common prefix cut after
// the delimiter's first character (keys still split at the whole
// delimiter), or the delimiter taken as its first character only.
class MisdelimitingProvider : public testutil::DelimitedCountingProvider {
 public:
  enum class Mode { ShortPrefixes, FirstCharacter };
  MisdelimitingProvider(storage::ProviderPtr inner, Mode mode)
      : DelimitedCountingProvider(std::move(inner)), mode_(mode) {}
  Result<storage::DelimitedListing> ListDelimited(const std::string& p,
                                                  const std::string& delimiter) override {
    storage::DelimitedListing out;
    if (mode_ == Mode::ShortPrefixes) {
      auto listed = DelimitedCountingProvider::ListDelimited(p, delimiter);
      if (!listed.ok()) return listed;
      for (auto& e : *listed) {
        if (e.CommonPrefix) e.Key.resize(e.Key.size() - delimiter.size() + 1);
        if (out.empty() || out.back().Key != e.Key) out.push_back(std::move(e));
      }
      return out;
    }
    auto keys = local().ListSizes(p);
    if (!keys.ok()) return keys.error();
    for (auto& o : *keys) {
      size_t at = o.Key.find(delimiter.front(), p.size());
      if (at == std::string::npos) {
        out.push_back({std::move(o.Key), o.Size, false});
        continue;
      }
      std::string common = o.Key.substr(0, at + 1);
      if (out.empty() || out.back().Key != common) out.push_back({std::move(common), -1, true});
    }
    return out;
  }

 private:
  storage::SizedLister& local() { return *storage::capabilityOf<storage::SizedLister>(*inner_); }
  Mode mode_;
};

TEST_F(ListingCacheTest, ListingGoesPastStoredFilesWithTheSameAnswer) {
  putManifest("snapshot-a", 10, 2);
  putManifest("files", 10, 1);  // an ID that is the files folder's name
  putManifest("snapshot-b", 20, 1);
  for (const char* f :
       {"snapshot-a/files/f0.gz", "snapshot-a/files/d/f1.gz", "snapshot-b/files/f0.gz",
        "snapshot-b/system-state/manifest.json", "snapshot-b/system-state/files/reg.gz",
        "snapshot-z/files/f0.gz", "files/files/f0.gz"}) {
    testutil::writeFile(base_ / "store" / "snapshots" / f, "x");
  }
  const std::string want = uncachedText();
  ASSERT_NE(want.find("\"files\""), std::string::npos) << want;

  auto delimited = std::make_shared<testutil::DelimitedCountingProvider>(local_);
  for (int i = 0; i < 2; ++i) {
    auto text = listingResultText(delimited, cache_.get(), size_t{1} << 30);
    ASSERT_TRUE(text.ok()) << text.error().message();
    EXPECT_EQ(*text, want);
  }
  // Only the folders that are not a snapshot's own stored files were gone
  // through, each time.
  const std::vector<std::string> deeper = {"snapshots/files/",
                                           "snapshots/snapshot-b/system-state/files/"};
  EXPECT_EQ(delimited->fullListings,
            (std::vector<std::string>{deeper[0], deeper[1], deeper[0], deeper[1]}));

  for (auto mode :
       {MisdelimitingProvider::Mode::ShortPrefixes, MisdelimitingProvider::Mode::FirstCharacter}) {
    auto odd = std::make_shared<MisdelimitingProvider>(local_, mode);
    auto text = listingResultText(odd, cache_.get(), size_t{1} << 30);
    ASSERT_TRUE(text.ok()) << text.error().message();
    EXPECT_EQ(*text, want) << static_cast<int>(mode);
    auto summaries = ListSnapshotSummaries(odd, nullptr);
    EXPECT_FALSE(summaries.err);
    EXPECT_EQ(summaries.snapshots.size(), 3u);
  }
}

TEST_F(ListingCacheTest, UnreadableManifestsFailAsWithoutCache) {
  putManifest("snapshot-a", 10, 1);
  testutil::writeFile(manifestPath("snapshot-b"), R"({"id":5})");
  auto want = ListSnapshots(local_);
  for (int i = 0; i < 2; ++i) {
    auto got = ListSnapshotSummaries(counting_, cache_.get());
    EXPECT_EQ(got.err.message(), want.err.message());
    ASSERT_EQ(got.snapshots.size(), 1u);
    auto text = listingResultText(counting_, cache_.get(), size_t{1} << 30);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().message(), want.err.message());
  }
}

}  // namespace
}  // namespace orvane::snapshot
