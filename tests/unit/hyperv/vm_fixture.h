// A fixture for restoring snapshots onto a "mounted" disk: a local store
// with one snapshot of Windows paths, a scripted PowerShell that mounts the
// disk as E:, and E:\ mapped to a folder through ORVANE_VOLUME_ROOT.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/hex.h"
#include "platform/crypto.h"
#include "platform/platform.h"
#include "snapshot/snapshot.h"
#include "storage/local_provider.h"
#include "testutil/env.h"
#include "testutil/files.h"
#include "unit/hyperv/fake_runner.h"

namespace orvane::hyperv::testing {

namespace fs = std::filesystem;

inline constexpr const char* kSnapshotID = "snap-1";

struct StoredFile {
  std::string source;   // the manifest's sourcePath
  std::string content;  // what the store holds
  bool stored = true;   // false: listed in the manifest, missing from the store
};

class VMDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "drive letters name real volumes on Windows";
#endif
    root_ = platform::uniqueTempName(fs::temp_directory_path(), "orvane-vm-*");
    for (const char* d : {"store", "tmp", "vol"}) fs::create_directories(root_ / d);
    env_.Set("ORVANE_VOLUME_ROOT", (root_ / "vol").string());
    env_.Set("TMPDIR", (root_ / "tmp").string());
    provider_ = std::make_shared<storage::LocalProvider>((root_ / "store").string());
    ps_.on("$part.DriveLetter", "E\r\n")
        .on("Get-VMSwitch", "Default Switch\r\n")
        .on(").Id.Guid", "6f1c2d3e-0000-4000-8000-000000000001\r\n");
  }
  void TearDown() override {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  // The modification time given to the i-th file.
  static SysTime modTime(size_t i) {
    return SysTime(std::chrono::seconds(1714557600 + 3600 * static_cast<int64_t>(i)) +
                   std::chrono::microseconds(123456));
  }

  // Stores `files` as snapshot kSnapshotID: each object compressed under
  // its key, the manifest with sizes, digests and modification times.
  void storeSnapshot(const std::vector<StoredFile>& files) {
    snapshot::Snapshot s;
    s.ID = kSnapshotID;
    for (size_t i = 0; i < files.size(); ++i) {
      snapshot::SnapshotFile f;
      f.SourcePath = files[i].source;
      f.BackupPath = snapshot::fileKey(kSnapshotID, "f" + std::to_string(i));
      f.Size = static_cast<int64_t>(files[i].content.size());
      f.ModTime = modTime(i);
      f.SHA256 = hexEncode(platform::sha256(files[i].content));
      if (files[i].stored) {
        fs::path local = root_ / "object.tmp";
        testutil::writeFile(local, files[i].content);
        ASSERT_FALSE(provider_->Upload(local.string(), f.BackupPath));
      }
      s.Size += f.Size;
      s.Files.push_back(std::move(f));
    }
    fs::path manifest = root_ / "manifest.tmp";
    testutil::writeFile(manifest, snapshot::encodeManifest(s));
    ASSERT_FALSE(provider_->Upload(manifest.string(), snapshot::manifestKey(kSnapshotID)));
  }

  // What a folder holds: relative path (with "/") -> content and
  // modification time in microseconds.
  static std::map<std::string, std::pair<std::string, int64_t>> tree(const fs::path& dir) {
    std::map<std::string, std::pair<std::string, int64_t>> out;
    if (!fs::exists(dir)) return out;
    for (auto& [rel, v] : testutil::filesWithTimes(dir)) {
      out[fs::path(rel).generic_string()] = v;
    }
    return out;
  }
  static int64_t micros(SysTime t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  }

  // The entries of the temporary folder whose names begin with `prefix`.
  std::vector<fs::path> tempEntries(const std::string& prefix) const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(root_ / "tmp")) {
      if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
    }
    return out;
  }

  // The first word of every script run, in order ("New-VHD", "Dismount-VHD").
  std::vector<std::string> steps() const {
    std::vector<std::string> out;
    for (const auto& s : ps_.scripts) {
      size_t start = s.find_first_not_of('\n');
      if (s.find("Mount-VHD -Path") != std::string::npos &&
          s.find("Dismount") == std::string::npos) {
        out.emplace_back("mount");
        continue;
      }
      std::string word = s.substr(start, s.find_first_of(" \n", start) - start);
      if (word == "(Get-VM") word = "Get-VM";
      out.push_back(word);
    }
    return out;
  }

  fs::path volume() const { return root_ / "vol" / "E"; }

  fs::path root_;
  testutil::ScopedEnv env_;
  storage::ProviderPtr provider_;
  FakeRunner ps_;
};

}  // namespace orvane::hyperv::testing
