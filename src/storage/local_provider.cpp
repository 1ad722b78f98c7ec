#include "storage/local_provider.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <limits>
#include <system_error>
#include <utility>

#include "config/config.h"
#include "core/ascii.h"
#include "core/hex.h"
#include "core/names.h"
#include "core/quote.h"
#include "platform/dirs.h"
#include "platform/durable.h"
#include "platform/filetime.h"
#include "platform/fspath.h"
#include "platform/platform.h"
#include "storage/gzip_codec.h"

namespace orvane::storage {

namespace fs = std::filesystem;

const Error kErrDecompressLimit = Error::New("decompressed size exceeds limit");

// The state of a delimited walk: a key or folder whose key holds
// `delimiter` at or after `from` is not listed (nor entered) but stands for
// its common prefix, put in `out` in its place (the walk reaches the keys of
// one common prefix in a row).
struct ListDelimit {
  size_t from = 0;
  std::string delimiter;
  DelimitedListing out;

  // True when `key` belongs to a common prefix (now noted).
  bool rollsUp(const std::string& key) {
    size_t at = key.find(delimiter, from);
    if (at == std::string::npos) return false;
    std::string common = key.substr(0, at + delimiter.size());
    if (out.empty() || !out.back().CommonPrefix || out.back().Key != common) {
      out.push_back({std::move(common), -1, true});
    }
    return true;
  }
};

namespace {

constexpr std::string_view kStagingPrefix = ".orvane-";
constexpr std::string_view kStagingSuffix = ".tmp";

constexpr size_t kBlockSize = size_t{32} * 1024;

using SysClock = std::chrono::system_clock;

// UTF-8 text <-> path, for lexical work (containment, keys). Paths handed to
// the file system go through osPath, which on Windows also takes the
// long-path form where needed.
fs::path plainPath(const std::string& utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string utf8(const fs::path& p) {
  std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

fs::path osPath(const fs::path& p) { return platform::fsPath(utf8(p)); }

// "op path: reason", the shape of every file-system error below.
Error pathError(const char* op, const fs::path& p, std::error_code ec) {
  return Error::New(std::string(op) + " " + utf8(p) + ": " + lowerFirst(ec.message()));
}

// The same from errno after a failed stream operation.
Error streamError(const char* op, const fs::path& p) {
  int e = errno != 0 ? errno : EIO;
  return pathError(op, p, std::error_code(e, std::generic_category()));
}

Error mkdirAll(const fs::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return pathError("mkdir", dir, ec);
  return {};
}

// mkdirAll, and with `durable` the entries of the folder each missing folder
// is made in are flushed to the disk, so that the new folders survive a power
// loss together with what is stored in them.
Error mkdirAllDurable(const fs::path& dir, bool durable) {
  if (!durable) return mkdirAll(dir);
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path p = dir; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  if (Error e = mkdirAll(dir)) return e;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (Error e = platform::syncDir(utf8(it->parent_path()))) return e;
  }
  return {};
}

// Drops a trailing separator that lexical cleaning keeps ("/a/b/" -> "/a/b"),
// but never turns a root into nothing.
fs::path stripTrailingSeparator(fs::path p) {
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

// True when `p` is `base` or lies below it (byte-wise on the native form).
bool within(const fs::path& p, const fs::path& base, bool allowEqual) {
  const auto& ps = p.native();
  const auto& bs = base.native();
  if (ps == bs) return allowEqual;
  if (ps.size() <= bs.size() || ps.compare(0, bs.size(), bs) != 0) return false;
  // A root such as "/" already ends in a separator.
  if (!bs.empty() && bs.back() == fs::path::preferred_separator) return true;
  return ps[bs.size()] == fs::path::preferred_separator;
}

Result<fs::path> absoluteBase(const std::string& base) {
  std::error_code ec;
  fs::path abs = fs::absolute(plainPath(base), ec);
  if (ec) return wrap("failed to resolve base path", pathError("abs", plainPath(base), ec));
  return stripTrailingSeparator(abs.lexically_normal());
}

// ---- streams ------------------------------------------------------------------------

class Source {
 public:
  Error open(const fs::path& p) {
    path_ = p;
    errno = 0;
    in_.open(p, std::ios::binary);
    if (!in_.is_open()) return streamError("open", p);
    return {};
  }

  // Up to `n` bytes; 0 at the end of the file.
  Result<size_t> read(char* buf, size_t n) {
    if (eof_) return size_t{0};
    errno = 0;
    in_.read(buf, static_cast<std::streamsize>(n));
    size_t got = static_cast<size_t>(in_.gcount());
    if (in_.bad()) return streamError("read", path_);
    if (got < n) {
      // A short read without badbit is the end of the file; an unreadable
      // source (a folder, say) sets failbit with errno and nothing read.
      if (got == 0 && !in_.eof() && errno != 0) return streamError("read", path_);
      eof_ = true;
    }
    return got;
  }

  Error close() {
    if (!in_.is_open()) return {};
    in_.clear();
    errno = 0;
    in_.close();
    if (in_.fail()) return streamError("close", path_);
    return {};
  }

 private:
  std::ifstream in_;
  fs::path path_;
  bool eof_ = false;
};

// A temporary file beside the destination that becomes the destination only
// on commit(); dropped without commit, it is removed.
class StagedFile {
 public:
  explicit StagedFile(fs::path dest) : dest_(std::move(dest)) {}
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile() { discard(); }

  Error create() {
    fs::path dir = dest_.parent_path();
    if (dir.empty()) dir = ".";
    tmp_ = platform::uniqueTempName(dir, fmt::format("{}*{}", kStagingPrefix, kStagingSuffix));
    errno = 0;
    out_.open(tmp_, std::ios::binary | std::ios::trunc);
    if (!out_.is_open()) {
      tmp_.clear();
      return streamError("open", dest_);
    }
    return {};
  }

  const fs::path& tmpPath() const { return tmp_; }

  Error write(const char* buf, size_t n) {
    errno = 0;
    out_.write(buf, static_cast<std::streamsize>(n));
    if (!out_) return streamError("write", dest_);
    return {};
  }

  Error close() {
    if (!out_.is_open()) return {};
    errno = 0;
    out_.close();
    if (out_.fail()) return streamError("close", dest_);
    return {};
  }

  // Renames the closed temporary file over the destination. With `durable`
  // the content is flushed before the rename and the folder after it.
  Error commit(bool durable) {
    if (durable) {
      if (Error e = platform::syncFile(utf8(tmp_))) return e;
    }
    std::error_code ec;
    fs::rename(tmp_, dest_, ec);
    if (ec) return pathError("rename", dest_, ec);
    tmp_.clear();
    if (durable) return platform::syncDir(utf8(dest_.parent_path()));
    return {};
  }

  void discard() {
    if (out_.is_open()) out_.close();
    if (!tmp_.empty()) {
      std::error_code ec;
      fs::remove(tmp_, ec);
      tmp_.clear();
    }
  }

 private:
  fs::path dest_;
  fs::path tmp_;
  std::ofstream out_;
};

Error firstOf(std::initializer_list<Error> errs) {
  for (const Error& e : errs) {
    if (e) return e;
  }
  return {};
}

// Opens the source and reads its modification time: the first steps of copy
// and compress.
Error openSource(const fs::path& src, Source& in, SysClock::time_point& mtime) {
  if (Error e = in.open(src)) return wrap("failed to open source file", e);
  auto t = platform::fileModTime(utf8(src));
  if (!t.ok()) return wrap("failed to stat source file", t.error());
  mtime = *t;
  return {};
}

// Opens `src` and creates the staged destination beside `dst` (with its
// folders unless the caller has just made them); `mtime` receives the
// source's modification time.
Error openTransfer(const fs::path& src, Source& in, SysClock::time_point& mtime,
                   const fs::path& dst, StagedFile& out, bool makeDir = true) {
  if (Error e = openSource(src, in, mtime)) return e;
  if (Error e = makeDir ? mkdirAll(dst.parent_path()) : Error()) {
    return wrap("failed to create destination directory", e);
  }
  if (Error e = out.create()) return wrap("failed to create destination file", e);
  return {};
}

// Reads `in` to its end in blocks of `buf`, checking `ctx` before every read
// and handing each block to `consume` (and to `hash` when set).
template <typename Consume>
Error readBlocks(const Context& ctx, Source& in, std::array<char, kBlockSize>& buf,
                 platform::Sha256* hash, Consume&& consume) {
  for (;;) {
    if (Error e = ctx.err()) return e;
    auto n = in.read(buf.data(), buf.size());
    if (!n.ok()) return n.error();
    if (*n == 0) return {};
    if (hash != nullptr) hash->Update(buf.data(), *n);
    if (Error e = consume(buf.data(), *n)) return e;
  }
}

// Ends a transfer: closes both files, then, when neither the transfer
// (`err`) nor a close failed, runs `beforeCommit` on the closed staged file
// and puts it in place (flushed to the disk with `durable`). On any failure
// the staged file is removed and the first error is returned, prefixed with
// `what`.
template <typename BeforeCommit>
Error finishTransfer(const char* what, Error err, StagedFile& out, Source& in, bool durable,
                     BeforeCommit&& beforeCommit) {
  Error dstCloseErr = out.close();
  Error srcCloseErr = in.close();
  err = firstOf({err, dstCloseErr, srcCloseErr});
  if (!err) err = beforeCommit();
  if (!err) err = out.commit(durable);
  if (err) {
    out.discard();
    return wrap(what, err);
  }
  return {};
}

Error finishTransfer(const char* what, Error err, StagedFile& out, Source& in, bool durable) {
  return finishTransfer(what, std::move(err), out, in, durable, [] { return Error(); });
}

// Copies `src` to `dst` in 32 KiB blocks, checking `ctx` before every read
// and hashing what it reads into `hash` when set; the destination takes the
// source's modification time.
Error copyFile(const Context& ctx, const fs::path& src, const fs::path& dst, bool durable,
               platform::Sha256* hash = nullptr) {
  Source in;
  StagedFile out(dst);
  SysClock::time_point mtime;
  if (Error e = openTransfer(src, in, mtime, dst, out)) return e;

  std::array<char, kBlockSize> buf{};
  Error copyErr = readBlocks(ctx, in, buf, hash,
                             [&](const char* data, size_t n) { return out.write(data, n); });
  return finishTransfer("failed to copy file", copyErr, out, in, durable,
                        [&] { return platform::setFileModTime(utf8(out.tmpPath()), mtime); });
}

// The gzip header's name field is ISO 8859-1: UTF-8 names that fit are
// converted, others are kept as their UTF-8 bytes rather than dropped.
std::string headerName(const std::string& name) {
  std::string latin1;
  for (size_t i = 0; i < name.size();) {
    bool valid = false;
    char32_t r = decodeUtf8(name, i, valid);
    if (!valid || r > 0xFF) return name;
    latin1.push_back(static_cast<char>(r));
  }
  return latin1;
}

uint32_t headerTime(SysClock::time_point t) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  if (secs <= 0 || secs > std::numeric_limits<uint32_t>::max()) return 0;
  return static_cast<uint32_t>(secs);
}

// Writes `src` to `dst` as gzip members (see gzip_codec.h), the first
// header carrying the source's base name and modification time; what is
// read is hashed into `hash` when set.
Error compressFile(const Context& ctx, const fs::path& src, const fs::path& dst, bool durable,
                   platform::Sha256* hash, const gzip::CompressOptions& options) {
  Source in;
  StagedFile out(dst);
  SysClock::time_point mtime;
  // upload() has made the folder.
  if (Error e = openTransfer(src, in, mtime, dst, out, false)) return e;

  gzip::Header header{headerName(utf8(src.filename())), headerTime(mtime)};
  Error copyErr = gzip::compress(
      ctx,
      [&](char* buf, size_t n) -> Result<size_t> {
        auto got = in.read(buf, n);
        if (got.ok() && hash != nullptr) hash->Update(buf, *got);
        return got;
      },
      [&](const char* data, size_t n) { return out.write(data, n); }, header, options);
  return finishTransfer("failed to compress file", copyErr, out, in, durable);
}

// The opened source of a gzip object, its first block already read and
// checked to begin a gzip stream.
struct GzipSource {
  Source in;
  std::array<char, kBlockSize> head{};
  size_t headSize = 0;
  size_t headUsed = 0;

  Error open(const fs::path& src) {
    if (Error e = in.open(src)) return wrap("failed to open source file", e);
    auto first = in.read(head.data(), head.size());
    if (!first.ok()) return wrap("failed to create gzip reader", first.error());
    if (*first == 0) return wrap("failed to create gzip reader", kErrEOF);
    if (static_cast<unsigned char>(head[0]) != 0x1f ||
        (*first > 1 && static_cast<unsigned char>(head[1]) != 0x8b)) {
      return wrap("failed to create gzip reader", Error::New("gzip: invalid header"));
    }
    headSize = *first;
    return {};
  }

  // Expands the stream (concatenated members read as one) into `sink`; with
  // `limit` > 0, content beyond `limit` bytes fails.
  template <typename Sink>
  Error expand(Sink&& sink, int64_t limit) {
    return gzip::expand(
        [&](char* buf, size_t n) -> Result<size_t> {
          if (headUsed == headSize) return in.read(buf, n);
          size_t k = std::min(n, headSize - headUsed);
          std::memcpy(buf, head.data() + headUsed, k);
          headUsed += k;
          return k;
        },
        std::forward<Sink>(sink), limit, kErrDecompressLimit);
  }
};

// Expands the gzip file `src` into `dst`. With `limit` > 0, content beyond
// `limit` bytes fails the transfer.
Error decompressFile(const fs::path& src, const fs::path& dst, int64_t limit) {
  // The source must begin a gzip stream before the destination is made.
  GzipSource gz;
  if (Error e = gz.open(src)) return e;
  if (Error e = mkdirAll(dst.parent_path())) {
    return wrap("failed to create destination directory", e);
  }
  StagedFile out(dst);
  if (Error e = out.create()) return wrap("failed to create destination file", e);
  Error copyErr = gz.expand([&](const char* data, size_t n) { return out.write(data, n); }, limit);
  return finishTransfer("failed to decompress file", copyErr, out, gz.in, false);
}

bool isGzipKey(const std::string& remote) {
  return remote.size() >= 3 && remote.compare(remote.size() - 3, 3, ".gz") == 0;
}

// Hands every non-folder entry below `dir` to `visit` in lexical order of
// names, depth first, without following links. With `delimit`, a folder
// whose key (with its final "/") already holds the delimiter is not
// entered: every key below it shares its first delimiter, so its common
// prefix is known; entries then go to `delimit` rather than to `visit`.
Error walk(const std::string& dir, const std::string& keyPrefix,
           const std::function<void(std::string&&)>& visit, ListDelimit* delimit = nullptr) {
  auto entries = platform::readDir(dir);
  if (!entries.ok()) return entries.error();
  for (const auto& entry : *entries) {
    if (entry.is_dir && !entry.is_link) {
      std::string sub = keyPrefix + entry.name + "/";
      if (delimit && delimit->rollsUp(sub)) continue;
      if (Error e = walk(utf8(plainPath(dir) / plainPath(entry.name)), sub, visit, delimit)) {
        return e;
      }
    } else {
      std::string key = keyPrefix + entry.name;
      if (!delimit) {
        visit(std::move(key));
      } else if (!delimit->rollsUp(key)) {
        delimit->out.push_back({std::move(key), -1, false});
      }
    }
  }
  return {};
}

// Removes empty folders from `dir` upward, stopping at the base (never
// removed) and at anything that is not strictly below it.
void cleanupEmptyDirs(fs::path dir, const fs::path& base) {
  for (;;) {
    dir = stripTrailingSeparator(dir.lexically_normal());
    if (!within(dir, base, false)) return;
    std::error_code ec;
    if (!fs::is_empty(osPath(dir), ec) || ec) return;
    if (!fs::remove(osPath(dir), ec) || ec) return;
    dir = dir.parent_path();
  }
}

Error internalError(const std::exception& e) {
  return Error::New(std::string("local provider: ") + e.what());
}

}  // namespace

Result<fs::path> containedPath(const std::string& base, const std::string& remote) {
  // The file system reads a path only up to a NUL, so the checks below would
  // judge a different path than the one used.
  if (Error err = checkPathText("base path", base)) return err;
  if (Error err = checkPathText(fmt::format("remote path {}", quote(remote)), remote)) return err;
  auto absBase = absoluteBase(base);
  if (!absBase.ok()) return absBase.error();
  auto outside = [&] {
    return errorf("path traversal detected: {} resolves outside base {}", quote(remote),
                  quote(utf8(*absBase)));
  };
  fs::path rel = plainPath(remote);
  if (rel.has_root_name() || rel.has_root_directory()) return outside();
#ifdef _WIN32
  // Drive-relative keys and alternate data streams ("a.txt:s").
  if (remote.find(':') != std::string::npos) return outside();
#endif
  std::error_code ec;
  fs::path joined = fs::absolute(*absBase / rel, ec);
  if (ec) return wrap("failed to resolve path", pathError("abs", *absBase / rel, ec));
  joined = stripTrailingSeparator(joined.lexically_normal());
  if (!within(joined, *absBase, true)) return outside();
  return joined;
}

Error LocalProvider::UploadContext(const Context& ctx, const std::string& localPath,
                                   const std::string& remotePath) {
  return upload(ctx, localPath, remotePath, nullptr);
}

Result<std::string> LocalProvider::UploadDigest(const Context& ctx, const std::string& localPath,
                                                const std::string& remotePath) {
  platform::Sha256 hash;
  if (Error err = upload(ctx, localPath, remotePath, &hash)) return err;
  return hexEncode(hash.Final());
}

Error LocalProvider::upload(const Context& ctx, const std::string& localPath,
                            const std::string& remotePath, platform::Sha256* hash) {
  if (basePath_.empty()) return Error::New("local provider base path is required");
  if (localPath.empty()) return Error::New("local source path is required");
  if (remotePath.empty()) return Error::New("remote path is required");
  if (Error err = checkPathText("local source path", localPath)) return err;
  try {
    auto contained = containedPath(basePath_, remotePath);
    if (!contained.ok()) return contained.error();
    fs::path target = osPath(*contained);
    if (Error e = mkdirAllDurable(target.parent_path(), durable_)) {
      return wrap("failed to create backup directory", e);
    }
    fs::path src = platform::fsPath(localPath);
    if (isGzipKey(remotePath)) {
      return compressFile(ctx, src, target, durable_, hash, compressOptions_);
    }
    return copyFile(ctx, src, target, durable_, hash);
  } catch (const std::exception& e) {
    return internalError(e);
  }
}

Error LocalProvider::Upload(const std::string& localPath, const std::string& remotePath) {
  return UploadContext(Context::Background(), localPath, remotePath);
}

Error LocalProvider::Download(const std::string& remotePath, const std::string& localPath) {
  if (basePath_.empty()) return Error::New("local provider base path is required");
  if (remotePath.empty()) return Error::New("remote path is required");
  if (localPath.empty()) return Error::New("local destination path is required");
  if (Error err = checkPathText("local destination path", localPath)) return err;
  try {
    auto contained = containedPath(basePath_, remotePath);
    if (!contained.ok()) return contained.error();
    fs::path source = osPath(*contained);
    fs::path dest = platform::fsPath(localPath);
    if (Error e = mkdirAll(dest.parent_path())) {
      return wrap("failed to create destination directory", e);
    }
    if (isGzipKey(remotePath)) return decompressFile(source, dest, decompressLimit_);
    return copyFile(Context::Background(), source, dest, false);
  } catch (const std::exception& e) {
    return internalError(e);
  }
}

Error LocalProvider::DownloadStream(const std::string& remotePath, const Sink& sink) {
  if (basePath_.empty()) return Error::New("local provider base path is required");
  if (remotePath.empty()) return Error::New("remote path is required");
  try {
    auto contained = containedPath(basePath_, remotePath);
    if (!contained.ok()) return contained.error();
    fs::path source = osPath(*contained);
    if (isGzipKey(remotePath)) {
      GzipSource gz;
      if (Error e = gz.open(source)) return e;
      Error err = gz.expand(sink, decompressLimit_);
      Error closeErr = gz.in.close();
      if (Error e = firstOf({err, closeErr})) return wrap("failed to decompress file", e);
      return {};
    }
    Source in;
    if (Error e = in.open(source)) return wrap("failed to open source file", e);
    std::array<char, kBlockSize> buf{};
    Error err = readBlocks(Context::Background(), in, buf, nullptr, sink);
    Error closeErr = in.close();
    if (Error e = firstOf({err, closeErr})) return wrap("failed to copy file", e);
    return {};
  } catch (const std::exception& e) {
    return internalError(e);
  }
}

int64_t LocalProvider::storedSize(const std::string& key) const {
  auto path = containedPath(basePath_, key);
  if (!path.ok()) return -1;
  std::error_code ec;
  auto st = fs::symlink_status(osPath(*path), ec);
  if (ec || !fs::is_regular_file(st)) return -1;
  auto n = fs::file_size(osPath(*path), ec);
  return ec ? -1 : static_cast<int64_t>(n);
}

Result<std::vector<ListedObject>> LocalProvider::ListSizes(const std::string& prefix) {
  return ListSizesWhere(prefix, [](const std::string&) { return true; });
}

Result<std::vector<ListedObject>> LocalProvider::ListSizesWhere(
    const std::string& prefix, const std::function<bool(const std::string&)>& keep) {
  std::vector<ListedObject> out;
  Error err = ListEach(prefix, [&](std::string&& key) {
    if (!keep(key)) return;
    int64_t size = storedSize(key);
    out.push_back({std::move(key), size});
  });
  if (err) return err;
  return out;
}

Result<DelimitedListing> LocalProvider::ListDelimited(const std::string& prefix,
                                                      const std::string& delimiter) {
  if (delimiter.empty()) {
    auto objects = ListSizes(prefix);
    if (!objects.ok()) return objects.error();
    DelimitedListing out;
    for (auto& o : *objects) out.push_back({std::move(o.Key), o.Size, false});
    return out;
  }
  ListDelimit delimit;
  delimit.delimiter = delimiter;
  // A prefix naming a file lists that one key.
  Error err = list(
      prefix,
      [&](std::string&& key) {
        delimit.out.push_back({std::move(key), -1, false});
      },
      &delimit);
  if (err) return err;
  for (auto& e : delimit.out) {
    if (!e.CommonPrefix) e.Size = storedSize(e.Key);
  }
  return std::move(delimit.out);
}

Result<std::vector<std::string>> LocalProvider::List(const std::string& prefix) {
  std::vector<std::string> keys;
  Error err = list(
      prefix, [&](std::string&& key) { keys.push_back(std::move(key)); }, nullptr);
  if (err) return err;
  return keys;
}

Error LocalProvider::ListEach(const std::string& prefix,
                              const std::function<void(std::string&&)>& visit) {
  return list(prefix, visit, nullptr);
}

Error LocalProvider::list(const std::string& prefix,
                          const std::function<void(std::string&&)>& visit, ListDelimit* delimit) {
  if (basePath_.empty()) return Error::New("local provider base path is required");
  try {
    auto absBase = absoluteBase(basePath_);
    if (!absBase.ok()) return absBase.error();
    fs::path root = *absBase;
    if (!prefix.empty()) {
      auto contained = containedPath(basePath_, prefix);
      if (!contained.ok()) return contained.error();
      root = *contained;
    }
    std::error_code ec;
    auto st = fs::status(osPath(root), ec);
    if (st.type() == fs::file_type::not_found) return {};
    if (ec) {
      Error inner = pathError("stat", root, ec);
      return wrapf(inner, "failed to stat prefix {}: {}", utf8(root), inner.message());
    }
    std::u8string generic = root.lexically_relative(*absBase).generic_u8string();
    std::string key(generic.begin(), generic.end());
    if (key == ".") key.clear();

    // The walk follows the root itself when it is a link to a folder; links
    // below it are listed as entries and not followed.
    if (!fs::is_directory(st)) {
      visit(std::move(key));
      return {};
    }
    std::string keyPrefix = key.empty() ? "" : key + "/";
    // The delimiter counts from the end of the prefix as given: the
    // folder's key, or that key with its "/".
    if (delimit) delimit->from = prefix == key ? key.size() : keyPrefix.size();
    if (Error err = walk(utf8(root), keyPrefix, visit, delimit)) {
      return wrap("failed to list backup files", err);
    }
    return {};
  } catch (const std::exception& e) {
    return internalError(e);
  }
}

Error LocalProvider::Delete(const std::string& remotePath) {
  if (basePath_.empty()) return Error::New("local provider base path is required");
  if (remotePath.empty()) return Error::New("remote path is required");
  try {
    auto target = containedPath(basePath_, remotePath);
    if (!target.ok()) return target.error();
    std::error_code ec;
    bool removed = fs::remove(osPath(*target), ec);
    if (ec) {
      if (ec == std::errc::no_such_file_or_directory) return {};
      return wrap("failed to delete backup file", pathError("remove", *target, ec));
    }
    if (!removed) return {};
    auto absBase = absoluteBase(basePath_);
    if (absBase.ok()) cleanupEmptyDirs(target->parent_path(), *absBase);
    return {};
  } catch (const std::exception& e) {
    return internalError(e);
  }
}

bool isStagingName(std::string_view key) {
  size_t slash = key.rfind('/');
  std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  return name.size() > kStagingPrefix.size() + kStagingSuffix.size() &&
         name.starts_with(kStagingPrefix) && name.ends_with(kStagingSuffix);
}

std::string localBackupPath(const std::string& configured) {
  std::string folder = configured.empty() ? config::GetDataDir() + "/backups" : configured;
  return utf8(stripTrailingSeparator(plainPath(folder).lexically_normal()));
}

std::string defaultLocalBackupPath() { return localBackupPath(""); }

}  // namespace orvane::storage
