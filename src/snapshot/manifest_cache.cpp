/*
 * Turns a snapshot's listing data into a one-line JSON header followed by the raw listing text,
 * and back. Lookups go through read, which compares the header and the file's length with what the
 * caller expects before it hands anything out. Writes go through store, which takes a callback for
 * the text so that it can come from memory or from another file. Both sides derive the file name
 * from the snapshot ID by the same hash, and Retain uses that hash to tell which files still
 * belong to a snapshot.
 */
#include "snapshot/manifest_cache.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "config/config.h"
#include "core/hex.h"
#include "core/json.h"
#include "core/localpath.h"
#include "core/names.h"
#include "log/log.h"
#include "platform/confined.h"
#include "platform/crypto.h"
#include "platform/durable.h"
#include "platform/fspath.h"
#include "platform/platform.h"
#include "snapshot/fileops.h"

namespace orvane::snapshot {

namespace fs = std::filesystem;

namespace {

// Written into each header and compared on reading, so raising it makes read drop older entries; a
// change to the layout of header or text needs that.
constexpr int kCacheFormat = 1;
constexpr const char* kEntrySuffix = ".entry";

// The listing text writes file times in the local zone, so an entry made
// under another zone's rules would list other bytes. The fingerprint is the
// zone's offsets in January and July of every year from 1970 to 2069.
const std::string& zoneFingerprint() {
  // Worked out once per process, on first use.
  static const std::string stamp = [] {
    std::string offsets;
    // Year 1 with month 6 gives day 365 + 180 + 14 = 559, which is 14 July 1971. Counting 36524
    // days per 100 years drifts from the calendar by a few days at most, so the sample stays
    // inside its month.
    for (int year = 0; year < 100; ++year) {
      for (int month : {0, 6}) {
        // Mid-month, so that no year boundary is near.
        auto t = static_cast<std::time_t>((int64_t{year} * 36524 / 100 + month * 30 + 14) * 86400);
        offsets += std::to_string(platform::localUtcOffsetSeconds(t)) + ",";
      }
    }
    auto d = platform::sha256(offsets);
    return hexEncode(d.data(), 8);
  }();
  return stamp;
}

}  // namespace

int64_t escapedJsonLength(std::string_view text) {
  // dumpJson leaves no control character and no <>& unescaped in its text;
  // escaping it again doubles only quotes and backslashes.
  int64_t n = static_cast<int64_t>(text.size());
  // `{"a":1}` has 7 bytes and two quotes, so its result is 9.
  for (char c : text) n += (c == '"' || c == '\\') ? 1 : 0;
  return n;
}

// Sixteen hash bytes give 32 hex digits, so names have one length and hold only characters that
// file systems accept, whatever the ID looks like.
std::string manifestCacheName(const std::string& id) {
  auto d = platform::sha256(id);
  return hexEncode(d.data(), 16) + kEntrySuffix;
}

// Hashing lets `identity` hold separators or other special characters without shaping the path;
// different stores get sibling folders.
std::string manifestCacheFolder(const std::string& dataDir, const std::string& identity) {
  auto d = platform::sha256(identity);
  return joinLocalPath({dataDir, "manifest-cache", hexEncode(d.data(), 8)});
}

ManifestCache::ManifestCache(std::string root, std::string folder)
    : root_(std::move(root)), folder_(std::move(folder)) {}

// What read returns; `text` stays empty unless the caller asked for it.
struct ManifestCache::Entry {
  SnapshotSummary summary;
  std::string text;
};

void ManifestCache::drop(const std::string& name) {
  auto dir = platform::ConfinedDir::Open(root_, folder_, false);
  if (dir.ok()) (void)dir->Remove(name);
}

// A missing folder or file returns nothing and leaves the disk alone. A check that fails once the
// entry is known to exist goes through `bad`, which also deletes it, so that a later store starts
// afresh.
std::optional<ManifestCache::Entry> ManifestCache::read(const std::string& id, int64_t objectSize,
                                                        bool withText) {
  // A set Error tests true: an invalid ID ends here, before any path is made from it.
  if (validateSnapshotID(id)) return std::nullopt;
  const std::string name = manifestCacheName(id);
  auto dir = platform::ConfinedDir::Open(root_, folder_, false);
  if (!dir.ok()) return std::nullopt;
  auto st = dir->Stat(name);
  if (!st.ok() || st->kind == platform::EntryInfo::Kind::Missing) return std::nullopt;
  auto bad = [&]() -> std::optional<Entry> {
    log::Debug("dropping bad manifest cache entry", {{"snapshotId", id}});
    (void)dir->Remove(name);
    return std::nullopt;
  };
  if (st->kind != platform::EntryInfo::Kind::File) return bad();

  std::ifstream in(platform::fsPath(dir->pathOf(name)), std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line)) return bad();
  auto header = parseJson(line);
  if (!header.ok() || !header->is_object()) return bad();
  Entry e;
  int64_t size = -1;
  // `at` throws for a missing member and `get` for one of the wrong type, so a damaged header ends
  // in the catch and a half-filled summary is never returned.
  try {
    const Json& h = *header;
    if (h.at("format").get<int>() != kCacheFormat) return bad();
    if (h.at("id").get<std::string>() != id) return bad();
    if (h.at("zone").get<std::string>() != zoneFingerprint()) return bad();
    size = h.at("objectSize").get<int64_t>();
    SnapshotSummary& s = e.summary;
    s.ID = h.at("snapshotId").get<std::string>();
    s.Timestamp = SysTime(std::chrono::nanoseconds(h.at("timestampNs").get<int64_t>()));
    s.Size = h.at("size").get<int64_t>();
    s.BaseSnapshotID = h.at("baseSnapshotId").get<std::string>();
    s.FileCount = h.at("fileCount").get<int64_t>();
    s.TextBytes = h.at("textBytes").get<int64_t>();
    s.EscapedBytes = h.at("escapedBytes").get<int64_t>();
  } catch (const std::exception&) {
    return bad();
  }
  // A manifest stored again under the same ID (another store behind the
  // same settings, a restored bucket) shows as a different size.
  if (size != objectSize) return bad();
  // getline dropped the newline, hence the + 1: a 300-byte header line with TextBytes 1000 needs a
  // file of 1301 bytes. This finds a cut-off or overlong text even when the text itself is not
  // read.
  if (st->size != static_cast<int64_t>(line.size()) + 1 + e.summary.TextBytes) return bad();
  if (withText) {
    e.text.resize(static_cast<size_t>(e.summary.TextBytes));
    if (!in.read(e.text.data(), static_cast<std::streamsize>(e.text.size()))) return bad();
    // Recounting quotes and backslashes ties the text to the escaped size that Load reported for
    // it.
    if (escapedJsonLength(e.text) != e.summary.EscapedBytes) return bad();
  }
  // Both kinds of lookup count, so Load followed by LoadText for one snapshot adds two.
  ++hits_;
  return e;
}

std::optional<SnapshotSummary> ManifestCache::Load(const std::string& id, int64_t objectSize) {
  auto e = read(id, objectSize, false);
  if (!e) return std::nullopt;
  return std::move(e->summary);
}

std::optional<std::string> ManifestCache::LoadText(const std::string& id, int64_t objectSize) {
  auto e = read(id, objectSize, true);
  if (!e) return std::nullopt;
  return std::move(e->text);
}

// Both lengths are taken from `text` itself; whatever the caller's summary holds in them is
// replaced in a copy.
void ManifestCache::Store(const std::string& id, int64_t objectSize, const SnapshotSummary& summary,
                          const std::string& text) {
  SnapshotSummary s = summary;
  s.TextBytes = static_cast<int64_t>(text.size());
  s.EscapedBytes = escapedJsonLength(text);
  store(id, objectSize, s, [&](std::ostream& out) { out.write(text.data(), s.TextBytes); });
}

void ManifestCache::StoreFile(const std::string& id, int64_t objectSize,
                              const SnapshotSummary& summary, const std::string& textPath) {
  store(id, objectSize, summary, [&](std::ostream& out) {
    std::ifstream in(platform::fsPath(textPath), std::ios::binary);
    std::array<char, size_t{64} * 1024> buf{};
    // With TextBytes 150000 and the 65536-byte buffer, the reads bring 65536, 65536 and 18928
    // bytes. Anything in the file after those bytes is not copied.
    int64_t left = summary.TextBytes;
    while (in && out && left > 0) {
      in.read(buf.data(), static_cast<std::streamsize>(
                              std::min<int64_t>(left, static_cast<int64_t>(buf.size()))));
      out.write(buf.data(), in.gcount());
      left -= in.gcount();
    }
    // A source shorter than TextBytes marks the output as failed. store sees that after its flush
    // and removes the temporary file instead of renaming it.
    if (left != 0) out.setstate(std::ios::failbit);
  });
}

// The rename comes last, so a reader of the final name does not meet a partly written entry.
// `writeText` adds only the text; the header and its newline are in the file before it runs.
void ManifestCache::store(const std::string& id, int64_t objectSize, const SnapshotSummary& summary,
                          const std::function<void(std::ostream&)>& writeText) {
  if (validateSnapshotID(id)) return;
  auto fail = [&](const Error& err) {
    log::Debug("manifest cache entry not written", {{"snapshotId", id}, {"error", err}});
  };
  auto dir = platform::ConfinedDir::Open(root_, folder_, true);
  if (!dir.ok()) return fail(dir.error());
  // Private to the helper's account.
  std::error_code ec;
  fs::permissions(platform::fsPath(folder_), fs::perms::owner_all, fs::perm_options::replace, ec);

  Json h;
  h["format"] = kCacheFormat;
  h["id"] = id;
  h["zone"] = zoneFingerprint();
  h["objectSize"] = objectSize;
  h["snapshotId"] = summary.ID;
  h["timestampNs"] = static_cast<int64_t>(summary.Timestamp.time_since_epoch().count());
  h["size"] = summary.Size;
  h["baseSnapshotId"] = summary.BaseSnapshotID;
  h["fileCount"] = summary.FileCount;
  h["textBytes"] = summary.TextBytes;
  h["escapedBytes"] = summary.EscapedBytes;
  // The header must stay on one line, because read takes it with a single getline.
  std::string header = dumpJson(h);
  // Text that is not valid UTF-8 would come back altered (replaced
  // characters): such a snapshot is not cached.
  if (auto back = parseJson(header); !back.ok() || (*back)["snapshotId"] != summary.ID ||
                                     (*back)["baseSnapshotId"] != summary.BaseSnapshotID) {
    return;
  }

  const std::string name = manifestCacheName(id);
  // The random part keeps two writers of the same entry from sharing a temporary file.
  auto rnd = platform::randomBytes(4);
  const std::string tmpName = fmt::format("{}.{}.tmp", name, rnd.ok() ? hexEncode(*rnd) : "0");
  const std::string tmp = dir->pathOf(tmpName);
  // Created private and new; the text, which may be large, is streamed after.
  if (Error err = platform::writeNewFile(tmp, header + "\n")) return fail(err);
  {
    // Append mode keeps the header already written; a plain output open would truncate it.
    std::ofstream out(platform::fsPath(tmp), std::ios::binary | std::ios::app);
    if (out) writeText(out);
    // Buffered bytes may fail only when they are flushed, so the stream is judged after this.
    out.flush();
    if (!out) {
      (void)dir->Remove(tmpName);
      return fail(Error::New("write " + tmp));
    }
  }
  if (Error err = dir->MoveHere(tmp, name)) {
    (void)dir->Remove(tmpName);
    return fail(err);
  }
}

// File names are hashes and cannot be turned back into IDs, so the IDs to keep are hashed instead.
// An empty `ids` clears the folder.
void ManifestCache::Retain(const std::set<std::string>& ids) {
  std::set<std::string> keep;
  for (const auto& id : ids) keep.insert(manifestCacheName(id));
  auto dir = platform::ConfinedDir::Open(root_, folder_, false);
  if (!dir.ok()) return;
  // Names are collected first and removed after the loop, since it is unspecified what a directory
  // iterator shows of entries removed while it runs.
  std::vector<std::string> stale;
  std::error_code ec;
  for (fs::directory_iterator it(platform::fsPath(folder_), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = fileops::utf8(it->path().filename());
    // Entries and left-over temporary files alike.
    if (!keep.count(name)) stale.push_back(name);
  }
  for (const auto& name : stale) (void)dir->Remove(name);
}

}  // namespace orvane::snapshot

namespace orvane::snapshot {

// Callers must be ready for nullptr and then work without a cache.
std::shared_ptr<ManifestCache> dataDirManifestCache(const std::string& identity) {
  std::string dataDir = config::GetDataDir();
  if (!platform::fsPath(dataDir).is_absolute()) return nullptr;
  return std::make_shared<ManifestCache>(dataDir, manifestCacheFolder(dataDir, identity));
}

}  // namespace orvane::snapshot
