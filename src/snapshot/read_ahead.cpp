#include "snapshot/read_ahead.h"

#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "snapshot/fileops.h"

namespace orvane::snapshot {

namespace {

// Ends a read whose content outgrew kReadAheadFileBytes.
const Error kErrTooLarge = Error::New("object too large to read ahead");
// Ends the walk of the manifest when the reader is stopped.
const Error kErrStopped = Error::New("read-ahead stopped");

}  // namespace

ReadAhead::ReadAhead(const ManifestFile& manifest, storage::StreamDownloader* store,
                     std::function<bool(const SnapshotFile&)> wanted,
                     std::function<bool(const SnapshotFile&)> prefetch)
    : store_(store), wanted_(std::move(wanted)), prefetch_(std::move(prefetch)) {
  thread_ = std::thread([this, &manifest] { run(manifest); });
}

ReadAhead::~ReadAhead() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void ReadAhead::stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stopping_ = true;
  changed_.notify_all();
}

Error ReadAhead::walkError() const {
  std::lock_guard<std::mutex> lock(mu_);
  return walkErr_;
}

ReadAhead::Next ReadAhead::next(const Context& ctx, Item& out) {
  if (!taken_.empty()) {
    out = std::move(taken_.front());
    taken_.pop_front();
    return Next::Item;
  }
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      // Everything read so far at once: one hand-over per batch rather
      // than per entry, and the reader goes on meanwhile.
      taken_.swap(queue_);
      bytes_ = 0;
      count_ = 0;
      changed_.notify_all();
      out = std::move(taken_.front());
      taken_.pop_front();
      return Next::Item;
    }
    if (ended_) return Next::End;
    if (ctx.done()) return Next::Cancelled;
    // The context has no wake-up of its own here; a stop is seen within
    // the interval.
    changed_.wait_for(lock, std::chrono::milliseconds(50));
  }
}

Result<std::string> ReadAhead::writeTo(Item& item, storage::StreamDownloader* store,
                                       platform::FileWriter& out) {
  if (item.state == Item::State::Failed) {
    (void)out.Close();
    return item.err;
  }
  if (item.state == Item::State::Pending)
    return fileops::streamToFile(*store, item.file.BackupPath, out);
  Error wrote = out.Write(item.content);
  Error closed = out.Close();
  std::string().swap(item.content);
  if (wrote) return wrote;
  if (closed) return closed;
  return std::move(item.digest);
}

void ReadAhead::fetch(Item& item) {
  if (store_ == nullptr || item.file.Size < 0 ||
      static_cast<uint64_t>(item.file.Size) > kReadAheadFileBytes || !prefetch_(item.file)) {
    return;
  }
  item.content.reserve(static_cast<size_t>(item.file.Size));
  auto digest = streamWithDigest(*store_, item.file.BackupPath, [&](const char* data, size_t n) {
    if (item.content.size() + n > kReadAheadFileBytes) return kErrTooLarge;
    item.content.append(data, n);
    return Error();
  });
  if (digest.ok()) {
    item.state = Item::State::Fetched;
    item.digest = std::move(*digest);
    if (item.content.capacity() > item.content.size() * 2 + 64) item.content.shrink_to_fit();
    return;
  }
  std::string().swap(item.content);
  if (is(digest.error(), kErrTooLarge)) return;  // the manifest's size was wrong: streamed later
  item.state = Item::State::Failed;
  item.err = digest.error();
}

void ReadAhead::run(const ManifestFile& manifest) {
  Error err;
  try {
    err = walk(manifest);
  } catch (const std::exception& e) {
    err = Error::New(std::string("read ahead: ") + e.what());
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (err && !err.same(kErrStopped)) walkErr_ = err;
  ended_ = true;
  changed_.notify_all();
}

Error ReadAhead::walk(const ManifestFile& manifest) {
  int64_t index = 0;
  return manifest.forEach([&](SnapshotFile&& f) -> Error {
    if (!wanted_(f)) {
      std::lock_guard<std::mutex> lock(mu_);
      return stopping_ ? kErrStopped : Error();
    }
    {
      // Room for one more entry and one more object at its largest.
      std::unique_lock<std::mutex> lock(mu_);
      changed_.wait(lock, [&] {
        return stopping_ ||
               (count_ < kReadAheadItems && bytes_ + kReadAheadFileBytes <= kReadAheadBytes);
      });
      if (stopping_) return kErrStopped;
    }
    Item item;
    item.file = std::move(f);
    item.index = ++index;
    fetch(item);
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return kErrStopped;
    bytes_ += item.content.capacity();
    ++count_;
    // The caller waits only on an empty queue.
    bool wake = queue_.empty();
    queue_.push_back(std::move(item));
    if (wake) changed_.notify_all();
    return Error();
  });
}

}  // namespace orvane::snapshot
