/*
 * Tests restoring a snapshot from a store into a target folder, along with the path, resume-state
 * and JSON helpers the restore relies on. The fixture builds a snapshot in a local store, and
 * restore() runs against it while recording progress. Many tests run it twice: a first pass is
 * made to stop or fail part-way, and a second has to pick up from the resume state left in the
 * staging folder. Wrapping providers inject failures or hide streaming. The tests at the end call
 * the helpers directly on tables of inputs.
 */
#include "snapshot/restore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/hex.h"
#include "core/quote.h"
#include "platform/crypto.h"
#include "platform/dirs.h"
#include "platform/filetime.h"
#include "platform/platform.h"
#include "snapshot/read_ahead.h"
#include "storage/local_provider.h"
#include "testutil/counting_provider.h"
#include "testutil/files.h"

namespace orvane::snapshot {
namespace {

namespace fs = std::filesystem;
using testutil::readFile;
using testutil::writeFile;

// A source path as the backup job records it on this platform.
std::string src(const std::string& rel) {
#ifdef _WIN32
  // With the drive in front, src("Data/a.txt") is C:\Data\a.txt here and /Data/a.txt on other
  // systems.
  return "C:\\" + fs::path(rel).make_preferred().string();
#else
  return "/" + rel;
#endif
}

// Where a file recorded as src(rel) lands below `target`.
fs::path restoredPath(const fs::path& target, const std::string& rel) {
#ifdef _WIN32
  // The drive letter turns into a folder of its own, so C:\Data\a.txt lands at C\Data\a.txt below
  // the target.
  return target / "C" / fs::path(rel).make_preferred();
#else
  return target / rel;
#endif
}

// Fails downloads of the selected keys; everything else goes to the real
// provider.
class FailingProvider : public storage::BackupProvider {
 public:
  // Implements the plain BackupProvider interface without streaming; FailingStreamer further down
  // adds that.
  FailingProvider(storage::ProviderPtr inner, std::set<std::string> failKeys)
      : inner_(std::move(inner)), failKeys_(std::move(failKeys)) {}
  Error Delete(const std::string& k) override { return inner_->Delete(k); }
  Error Download(const std::string& k, const std::string& local) override {
    // Fails before the inner provider is asked, so no local file is begun for a selected key.
    if (failKeys_.count(k)) return Error::New("injected download failure");
    return inner_->Download(k, local);
  }
  Result<std::vector<std::string>> List(const std::string& p) override { return inner_->List(p); }
  Error Upload(const std::string& local, const std::string& k) override {
    return inner_->Upload(local, k);
  }

 private:
  storage::ProviderPtr inner_;
  std::set<std::string> failKeys_;
};

using testutil::CountingProvider;

// Every file below `dir` by relative path, with its content ("->" and the
// target for links).
std::map<std::string, std::string> treeOf(const fs::path& dir) {
  // Folders are not recorded, so an empty one does not show in a comparison. The iterator does not
  // descend into linked folders by default, which keeps content behind a link out of the result.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = it->path().lexically_relative(dir).generic_string();
    // Links have to be tested first: is_regular_file follows a link, so a link to a file would
    // otherwise be recorded with the content of its target.
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      out[rel] = readFile(it->path());
    }
  }
  return out;
}

// One file to put into a snapshot: the source path exactly as the manifest will record it, hostile
// ones included, and its plain content.
struct Entry {
  std::string source;
  std::string content;
};

// One call of the progress callback, kept so that tests can check its order and counts afterwards.
struct Progress {
  std::string phase;
  int64_t current, total;
  std::string message;
};

// Gives each test its own folder, store and snapshot ID. putSnapshot fills the store, restore runs
// against it, and progress_ holds the events of the latest run.
class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = platform::uniqueTempName(fs::temp_directory_path(), "orvane-restore-test-*");
    fs::create_directories(base_ / "store");
    provider_ = std::make_shared<storage::LocalProvider>((base_ / "store").string());
    // The staging folder lies under the system's temp folder and is named by this ID, not by
    // base_. A new ID for each setup keeps one test from resuming what another left there.
    id_ = newID("test");
  }
  void TearDown() override {
    platform::removeAll(base_.string());
    // Staging is outside base_, so it needs a removal of its own; tests that end in a partial
    // restore leave it behind.
    platform::removeAll((fs::temp_directory_path() / "orvane-restore-staging" / id_).string());
  }

  // Stores the files and then the manifest, as a finished snapshot has them.
  Snapshot putSnapshot(const std::vector<Entry>& entries) {
    // The returned record equals the stored manifest, so a test can look up the key of an entry,
    // or alter the record and upload it again under the same manifest key.
    Snapshot s;
    s.ID = id_;
    s.Timestamp = SysTime(std::chrono::seconds(1733000000));
    // The counter names the objects and also spaces the modification times by one second and 100
    // ns: entry 0 ends in 472.1234567 seconds and entry 1 in 473.1234568, so a mixed-up time would
    // show.
    int n = 0;
    for (const auto& e : entries) {
      fs::path local = base_ / "upload.tmp";
      writeFile(local, e.content);
      SnapshotFile f;
      f.SourcePath = e.source;
      // The key comes from the counter and not from the source path, so a source such as
      // ../../etc/x still gets an ordinary object in the store.
      f.BackupPath = fileKey(id_, "path_0/f" + std::to_string(n));
      f.Size = static_cast<int64_t>(e.content.size());
      // Size and digest describe the plain content taken before the upload, not the stored object.
      // The tests with damaged objects depend on this.
      f.SHA256 = hexEncode(*platform::sha256File(local.string()));
      // Whole 100 ns ticks: Windows file times keep no finer.
      f.ModTime = SysTime(std::chrono::nanoseconds(1709633472123456700LL + n * 1000000100LL));
      // An Error converts to true when it holds a failure, so EXPECT_FALSE here means that the
      // upload worked.
      EXPECT_FALSE(provider_->Upload(local.string(), f.BackupPath));
      s.Size += f.Size;
      s.Files.push_back(f);
      ++n;
    }
    fs::path manifest = base_ / "manifest.tmp";
    writeFile(manifest, encodeManifest(s));
    EXPECT_FALSE(provider_->Upload(manifest.string(), manifestKey(id_)));
    return s;
  }

  RestoreOutcome restore(const storage::ProviderPtr& p, const std::string& target,
                         const std::vector<std::string>& selected = {},
                         const Context& ctx = Context::Background(),
                         std::function<void(const Progress&)> hook = nullptr) {
    // Cleared on each run, so after a second restore messages() and progress_ describe the resumed
    // run alone.
    progress_.clear();
    return RestoreFromSnapshotContext(
        ctx, p,
        [&](const std::string& phase, int64_t cur, int64_t total, const std::string& msg) {
          // The event is stored before the hook sees it. A hook that cancels therefore still
          // leaves the event it reacted to in progress_.
          progress_.push_back({phase, cur, total, msg});
          if (hook) hook(progress_.back());
        },
        id_, target, selected);
  }

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& p : progress_) out.push_back(p.message);
    return out;
  }

  fs::path base_;
  std::shared_ptr<storage::LocalProvider> provider_;
  std::string id_;
  std::vector<Progress> progress_;
};

TEST_F(RestoreTest, RestoresNestedTreeWithContentAndModTimes) {
  // The second content holds a NUL, so its length is given explicitly. The sizes 5, 6 and 0 add up
  // to the 11 restored bytes expected below.
  Snapshot s = putSnapshot({{src("Data/a.txt"), "alpha"},
                            {src("Data/sub/deep/b.bin"), std::string("\0\x01\xff zz", 6)},
                            {src("Other/empty.txt"), ""}});
  fs::path target = base_ / "target";
  RestoreOutcome out = restore(provider_, target.string());
  ASSERT_FALSE(out.err) << out.err.message();
  ASSERT_TRUE(out.result);
  const RestoreResult& r = *out.result;
  EXPECT_EQ(r.Status, "completed");
  EXPECT_EQ(r.FilesRestored, 3);
  EXPECT_EQ(r.BytesRestored, 11);
  EXPECT_EQ(r.FilesFailed, 0);
  EXPECT_TRUE(r.StagingDir.empty());
  // The staging path is derived from the ID, the target and the selection, so a test can work it
  // out itself even when the result reports none.
  EXPECT_FALSE(fs::exists(*restoreStagingDir(id_, target.string(), {})));

  const char* rels[] = {"Data/a.txt", "Data/sub/deep/b.bin", "Other/empty.txt"};
  for (size_t i = 0; i < 3; ++i) {
    fs::path p = restoredPath(target, rels[i]);
    ASSERT_TRUE(fs::exists(p)) << p;
    EXPECT_EQ(readFile(p), i == 0 ? "alpha" : i == 1 ? std::string("\0\x01\xff zz", 6) : "");
    auto mt = platform::fileModTime(p.string());
    ASSERT_TRUE(mt.ok());
    // Files keep the order of the manifest, so rels[i] and s.Files[i] are the same entry.
    // Comparing in nanoseconds shows that the fraction of a second was restored too.
    EXPECT_EQ(std::chrono::time_point_cast<std::chrono::nanoseconds>(*mt), s.Files[i].ModTime) << p;
  }

  // One starting event and one for each file. Event i belongs to entry i - 1, and its current
  // count includes the file just finished.
  ASSERT_EQ(progress_.size(), 4u);
  EXPECT_EQ(progress_[0].phase, "starting");
  EXPECT_EQ(progress_[0].current, 0);
  EXPECT_EQ(progress_[0].total, 3);
  EXPECT_EQ(progress_[0].message, "restoring 3 files");
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(progress_[i].phase, "restoring");
    EXPECT_EQ(progress_[i].current, i);
    EXPECT_EQ(progress_[i].total, 3);
    EXPECT_EQ(progress_[i].message, "restored: " + s.Files[i - 1].SourcePath);
  }
}

// A selection matches by leading characters, with no regard for folder boundaries: Data selects
// Data/a.txt and also Database/b.txt, which gives 2 files and 1 + 2 = 3 bytes.
TEST_F(RestoreTest, SelectionIsPlainPrefix) {
  putSnapshot({{src("Data/a.txt"), "a"}, {src("Database/b.txt"), "bb"}, {src("Other/c"), "c"}});
  fs::path target = base_ / "target";
  RestoreOutcome out = restore(provider_, target.string(), {src("Data")});
  ASSERT_FALSE(out.err) << out.err.message();
  EXPECT_EQ(out.result->Status, "completed");
  EXPECT_EQ(out.result->FilesRestored, 2);
  EXPECT_EQ(out.result->BytesRestored, 3);
  EXPECT_TRUE(fs::exists(restoredPath(target, "Data/a.txt")));
  EXPECT_TRUE(fs::exists(restoredPath(target, "Database/b.txt")));
  EXPECT_FALSE(fs::exists(restoredPath(target, "Other/c")));
}

TEST_F(RestoreTest, NoMatchCompletesWithWarningAndNoStaging) {
  putSnapshot({{src("Data/a.txt"), "a"}});
  fs::path target = base_ / "target";
  RestoreOutcome out = restore(provider_, target.string(), {src("Nothing")});
  ASSERT_FALSE(out.err);
  // Comparing the whole text also fixes the order of the keys and shows that failedFiles,
  // stagingDir and error are left out when empty.
  EXPECT_EQ(dumpJson(toJson(*out.result)),
            R"({"snapshotId":")" + id_ +
                R"(","status":"completed","filesRestored":0,"bytesRestored":0,"filesFailed":0,)"
                R"("warnings":["no files matched the selected paths"]})");
  EXPECT_FALSE(fs::exists(*restoreStagingDir(id_, target.string(), {src("Nothing")})));
  // An empty match is a completed restore, and neither the staging folder nor the target may be
  // created for it.
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(RestoreTest, WholeRestoreErrors) {
  // Both calls pass a null progress callback as well, and expect the missing argument to be
  // reported by its own message.
  auto noProvider =
      RestoreFromSnapshotContext(Context::Background(), nullptr, nullptr, "x", "", {});
  EXPECT_EQ(noProvider.err.message(), "backup provider is required");
  auto noID = RestoreFromSnapshotContext(Context::Background(), provider_, nullptr, "", "", {});
  EXPECT_EQ(noID.err.message(), "snapshot ID is required");

  RestoreOutcome missing = restore(provider_, (base_ / "target").string());
  ASSERT_TRUE(missing.err);
  // A search limited to position 0 can match just at the start, so this is a prefix test. The
  // remainder of the message comes from the provider and is left open.
  EXPECT_EQ(missing.err.message().rfind("download manifest: download manifest: ", 0), 0u)
      << missing.err.message();
  // A manifest that cannot be fetched yields both an error and a result marked failed, whereas the
  // refused IDs and NUL paths tested further down yield no result.
  ASSERT_TRUE(missing.result);
  EXPECT_EQ(missing.result->Status, "failed");
}

TEST_F(RestoreTest, TraversalIsBlockedAndNothingLandsOutside) {
  putSnapshot({{"../../etc/x", "evil1"},
               {"/../../y", "evil2"},
               {"C:\\..\\..\\z", "evil3"},
               {src("Data/ok.txt"), "ok"}});
  // The target lies two folders below base_ so that an escape would still land where the walk
  // below can find it: ../../etc/x would end up at t1/etc/x, and C:\..\..\z at t1/t2/z.
  fs::path target = base_ / "t1" / "t2" / "target";
  RestoreOutcome out = restore(provider_, target.string());
  ASSERT_FALSE(out.err) << out.err.message();
  const RestoreResult& r = *out.result;
  EXPECT_EQ(r.Status, "partial");
  EXPECT_EQ(r.FilesRestored, 1);
  EXPECT_EQ(r.FilesFailed, 3);
  // Blocked paths count in FilesFailed but are named in Warnings, so FailedFiles stays empty
  // although three files failed.
  EXPECT_TRUE(r.FailedFiles.empty());
  EXPECT_EQ(r.Warnings, (std::vector<std::string>{"path traversal blocked: ../../etc/x",
                                                  "path traversal blocked: /../../y",
                                                  "path traversal blocked: C:\\..\\..\\z"}));
  EXPECT_EQ(readFile(restoredPath(target, "Data/ok.txt")), "ok");
  // Outside the target only the folders leading to it exist.
  for (auto it = fs::recursive_directory_iterator(base_); it != fs::recursive_directory_iterator();
       ++it) {
    fs::path rel = it->path().lexically_relative(base_);
    if (rel == "store" || rel == target.lexically_relative(base_)) {
      // This has to be called before the iterator advances, or the walk would enter the store and
      // the target, whose files are expected.
      it.disable_recursion_pending();
      continue;
    }
    if (rel == "upload.tmp" || rel == "manifest.tmp") continue;
    EXPECT_TRUE(rel == "t1" || rel == fs::path("t1") / "t2") << "written outside: " << rel;
  }
}

TEST_F(RestoreTest, FailedDownloadLeavesResumableStagingThenRerunFinishes) {
  Snapshot s = putSnapshot({{src("d/one"), "1111"}, {src("d/two"), "22"}, {src("d/three"), "3"}});
  fs::path target = base_ / "target";
  // The wrapper fails just the second object, so the first and third show that one failure does
  // not end the run.
  auto failing =
      std::make_shared<FailingProvider>(provider_, std::set<std::string>{s.Files[1].BackupPath});

  RestoreOutcome first = restore(failing, target.string());
  ASSERT_FALSE(first.err) << first.err.message();
  const RestoreResult& r = *first.result;
  EXPECT_EQ(r.Status, "partial");
  EXPECT_EQ(r.FilesRestored, 2);
  // The sizes are 4, 2 and 1; without d/two that leaves 4 + 1 = 5.
  EXPECT_EQ(r.BytesRestored, 5);
  EXPECT_EQ(r.FilesFailed, 1);
  EXPECT_EQ(r.FailedFiles, std::vector<std::string>{src("d/two")});
  EXPECT_EQ(r.StagingDir, *restoreStagingDir(id_, target.string(), {}));
  EXPECT_EQ(toJson(r)["stagingDir"], r.StagingDir);
  EXPECT_TRUE(fs::exists(fs::path(r.StagingDir) / "resume-state.json"));
  auto state = LoadResumeState(r.StagingDir);
  ASSERT_TRUE(state.ok() && state->has_value());
  EXPECT_EQ((*state)->SnapshotID, id_);
  // Finished files are recorded by their key in the store, not by source path, and the failed one
  // has no entry at all.
  EXPECT_EQ((*state)->CompletedFiles, (std::map<std::string, bool>{{s.Files[0].BackupPath, true},
                                                                   {s.Files[2].BackupPath, true}}));
  EXPECT_EQ((*state)->BytesRestored, 5);
  // No progress for the failed file.
  EXPECT_EQ(messages(), (std::vector<std::string>{"restoring 3 files", "restored: " + src("d/one"),
                                                  "restored: " + src("d/three")}));

  // A resumed file whose size changed since is fetched again.
  writeFile(restoredPath(target, "d/one"), "changed!");

  RestoreOutcome second = restore(provider_, target.string());
  ASSERT_FALSE(second.err) << second.err.message();
  EXPECT_EQ(second.result->Status, "completed");
  EXPECT_EQ(second.result->FilesRestored, 3);
  // Skipped files count as restored, so the second run reports the whole 4 + 2 + 1 = 7 bytes
  // although it fetched just two files.
  EXPECT_EQ(second.result->BytesRestored, 7);
  EXPECT_TRUE(second.result->StagingDir.empty());
  EXPECT_FALSE(fs::exists(r.StagingDir));
  // d/one was finished before but is fetched again because its 8 bytes no longer match the
  // manifest's 4. d/two failed before, and d/three is still as it was left.
  EXPECT_EQ(messages(), (std::vector<std::string>{"restoring 3 files", "restored: " + src("d/one"),
                                                  "restored: " + src("d/two"),
                                                  "skipped (resumed): " + src("d/three")}));
  EXPECT_EQ(readFile(restoredPath(target, "d/one")), "1111");
  EXPECT_EQ(readFile(restoredPath(target, "d/two")), "22");
}

// A damaged stored object fails its own file and replaces nothing at the
// target, whether the store hands over the content as a stream (the local
// folder) or downloads it by name (a store without streaming).
TEST_F(RestoreTest, DamagedObjectFailsItsFileAndLeavesTheTargetAlone) {
  struct Case {
    const char* name;
    bool streamed;
    bool truncate;  // else the object holds other content
  };
  const Case cases[] = {{"streamed, other content", true, false},
                        {"streamed, cut short", true, true},
                        {"by name, other content", false, false},
                        {"by name, cut short", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Renewing the fixture by hand gives each case a new store and ID, so no resume state or
    // target file carries over from the case before.
    TearDown();
    SetUp();
    std::string big(200000, 'x');
    // Steps through the alphabet 15 letters at a time, since 7919 % 26 is 15: a, p, e and so on.
    // The content is the same on each run and unlike the replacement object.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919) % 26);
    Snapshot s = putSnapshot({{src("d/ok"), "fine"}, {src("d/bad"), big}});
    fs::path object = base_ / "store" / s.Files[1].BackupPath;
    if (c.truncate) {
      std::string gz = readFile(object);
      // Writes to the stored file directly, because an upload would store a complete object again.
      // Half of it still starts like a proper object and breaks off in the middle.
      writeFile(object, gz.substr(0, gz.size() / 2));
    } else {
      writeFile(base_ / "other.tmp", "other content");
      // Here the object is complete and readable but holds another file's content, so the mismatch
      // shows just by comparison with what the manifest records.
      ASSERT_FALSE(provider_->Upload((base_ / "other.tmp").string(), s.Files[1].BackupPath));
    }
    fs::path target = base_ / "target";
    fs::create_directories(restoredPath(target, "d"));
    // A file already at the target must survive, which means the restore may not replace it before
    // the new content has been checked.
    writeFile(restoredPath(target, "d/bad"), "what the machine still has");

    storage::ProviderPtr store = provider_;
    // CountingProvider stands in front of the same store without offering a stream, which sends
    // the restore down the path that downloads by name.
    if (!c.streamed) store = std::make_shared<CountingProvider>(provider_);
    RestoreOutcome out = restore(store, target.string());
    ASSERT_FALSE(out.err) << out.err.message();
    EXPECT_EQ(out.result->Status, "partial");
    EXPECT_EQ(out.result->FailedFiles, std::vector<std::string>{src("d/bad")});
    EXPECT_EQ(readFile(restoredPath(target, "d/ok")), "fine");
    EXPECT_EQ(readFile(restoredPath(target, "d/bad")), "what the machine still has");
    // Only the resume state is left in the staging folder.
    std::vector<std::string> staged;
    // A leftover partial download would show up here beside the resume state.
    for (const auto& e : fs::directory_iterator(out.result->StagingDir)) {
      staged.push_back(e.path().filename().string());
    }
    EXPECT_EQ(staged, std::vector<std::string>{"resume-state.json"});
  }
}

// Enough files that the restore's record of finished files grows several
// times, and loses entries again when a resumed file turned out changed.
TEST_F(RestoreTest, ResumeStateOfManyFilesKeepsExactlyTheFinishedOnes) {
  std::vector<Entry> entries;
  for (int i = 0; i < 300; ++i) {
    entries.push_back({src("m/d" + std::to_string(i % 7) + "/f" + std::to_string(i)),
                       "content " + std::to_string(i)});
  }
  Snapshot s = putSnapshot(entries);
  std::set<std::string> failing;
  std::map<std::string, bool> finished;
  for (size_t i = 0; i < s.Files.size(); ++i) {
    // Fails entries 3, 10, 17 and so on up to 297, which is 43 of the 300 files and the whole of
    // folder d3. The other 257 must be exactly the ones recorded as finished.
    if (i % 7 == 3) {
      failing.insert(s.Files[i].BackupPath);
    } else {
      finished[s.Files[i].BackupPath] = true;
    }
  }
  fs::path target = base_ / "target";
  RestoreOutcome first =
      restore(std::make_shared<FailingProvider>(provider_, failing), target.string());
  ASSERT_FALSE(first.err) << first.err.message();
  EXPECT_EQ(first.result->Status, "partial");
  EXPECT_EQ(first.result->FilesFailed, static_cast<int64_t>(failing.size()));
  auto state = LoadResumeState(first.result->StagingDir);
  ASSERT_TRUE(state.ok() && state->has_value());
  EXPECT_EQ((*state)->CompletedFiles, finished);

  // Files changed since are fetched again; the rest are skipped.
  for (int i : {0, 1, 151, 299}) {
    // None of these four has i % 7 == 3, so each was finished in the first run. The new text is 7
    // bytes long and the original at least 9, so the size alone gives the change away.
    writeFile(restoredPath(target, "m/d" + std::to_string(i % 7) + "/f" + std::to_string(i)),
              "changed");
  }
  RestoreOutcome second = restore(provider_, target.string());
  ASSERT_FALSE(second.err) << second.err.message();
  EXPECT_EQ(second.result->Status, "completed");
  EXPECT_EQ(second.result->FilesRestored, 300);
  int skipped = 0;
  // The comparison adds 1 for a message that starts with the prefix and 0 otherwise.
  for (const auto& m : messages()) skipped += m.rfind("skipped (resumed): ", 0) == 0;
  // 257 files were finished and 4 of them altered, which leaves 253 to skip.
  EXPECT_EQ(skipped, static_cast<int>(finished.size()) - 4);
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(
        readFile(restoredPath(target, "m/d" + std::to_string(i % 7) + "/f" + std::to_string(i))),
        "content " + std::to_string(i));
  }
}

TEST_F(RestoreTest, CancelledRestoreResumes) {
  std::vector<Entry> entries;
  for (int i = 0; i < 10; ++i) {
    entries.push_back({src("c/f" + std::to_string(i)), "data" + std::to_string(i)});
  }
  putSnapshot(entries);
  fs::path target = base_ / "target";

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  RestoreOutcome first = restore(provider_, target.string(), {}, ctx, [&](const Progress& p) {
    // Cancels from inside the callback for the third file. f0 to f2 are then complete, and f3 must
    // not be started at the target.
    if (p.message == "restored: " + src("c/f2")) cancel();
  });
  ASSERT_FALSE(first.err) << first.err.message();
  EXPECT_EQ(first.result->Status, "partial");
  // Cancelling is not an error of the whole restore: out.err stays empty, and the reason is given
  // in the result together with the partial counts.
  EXPECT_EQ(first.result->Error, "operation cancelled: context canceled");
  EXPECT_EQ(first.result->FilesRestored, 3);
  EXPECT_FALSE(fs::exists(restoredPath(target, "c/f3")));
  ASSERT_FALSE(first.result->StagingDir.empty());
  EXPECT_TRUE(fs::exists(fs::path(first.result->StagingDir) / "resume-state.json"));

  RestoreOutcome second = restore(provider_, target.string());
  ASSERT_FALSE(second.err) << second.err.message();
  EXPECT_EQ(second.result->Status, "completed");
  EXPECT_EQ(second.result->FilesRestored, 10);
  EXPECT_TRUE(second.result->Error.empty());
  int skipped = 0;
  for (const auto& m : messages()) skipped += m.rfind("skipped (resumed): ", 0) == 0;
  EXPECT_EQ(skipped, 3);
  // Event 0 is the starting message, so event 1 belongs to f0 and event 4 to f3, the first file
  // that still had to be fetched.
  EXPECT_EQ(progress_[1].message, "skipped (resumed): " + src("c/f0"));
  EXPECT_EQ(progress_[4].message, "restored: " + src("c/f3"));
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(readFile(restoredPath(target, "c/f" + std::to_string(i))),
              "data" + std::to_string(i));
  }
  EXPECT_FALSE(fs::exists(first.result->StagingDir));
}

TEST_F(RestoreTest, LinksBelowTheTargetAndInStagingAreNeverWrittenThrough) {
  Snapshot s = putSnapshot({{src("Data/in/a.txt"), "through a linked folder"},
                            {src("Data/b.txt"), "over a linked name"},
                            {src("Data/c.txt"), "through the staging folder"}});
  const fs::path target = base_ / "target";
  const fs::path outside = base_ / "outside";
  writeFile(outside / "victim.txt", "precious");
  fs::create_directories(restoredPath(target, "Data"));
  std::error_code ec;
  // Three links are set up, at three different places: a parent folder of a.txt, the final name of
  // b.txt, and the staged name of c.txt.
  fs::create_directory_symlink(outside, restoredPath(target, "Data/in"), ec);
  // Some systems do not let an ordinary user create links; there the test is skipped instead of
  // failing.
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  fs::create_symlink(outside / "victim.txt", restoredPath(target, "Data/b.txt"));
  // A link waiting at a staged file's name in the staging folder.
  const fs::path staging = *restoreStagingDir(id_, target.string(), {});
  // The folder is made before the restore runs, at the path the restore will work out for itself,
  // so that the link is already waiting inside.
  fs::create_directories(staging);
  fs::create_symlink(outside / "victim.txt", staging / sanitizeFileName(s.Files[2].BackupPath));

  RestoreOutcome out = restore(provider_, target.string());
  ASSERT_FALSE(out.err) << out.err.message();
  const RestoreResult& r = *out.result;
  // A link in place of a folder fails the file below it, while a link at a file's own name is
  // replaced. So a.txt fails and the other two are restored.
  EXPECT_EQ(r.Status, "partial");
  EXPECT_EQ(r.FilesRestored, 2);
  EXPECT_EQ(r.FailedFiles, std::vector<std::string>{src("Data/in/a.txt")});

  // Comparing the whole tree catches both a changed victim.txt and any new file that came through
  // the linked folder.
  EXPECT_EQ(treeOf(outside), (std::map<std::string, std::string>{{"victim.txt", "precious"}}));
  // The link at the file's name was replaced by the file, with its time.
  const fs::path b = restoredPath(target, "Data/b.txt");
  EXPECT_FALSE(fs::is_symlink(b));
  EXPECT_EQ(readFile(b), "over a linked name");
  EXPECT_EQ(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(*platform::fileModTime(b.string())),
      s.Files[1].ModTime);
  EXPECT_EQ(readFile(restoredPath(target, "Data/c.txt")), "through the staging folder");
  EXPECT_TRUE(fs::is_symlink(restoredPath(target, "Data/in"))) << "the link itself is left alone";
}

TEST_F(RestoreTest, NulInPathsIsRefusedBeforeTheirTextIsUsed) {
  Snapshot s =
      putSnapshot({{src("Data/ok.txt"), "ok"}, {src("Data/a.txt"), "a"}, {src("Data/b.txt"), "b"}});
  // Past a NUL the system reads another path than the checks saw.
  s.Files[1].SourcePath += std::string("\0/../../../escape", 17);
  // This entry keeps a proper source path and has the NUL in its store key instead, so both fields
  // of an entry are covered.
  s.Files[2].BackupPath += std::string("\0", 1);
  // The paths are altered after putSnapshot because the objects had to be stored under ordinary
  // keys; uploading again replaces the manifest alone.
  writeFile(base_ / "manifest.tmp", encodeManifest(s));
  ASSERT_FALSE(provider_->Upload((base_ / "manifest.tmp").string(), manifestKey(id_)));

  const fs::path target = base_ / "target";
  RestoreOutcome out = restore(provider_, target.string());
  ASSERT_FALSE(out.err) << out.err.message();
  EXPECT_EQ(out.result->Status, "partial");
  EXPECT_EQ(out.result->FilesRestored, 1);
  // The failed paths are reported whole, with the NUL and the text behind it, and not cut at the
  // NUL.
  EXPECT_EQ(out.result->FailedFiles,
            (std::vector<std::string>{s.Files[1].SourcePath, s.Files[2].SourcePath}));
  // With an empty target, restoredPath gives the expected relative name on either platform,
  // including the drive folder on Windows.
  EXPECT_EQ(treeOf(target), (std::map<std::string, std::string>{
                                {restoredPath(fs::path(), "Data/ok.txt").generic_string(), "ok"}}));
  EXPECT_FALSE(fs::exists(base_ / "escape"));

  // In an entry a NUL fails that one file; in the target or a selection it refuses the whole call
  // with an error and no result.
  struct Case {
    std::string targetPath;
    std::vector<std::string> selected;
    std::string error;
  } cases[] = {
      {(base_ / "t2").string() + std::string("\0/..", 4), {}, "targetPath holds a NUL character"},
      {(base_ / "t2").string(), {std::string("C:\\\0", 4)}, "selectedPaths holds a NUL character"},
  };
  for (const auto& c : cases) {
    RestoreOutcome bad = restore(provider_, c.targetPath, c.selected);
    EXPECT_EQ(bad.err.message(), c.error);
    EXPECT_FALSE(bad.result);
  }
  EXPECT_FALSE(fs::exists(base_ / "t2"));
}

TEST_F(RestoreTest, SnapshotIDThatIsNotOneFolderNameIsRefusedBeforeAnythingIsTouched) {
  putSnapshot({{src("Data/a.txt"), "a"}});
  // Taken before the calls, so that anything added to, removed from or changed in the store shows
  // in the comparison at the end.
  const auto storeBefore = treeOf(base_ / "store");
  auto counting = std::make_shared<CountingProvider>(provider_);
  const fs::path target = base_ / "target";
  for (const std::string& id : std::vector<std::string>{"../" + id_, "..", "snapshots/../../x",
                                                        "a\\..\\..\\b", std::string("x\0y", 3)}) {
    SCOPED_TRACE(id);
    auto out = RestoreFromSnapshotContext(Context::Background(), counting, nullptr, id,
                                          target.string(), {});
    EXPECT_EQ(out.err.message(), "invalid snapshot ID " + quote(id));
    EXPECT_FALSE(out.result);
    // The staging path contains the ID, so the function that builds it has to refuse the same IDs
    // by itself and not rely on the restore having done so.
    EXPECT_FALSE(restoreStagingDir(id, target.string(), {}).ok());
  }
  // The IDs are refused before the provider is used at all, not after a failed attempt to fetch a
  // manifest.
  EXPECT_EQ(counting->calls, 0);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(treeOf(base_ / "store"), storeBefore);
}

TEST_F(RestoreTest, ResumedFileIsTrustedOnlyWithItsSizeTimeAndKind) {
  Snapshot s = putSnapshot({{src("d/one"), "1111"},
                            {src("d/two"), "22"},
                            {src("d/three"), "333"},
                            {src("d/four"), "4"}});
  const fs::path target = base_ / "target";
  // The fourth file fails so that the first run ends as partial and leaves its resume state for
  // the second.
  auto failing =
      std::make_shared<FailingProvider>(provider_, std::set<std::string>{s.Files[3].BackupPath});
  RestoreOutcome first = restore(failing, target.string());
  ASSERT_FALSE(first.err) << first.err.message();
  ASSERT_EQ(first.result->Status, "partial");

  // Another version of d/one: same size, its own time.
  writeFile(restoredPath(target, "d/one"), "9999");
  auto later = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      s.Files[0].ModTime + std::chrono::seconds(5));
  ASSERT_FALSE(platform::setFileModTime(restoredPath(target, "d/one").string(), later));
  // d/two became a link to a file of the same size and time.
  std::error_code ec;
  // Renaming keeps size and time, so a check that followed the link would find what the manifest
  // says and skip the file.
  fs::rename(restoredPath(target, "d/two"), base_ / "two-elsewhere");
  fs::create_symlink(base_ / "two-elsewhere", restoredPath(target, "d/two"), ec);
  // Where links cannot be made the file is put back unchanged, and the expected message below
  // becomes skipped instead of restored.
  if (ec) fs::rename(base_ / "two-elsewhere", restoredPath(target, "d/two"));

  RestoreOutcome second = restore(provider_, target.string());
  ASSERT_FALSE(second.err) << second.err.message();
  EXPECT_EQ(second.result->Status, "completed");
  EXPECT_EQ(second.result->FilesRestored, 4);
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "restoring 4 files", "restored: " + src("d/one"),
                            (ec ? "skipped (resumed): " : "restored: ") + src("d/two"),
                            "skipped (resumed): " + src("d/three"), "restored: " + src("d/four")}));
  EXPECT_EQ(readFile(restoredPath(target, "d/one")), "1111");
  EXPECT_FALSE(fs::is_symlink(restoredPath(target, "d/two")));
}

// A store that streams like the local folder but fails the selected keys.
class FailingStreamer : public FailingProvider, public storage::StreamDownloader {
 public:
  // The base class is initialised first and takes copies, so moving from the parameters afterwards
  // is fine. The second copy of the keys is needed because the base keeps its own private.
  FailingStreamer(std::shared_ptr<storage::LocalProvider> inner, std::set<std::string> failKeys)
      : FailingProvider(inner, failKeys),
        local_(std::move(inner)),
        failKeys_(std::move(failKeys)) {}
  Error DownloadStream(const std::string& k, const Sink& sink) override {
    // Refuses before the sink has received any bytes, so the failure looks like an object that
    // could not be opened.
    if (failKeys_.count(k)) return Error::New("injected download failure");
    return local_->DownloadStream(k, sink);
  }

 private:
  std::shared_ptr<storage::LocalProvider> local_;
  std::set<std::string> failKeys_;
};

// Objects are read ahead on a second thread: what lands, what fails, the
// order of progress and the finished-file state stay those of one file at
// a time, with objects too large to read ahead (by the manifest, or by a
// manifest that understates them) mixed in, and a stop part-way leaves no
// file after the last one reported and nothing in staging.
TEST_F(RestoreTest, ReadAheadKeepsOrderFailuresAndStopsWhenCancelled) {
  auto contentOf = [](int i) {
    std::string c = "file " + std::to_string(i) + " ";
    // Entries 5, 102, 199, 296 and 393 exceed the read-ahead limit by 1000 bytes; the others are
    // 10 to 22 bytes long. The shortest still holds its own number, so content written to the
    // wrong file is noticed.
    size_t size = (i % 97 == 5) ? kReadAheadFileBytes + 1000 : 10 + static_cast<size_t>(i % 13);
    while (c.size() < size) c += static_cast<char>('a' + (c.size() * 31 + i) % 26);
    return c;
  };
  const int n = 400;
  std::vector<Entry> entries;
  for (int i = 0; i < n; ++i) {
    entries.push_back(
        {src("r/d" + std::to_string(i / 50) + "/f" + std::to_string(i)), contentOf(i)});
  }
  Snapshot s = putSnapshot(entries);
  // Entry 50 says it is small but is not; its size is also what a resumed
  // file is checked against, so put the same content back at that size.
  const std::string understated = std::string(kReadAheadFileBytes * 2, 'u');
  {
    fs::path local = base_ / "upload.tmp";
    writeFile(local, understated);
    ASSERT_FALSE(provider_->Upload(local.string(), s.Files[50].BackupPath));
    s.Files[50].SHA256 = hexEncode(*platform::sha256File(local.string()));
    // The digest matches the large object while the size claims 20 bytes. The restore is expected
    // to deliver the file all the same, although the size suggests that it can be read ahead.
    s.Files[50].Size = 20;
    writeFile(base_ / "manifest.tmp", encodeManifest(s));
    ASSERT_FALSE(provider_->Upload((base_ / "manifest.tmp").string(), manifestKey(id_)));
  }
  writeFile(base_ / "other.tmp", "other content");
  // Entry 150 is delivered without a download error but with the wrong content, while entries 100
  // and 201 fail in the download. The two kinds of failure must be reported in the same list, in
  // manifest order.
  ASSERT_FALSE(provider_->Upload((base_ / "other.tmp").string(), s.Files[150].BackupPath));
  auto failing = std::make_shared<FailingStreamer>(
      provider_, std::set<std::string>{s.Files[100].BackupPath, s.Files[201].BackupPath});
  const fs::path target = base_ / "target";
  auto landed = [&](int i) {
    return restoredPath(target, "r/d" + std::to_string(i / 50) + "/f" + std::to_string(i));
  };

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  RestoreOutcome first = restore(failing, target.string(), {}, ctx, [&](const Progress& p) {
    // Cancels on entry 300, by which time later objects may already have been read ahead.
    if (p.message == "restored: " + s.Files[300].SourcePath) cancel();
  });
  ASSERT_FALSE(first.err) << first.err.message();
  const RestoreResult& r = *first.result;
  EXPECT_EQ(r.Status, "partial");
  EXPECT_EQ(r.Error, "operation cancelled: context canceled");
  // Entries 0 to 300 make 301 files, less the three that failed.
  EXPECT_EQ(r.FilesRestored, 301 - 3);
  EXPECT_EQ(r.FilesFailed, 3);
  EXPECT_EQ(r.FailedFiles,
            (std::vector<std::string>{s.Files[100].SourcePath, s.Files[150].SourcePath,
                                      s.Files[201].SourcePath}));
  std::vector<std::string> want{"restoring 400 files"};
  for (int i = 0; i <= 300; ++i) {
    if (i != 100 && i != 150 && i != 201) want.push_back("restored: " + s.Files[i].SourcePath);
  }
  EXPECT_EQ(messages(), want);
  for (int i = 0; i < n; ++i) {
    bool restored = i <= 300 && i != 100 && i != 150 && i != 201;
    // Nothing after entry 300 may exist at the target, even if its content had already been
    // fetched when the stop came.
    ASSERT_EQ(fs::exists(landed(i)), restored) << i;
    if (restored) {
      EXPECT_EQ(readFile(landed(i)), i == 50 ? understated : contentOf(i)) << i;
    }
  }
  std::vector<std::string> staged;
  for (const auto& e : fs::directory_iterator(r.StagingDir)) {
    staged.push_back(e.path().filename().string());
  }
  // What was read ahead and then not used must leave no file behind in staging either.
  EXPECT_EQ(staged, std::vector<std::string>{"resume-state.json"});
  auto state = LoadResumeState(r.StagingDir);
  ASSERT_TRUE(state.ok() && state->has_value());
  EXPECT_EQ((*state)->CompletedFiles.size(), 298u);

  // The rest, resumed: entry 50 is not the manifest's size, so it comes again.
  RestoreOutcome second = restore(provider_, target.string());
  ASSERT_FALSE(second.err) << second.err.message();
  // The second run uses the real provider, so entries 100 and 201 now succeed. Entry 150 fails
  // again because its object in the store is unchanged.
  EXPECT_EQ(second.result->Status, "partial");  // entry 150 is still damaged
  EXPECT_EQ(second.result->FailedFiles, std::vector<std::string>{s.Files[150].SourcePath});
  EXPECT_EQ(second.result->FilesRestored, n - 1);
  int skipped = 0;
  for (const auto& m : messages()) skipped += m.rfind("skipped (resumed): ", 0) == 0;
  // 298 files were finished; entry 50 is fetched again because its real length is not the 20 bytes
  // of the manifest, which leaves 297.
  EXPECT_EQ(skipped, 297);
  for (int i = 0; i < n; ++i) {
    if (i != 150) {
      EXPECT_EQ(readFile(landed(i)), i == 50 ? understated : contentOf(i)) << i;
    }
  }
}

TEST(RestorePaths, SourcePathUnderRoot) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"C:\\Data\\a.txt", "C\\Data\\a.txt"},
      {"c:/Data/a.txt", "c\\Data/a.txt"},
      {"C:\\", "C"},
      {"\\\\srv\\share\\x", "srv\\share\\x"},
      {"\\\\?\\C:\\x\\y", "C\\x\\y"},
      {"\\\\?\\UNC\\srv\\share\\x", "srv\\share\\x"},
      {"/home/a", "home/a"},
      {"../../etc/x", "../../etc/x"},
      {"C:\\..\\..\\x", "C\\..\\..\\x"},
  };
  for (const auto& c : cases) EXPECT_EQ(sourcePathUnderRoot(c.in), c.want) << c.in;
}

// resolveTargetPath joins and normalises but does not refuse anything; isWithinRoot then judges
// the result. A path may contain .. and still pass, as C:\a\..\b does, so long as it ends up below
// the root.
TEST(RestorePaths, ResolveAndGuard) {
  struct Case {
    std::string root, source, want;
    bool inside;
  } cases[] = {
#ifdef _WIN32
      {"D:\\R", "C:\\Data\\a.txt", "D:\\R\\C\\Data\\a.txt", true},
      {"D:\\R", "\\\\srv\\share\\x", "D:\\R\\srv\\share\\x", true},
      {"D:\\R", "/home/a", "D:\\R\\home\\a", true},
      {"D:\\R", "../../etc/x", "D:\\etc\\x", false},
      {"D:\\R", "C:\\..\\..\\x", "D:\\x", false},
      {"D:\\R", "C:\\a\\..\\b", "D:\\R\\C\\b", true},
#else
      {"/r", "C:\\Data\\a.txt", "/r/C/Data/a.txt", true},
      {"/r", "\\\\srv\\share\\x", "/r/srv/share/x", true},
      {"/r", "/home/a", "/r/home/a", true},
      {"/r/", "/home/a", "/r/home/a", true},
      {"/r", "../../etc/x", "/etc/x", false},
      {"/r", "/../../x", "/x", false},
      {"/r", "C:\\..\\..\\x", "/x", false},
      {"/r", "C:\\a\\..\\b", "/r/C/b", true},
      {"/r", "/a/../../rx/y", "/rx/y", false},
#endif
  };
  for (const auto& c : cases) {
    std::string got = resolveTargetPath(c.root, c.source);
    EXPECT_EQ(got, c.want) << c.source;
    EXPECT_EQ(isWithinRoot(c.root, got), c.inside) << c.source;
  }
#ifndef _WIN32
  // The root counts as inside itself, and a root of / has to work although it already ends in a
  // separator. /rx shares its first characters with /r but is a different folder, so whole path
  // parts must be compared.
  EXPECT_TRUE(isWithinRoot("/r", "/r"));
  EXPECT_TRUE(isWithinRoot("/", "/a"));
  EXPECT_FALSE(isWithinRoot("/r", "/rx"));
#endif
  std::string tmp = fs::temp_directory_path().lexically_normal().string();
  // An empty target falls back to a folder below the system's temp folder.
  EXPECT_EQ(fs::path(restoreRoot("")), fs::path(tmp) / "orvane-restore");
}

TEST(RestorePaths, StagingDirNamedByKeyDigest) {
  // The first 8 bytes of the digest, written as 16 hex digits.
  auto hex8 = [](const std::string& key) {
    platform::Digest d = platform::sha256(key);
    return hexEncode(d.data(), 8);
  };
  fs::path root = fs::temp_directory_path() / "orvane-restore-staging" / "snap";
  auto none = restoreStagingDir("snap", "/t", {});
  ASSERT_TRUE(none.ok());
  // The exact key text matters, since different bytes name a different folder and a restore begun
  // earlier would not be found again. An empty selection is written as null, and < and > are
  // escaped in the second key below.
  EXPECT_EQ(fs::path(*none), root / hex8(R"({"targetPath":"/t","selectedPaths":null})"));
  auto some = restoreStagingDir("snap", "", {"C:\\a", "<b>"});
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(fs::path(*some),
            root / hex8(R"({"targetPath":"","selectedPaths":["C:\\a","\u003cb\u003e"]})"));
}

// Separators become underscores first and leading dots are removed after that: ../x turns into
// .._x and then _x. If nothing remains the name is unnamed, so the result is never empty or a
// parent folder.
TEST(RestorePaths, SanitizeFileName) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"snapshots/ID/files/path_0/a/b.txt.gz", "snapshots_ID_files_path_0_a_b.txt.gz"},
      {"a\\b/c", "a_b_c"},
      {"../x", "_x"},
      {"..hidden", "hidden"},
      {"...", "unnamed"},
      {"./../..", "_.._.."},
      {"", "unnamed"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeFileName(c.in), c.want) << c.in;
}

TEST(RestoreFiles, ResumeStateAndCopyFallback) {
  fs::path dir = platform::uniqueTempName(fs::temp_directory_path(), "orvane-restore-test-*");
  fs::create_directories(dir);

  auto none = LoadResumeState(dir.string());
  ASSERT_TRUE(none.ok());
  // A folder without a state file is no error: the call succeeds and returns no value, which is
  // how a first run looks.
  EXPECT_FALSE(none->has_value());

  // One entry is false and one key holds characters that are escaped in JSON; both have to survive
  // saving and loading. The keys are written in sorted order, where < comes before a.
  ResumeState st{"snap", {{"k/b", true}, {"k/a", true}, {"k/<&>\"", false}}, 42};
  ASSERT_FALSE(SaveResumeState(dir.string(), st));
  EXPECT_EQ(readFile(dir / "resume-state.json"),
            R"({"snapshotId":"snap","completedFiles":{"k/\u003c\u0026\u003e\"":false,)"
            R"("k/a":true,"k/b":true},"bytesRestored":42})");
  auto loaded = LoadResumeState(dir.string());
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  EXPECT_EQ((*loaded)->CompletedFiles, st.CompletedFiles);
  EXPECT_EQ((*loaded)->BytesRestored, 42);
  // Saving must leave the state file and nothing else, such as a temporary file used while
  // writing.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  writeFile(dir / "resume-state.json", "{broken");
  auto bad = LoadResumeState(dir.string());
  // A state file that exists but cannot be parsed is an error, unlike one that is missing.
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("decode resume state: ", 0), 0u);

  auto out = platform::ConfinedDir::Open(dir.string(), (dir / "out").string(), true);
  ASSERT_TRUE(out.ok()) << out.error().message();
  writeFile(dir / "staged", "payload");
  ASSERT_FALSE(copyAndDelete((dir / "staged").string(), *out, "f"));
  EXPECT_EQ(readFile(dir / "out" / "f"), "payload");
  EXPECT_FALSE(fs::exists(dir / "staged"));
  // The first copy deleted its source, so a second attempt has nothing to open and must say so.
  Error e = copyAndDelete((dir / "staged").string(), *out, "f2");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message().rfind("open source: ", 0), 0u) << e.message();

  // The copy (taken across volumes) replaces a link at the file's name
  // instead of writing through it.
  writeFile(dir / "victim", "precious");
  std::error_code ec;
  fs::create_symlink(dir / "victim", dir / "out" / "linked", ec);
  if (!ec) {
    // The staged file has to be written again because the earlier copy removed it.
    writeFile(dir / "staged", "payload");
    ASSERT_FALSE(copyAndDelete((dir / "staged").string(), *out, "linked"));
    EXPECT_FALSE(fs::is_symlink(dir / "out" / "linked"));
    EXPECT_EQ(readFile(dir / "out" / "linked"), "payload");
    EXPECT_EQ(readFile(dir / "victim"), "precious");
  }

  platform::removeAll(dir.string());
}

// The saved state is read as a stream of events; what it yields, and every
// refusal, are those of decoding it as one document.
TEST(RestoreFiles, ResumeStateIsDecodedAsOneDocumentWouldBe) {
  fs::path dir = platform::uniqueTempName(fs::temp_directory_path(), "orvane-restore-test-*");
  fs::create_directories(dir);
  // Shared start of the messages for a value of the wrong type; each case adds the field and the
  // type expected there.
  const std::string field = "decode resume state: json: cannot unmarshal into field ResumeState.";
  struct Case {
    std::string text;
    std::string error;  // prefix of the error; empty: loads
    std::map<std::string, bool> files;
    std::string id;
    int64_t bytes;
  };
  // Some results are easy to get wrong. 18446744073709551615 is 2^64 - 1 and comes out as -1 in a
  // signed 64-bit field. A wrong value inside a completedFiles member that a later duplicate
  // replaces is not reported. An object holding 127 nested arrays reaches depth 128 and still
  // loads.
  const std::vector<Case> cases = {
      {R"({"snapshotId":"s","completedFiles":{"a":true,"b":false},"bytesRestored":7})",
       "",
       {{"a", true}, {"b", false}},
       "s",
       7},
      {"null", "", {}, "", 0},
      {R"({"snapshotId":null,"completedFiles":null,"bytesRestored":null,"extra":[{"x":[1]}]})",
       "",
       {},
       "",
       0},
      // Later duplicates replace earlier members, of the document and of
      // the finished files alike.
      {R"({"completedFiles":{"old":true},"snapshotId":"a","snapshotId":"b",)"
       R"("completedFiles":{"k":true,"j":true,"k":false},"bytesRestored":1,"bytesRestored":2})",
       "",
       {{"j", true}, {"k", false}},
       "b",
       2},
      {R"({"completedFiles":{"x":1},"completedFiles":{"y":true}})", "", {{"y", true}}, "", 0},
      {R"({"bytesRestored":18446744073709551615})", "", {}, "", -1},
      {"[]",
       "decode resume state: json: cannot unmarshal non-object into value of type ResumeState",
       {},
       "",
       0},
      {R"("text")", "decode resume state: json: cannot unmarshal non-object", {}, "", 0},
      {R"({"snapshotId":5})", field + "snapshotId of type string", {}, "", 0},
      {R"({"completedFiles":[]})", field + "completedFiles of type map[string]bool", {}, "", 0},
      {R"({"completedFiles":{"a":true,"b":"yes"}})",
       field + "completedFiles of type bool",
       {},
       "",
       0},
      {R"({"completedFiles":{"a":{"b":true}}})", field + "completedFiles of type bool", {}, "", 0},
      {R"({"bytesRestored":1.5})", field + "bytesRestored of type int64", {}, "", 0},
      // The first field in order is reported; a syntax error before any.
      {R"({"bytesRestored":"x","snapshotId":1})", field + "snapshotId of type string", {}, "", 0},
      {R"({"snapshotId":1,"completedFiles":{"a":true})",
       "decode resume state: [json.exception",
       {},
       "",
       0},
      {R"({"completedFiles":{}} trailing)", "decode resume state: [json.exception", {}, "", 0},
      {std::string(200, '[') + std::string(200, ']'),
       "decode resume state: json: nesting deeper than 128 levels",
       {},
       "",
       0},
      {R"({"x":)" + std::string(127, '[') + std::string(127, ']') + "}", "", {}, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 120));
    writeFile(dir / "resume-state.json", c.text);
    auto got = LoadResumeState(dir.string());
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      // Only the start is compared, since the rest of a syntax error is the JSON library's own
      // wording.
      EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    // Even the text null counts as a state, with its fields empty; no value is returned just when
    // the file is absent.
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->CompletedFiles, c.files);
    EXPECT_EQ((*got)->SnapshotID, c.id);
    EXPECT_EQ((*got)->BytesRestored, c.bytes);
  }
  platform::removeAll(dir.string());
}

TEST(RestoreJson, OmitsEmptyKeys) {
  RestoreResult r;
  r.SnapshotID = "s";
  r.Status = "partial";
  r.FilesRestored = 1;
  r.BytesRestored = 5;
  // filesFailed is written even when it is 0, while the lists and strings that are still empty get
  // no key.
  EXPECT_EQ(dumpJson(toJson(r)),
            R"({"snapshotId":"s","status":"partial","filesRestored":1,"bytesRestored":5,)"
            R"("filesFailed":0})");
  // The same record is filled in further, so the second text shows where the optional keys go:
  // after filesFailed, in a fixed order.
  r.FilesFailed = 1;
  r.FailedFiles = {"C:\\a"};
  r.Warnings = {"w"};
  r.StagingDir = "/tmp/x";
  r.Error = "operation cancelled: context canceled";
  EXPECT_EQ(dumpJson(toJson(r)),
            R"({"snapshotId":"s","status":"partial","filesRestored":1,"bytesRestored":5,)"
            R"("filesFailed":1,"failedFiles":["C:\\a"],"warnings":["w"],"stagingDir":"/tmp/x",)"
            R"("error":"operation cancelled: context canceled"})");
}

}  // namespace
}  // namespace orvane::snapshot
