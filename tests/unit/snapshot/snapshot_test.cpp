/*
 * Pins down the stored form of a snapshot: its object keys, its generated IDs and the JSON text of
 * its manifest. Key tests compare built and recognised paths with literal strings, because
 * existing stores depend on that layout. Manifest tests send a Snapshot through encodeManifest and
 * back through decodeManifest, and also compare the encoded text with the generic JSON encoding of
 * the same record. Decoding is lenient about absent keys and bad checksums but rejects other
 * fields of the wrong type.
 */
#include "snapshot/snapshot.h"

#include <gtest/gtest.h>

#include <regex>

namespace orvane::snapshot {
namespace {

TEST(SnapshotLayout, Keys) {
  EXPECT_EQ(fileKey("ID", "path_0/a.txt"), "snapshots/ID/files/path_0/a.txt.gz");
  // A name that already ends in .gz gets no second suffix.
  EXPECT_EQ(fileKey("ID", "path_0/archive.gz"), "snapshots/ID/files/path_0/archive.gz");
  // The path is cleaned before the suffix is added: "path_0//./x/../b" becomes "path_0/b" and then
  // "path_0/b.gz".
  EXPECT_EQ(fileKey("ID", "path_0//./x/../b"), "snapshots/ID/files/path_0/b.gz");
  EXPECT_EQ(manifestKey("ID"), "snapshots/ID/manifest.json");
  EXPECT_EQ(snapshotPrefix("ID"), "snapshots/ID");

  // A manifest key has exactly one component between "snapshots" and "manifest.json", counted
  // after cleaning. So "./snapshots//x/manifest.json" qualifies, while "snapshots//manifest.json"
  // collapses to two components and does not.
  struct Case {
    const char* key;
    bool manifest;
  } cases[] = {
      {"snapshots/x/manifest.json", true},
      {"manifest.json", false},
      // The system-state area of a snapshot is not a snapshot of its own.
      {"snapshots/x/system-state/manifest.json", false},
      {"snapshots/x/files/path_0/manifest.json", false},
      {"snapshots//manifest.json", false},
      {"./snapshots//x/manifest.json", true},
      {"snapshots/x/manifest.json.gz", false},
      {"snapshots/x/files/manifest.jsonx", false},
      {"snapshots/x/amanifest.json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isManifestPath(c.key), c.manifest) << c.key;
}

TEST(SnapshotLayout, Identifiers) {
  std::string a = newID("snapshot"), b = newID("snapshot");
  std::regex form(R"(^snapshot-\d{8}T\d{6}Z-[0-9a-f]{8}$)");
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  // Two IDs made back to back usually carry the same second, so the eight hex digits have to tell
  // them apart.
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::regex_match(newID("job"), std::regex(R"(^job-\d{8}T\d{6}Z-[0-9a-f]{8}$)")));
}

TEST(Manifest, EncodeAndDecode) {
  Snapshot s;
  s.ID = "snapshot-20250301T140502Z-9f03a1c2";
  // The extra 120 nanoseconds are a fraction of .000000120, which is written as .00000012 because
  // trailing zeros are dropped.
  s.Timestamp = SysTime(std::chrono::seconds(1740837902) + std::chrono::nanoseconds(120));
  s.Files.push_back({"C:\\Data\\<a>&b.txt", "snapshots/x/files/path_0/a.txt.gz", 12,
                     SysTime(std::chrono::seconds(1700000000)), ""});
  s.Size = 12;
  std::string text = encodeManifest(s);
  EXPECT_EQ(text.back(), '\n');
  // The whole manifest is one line, ended by its single newline.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_NE(text.find("\"timestamp\":\"2025-03-01T14:05:02.00000012Z\""), std::string::npos);
  EXPECT_NE(text.find("C:\\\\Data\\\\\\u003ca\\u003e\\u0026b.txt"), std::string::npos) << text;
  // An empty base ID leaves the key out altogether, so a full snapshot's manifest does not mention
  // it.
  EXPECT_EQ(text.find("baseSnapshotId"), std::string::npos);

  // Decoding stops at the end of the first JSON value, so bytes after it do no harm.
  auto back = decodeManifest(text + "trailing text is ignored");
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->ID, s.ID);
  EXPECT_EQ(back->Timestamp, s.Timestamp);
  ASSERT_EQ(back->Files.size(), 1u);
  EXPECT_EQ(back->Files[0].SourcePath, "C:\\Data\\<a>&b.txt");
  EXPECT_EQ(back->Files[0].ModTime, s.Files[0].ModTime);
  EXPECT_EQ(back->Size, 12);

  s.BaseSnapshotID = "snapshot-base";
  auto chained = decodeManifest(encodeManifest(s));
  ASSERT_TRUE(chained.ok());
  EXPECT_EQ(chained->BaseSnapshotID, "snapshot-base");
}

// The manifest is written entry by entry; the text must be exactly that of
// the whole record encoded at once, which readers and stored snapshots
// know.
TEST(Manifest, StreamedTextMatchesTheRecordsEncoding) {
  Snapshot none;
  none.ID = "snapshot-empty";
  Snapshot full;
  full.ID = "snapshot-<full>&";
  full.Timestamp = SysTime(std::chrono::seconds(1740837902) + std::chrono::nanoseconds(5));
  full.Files.push_back(
      {"C:\\a<b>.txt", "k/a", 3, SysTime(std::chrono::seconds(1700000000)), std::string(64, 'c')});
  // This entry brings non-ASCII letters, quotes, a zero size, a zero time and no checksum, next to
  // a first entry that has them all set.
  full.Files.push_back({"/\u00e9t\u00e9/\"q\"", "k/b", 0, SysTime{}, ""});
  full.Size = 3;
  Snapshot chained = full;
  chained.BaseSnapshotID = "snapshot-base";
  // The three records cover an empty file list, a filled one and the optional base ID, the places
  // where separators and optional keys could differ.
  for (const Snapshot* s : {&none, &full, &chained}) {
    SCOPED_TRACE(s->ID);
    EXPECT_EQ(encodeManifest(*s), dumpJson(toJson(*s)) + "\n");
  }
}

// A file's checksum is written only when known and read back only when it
// is one; anything else in its place reads as "not recorded", so the entry
// still restores.
TEST(Manifest, FileChecksums) {
  const std::string sum(64, 'a');
  Snapshot s;
  s.ID = "snapshot-1";
  s.Files.push_back({"/a", "k/a", 1, SysTime{}, sum});
  s.Files.push_back({"/b", "k/b", 1, SysTime{}, ""});
  std::string text = encodeManifest(s);
  // A zero time is written as the first day of year 1, and the checksum is the last key of its
  // entry, as the closing brace shows.
  EXPECT_NE(text.find("\"modTime\":\"0001-01-01T00:00:00Z\",\"sha256\":\"" + sum + "\"}"),
            std::string::npos)
      << text;
  // The first and last occurrence coincide when the key appears just once.
  EXPECT_EQ(text.find("sha256"), text.rfind("sha256")) << "only the file with a sum has the key";
  auto back = decodeManifest(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Files[0].SHA256, sum);
  EXPECT_EQ(back->Files[1].SHA256, "");

  // The value is raw JSON pasted into the document, quotes included, so numbers and null can be
  // tried too. Upper-case hex is accepted and lowered, while 63 digits, or 63 digits and a "g",
  // read as no checksum.
  struct Case {
    std::string value;
    std::string want;
  } cases[] = {
      {"\"" + std::string(64, 'F') + "\"", std::string(64, 'f')},
      {"\"" + std::string(63, 'a') + "\"", ""},
      {"\"" + std::string(63, 'a') + "g\"", ""},
      {"42", ""},
      {"null", ""},
  };
  for (const auto& c : cases) {
    auto m = decodeManifest(R"({"files":[{"backupPath":"k","sha256":)" + c.value + "}]}");
    ASSERT_TRUE(m.ok()) << c.value;
    EXPECT_EQ(m->Files.at(0).SHA256, c.want) << c.value;
  }
}

TEST(Manifest, ForeignAndBrokenDocuments) {
  // Richer manifests of other snapshot kinds decode; absent keys stay zero.
  auto other = decodeManifest(
      R"({"id":"hv-1","type":"hyperv","vmName":"web","files":[{"sourcePath":"x","size":3}]})");
  ASSERT_TRUE(other.ok()) << other.error().message();
  EXPECT_EQ(other->ID, "hv-1");
  EXPECT_TRUE(isZeroTime(other->Timestamp));
  EXPECT_EQ(other->Files.at(0).Size, 3);
  EXPECT_EQ(formatManifestTimeUTC(other->Timestamp), "0001-01-01T00:00:00Z");

  // Unlike a bad checksum, each of these fails the whole document: text that is not JSON, an array
  // at the top, or a known field of the wrong type.
  for (const char* bad : {"not json", "[1,2]", R"({"id":5})", R"({"timestamp":"yesterday"})",
                          R"({"files":{"a":1}})", R"({"size":"big"})"}) {
    EXPECT_FALSE(decodeManifest(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace orvane::snapshot
