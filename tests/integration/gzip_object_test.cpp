// The gzip objects a backup leaves in a local store, read by the system's
// gzip tool and by the helper's own restore, through the real binary.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "core/json.h"
#include "integration/backup_session.h"
#include "platform/filetime.h"
#include "platform/process.h"
#include "testutil/files.h"

namespace fs = std::filesystem;

namespace orvane {
namespace {

using testutil::randomBytes;
using testutil::readFile;
using testutil::writeFile;

using GzipObjects = testutil::BackupSessionTest;

bool gzipToolWorks() {
  auto probe = platform::runProcess({"gzip", "--version"}, {});
  return probe.ok() && probe->exit_code == 0;
}

// Where the tool is missing the test skips, unless this is a CI run. A
// Windows host has no gzip: there the objects are checked by the restore
// and their headers only.
#ifdef _WIN32
#define ORVANE_REQUIRE_GZIP(tool) const bool tool = gzipToolWorks()
#else
#define ORVANE_REQUIRE_GZIP(tool)                         \
  const bool tool = gzipToolWorks();                      \
  do {                                                    \
    if (!tool) {                                          \
      const char* ci = std::getenv("CI");                 \
      if (ci == nullptr || std::string(ci) != "true") {   \
        GTEST_SKIP() << "the gzip tool is not installed"; \
      }                                                   \
      FAIL() << "the gzip tool is not installed";         \
    }                                                     \
  } while (false)
#endif

// The name and time fields of a gzip stream's first header.
struct FirstHeader {
  bool named = false;
  std::string name;
  uint32_t mtime = 0;
};

FirstHeader firstHeader(const std::string& gz) {
  FirstHeader h;
  if (gz.size() < 10 || static_cast<unsigned char>(gz[0]) != 0x1f ||
      static_cast<unsigned char>(gz[1]) != 0x8b) {
    return h;
  }
  for (int i = 0; i < 4; ++i) h.mtime |= uint32_t{static_cast<unsigned char>(gz[4 + i])} << (8 * i);
  h.named = (gz[3] & 0x08) != 0 && (gz[3] & 0x04) == 0;  // a name, no extra field
  if (h.named) h.name = gz.substr(10, gz.find('\0', 10) - 10);
  return h;
}

// Files on both sides of the compressor's chunk size (1 MiB) come back
// whole through gzip -d and through the restore, each object naming its
// file and time in its first header; a cut object fails verification.
TEST_F(GzipObjects, SystemToolAndRestoreReadEveryObject) {
  ORVANE_REQUIRE_GZIP(gzip_tool);
  const size_t mib = size_t{1} << 20;
  // Half text, half random, so the chunks neither vanish nor all look alike.
  auto mixed = [](size_t size, unsigned seed) {
    std::string s;
    while (s.size() < size) s += "row " + std::to_string(s.size()) + randomBytes(40, seed++);
    s.resize(size);
    return s;
  };
  const std::map<std::string, std::string> files = {
      {"empty.txt", ""},
      {"one.bin", "x"},
      {"chunk.log", mixed(mib, 1)},
      {"chunk-plus-one.log", mixed(mib + 1, 2)},
      {"several.log", mixed(3 * mib + mib / 3, 3)},
  };
  const auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(1600000000));
  for (const auto& [name, text] : files) {
    writeFile(data_ / name, text);
    ASSERT_FALSE(platform::setFileModTime((data_ / name).string(), mtime));
  }
  start();
  Json job = backup();
  ASSERT_EQ(job["Status"], "completed") << job.dump();
  std::string id = job["Snapshot"]["id"];

  std::map<std::string, fs::path> objects;  // file name -> stored object
  for (const auto& e : fs::recursive_directory_iterator(store_ / "snapshots" / id / "files")) {
    if (e.is_regular_file()) objects[e.path().stem().string()] = e.path();
  }
  ASSERT_EQ(objects.size(), files.size());
  for (const auto& [name, text] : files) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(objects.count(name));
    const fs::path& object = objects[name];
    FirstHeader h = firstHeader(readFile(object));
    EXPECT_TRUE(h.named);
    EXPECT_EQ(h.name, name);
    EXPECT_EQ(h.mtime, 1600000000u);
    if (!gzip_tool) continue;
    auto r = platform::runProcess({"gzip", "-dc", object.string()}, {});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->exit_code, 0) << r->err;
    EXPECT_TRUE(r->out == text) << "gzip -d gave " << r->out.size() << " of " << text.size();
  }

  fs::path target = run_.dir() / "restored";
  auto restored = command("backup_restore", {{"snapshotId", id}, {"targetPath", target.string()}});
  ASSERT_TRUE(restored.success) << restored.stderrText << restored.stdoutText;
  EXPECT_EQ(Json::parse(restored.stdoutText)["filesRestored"], files.size());
  for (const auto& [name, text] : files) {
    fs::path back = restoredData(target) / name;
    EXPECT_TRUE(readFile(back) == text) << name;
  }

  // The object of several members, cut inside its second member.
  std::string whole = readFile(objects["several.log"]);
  writeFile(objects["several.log"], whole.substr(0, whole.size() / 2));
  Json bad = Json::parse(command("backup_verify", {{"snapshotId", id}}).stdoutText);
  EXPECT_EQ(bad["status"], "partial");
  EXPECT_EQ(bad["filesFailed"], 1);
}

}  // namespace
}  // namespace orvane
