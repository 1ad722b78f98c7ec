#include "storage/azure/block_upload.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/base64.h"
#include "core/hex.h"
#include "platform/crypto.h"
#include "platform/fspath.h"

namespace orvane::azure {

namespace {

std::string digestBytes(const platform::Md5Digest& d) {
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// Block IDs: one random tag per upload, so that two uploads of the same
// blob never commit each other's blocks, and the block's number; all of
// one length, as the service requires.
Result<std::string> blockTag() {
  auto bytes = platform::randomBytes(6);
  if (!bytes.ok()) return bytes.error();
  return hexEncode(*bytes);
}

std::string blockID(const std::string& tag, int64_t index) {
  return base64Encode(fmt::format("{}-{:08d}", tag, index));
}

}  // namespace

Result<int64_t> blockSizeFor(int64_t size, int64_t minBlock) {
  int64_t block = std::max<int64_t>(minBlock, 1);
  if (size > block * kMaxBlocks) {
    block = (size + kMaxBlocks - 1) / kMaxBlocks;
    block = (block + kMiB - 1) / kMiB * kMiB;
  }
  if (block > kMaxBlockSize) {
    return errorf("a body of {} bytes exceeds the {} blocks of at most {} bytes of a blob", size,
                  kMaxBlocks, kMaxBlockSize);
  }
  return block;
}

Result<std::string> md5FileRange(const std::string& path, int64_t offset, int64_t length,
                                 platform::Sha256* sha256) {
  std::ifstream in(platform::fsPath(path), std::ios::binary);
  if (!in) return errorf("open {}: cannot read the file", path);
  in.seekg(offset);
  if (!in) return errorf("seek {}: offset {} is not in the file", path, offset);
  platform::Md5 h;
  std::array<char, size_t{64} * 1024> buf{};
  int64_t left = length;
  while (left > 0) {
    auto want = static_cast<std::streamsize>(std::min<int64_t>(left, buf.size()));
    in.read(buf.data(), want);
    std::streamsize got = in.gcount();
    if (got <= 0) return errorf("read {}: the file ended {} bytes early", path, left);
    h.Update(buf.data(), static_cast<size_t>(got));
    if (sha256 != nullptr) sha256->Update(buf.data(), static_cast<size_t>(got));
    left -= got;
  }
  return digestBytes(h.Final());
}

Error uploadBlocks(const Context& ctx, BlobClient& client, const std::string& name,
                   const ChunkReader& read, int64_t blockSize, int concurrency,
                   std::string firstBlock) {
  if (ctx.done()) return ctx.err();
  if (blockSize <= 0 || blockSize > kMaxBlockSize) {
    return errorf("block size {} is out of range", blockSize);
  }
  auto tag = blockTag();
  if (!tag.ok()) return tag.error();
  concurrency = std::max(concurrency, 1);

  struct Job {
    int64_t index = 0;
    std::string data;
    std::string md5;
  };
  // The first failure (or the caller's cancellation) stops everybody.
  auto cancellable = Context::WithCancel(ctx);
  const Context work = cancellable.first;
  const std::function<void()> stop = cancellable.second;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Job> queue;  // at most one block waits for a worker
  bool closed = false;
  Error first;
  auto fail = [&](const Error& err) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!first) first = err;
      cv.notify_all();
    }
    // Not under `mu`: cancelling runs the callback below, which takes it.
    stop();
  };
  // Cancellation must wake the producer and idle workers.
  work.OnCancel([&] {
    std::lock_guard<std::mutex> lock(mu);
    cv.notify_all();
  });

  auto worker = [&] {
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return !queue.empty() || closed || first || work.done(); });
        if (first || work.done() || queue.empty()) return;
        job = std::move(queue.front());
        queue.pop_front();
        cv.notify_all();
      }
      Error err = client.PutBlock(work, name, blockID(*tag, job.index),
                                  http::Body::Bytes(std::move(job.data)), job.md5);
      if (err) {
        fail(err);
        return;
      }
    }
  };
  std::vector<std::thread> workers;
  workers.reserve(static_cast<size_t>(concurrency));
  for (int w = 0; w < concurrency; ++w) workers.emplace_back(worker);

  platform::Md5 whole;
  int64_t blocks = 0;
  for (;;) {
    if (work.done()) break;
    std::string data;
    if (!firstBlock.empty()) {
      data.swap(firstBlock);  // leaves firstBlock empty: used once
    } else {
      data.resize(static_cast<size_t>(blockSize));
      auto got = read(data.data(), data.size());
      if (!got.ok()) {
        fail(got.error());
        break;
      }
      data.resize(*got);
    }
    // An empty body commits an empty block list: an empty blob.
    if (data.empty()) break;
    bool last = static_cast<int64_t>(data.size()) < blockSize;
    if (blocks >= kMaxBlocks) {
      fail(errorf("the body needs more than {} blocks of {} bytes", kMaxBlocks, blockSize));
      break;
    }
    whole.Update(data.data(), data.size());
    std::string md5 = digestBytes(platform::md5(data));
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return queue.empty() || first || work.done(); });
      if (first || work.done()) break;
      queue.push_back(Job{blocks, std::move(data), std::move(md5)});
      cv.notify_all();
    }
    ++blocks;
    if (last) break;
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    closed = true;
    cv.notify_all();
  }
  for (auto& t : workers) t.join();
  // Also runs the cancellation callback now, while what it touches lives.
  stop();

  Error err;
  {
    std::lock_guard<std::mutex> lock(mu);
    err = first;
  }
  // A cancelled context is what the caller asked for; say so rather than
  // what a cut-short block reported.
  if (ctx.done()) return ctx.err();
  if (!err) {
    std::vector<std::string> ids;
    ids.reserve(static_cast<size_t>(blocks));
    for (int64_t i = 0; i < blocks; ++i) ids.push_back(blockID(*tag, i));
    err = client.PutBlockList(ctx, name, ids, digestBytes(whole.Final()));
  }
  if (err && ctx.done()) return ctx.err();
  return err;
}

}  // namespace orvane::azure
