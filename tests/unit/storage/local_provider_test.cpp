#include "storage/local_provider.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/context.h"
#include "core/quote.h"
#include "platform/filetime.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "testutil/files.h"

namespace orvane::storage {
namespace {

namespace fs = std::filesystem;
using testutil::readFile;
using testutil::writeFile;
using Keys = std::vector<std::string>;

// Text and binary mixed, so compression is neither trivial nor useless.
std::string sampleContent(size_t size, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(size);
  while (s.size() < size) {
    s += "line " + std::to_string(s.size()) + " ";
    s.push_back(static_cast<char>(rng() & 0xFF));
  }
  s.resize(size);
  return s;
}

// Times in whole 100 ns ticks, which every file system here keeps exactly.
SysTime fileTime(int64_t unixSeconds, int64_t nanos) {
  return SysTime{std::chrono::seconds(unixSeconds) + std::chrono::nanoseconds(nanos)};
}

// Through the platform layer: std::filesystem on MinGW keeps whole seconds.
void setModTime(const fs::path& p, SysTime t) {
  ASSERT_FALSE(platform::setFileModTime(p.string(), t));
}

SysTime modTime(const fs::path& p) {
  auto t = platform::fileModTime(p.string());
  EXPECT_TRUE(t.ok()) << p;
  return t.ok() ? std::chrono::time_point_cast<std::chrono::nanoseconds>(*t) : SysTime{};
}

// Names in a folder (temporary files included), sorted.
Keys entries(const fs::path& dir) {
  Keys out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class LocalProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::weakly_canonical(platform::uniqueTempName("", "orvane-storage-test-*"));
    fs::create_directories(root_);
    base_ = root_ / "base";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  LocalProvider provider() const { return LocalProvider(base_.string()); }

  // A source file under root_/src with the given content.
  fs::path source(const std::string& name, const std::string& content) const {
    fs::path p = root_ / "src" / name;
    writeFile(p, content);
    return p;
  }

  fs::path root_;
  fs::path base_;
};

// ---- containment ------------------------------------------------------------------

TEST_F(LocalProviderTest, TraversalIsRefusedBeforeAnyFolderExists) {
  fs::path src = source("a.txt", "x");
  for (std::string key : {"../x", "a/../../x", "../base2/x", "/etc/x", "a/../../base/../x"}) {
    SCOPED_TRACE(key);
    std::string want = "path traversal detected: " + quote(key) + " resolves outside base " +
                       quote(base_.string());
    auto p = provider();
    EXPECT_EQ(p.Upload(src.string(), key).message(), want);
    EXPECT_EQ(p.Download(key, (root_ / "out" / "x").string()).message(), want);
    EXPECT_EQ(p.Delete(key).message(), want);
    auto listed = p.List(key);
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error().message(), want);
    // Nothing was created: not the base, not the download folder, not root_/x.
    EXPECT_EQ(entries(root_), Keys{"src"});
  }
}

// The file system stops reading a path at a NUL: "..\0x" would be judged
// contained as text yet name the base's parent.
TEST_F(LocalProviderTest, NulInAnyPathIsRefusedFirst) {
  fs::path src = source("a.txt", "x");
  const std::string nul_key("..\0/x", 5);
  const std::string want = "remote path " + quote(nul_key) + " holds a NUL character";
  auto p = provider();
  EXPECT_EQ(p.Upload(src.string(), nul_key).message(), want);
  EXPECT_EQ(p.Download(nul_key, (root_ / "out").string()).message(), want);
  EXPECT_EQ(p.Delete(nul_key).message(), want);
  ASSERT_FALSE(p.List(nul_key).ok());
  EXPECT_EQ(p.List(nul_key).error().message(), want);
  const std::string nul_local = (root_ / "out").string() + std::string("\0x", 2);
  EXPECT_EQ(p.Download("k", nul_local).message(), "local destination path holds a NUL character");
  EXPECT_EQ(p.Upload(src.string() + std::string("\0", 1), "k").message(),
            "local source path holds a NUL character");
  EXPECT_EQ(LocalProvider(base_.string() + std::string("\0", 1)).Delete("k").message(),
            "base path holds a NUL character");
  EXPECT_EQ(entries(root_), Keys{"src"});
}

TEST_F(LocalProviderTest, ContainedKeysMapBelowTheBase) {
  struct Case {
    std::string key;
    fs::path want;
  } cases[] = {
      {"a/../b.txt", base_ / "b.txt"},
      {"a/./b//c.txt", base_ / "a" / "b" / "c.txt"},
      {"..a/b", base_ / "..a" / "b"},
      {"a/..b", base_ / "a" / "..b"},
      {"dir/", base_ / "dir"},
      {".", base_},
      {"a/..", base_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto p = containedPath(base_.string() + "/", c.key);
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(*p, c.want);
  }
  // A relative base is made absolute first.
  auto rel = containedPath("some/rel", "k");
  ASSERT_TRUE(rel.ok());
  EXPECT_EQ(*rel, fs::current_path() / "some" / "rel" / "k");

  // a/../b.txt stores at the base's b.txt.
  auto p = provider();
  ASSERT_FALSE(p.Upload(source("s.txt", "hello").string(), "a/../b.txt"));
  EXPECT_EQ(readFile(base_ / "b.txt"), "hello");
  EXPECT_FALSE(fs::exists(base_ / "a"));
}

TEST(LocalProviderArgs, RequiredArgumentsAreCheckedInOrder) {
  LocalProvider none("");
  LocalProvider some("/tmp/unused-base");
  const std::string base = "local provider base path is required";
  EXPECT_EQ(none.Upload("", "").message(), base);
  EXPECT_EQ(some.Upload("", "").message(), "local source path is required");
  EXPECT_EQ(some.Upload("x", "").message(), "remote path is required");
  EXPECT_EQ(none.Download("", "").message(), base);
  EXPECT_EQ(some.Download("", "").message(), "remote path is required");
  EXPECT_EQ(some.Download("k", "").message(), "local destination path is required");
  EXPECT_EQ(none.List("").error().message(), base);
  EXPECT_EQ(none.Delete("").message(), base);
  EXPECT_EQ(some.Delete("").message(), "remote path is required");
}

// ---- compression ------------------------------------------------------------------

TEST_F(LocalProviderTest, GzipKeyStoresAGzipFileTheSystemToolReads) {
  const std::string content = sampleContent(200 * 1024 + 17);
  fs::path src = source("a.txt", content);
  setModTime(src, fileTime(1700000000, 250000000));
  const std::string key = "snapshots/s1/files/path_0/a.txt.gz";
  auto p = provider();
  ASSERT_FALSE(p.Upload(src.string(), key));

  fs::path stored = base_ / "snapshots/s1/files/path_0/a.txt.gz";
  std::string raw = readFile(stored);
  ASSERT_GT(raw.size(), 10u);
  EXPECT_LT(raw.size(), content.size());
  // Header: magic, deflate, FNAME flag, MTIME (little endian), then the name.
  EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(raw[1]), 0x8b);
  EXPECT_EQ(raw[2], 8);
  EXPECT_TRUE(raw[3] & 0x08);
  uint32_t mtime = 0;
  for (int i = 0; i < 4; ++i)
    mtime |= static_cast<uint32_t>(static_cast<unsigned char>(raw[4 + i])) << (8 * i);
  EXPECT_EQ(mtime, 1700000000u);
  EXPECT_EQ(std::string(raw.c_str() + 10), "a.txt");

#ifndef _WIN32  // the gzip tool is not there under Windows
  auto r = platform::runProcess({"gzip", "-dc", stored.string()}, {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->exit_code, 0) << r->err;
  EXPECT_TRUE(r->out == content) << "gzip -d gave " << r->out.size() << " bytes";
#endif

  fs::path out = root_ / "restore" / "deep" / "a.txt";
  ASSERT_FALSE(p.Download(key, out.string()));
  EXPECT_TRUE(readFile(out) == content);
  EXPECT_EQ(entries(out.parent_path()), Keys{"a.txt"});
}

TEST_F(LocalProviderTest, DownloadReadsGzipWrittenByTheSystemTool) {
#ifdef _WIN32
  GTEST_SKIP() << "the gzip tool is not there under Windows";
#endif
  const std::string one = sampleContent(70000, 1), two = sampleContent(5000, 2);
  fs::path a = source("one", one), b = source("two", two);
  auto gz = [&](const fs::path& f) {
    auto r = platform::runProcess({"gzip", "-c", f.string()}, {});
    EXPECT_TRUE(r.ok() && r->exit_code == 0);
    return r.ok() ? r->out : std::string();
  };
  // A single member, and two concatenated members read as one stream.
  writeFile(base_ / "single.gz", gz(a));
  writeFile(base_ / "multi.gz", gz(a) + gz(b));
  auto p = provider();
  ASSERT_FALSE(p.Download("single.gz", (root_ / "single").string()));
  EXPECT_TRUE(readFile(root_ / "single") == one);
  ASSERT_FALSE(p.Download("multi.gz", (root_ / "multi").string()));
  EXPECT_TRUE(readFile(root_ / "multi") == one + two);
}

TEST_F(LocalProviderTest, BrokenGzipFailsAndKeepsTheDestination) {
  const std::string content = sampleContent(100000);
  auto p = provider();
  ASSERT_FALSE(p.Upload(source("f", content).string(), "good.gz"));
  std::string good = readFile(base_ / "good.gz");
  writeFile(base_ / "truncated.gz", good.substr(0, good.size() / 2));
  writeFile(base_ / "trailing.gz", good + "garbage!");
  writeFile(base_ / "plain.gz", "not gzip at all");
  writeFile(base_ / "empty.gz", "");

  struct Case {
    std::string key;
    std::string want;
  } cases[] = {
      {"truncated.gz", "failed to decompress file: unexpected EOF"},
      {"trailing.gz", "failed to decompress file: gzip: inflate: incorrect header check"},
      {"plain.gz", "failed to create gzip reader: gzip: invalid header"},
      {"empty.gz", "failed to create gzip reader: EOF"},
  };
  fs::path dest = root_ / "out" / "f";
  writeFile(dest, "previous content");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(p.Download(c.key, dest.string()).message(), c.want);
    // No partial file replaces what was there, and no temporary file stays.
    EXPECT_EQ(readFile(dest), "previous content");
    EXPECT_EQ(entries(dest.parent_path()), Keys{"f"});
  }
}

TEST_F(LocalProviderTest, DecompressLimitFailsLoudlyAndNeverTruncates) {
  auto p = provider();
  ASSERT_FALSE(p.Upload(source("at", std::string(1000, 'a')).string(), "at.gz"));
  ASSERT_FALSE(p.Upload(source("over", sampleContent(1001)).string(), "over.gz"));

  p.setDecompressLimit(1000);
  fs::path dest = root_ / "out" / "f";
  ASSERT_FALSE(p.Download("at.gz", dest.string()));
  EXPECT_EQ(readFile(dest), std::string(1000, 'a'));

  Error err = p.Download("over.gz", dest.string());
  EXPECT_EQ(err.message(),
            "failed to decompress file: decompressed size exceeds limit of 1000 bytes");
  EXPECT_TRUE(is(err, kErrDecompressLimit));
  EXPECT_EQ(readFile(dest), std::string(1000, 'a'));
  EXPECT_EQ(entries(dest.parent_path()), Keys{"f"});

  // Without a limit (the default) the same object comes back whole.
  p.setDecompressLimit(0);
  ASSERT_FALSE(p.Download("over.gz", dest.string()));
  EXPECT_EQ(readFile(dest), sampleContent(1001));
}

// ---- plain copies -----------------------------------------------------------------

TEST_F(LocalProviderTest, PlainKeyCopiesBytesAndModificationTime) {
  const std::string content = sampleContent(100 * 1024 + 3);
  fs::path src = source("m.json", content);
  const auto when = fileTime(1600000000, 123456700);
  setModTime(src, when);
  auto p = provider();
  ASSERT_FALSE(p.Upload(src.string(), "snapshots/s1/manifest.json"));
  fs::path stored = base_ / "snapshots/s1/manifest.json";
  EXPECT_TRUE(readFile(stored) == content);
  EXPECT_EQ(modTime(stored), when);
  EXPECT_EQ(entries(stored.parent_path()), Keys{"manifest.json"});

  fs::path out = root_ / "out" / "m.json";
  ASSERT_FALSE(p.Download("snapshots/s1/manifest.json", out.string()));
  EXPECT_TRUE(readFile(out) == content);
  EXPECT_EQ(modTime(out), when);
}

TEST_F(LocalProviderTest, MissingSourceAndObjectFailWithoutLeavingFiles) {
  auto p = provider();
  Error up = p.Upload((root_ / "nope").string(), "k");
  EXPECT_EQ(up.message().rfind("failed to open source file: open ", 0), 0u) << up.message();
  Error down = p.Download("nope", (root_ / "out" / "x").string());
  EXPECT_EQ(down.message().rfind("failed to open source file: open ", 0), 0u) << down.message();
  EXPECT_FALSE(fs::exists(root_ / "out" / "x"));
}

#ifndef _WIN32
// The source is a pipe fed by a thread that cancels the context after it has
// sent two 32 KiB blocks, so the upload is cancelled mid-copy.
TEST_F(LocalProviderTest, CancelMidUploadLeavesNoPartialObject) {
  // The upload may stop (and close the pipe) before the writer is done.
  auto oldPipeHandler = std::signal(SIGPIPE, SIG_IGN);
  for (std::string key : {"snapshots/s1/files/big.bin", "snapshots/s1/files/big.bin.gz"}) {
    SCOPED_TRACE(key);
    fs::path fifo = root_ / "fifo";
    fs::remove(fifo);
    auto mk = platform::runProcess({"mkfifo", fifo.string()}, {});
    ASSERT_TRUE(mk.ok() && mk->exit_code == 0);

    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::thread writer([&, cancel = cancel] {
      std::ofstream out(fifo, std::ios::binary);
      const std::string block = sampleContent(32 * 1024);
      out << block << block << std::flush;
      cancel();
      out << block << std::flush;
    });
    auto p = provider();
    Error err = p.UploadContext(ctx, fifo.string(), key);
    writer.join();

    const bool gz = key.ends_with(".gz");
    EXPECT_EQ(err.message(), std::string(gz ? "failed to compress file" : "failed to copy file") +
                                 ": context canceled");
    EXPECT_TRUE(is(err, kErrCanceled));
    EXPECT_EQ(entries(base_ / "snapshots/s1/files"), Keys{});
  }
  std::signal(SIGPIPE, oldPipeHandler);
}
#endif

TEST_F(LocalProviderTest, PreCancelledUploadWritesNothing) {
  fs::path src = source("big", sampleContent(100 * 1024));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto p = provider();
  Error err = p.UploadContext(ctx, src.string(), "dir/big.gz");
  EXPECT_EQ(err.message(), "failed to compress file: context canceled");
  EXPECT_EQ(entries(base_ / "dir"), Keys{});
}

// ---- listing and deletion ---------------------------------------------------------

TEST_F(LocalProviderTest, ListWalksDepthFirstInNameOrderWithoutFolders) {
  for (const char* f : {"a.txt", "a/b.txt", "a/y/x.txt", "b/z.txt", "target/t.txt"}) {
    writeFile(base_ / f, f);
  }
  fs::create_directories(base_ / "emptydir");
#ifndef _WIN32
  // Byte order, not case-folded; Windows names are case-insensitive.
  writeFile(base_ / "A.txt", "A.txt");
  fs::create_directory_symlink(base_ / "target", base_ / "link");
#endif
  auto p = provider();
  auto all = p.List("");
  ASSERT_TRUE(all.ok()) << all.error().message();
  // "a" sorts before "a.txt", so a's contents come before a.txt.
  Keys want = {"a/b.txt", "a/y/x.txt", "a.txt", "b/z.txt"};
#ifndef _WIN32
  want.insert(want.begin(), "A.txt");
  want.push_back("link");  // listed as an entry, not followed
#endif
  want.push_back("target/t.txt");
  EXPECT_EQ(*all, want);

  EXPECT_EQ(*p.List("a"), (Keys{"a/b.txt", "a/y/x.txt"}));
  EXPECT_EQ(*p.List("a/"), (Keys{"a/b.txt", "a/y/x.txt"}));
  EXPECT_EQ(*p.List("a.txt"), Keys{"a.txt"});
  EXPECT_EQ(*p.List("emptydir"), Keys{});
  EXPECT_EQ(*p.List("snapshots/nope"), Keys{});
  EXPECT_EQ(*LocalProvider((root_ / "missing").string()).List(""), Keys{});

  // The sized listing of a few keys: the same order, each with its size.
  auto some = p.ListSizesWhere("", [](const std::string& k) { return k.ends_with("x.txt"); });
  ASSERT_TRUE(some.ok()) << some.error().message();
  ASSERT_EQ(some->size(), 1u);
  EXPECT_EQ((*some)[0].Key, "a/y/x.txt");
  EXPECT_EQ((*some)[0].Size, 9);
}

TEST_F(LocalProviderTest, DelimitedListingStopsAtTheDelimiterInListOrder) {
  for (const char* f :
       {"s/a/files/x/1.gz", "s/a/files/2.gz", "s/a/manifest.json", "s/d/files", "s/a-b/m.json",
        "s/files/manifest.json", "s/b/sys/files/f.gz", "s/b/sys/m.json", "s/c/filesx/3.gz"}) {
    writeFile(base_ / f, "12345");
  }
  auto p = provider();
  struct Case {
    std::string prefix;
    std::vector<std::tuple<std::string, int64_t, bool>> want;  // key, size, common prefix
  };
  // In the walk's order ("a" before "a-b"); the delimiter is looked for
  // only after the prefix as given, so "s/files/" is a common prefix of
  // "s" but not of "s/".
  const std::vector<Case> cases = {
      {"s",
       {{"s/a/files/", -1, true},
        {"s/a/manifest.json", 5, false},
        {"s/a-b/m.json", 5, false},
        {"s/b/sys/files/", -1, true},
        {"s/b/sys/m.json", 5, false},
        {"s/c/filesx/3.gz", 5, false},
        {"s/d/files", 5, false},
        {"s/files/", -1, true}}},
      {"s/files/", {{"s/files/manifest.json", 5, false}}},
      {"s/a/manifest.json", {{"s/a/manifest.json", 5, false}}},
      {"nope", {}},
  };
  for (const auto& c : cases) {
    auto got = p.ListDelimited(c.prefix, "/files/");
    ASSERT_TRUE(got.ok()) << c.prefix << ": " << got.error().message();
    std::vector<std::tuple<std::string, int64_t, bool>> entries;
    for (const auto& e : *got) entries.emplace_back(e.Key, e.Size, e.CommonPrefix);
    EXPECT_EQ(entries, c.want) << c.prefix;
  }
  // Without a delimiter it is ListSizes.
  auto all = p.ListDelimited("s", "");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 9u);
}

TEST_F(LocalProviderTest, DeleteRemovesEmptyFoldersUpToTheBase) {
  auto p = provider();
  fs::path src = source("f", "x");
  ASSERT_FALSE(p.Upload(src.string(), "snapshots/s1/files/path_0/a.txt"));
  ASSERT_FALSE(p.Upload(src.string(), "snapshots/s2/manifest.json"));

  ASSERT_FALSE(p.Delete("snapshots/s1/files/path_0/a.txt"));
  EXPECT_EQ(entries(base_ / "snapshots"), Keys{"s2"});

  ASSERT_FALSE(p.Delete("snapshots/s2/manifest.json"));
  EXPECT_TRUE(fs::is_directory(base_));
  EXPECT_EQ(entries(base_), Keys{});

  // Missing objects are not an error.
  EXPECT_FALSE(p.Delete("snapshots/s2/manifest.json"));
  // A folder with content is not removed.
  writeFile(base_ / "full" / "x", "x");
  Error err = p.Delete("full");
  EXPECT_EQ(err.message().rfind("failed to delete backup file: remove ", 0), 0u) << err.message();
  EXPECT_TRUE(fs::exists(base_ / "full" / "x"));
}

// ---- default folder ---------------------------------------------------------------

#ifndef _WIN32
TEST(LocalBackupPathTest, ConfiguredOrDataFolderCleaned) {
  auto saved = platform::getEnv("ProgramData");
  platform::setEnv("ProgramData", "/pd/x/../y");
  EXPECT_EQ(defaultLocalBackupPath(), "/pd/y/Orvane/data/backups");
  platform::unsetEnv("ProgramData");
  EXPECT_EQ(defaultLocalBackupPath(), "Orvane/data/backups");
  EXPECT_EQ(localBackupPath("/srv//backups/./"), "/srv/backups");
  if (saved) platform::setEnv("ProgramData", *saved);
}
#endif

}  // namespace
}  // namespace orvane::storage
