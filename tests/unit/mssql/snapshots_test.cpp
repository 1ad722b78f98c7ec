// Database backups as snapshots: identifiers, manifests, clean-up, and
// finding the backup file again by snapshot ID, storage path or local path.
#include "mssql/snapshots.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "platform/platform.h"
#include "snapshot/store.h"
#include "storage/local_provider.h"
#include "testutil/files.h"

namespace orvane::mssql {
namespace {

namespace fs = std::filesystem;
using testutil::readFile;
using testutil::writeFile;

// The expected names show the cleaning rules: letters are lowercased, characters such as blanks,
// brackets and accented letters become one dash each, and dashes at the ends of the joined name
// are trimmed. "Ünï db" turns into "-n--db", one dash per character and not per UTF-8 byte, and
// its leading dash survives because it stands behind the dash that joins the two parts. When
// nothing but dashes is left, the name falls back to "db".
TEST(MssqlSnapshotID, CleanedNameSecondsAndRandomHex) {
  struct Case {
    std::string instance, database, name;
  } cases[] = {
      {"SQLEXPRESS", "Sales", "sqlexpress-sales"},
      {"MSSQLSERVER", "Ünï db", "mssqlserver--n--db"},
      {"  !!", "??  ", "db"},
      {"", "", "db"},
      {"A", "x]; DROP DATABASE y; --", "a-x---drop-database-y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mssqlSnapshotName(c.instance, c.database), c.name);
  }
  // The pattern pins the shape of the ID: prefix, cleaned name, ten digits of seconds, eight hex
  // digits. Two calls can fall within the same second, so it is the random hex that keeps them
  // apart.
  std::string id = newMssqlSnapshotID("SQLEXPRESS", "Sales");
  EXPECT_TRUE(std::regex_match(id, std::regex("mssql-sqlexpress-sales-[0-9]{10}-[0-9a-f]{8}")))
      << id;
  EXPECT_NE(id, newMssqlSnapshotID("SQLEXPRESS", "Sales"));
}

// Gives each test a fresh folder with the store and the staging folder side by side, so that
// counting entries in staging shows just what the resolver left there.
class ArtifactTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = platform::uniqueTempName({}, "mssql-art-*");
    fs::create_directories(dir_ / "store");
    fs::create_directories(dir_ / "staging");
    provider_ = std::make_shared<storage::LocalProvider>((dir_ / "store").string());
  }
  void TearDown() override {
    // The error_code overload keeps a failed clean-up from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Stores a one-file snapshot as the backup command does.
  void store(const std::string& id, const std::string& name, const std::string& content,
             std::string backup_path = "") {
    fs::path local = dir_ / name;
    writeFile(local, content);
    std::string key = mssqlFileKey(id, name);
    ASSERT_FALSE(provider_->Upload(local.string(), key));
    snapshot::SnapshotFile f;
    f.SourcePath = name;
    // Passing backup_path makes the manifest name a key other than the uploaded one, which the
    // refusal tests rely on.
    f.BackupPath = backup_path.empty() ? key : backup_path;
    f.Size = static_cast<int64_t>(content.size());
    // A failing ASSERT returns from store() only, so the calling test would run on with an
    // incomplete snapshot.
    ASSERT_FALSE(
        uploadMssqlSnapshotManifest(*provider_, id, std::chrono::system_clock::now(), {f}, f.Size));
  }
  // Folders left in the staging folder.
  size_t stagedDirs() const {
    // The default-constructed iterator is the end, so this counts direct entries and does not
    // descend into them.
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_ / "staging"), {}));
  }
  Result<Artifact> resolve(const std::string& id, const std::string& file) {
    return resolveMSSQLBackupArtifact(provider_.get(), id, file, (dir_ / "staging").string());
  }

  fs::path dir_;
  std::shared_ptr<storage::LocalProvider> provider_;
};

TEST_F(ArtifactTest, StoredUnchangedAndListedLikeAnySnapshot) {
  store("mssql-a-1-00000001", "Sales_full_20250301_021500.bak", "native bytes");
  // Reads the object straight from the provider's folder, which proves the bytes were neither
  // wrapped nor compressed on the way in.
  EXPECT_EQ(readFile(dir_ / "store" / "snapshots" / "mssql-a-1-00000001" / "files" /
                     "Sales_full_20250301_021500.bak"),
            "native bytes");
  auto listed = snapshot::ListSnapshots(provider_);
  ASSERT_FALSE(listed.err) << listed.err.message();
  ASSERT_EQ(listed.snapshots.size(), 1u);
  EXPECT_EQ(listed.snapshots[0].ID, "mssql-a-1-00000001");
  // "native bytes" is 12 bytes long, the total that store() put into the manifest.
  EXPECT_EQ(listed.snapshots[0].Size, 12);
  auto back = downloadMssqlSnapshotManifest(provider_.get(), "mssql-a-1-00000001");
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->Files.at(0).SourcePath, "Sales_full_20250301_021500.bak");
}

TEST_F(ArtifactTest, FoundBySnapshotIdStoragePathOrLocalFile) {
  store("mssql-a-1-00000001", "a.bak", "from snapshot a");
  store("mssql-b-2-00000002", "b.bak", "from snapshot b");
  fs::path local = dir_ / "local.bak";
  writeFile(local, "local file");
  writeFile(dir_ / "c.bak", "plain object");
  ASSERT_FALSE(provider_->Upload((dir_ / "c.bak").string(), "exports/c.bak"));

  // The flag downloaded says whether the artifact is a staged copy with a clean-up to run, or the
  // caller's own file used in place.
  struct Case {
    std::string id, file, content;
    bool downloaded;
  } cases[] = {
      // The snapshot ID wins over the file.
      {"mssql-a-1-00000001", "snapshots/mssql-b-2-00000002/files/b.bak", "from snapshot a", true},
      // A path into a snapshot stages the file its manifest names.
      {"", "snapshots/mssql-b-2-00000002/files/whatever.bak", "from snapshot b", true},
      {"", "snapshots\\mssql-b-2-00000002\\files\\x.bak", "from snapshot b", true},
      {"", " snapshots/./mssql-a-1-00000001 ", "from snapshot a", true},
      // Any other storage path is downloaded as it is.
      {"", "exports\\c.bak", "plain object", true},
      {"", "/exports/./c.bak", "plain object", true},
      {"", local.string(), "local file", false},
  };
  // The cases share one staging folder, so each must empty it again before the next one counts.
  // The content has to be read before cleanup() runs, because that removes the staged copy.
  for (const auto& c : cases) {
    auto a = resolve(c.id, c.file);
    ASSERT_TRUE(a.ok()) << c.file << ": " << a.error().message();
    EXPECT_EQ(readFile(a->path), c.content) << c.file;
    EXPECT_EQ(stagedDirs(), c.downloaded ? 1u : 0u) << c.file;
    EXPECT_EQ(static_cast<bool>(a->cleanup), c.downloaded);
    if (a->cleanup) a->cleanup();
    EXPECT_EQ(stagedDirs(), 0u);
  }
  // The local file came back without a clean-up function, so it must still be there after the
  // loop.
  EXPECT_TRUE(fs::exists(local));
}

TEST_F(ArtifactTest, RefusalsAndFailures) {
  // The second manifest upload replaces the one store() wrote, while the object e.bak stays. The
  // next snapshot's manifest therefore points at an object that exists, and its refusal comes from
  // the boundary check and not from a failed download.
  store("mssql-empty-1-00000001", "e.bak", "x");
  // A manifest without files.
  ASSERT_FALSE(uploadMssqlSnapshotManifest(*provider_, "mssql-empty-1-00000001",
                                           std::chrono::system_clock::now(), {}, 0));
  // A manifest pointing outside its own snapshot.
  store("mssql-out-1-00000001", "o.bak", "x", "snapshots/mssql-empty-1-00000001/files/e.bak");
  // This key begins with its own snapshot's folder, yet its three ".." steps climb over files, the
  // ID and snapshots to end at "x" in the store's root. Comparing prefixes alone would let it
  // pass.
  store("mssql-up-1-00000001", "u.bak", "x", "snapshots/mssql-up-1-00000001/files/../../../x");

  struct Case {
    std::string id, file, error;  // error: the message's beginning
  } cases[] = {
      {"mssql-empty-1-00000001", "", "snapshot mssql-empty-1-00000001 has no backup files"},
      {"mssql-out-1-00000001", "",
       "backup path snapshots/mssql-empty-1-00000001/files/e.bak lies outside snapshot "
       "mssql-out-1-00000001"},
      {"mssql-up-1-00000001", "", "backup path snapshots/mssql-up-1-00000001/files/../../../x"},
      {"../../etc", "", "invalid snapshot ID \"../../etc\""},
      {"", "snapshots/..\\..\\x/files/a.bak", "backup file path leaves the store"},
      {"", "../outside.bak", "backup file path leaves the store: ../outside.bak"},
      {"", "   ", "backup file path is required"},
      {"", std::string("/tmp/a\0b", 8), "backupFile holds a NUL character"},
  };
  // Only the first error.size() characters are compared, so a row may leave out the message's
  // tail. The NUL row gives its length of 8 explicitly, since a plain literal would end at
  // "/tmp/a".
  for (const auto& c : cases) {
    auto a = resolve(c.id, c.file);
    ASSERT_FALSE(a.ok()) << c.id << c.file;
    EXPECT_EQ(a.error().message().substr(0, c.error.size()), c.error) << a.error().message();
  }
  // A missing snapshot is the store's own error; nothing is left behind.
  auto missing = resolve("mssql-nope-1-00000001", "");
  ASSERT_FALSE(missing.ok());
  // This also covers the refusals in the loop above, as none of them handed out a clean-up that
  // could have emptied the folder.
  EXPECT_EQ(stagedDirs(), 0u);
  // A missing local absolute file is looked for in the store.
  auto gone = resolve("", (dir_ / "gone.bak").string());
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(stagedDirs(), 0u);

  auto no_store = resolveMSSQLBackupArtifact(nullptr, "", "snapshots/x/files/a.bak", "");
  EXPECT_EQ(no_store.error().message(), "backup provider is required");
}

// The ID "mssql-a-1" is a string prefix of "mssql-a-12", so a clean-up that matched keys without
// the closing slash would delete both snapshots.
TEST_F(ArtifactTest, CleanupTakesOnlyItsOwnSnapshot) {
  store("mssql-a-1", "a.bak", "x");
  store("mssql-a-12", "b.bak", "y");
  cleanupMssqlSnapshot(provider_.get(), "mssql-a-1");
  auto left = provider_->List("snapshots");
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(*left, (std::vector<std::string>{"snapshots/mssql-a-12/files/b.bak",
                                             "snapshots/mssql-a-12/manifest.json"}));
}

// Blanks at the ends are trimmed, backslashes count as slashes, and "." and empty components are
// dropped before the first component is compared with "snapshots". The ID is the component after
// it; without one, or under another folder, the result is empty.
TEST(ArtifactPath, SnapshotIdOfAStoragePath) {
  for (auto [in, want] :
       {std::pair<std::string, std::string>{"snapshots/mssql-x/files/a.bak", "mssql-x"},
        {" snapshots\\mssql-y\\files ", "mssql-y"},
        {"./snapshots//mssql-z", "mssql-z"},
        {"snapshots", ""},
        {"other/mssql-x/a.bak", ""}}) {
    EXPECT_EQ(mssqlSnapshotIDFromArtifactPath(in), want) << in;
  }
}

}  // namespace
}  // namespace orvane::mssql
