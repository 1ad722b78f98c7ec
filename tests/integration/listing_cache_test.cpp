// backup_list through the helper's manifest cache: answers stay the same
// bytes whatever state the cache is in.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "integration/backup_session.h"
#include "testutil/files.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

class ListingCacheFlowTest : public testutil::BackupSessionTest {
 protected:
  std::vector<fs::path> cacheEntries() const {
    std::vector<fs::path> out;
    fs::path root = run_.dir() / "programdata" / "Orvane" / "data" / "manifest-cache";
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_regular_file()) out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string list() {
    auto r = command("backup_list");
    EXPECT_TRUE(r.success) << r.stderrText;
    return r.stdoutText;
  }
};

TEST_F(ListingCacheFlowTest, ListingIsTheSameFromStoreAndCacheInAnyState) {
  testutil::writeFile(data_ / "a.txt", "alpha");
  start();
  std::string first = backup()["Snapshot"]["id"];
  testutil::writeFile(data_ / "b.txt", "beta");
  std::string second = backup()["Snapshot"]["id"];

  const std::string want = list();
  Json doc = Json::parse(want);
  ASSERT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc[0]["id"], first);
  EXPECT_EQ(doc[1]["id"], second);
  auto entries = cacheEntries();
  ASSERT_EQ(entries.size(), 2u);
#ifndef _WIN32
  for (const auto& e : entries) {
    EXPECT_EQ(fs::status(e).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << e;
  }
#endif
  EXPECT_EQ(list(), want);

  // A broken entry, and a manifest stored again with another size (white
  // space after the document, which decoding ignores): both read afresh.
  testutil::writeFile(entries[0], "{broken");
  fs::path manifest = store_ / "snapshots" / second / "manifest.json";
  std::ofstream(manifest, std::ios::app) << "   \n";
  EXPECT_EQ(list(), want);
  for (const auto& e : cacheEntries()) EXPECT_NE(testutil::readFile(e), "{broken") << e;

  // A new helper process finds the same cache.
  restart();
  EXPECT_EQ(list(), want);

  // Entries of snapshots gone from the store go too.
  fs::remove_all(store_ / "snapshots" / first);
  Json after = Json::parse(list());
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0], doc[1]);
  EXPECT_EQ(cacheEntries().size(), 1u);
}

}  // namespace
}  // namespace orvane
