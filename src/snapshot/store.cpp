/*
 * Creates, lists and prunes snapshots through a storage provider. storeSnapshotFiles picks an ID
 * and lets UploadRun upload the files; the results come back in list order and each success is
 * appended to a ManifestStream. The manifest is uploaded last, because its key is what makes the
 * snapshot visible to a listing. A file that fails is left out and reported, while a cancellation
 * deletes what was uploaded so far. Listing reads the manifests back through temporary files, and
 * retention uses their IDs, times and bases to choose whole prefixes to delete.
 */
#include "snapshot/store.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "core/hex.h"
#include "core/names.h"
#include "log/log.h"
#include "platform/crypto.h"
#include "platform/filetime.h"
#include "platform/fspath.h"
#include "platform/platform.h"
#include "platform/sysinfo.h"
#include "snapshot/fileops.h"
#include "snapshot/listing.h"
#include "storage/local_provider.h"

namespace orvane::snapshot {

namespace fs = std::filesystem;

namespace {

using namespace fileops;  // NOLINT(google-build-using-namespace)

constexpr const char* kManifestTempPattern = "snapshot-manifest-*.json";

// A new empty file in the temporary folder named from the manifest pattern.
Result<std::string> createTempManifest(std::ofstream& out) {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) dir.clear();  // uniqueTempName falls back to the system's folder
  std::string path = utf8(platform::uniqueTempName(dir, kManifestTempPattern));
  // Streams do not carry an error code, so errno is cleared before each operation; otherwise a
  // value left by an earlier call could be taken for the cause.
  errno = 0;
  out.open(platform::fsPath(path), std::ios::binary | std::ios::trunc);
  if (!out.is_open()) return streamError("open", path);
  return path;
}

}  // namespace

// Writes the manifest to a new temporary file and returns its path; the
// caller removes it.
Result<std::string> writeSnapshotManifest(const Snapshot& snapshot) {
  std::ofstream out;
  auto path = createTempManifest(out);
  if (!path.ok()) {
    return wrapf(path.error(), "failed to create snapshot manifest: {}", path.error().message());
  }
  errno = 0;
  writeManifest(out, snapshot);
  // Flushing before the test brings out errors of data still in the buffer, so they are reported
  // as a failed write and not as a failed close.
  out.flush();
  if (!out) {
    Error inner = streamError("write", *path);
    // Closed first because Windows does not remove a file that this stream still holds open.
    out.close();
    removeQuietly(*path);
    return wrapf(inner, "failed to encode snapshot manifest: {}", inner.message());
  }
  errno = 0;
  out.close();
  if (out.fail()) {
    Error inner = streamError("close", *path);
    removeQuietly(*path);
    return wrapf(inner, "failed to close snapshot manifest: {}", inner.message());
  }
  return *path;
}

namespace {

// A provider may report a cancellation as either of two context errors. Folding both into one lets
// callers make a single test; other errors, and success, pass through unchanged.
Error stoppedOr(Error err) {
  if (err && (is(err, kErrCanceled) || is(err, kErrDeadlineExceeded))) return kErrBackupStopped;
  return err;
}

// One upload: through UploadContext when the provider has it (a cancellation
// or deadline inside becomes kErrBackupStopped), else through Upload.
Error uploadPlain(const Context& ctx, storage::BackupProvider& provider,
                  const std::string& localPath, const std::string& remoteKey) {
  if (auto* uploader = storage::capabilityOf<storage::ContextUploader>(provider)) {
    return stoppedOr(uploader->UploadContext(ctx, localPath, remoteKey));
  }
  return provider.Upload(localPath, remoteKey);
}

// What tells whether a file changed between two readings of it.
struct FileStamp {
  // No real file has size -1, so a default stamp does not equal one taken from a file.
  int64_t size = -1;
  SysTime modTime{};
  bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> fileStamp(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(platform::fsPath(path), ec);
  auto mtime = platform::fileModTime(path);
  if (ec || !mtime.ok()) return std::nullopt;
  return FileStamp{static_cast<int64_t>(size), *mtime};
}

}  // namespace

Error uploadSnapshotFile(const Context& ctx, storage::BackupProvider& provider,
                         const std::string& localPath, const std::string& remoteKey,
                         std::string* sha256) {
  if (ctx.done()) return kErrBackupStopped;
  // Callers that pass no digest pointer, as for the manifest itself, skip the hashing and the
  // extra read of the file.
  if (sha256 == nullptr) return uploadPlain(ctx, provider, localPath, remoteKey);
  // Cleared up front so that each later return without a digest leaves "unknown" and not the
  // caller's old value.
  sha256->clear();
  // This provider returns the digest from the upload itself, which spares the separate hashing
  // pass and the comparison of stamps below.
  if (auto* uploader = storage::capabilityOf<storage::DigestUploader>(provider)) {
    auto digest = uploader->UploadDigest(ctx, localPath, remoteKey);
    if (!digest.ok()) return stoppedOr(digest.error());
    *sha256 = *digest;
    return Error();
  }
  // The provider reads the file itself: hash it first, and keep the hash
  // only if the file did not change before the upload was done.
  auto before = fileStamp(localPath);
  std::optional<platform::Digest> digest;
  // Failing to stamp or hash the file is not an error here: the upload goes ahead and the entry
  // just gets no checksum.
  if (before) {
    if (auto d = platform::sha256File(localPath); d.ok()) digest = *d;
  }
  if (Error err = uploadPlain(ctx, provider, localPath, remoteKey)) return err;
  if (!digest) return Error();
  // A digest exists only if the first stamp did, so a file that can no longer be read compares
  // unequal as well. If the file grew from 100 to 120 bytes during the upload, the stamps differ
  // and sha256 stays empty, yet the upload counts as a success.
  if (fileStamp(localPath) != before) {
    log::Warn("file changed while it was backed up; no checksum recorded", {{"file", localPath}});
    return Error();
  }
  *sha256 = hexEncode(*digest);
  return Error();
}

namespace {

// The keys at or below one prefix as a folder (keysBelow), held as their
// bytes after the prefix in large blocks: a snapshot of a million files
// lists a million keys.
class KeysBelow {
 public:
  explicit KeysBelow(std::string prefix) : prefix_(std::move(prefix)) {}

  size_t size() const { return index_.size(); }
  // The high 32 bits of an offset are the block number and the low 32 bits the position in that
  // block: byte 40 of the third block is (2 << 32) | 40. The full key is rebuilt on each call.
  std::string at(size_t i) const {
    auto [offset, length] = index_[i];
    const std::string& block = blocks_[static_cast<size_t>(offset >> 32)];
    return prefix_ + block.substr(static_cast<size_t>(offset & 0xFFFFFFFFU), length);
  }

  void add(const std::string& key) {
    // The slash is required so that "snapshots/a" does not also take in
    // "snapshots/ab/manifest.json", which belongs to another snapshot.
    if (key != prefix_ && !key.starts_with(prefix_ + "/")) return;
    std::string_view rest = std::string_view(key).substr(prefix_.size());
    // A block is not filled beyond its reserved capacity, so append does not reallocate it. A
    // remainder longer than kBlockSize gets a block of its own size.
    if (blocks_.empty() || blocks_.back().size() + rest.size() > blocks_.back().capacity()) {
      blocks_.emplace_back();
      blocks_.back().reserve(std::max(kBlockSize, rest.size()));
    }
    std::string& block = blocks_.back();
    index_.emplace_back((static_cast<uint64_t>(blocks_.size() - 1) << 32) | block.size(),
                        static_cast<uint32_t>(rest.size()));
    block.append(rest);
  }

 private:
  static constexpr size_t kBlockSize = size_t{1} << 20;
  std::string prefix_;
  std::vector<std::string> blocks_;
  // One entry per key, in the order added. A deque grows in pieces and does not have to copy a
  // long index into a larger array.
  std::deque<std::pair<uint64_t, uint32_t>> index_;
};

// provider.List(prefix) filtered by keysBelow, with its errors, taken key
// by key where the provider can hand them so.
Result<KeysBelow> listKeysBelow(storage::BackupProvider& provider, const std::string& prefix) {
  KeysBelow out(prefix);
  // Listing key by key avoids holding the full key list next to the compact one. Both ways go
  // through add(), which does the filtering.
  if (auto* lister = storage::capabilityOf<storage::KeyLister>(provider)) {
    if (Error err = lister->ListEach(prefix, [&](std::string&& key) { out.add(key); })) return err;
    return out;
  }
  auto keys = provider.List(prefix);
  if (!keys.ok()) return keys.error();
  for (const auto& key : *keys) out.add(key);
  return out;
}

}  // namespace

// Takes no context on purpose: it runs when the backup's context may already be cancelled, and the
// deletions must still go ahead. Failures are logged, and one key that cannot be deleted does not
// hold up the others.
void cleanupSnapshotPrefix(const storage::ProviderPtr& provider, const std::string& snapshotID) {
  if (!provider) return;
  std::string prefix = snapshotPrefix(snapshotID);
  auto keys = listKeysBelow(*provider, prefix);
  if (!keys.ok()) {
    log::Error("failed to list aborted snapshot for cleanup",
               {{"snapshotId", snapshotID}, {"error", keys.error()}});
    return;
  }
  for (size_t i = 0; i < keys->size(); ++i) {
    std::string key = keys->at(i);
    if (Error err = provider->Delete(key)) {
      log::Error("failed to clean up aborted snapshot file", {{"item", key}, {"error", err}});
    }
  }
}

ManifestTempFile::~ManifestTempFile() { removeQuietly(path_); }

Result<size_t> ManifestTempFile::jsonLength() const {
  std::error_code ec;
  auto size = fs::file_size(platform::fsPath(path_), ec);
  if (ec) return pathError("stat", path_, ec);
  // Without this test the subtraction below would wrap around to a huge length.
  if (size == 0) return Error::New("manifest file is empty");
  // Leaves out the final line break: a file of 101 bytes holds 100 bytes of JSON.
  return static_cast<size_t>(size) - 1;
}

Error ManifestTempFile::copyJsonTo(std::ostream& out) const {
  auto length = jsonLength();
  if (!length.ok()) return length.error();
  errno = 0;
  std::ifstream in(platform::fsPath(path_), std::ios::binary);
  if (!in.is_open()) return streamError("open", path_);
  std::array<char, size_t{64} * 1024> buf{};
  size_t left = *length;
  // Counting down from the measured length, rather than reading to the end of the file, is what
  // keeps the line break out of the copy.
  while (left > 0) {
    auto want = static_cast<std::streamsize>(std::min(left, buf.size()));
    in.read(buf.data(), want);
    auto got = static_cast<size_t>(in.gcount());
    // Reading nothing while bytes are still due means the file became shorter than it was when
    // measured, or could not be read.
    if (got == 0) return streamError("read", path_);
    out.write(buf.data(), static_cast<std::streamsize>(got));
    left -= got;
  }
  return Error();
}

// Filling the cache is optional, so a failure to measure or read the file just returns without
// storing anything.
void cacheStoredManifest(ManifestCache& cache, const Snapshot& snapshot,
                         const ManifestTempFile& manifest) {
  auto length = manifest.jsonLength();
  if (!length.ok()) return;
  errno = 0;
  std::ifstream in(platform::fsPath(manifest.path()), std::ios::binary);
  if (!in.is_open()) return;
  std::array<char, size_t{64} * 1024> buf{};
  int64_t escaped = 0;
  size_t left = *length;
  while (left > 0) {
    in.read(buf.data(), static_cast<std::streamsize>(std::min(left, buf.size())));
    auto got = static_cast<size_t>(in.gcount());
    if (got == 0) return;
    // Adding up the pieces relies on the escaped length of a piece not depending on the bytes
    // around it, because pieces are cut at fixed sizes and not at JSON boundaries.
    escaped += escapedJsonLength(std::string_view(buf.data(), got));
    left -= got;
  }
  // The file count comes from the manifest file, since snapshot.Files stays empty when the files
  // were stored without keepFiles.
  SnapshotSummary summary{snapshot.ID,
                          snapshot.Timestamp,
                          snapshot.Size,
                          snapshot.BaseSnapshotID,
                          static_cast<int64_t>(manifest.fileCount()),
                          static_cast<int64_t>(*length),
                          escaped};
  // The stored object is the file with its final line break.
  cache.StoreFile(snapshot.ID, static_cast<int64_t>(*length) + 1, summary, manifest.path());
}

namespace {

// Writes a manifest to its temporary file as its entries come, with the
// bytes writeManifest gives for the same snapshot. A failure to create or
// write the file is kept and reported by finish(), worded as
// writeSnapshotManifest words it.
class ManifestStream {
 public:
  ManifestStream() = default;
  // Not copyable, as two copies would both remove the same temporary file.
  ManifestStream(const ManifestStream&) = delete;
  ManifestStream& operator=(const ManifestStream&) = delete;
  // Covers the ways out that do not reach finish(). After a successful finish() path_ is empty and
  // nothing is removed.
  ~ManifestStream() { discard(); }

  // Only the ID and the time stamp are written now. The size is not known until the last file is
  // stored, so it goes into the tail that finish() writes.
  void open(const Snapshot& head) {
    auto path = createTempManifest(out_);
    if (!path.ok()) {
      // After this, write() does nothing but add() still counts, so the uploads go on and the
      // failure comes to light in finish().
      err_ = wrapf(path.error(), "failed to create snapshot manifest: {}", path.error().message());
      return;
    }
    path_ = *path;
    Json j;
    j["id"] = head.ID;
    j["timestamp"] = formatManifestTimeUTC(head.Timestamp);
    std::string text = dumpJson(j);
    text.pop_back();  // the closing brace
    write(text + ",\"files\":");
  }

  void add(const SnapshotFile& f) {
    // The first entry opens the array, which leaves finish() free to write null when there was
    // none.
    write((count_ == 0 ? "[" : ",") + dumpJson(toJson(f)));
    ++count_;
  }

  size_t count() const { return count_; }

  // Ends the text and closes the file; returns its path, which the caller
  // then owns.
  Result<std::string> finish(int64_t size, const std::string& baseSnapshotID) {
    Json tail;
    tail["size"] = size;
    if (!baseSnapshotID.empty()) tail["baseSnapshotId"] = baseSnapshotID;
    std::string text = dumpJson(tail);
    // Closes the array or stands in for it, then joins the tail without its opening brace: no
    // entries give "null," and otherwise "],", followed by "size":... and the final line break.
    write((count_ == 0 ? "null," : "],") + text.substr(1) + "\n");
    if (!err_) {
      errno = 0;
      out_.flush();
      if (!out_) failed("write");
    }
    if (err_) {
      // Removes the file but leaves err_ in place, so it can still be returned.
      discard();
      return err_;
    }
    errno = 0;
    out_.close();
    if (out_.fail()) {
      Error inner = streamError("close", path_);
      discard();
      return wrapf(inner, "failed to close snapshot manifest: {}", inner.message());
    }
    // Emptying path_ hands the file over; otherwise the destructor would delete it under the
    // caller.
    return std::exchange(path_, std::string());
  }

  void discard() {
    if (out_.is_open()) out_.close();
    if (!path_.empty()) removeQuietly(path_);
    path_.clear();
  }

 private:
  void write(const std::string& text) {
    // The first error is kept, and later writes neither replace it nor add to a damaged file.
    if (err_) return;
    errno = 0;
    out_ << text;
    if (!out_) failed("write");
  }

  void failed(const char* op) {
    Error inner = streamError(op, path_);
    err_ = wrapf(inner, "failed to encode snapshot manifest: {}", inner.message());
  }

  std::ofstream out_;
  std::string path_;
  size_t count_ = 0;
  Error err_;
};

// One file's upload as it ended.
struct Stored {
  BackupFile file;
  std::string key;
  // The path really read, which is the shadow copy's when there is one; file.sourcePath remains
  // the path for the manifest.
  std::string local;
  std::string sha256;
  Error err;
};

// Uploads files in list order, or up to `concurrency` at once with their
// results handed to `commit` in list order all the same. A window of at
// most a few files per worker is held between upload and commit. Returns
// false when an upload was stopped by cancellation.
class UploadRun {
 public:
  // ctx, provider and files are held by reference and must outlive the run.
  UploadRun(const Context& ctx, storage::BackupProvider& provider, const BackupFileList& files,
            std::string snapshotID, std::function<void(size_t, Stored&)> commit)
      : ctx_(ctx),
        provider_(provider),
        files_(files),
        id_(std::move(snapshotID)),
        commit_(std::move(commit)) {}

  bool run(int concurrency) {
    const size_t n = files_.size();
    // The plain loop needs no threads or window. Results are committed as they come, which already
    // is list order.
    if (concurrency <= 1 || n == 1) {
      for (size_t i = 0; i < n; ++i) {
        if (ctx_.done()) return false;
        Stored s = upload(i);
        if (s.err.same(kErrBackupStopped)) return false;
        commit_(i, s);
      }
      return true;
    }
    platform::keepFreedMemoryForReuse();
    // There are no more workers than files: a setting of 16 with 3 files starts 3 threads and a
    // window of 12 slots.
    auto workers = static_cast<size_t>(std::min<int64_t>(concurrency, static_cast<int64_t>(n)));
    window_.resize(workers * 4);
    std::vector<std::thread> threads;
    threads.reserve(workers);
    for (size_t w = 0; w < workers; ++w) threads.emplace_back([this] { work(); });
    // Once all threads are joined, commit_ can no longer be running and stopped_ can be read
    // without the lock.
    for (auto& t : threads) t.join();
    return !stopped_;
  }

 private:
  Stored upload(size_t i) {
    Stored s{files_.at(i), "", "", "", Error()};
    s.key = fileKey(id_, s.file.snapshotPath);
    s.local = s.file.readPath.empty() ? s.file.sourcePath : s.file.readPath;
    s.err = uploadSnapshotFile(ctx_, provider_, s.local, s.key, &s.sha256);
    return s;
  }

  // Each worker takes the next index under the lock, uploads without it, then takes the lock again
  // to file the result and commit whatever is now due in order.
  void work() {
    const size_t n = files_.size();
    for (;;) {
      size_t i = 0;
      {
        std::unique_lock<std::mutex> lock(mu_);
        // An index may be taken only while it is less than a full window ahead of committed_,
        // which guarantees that its slot is empty. With 8 slots and committed_ at 5, index 12 may
        // start but 13 must wait, since 13 % 8 is the slot of index 5.
        cv_.wait(lock,
                 [&] { return stopped_ || next_ >= n || next_ < committed_ + window_.size(); });
        // Leaving here loses nothing: results still waiting are committed by the worker that fills
        // the gap in front of them.
        if (stopped_ || next_ >= n) return;
        if (ctx_.done()) {
          stop();
          return;
        }
        i = next_++;
      }
      // Done without the lock, as otherwise the uploads would run one after another.
      Stored s = upload(i);
      std::lock_guard<std::mutex> lock(mu_);
      // Other errors are stored and passed to commit_ like a success; a stop ends the run for all
      // workers.
      if (s.err.same(kErrBackupStopped)) {
        stop();
        return;
      }
      window_[i % window_.size()] = std::move(s);
      // Commits the unbroken run of finished results. If 3 and 4 are done while 2 is still
      // uploading, both wait, and the worker that finishes 2 commits 2, 3 and 4. commit_ is called
      // with mu_ held, so its calls do not overlap.
      while (committed_ < n) {
        auto& slot = window_[committed_ % window_.size()];
        if (!slot) break;
        commit_(committed_, *slot);
        slot.reset();
        ++committed_;
      }
      // Wakes all waiters, since several slots may have been freed at once and idle workers must
      // also notice that the list is used up.
      cv_.notify_all();
    }
  }

  // Called with mu_ held.
  void stop() {
    stopped_ = true;
    // Workers waiting for room would otherwise sleep on and run() would hang in join().
    cv_.notify_all();
  }

  const Context& ctx_;
  storage::BackupProvider& provider_;
  const BackupFileList& files_;
  std::string id_;
  std::function<void(size_t, Stored&)> commit_;

  std::mutex mu_;
  std::condition_variable cv_;
  // A ring in which file i uses slot i % size, empty until its upload has ended. It is guarded by
  // mu_, as are next_, committed_ and stopped_.
  std::vector<std::optional<Stored>> window_;
  size_t next_ = 0;
  size_t committed_ = 0;
  bool stopped_ = false;
};

}  // namespace

int uploadConcurrencyFor(const storage::BackupProvider& provider, int64_t setting) {
  // Brings any setting, including zero or a negative one, into 1 to 64. For the local provider the
  // usable CPUs are a further limit: 32 becomes 8 on a machine with 8, while other providers keep
  // 32.
  int64_t n = std::clamp<int64_t>(setting, 1, 64);
  if (dynamic_cast<const storage::LocalProvider*>(&provider) != nullptr) {
    int64_t threads = platform::usableCpus();
    n = std::min(n, threads);
  }
  return static_cast<int>(n);
}

// An empty error does not mean that every file was stored: files that failed are given by index in
// the last member. A snapshot together with an error means files were stored but the manifest
// could not be written or uploaded. No snapshot means the arguments were refused, nothing could be
// stored, or the run was stopped.
StoreOutcome storeSnapshotFiles(const Context& ctx, const storage::ProviderPtr& provider,
                                const BackupFileList& files, const std::string& baseSnapshotID,
                                const StoreOptions& options) {
  if (!provider) return {std::nullopt, Error::New("backup provider is required"), nullptr, {}};
  if (files.size() == 0) {
    return {std::nullopt, Error::New("no files provided for snapshot"), nullptr, {}};
  }

  Snapshot snap;
  snap.ID = newID("snapshot");
  snap.Timestamp = std::chrono::system_clock::now();
  snap.BaseSnapshotID = baseSnapshotID;

  ManifestStream manifest;
  manifest.open(snap);

  // The common way out of a cancelled run. Discarding also works after finish(), when the stream
  // no longer owns a file.
  auto stopped = [&]() -> StoreOutcome {
    manifest.discard();
    cleanupSnapshotPrefix(provider, snap.ID);
    return {std::nullopt, kErrBackupStopped, nullptr, {}};
  };

  std::vector<Error> failures;
  std::vector<size_t> failed;
  // Changes the captured state without a lock, which is possible because UploadRun makes these
  // calls one at a time. The same property keeps manifest entries in list order.
  auto commit = [&](size_t i, Stored& s) {
    if (!s.err) {
      SnapshotFile entry{s.file.sourcePath, s.key, s.file.size, s.file.modTime,
                         std::move(s.sha256)};
      manifest.add(entry);
      // Counts only files that were stored, so the manifest's size is the sum of its own entries.
      snap.Size += s.file.size;
      if (options.keepFiles) snap.Files.push_back(std::move(entry));
      return;
    }
    Error failedErr = wrapf(s.err, "failed to upload {}: {}", s.local, s.err.message());
    log::Printf("[backup] upload failed: {}: {}", s.local, failedErr.message());
    failures.push_back(failedErr);
    failed.push_back(i);
  };
  UploadRun run(ctx, *provider, files, snap.ID, commit);
  if (!run.run(options.concurrency)) return stopped();

  // With no entry there is nothing to describe, so no manifest is uploaded; the stream's
  // destructor removes the temporary file.
  if (manifest.count() == 0) return {std::nullopt, joinErrors(failures), nullptr, failed};
  // The last chance to stop before the manifest makes the snapshot visible.
  if (ctx.done()) return stopped();

  const size_t count = manifest.count();
  auto path = manifest.finish(snap.Size, snap.BaseSnapshotID);
  if (!path.ok()) return {snap, path.error(), nullptr, failed};
  // Takes over the temporary file from the stream. It is returned with the outcome so the caller
  // can still read the manifest, and is removed when the last holder lets go.
  auto stored = std::make_shared<const ManifestTempFile>(*path, count);
  Error err = uploadSnapshotFile(ctx, *provider, *path, manifestKey(snap.ID));
  if (!err) return {snap, Error(), stored, failed};
  if (err.same(kErrBackupStopped)) return stopped();
  return {snap, wrapf(err, "failed to upload snapshot manifest: {}", err.message()), stored,
          failed};
}

CreateOutcome CreateSnapshotContext(const Context& ctx, const storage::ProviderPtr& provider,
                                    const std::vector<BackupFile>& files,
                                    const std::string& baseSnapshotID) {
  // The temporary manifest goes away together with `out`; a caller that needs it has to use
  // storeSnapshotFiles.
  auto out = storeSnapshotFiles(ctx, provider, BackupFileVector(files), baseSnapshotID, {});
  return {std::move(out.snapshot), std::move(out.err)};
}

namespace {

// Downloads and decodes one manifest; logs and returns the error on failure.
// `closeErr` receives a close failure, which does not lose the snapshot.
Result<Snapshot> readManifest(storage::BackupProvider& provider, const std::string& key,
                              Error& closeErr) {
  std::string tmp;
  {
    std::ofstream out;
    auto created = createTempManifest(out);
    if (!created.ok()) {
      Error err =
          wrapf(created.error(), "failed to create temp manifest: {}", created.error().message());
      log::Printf("[backup] snapshot manifest temp file failed: {}", err.message());
      return err;
    }
    tmp = *created;
    // Closed before the download so that the provider can open the same path for writing. Creating
    // the file first only reserved its name.
    out.close();
  }

  if (Error derr = provider.Download(key, tmp)) {
    removeQuietly(tmp);
    Error err = wrapf(derr, "failed to download manifest {}: {}", key, derr.message());
    log::Printf("[backup] snapshot manifest download failed: {}: {}", key, err.message());
    return err;
  }

  errno = 0;
  std::ifstream in(platform::fsPath(tmp), std::ios::binary);
  if (!in.is_open()) {
    Error inner = streamError("open", tmp);
    removeQuietly(tmp);
    Error err = wrapf(inner, "failed to open manifest {}: {}", tmp, inner.message());
    log::Printf("[backup] snapshot manifest open failed: {}: {}", key, err.message());
    return err;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // bad() tells a read error from the normal end of the file. Without it, a manifest cut short
  // would be reported as a decoding failure.
  Error readErr = in.bad() ? streamError("read", tmp) : Error();
  auto decoded = readErr ? Result<Snapshot>(readErr) : decodeManifest(text);
  if (!decoded.ok()) {
    in.close();
    removeQuietly(tmp);
    Error err =
        wrapf(decoded.error(), "failed to decode manifest {}: {}", key, decoded.error().message());
    log::Printf("[backup] snapshot manifest decode failed: {}: {}", key, err.message());
    return err;
  }
  errno = 0;
  in.close();
  if (in.fail()) {
    Error inner = streamError("close", tmp);
    closeErr = wrapf(inner, "failed to close manifest {}: {}", key, inner.message());
    log::Printf("[backup] snapshot manifest close failed: {}: {}", key, closeErr.message());
  }
  removeQuietly(tmp);
  return decoded;
}

}  // namespace

// Applies the same rule as KeysBelow::add, and the two have to stay in step.
std::vector<std::string> keysBelow(const std::vector<std::string>& keys,
                                   const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& k : keys) {
    if (k == prefix || k.starts_with(prefix + "/")) out.push_back(k);
  }
  return out;
}

// The list and the error can both be filled: a manifest that cannot be read adds to the error and
// does not hide the other snapshots.
ListOutcome ListSnapshots(const storage::ProviderPtr& provider) {
  if (!provider) return {{}, Error::New("backup provider is required")};
  auto keys = provider->List("snapshots");
  if (!keys.ok()) return {{}, keys.error()};

  std::vector<Snapshot> snapshots;
  std::vector<Error> errs;
  for (const auto& key : *keys) {
    // Prefixes without a manifest, such as those of an interrupted upload, are passed over here.
    if (!isManifestPath(key)) continue;
    Error closeErr;
    auto snap = readManifest(*provider, key, closeErr);
    if (!snap.ok()) {
      errs.push_back(snap.error());
      continue;
    }
    if (closeErr) errs.push_back(closeErr);
    snapshots.push_back(std::move(snap).value());
  }
  // Stable, so equal time stamps keep the listing order.
  std::stable_sort(snapshots.begin(), snapshots.end(),
                   [](const Snapshot& a, const Snapshot& b) { return a.Timestamp < b.Timestamp; });
  return {std::move(snapshots), joinErrors(errs)};
}

// Needs `snaps` sorted oldest first, because the newest are taken from the end. With A, B, C
// (based on B) and D and keep = 2, D and C are kept, C brings in B, and only A is returned. More
// than `keep` snapshots can therefore remain.
std::vector<std::string> snapshotsToPrune(const std::vector<Snapshot>& snaps, int64_t keep) {
  if (keep < 1 || static_cast<int64_t>(snaps.size()) <= keep) return {};

  // The newest `keep` snapshots, then, transitively, every snapshot one of
  // them builds on: an increment is restorable only together with its bases.
  std::multimap<std::string, size_t> byID;
  // A multimap, since two manifests may carry the same ID; a base then keeps all of its matches.
  for (size_t i = 0; i < snaps.size(); ++i) byID.emplace(snaps[i].ID, i);
  std::vector<bool> kept(snaps.size(), false);
  std::set<std::string> keptIDs;
  std::vector<size_t> pending;
  for (size_t i = snaps.size() - static_cast<size_t>(keep); i < snaps.size(); ++i) {
    pending.push_back(i);
  }
  while (!pending.empty()) {
    size_t i = pending.back();
    pending.pop_back();
    // Also ends the walk when bases form a loop or several snapshots share one.
    if (kept[i]) continue;
    kept[i] = true;
    keptIDs.insert(snaps[i].ID);
    const std::string& base = snaps[i].BaseSnapshotID;
    if (base.empty()) continue;
    // A base that is not in the list gives an empty range and is passed over.
    auto [lo, hi] = byID.equal_range(base);
    for (auto it = lo; it != hi; ++it) pending.push_back(it->second);
  }

  std::vector<std::string> out;
  // IDs already picked, so a repeated one is returned once. IDs that validateSnapshotID refuses
  // are left out too, as the result is used to build prefixes for deletion.
  std::set<std::string> chosen;
  for (size_t i = 0; i < snaps.size(); ++i) {
    const std::string& id = snaps[i].ID;
    // Deleting works on the ID's whole prefix, so an ID shared with a kept
    // snapshot is never deleted.
    if (kept[i] || keptIDs.count(id) || validateSnapshotID(id) || !chosen.insert(id).second)
      continue;
    out.push_back(id);
  }
  return out;
}

Error DeleteSnapshotContext(const Context& ctx, const storage::ProviderPtr& provider, int64_t keep,
                            ManifestCache* cache) {
  // A `keep` below 1 turns retention off; it does not mean deleting everything.
  if (keep < 1) return {};
  if (ctx.done()) return kErrBackupStopped;
  auto listed = ListSnapshotSummaries(provider, cache);
  // Errors alone do not end the run: with a partial list, pruning goes on with what could be read
  // and the errors are returned at the end.
  if (listed.err && listed.snapshots.empty()) return listed.err;
  // Pruning reads only the IDs, times and bases.
  std::vector<Snapshot> snaps;
  snaps.reserve(listed.snapshots.size());
  for (const auto& l : listed.snapshots) {
    Snapshot s;
    s.ID = l.summary.ID;
    s.Timestamp = l.summary.Timestamp;
    s.BaseSnapshotID = l.summary.BaseSnapshotID;
    snaps.push_back(std::move(s));
  }

  std::vector<Error> errs;
  for (const auto& id : snapshotsToPrune(snaps, keep)) {
    if (ctx.done()) return kErrBackupStopped;
    std::string prefix = slashJoin({"snapshots", id});
    auto keys = listKeysBelow(*provider, prefix);
    if (!keys.ok()) {
      Error err = wrapf(keys.error(), "failed to list snapshot {}: {}", id, keys.error().message());
      log::Printf("[backup] snapshot list failed: {}: {}", id, err.message());
      errs.push_back(err);
      continue;
    }
    for (size_t i = 0; i < keys->size(); ++i) {
      // Tested before each key, so a stop can leave a snapshot partly deleted.
      if (ctx.done()) return kErrBackupStopped;
      std::string key = keys->at(i);
      if (Error derr = provider->Delete(key)) {
        Error err = wrapf(derr, "failed to delete {}: {}", key, derr.message());
        log::Printf("[backup] snapshot delete failed: {}: {}", key, err.message());
        // One key that cannot be deleted does not hold back the rest; the failures are gathered
        // and returned together.
        errs.push_back(err);
      }
    }
  }
  return joinErrors({listed.err, joinErrors(errs)});
}

}  // namespace orvane::snapshot
