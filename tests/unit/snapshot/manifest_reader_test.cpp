/*
 * Checks that reading a manifest as a stream gives the same outcome as decoding its whole text at
 * once. The first test runs a table of texts through decodeManifest and decodeManifestStreamed and
 * compares either the error messages or the decoded records, so the older decoder serves as the
 * expected answer. The second test writes a manifest to disk, opens it as a ManifestFile, reads
 * the header and then walks the entries with a callback that stops early.
 */
#include "snapshot/manifest_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace orvane::snapshot {
namespace {

// Wraps inner in depth arrays, so nested(2, "1") gives [[1]]; with an empty inner the innermost
// array is empty.
std::string nested(size_t depth, const std::string& inner) {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// Whatever decodeManifest makes of a text, the streamed reader makes of the
// same text written to a file: the same record or the same error message.
TEST(ManifestReader, AgreesWithDecodeManifest) {
  const std::string sum(64, 'A');
  const std::string entry =
      R"({"sourcePath":"C:\\a","backupPath":"snapshots/s/files/a.gz","size":3,)"
      R"("modTime":"2024-05-01T10:00:00.5+02:00","sha256":")" +
      sum + R"("})";
  // A long but shallow manifest: 2000 entries of size 3, which is where the total of 6000 comes
  // from. Its length comes from repetition, not from depth.
  std::string flat = R"({"id":"s","files":[)";
  for (int i = 0; i < 2000; ++i) flat += (i ? "," : "") + entry;
  flat += R"(],"size":6000})";

  // The nesting cases stand in pairs on either side of one depth. Bare arrays go 128 and then 129
  // deep; inside an object the pair is 127 and 128, because the object itself adds a level.
  const std::vector<std::string> cases = {
      // Ordinary and foreign manifests.
      R"({"id":"s","timestamp":"2025-03-01T14:05:02.00000012Z","files":[)" + entry +
          R"(,null],"size":3,"baseSnapshotId":"b"})" + "\n",
      R"({"id":"hv-1","type":"hyperv","files":[{"sourcePath":"x","size":3,"extra":{"a":[1]}}]})",
      R"({"files":null,"id":"s"})",
      R"({"files":[]})",
      "null",
      "  {\"id\":\"s\"}  trailing text is ignored {",
      "\xEF\xBB\xBF{\"id\":\"bom\"}",
      // Later duplicates replace earlier ones, including whole file lists.
      R"({"id":5,"id":"s2","files":[{"size":"x"}],"files":[)" + entry + "]}",
      R"({"files":[)" + entry + R"(],"files":null})",
      R"({"files":[{"size":"x","size":4,"sha256":"bad","sha256":")" + sum + R"("}]})",
      // Wrong types, at the top and in entries; the first error in
      // decoding order wins, wherever it stands in the text.
      "[1,2]",
      "\"text\"",
      "42",
      R"({"id":5})",
      R"({"id":{"a":1}})",
      R"({"timestamp":"yesterday"})",
      R"({"timestamp":17})",
      R"({"size":"big"})",
      R"({"size":1.5})",
      R"({"size":18446744073709551615})",
      R"({"baseSnapshotId":[]})",
      R"({"files":{"a":1}})",
      R"({"files":"x"})",
      R"({"files":[1]})",
      R"({"files":[[]]})",
      R"({"files":[{"sourcePath":1}]})",
      R"({"files":[{"backupPath":true}]})",
      R"({"files":[{"modTime":"2024-13-01T00:00:00Z"}]})",
      R"({"files":[{"size":"1"},{"sourcePath":2}]})",
      R"({"files":[{"size":"1"}],"id":7})",
      R"({"files":[{"sourcePath":2}],"timestamp":"bad"})",
      R"({"files":[{"sha256":42,"size":null,"modTime":null,"sourcePath":null}]})",
      // NUL: refused in IDs, left to the entry's own check in paths.
      std::string(R"({"id":"a\u0000b"})"),
      std::string(R"({"baseSnapshotId":"x\u0000"})"),
      std::string(R"({"files":[{"sourcePath":"a\u0000b"}]})"),
      // Broken and hostile text.
      "",
      "not json",
      R"({"id":"s","files":[)" + entry + ",",
      R"({"id":"s")",
      nested(128, "1"),
      nested(129, "1"),
      R"({"x":)" + nested(127, "1") + "}",
      R"({"x":)" + nested(128, "1") + "}",
      R"({"files":[{"a":)" + nested(200, "") + "}]}",
      flat,
  };
  for (const auto& text : cases) {
    const std::string label = text.substr(0, 120);
    auto want = decodeManifest(text);
    auto got = decodeManifestStreamed(text);
    // The message asks for the error of whichever side failed. It is evaluated just when the two
    // outcomes differ, so that side does hold an error.
    ASSERT_EQ(got.ok(), want.ok()) << label << "\n"
                                   << (got.ok() ? want.error() : got.error()).message();
    if (!want.ok()) {
      EXPECT_EQ(got.error().message(), want.error().message()) << label;
      continue;
    }
    EXPECT_EQ(encodeManifest(*got), encodeManifest(*want)) << label;
    // The loop below indexes both lists by the expected length, so a difference in length has to
    // end the test here.
    ASSERT_EQ(got->Files.size(), want->Files.size()) << label;
    for (size_t i = 0; i < want->Files.size(); ++i) {
      EXPECT_EQ(got->Files[i].ModTime, want->Files[i].ModTime) << label;
      EXPECT_EQ(got->Files[i].SHA256, want->Files[i].SHA256) << label;
    }
  }
}

TEST(ManifestReader, HeaderCountsAndCallerStops) {
  std::string text = R"({"id":"s","files":[)";
  for (int i = 0; i < 5; ++i) {
    text += (i ? "," : "") + std::string(R"({"sourcePath":"f)") + std::to_string(i) + R"("})";
  }
  text += R"(],"size":9,"baseSnapshotId":"b"})";
  auto all = decodeManifestStreamed(text);
  ASSERT_TRUE(all.ok()) << all.error().message();
  EXPECT_EQ(all->Files.size(), 5u);

  // A failing callback ends the walk with its own error.
  std::string path = ::testing::TempDir() + "/manifest-reader-stop.json";
  { std::ofstream(path, std::ios::binary) << text; }
  // The total size and the base ID stand after the file list in this text, yet the header has them
  // before forEach runs. Opening therefore has to get past the entries to the end of the document.
  auto file = ManifestFile::Open(path);
  ASSERT_TRUE(file.ok()) << file.error().message();
  EXPECT_EQ(file->header().FileCount, 5);
  EXPECT_EQ(file->header().Size, 9);
  EXPECT_EQ(file->header().BaseSnapshotID, "b");
  std::vector<std::string> seen;
  // The callback records an entry before deciding, so the one it fails on is seen too: f0 passes,
  // f1 returns the error, and f2 to f4 are not delivered.
  Error err = file->forEach([&](SnapshotFile&& f) {
    seen.push_back(f.SourcePath);
    return seen.size() == 2 ? Error::New("enough") : Error();
  });
  EXPECT_EQ(err.message(), "enough");
  EXPECT_EQ(seen, (std::vector<std::string>{"f0", "f1"}));
  std::remove(path.c_str());
}

}  // namespace
}  // namespace orvane::snapshot
