/*
 * Finds the files a backup run should store, names each within the snapshot, and writes a run's
 * record as JSON. scanBackupFiles gives each input path a numbered prefix, adds plain files
 * directly and sends folders through Walker; ScanBuilder packs what they find into shared blocks,
 * then sorts and deduplicates it into a ScanList. ScanList::at rebuilds a full BackupFile from
 * those pieces on demand. Unreadable paths are noted while the scan goes on, but cancellation ends
 * it early with the files found so far. For shadow copies, rewritePathsForVSS redirects paths into
 * the device and mapShadowPath leads results back.
 */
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

// Absent parts are written as null, so their keys exist in each record; ErrorMessage alone is left
// out when there is no error. The Manifest pointer is not written.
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

}  // namespace

// Fills a ScanList: roots, then entries as the walk finds them, then one
// sort by snapshot path.
class ScanBuilder {
 public:
  ScanBuilder() : list_(std::make_unique<ScanList>()) {}

  uint32_t addRoot(const std::string& local, std::string prefix) {
    ScanList::Root r;
    r.local = local;
    r.prefix = std::move(prefix);
    // With the root "C:\data" on Windows, the file "C:\data\a.txt" leaves the suffix "\a.txt",
    // whose one separator byte is skipped. A root such as "C:\" already ends in the separator, so
    // nothing is left to skip.
    r.skip = !local.empty() && local.back() == kLocalSeparator ? 0 : 1;
    list_->roots_.push_back(std::move(r));
    return static_cast<uint32_t>(list_->roots_.size() - 1);
  }

  // `path` is the file's local path, `rel` its path below the root's prefix.
  void add(uint32_t root, std::string_view path, std::string_view rel, int64_t size, SysTime mod) {
    const ScanList::Root& r = list_->roots_[root];
    ScanList::Entry e;
    e.root = root;
    // The position before sorting; finish uses it to decide which of two equal paths was found
    // first.
    e.seq = static_cast<uint32_t>(list_->entries_.size());
    std::string_view suffix = path;
    bool whole = true;
    // The root's local path is stored once, and entries below it keep just the rest. A path that
    // does not begin with it is stored whole and marked so.
    if (path.starts_with(r.local)) {
      suffix = path.substr(r.local.size());
      whole = false;
    }
    // If the suffix without its separator already equals rel, rel is not stored again. Below
    // "C:\data", "\a.txt" yields "a.txt" and relLen stays 0; "\sub\a.txt" differs from "sub/a.txt"
    // in its separator, so those 9 bytes are stored as well. The size test keeps substr in range
    // and makes sure a derived path is not empty.
    bool derived = !whole && suffix.size() > r.skip && suffix.substr(r.skip) == rel;
    e.offset = append(suffix, derived ? std::string_view() : rel);
    // The top bit marks a whole path and the lower 31 bits hold the length, so readers must mask
    // the bit off before using the length.
    e.srcLen = static_cast<uint32_t>(suffix.size()) | (whole ? kWhole : 0);
    e.relLen = derived ? 0 : static_cast<uint32_t>(rel.size());
    e.size = size;
    e.modNs = mod.time_since_epoch().count();
    list_->entries_.push_back(e);
  }

  // Sorts by snapshot path and drops every later entry of a path already
  // taken.
  std::unique_ptr<ScanList> finish() {
    auto& roots = list_->roots_;
    std::vector<uint32_t> order(roots.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    // Ranks follow text order, not index order: "path_10/" comes before "path_2/". Working them
    // out once lets the entry sort compare two numbers instead of building prefix strings.
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      return roots[a].prefix + "/" < roots[b].prefix + "/";
    });
    for (uint32_t i = 0; i < order.size(); ++i) roots[order[i]].rank = i;

    auto& entries = list_->entries_;
    const ScanList& list = *list_;
    // The walk's order is not yet path order: it visits folder "a" before "a-b", but "a-b" sorts
    // before "a/x" because '-' is a lower byte than '/'. Rank first and then the path below the
    // prefix gives the same order as comparing full snapshot paths, since no "path_<index>/" is
    // the beginning of another.
    std::sort(entries.begin(), entries.end(),
              [&](const ScanList::Entry& a, const ScanList::Entry& b) {
                if (a.root != b.root) return roots[a.root].rank < roots[b.root].rank;
                int c = list.rel(a).compare(list.rel(b));
                // std::sort does not keep equal elements in order, so seq breaks ties and the
                // entry found first leads its group.
                return c != 0 ? c < 0 : a.seq < b.seq;
              });
    size_t kept = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      // Equal paths are now neighbours, so comparing with the last kept entry is enough. They can
      // arise where a backslash is legal in a name: a file "a\b" and a file "b" in folder "a" both
      // become "a/b".
      if (kept > 0 && entries[kept - 1].root == entries[i].root &&
          list.rel(entries[kept - 1]) == list.rel(entries[i])) {
        log::Printf("[backup] duplicate backup path skipped: {}/{}", roots[entries[i].root].prefix,
                    list.rel(entries[i]));
        continue;
      }
      // kept never passes i, so compacting in place does not overwrite an entry still to be read.
      entries[kept++] = entries[i];
    }
    entries.resize(kept);
    entries.shrink_to_fit();
    // The builder gives its list away here and must not be used afterwards.
    return std::move(list_);
  }

  std::unique_ptr<ScanList> take() { return std::move(list_); }

 private:
  static constexpr uint32_t kWhole = 0x80000000U;
  static constexpr size_t kBlockSize = size_t{1} << 20;

  // Puts both parts side by side in one block, so a single offset finds them. The high half of the
  // offset is the block's index and the low half the position in it: position 16 of block 2 is
  // 0x200000010.
  uint64_t append(std::string_view a, std::string_view b) {
    auto& blocks = list_->blocks_;
    size_t n = a.size() + b.size();
    // A block is filled only up to its reserved capacity, so long scans do not keep copying text
    // into bigger buffers. Text longer than kBlockSize gets a block of its own size.
    if (blocks.empty() || blocks.back().size() + n > blocks.back().capacity()) {
      blocks.emplace_back();
      blocks.back().reserve(std::max(kBlockSize, n));
    }
    std::string& block = blocks.back();
    uint64_t offset = (static_cast<uint64_t>(blocks.size() - 1) << 32) | block.size();
    block.append(a);
    block.append(b);
    return offset;
  }

  std::unique_ptr<ScanList> list_;
};

// The view points into the block itself, so it must not outlive the list.
std::string_view ScanList::text(uint64_t offset, size_t length) const {
  const std::string& block = blocks_[static_cast<size_t>(offset >> 32)];
  return std::string_view(block).substr(static_cast<size_t>(offset & 0xFFFFFFFFU), length);
}

std::string_view ScanList::rel(const Entry& e) const {
  size_t srcLen = e.srcLen & 0x7FFFFFFFU;
  // A stored path lies directly behind the source suffix; a relLen of 0 means it is the suffix
  // without its leading separator.
  if (e.relLen != 0) return text(e.offset + srcLen, e.relLen);
  return text(e.offset + roots_[e.root].skip, srcLen - roots_[e.root].skip);
}

BackupFile ScanList::at(size_t i) const {
  const Entry& e = entries_[i];
  const Root& r = roots_[e.root];
  BackupFile f;
  std::string_view suffix = text(e.offset, e.srcLen & 0x7FFFFFFFU);
  if ((e.srcLen & 0x80000000U) != 0) {
    f.sourcePath = suffix;
  } else {
    f.sourcePath.reserve(r.local.size() + suffix.size());
    f.sourcePath = r.local;
    f.sourcePath += suffix;
  }
  std::string_view below = rel(e);
  f.snapshotPath.reserve(r.prefix.size() + 1 + below.size());
  f.snapshotPath = r.prefix;
  f.snapshotPath += '/';
  f.snapshotPath += below;
  f.size = e.size;
  f.modTime = SysTime(std::chrono::nanoseconds(e.modNs));
  // The mapping comes last because it compares and rewrites the complete source path.
  if (!shadow_.empty()) mapShadowPath(f, shadow_);
  return f;
}

void mapShadowPath(BackupFile& f, const std::map<std::string, std::string>& shadowPaths) {
  for (const auto& [volume, device] : shadowPaths) {
    if (device.empty() || !f.sourcePath.starts_with(device)) continue;
    std::string_view rest = std::string_view(f.sourcePath).substr(device.size());
    // The match must end at a separator or at the end of the path. Otherwise a device ending in
    // "Copy1" would also claim files below "Copy12".
    if (!rest.empty() && rest.front() != '\\' && rest.front() != '/') continue;
    // The device path is saved before sourcePath is replaced. `rest` views the old sourcePath, so
    // the new string is built completely before the assignment.
    f.readPath = f.sourcePath;
    f.sourcePath = volume + std::string(rest);
    return;
  }
}

namespace {

// Walks `dir` depth-first, entries in byte order, never following links.
class Walker {
 public:
  Walker(const Context& ctx, SysTime since, std::string root, uint32_t rootIndex, ScanBuilder& out,
         std::vector<Error>& errors)
      : ctx_(ctx),
        since_(since),
        root_(std::move(root)),
        rootIndex_(rootIndex),
        out_(out),
        errors_(errors) {}

  // Returns kErrBackupStopped when cancelled.
  Error walkRoot() {
    std::error_code ec;
    // Looks at the link itself, whereas scanBackupFiles follows it. A root that links to a folder
    // therefore gets this far and ends here without files or an error.
    auto st = fs::symlink_status(platform::fsPath(root_), ec);
    if (ec) {
      errors_.push_back(wrapf(fsError(ec), "walk error for {}: {}", root_, ec.message()));
      return Error();
    }
    if (st.type() != fs::file_type::directory) return Error();  // a link to a folder
    std::string rel;
    return walkDir(root_, rel);
  }

 private:
  // `rel` is the folder's path below the root with "/" separators; it is
  // extended for each entry and restored after.
  Error walkDir(const std::string& dir, std::string& rel) {
    // readDir works beyond MAX_PATH on Windows and returns names in byte
    // order, so the walk is lexical.
    auto entries = platform::readDir(dir);
    if (!entries.ok()) {
      // An unreadable folder costs only its own contents: the error is noted and the walk goes on
      // with its siblings. A returned error is reserved for cancellation, which unwinds the whole
      // recursion.
      errors_.push_back(
          wrapf(entries.error(), "walk error for {}: {}", dir, entries.error().message()));
      return Error();
    }
    const size_t relBase = rel.size();
    for (const auto& entry : *entries) {
      if (ctx_.done()) return kErrBackupStopped;
      if (entry.is_link) continue;  // links and junctions are never followed
      const std::string& name = entry.name;
      std::string path = joinLocalPath({dir, name});
      // One buffer serves the whole walk. In folder "sub" it is cut back to "sub" before each
      // entry, so "sub/a.txt" leaves nothing behind for the next name.
      rel.resize(relBase);
      if (!rel.empty()) rel += '/';
      rel += name;
      if (entry.is_dir) {
        if (auto err = walkDir(path, rel)) return err;
        continue;
      }
      addFile(path, rel);
    }
    rel.resize(relBase);
    return Error();
  }

  void addFile(const std::string& path, const std::string& rel) {
    int64_t size = 0;
    SysTime mod{};
    // One look at the entry tells a plain file's size and time; anything
    // else (or a failure) takes the longer way, which also words the error.
    auto quick = platform::statEntry(path);
    // Entries that are neither folders nor plain files, such as sockets, are left out without an
    // error.
    if (quick.ok() && !quick->regular) return;
    if (quick.ok()) {
      size = quick->size;
      mod = std::chrono::time_point_cast<std::chrono::nanoseconds>(quick->modTime);
    } else {
      std::error_code sec;
      auto st = fs::symlink_status(platform::fsPath(path), sec);
      if (sec) {
        errors_.push_back(
            wrapf(fsError(sec), "failed to read info for {}: {}", path, sec.message()));
        return;
      }
      if (st.type() != fs::file_type::regular) return;
      auto info = sizeAndModTime(path);
      if (!info.ok()) {
        errors_.push_back(
            wrapf(info.error(), "failed to read info for {}: {}", path, info.error().message()));
        return;
      }
      size = info->size;
      mod = info->mod;
    }
    if (!shouldIncludeFile(mod, since_)) return;
    // Snapshot paths use "/" alone. A backslash here belongs to the name itself, so it is replaced
    // in the snapshot path while the source path keeps the real name.
    if (rel.find('\\') == std::string::npos) {
      out_.add(rootIndex_, path, rel, size, mod);
      return;
    }
    std::string snap_rel = rel;
    std::replace(snap_rel.begin(), snap_rel.end(), '\\', '/');
    out_.add(rootIndex_, path, snap_rel, size, mod);
  }

  // The context, builder and error list are borrowed and must outlive the walker.
  const Context& ctx_;
  SysTime since_;
  std::string root_;
  uint32_t rootIndex_;
  ScanBuilder& out_;
  std::vector<Error>& errors_;
};

}  // namespace

ScanListOutcome scanBackupFiles(const Context& ctx, const std::vector<std::string>& paths,
                                SysTime since) {
  ScanListOutcome result;
  ScanBuilder builder;
  std::vector<Error> errors;

  for (size_t i = 0; i < paths.size(); ++i) {
    if (ctx.done()) {
      // A stopped scan still returns a sorted, non-null list, but its error is the stop alone;
      // errors gathered earlier are dropped.
      result.files = builder.finish();
      result.err = kErrBackupStopped;
      return result;
    }
    if (paths[i].empty()) {
      errors.push_back(errorf("backup path at index {} is empty", i));
      continue;
    }
    std::string path = cleanLocalPath(paths[i]);
    std::error_code ec;
    // Follows links, so a path given directly may be a link to a plain file, though links met
    // inside a folder are skipped.
    auto st = fs::status(platform::fsPath(path), ec);
    if (ec) {
      errors.push_back(wrapf(fsError(ec), "failed to stat backup path {}: {}", path, ec.message()));
      continue;
    }
    // The number is the input index, not a count of successes: if path 0 cannot be read, path 1
    // still becomes "path_1".
    std::string prefix = "path_" + std::to_string(i);
    if (st.type() == fs::file_type::regular) {
      auto info = sizeAndModTime(path);
      if (!info.ok()) {
        errors.push_back(
            wrapf(info.error(), "failed to stat backup path {}: {}", path, info.error().message()));
        continue;
      }
      if (shouldIncludeFile(info->mod, since)) {
        // The file acts as its own root: "C:\data\a.txt" at index 0 becomes "path_0/a.txt".
        // Without any "/" find_last_of gives npos, and adding 1 wraps to 0, which takes the whole
        // path.
        std::string base =
            kLocalSeparator == '\\' ? winpath::base(path) : path.substr(path.find_last_of('/') + 1);
        uint32_t root = builder.addRoot(path, std::move(prefix));
        builder.add(root, path, base, info->size, info->mod);
      }
    } else if (st.type() == fs::file_type::directory) {
      uint32_t root = builder.addRoot(path, std::move(prefix));
      Walker walker(ctx, since, path, root, builder, errors);
      Error err = walker.walkRoot();
      if (is(err, kErrBackupStopped)) {
        result.files = builder.finish();
        result.err = kErrBackupStopped;
        return result;
      }
      if (err) errors.push_back(wrapf(err, "backup walk failed for {}: {}", path, err.message()));
    }
  }

  result.files = builder.finish();
  // Files and an error can come back together, so an error does not mean the list is empty.
  result.err = joinErrors(errors);
  return result;
}

ScanOutcome collectBackupFilesFromPaths(const Context& ctx, const std::vector<std::string>& paths,
                                        SysTime since) {
  ScanListOutcome scan = scanBackupFiles(ctx, paths, since);
  ScanOutcome result;
  result.files.reserve(scan.files->size());
  // `files` is set on each return of scanBackupFiles, stopped or not, so it needs no null check.
  // Expanding the list gives up its compact storage.
  for (size_t i = 0; i < scan.files->size(); ++i) result.files.push_back(scan.files->at(i));
  result.err = std::move(scan.err);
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
    // Paths without a volume or a shadow pass through unchanged, and none is dropped, so index i
    // still leads to "path_i". With C: mapped to a device, "C:\data" becomes the device path
    // followed by "\data".
    out.push_back(it == shadowPaths.end() ? p : it->second + p.substr(v.size()));
  }
  return out;
}

}  // namespace orvane::snapshot
