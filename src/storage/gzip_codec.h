// The gzip format of the local provider's ".gz" objects.
//
// Writing: the content is cut into chunks that are compressed independently,
// on up to one thread per usable processor, and stored as consecutive gzip
// members. The first member's header carries the file's name and
// modification time; later members have plain headers. Any gzip reader
// (gzip -d included) reads the members as one stream. Content that fits in
// one chunk is one member, compressed on the calling thread.
//
// Reading: concatenated members of any size and origin, in bounded memory.
// Members that fit in the decoder's window are expanded whole; larger ones,
// and anything that does not decode cleanly, are streamed through zlib, so a
// corrupt or truncated object fails with zlib's own message. Large objects
// are written on a second thread while the next part is expanded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace orvane::storage::gzip {

// Fills up to `n` bytes of `buf`; 0 at the end of the input.
using ReadFn = std::function<Result<size_t>(char* buf, size_t n)>;
// Takes `n` bytes; called on one thread at a time, in content order.
using WriteFn = std::function<Error(const char* data, size_t n)>;

inline constexpr size_t kDefaultChunkSize = size_t{1} << 20;

struct CompressOptions {
  // Uncompressed bytes per member.
  size_t chunkSize = kDefaultChunkSize;
  // Compressing threads including the caller; 0 means one per processor
  // the process may run on.
  unsigned threads = 0;
};

// The first member's header fields. `name` is written up to its first NUL.
struct Header {
  std::string name;
  uint32_t mtime = 0;
};

// Reads `read` to its end and writes it to `write` as gzip members. Reads
// are at most 32 KiB each and `ctx` is checked before every one; the first
// failure (read, cancellation, write) ends the stream and is returned.
Error compress(const Context& ctx, const ReadFn& read, const WriteFn& write, const Header& header,
               const CompressOptions& options = {});

// Expands the gzip members read from `read` into `write`. With `limit` > 0,
// content beyond `limit` bytes fails with an error wrapping `limitErr`
// before any byte past the limit is written.
Error expand(const ReadFn& read, const WriteFn& write, int64_t limit, const Error& limitErr);

}  // namespace orvane::storage::gzip
