#include "storage/gzip_codec.h"

#include <zlib.h>

#ifdef ORVANE_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/sysinfo.h"

namespace orvane::storage::gzip {

namespace {

constexpr size_t kReadBlock = size_t{32} * 1024;
// More compressing threads than this buy little and cost a few chunks of
// memory each.
constexpr unsigned kMaxThreads = 8;

// Expanding: the input window and output batches start small (an object of
// a few KiB allocates little) and grow as members need, up to these bounds.
constexpr size_t kInitialBuffer = size_t{64} * 1024;
constexpr size_t kMaxWindow = size_t{4} << 20;
constexpr size_t kMaxBatch = 2 * kDefaultChunkSize;

constexpr uint8_t kFlagHeaderCrc = 0x02;
constexpr uint8_t kFlagName = 0x08;
constexpr uint8_t kOsUnknown = 255;

void putLE32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A member header: with `h` the name and time of the first member, without
// it a plain header.
std::vector<uint8_t> memberHeader(const Header* h) {
  std::string_view name = h != nullptr ? std::string_view(h->name.c_str()) : "";  // up to a NUL
  std::vector<uint8_t> out(10 + (h != nullptr ? name.size() + 1 : 0));
  out[0] = 0x1f;
  out[1] = 0x8b;
  out[2] = 8;  // deflate
  out[9] = kOsUnknown;
  if (h != nullptr) {
    out[3] = kFlagName;
    putLE32(out, 4, h->mtime);
    std::memcpy(out.data() + 10, name.data(), name.size());
  }
  return out;
}

Error zlibError(const char* what, int code, const z_stream& zs) {
  std::string msg = zs.msg != nullptr ? zs.msg : zError(code);
  return Error::New(std::string("gzip: ") + what + ": " + msg);
}

// ---- compressing ------------------------------------------------------------

#ifdef ORVANE_HAVE_LIBDEFLATE
// libdeflate's level 5 stores this kind of content smaller than zlib's
// default level does, at about twice its speed.
constexpr int kLevel = 5;

// Compressors and decompressors are kept for reuse: a compressor's tables
// cost more to set up than a small file costs to compress. They are pooled
// rather than kept one per thread because MinGW runs the destructors of
// thread_local objects after the thread's storage for them is freed. The
// pool holds at most one per thread that ever used one at the same time.
template <typename T, void (*Free)(T*)>
class Pool {
 public:
  // One object taken from the pool, back in it when the lease ends; get()
  // is null when allocating failed.
  class Lease {
   public:
    Lease(Pool& pool, T* item) : pool_(pool), item_(item) {}
    ~Lease() {
      if (item_ != nullptr) pool_.give(item_);
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    T* get() const { return item_; }

   private:
    Pool& pool_;
    T* item_;
  };

  explicit Pool(T* (*alloc)()) : alloc_(alloc) {}
  ~Pool() {
    for (T* item : idle_) Free(item);
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  Lease take() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        T* item = idle_.back();
        idle_.pop_back();
        return {*this, item};
      }
    }
    return {*this, alloc_()};
  }

 private:
  void give(T* item) {
    std::lock_guard<std::mutex> lock(mu_);
    try {
      idle_.push_back(item);
    } catch (const std::bad_alloc&) {
      Free(item);
    }
  }

  T* (*alloc_)();
  std::mutex mu_;
  std::vector<T*> idle_;
};

// Members shorter than this are compressed at kSmallLevel: level 5 clears
// match tables of about 200 KiB for every member, which costs more than
// compressing a few KiB, while level 1's tables are smaller and, for
// members this short, store them about as small as gzip -6 does.
constexpr size_t kSmallInput = size_t{8} * 1024;
constexpr int kSmallLevel = 1;

libdeflate_compressor* allocCompressor() { return libdeflate_alloc_compressor(kLevel); }
libdeflate_compressor* allocSmallCompressor() { return libdeflate_alloc_compressor(kSmallLevel); }
using CompressorPool = Pool<libdeflate_compressor, libdeflate_free_compressor>;
using DecompressorPool = Pool<libdeflate_decompressor, libdeflate_free_decompressor>;

// The compressors for a member of `inputLength` bytes.
CompressorPool& compressors(size_t inputLength) {
  static CompressorPool small(allocSmallCompressor);
  static CompressorPool normal(allocCompressor);
  return inputLength < kSmallInput ? small : normal;
}

DecompressorPool& decompressors() {
  static DecompressorPool pool(libdeflate_alloc_decompressor);
  return pool;
}
#endif

// One chunk of content and, once compressed, its gzip member.
struct Chunk {
  enum class State { Free, Ready, Busy, Done };
  State state = State::Free;
  uint64_t seq = 0;
  std::vector<char> in;  // capacity; `inLen` bytes are content
  size_t inLen = 0;
  std::vector<uint8_t> out;  // the member
  Error err;
};

// Builds the member for `c` into c.out.
Error encodeMember(Chunk& c, const std::vector<uint8_t>& header) {
  const auto* data = reinterpret_cast<const uint8_t*>(c.in.data());
  c.out = header;
  size_t at = c.out.size();
#ifdef ORVANE_HAVE_LIBDEFLATE
  auto lease = compressors(c.inLen).take();
  libdeflate_compressor* comp = lease.get();
  if (comp == nullptr) return Error::New("gzip: out of memory");
  c.out.resize(at + libdeflate_deflate_compress_bound(comp, c.inLen) + 8);
  size_t n = libdeflate_deflate_compress(comp, data, c.inLen, c.out.data() + at, c.out.size() - at);
  if (n == 0) return Error::New("gzip: deflate: output buffer too small");
  uint32_t crc = libdeflate_crc32(0, data, c.inLen);
#else
  z_stream zs{};
  int rc = deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return zlibError("init", rc, zs);
  c.out.resize(at + deflateBound(&zs, static_cast<uLong>(c.inLen)) + 8);
  zs.next_in = const_cast<Bytef*>(data);
  zs.avail_in = static_cast<uInt>(c.inLen);
  zs.next_out = c.out.data() + at;
  zs.avail_out = static_cast<uInt>(c.out.size() - at);
  rc = deflate(&zs, Z_FINISH);
  size_t n = c.out.size() - at - zs.avail_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return zlibError("deflate", rc, zs);
  auto crc = static_cast<uint32_t>(crc32(0, data, static_cast<uInt>(c.inLen)));
#endif
  at += n;
  c.out.resize(at + 8);
  putLE32(c.out, at, crc);
  putLE32(c.out, at + 4, static_cast<uint32_t>(c.inLen));  // the size modulo 2^32
  return {};
}

// Reads up to `size` bytes into c.in, 32 KiB at a time, checking `ctx`
// before every read. Fewer than `size` bytes means the input has ended.
Error readChunk(const Context& ctx, const ReadFn& read, size_t size, Chunk& c) {
  c.inLen = 0;
  while (c.inLen < size) {
    if (Error e = ctx.err()) return e;
    size_t want = std::min(kReadBlock, size - c.inLen);
    if (c.in.size() < c.inLen + want) {
      c.in.resize(std::min(size, std::max(c.in.size() * 2, c.inLen + want)));
    }
    auto n = read(c.in.data() + c.inLen, want);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    c.inLen += *n;
  }
  return {};
}

unsigned compressThreads(unsigned wanted) {
  // Asked once: the answer is read from the system each time.
  static const unsigned hardware = platform::usableCpus();
  if (wanted == 0) wanted = hardware;
  return std::clamp(wanted, 1U, kMaxThreads);
}

// Chunks in flight between the reading (calling) thread and the
// compressing threads. The caller reads chunks into free slots, writes
// finished members in order, and compresses waiting chunks itself when it
// has nothing else to do; helper threads compress waiting chunks.
class Pipeline {
 public:
  Pipeline(const Header& header, unsigned threads)
      : threads_(threads),
        slots_(threads == 1 ? 1 : 2 * threads + 2),
        firstHeader_(memberHeader(&header)),
        plainHeader_(memberHeader(nullptr)) {}

  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  ~Pipeline() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    work_.notify_all();
    for (auto& t : helpers_) t.join();
  }

  Error run(const Context& ctx, const ReadFn& read, const WriteFn& write, size_t chunkSize) {
    bool eof = false;
    for (;;) {
      // Finished members go out first, in order.
      Chunk& oldest = slot(written_);
      if (written_ < read_ && state(oldest) == Chunk::State::Done) {
        Error err = oldest.err;
        if (!err) err = write(reinterpret_cast<const char*>(oldest.out.data()), oldest.out.size());
        if (err) return err;
        setState(oldest, Chunk::State::Free);
        ++written_;
        continue;
      }
      if (eof && written_ == read_) return {};
      // Then the next chunk, while a slot is free.
      if (!eof && read_ - written_ < slots_.size()) {
        Chunk& c = slot(read_);
        if (Error e = readChunk(ctx, read, chunkSize, c)) return e;
        eof = c.inLen < chunkSize;
        // Empty content is still one (empty) member.
        if (c.inLen == 0 && read_ > 0) continue;
        c.seq = read_;
        ++read_;
        // Content of one chunk stays on this thread.
        if (read_ == 2) startHelpers();
        setState(c, Chunk::State::Ready);
        work_.notify_one();
        continue;
      }
      // Otherwise compress a waiting chunk here, or wait for the oldest.
      std::unique_lock lk(mu_);
      if (Chunk* c = nextReady()) {
        c->state = Chunk::State::Busy;
        lk.unlock();
        encode(*c);
        continue;
      }
      done_.wait(lk, [&] { return oldest.state == Chunk::State::Done; });
    }
  }

 private:
  Chunk& slot(uint64_t seq) { return slots_[seq % slots_.size()]; }

  Chunk::State state(const Chunk& c) {
    std::lock_guard lk(mu_);
    return c.state;
  }

  void setState(Chunk& c, Chunk::State s) {
    std::lock_guard lk(mu_);
    c.state = s;
  }

  // The waiting chunk that comes first in the content; called locked.
  Chunk* nextReady() {
    Chunk* best = nullptr;
    for (auto& c : slots_) {
      if (c.state == Chunk::State::Ready && (best == nullptr || c.seq < best->seq)) best = &c;
    }
    return best;
  }

  void encode(Chunk& c) {
    Error err = encodeMember(c, c.seq == 0 ? firstHeader_ : plainHeader_);
    {
      std::lock_guard lk(mu_);
      c.err = std::move(err);
      c.state = Chunk::State::Done;
    }
    done_.notify_all();
  }

  void startHelpers() {
    for (unsigned i = 1; i < threads_; ++i) {
      helpers_.emplace_back([this] {
        std::unique_lock lk(mu_);
        for (;;) {
          Chunk* c = nullptr;
          work_.wait(lk, [&] { return stop_ || (c = nextReady()) != nullptr; });
          if (stop_) return;
          c->state = Chunk::State::Busy;
          lk.unlock();
          encode(*c);
          lk.lock();
        }
      });
    }
  }

  const unsigned threads_;
  std::vector<Chunk> slots_;
  const std::vector<uint8_t> firstHeader_;
  const std::vector<uint8_t> plainHeader_;
  uint64_t read_ = 0;     // chunks read so far
  uint64_t written_ = 0;  // members written so far
  std::mutex mu_;
  std::condition_variable work_;  // a chunk is ready, or stop
  std::condition_variable done_;  // a chunk is compressed
  bool stop_ = false;
  std::vector<std::thread> helpers_;
};

// ---- expanding --------------------------------------------------------------

// The compressed input: a window over the stream that refills from `read`.
class Window {
 public:
  explicit Window(const ReadFn& read) : read_(read) {}

  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(buf_.data()) + pos_; }
  size_t size() const { return end_ - pos_; }
  void consume(size_t n) { pos_ += n; }
  bool ended() const { return ended_; }
  // Whether refilling or growing could put more of the stream in view.
  bool canWiden() const { return !ended_ && (pos_ > 0 || end_ < buf_.size() || canGrow()); }

  // Keeps at least half the window in view while the stream lasts.
  Error top() {
    if (ended_ || (!buf_.empty() && size() >= buf_.size() / 2)) return {};
    return refill();
  }

  // Shows more of the stream: the rest of the window when it has room,
  // otherwise a larger window.
  Error widen() {
    if (pos_ == 0 && end_ == buf_.size() && canGrow()) {
      buf_.resize(std::min(kMaxWindow, std::max(kInitialBuffer, buf_.size() * 4)));
    }
    return refill();
  }

 private:
  bool canGrow() const { return buf_.size() < kMaxWindow; }

  Error refill() {
    if (buf_.empty()) buf_.resize(kInitialBuffer);
    if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    while (!ended_ && end_ < buf_.size()) {
      auto n = read_(buf_.data() + end_, buf_.size() - end_);
      if (!n.ok()) return n.error();
      if (*n == 0) ended_ = true;
      end_ += *n;
    }
    return {};
  }

  const ReadFn& read_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool ended_ = false;
};

// Output batches handed to a writing thread, so that the next batch is
// expanded while the last one is written. The first batch is written on the
// calling thread: an object of one batch never starts the thread.
class WriteBehind {
 public:
  explicit WriteBehind(const WriteFn& write) : write_(write) {}
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;
  ~WriteBehind() { finish(); }

  // The batch being filled, at least `size` bytes long.
  char* batch(size_t size) {
    if (bufs_[cur_].size() < size) bufs_[cur_].resize(size);
    return bufs_[cur_].data();
  }

  // Writes the first `n` bytes of the current batch, now or behind; returns
  // the first write failure seen so far.
  Error submit(size_t n) {
    if (n == 0) return {};
    if (!thread_.joinable()) {
      if (batches_++ == 0) return err_ = write_(bufs_[cur_].data(), n);
      thread_ = std::thread([this] { writeLoop(); });
    }
    std::unique_lock lk(mu_);
    if (err_) return err_;
    lens_[cur_] = n;
    busy_[cur_] = true;
    queue_.push_back(cur_);
    cv_.notify_all();
    cur_ = (cur_ + 1) % bufs_.size();
    cv_.wait(lk, [&] { return !busy_[cur_] || err_; });
    return err_;
  }

  // Waits until every batch is written; the first write failure.
  Error finish() {
    if (thread_.joinable()) {
      {
        std::lock_guard lk(mu_);
        stop_ = true;
      }
      cv_.notify_all();
      thread_.join();
    }
    return err_;
  }

 private:
  void writeLoop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      size_t i = queue_.front();
      Error err;
      if (!err_) {
        lk.unlock();
        err = write_(bufs_[i].data(), lens_[i]);
        lk.lock();
      }
      queue_.pop_front();
      busy_[i] = false;
      if (err && !err_) err_ = std::move(err);
      cv_.notify_all();
    }
  }

  const WriteFn& write_;
  std::array<std::vector<char>, 3> bufs_;
  std::array<size_t, 3> lens_{};
  std::array<bool, 3> busy_{};
  size_t cur_ = 0;
  size_t batches_ = 0;
  std::deque<size_t> queue_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  Error err_;
  std::thread thread_;
};

class Expander {
 public:
  Expander(const ReadFn& read, const WriteFn& write, int64_t limit, const Error& limitErr)
      : in_(read), out_(write), limit_(limit), limitErr_(limitErr) {}
  Expander(const Expander&) = delete;
  Expander& operator=(const Expander&) = delete;

  ~Expander() {
    if (zlibReady_) inflateEnd(&zs_);
  }

  Error run() {
    Error err = members();
    // A write failure concerns content before anything the expansion met
    // after it.
    if (Error werr = out_.finish()) return werr;
    return err;
  }

 private:
  Error members() {
    for (;;) {
      if (Error e = in_.top()) return e;
      if (in_.size() == 0) return {};  // the end of a member and of the input
      auto whole = wholeMember();
      if (!whole.ok()) return whole.error();
      if (*whole) continue;
      if (Error e = streamMember()) return e;
    }
  }

  // Counts `n` more bytes of content against the limit.
  Error account(size_t n) {
    if (limit_ > 0 && static_cast<int64_t>(n) > limit_ - total_) {
      return Error::Wrapped(fmt::format("{} of {} bytes", limitErr_.message(), limit_),
                            {limitErr_});
    }
    total_ += static_cast<int64_t>(n);
    return {};
  }

  // Expands the member at the window's start in one go when it fits in the
  // window and in one batch; false when it must be streamed instead.
  Result<bool> wholeMember() {
#ifdef ORVANE_HAVE_LIBDEFLATE
    // libdeflate skips a header checksum that zlib checks.
    if (in_.size() < 4 || (in_.data()[3] & kFlagHeaderCrc) != 0) return false;
    auto lease = decompressors().take();
    libdeflate_decompressor* dec = lease.get();
    if (dec == nullptr) return false;
    for (;;) {
      size_t used = 0;
      size_t produced = 0;
      char* out = out_.batch(batchSize_);
      auto r = libdeflate_gzip_decompress_ex(dec, in_.data(), in_.size(), out, batchSize_, &used,
                                             &produced);
      if (r == LIBDEFLATE_SUCCESS) {
        if (Error e = account(produced)) return e;
        in_.consume(used);
        if (Error e = out_.submit(produced)) return e;
        return true;
      }
      if (r == LIBDEFLATE_INSUFFICIENT_SPACE && batchSize_ < kMaxBatch) {
        batchSize_ = std::min(kMaxBatch, batchSize_ * 4);
      } else if (r == LIBDEFLATE_BAD_DATA && in_.canWiden()) {
        // Perhaps only the member's end is not in view yet.
        if (Error e = in_.widen()) return e;
      } else {
        return false;
      }
    }
#else
    return false;
#endif
  }

  // Streams the member at the window's start through zlib, which also
  // names what is wrong with a member that does not expand.
  Error streamMember() {
    if (!zlibReady_) {
      int rc = inflateInit2(&zs_, 15 + 16);
      if (rc != Z_OK) return zlibError("init", rc, zs_);
      zlibReady_ = true;
    } else {
      inflateReset(&zs_);
    }
    size_t filled = 0;
    for (;;) {
      if (in_.size() == 0) {
        if (Error e = in_.widen()) return e;
        if (in_.size() == 0) return Error::New("unexpected EOF");
      }
      char* out = out_.batch(batchSize_);
      zs_.next_in = const_cast<Bytef*>(in_.data());
      zs_.avail_in = static_cast<uInt>(std::min<size_t>(in_.size(), UINT32_MAX));
      zs_.next_out = reinterpret_cast<Bytef*>(out + filled);
      zs_.avail_out = static_cast<uInt>(batchSize_ - filled);
      uInt inBefore = zs_.avail_in;
      uInt outBefore = zs_.avail_out;
      int r = inflate(&zs_, Z_NO_FLUSH);
      in_.consume(inBefore - zs_.avail_in);
      if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) return zlibError("inflate", r, zs_);
      size_t produced = outBefore - zs_.avail_out;
      if (Error e = account(produced)) return e;
      filled += produced;
      if (filled == batchSize_ || r == Z_STREAM_END) {
        if (Error e = out_.submit(filled)) return e;
        if (filled == batchSize_ && batchSize_ < kMaxBatch) {
          batchSize_ = std::min(kMaxBatch, batchSize_ * 4);
        }
        filled = 0;
      }
      if (r == Z_STREAM_END) return {};
    }
  }

  Window in_;
  WriteBehind out_;
  const int64_t limit_;
  const Error& limitErr_;
  int64_t total_ = 0;
  size_t batchSize_ = kInitialBuffer;
  z_stream zs_{};
  bool zlibReady_ = false;
};

}  // namespace

Error compress(const Context& ctx, const ReadFn& read, const WriteFn& write, const Header& header,
               const CompressOptions& options) {
  Pipeline pipeline(header, compressThreads(options.threads));
  return pipeline.run(ctx, read, write, std::max<size_t>(options.chunkSize, 1));
}

Error expand(const ReadFn& read, const WriteFn& write, int64_t limit, const Error& limitErr) {
  Expander expander(read, write, limit, limitErr);
  return expander.run();
}

}  // namespace orvane::storage::gzip
