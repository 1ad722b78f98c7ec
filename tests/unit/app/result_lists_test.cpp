// Restore and verification results whose per-file lists outgrow one
// message keep only their counts while the command runs; what is sent is
// exactly what fitting the whole result to a frame would have sent.
#include <gtest/gtest.h>

#include <string>

#include "app/dispatch.h"
#include "snapshot/restore.h"
#include "snapshot/result_list.h"
#include "snapshot/verify.h"

namespace orvane::app {
namespace {

using snapshot::ResultList;

// A path with text JSON escapes, about 600 bytes long.
std::string pathOf(size_t i) {
  return "C:\\Data\\\"quoted\" <" + std::to_string(i) + "> & " + std::string(560, 'p');
}

// What the dispatcher sends for a result whose JSON is `full`.
std::string sentText(const Json& full) {
  ipc::BackupCommandResult r = marshalResult(full, Error());
  fitResultToFrame("env-1", r);
  return r.stdoutText;
}

TEST(ResultLists, ListsTooLongForOneMessageKeepOnlyTheirCounts) {
  const size_t failed = 20000, warned = 9000;  // together over the budget
  snapshot::RestoreResult full, bounded;
  for (auto* r : {&full, &bounded}) {
    r->SnapshotID = "snapshot-20260101T000000Z-00000001";
    r->Status = "partial";
    r->FilesRestored = 3;
    r->FilesFailed = static_cast<int64_t>(failed + warned);
    r->StagingDir = "/tmp/orvane-restore-staging/x/0123456789abcdef";
    r->Error = "operation cancelled: context canceled";
  }
  for (size_t i = 0; i < failed + warned; ++i) {
    bool warning = i % 3 == 1 && i / 3 < warned;
    for (auto* r : {&full, &bounded}) {
      (warning ? r->Warnings : r->FailedFiles).push_back(pathOf(i));
    }
    snapshot::boundResultLists({&bounded.FailedFiles, &bounded.Warnings});
  }
  ASSERT_GT(full.FailedFiles.jsonBytes() + full.Warnings.jsonBytes(), snapshot::kResultListBudget);
  EXPECT_TRUE(bounded.FailedFiles.omitted());
  EXPECT_TRUE(bounded.Warnings.omitted());
  EXPECT_EQ(bounded.FailedFiles.size(), failed);
  EXPECT_EQ(bounded.Warnings.size(), warned);
  EXPECT_TRUE(bounded.FailedFiles.items().empty());
  EXPECT_EQ(dumpJson(snapshot::toJson(bounded)), sentText(snapshot::toJson(full)));

  // One list alone: verification and test restore.
  snapshot::VerifyResult vFull, vBounded;
  snapshot::TestRestoreResult tFull, tBounded;
  for (size_t i = 0; i < 30000; ++i) {
    vFull.FailedFiles.push_back(pathOf(i));
    tFull.FailedFiles.push_back(pathOf(i));
    vBounded.FailedFiles.push_back(pathOf(i));
    tBounded.FailedFiles.push_back(pathOf(i));
    snapshot::boundResultLists({&vBounded.FailedFiles});
    snapshot::boundResultLists({&tBounded.FailedFiles});
  }
  for (auto* r : {&vFull, &vBounded}) r->Error = "";
  for (auto* r : {&tFull, &tBounded}) r->Error = "no files in snapshot";
  EXPECT_EQ(vBounded.FailedFiles.size(), 30000u);
  EXPECT_EQ(dumpJson(snapshot::toJson(vBounded)), sentText(snapshot::toJson(vFull)));
  EXPECT_EQ(dumpJson(snapshot::toJson(tBounded)), sentText(snapshot::toJson(tFull)));
}

TEST(ResultLists, ListsWithinTheBudgetAreKeptWhole) {
  ResultList a, b;
  a.push_back("x");
  EXPECT_EQ(a.jsonBytes(), 3u);                                    // "x"
  b.push_back(std::string(snapshot::kResultListBudget - 8, 'y'));  // "yyy..."
  a.push_back("");  // ,"" (the lists are apart: no separator between them)
  EXPECT_EQ(a.jsonBytes() + b.jsonBytes(), snapshot::kResultListBudget);
  EXPECT_FALSE(snapshot::boundResultLists({&a, &b}));
  EXPECT_EQ(a, (std::vector<std::string>{"x", ""}));
  a.push_back("z");
  EXPECT_TRUE(snapshot::boundResultLists({&a, &b}));
  EXPECT_EQ(a.size(), 3u);
  EXPECT_EQ(b.size(), 1u);
  a.push_back("after");
  EXPECT_EQ(a.size(), 4u);
  EXPECT_TRUE(a.items().empty());
}

}  // namespace
}  // namespace orvane::app
