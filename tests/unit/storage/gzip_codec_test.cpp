#include "storage/gzip_codec.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace orvane::storage::gzip {
namespace {

const Error kLimitErr = Error::New("over the limit");

// Repetitive text with random bytes mixed in: compressible, never trivial.
std::string content(size_t size, unsigned seed = 3) {
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(size + 32);
  while (s.size() < size) {
    s += "entry " + std::to_string(s.size() % 9973) + " ";
    s.push_back(static_cast<char>(rng() & 0xFF));
  }
  s.resize(size);
  return s;
}

std::string randomBytes(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// Reads `text` in pieces of at most `piece` bytes, as a file would come.
ReadFn reader(const std::string& text, size_t& pos, size_t piece = 7000) {
  return [&text, &pos, piece](char* buf, size_t n) -> Result<size_t> {
    size_t k = std::min({n, piece, text.size() - pos});
    std::memcpy(buf, text.data() + pos, k);
    pos += k;
    return k;
  };
}

WriteFn appender(std::string& out) {
  return [&out](const char* data, size_t n) {
    out.append(data, n);
    return Error();
  };
}

Result<std::string> compressText(const std::string& text, const Header& h, size_t chunk,
                                 unsigned threads) {
  size_t pos = 0;
  std::string gz;
  if (Error e = compress(Context::Background(), reader(text, pos), appender(gz), h,
                         {.chunkSize = chunk, .threads = threads})) {
    return e;
  }
  return gz;
}

Result<std::string> expandText(const std::string& gz, int64_t limit = 0) {
  size_t pos = 0;
  std::string out;
  if (Error e = expand(reader(gz, pos, 1 << 20), appender(out), limit, kLimitErr)) return e;
  return out;
}

// What zlib alone makes of a gzip stream: each member's header and content,
// and the error that ended the stream. Members are read one after another
// with a fresh state, as any gzip reader reads them.
struct ZlibView {
  struct Member {
    size_t start = 0;  // offset in the stream
    std::string name;
    uint32_t mtime = 0;
    bool hasName = false;
    std::string content;
  };
  std::vector<Member> members;
  std::string content;
  std::string error;  // empty when the stream ended cleanly
};

ZlibView zlibView(const std::string& gz) {
  ZlibView v;
  size_t pos = 0;
  while (pos < gz.size()) {
    z_stream zs{};
    inflateInit2(&zs, 15 + 16);
    std::vector<char> name(256);
    gz_header h{};
    h.name = reinterpret_cast<Bytef*>(name.data());
    h.name_max = static_cast<uInt>(name.size());
    inflateGetHeader(&zs, &h);
    ZlibView::Member m;
    m.start = pos;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data() + pos));
    zs.avail_in = static_cast<uInt>(gz.size() - pos);
    int r = Z_OK;
    std::vector<char> out(1 << 16);
    while (r == Z_OK) {
      zs.next_out = reinterpret_cast<Bytef*>(out.data());
      zs.avail_out = static_cast<uInt>(out.size());
      r = inflate(&zs, Z_NO_FLUSH);
      m.content.append(out.data(), out.size() - zs.avail_out);
      if (r == Z_BUF_ERROR && zs.avail_in == 0) {
        v.error = "unexpected EOF";
        break;
      }
    }
    if (r != Z_STREAM_END && v.error.empty()) v.error = std::string("gzip: inflate: ") + zs.msg;
    m.hasName = h.name != nullptr && h.done == 1 && name[0] != '\0';
    m.name = name.data();
    m.mtime = static_cast<uint32_t>(h.time);
    pos = gz.size() - zs.avail_in;
    inflateEnd(&zs);
    v.content += m.content;
    v.members.push_back(std::move(m));
    if (!v.error.empty()) break;
  }
  return v;
}

// `text` as one gzip member written by zlib.
std::string zlibGzip(const std::string& text, bool headerCrc) {
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  gz_header h{};
  h.hcrc = headerCrc ? 1 : 0;
  h.os = 3;
  deflateSetHeader(&zs, &h);
  std::string out(deflateBound(&zs, static_cast<uLong>(text.size())) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(static_cast<size_t>(zs.total_out));
  deflateEnd(&zs);
  return out;
}

constexpr size_t kChunk = 4096;

// Every size around the chunk edges comes back byte for byte, as members of
// at most one chunk that zlib reads one after another; only the first
// member names the file.
TEST(GzipCodec, RoundTripsAcrossChunkEdges) {
  const Header header{"report ü.log", 1700000000};
  struct Case {
    size_t size;
    size_t members;
  };
  const Case cases[] = {{0, 1},          {1, 1},          {kChunk - 1, 1},      {kChunk, 1},
                        {kChunk + 1, 2}, {2 * kChunk, 2}, {7 * kChunk + 123, 8}};
  for (unsigned threads : {1U, 2U, 3U}) {
    for (const Case& c : cases) {
      SCOPED_TRACE("size " + std::to_string(c.size) + ", threads " + std::to_string(threads));
      std::string text = content(c.size);
      auto gz = compressText(text, header, kChunk, threads);
      ASSERT_TRUE(gz.ok()) << gz.error().message();

      ZlibView view = zlibView(*gz);
      EXPECT_EQ(view.error, "");
      EXPECT_TRUE(view.content == text);
      ASSERT_EQ(view.members.size(), c.members);
      EXPECT_TRUE(view.members[0].hasName);
      EXPECT_EQ(view.members[0].name, header.name);
      EXPECT_EQ(view.members[0].mtime, header.mtime);
      for (size_t i = 1; i < view.members.size(); ++i) {
        EXPECT_FALSE(view.members[i].hasName) << "member " << i;
        EXPECT_EQ(view.members[i].mtime, 0u) << "member " << i;
        EXPECT_EQ(view.members[i].content.size(), std::min(kChunk, c.size - i * kChunk));
      }

      auto back = expandText(*gz);
      ASSERT_TRUE(back.ok()) << back.error().message();
      EXPECT_TRUE(*back == text) << "expanded " << back->size() << " bytes";
    }
  }
}

// Streams from other writers: one member larger than any buffer (streamed),
// many small members, and a member whose header carries a checksum.
TEST(GzipCodec, ExpandsForeignStreams) {
  // Incompressible, so the one member is larger than the whole input window.
  std::string big = randomBytes(size_t{6} << 20, 9) + content(size_t{3} << 20);
  std::string small = content(100, 1);
  std::string manySmall;
  std::string manyText;
  for (unsigned i = 0; i < 300; ++i) {
    std::string t = content(i * 37, i);
    manyText += t;
    manySmall += zlibGzip(t, false);
  }
  struct Case {
    const char* name;
    std::string gz;
    std::string text;
  };
  const Case cases[] = {
      {"one large member", zlibGzip(big, false), big},
      {"many small members", manySmall, manyText},
      {"header checksum", zlibGzip(small, true) + zlibGzip(small, false), small + small},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto back = expandText(c.gz);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_TRUE(*back == c.text) << "expanded " << back->size() << " of " << c.text.size();
  }
}

// A damaged stream fails with the very error zlib reports for it, wherever
// the damage sits: in the first member, a later one, a trailer, a header,
// or past the last member.
TEST(GzipCodec, DamagedStreamsFailAsZlibReportsThem) {
  std::string text = content(5 * kChunk + 100);
  auto good = compressText(text, {"a.txt", 1}, kChunk, 2);
  ASSERT_TRUE(good.ok());
  // Where each member starts, from zlib's own reading.
  std::vector<size_t> starts;
  for (const auto& m : zlibView(*good).members) starts.push_back(m.start);
  ASSERT_EQ(starts.size(), 6u);
  auto flip = [&](size_t at) {
    std::string s = *good;
    s[at] = static_cast<char>(s[at] ^ 0x55);
    return s;
  };
  auto hcrc = *good;  // header checksum flag set on the third member, no checksum
  hcrc[starts[2] + 3] = static_cast<char>(hcrc[starts[2] + 3] | 0x02);
  struct Case {
    const char* name;
    std::string gz;
  };
  const Case cases[] = {
      {"cut in the first member", good->substr(0, starts[1] / 2)},
      {"cut in a later member", good->substr(0, starts[3] + 40)},
      {"cut before the last trailer ends", good->substr(0, good->size() - 3)},
      {"cut in a header", good->substr(0, starts[4] + 5)},
      {"data of a later member", flip(starts[3] + 30)},
      {"checksum of a later member", flip(starts[4] - 6)},
      {"length of the last member", flip(good->size() - 2)},
      {"header of a later member", flip(starts[2] + 2)},
      {"header checksum flag", hcrc},
      {"bytes after the last member", *good + "garbage!"},
      {"zeros after the last member", *good + std::string(100000, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZlibView view = zlibView(c.gz);
    ASSERT_NE(view.error, "") << "the case is not damaged";
    auto back = expandText(c.gz);
    ASSERT_FALSE(back.ok());
    EXPECT_EQ(back.error().message(), view.error);
  }
}

// The first failure ends the stream and is what comes back, whether it is
// the source, the destination or a cancellation, with helper threads busy.
TEST(GzipCodec, FailuresEndTheStream) {
  const std::string text = content(40 * kChunk);
  const Error readErr = Error::New("read broke");
  const Error writeErr = Error::New("write broke");
  enum class Fault { Read, Write, Cancel };
  for (Fault fault : {Fault::Read, Fault::Write, Fault::Cancel}) {
    SCOPED_TRACE(static_cast<int>(fault));
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    size_t pos = 0;
    ReadFn base = reader(text, pos);
    ReadFn read = [&](char* buf, size_t n) -> Result<size_t> {
      if (pos >= 9 * kChunk) {
        if (fault == Fault::Read) return readErr;
        if (fault == Fault::Cancel) cancel();
      }
      return base(buf, n);
    };
    int writes = 0;
    WriteFn write = [&](const char*, size_t) {
      return fault == Fault::Write && ++writes == 3 ? writeErr : Error();
    };
    Error err = compress(ctx, read, write, {"f", 0}, {.chunkSize = kChunk, .threads = 2});
    ASSERT_TRUE(err);
    if (fault == Fault::Cancel) {
      EXPECT_TRUE(is(err, kErrCanceled)) << err.message();
    } else {
      EXPECT_EQ(err.message(), (fault == Fault::Read ? readErr : writeErr).message());
      EXPECT_LT(pos, text.size()) << "reading went on after the failure";
    }
  }

  // Expanding: a destination that fails on a later batch, while the
  // expansion runs ahead of the writing.
  auto gz = compressText(content(size_t{12} << 20), {"f", 0}, kDefaultChunkSize, 2);
  ASSERT_TRUE(gz.ok());
  size_t pos = 0;
  int writes = 0;
  Error err = expand(
      reader(*gz, pos, 1 << 20),
      [&](const char*, size_t) { return ++writes == 4 ? writeErr : Error(); }, 0, kLimitErr);
  EXPECT_EQ(err.message(), writeErr.message());
}

// The limit counts content across members: exactly at the limit passes,
// one byte over fails before that byte is written.
TEST(GzipCodec, LimitSpansMembers) {
  std::string text = content(3 * kChunk + 10);
  auto gz = compressText(text, {"f", 0}, kChunk, 1);
  ASSERT_TRUE(gz.ok());
  auto at = expandText(*gz, static_cast<int64_t>(text.size()));
  ASSERT_TRUE(at.ok()) << at.error().message();
  EXPECT_TRUE(*at == text);

  size_t pos = 0;
  std::string out;
  Error err =
      expand(reader(*gz, pos), appender(out), static_cast<int64_t>(text.size()) - 1, kLimitErr);
  ASSERT_TRUE(err);
  EXPECT_TRUE(is(err, kLimitErr));
  EXPECT_EQ(err.message(), "over the limit of " + std::to_string(text.size() - 1) + " bytes");
  EXPECT_LT(out.size(), text.size());
}

}  // namespace
}  // namespace orvane::storage::gzip
