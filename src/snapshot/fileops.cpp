/*
 * File helpers for fetching stored content without leaving a partial file under its final name.
 * downloadInto fetches to a temporary name in a confined root and moves the result into its slot;
 * placeDownload writes to a fresh name in the target folder and checks the digest before giving
 * the file its real name and time. Both remove the temporary file when the download or the move
 * fails. TargetFolders keeps the last parent folder open, so consecutive files in one folder share
 * it.
 */
#include "snapshot/fileops.h"

#include "core/ascii.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>

#include "core/localpath.h"
#include "core/names.h"
#include "platform/fspath.h"
#include "platform/platform.h"
#include "snapshot/restore.h"
#include "snapshot/snapshot.h"

namespace orvane::snapshot::fileops {

namespace fs = std::filesystem;

std::string utf8(const fs::path& p) {
  // u8string returns char8_t text in C++20, which does not convert to std::string, so the bytes
  // are copied.
  std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

fs::path plainPath(const std::string& utf8) {
  // Going through u8string makes the path read the bytes as UTF-8; on Windows a plain std::string
  // would be read in the active code page.
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

Error pathError(const char* op, const std::string& path, const std::error_code& ec) {
  return Error::New(std::string(op) + " " + path + ": " + lowerFirst(ec.message()));
}

Error streamError(const char* op, const std::string& path) {
  // Streams do not say why they failed, so the reason is taken from errno, with EIO when it was
  // not set. Callers clear errno first so that an older failure is not reported.
  int e = errno != 0 ? errno : EIO;
  return pathError(op, path, std::error_code(e, std::generic_category()));
}

std::string tempDir() {
  return cleanLocalPath(utf8(platform::uniqueTempName({}, "x").parent_path()));
}

Error mkdirAll(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(platform::fsPath(dir), ec);
  if (ec) return pathError("mkdir", dir, ec);
  return {};
}

void removeQuietly(const std::string& path) {
  std::error_code ec;
  fs::remove(platform::fsPath(path), ec);
}

Result<std::string> readWholeFile(const std::string& path) {
  errno = 0;
  std::ifstream in(platform::fsPath(path), std::ios::binary);
  if (!in) return streamError("open", path);
  // The extra parentheses keep this from being parsed as a function declaration.
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return streamError("read", path);
  return data;
}

Error createEmptyFile(const std::string& path) {
  errno = 0;
  std::ofstream out(platform::fsPath(path), std::ios::binary | std::ios::trunc);
  if (!out) return streamError("open", path);
  // Closing explicitly brings a failed flush to light; the destructor would hide it.
  out.close();
  if (out.fail()) return streamError("close", path);
  return {};
}

Error downloadInto(storage::BackupProvider& provider, const std::string& key,
                   const std::string& root, platform::ConfinedPath& slot) {
  auto rootDir = platform::ConfinedDir::Open(root, root, false);
  if (!rootDir.ok()) return rootDir.error();
  const std::string tmpName = utf8(platform::uniqueTempName(fs::path(), ".download-*").filename());
  {
    // The file is created through the confined folder and closed again, so the provider then
    // downloads onto a name that already exists.
    auto fresh = rootDir->Create(tmpName);
    Error e = fresh.ok() ? (*fresh)->Close() : fresh.error();
    if (e) return e;
  }
  const std::string tmp = rootDir->pathOf(tmpName);
  if (Error e = provider.Download(key, tmp)) {
    (void)rootDir->Remove(tmpName);
    return e;
  }
  if (Error e = slot.dir.MoveHere(tmp, slot.name)) {
    (void)rootDir->Remove(tmpName);
    return e;
  }
  return {};
}

const Error kErrPlacementStopped = Error::New("placement stopped");

namespace {

// A new empty file of our own in `dir`, under a fresh name; a name that is
// taken (never replaced) is given up for another.
struct FreshFile {
  std::string name;
  std::unique_ptr<platform::FileWriter> out;
};

Result<FreshFile> createFresh(platform::ConfinedDir& dir) {
  constexpr int kAttempts = 8;
  Error last;
  for (int i = 0; i < kAttempts; ++i) {
    std::string name = utf8(platform::uniqueTempName(fs::path(), ".orvane-*.part").filename());
    auto made = dir.CreateNew(name);
    if (made.ok()) return FreshFile{std::move(name), std::move(*made)};
    last = made.error();
    // If something exists under the name, it was a clash and another name is tried, up to
    // kAttempts times. If nothing is there, or that cannot be told, the cause lies elsewhere and a
    // new name would not help.
    auto st = dir.Stat(name);
    if (!st.ok() || st->kind == platform::EntryInfo::Kind::Missing) break;
  }
  return last;
}

}  // namespace

Error placeDownload(storage::BackupProvider& provider, const SnapshotFile& f,
                    platform::ConfinedDir& dir, const std::string& name,
                    const Context* stopWhenDone) {
  // Both names are checked before anything is created, so a refusal leaves nothing to clean up.
  if (Error e = checkPathText("backup path", f.BackupPath)) return e;
  if (Error e = platform::checkEntryName(name)) return e;
  auto fresh = createFresh(dir);
  if (!fresh.ok()) return fresh.error();
  const std::string tmp = fresh->name;
  const std::string tmpPath = dir.pathOf(tmp);
  auto* streamer = storage::capabilityOf<storage::StreamDownloader>(provider);
  auto stopped = [&] { return stopWhenDone != nullptr && stopWhenDone->done(); };
  auto drop = [&](const Error& e) {
    // The writer is released before the removal, because Windows can refuse to delete a file that
    // is still open.
    fresh->out.reset();
    (void)dir.Remove(tmp);
    // A download by name went wherever the path led.
    if (streamer == nullptr) removeQuietly(tmpPath);
    return e;
  };

  // A store that can hand the content over streams it into our file, hashed
  // on the way, and the file is renamed within the folder we hold. Others
  // download to the file by name; the file at that name is read back and
  // moved, so that what is checked is what is placed.
  std::optional<std::string> streamedDigest;
  if (streamer != nullptr) {
    auto digest = streamToFile(*streamer, f.BackupPath, *fresh->out, stopWhenDone);
    if (!digest.ok()) return drop(digest.error());
    streamedDigest = std::move(*digest);
  } else {
    if (Error e = fresh->out->Close()) return drop(e);
    if (Error e = provider.Download(f.BackupPath, tmpPath)) return drop(e);
  }
  // Also closes our handle before the file is renamed or moved over.
  fresh->out.reset();
  if (stopped()) return drop(kErrPlacementStopped);

  // A stored copy that does not match what was backed up is not placed.
  Error digestErr =
      streamedDigest ? checkDigest(*streamedDigest, f.SHA256) : checkFileDigest(tmpPath, f.SHA256);
  if (digestErr) return drop(digestErr);
  if (Error e = streamer != nullptr ? dir.Rename(tmp, name) : dir.MoveHere(tmpPath, name)) {
    return drop(e);
  }
  // Our own empty file, when the path led elsewhere.
  if (streamer == nullptr) (void)dir.Remove(tmp);
  applyModTime(dir, name, f.ModTime);
  return {};
}

// Returns the open parent folder and the file's name in it, reopening when the parent's text
// differs from last time. The pointer refers to dir_, so it is good only until a call for another
// parent.
Result<std::pair<platform::ConfinedDir*, std::string>> TargetFolders::parentOf(
    const std::string& target) {
  fs::path p = platform::fsPath(target);
  std::string parent = utf8(p.parent_path());
  if (!dir_ || parent != parent_) {
    // Cleared before opening: if that fails, the empty dir_ forces a fresh attempt next time, even
    // for the parent remembered in parent_.
    dir_.reset();
    auto slot = platform::openParentBelow(linkRoot_, target, true);
    if (!slot.ok()) return slot.error();
    dir_.emplace(std::move(slot->dir));
    parent_ = parent;
    return std::make_pair(&*dir_, slot->name);
  }
  return std::make_pair(&*dir_, utf8(p.filename()));
}

Result<std::string> streamToFile(storage::StreamDownloader& store, const std::string& key,
                                 platform::FileWriter& out, const Context* stopWhenDone) {
  auto digest = streamWithDigest(store, key, [&](const char* data, size_t n) {
    // An error returned from the sink is how the transfer is ended, so cancellation is noticed at
    // the next chunk.
    if (stopWhenDone != nullptr && stopWhenDone->done()) return kErrPlacementStopped;
    return out.Write(std::string_view(data, n));
  });
  // Closed on success and failure alike, but a streaming error is reported ahead of a closing one.
  Error closed = out.Close();
  if (!digest.ok()) {
    // The stop may come back wrapped by the streaming layer; returning the plain value drops that
    // extra text.
    return is(digest.error(), kErrPlacementStopped) ? kErrPlacementStopped : digest.error();
  }
  // The digest covers the bytes received, not those that reached the disk, so a failed close still
  // fails the call.
  if (closed) return closed;
  return digest;
}

}  // namespace orvane::snapshot::fileops
