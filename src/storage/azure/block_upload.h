// Block blob uploads: one Put Blob for small bodies, staged blocks and a
// committed block list for large ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "platform/crypto.h"
#include "storage/azure/blob_client.h"

namespace orvane::azure {

inline constexpr int64_t kMiB = int64_t{1} << 20;
// Files up to this size (inclusive) go in one Put Blob.
inline constexpr int64_t kSinglePutLimit = 32 * kMiB;
inline constexpr int64_t kBlockSize = 4 * kMiB;
inline constexpr int kBlockConcurrency = 4;
// The service's limits: blocks per blob and bytes per block.
inline constexpr int64_t kMaxBlocks = 50000;
inline constexpr int64_t kMaxBlockSize = 4000 * kMiB;

struct UploadOptions {
  int64_t singlePutLimit = kSinglePutLimit;
  int64_t blockSize = kBlockSize;  // the smallest block; grown for huge files
  int concurrency = kBlockConcurrency;
};

// The block size for `size` bytes: `minBlock`, grown in whole MiB so that
// no upload needs more than kMaxBlocks blocks. An error when even
// kMaxBlockSize would not do.
Result<int64_t> blockSizeFor(int64_t size, int64_t minBlock);

// Reads the next bytes of the body into `buf`: exactly `n` unless the body
// ends first (then fewer; 0 at the end).
using ChunkReader = std::function<Result<size_t>(char* buf, size_t n)>;

// Stages the body read from `read` as blocks of `blockSize` bytes, up to
// `concurrency` at once, and commits them. The body is read once, in order,
// by the calling thread, which also takes the whole body's MD5 on the way
// and stores it as the blob's Content-MD5 at the commit; each block carries
// its own MD5. At most concurrency + 2 blocks are in memory. `firstBlock`,
// when not empty, is the body's beginning, already read (whole block size
// unless the body is that short). Nothing is committed when a block fails
// or `ctx` is cancelled: staged blocks that are never committed are
// dropped by the service.
Error uploadBlocks(const Context& ctx, BlobClient& client, const std::string& name,
                   const ChunkReader& read, int64_t blockSize, int concurrency,
                   std::string firstBlock = {});

// MD5 (raw bytes) of `length` bytes of the file at `offset`; the same bytes
// also go into `sha256` when it is given.
Result<std::string> md5FileRange(const std::string& path, int64_t offset, int64_t length,
                                 platform::Sha256* sha256 = nullptr);

}  // namespace orvane::azure
