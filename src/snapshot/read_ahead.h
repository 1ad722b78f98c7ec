// Reading a restore's entries and small objects ahead of the thread that
// writes them.
//
// A second thread walks the manifest and, for each entry its caller wants,
// reads the object through the store's streaming download into memory and
// hashes it, while the caller writes the files before it. What it holds is
// bounded: the reader fills a batch of at most kReadAheadItems entries and
// kReadAheadBytes of content while the caller works through the previous
// one; an object larger than kReadAheadFileBytes (by the manifest, or found
// so while it is read) is left for the caller to stream itself. The caller
// takes the entries in manifest order, so everything it reports keeps that
// order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/context.h"
#include "core/error.h"
#include "platform/confined.h"
#include "snapshot/manifest_reader.h"
#include "snapshot/snapshot.h"
#include "storage/provider.h"

namespace orvane::snapshot {

inline constexpr size_t kReadAheadItems = 64;
inline constexpr size_t kReadAheadBytes = size_t{4} << 20;
inline constexpr size_t kReadAheadFileBytes = size_t{256} << 10;

class ReadAhead {
 public:
  struct Item {
    enum class State {
      Pending,  // not read: the caller fetches it itself
      Fetched,  // `content` holds the object and `digest` its SHA-256 (hex)
      Failed,   // the store failed it with `err`
    };
    SnapshotFile file;
    int64_t index = 0;  // among the wanted entries, from 1
    State state = State::Pending;
    std::string content;
    std::string digest;
    Error err;
  };

  enum class Next { Item, End, Cancelled };

  // Puts `item`'s content into `out` and closes it: what was read ahead, the
  // failure the store gave then, or, for an entry not read, a stream from
  // `store` (which must be set for one). Gives the SHA-256 (lower-case hex)
  // of what was written, or the first error of the store, a write or the
  // close. The item's content is released.
  static Result<std::string> writeTo(Item& item, storage::StreamDownloader* store,
                                     platform::FileWriter& out);

  // Starts the thread. `wanted` picks the entries handed to the caller (on
  // the reading thread); `prefetch` says whether one of them is worth
  // reading ahead (also on the reading thread: it must be safe to call
  // there). Without `store` nothing is read ahead. `manifest` and `store`
  // must outlive this object.
  ReadAhead(const ManifestFile& manifest, storage::StreamDownloader* store,
            std::function<bool(const SnapshotFile&)> wanted,
            std::function<bool(const SnapshotFile&)> prefetch);
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  // Stops the thread and waits for it.
  ~ReadAhead();

  // The next entry into `out` (Next::Item); Next::End after the last, with
  // walkError() telling whether the manifest was read to its end;
  // Next::Cancelled as soon as `ctx` is done while it waits.
  Next next(const Context& ctx, Item& out);
  // The error that ended the walk of the manifest early, once next() gave
  // Next::End.
  Error walkError() const;
  // Ends the reading thread early; next() then gives what was already read.
  void stop();

 private:
  void run(const ManifestFile& manifest);
  Error walk(const ManifestFile& manifest);
  void fetch(Item& item);

  storage::StreamDownloader* store_;
  std::function<bool(const SnapshotFile&)> wanted_;
  std::function<bool(const SnapshotFile&)> prefetch_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Item> queue_;  // the batch being read
  size_t count_ = 0;        // entries in queue_
  size_t bytes_ = 0;        // content held in queue_
  std::deque<Item> taken_;  // the batch the caller works through (its thread only)
  bool stopping_ = false;
  bool ended_ = false;
  Error walkErr_;
  std::thread thread_;
};

}  // namespace orvane::snapshot
