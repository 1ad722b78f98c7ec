#include "snapshot/backup_job.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <utility>

#include "core/localpath.h"
#include "core/winpath.h"
#include "log/log.h"
#include "platform/dirs.h"
#include "platform/filetime.h"
#include "platform/fspath.h"

namespace fs = std::filesystem;

namespace orvane::snapshot {

Json toJson(const BackupJob& job) {
  Json j;
  j["ID"] = job.ID;
  j["StartedAt"] = formatManifestTimeUTC(job.StartedAt);
  j["CompletedAt"] = formatManifestTimeUTC(job.CompletedAt);
  j["Snapshot"] = job.SnapshotRecord ? toJson(*job.SnapshotRecord) : Json(nullptr);
  j["FilesBackedUp"] = job.FilesBackedUp;
  j["BytesBackedUp"] = job.BytesBackedUp;
  j["Status"] = job.Status;
  // An error value has no fields of its own; its text follows in
  // ErrorMessage so the agent can show which files were unreadable.
  j["Error"] = job.Err ? Json::object() : Json(nullptr);
  j["VSSMetadata"] = job.VSSMetadata ? *job.VSSMetadata : Json(nullptr);
  j["SystemStateManifest"] = job.SystemStateManifest ? *job.SystemStateManifest : Json(nullptr);
  if (job.Err) j["ErrorMessage"] = job.Err.message();
  return j;
}

bool shouldIncludeFile(SysTime modTime, SysTime since) {
  return isZeroTime(since) || modTime > since;
}

namespace {

Error fsError(const std::error_code& ec) { return Error::New(ec.message()); }

struct SizeAndTime {
  int64_t size = 0;
  SysTime mod;
};

// A regular file's size and modification time.
Result<SizeAndTime> sizeAndModTime(const std::string& path) {
  std::error_code ec;
  auto size = fs::file_size(platform::fsPath(path), ec);
  if (ec) return fsError(ec);
  auto mtime = platform::fileModTime(path);
  if (!mtime.ok()) return mtime.error();
  return SizeAndTime{static_cast<int64_t>(size),
                     std::chrono::time_point_cast<std::chrono::nanoseconds>(*mtime)};
}

// Walks `dir` depth-first, entries in byte order, never following links.
class Walker {
 public:
  Walker(const Context& ctx, SysTime since, std::string prefix, std::string root,
         std::vector<BackupFile>& out, std::vector<Error>& errors)
      : ctx_(ctx),
        since_(since),
        prefix_(std::move(prefix)),
        root_(std::move(root)),
        out_(out),
        errors_(errors) {}

  // Returns kErrBackupStopped when cancelled.
  Error walkRoot() {
    std::error_code ec;
    auto st = fs::symlink_status(platform::fsPath(root_), ec);
    if (ec) {
      errors_.push_back(wrapf(fsError(ec), "walk error for {}: {}", root_, ec.message()));
      return Error();
    }
    if (st.type() != fs::file_type::directory) return Error();  // a link to a folder
    return walkDir(root_, "");
  }

 private:
  Error walkDir(const std::string& dir, const std::string& rel) {
    // readDir works beyond MAX_PATH on Windows and returns names in byte
    // order, so the walk is lexical.
    auto entries = platform::readDir(dir);
    if (!entries.ok()) {
      errors_.push_back(
          wrapf(entries.error(), "walk error for {}: {}", dir, entries.error().message()));
      return Error();
    }
    for (const auto& entry : *entries) {
      if (ctx_.done()) return kErrBackupStopped;
      const std::string& name = entry.name;
      std::string path = joinLocalPath({dir, name});
      std::string rel_path = rel;
      if (!rel_path.empty()) rel_path += '/';
      rel_path += name;
      if (entry.is_link) continue;  // links and junctions are never followed
      if (entry.is_dir) {
        if (auto err = walkDir(path, rel_path)) return err;
        continue;
      }
      std::error_code sec;
      auto st = fs::symlink_status(platform::fsPath(path), sec);
      if (sec) {
        errors_.push_back(
            wrapf(fsError(sec), "failed to read info for {}: {}", path, sec.message()));
        continue;
      }
      if (st.type() != fs::file_type::regular) continue;
      auto info = sizeAndModTime(path);
      if (!info.ok()) {
        errors_.push_back(
            wrapf(info.error(), "failed to read info for {}: {}", path, info.error().message()));
        continue;
      }
      if (!shouldIncludeFile(info->mod, since_)) continue;
      std::string snap_rel = rel_path;
      std::replace(snap_rel.begin(), snap_rel.end(), '\\', '/');
      out_.push_back({path, prefix_ + "/" + snap_rel, info->size, info->mod, ""});
    }
    return Error();
  }

  const Context& ctx_;
  SysTime since_;
  std::string prefix_;
  std::string root_;
  std::vector<BackupFile>& out_;
  std::vector<Error>& errors_;
};

}  // namespace

ScanOutcome collectBackupFilesFromPaths(const Context& ctx, const std::vector<std::string>& paths,
                                        SysTime since) {
  ScanOutcome result;
  std::vector<Error> errors;
  std::set<std::string> taken;
  auto take = [&](std::vector<BackupFile>& found) {
    for (auto& f : found) {
      if (!taken.insert(f.snapshotPath).second) {
        log::Printf("[backup] duplicate backup path skipped: {}", f.snapshotPath);
        continue;
      }
      result.files.push_back(std::move(f));
    }
  };

  for (size_t i = 0; i < paths.size(); ++i) {
    if (ctx.done()) {
      result.err = kErrBackupStopped;
      return result;
    }
    if (paths[i].empty()) {
      errors.push_back(errorf("backup path at index {} is empty", i));
      continue;
    }
    std::string path = cleanLocalPath(paths[i]);
    std::error_code ec;
    auto st = fs::status(platform::fsPath(path), ec);
    if (ec) {
      errors.push_back(wrapf(fsError(ec), "failed to stat backup path {}: {}", path, ec.message()));
      continue;
    }
    std::string prefix = "path_" + std::to_string(i);
    std::vector<BackupFile> found;
    if (st.type() == fs::file_type::regular) {
      auto info = sizeAndModTime(path);
      if (!info.ok()) {
        errors.push_back(
            wrapf(info.error(), "failed to stat backup path {}: {}", path, info.error().message()));
        continue;
      }
      if (shouldIncludeFile(info->mod, since)) {
        std::string base =
            kLocalSeparator == '\\' ? winpath::base(path) : path.substr(path.find_last_of('/') + 1);
        std::string snap_path = prefix;
        snap_path += '/';
        snap_path += base;
        found.push_back({path, std::move(snap_path), info->size, info->mod, ""});
      }
    } else if (st.type() == fs::file_type::directory) {
      Walker walker(ctx, since, prefix, path, found, errors);
      Error err = walker.walkRoot();
      if (is(err, kErrBackupStopped)) {
        take(found);
        result.err = kErrBackupStopped;
        return result;
      }
      if (err) errors.push_back(wrapf(err, "backup walk failed for {}: {}", path, err.message()));
    }
    take(found);
  }

  std::sort(result.files.begin(), result.files.end(), [](const BackupFile& a, const BackupFile& b) {
    return a.snapshotPath < b.snapshotPath;
  });
  result.err = joinErrors(errors);
  return result;
}

std::vector<std::string> extractVolumes(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    std::string v = winpath::volumeName(p);
    if (!v.empty() && std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  }
  return out;
}

std::vector<std::string> rewritePathsForVSS(const std::vector<std::string>& paths,
                                            const std::map<std::string, std::string>& shadowPaths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    std::string v = winpath::volumeName(p);
    auto it = v.empty() ? shadowPaths.end() : shadowPaths.find(v);
    out.push_back(it == shadowPaths.end() ? p : it->second + p.substr(v.size()));
  }
  return out;
}

}  // namespace orvane::snapshot
