/*
 * Exercises the integrity check and the test restore of stored snapshots, and the clean-up of
 * restore folders. The fixture stores files and then a manifest in a local folder, and tests
 * damage the stored objects or write hostile manifests before running the check. Temporary folders
 * are redirected into the test's root, so that leftovers and writes outside the restore folder can
 * be seen. The check and the test restore return result objects even when they cannot run: damaged
 * files are counted and named there, while a check that cannot start sets an error text.
 */
#include "snapshot/verify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>

#include "core/hex.h"
#include "core/quote.h"
#include "platform/crypto.h"
#include "platform/filetime.h"
#include "platform/platform.h"
#include "snapshot/restore.h"
#include "snapshot/snapshot.h"
#include "storage/local_provider.h"
#include "testutil/counting_provider.h"
#include "testutil/env.h"
#include "testutil/files.h"

namespace orvane::snapshot {
namespace {

namespace fs = std::filesystem;
using testutil::writeFile;

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // A missing folder sets ec and yields an empty list, so an empty result means "nothing there"
  // and not that the folder exists.
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted to make them comparable.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> keysOf(const Json& j) {
  std::vector<std::string> keys;
  // The keys come in the object's own order, which lets tests compare the field order of the
  // reports.
  for (const auto& item : j.items()) keys.push_back(item.key());
  return keys;
}

struct SourceFile {
  std::string sourcePath;
  std::string content;
};

// A local provider over a temp folder, with the process's temporary folder
// pointed at a private folder so that leftovers and escapes can be seen.
class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolving links in the temporary folder's own path leaves just the links a test makes
    // itself, and lets paths be compared as text. This happens before the variables change, so the
    // root lies outside tmp_.
    root_ = fs::weakly_canonical(platform::uniqueTempName("", "orvane-verify-test-*"));
    tmp_ = root_ / "tmp";
    fs::create_directories(tmp_);
    // POSIX systems look at TMPDIR and Windows at TMP and TEMP, so all three are set.
    for (const char* name : {"TMPDIR", "TMP", "TEMP"}) env_.Set(name, tmp_.string());
    // The store lies beside tmp_ and not in it, so its objects are not counted as leftovers.
    provider_ = std::make_shared<storage::LocalProvider>((root_ / "store").string());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Stores the files and then the manifest, as a backup would; returns the
  // snapshot (ID, backup paths, modification times).
  Snapshot addSnapshot(const std::vector<SourceFile>& entries) {
    Snapshot s;
    s.ID = newID("snapshot");
    s.Timestamp = SysTime(std::chrono::seconds(1760000000));
    int i = 0;
    for (const auto& e : entries) {
      SnapshotFile f;
      f.SourcePath = e.sourcePath;
      f.BackupPath = fileKey(s.ID, "path_0/f" + std::to_string(i));
      f.Size = static_cast<int64_t>(e.content.size());
      // Times lie 1000 seconds apart, such as 1700000000 and 1700001000, so a file given its
      // neighbour's time is noticed.
      f.ModTime = SysTime(std::chrono::seconds(1700000000 + 1000 * i));
      // The counter advances here, after the key and the time have used it, so the three agree on
      // the same index.
      fs::path local = root_ / "src" / std::to_string(i++);
      writeFile(local, e.content);
      // Hashes the plain local file, before the provider stores it compressed.
      f.SHA256 = hexEncode(*platform::sha256File(local.string()));
      EXPECT_FALSE(provider_->Upload(local.string(), f.BackupPath));
      s.Files.push_back(f);
      s.Size += f.Size;
    }
    putManifest(s.ID, encodeManifest(s));
    return s;
  }

  // Takes any text and any ID, so broken documents and IDs that climb out of their folder can be
  // stored as well.
  void putManifest(const std::string& id, const std::string& text) {
    fs::path local = root_ / "src" / "manifest.json";
    writeFile(local, text);
    // A failed ASSERT leaves just this helper, so the calling test would go on.
    ASSERT_FALSE(provider_->Upload(local.string(), manifestKey(id)));
  }

  // The object's place on disk, for damaging or removing it without going through the provider.
  fs::path stored(const std::string& key) const { return root_ / "store" / key; }

  fs::path root_, tmp_;
  testutil::ScopedEnv env_;
  storage::ProviderPtr provider_;
};

TEST_F(VerifyTest, VerifyPassesThenReportsTheCorruptedObject) {
  Snapshot s = addSnapshot({{"/data/a.txt", "alpha"},
                            {"/data/sub/b.txt", std::string(100000, 'b')},
                            {"/data/empty", ""},
                            {"/data/c.txt", "gamma"}});

  VerifyResult r = VerifyIntegrity(provider_, s.ID);
  EXPECT_EQ(r.SnapshotID, s.ID);
  EXPECT_EQ(r.Status, "passed");
  EXPECT_EQ(r.FilesVerified, 4);
  EXPECT_EQ(r.FilesFailed, 0);
  EXPECT_EQ(r.SizeBytes, 5 + 100000 + 0 + 5);
  // Neither "error" nor "failedFiles" is written when there is nothing to put in it.
  EXPECT_EQ(keysOf(toJson(r)),
            (std::vector<std::string>{"snapshotId", "status", "filesVerified", "filesFailed",
                                      "sizeBytes", "durationMs"}));
  EXPECT_TRUE(names(tmp_).empty()) << "temporary files left behind";

  writeFile(stored(s.Files[1].BackupPath), "this is not gzip data");
  r = VerifyIntegrity(provider_, s.ID);
  EXPECT_EQ(r.Status, "partial");
  EXPECT_EQ(r.FilesVerified, 3);
  EXPECT_EQ(r.FilesFailed, 1);
  // The 100000 bytes of the damaged file drop out, leaving 5 + 0 + 5.
  EXPECT_EQ(r.SizeBytes, 10);
  EXPECT_EQ(r.FailedFiles, std::vector<std::string>{s.Files[1].BackupPath});
  Json j = toJson(r);
  EXPECT_EQ(keysOf(j).back(), "failedFiles");
  EXPECT_EQ(j["failedFiles"], Json::array({s.Files[1].BackupPath}));
  EXPECT_TRUE(names(tmp_).empty()) << "temporary files left behind";

  // Whole gzip data of other content fails on its checksum.
  fs::path other = root_ / "src" / "other";
  writeFile(other, "not what was backed up");
  // The provider compresses the new content properly, so unpacking succeeds and the mismatch shows
  // up just in the comparison with the recorded SHA-256.
  ASSERT_FALSE(provider_->Upload(other.string(), s.Files[3].BackupPath));
  r = VerifyIntegrity(provider_, s.ID);
  EXPECT_EQ(r.Status, "partial");
  EXPECT_EQ(r.FilesVerified, 2);
  // The earlier damage is still in place, so two files fail, named in manifest order.
  EXPECT_EQ(r.FailedFiles,
            (std::vector<std::string>{s.Files[1].BackupPath, s.Files[3].BackupPath}));

  // Every object unreadable: failed, without an error text.
  for (const auto& f : s.Files) fs::remove(stored(f.BackupPath));
  r = VerifyIntegrity(provider_, s.ID);
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.FilesFailed, 4);
  // The error text is kept for checks that could not run; here the check ran and the counts tell
  // the result.
  EXPECT_EQ(r.Error, "");
}

TEST_F(VerifyTest, ChecksThatCannotRunAreReportedInTheResult) {
  std::string empty = addSnapshot({}).ID;
  // Cut off after the key, so parsing fails at the end of the text.
  putManifest("snapshot-broken", "{\"id\": ");
  // Just the beginning of the error is compared, because what follows depends on the provider or
  // the parser.
  struct Case {
    std::string id;
    std::string errorPrefix;
  } cases[] = {
      {"snapshot-missing", "manifest not found: "},
      {empty, "no files in snapshot"},
      {"snapshot-broken", "invalid manifest JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    VerifyResult v = VerifyIntegrity(provider_, c.id);
    EXPECT_EQ(v.Status, "failed");
    EXPECT_TRUE(v.Error.starts_with(c.errorPrefix)) << v.Error;
    // Neither count is negative, so a sum of 0 means that no file was counted on either side.
    EXPECT_EQ(v.FilesVerified + v.FilesFailed, 0);
    EXPECT_EQ(toJson(v)["error"], v.Error);
    EXPECT_TRUE(toJson(v).contains("durationMs"));

    // A null callback is accepted when nobody wants progress.
    TestRestoreResult t = TestRestore(provider_, c.id, nullptr);
    EXPECT_EQ(t.Status, "failed");
    EXPECT_TRUE(t.Error.starts_with(c.errorPrefix)) << t.Error;
    EXPECT_EQ(t.RestoreTimeSeconds, 0);
    EXPECT_FALSE(fs::exists(fs::path(testRestoreRoot()) / c.id));
    Json j = toJson(t);
    // A test restore writes restorePath and cleanedUp even when no folder was made, so readers can
    // count on both keys.
    EXPECT_EQ(keysOf(j), (std::vector<std::string>{"snapshotId", "status", "filesVerified",
                                                   "filesFailed", "sizeBytes", "restoreTimeSeconds",
                                                   "restorePath", "cleanedUp", "error"}));
    // A missing or broken manifest stops the run before any folder exists. An empty file list is
    // noticed after the folder has been made, so that case alone reports a path and a clean-up.
    if (c.id == empty) {
      // The folder was made and removed again.
      EXPECT_EQ(t.RestorePath, (fs::path(testRestoreRoot()) / c.id).string());
      EXPECT_TRUE(t.CleanedUp);
    } else {
      EXPECT_EQ(j["restorePath"], "");
      EXPECT_FALSE(t.CleanedUp);
    }
  }
  // No temporary manifest stays behind on any path.
  auto left = names(tmp_);
  // The shared root folder may stay after a run, so it is taken out before looking for leftovers.
  left.erase(std::remove(left.begin(), left.end(), "orvane-restore-test"), left.end());
  EXPECT_TRUE(left.empty()) << left.front();
}

TEST_F(VerifyTest, TestRestoreRestoresWithTimesAndRemovesItsFolder) {
  // The sources mix POSIX paths, a Windows drive path with a space and nested folders, which must
  // all land below one restore folder on whatever system runs the test.
  Snapshot s = addSnapshot({{"/data/a.txt", "alpha"},
                            {"C:\\Users\\x\\b c.txt", "beta!"},
                            {"/data/deep/er/c.txt", std::string(70000, 'c')}});
  fs::path folder = fs::path(testRestoreRoot()) / s.ID;
  std::vector<std::pair<int64_t, int64_t>> calls;
  TestRestoreResult r = TestRestore(provider_, s.ID, [&](int64_t i, int64_t n) {
    calls.emplace_back(i, n);
    // Each file is in place, with its recorded time, when its call comes.
    const SnapshotFile& f = s.Files[static_cast<size_t>(i - 1)];
    // Uses the restore's own path mapping to find the file. The folder still exists at this point
    // because its removal comes after the last call.
    std::string target = resolveTargetPath(folder.string(), f.SourcePath);
    auto t = platform::fileModTime(target);
    ASSERT_TRUE(t.ok()) << target << ": " << t.error().message();
    EXPECT_EQ(SysTime(*t), f.ModTime) << target;
  });
  EXPECT_EQ(r.Status, "passed");
  EXPECT_EQ(r.FilesVerified, 3);
  EXPECT_EQ(r.FilesFailed, 0);
  EXPECT_EQ(r.SizeBytes, 5 + 5 + 70000);
  // One call for each file, in order and with a constant total.
  EXPECT_EQ(calls, (std::vector<std::pair<int64_t, int64_t>>{{1, 3}, {2, 3}, {3, 3}}));
  EXPECT_EQ(r.RestorePath, folder.string());
  EXPECT_TRUE(r.CleanedUp);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(toJson(r)["restorePath"], folder.string());
  // The snapshot's folder is gone, while the common root above it remains.
  EXPECT_EQ(names(tmp_), std::vector<std::string>{"orvane-restore-test"});
}

// Damaged objects fail their own files, whether the store hands over the
// content as a stream (the local folder) or downloads it by name.
TEST_F(VerifyTest, TestRestoreChecksEveryFileStreamedOrDownloadedByName) {
  std::string big(150000, 'x');
  // 7919 leaves 15 when divided by 26, so the letters step by 15: a, p, e and so on. The step
  // shares no factor with 26, so all letters occur before the pattern repeats.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919) % 26);
  Snapshot s = addSnapshot({{"/data/ok.txt", "fine"},
                            {"/data/other.txt", "will hold other content"},
                            {"/data/cut.bin", big},
                            {"/data/gone.txt", "removed from the store"},
                            {"/data/last.txt", "also fine"}});
  fs::path other = root_ / "src" / "other";
  writeFile(other, "not what was backed up");
  ASSERT_FALSE(provider_->Upload(other.string(), s.Files[1].BackupPath));
  std::string gz = testutil::readFile(stored(s.Files[2].BackupPath));
  // Half of the compressed data is a valid beginning without its end, so the failure comes after
  // some content may already have been unpacked.
  writeFile(stored(s.Files[2].BackupPath), gz.substr(0, gz.size() / 2));
  fs::remove(stored(s.Files[3].BackupPath));

  for (bool streamed : {true, false}) {
    SCOPED_TRACE(streamed ? "streamed" : "by name");
    storage::ProviderPtr store = provider_;
    // Wrapped this way the store does not offer its content as a stream, so the restore has to
    // download by name.
    if (!streamed) store = std::make_shared<testutil::CountingProvider>(provider_);
    TestRestoreResult r = TestRestore(store, s.ID, nullptr);
    EXPECT_EQ(r.Status, "partial");
    EXPECT_EQ(r.FilesVerified, 2);
    EXPECT_EQ(r.FilesFailed, 3);
    // Just "fine" and "also fine" count, 4 + 9 bytes; what was unpacked from the damaged files is
    // left out.
    EXPECT_EQ(r.SizeBytes, 4 + 9);
    EXPECT_EQ(r.FailedFiles, (std::vector<std::string>{s.Files[1].BackupPath, s.Files[2].BackupPath,
                                                       s.Files[3].BackupPath}));
    EXPECT_TRUE(r.CleanedUp);
    EXPECT_EQ(names(tmp_), std::vector<std::string>{"orvane-restore-test"});
    // Partly written files must go as well, so the second round starts with an empty root.
    EXPECT_TRUE(names(testRestoreRoot()).empty());
  }
}

TEST_F(VerifyTest, TestRestoreNeverWritesOutsideItsFolder) {
  Snapshot s = addSnapshot(
      {{"/data/ok.txt", "fine"}, {"../../escape.txt", "out"}, {"C:\\..\\..\\sibling.txt", "out"}});
  TestRestoreResult r = TestRestore(provider_, s.ID, nullptr);
  // A path that leaves the folder fails that file alone, and the ordinary one beside it is still
  // restored.
  EXPECT_EQ(r.Status, "partial");
  EXPECT_EQ(r.FilesVerified, 1);
  EXPECT_EQ(r.FilesFailed, 2);
  EXPECT_EQ(r.FailedFiles,
            (std::vector<std::string>{s.Files[1].BackupPath, s.Files[2].BackupPath}));
  EXPECT_TRUE(r.CleanedUp);
  EXPECT_EQ(names(tmp_), std::vector<std::string>{"orvane-restore-test"});
  EXPECT_TRUE(names(testRestoreRoot()).empty());
  // The restore folder is two levels below tmp_, so "../../escape.txt" would have ended up exactly
  // here.
  EXPECT_FALSE(fs::exists(tmp_ / "escape.txt"));

  // An ID that climbs out of the root never gets a folder.
  putManifest("../escaped", encodeManifest(s));
  r = TestRestore(provider_, "../escaped", nullptr);
  EXPECT_EQ(r.Status, "failed");
  // A readable manifest is stored for this ID, so the refusal comes from the ID and not from a
  // failed lookup.
  EXPECT_EQ(r.Error, "invalid snapshot ID \"../escaped\"");
  EXPECT_EQ(r.RestorePath, "");
  // Joined to the restore root, the ID would name this folder beside it.
  EXPECT_FALSE(fs::exists(tmp_ / "escaped"));
}

using testutil::CountingProvider;

TEST_F(VerifyTest, SnapshotIDThatIsNotOneFolderNameIsRefusedBeforeAnythingIsTouched) {
  Snapshot s = addSnapshot({{"/data/a.txt", "alpha"}});
  // Manifests the IDs would reach if they were used as paths.
  putManifest("../outside", encodeManifest(s));
  // This ID leads back to the real snapshot once cleaned, yet it must be refused, since an ID has
  // to be a single folder name and not a path.
  putManifest(s.ID + "/../" + s.ID, encodeManifest(s));
  auto counting = std::make_shared<CountingProvider>(provider_);
  // The explicit length of 8 keeps the part after the NUL, which a plain C string would lose.
  for (const std::string& id : std::vector<std::string>{"../outside", "..", s.ID + "/../" + s.ID,
                                                        "a\\b", std::string("x\0/../..", 8), ""}) {
    SCOPED_TRACE(id);
    const std::string want = "invalid snapshot ID " + quote(id);
    VerifyResult v = VerifyIntegrity(counting, id);
    EXPECT_EQ(v.Status, "failed");
    EXPECT_EQ(v.Error, want);
    TestRestoreResult t = TestRestore(counting, id, nullptr);
    EXPECT_EQ(t.Status, "failed");
    EXPECT_EQ(t.Error, want);
    EXPECT_EQ(t.RestorePath, "");
  }
  // Neither function may ask the store anything before the ID has been checked.
  EXPECT_EQ(counting->calls, 0);
  // Not even the common restore root may be created for a refused ID.
  EXPECT_TRUE(names(tmp_).empty()) << "something was made in TEMP: " << names(tmp_).front();
}

TEST_F(VerifyTest, TestRestoreNeverWritesThroughLinks) {
  Snapshot s = addSnapshot({{"/data/in/a.txt", "through a linked folder"},
                            {"/data/b.txt", "over a linked name"},
                            {"/data/c.txt", "plain"}});
  const fs::path outside = root_ / "outside";
  writeFile(outside / "victim.txt", "precious");
  const fs::path folder = fs::path(testRestoreRoot()) / s.ID;
  // The folder is prepared before the restore runs, with a link where a directory is expected and
  // another where a file is to be written.
  fs::create_directories(folder / "data");
  std::error_code ec;
  fs::create_directory_symlink(outside, folder / "data" / "in", ec);
  // Creating links can need a special right, as on Windows, so the test is skipped where that
  // fails.
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  fs::create_symlink(outside / "victim.txt", folder / "data" / "b.txt");

  TestRestoreResult r = TestRestore(provider_, s.ID, nullptr);
  EXPECT_EQ(r.Status, "partial");
  // a.txt fails because its parent is a link. b.txt succeeds because the link bearing its name is
  // replaced by a real file and not written through.
  EXPECT_EQ(r.FilesVerified, 2);
  EXPECT_EQ(r.FailedFiles, std::vector<std::string>{s.Files[0].BackupPath});
  // "over a linked name" has 18 characters and "plain" has 5.
  EXPECT_EQ(r.SizeBytes, 18 + 5);
  EXPECT_TRUE(r.CleanedUp);
  // Removing the restore folder has to delete the link itself and leave the folder behind it
  // alone.
  EXPECT_EQ(names(outside), std::vector<std::string>{"victim.txt"});
  EXPECT_EQ(testutil::readFile(outside / "victim.txt"), "precious");

  // The test-restore root itself a link: nothing is made through it.
  fs::remove_all(testRestoreRoot());
  // With the root replaced by a link, creating the snapshot's folder would really happen in
  // "outside", so the run must stop there.
  fs::create_directory_symlink(outside, testRestoreRoot());
  r = TestRestore(provider_, s.ID, nullptr);
  EXPECT_EQ(r.Status, "failed");
  EXPECT_TRUE(r.Error.starts_with("failed to create restore dir: ")) << r.Error;
  EXPECT_EQ(names(outside), std::vector<std::string>{"victim.txt"});
}

TEST_F(VerifyTest, CleanupRemovesOnlyFoldersBelowTheRoot) {
  const fs::path root = testRestoreRoot();
  EXPECT_EQ(root, tmp_ / "orvane-restore-test");
  writeFile(root / "snap" / "x" / "f.txt", "x");
  writeFile(root / "keep" / "f.txt", "x");
  writeFile(tmp_ / "outside" / "f.txt", "x");
  // This name begins with the root's name, so a comparison without the trailing separator would
  // wrongly accept it.
  writeFile(tmp_ / "orvane-restore-testx" / "f.txt", "x");

  EXPECT_FALSE(CleanupRestoreDir((root / "snap").string()));
  EXPECT_FALSE(fs::exists(root / "snap"));
  EXPECT_FALSE(CleanupRestoreDir((root / "gone").string())) << "a missing folder is no error";

  // The separator at the end makes the prefix cover what is below the root, but neither the root
  // itself nor a sibling with a longer name.
  const std::string prefix = root.string() + static_cast<char>(fs::path::preferred_separator);
  // These paths resolve to the root itself, as "keep/.." does, or to somewhere outside it, or are
  // relative or empty. The check therefore has to work on the resolved path, as
  // "keep/../../outside" also begins with the prefix.
  for (std::string path : {root.string(), prefix, prefix + ".", prefix + "keep/..",
                           (tmp_ / "outside").string(), prefix + "../outside",
                           prefix + "keep/../../outside", (tmp_ / "orvane-restore-testx").string(),
                           std::string("orvane-restore-test/keep"), std::string("")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(CleanupRestoreDir(path).message(),
              "path " + quote(path) + " is outside allowed restore prefix " + quote(prefix));
  }
  // A NUL would end the path early for the system: ROOT/..\0 names TEMP.
  for (const std::string& path :
       {prefix + std::string("..\0", 3), prefix + std::string("keep\0/../..", 11),
        prefix + std::string("\0", 1)}) {
    SCOPED_TRACE(quote(path));
    // The explicit lengths keep the NUL in each string, and it is reported with its own message
    // instead of the one about the prefix.
    EXPECT_EQ(CleanupRestoreDir(path).message(), "restorePath holds a NUL character");
  }
  // The allowed folder that many of the refused paths pass through must be intact as well.
  EXPECT_TRUE(fs::exists(root / "keep" / "f.txt"));
  EXPECT_TRUE(fs::exists(tmp_ / "outside" / "f.txt"));
  EXPECT_TRUE(fs::exists(tmp_ / "orvane-restore-testx" / "f.txt"));
}

TEST_F(VerifyTest, CleanupDoesNotFollowLinksOut) {
  const fs::path root = testRestoreRoot();
  writeFile(tmp_ / "outside" / "sub" / "f.txt", "x");
  fs::create_directories(root);
  std::error_code ec;
  fs::create_directory_symlink(tmp_ / "outside", root / "link", ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();

  // As text this path lies below the root, so the prefix rule accepts it; just a look at each
  // component on disk shows that "link" leads outside.
  std::string through = (root / "link" / "sub").string();
  EXPECT_EQ(CleanupRestoreDir(through).message(), "path " + quote(through) +
                                                      " passes through symbolic link " +
                                                      quote((root / "link").string()));
  EXPECT_TRUE(fs::exists(tmp_ / "outside" / "sub" / "f.txt"));

  // The link itself is removed, not what it points to.
  EXPECT_FALSE(CleanupRestoreDir((root / "link").string()));
  // symlink_status looks at the link itself, so a link left behind would be found even if its
  // target had gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "link")));
  // The target's content must survive both calls, the refused one and the one that removed the
  // link.
  EXPECT_TRUE(fs::exists(tmp_ / "outside" / "sub" / "f.txt"));
}

}  // namespace
}  // namespace orvane::snapshot
