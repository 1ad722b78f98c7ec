/*
 * Defines how snapshots are named and laid out in storage, and converts their manifests to JSON
 * and back. The key builders and isManifestPath must agree on the layout, since listing finds a
 * snapshot by its manifest key alone. A manifest can be encoded as one tree (toJson) or piece by
 * piece (writeManifest), and both must give the same bytes, as must ManifestStream in store.cpp.
 * Decoding accepts absent and null fields but refuses wrong types, except for a file's digest,
 * where anything unusable counts as not recorded.
 */
#include "snapshot/snapshot.h"

#include <fmt/format.h>

#include <sstream>

#include "core/ascii.h"
#include "core/hex.h"
#include "core/names.h"
#include "platform/crypto.h"

namespace orvane::snapshot {

// Code that stops must return this very object: the upload code recognises a stop with same(), not
// by comparing messages.
const Error kErrBackupStopped = Error::New("backup stopped");

Error checkEntryPaths(const SnapshotFile& f) {
  if (Error e = checkPathText("source path", f.SourcePath)) return e;
  return checkPathText("backup path", f.BackupPath);
}

// The default SysTime is the clock's epoch, so that instant stands for "no time" in a manifest.
bool isZeroTime(SysTime t) { return t == SysTime{}; }

std::string formatManifestTimeUTC(SysTime t) {
  return isZeroTime(t) ? "0001-01-01T00:00:00Z" : formatRFC3339NanoUTC(t);
}

std::string formatManifestTimeLocal(SysTime t) {
  return isZeroTime(t) ? "0001-01-01T00:00:00Z" : formatRFC3339NanoLocal(t);
}

std::string snapshotPrefix(const std::string& id) { return slashJoin({"snapshots", id}); }

std::string manifestKey(const std::string& id) {
  return slashJoin({"snapshots", id, "manifest.json"});
}

std::string fileKey(const std::string& id, const std::string& snapshotPath) {
  std::string key = slashJoin({"snapshots", id, "files", snapshotPath});
  if (!key.ends_with(".gz")) key += ".gz";
  return key;
}

// Flooring to whole days gives the date and the remainder gives the time of day, all in UTC. For
// 1700000000 seconds that is day 19675, or 2023-11-14, with 80000 seconds left, or 22:13:20,
// giving "20231114T221320Z". The fixed-width fields make IDs with the same prefix sort by time as
// text.
std::string newID(const std::string& prefix) {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  auto days =
      std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds(std::chrono::seconds(secs)));
  std::chrono::year_month_day ymd(days);
  auto tod = std::chrono::seconds(secs) - days.time_since_epoch();
  std::chrono::hh_mm_ss<std::chrono::seconds> hms(tod);
  uint32_t rnd = 0;
  if (auto bytes = platform::randomBytes(4); bytes.ok()) {
    // The first byte ends up highest: 01 02 03 04 becomes 0x01020304 and prints as "01020304", the
    // padding keeping the leading zero.
    for (uint8_t b : *bytes) rnd = (rnd << 8) | b;
  }
  return fmt::format("{}-{:04}{:02}{:02}T{:02}{:02}{:02}Z-{:08x}", prefix,
                     static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count(), rnd);
}

// Compares text exactly, so both sides must be lower-case hex; getDigest lowers what it reads for
// this reason.
Error checkDigest(const std::string& got, const std::string& want) {
  if (want.empty() || got == want) return Error();
  return errorf("checksum mismatch: stored {}, read back {}", want, got);
}

Error checkFileDigest(const std::string& path, const std::string& want) {
  // With nothing recorded the file is not even opened, so success here does not prove that it
  // exists.
  if (want.empty()) return Error();
  auto got = platform::sha256File(path);
  if (!got.ok()) return wrap("failed to read file for checksum", got.error());
  return checkDigest(hexEncode(*got), want);
}

Result<std::string> streamWithDigest(storage::StreamDownloader& store, const std::string& key,
                                     const storage::StreamDownloader::Sink& sink) {
  platform::Sha256 hash;
  // The sink has consumed the data before the digest is known, so a caller can compare it only
  // afterwards and must be able to discard what the sink wrote.
  Error err = store.DownloadStream(key, [&](const char* data, size_t n) {
    hash.Update(data, n);
    return sink(data, n);
  });
  if (err) return err;
  return hexEncode(hash.Final());
}

bool isManifestPath(const std::string& key) {
  // Only snapshots/ID/manifest.json: deeper files of that name (the
  // system-state area's manifest) belong to a snapshot, they are not one.
  std::string cleaned = slashClean(key);
  constexpr std::string_view kTop = "snapshots/";
  constexpr std::string_view kName = "/manifest.json";
  if (!cleaned.starts_with(kTop) || !cleaned.ends_with(kName)) return false;
  // The two patterns may share their slash. "snapshots/manifest.json" passes both tests above, but
  // its 23 characters are fewer than 10 + 14, and the subtraction below would wrap around.
  if (cleaned.size() <= kTop.size() + kName.size()) return false;
  std::string_view id(cleaned.data() + kTop.size(), cleaned.size() - kTop.size() - kName.size());
  return id.find('/') == std::string_view::npos;
}

Json toJson(const SnapshotFile& f) {
  Json j;
  j["sourcePath"] = f.SourcePath;
  j["backupPath"] = f.BackupPath;
  j["size"] = f.Size;
  j["modTime"] = formatManifestTimeLocal(f.ModTime);
  if (!f.SHA256.empty()) j["sha256"] = f.SHA256;
  return j;
}

Json toJson(const Snapshot& s) {
  Json j;
  j["id"] = s.ID;
  j["timestamp"] = formatManifestTimeUTC(s.Timestamp);
  // No files is written as null rather than [], the same as writeManifest does; decodeManifest
  // reads both as an empty list.
  if (s.Files.empty()) {
    j["files"] = nullptr;
  } else {
    Json files = Json::array();
    for (const auto& f : s.Files) files.push_back(toJson(f));
    j["files"] = std::move(files);
  }
  j["size"] = s.Size;
  if (!s.BaseSnapshotID.empty()) j["baseSnapshotId"] = s.BaseSnapshotID;
  return j;
}

void writeManifest(std::ostream& out, const Snapshot& s) {
  // The text of dumpJson(toJson(s)) followed by a line break, with the
  // file entries encoded one at a time instead of as one tree.
  Json head;
  head["id"] = s.ID;
  head["timestamp"] = formatManifestTimeUTC(s.Timestamp);
  // Relies on dumpJson being compact with the brace as its last character. The open object is then
  // continued by hand with the files.
  std::string text = dumpJson(head);
  text.pop_back();  // the closing brace
  out << text << ",\"files\":";
  if (s.Files.empty()) {
    out << "null";
  } else {
    out << '[';
    for (size_t i = 0; i < s.Files.size(); ++i) {
      if (i > 0) out << ',';
      out << dumpJson(toJson(s.Files[i]));
    }
    out << ']';
  }
  Json tail;
  tail["size"] = s.Size;
  if (!s.BaseSnapshotID.empty()) tail["baseSnapshotId"] = s.BaseSnapshotID;
  text = dumpJson(tail);
  // Dropping the tail's opening brace joins its members to the open object, and its closing brace
  // ends the document, as in ...,"files":null,"size":0}.
  out << ',' << std::string_view(text).substr(1) << '\n';
}

std::string encodeManifest(const Snapshot& s) {
  std::ostringstream out;
  writeManifest(out, s);
  // Calling str() on an rvalue lets the stream hand over its buffer instead of copying the whole
  // manifest.
  return std::move(out).str();
}

namespace {

Error fieldError(const char* record, const char* key, const char* want) {
  return errorf("json: cannot unmarshal into field {}.{} of type {}", record, key, want);
}

// An absent or null key leaves `out` as it was, so the field keeps its default; a value of another
// type is an error. getInt and getTime follow the same rule.
Error getString(const Json& obj, const char* record, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (!it->is_string()) return fieldError(record, key, "string");
  out = it->get<std::string>();
  return Error();
}

// A snapshot ID names a folder of the store: one holding a NUL would mean one
// thing to the checks on its text and another to the file system. (A file's
// paths with a NUL fail that file alone, where it is restored or verified.)
Error getID(const Json& obj, const char* record, const char* key, std::string& out) {
  if (Error err = getString(obj, record, key, out)) return err;
  return checkPathText(fmt::format("{}.{}", record, key), out);
}

Error getInt(const Json& obj, const char* record, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  // A number written as 5.0 is a float to the parser and is refused, even though its value is
  // whole.
  if (!it->is_number_integer()) return fieldError(record, key, "int64");
  out = it->get<int64_t>();
  return Error();
}

Error getTime(const Json& obj, const char* record, const char* key, SysTime& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (!it->is_string()) return fieldError(record, key, "time");
  const auto text = it->get<std::string>();
  // This is the text the two formatters write for the zero time, so an unset time survives a round
  // trip. The three places must stay the same.
  if (text == "0001-01-01T00:00:00Z") {
    out = SysTime{};
    return Error();
  }
  auto t = parseRFC3339(text);
  if (!t.ok()) return t.error();
  out = *t;
  return Error();
}

// The optional "sha256" of a file entry: 64 hexadecimal digits, kept in
// lower case. Anything else is read as absent, so that an entry this
// version cannot check still restores.
std::string getDigest(const Json& obj) {
  auto it = obj.find("sha256");
  if (it == obj.end() || !it->is_string()) return {};
  std::string text = it->get<std::string>();
  if (text.size() != 64) return {};
  for (char c : text) {
    if (!isHexDigit(c)) return {};
  }
  return asciiLower(text);
}

}  // namespace

Result<Snapshot> decodeManifest(std::string_view text) {
  auto parsed = parseFirstJsonValue(text);
  if (!parsed.ok()) return parsed.error();
  const Json& doc = *parsed;
  Snapshot s;
  // A document that is just null decodes to an empty snapshot without an error.
  if (doc.is_null()) return s;
  if (!doc.is_object())
    return Error::New("json: cannot unmarshal non-object into value of type Snapshot");
  // All four getters run, left to right, while the list is built; the loop then reports the first
  // failure in that order.
  for (const auto& err :
       {getID(doc, "Snapshot", "id", s.ID), getTime(doc, "Snapshot", "timestamp", s.Timestamp),
        getInt(doc, "Snapshot", "size", s.Size),
        getID(doc, "Snapshot", "baseSnapshotId", s.BaseSnapshotID)}) {
    if (err) return err;
  }
  auto files = doc.find("files");
  if (files != doc.end() && !files->is_null()) {
    if (!files->is_array()) return fieldError("Snapshot", "files", "[]SnapshotFile");
    for (const auto& jf : *files) {
      SnapshotFile f;
      if (jf.is_null()) {
        // A null entry still takes a place, with default values, so the list keeps the length and
        // order of the document's array.
        s.Files.push_back(f);
        continue;
      }
      if (!jf.is_object()) return fieldError("Snapshot", "files", "SnapshotFile");
      for (const auto& err : {getString(jf, "SnapshotFile", "sourcePath", f.SourcePath),
                              getString(jf, "SnapshotFile", "backupPath", f.BackupPath),
                              getInt(jf, "SnapshotFile", "size", f.Size),
                              getTime(jf, "SnapshotFile", "modTime", f.ModTime)}) {
        if (err) return err;
      }
      f.SHA256 = getDigest(jf);
      s.Files.push_back(std::move(f));
    }
  }
  return s;
}

}  // namespace orvane::snapshot
