// Incremental chains of the backup manager: which files each run takes after
// runs with losses and around coarse file time stamps.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "platform/filetime.h"
#include "platform/platform.h"
#include "snapshot/manager.h"
#include "snapshot/store.h"
#include "storage/local_provider.h"
#include "testutil/files.h"

namespace fs = std::filesystem;

namespace orvane::snapshot {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// A local store whose uploads of keys containing `failKey` fail, and which
// runs `beforeUpload` with the job's context ahead of each upload.
class FaultyStore : public storage::BackupProvider, public storage::ContextUploader {
 public:
  explicit FaultyStore(const std::string& base) : inner_(base) {}

  Error Delete(const std::string& p) override { return inner_.Delete(p); }
  Error Download(const std::string& r, const std::string& l) override {
    return inner_.Download(r, l);
  }
  Result<std::vector<std::string>> List(const std::string& prefix) override {
    return inner_.List(prefix);
  }
  Error Upload(const std::string& l, const std::string& r) override {
    return UploadContext(Context::Background(), l, r);
  }
  Error UploadContext(const Context& ctx, const std::string& l, const std::string& r) override {
    if (beforeUpload) beforeUpload(ctx);
    if (!failKey.empty() && r.find(failKey) != std::string::npos) {
      return Error::New("injected failure");
    }
    return inner_.UploadContext(ctx, l, r);
  }

  std::string failKey;
  std::function<void(const Context&)> beforeUpload;

 private:
  storage::LocalProvider inner_;
};

class BackupChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = platform::uniqueTempName(fs::temp_directory_path(), "orvane-chain-*");
    data_ = root_ / "data";
    fs::create_directories(data_);
    store_ = std::make_shared<FaultyStore>((root_ / "store").string());
  }
  void TearDown() override { fs::remove_all(root_); }

  std::unique_ptr<BackupManager> manager(int64_t retention) {
    BackupConfig cfg;
    cfg.Provider = store_;
    cfg.Paths = {data_.string()};
    cfg.Retention = retention;
    return std::make_unique<BackupManager>(std::move(cfg));
  }

  // Writes a file last modified at `mtime`.
  void write(const std::string& name, const std::string& content, SysTime mtime) {
    testutil::writeFile(data_ / name, content);
    ASSERT_FALSE(platform::setFileModTime((data_ / name).string(), mtime));
  }
  // Writes a file last modified well before any margin of the next run.
  void writeOld(const std::string& name, const std::string& content) {
    write(name, content,
          std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() -
                                                                 minutes(10)));
  }

  static BackupJob run(BackupManager& m) {
    auto out = m.RunBackup();
    EXPECT_TRUE(out.job.has_value()) << out.err.message();
    return out.job.value_or(BackupJob{});
  }

  // Source path to modification time (as text) of the newest version of each file in
  // the chain that ends at the newest stored snapshot.
  std::map<std::string, std::string> newestChain() {
    auto listed = ListSnapshots(store_);
    EXPECT_FALSE(listed.err) << listed.err.message();
    std::map<std::string, std::string> files;
    if (listed.snapshots.empty()) return files;
    std::map<std::string, const Snapshot*> byID;
    for (const auto& s : listed.snapshots) byID[s.ID] = &s;
    for (const Snapshot* s = &listed.snapshots.back(); s;) {
      for (const auto& f : s->Files)
        files.emplace(f.SourcePath, formatManifestTimeUTC(f.ModTime));  // newest wins
      if (s->BaseSnapshotID.empty()) break;
      auto it = byID.find(s->BaseSnapshotID);
      EXPECT_NE(it, byID.end()) << "base " << s->BaseSnapshotID << " of " << s->ID << " is gone";
      s = it == byID.end() ? nullptr : it->second;
    }
    return files;
  }

  // Every file of the data folder with its modification time (as text).
  std::map<std::string, std::string> current() {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(data_)) {
      if (!e.is_regular_file()) continue;
      files[e.path().string()] =
          formatManifestTimeUTC(std::chrono::time_point_cast<std::chrono::nanoseconds>(
              *platform::fileModTime(e.path().string())));
    }
    return files;
  }

  fs::path root_, data_;
  std::shared_ptr<FaultyStore> store_;
};

// A file written just after a scan passed it, on a file system whose time
// stamps lag the clock, is taken by the next run; a file older than the
// margin is not, so a run after an unchanged tree stays "skipped".
TEST_F(BackupChainTest, NextRunTakesFilesStampedJustBeforeTheScan) {
  struct Case {
    const char* name;
    SysTime::duration before_start;  // of the first run
    bool taken;
  };
  const Case cases[] = {
      {"timer tick", milliseconds(16), true},
      {"FAT two-second step", seconds(2), true},
      {"inside the margin", kWatermarkMargin - seconds(1), true},
      {"older than the margin", kWatermarkMargin + seconds(1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    fs::remove_all(root_ / "store");
    writeOld("old.txt", "old");
    auto m = manager(7);
    BackupJob first = run(*m);
    ASSERT_EQ(first.Status, "completed");
    ASSERT_EQ(first.FilesBackedUp, 1);

    write("late.txt", "late", first.StartedAt - c.before_start);
    BackupJob second = run(*m);
    if (!c.taken) {
      EXPECT_EQ(second.Status, "skipped");
      EXPECT_FALSE(second.Err) << second.Err.message();
      continue;
    }
    EXPECT_EQ(second.Status, "completed");
    ASSERT_TRUE(second.SnapshotRecord);
    ASSERT_EQ(second.SnapshotRecord->Files.size(), 1u);
    EXPECT_EQ(second.SnapshotRecord->Files[0].SourcePath, (data_ / "late.txt").string());
    EXPECT_EQ(second.SnapshotRecord->BaseSnapshotID, first.SnapshotRecord->ID);
  }
}

// The run that restarts a chain loses something; the run after it must still
// leave a chain that holds every file, so that retention can drop the old
// chain without losing any file.
TEST_F(BackupChainTest, ChainAfterLossyRestartHoldsEveryFile) {
  struct Case {
    const char* name;
    std::string failKey;  // uploads of matching keys fail during the restart
    bool stop;            // the restart is stopped during its first upload
    const char* status;   // of the restart
  };
  const Case cases[] = {
      {"one file not stored", "b.txt", false, "completed"},
      {"manifest not stored", "manifest.json", false, "failed"},
      {"no file stored", "/files/", false, "failed"},
      {"stopped", "", true, "stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    fs::remove_all(root_ / "store");
    writeOld("a.txt", "a1");
    writeOld("b.txt", "b1");
    writeOld("sub/c.txt", "c1");
    auto m = manager(2);
    ASSERT_EQ(run(*m).Status, "completed");  // full
    testutil::writeFile(data_ / "a.txt", "a2");
    ASSERT_EQ(run(*m).Status, "completed");  // increment; the chain is full now

    testutil::writeFile(data_ / "sub" / "c.txt", "c2");
    store_->failKey = c.failKey;
    std::thread stopper;
    if (c.stop) {
      store_->beforeUpload = [&](const Context& ctx) {
        if (stopper.joinable()) return;
        stopper = std::thread([&] { m->Stop(); });
        ctx.Wait();  // until Stop has cancelled the job
      };
    }
    EXPECT_EQ(run(*m).Status, c.status);  // restarts the chain
    if (stopper.joinable()) stopper.join();
    store_->failKey.clear();
    store_->beforeUpload = nullptr;

    ASSERT_EQ(run(*m).Status, "completed");
    EXPECT_EQ(newestChain(), current());
    // Once the new chain is complete, the next restart lets retention drop
    // the old one; the kept chain still holds every file.
    testutil::writeFile(data_ / "a.txt", "a3");
    ASSERT_EQ(run(*m).Status, "completed");
    EXPECT_EQ(newestChain(), current());
  }
}

}  // namespace
}  // namespace orvane::snapshot
