/*
 * Runs snapshot creation, listing and retention against a real folder store and checks what is
 * left on disk. The fixture gives each test its own root with source, temporary and store folders,
 * and captures log lines for the duration of the test. Wrapped providers record calls and can fail
 * an upload, change a file or cancel the context at a chosen moment. Results are mostly read back
 * through a separate plain provider or straight from disk, so that checking does not disturb the
 * recorded calls. SetUp changes the process-wide TMPDIR and log sink, and TearDown has to undo
 * both.
 */
#include "snapshot/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "core/hex.h"
#include "log/log.h"
#include "platform/crypto.h"
#include "platform/platform.h"
#include "storage/local_provider.h"

namespace orvane::snapshot {
namespace {

namespace fs = std::filesystem;

// A real LocalProvider that records calls, fails uploads of keys containing
// any of `failKeys`, and runs `beforeUpload` ahead of each upload.
class Decorator : public storage::BackupProvider {
 public:
  // Just the basic provider interface is exposed here, so other abilities of the inner provider,
  // such as UploadContext, stay hidden unless a subclass adds them.
  explicit Decorator(std::string base) : inner_(std::move(base)) {}

  Error Delete(const std::string& p) override {
    ++deletes;
    // The hook runs after the count and before the deletion, so a hook that cancels still lets
    // this one deletion go through.
    if (beforeDelete) beforeDelete();
    return inner_.Delete(p);
  }
  Error Download(const std::string& r, const std::string& l) override {
    return inner_.Download(r, l);
  }
  Result<std::vector<std::string>> List(const std::string& prefix) override {
    ++lists;
    return inner_.List(prefix);
  }
  Error Upload(const std::string& l, const std::string& r) override {
    return record(r, [&] { return inner_.Upload(l, r); });
  }

  // Matched as substrings: "files/" hits each file object's key and leaves the manifest's key
  // alone.
  std::vector<std::string> failKeys;
  std::function<void()> beforeUpload;
  std::function<void()> beforeDelete;
  std::vector<std::string> uploads;  // keys, in call order
  // Runs parallel to uploads: entry i tells whether upload i was stored. An injected failure adds
  // an entry too, which keeps the indexes aligned.
  std::vector<bool> uploadOK;
  int lists = 0;
  int deletes = 0;

 protected:
  // Both upload variants pass through here. The key is noted first, so a hook can look at
  // uploads.back() or uploads.size() to learn which upload is about to run; then come the injected
  // failures, and last the real upload.
  Error record(const std::string& key, const std::function<Error()>& run) {
    uploads.push_back(key);
    if (beforeUpload) beforeUpload();
    for (const auto& f : failKeys) {
      if (key.find(f) != std::string::npos) {
        uploadOK.push_back(false);
        return Error::New("injected failure");
      }
    }
    Error err = run();
    // An Error tests true when something went wrong, hence the negation.
    uploadOK.push_back(!err);
    return err;
  }
  // Protected rather than private because the subclass calls its UploadContext directly.
  storage::LocalProvider inner_;
};

// The same with a cancellable upload.
class CtxDecorator : public Decorator, public storage::ContextUploader {
 public:
  using Decorator::Decorator;
  Error UploadContext(const Context& ctx, const std::string& l, const std::string& r) override {
    // The hook in record() runs before the inner call, so a cancellation made there is already
    // visible in ctx when this very upload starts.
    return record(r, [&] { return inner_.UploadContext(ctx, l, r); });
  }
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root is named before TMPDIR is redirected, so it lies in the ordinary temporary folder
    // and not inside itself.
    root_ = platform::uniqueTempName(fs::temp_directory_path(), "store-test-*");
    fs::create_directories(root_ / "src");
    fs::create_directories(root_ / "tmp");
    fs::create_directories(root_ / "store");
    // Temporary manifests go to a private folder, so the test can see that
    // each one is removed.
    oldTmp_ = platform::getEnv("TMPDIR");
    platform::setEnv("TMPDIR", (root_ / "tmp").string());
    // The sink captures this fixture, so it must be taken down before the fixture is destroyed.
    log::SetSinkForTesting([this](std::string_view l) { logLines_.emplace_back(l); });
  }
  void TearDown() override {
    log::SetSinkForTesting({});
    // A variable that was not set before is removed rather than set to an empty string, which
    // programs may treat differently.
    if (oldTmp_) {
      platform::setEnv("TMPDIR", *oldTmp_);
    } else {
      platform::unsetEnv("TMPDIR");
    }
    std::error_code ec;
    // The error_code form does not throw, so a folder that cannot be removed does not turn into a
    // test failure here.
    fs::remove_all(root_, ec);
  }

  std::string base() const { return (root_ / "store").string(); }

  template <class P = CtxDecorator>
  std::shared_ptr<P> provider() {
    // Each call makes a new provider over the same folder: stored objects are shared, while call
    // records and hooks start afresh.
    return std::make_shared<P>(base());
  }

  BackupFile source(const std::string& name, const std::string& content,
                    const std::string& snapshotPath = "") {
    fs::path p = root_ / "src" / name;
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the file is used.
    std::ofstream(p, std::ios::binary) << content;
    BackupFile f;
    f.sourcePath = p.string();
    f.snapshotPath = snapshotPath.empty() ? "path_0/" + name : snapshotPath;
    f.size = static_cast<int64_t>(content.size());
    // A fixed whole-second time, so the manifest's copy can be compared exactly.
    f.modTime = SysTime(std::chrono::seconds(1700000000));
    return f;
  }

  std::vector<std::string> storedKeys() {
    // A plain provider does the listing so that a decorator's list count stays untouched.
    storage::LocalProvider p(base());
    auto keys = p.List("snapshots");
    EXPECT_TRUE(keys.ok());
    return keys.ok() ? *keys : std::vector<std::string>{};
  }

  Snapshot storedManifest(const std::string& id) {
    storage::LocalProvider p(base());
    // The copy goes beside the temporary folder and not into it, or tempFolderEmpty() would see
    // it.
    fs::path out = root_ / "manifest-copy.json";
    EXPECT_FALSE(p.Download(manifestKey(id), out.string()));
    std::ifstream in(out, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto s = decodeManifest(text.str());
    EXPECT_TRUE(s.ok());
    // A failed decode is reported and gives an empty snapshot, so callers check the number of
    // files or use at() before reading an entry.
    return s.ok() ? *s : Snapshot{};
  }

  bool tempFolderEmpty() const { return fs::is_empty(root_ / "tmp"); }

  // Writes straight to the store's folder, without compression or checks, so a test can place
  // broken or odd objects under a chosen key.
  void writeRaw(const std::string& key, const std::string& content) {
    fs::path p = root_ / "store" / key;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

  // A stored snapshot: one file object and its manifest, `age` seconds
  // after a fixed moment.
  void putSnapshot(const std::string& id, int age, const std::string& baseID = "") {
    Snapshot s;
    s.ID = id;
    // A larger age means a later time, so putSnapshot(id, 2) is newer than putSnapshot(id, 1).
    s.Timestamp = SysTime(std::chrono::seconds(1750000000 + age));
    s.Files.push_back({"/data/a.txt", fileKey(id, "path_0/a.txt"), 1, s.Timestamp, ""});
    s.Size = 1;
    s.BaseSnapshotID = baseID;
    // The content is not real gzip data. That is enough here, since the tests using this helper
    // look at manifests and keys and do not restore the file.
    writeRaw(s.Files[0].BackupPath, "x");
    writeRaw(manifestKey(id), encodeManifest(s));
  }

  // The second key component of every stored object.
  std::set<std::string> storedIDs() {
    std::set<std::string> ids;
    for (const auto& k : storedKeys()) {
      // For example "snapshots/s1/files/path_0/a.txt.gz" loses its first component and is then cut
      // at the next slash, leaving "s1".
      auto rest = k.substr(std::string("snapshots/").size());
      ids.insert(rest.substr(0, rest.find('/')));
    }
    return ids;
  }

  int logCount(const std::string& needle) const {
    int n = 0;
    // Adds one per matching line, however often the text occurs in it.
    for (const auto& l : logLines_) n += l.find(needle) != std::string::npos;
    return n;
  }

  fs::path root_;
  std::optional<std::string> oldTmp_;
  std::vector<std::string> logLines_;
};

// ---- creation --------------------------------------------------------------

TEST_F(StoreTest, CreateStoresFilesThenManifest) {
  auto p = provider();
  std::vector<BackupFile> files = {source("a.txt", "alpha"),
                                   source("archive.gz", "beta!", "path_0/archive.gz")};
  files[0].readPath = files[0].sourcePath;  // a shadow path reads, the source is recorded
  // No such file exists on the test machine's source folder path, so the upload can succeed just
  // by reading from readPath.
  files[0].sourcePath = "C:\\Data\\a.txt";

  auto out = CreateSnapshotContext(Context::Background(), p, files, "snapshot-base");
  ASSERT_FALSE(out.err) << out.err.message();
  ASSERT_TRUE(out.snapshot);
  const Snapshot& s = *out.snapshot;
  std::string a = "snapshots/" + s.ID + "/files/path_0/a.txt.gz";
  std::string b = "snapshots/" + s.ID + "/files/path_0/archive.gz";
  // The manifest must come last: a snapshot is found through its manifest, so a backup that breaks
  // off early does not appear as a complete one.
  EXPECT_EQ(p->uploads, (std::vector<std::string>{a, b, manifestKey(s.ID)}));

  Snapshot m = storedManifest(s.ID);
  EXPECT_EQ(m.ID, s.ID);
  EXPECT_EQ(m.BaseSnapshotID, "snapshot-base");
  // Sizes are those of the source contents, 5 + 5, and not of the compressed objects.
  EXPECT_EQ(m.Size, 10);
  ASSERT_EQ(m.Files.size(), 2u);
  EXPECT_EQ(m.Files[0].SourcePath, "C:\\Data\\a.txt");
  EXPECT_EQ(m.Files[0].BackupPath, a);
  EXPECT_EQ(m.Files[1].BackupPath, b);
  EXPECT_EQ(m.Files[1].ModTime, files[1].modTime);

  fs::path back = root_ / "back.txt";
  // Download undoes the compression that the .gz key implies, so the original text comes back.
  ASSERT_FALSE(p->Download(a, back.string()));
  std::ifstream in(back);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "alpha");
  EXPECT_TRUE(tempFolderEmpty());
}

// Each stored file's manifest entry carries the SHA-256 of what was stored:
// taken by the provider as it reads the file when it can, else by a reading
// of its own that counts only if the file did not change meanwhile.
TEST_F(StoreTest, CreateRecordsChecksumsOfWhatWasStored) {
  // The digest is taken over the uncompressed content, which lets a restored file be checked
  // against it directly.
  auto hex = [](const std::string& s) { return hexEncode(platform::sha256(s)); };
  {
    auto p = provider<storage::LocalProvider>();
    auto out = CreateSnapshotContext(Context::Background(), p, {source("a.txt", "alpha")});
    ASSERT_FALSE(out.err) << out.err.message();
    EXPECT_EQ(storedManifest(out.snapshot->ID).Files.at(0).SHA256, hex("alpha"));
  }
  auto p = provider<Decorator>();  // reads the file itself, with no digest
  auto files = std::vector<BackupFile>{source("a.txt", "alpha"), source("b.txt", "beta")};
  // The append happens after the upload of b.txt has been announced and before the provider reads
  // it. Content stored and content hashed may then differ, so no sum can be vouched for; a.txt is
  // not affected.
  p->beforeUpload = [&] {
    if (p->uploads.back().find("b.txt") != std::string::npos)
      std::ofstream(files[1].sourcePath, std::ios::app) << " and more";
  };
  auto out = CreateSnapshotContext(Context::Background(), p, files);
  ASSERT_FALSE(out.err) << out.err.message();
  Snapshot m = storedManifest(out.snapshot->ID);
  ASSERT_EQ(m.Files.size(), 2u);
  EXPECT_EQ(m.Files[0].SHA256, hex("alpha"));
  EXPECT_EQ(m.Files[1].SHA256, "") << "changed while stored: no checksum to trust";
  EXPECT_EQ(logCount("file changed while it was backed up; no checksum recorded"), 1);
}

TEST_F(StoreTest, CreateRejectsMissingInput) {
  // A valid file list goes with the null provider, so the error can be put down to the provider
  // alone.
  auto none = CreateSnapshotContext(Context::Background(), nullptr, {source("a.txt", "x")});
  EXPECT_EQ(none.err.message(), "backup provider is required");
  auto empty = CreateSnapshotContext(Context::Background(), provider(), {});
  EXPECT_EQ(empty.err.message(), "no files provided for snapshot");
  EXPECT_FALSE(none.snapshot || empty.snapshot);
}

TEST_F(StoreTest, CreateSkipsFailedFiles) {
  auto p = provider();
  p->failKeys = {"b.txt"};
  auto out =
      CreateSnapshotContext(Context::Background(), p,
                            {source("a.txt", "1"), source("b.txt", "22"), source("c.txt", "333")});
  ASSERT_FALSE(out.err) << out.err.message();
  Snapshot m = storedManifest(out.snapshot->ID);
  ASSERT_EQ(m.Files.size(), 2u);
  EXPECT_TRUE(m.Files[0].SourcePath.ends_with("a.txt"));
  EXPECT_TRUE(m.Files[1].SourcePath.ends_with("c.txt"));
  // The sizes 1 and 3 are added, while the 2 bytes of the failed file are left out, so Size agrees
  // with the files listed.
  EXPECT_EQ(m.Size, 4);
  EXPECT_EQ(logCount("[backup] upload failed: "), 1);
}

TEST_F(StoreTest, CreateWithEveryUploadFailingStoresNothing) {
  auto p = provider();
  p->failKeys = {"files/"};
  auto out =
      CreateSnapshotContext(Context::Background(), p, {source("a.txt", "1"), source("b.txt", "2")});
  EXPECT_FALSE(out.snapshot);
  std::string msg = out.err.message();
  // One newline means two joined messages, one for each failed file.
  EXPECT_EQ(std::count(msg.begin(), msg.end(), '\n'), 1) << msg;
  EXPECT_NE(
      msg.find("failed to upload " + (root_ / "src" / "a.txt").string() + ": injected failure"),
      std::string::npos)
      << msg;
  EXPECT_EQ(p->uploads.size(), 2u);  // no manifest
  EXPECT_TRUE(storedKeys().empty());
}

// Cancelling while the second of three files uploads: a provider with
// UploadContext stops inside that upload, one without finishes it and stops
// before the third. Either way nothing stays stored.
TEST_F(StoreTest, CreateCancelledRemovesStoredObjects) {
  for (bool withContext : {true, false}) {
    SCOPED_TRACE(withContext ? "UploadContext" : "Upload only");
    std::shared_ptr<Decorator> p =
        withContext ? std::shared_ptr<Decorator>(provider<CtxDecorator>()) : provider<Decorator>();
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // The init-capture copies the structured binding, which C++17 does not let a lambda capture by
    // name.
    p->beforeUpload = [&, cancel = cancel] {
      // The key is recorded before the hook runs, so the size is already 2 at the start of the
      // second upload.
      if (p->uploads.size() == 2) cancel();
    };
    auto out = CreateSnapshotContext(
        ctx, p, {source("a.txt", "1"), source("b.txt", "2"), source("c.txt", "3")});
    EXPECT_FALSE(out.snapshot);
    // Compares the error's identity and not its text, so callers can tell a stop from a failure.
    EXPECT_TRUE(out.err.same(kErrBackupStopped)) << out.err.message();
    EXPECT_EQ(p->uploads.size(), 2u);
    // The first upload succeeds in both rounds. The second fails when it can see the cancelled
    // context and completes when it cannot, and in that case its object has to be removed as well.
    EXPECT_EQ(p->uploadOK, (std::vector<bool>{true, !withContext}));
    // The clean-up has to work even though the job's own context is already cancelled by then.
    EXPECT_TRUE(storedKeys().empty());
    EXPECT_TRUE(tempFolderEmpty());
  }
}

TEST_F(StoreTest, CreateManifestUploadFailureKeepsFiles) {
  auto p = provider();
  p->failKeys = {"manifest.json"};
  auto out =
      CreateSnapshotContext(Context::Background(), p, {source("a.txt", "1"), source("b.txt", "2")});
  // Both a snapshot and an error come back here, so a caller must not take a present snapshot for
  // success.
  ASSERT_TRUE(out.snapshot);
  EXPECT_EQ(out.snapshot->Files.size(), 2u);
  EXPECT_EQ(out.err.message(), "failed to upload snapshot manifest: injected failure");
  EXPECT_EQ(storedKeys().size(), 2u);
  // The two file objects remain, but without a manifest the listing does not see them.
  EXPECT_TRUE(ListSnapshots(p).snapshots.empty());
  EXPECT_TRUE(tempFolderEmpty());
}

// ---- listing ---------------------------------------------------------------

TEST_F(StoreTest, ListTakesReadableManifestsOldestFirst) {
  auto p = provider();
  auto empty = ListSnapshots(p);
  EXPECT_TRUE(empty.snapshots.empty());
  EXPECT_FALSE(empty.err);

  // The names sort the opposite way to the times, so ordering by key instead of by timestamp would
  // show up.
  putSnapshot("a-newer", 20);
  putSnapshot("b-older", 10);
  writeRaw("snapshots/broken/manifest.json", "not json");
  writeRaw("snapshots/c/manifest.json.gz", "not a manifest key");

  auto out = ListSnapshots(p);
  // One unreadable manifest does not end the listing: the readable ones are returned together with
  // the error.
  ASSERT_EQ(out.snapshots.size(), 2u);
  EXPECT_EQ(out.snapshots[0].ID, "b-older");
  EXPECT_EQ(out.snapshots[1].ID, "a-newer");
  EXPECT_TRUE(
      out.err.message().starts_with("failed to decode manifest "
                                    "snapshots/broken/manifest.json: "))
      << out.err.message();
  EXPECT_EQ(logCount("[backup] snapshot manifest decode failed: snapshots/broken/manifest.json"),
            1);
  EXPECT_TRUE(tempFolderEmpty());

  EXPECT_EQ(ListSnapshots(nullptr).err.message(), "backup provider is required");
}

// ---- retention -------------------------------------------------------------

struct Stored {
  std::string id;
  // Empty for a full snapshot, otherwise the ID this one builds on.
  std::string base = "";
};

struct RetentionCase {
  const char* name;
  std::vector<Stored> snapshots;  // oldest first
  // The number of newest snapshots to keep. Bases they need are kept on top of it, so more may
  // remain.
  int64_t keep;
  std::set<std::string> remaining;
};

TEST_F(StoreTest, RetentionKeepsNewestAndTheirBases) {
  // With keep 1 and the chain f1, i2, i3, the newest is i3, which needs i2, which needs f1, so
  // three remain. With keep 2 and f1, i2, i3, f4, i5, the newest two need nothing older and the
  // first three go. A base that is not in the store simply ends the walk.
  const RetentionCase cases[] = {
      {"keep 0 does nothing", {{"s1"}, {"s2"}}, 0, {"s1", "s2"}},
      {"keep equals count", {{"s1"}, {"s2"}, {"s3"}}, 3, {"s1", "s2", "s3"}},
      {"plain count", {{"s1"}, {"s2"}, {"s3"}}, 1, {"s3"}},
      {"old chain pruned whole",
       {{"f1"}, {"i2", "f1"}, {"i3", "i2"}, {"f4"}, {"i5", "f4"}},
       2,
       {"f4", "i5"}},
      {"chain of the newest kept", {{"f1"}, {"i2", "f1"}, {"i3", "i2"}}, 1, {"f1", "i2", "i3"}},
      {"chain of the newest kept, older full pruned",
       {{"f0"}, {"f1"}, {"i2", "f1"}, {"i3", "i2"}},
       1,
       {"f1", "i2", "i3"}},
      {"absent base", {{"f1"}, {"i2", "gone"}}, 1, {"i2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the store makes each case independent, since the names repeat from case to case.
    fs::remove_all(root_ / "store");
    int age = 0;
    for (const auto& s : c.snapshots) putSnapshot(s.id, ++age, s.base);
    // An object without a manifest belongs to no listed snapshot, perhaps to a backup still
    // running, so retention must leave it alone.
    writeRaw("snapshots/orphan/files/path_0/x.gz", "no manifest");
    auto p = provider();

    EXPECT_FALSE(DeleteSnapshotContext(Context::Background(), p, c.keep));
    std::set<std::string> want = c.remaining;
    want.insert("orphan");
    EXPECT_EQ(storedIDs(), want);
    if (c.keep == 0) {
      // A keep of 0 means no retention at all and returns before the store is even listed; it does
      // not mean deleting everything.
      EXPECT_EQ(p->lists, 0);
    }

    // The local provider itself hands its keys over one at a time.
    fs::remove_all(root_ / "store");
    // The first round has already deleted snapshots, so the store is built again before the second
    // provider is tried on the same expectations.
    age = 0;
    for (const auto& s : c.snapshots) putSnapshot(s.id, ++age, s.base);
    writeRaw("snapshots/orphan/files/path_0/x.gz", "no manifest");
    EXPECT_FALSE(DeleteSnapshotContext(Context::Background(),
                                       std::make_shared<storage::LocalProvider>(base()), c.keep));
    EXPECT_EQ(storedIDs(), want);
  }
}

TEST_F(StoreTest, RetentionSkipsUnsafeIDsAndReportsBrokenManifests) {
  putSnapshot("s1", 1);
  putSnapshot("s2", 2);
  putSnapshot("s3", 3);
  // This decodes to a snapshot with an empty ID and a zero time, which sorts before the others.
  writeRaw("snapshots/noid/manifest.json", "{\"files\":null,\"size\":0}\n");
  writeRaw("snapshots/broken/manifest.json", "{");
  auto p = provider();

  // Four readable snapshots, keep 2: "noid" (zero time, oldest) is counted
  // but never deleted, so only s1 goes.
  Error err = DeleteSnapshotContext(Context::Background(), p, 2);
  EXPECT_TRUE(err.message().starts_with("failed to decode manifest snapshots/broken/manifest.json"))
      << err.message();
  // The broken manifest is reported but does not keep s1 from being deleted, and its own objects
  // stay.
  EXPECT_EQ(storedIDs(), (std::set<std::string>{"broken", "noid", "s2", "s3"}));
}

TEST_F(StoreTest, RetentionStopsOnCancellation) {
  putSnapshot("s1", 1);
  putSnapshot("s2", 2);
  putSnapshot("s3", 3);
  auto p = provider();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());

  p->beforeDelete = cancel;  // the first deletion cancels the rest
  // Keeping 1 makes both s1 and s2 due, so there is more work left after the first deletion.
  Error err = DeleteSnapshotContext(ctx, p, 1);
  EXPECT_TRUE(err.same(kErrBackupStopped)) << err.message();
  EXPECT_EQ(p->deletes, 1);
  // Because its manifest outlives the file object, s1 is still listed and a later run can finish
  // removing it.
  EXPECT_EQ(storedIDs(), (std::set<std::string>{"s1", "s2", "s3"}));  // s1's manifest is left

  int lists = p->lists;
  // With a context that is already cancelled, the call returns before listing, so the count does
  // not move.
  EXPECT_TRUE(DeleteSnapshotContext(ctx, p, 1).same(kErrBackupStopped));
  EXPECT_EQ(p->lists, lists);
}

}  // namespace
}  // namespace orvane::snapshot
