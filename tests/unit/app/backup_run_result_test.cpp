// The "backup_run" result text built from a job whose files are only in its
// manifest file: the same bytes as encoding the whole record, in full and
// in the trimmed form, and the same message after fitting it to a frame.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "app/handlers.h"
#include "ipc/conn.h"
#include "platform/platform.h"
#include "snapshot/store.h"

namespace orvane::app {
namespace {

using snapshot::BackupJob;
using snapshot::Snapshot;
using snapshot::SnapshotFile;

Snapshot snapshotOf(size_t files, const std::string& base) {
  Snapshot s;
  s.ID = "snapshot-20260101T000000Z-0000abcd";
  s.Timestamp = SysTime(std::chrono::seconds(1767225600));
  s.BaseSnapshotID = base;
  for (size_t i = 0; i < files; ++i) {
    // Text that JSON escapes (quotes, <>&, a control character, non-ASCII).
    std::string name = "dir/\"f<" + std::to_string(i) + ">&\x01\xc3\xa9.txt";
    SnapshotFile f{"/data/" + name, "snapshots/" + s.ID + "/files/path_0/" + name + ".gz",
                   static_cast<int64_t>(i * 100), SysTime(std::chrono::seconds(1700000000 + i)),
                   i % 2 == 0 ? std::string(64, 'a') : std::string()};
    s.Size += f.Size;
    s.Files.push_back(f);
  }
  return s;
}

struct Shape {
  const char* name;
  size_t files;
  std::string base;
  std::string error;
};

// The job as RunBackup(JobFiles::Listed) gives it, and the same job as
// RunBackup(JobFiles::InManifest) gives it.
std::pair<BackupJob, BackupJob> jobs(const Shape& shape) {
  BackupJob full;
  full.ID = "job-20260101T000000Z-00000001";
  full.StartedAt = SysTime(std::chrono::seconds(1767225600));
  full.CompletedAt = SysTime(std::chrono::seconds(1767225660));
  full.Status = "completed";
  if (!shape.error.empty()) full.Err = Error::New(shape.error);
  BackupJob lean = full;
  if (shape.files > 0) {
    Snapshot snap = snapshotOf(shape.files, shape.base);
    full.SnapshotRecord = snap;
    full.FilesBackedUp = static_cast<int64_t>(snap.Files.size());
    full.BytesBackedUp = snap.Size;
    auto path = snapshot::writeSnapshotManifest(snap);
    EXPECT_TRUE(path.ok());
    lean.Manifest = std::make_shared<snapshot::ManifestTempFile>(*path, snap.Files.size());
    snap.Files.clear();
    lean.SnapshotRecord = snap;
    lean.FilesBackedUp = full.FilesBackedUp;
    lean.BytesBackedUp = full.BytesBackedUp;
  }
  return {full, lean};
}

std::string trimmedOf(const std::string& text) {
  auto doc = parseJson(text);
  EXPECT_TRUE(doc.ok());
  omitPerFileLists(*doc);
  return dumpJson(*doc);
}

TEST(BackupRunResult, StreamedTextEqualsTheEncodedRecord) {
  const Shape shapes[] = {
      {"files", 5, "", ""},
      {"files of an increment", 2, "snapshot-base", ""},
      {"no snapshot", 0, "", ""},
      {"files and error text", 3, "", "file not stored: /data/<x>\nfailed to read info for /y"},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    auto [full, lean] = jobs(shape);
    std::string want = dumpJson(snapshot::toJson(full));

    auto whole = backupRunResultText(lean, std::numeric_limits<size_t>::max());
    ASSERT_TRUE(whole.ok()) << whole.error().message();
    EXPECT_EQ(whole->text, want);
    if (shape.files > 0) {
      EXPECT_EQ(whole->trimmed, trimmedOf(want));
    }

    // A budget the text does not fit gives the trimmed form directly.
    auto cut = backupRunResultText(lean, want.size() - 1);
    ASSERT_TRUE(cut.ok());
    EXPECT_EQ(cut->text, shape.files > 0 ? trimmedOf(want) : want);
    auto exact = backupRunResultText(lean, want.size());
    ASSERT_TRUE(exact.ok());
    EXPECT_EQ(exact->text, want);
  }
}

// A result over one message: the message sent is the same whether the
// handler's trimmed form is used (given up front or alongside the full text)
// or the frame code trims the full text itself. The long error text makes
// the trimmed form too large as well, so texts are cut too.
TEST(BackupRunResult, FrameFittingMatchesTrimmingTheFullText) {
  Shape shape{"long error", 4, "", std::string(ipc::kMaxMessageSize + 1000, 'e')};
  auto [full, lean] = jobs(shape);

  ipc::BackupCommandResult reference;
  reference.commandId = "cmd-1";
  reference.success = true;
  reference.stdoutText = dumpJson(snapshot::toJson(full));
  ASSERT_TRUE(fitResultToFrame("env-1", reference));

  for (size_t budget : {size_t{ipc::kMaxMessageSize}, std::numeric_limits<size_t>::max()}) {
    SCOPED_TRACE(budget);
    auto text = backupRunResultText(lean, budget);
    ASSERT_TRUE(text.ok());
    ipc::BackupCommandResult r;
    r.commandId = "cmd-1";
    r.success = true;
    r.stdoutText = text->text;
    r.stdoutTrimmed = text->trimmed;
    ASSERT_TRUE(fitResultToFrame("env-1", r));
    EXPECT_EQ(r.success, reference.success);
    EXPECT_EQ(r.stdoutText, reference.stdoutText);
    EXPECT_EQ(r.stderrText, reference.stderrText);
  }
}

}  // namespace
}  // namespace orvane::app
