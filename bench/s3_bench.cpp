// Times S3Provider transfers for bench/s3_throughput.sh, against the local
// S3 server (region us-east-1, access key S3RVER):
//
//   orvane-bench-s3 ENDPOINT BUCKET upload FILE KEY
//   orvane-bench-s3 ENDPOINT BUCKET download KEY FILE
//   orvane-bench-s3 ENDPOINT BUCKET upload-dir DIR PREFIX CONCURRENCY
//   orvane-bench-s3 ENDPOINT BUCKET download-dir PREFIX DIR CONCURRENCY
//
// upload/download print "<op> BYTES SECONDS"; the -dir forms upload every
// file of DIR as PREFIX+name, or list PREFIX and download every key into
// DIR, CONCURRENCY files at a time through one provider, and print
// "<op> FILES BYTES SECONDS". SECONDS covers the transfers only. Exits 1
// with the error text on failure.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "storage/s3/s3_provider.h"

namespace {

namespace fs = std::filesystem;
using orvane::Error;

// Runs job(i) for i in [0, n), `workers` at a time; the first error.
template <class Job>
Error runAll(size_t n, int workers, Job job) {
  std::atomic<size_t> next{0};
  std::mutex mu;
  Error first;
  auto work = [&] {
    for (size_t i = next++; i < n; i = next++) {
      Error err = job(i);
      if (err) {
        std::lock_guard<std::mutex> lock(mu);
        if (!first) first = err;
        return;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < std::max(workers, 1); ++w) threads.emplace_back(work);
  for (auto& t : threads) t.join();
  return first;
}

int fail(const std::string& what, const Error& err) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), err.message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 5) {
    std::fprintf(stderr,
                 "usage: %s ENDPOINT BUCKET upload FILE KEY | download KEY FILE |\n"
                 "       upload-dir DIR PREFIX CONCURRENCY | download-dir PREFIX DIR CONCURRENCY\n",
                 argv[0]);
    return 2;
  }
  orvane::s3::S3Provider provider(args[1], "us-east-1", args[0], "S3RVER", "S3RVER");
  const std::string& op = args[2];
  auto start = std::chrono::steady_clock::now();
  auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  std::error_code ec;

  if (op == "upload" && args.size() == 5) {
    if (Error err = provider.Upload(args[3], args[4])) return fail(op, err);
    double secs = seconds();
    std::printf("upload %llu %.3f\n", static_cast<unsigned long long>(fs::file_size(args[3], ec)),
                secs);
    return 0;
  }
  if (op == "download" && args.size() == 5) {
    if (Error err = provider.Download(args[3], args[4])) return fail(op, err);
    double secs = seconds();
    std::printf("download %llu %.3f\n", static_cast<unsigned long long>(fs::file_size(args[4], ec)),
                secs);
    return 0;
  }
  if ((op == "upload-dir" || op == "download-dir") && args.size() == 6) {
    const int workers = std::stoi(args[5]);
    std::atomic<uint64_t> bytes{0};
    size_t files = 0;
    Error err;
    if (op == "upload-dir") {
      const fs::path dir = args[3];
      const std::string prefix = args[4];
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
      std::sort(names.begin(), names.end());
      start = std::chrono::steady_clock::now();
      files = names.size();
      err = runAll(names.size(), workers, [&](size_t i) {
        fs::path local = dir / names[i];
        std::error_code sizeErr;
        bytes += fs::file_size(local, sizeErr);
        return provider.Upload(local.string(), prefix + names[i]);
      });
    } else {
      const std::string prefix = args[3];
      const fs::path dir = args[4];
      auto keys = provider.List(prefix);
      if (!keys.ok()) return fail(op, keys.error());
      files = keys->size();
      err = runAll(keys->size(), workers, [&](size_t i) {
        const std::string& key = (*keys)[i];
        fs::path local = dir / key.substr(prefix.size());
        Error e = provider.Download(key, local.string());
        std::error_code sizeErr;
        if (!e) bytes += fs::file_size(local, sizeErr);
        return e;
      });
    }
    if (err) return fail(op, err);
    double secs = seconds();
    std::printf("%s %zu %llu %.3f\n", op.c_str(), files,
                static_cast<unsigned long long>(bytes.load()), secs);
    return 0;
  }
  std::fprintf(stderr, "unknown operation or wrong arguments: %s\n", op.c_str());
  return 2;
}
