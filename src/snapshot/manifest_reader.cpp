/*
 * Decodes a snapshot manifest from parser events instead of a document tree, so memory does not
 * grow with the number of files. ManifestFile::Open makes a first pass that checks the document,
 * counts its entries and notes which "files" member is the valid one. forEach then parses the same
 * file again and hands that member's entries to a callback, so the file must stay unchanged
 * between the two. The Handler serves both passes, and decodeManifestStreamed joins them over a
 * temporary file to build a whole Snapshot.
 */
#include "snapshot/manifest_reader.h"

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <vector>

#include "core/ascii.h"
#include "core/json.h"
#include "core/names.h"
#include "platform/fspath.h"
#include "platform/platform.h"
#include "snapshot/fileops.h"

namespace orvane::snapshot {

namespace manifest_sax {

// One member's value as far as decoding cares: its kind, and its text or
// number where it has one. A later duplicate of a member replaces it.
struct Value {
  // Other covers booleans, floats, arrays and objects: the member is present, but no field accepts
  // it.
  enum class Kind { Absent, Null, String, Int, Other };
  Kind kind = Kind::Absent;
  std::string text;
  int64_t number = 0;

  // `number` keeps its old value, which does no harm because it is read only for Int, and Int is
  // set together with a new number.
  void set(Kind k) {
    kind = k;
    text.clear();
  }
  bool unset() const { return kind == Kind::Absent || kind == Kind::Null; }
};

Error fieldError(const char* record, const char* key, const char* want) {
  return errorf("json: cannot unmarshal into field {}.{} of type {}", record, key, want);
}

// An absent or null member is no error and leaves `out` as it was, so the caller's default stands.
// takeInt and takeTime do the same.
Error takeString(const Value& v, const char* record, const char* key, std::string& out) {
  if (v.unset()) return Error();
  if (v.kind != Value::Kind::String) return fieldError(record, key, "string");
  out = v.text;
  return Error();
}

// The path check also runs when the member is absent, on the text `out` already holds.
Error takeID(const Value& v, const char* record, const char* key, std::string& out) {
  if (Error err = takeString(v, record, key, out)) return err;
  return checkPathText(fmt::format("{}.{}", record, key), out);
}

Error takeInt(const Value& v, const char* record, const char* key, int64_t& out) {
  if (v.unset()) return Error();
  if (v.kind != Value::Kind::Int) return fieldError(record, key, "int64");
  out = v.number;
  return Error();
}

Error takeTime(const Value& v, const char* record, const char* key, SysTime& out) {
  if (v.unset()) return Error();
  if (v.kind != Value::Kind::String) return fieldError(record, key, "time");
  // The year-1 time stands for "no time" and becomes the default SysTime before parseRFC3339 sees
  // it.
  if (v.text == "0001-01-01T00:00:00Z") {
    out = SysTime{};
    return Error();
  }
  auto t = parseRFC3339(v.text);
  if (!t.ok()) return t.error();
  out = *t;
  return Error();
}

// 64 hexadecimal digits, kept in lower case; anything else reads as absent.
std::string takeDigest(const Value& v) {
  // Unlike the other fields, a malformed digest never fails the document; the entry just has none.
  if (v.kind != Value::Kind::String || v.text.size() != 64) return {};
  for (char c : v.text) {
    if (!isHexDigit(c)) return {};
  }
  return asciiLower(v.text);
}

// Follows the parser's events through the document, remembering only the
// members decoding reads. Entries of the counted "files" member are checked
// as they close and, when delivering, handed on.
class Handler {
 public:
  using Int = Json::number_integer_t;
  using Uint = Json::number_unsigned_t;
  using Float = Json::number_float_t;

  // `deliverMember`: the ordinal (from 1) of the "files" member whose entries
  // go to `deliver`; 0 while checking.
  Handler(int64_t deliverMember, const std::function<Error(SnapshotFile&&)>* deliver)
      : deliverMember_(deliverMember), deliver_(deliver) {}

  bool null() { return scalar(Value::Kind::Null); }
  bool boolean(bool /*v*/) { return scalar(Value::Kind::Other); }
  bool number_integer(Int v) { return number(v); }
  bool number_unsigned(Uint v) { return number(static_cast<int64_t>(v)); }
  bool number_float(Float /*v*/, const std::string& /*text*/) { return scalar(Value::Kind::Other); }
  bool string(std::string& v) {
    Value* slot = slotFor();
    if (slot) {
      // The parser lets a handler move its string away, which saves a copy for each remembered
      // text.
      slot->set(Value::Kind::String);
      slot->text = std::move(v);
      return true;
    }
    return scalar(Value::Kind::String);
  }
  bool binary(Json::binary_t& /*v*/) { return scalar(Value::Kind::Other); }
  bool key(std::string& k) {
    // Keys inside ignored containers are not kept. Entry keys overwrite "files" here, which is
    // fine because while the Files array is open its role, not the key, decides what a value
    // means.
    if (roles_.back() == Role::Top || roles_.back() == Role::Entry) key_ = std::move(k);
    return true;
  }
  bool start_object(std::size_t /*n*/) { return open(true); }
  bool end_object() { return close(); }
  bool start_array(std::size_t /*n*/) { return open(false); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t /*pos*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& e) {
    error_ = Error::New(e.what());
    return false;
  }

  // After a successful parse: the outcome for the document.
  Error finish(ManifestHeader& h, int64_t& filesMember) const {
    // A document that is just null succeeds with an empty header. `filesMember` is left untouched,
    // and forEach does not need it because the count is 0.
    if (rootKind_ == Value::Kind::Null) {
      h = ManifestHeader{};
      return Error();
    }
    if (rootKind_ != Value::Kind::Other) {
      return Error::New("json: cannot unmarshal non-object into value of type Snapshot");
    }
    // The list is built before the loop starts, so all four members are decoded even if the first
    // fails; on an error `h` may be partly filled. The first error in this order is reported,
    // ahead of any problem in "files".
    for (const auto& err : {takeID(id_, "Snapshot", "id", h.ID),
                            takeTime(timestamp_, "Snapshot", "timestamp", h.Timestamp),
                            takeInt(size_, "Snapshot", "size", h.Size),
                            takeID(base_, "Snapshot", "baseSnapshotId", h.BaseSnapshotID)}) {
      if (err) return err;
    }
    if (filesKind_ == Value::Kind::Other) return fieldError("Snapshot", "files", "[]SnapshotFile");
    if (filesErr_) return filesErr_;
    // An absent or null "files" counts as an empty list.
    h.FileCount = filesKind_ == Value::Kind::String ? fileCount_ : 0;
    filesMember = filesMembers_;
    return Error();
  }

  // A parse stopped by this handler: why.
  const Error& error() const { return error_; }

 private:
  // The meaning of each open container: Top is the root object, Files the counted array, Entry an
  // object directly in it. The rest is Ignored, and so is whatever it contains, so in
  // `{"id":"a","x":{"id":"b"}}` the ID stays "a".
  enum class Role : uint8_t { Top, Files, Entry, Ignored };

  bool number(int64_t v) {
    if (Value* slot = slotFor()) {
      slot->set(Value::Kind::Int);
      slot->number = v;
      return true;
    }
    return scalar(Value::Kind::Int);
  }

  // The remembered value a scalar or container at the current position
  // sets, if any.
  Value* slotFor() {
    if (roles_.empty()) return nullptr;
    if (roles_.back() == Role::Top) {
      if (key_ == "id") return &id_;
      if (key_ == "timestamp") return &timestamp_;
      if (key_ == "size") return &size_;
      if (key_ == "baseSnapshotId") return &base_;
      return nullptr;
    }
    if (roles_.back() == Role::Entry) {
      if (key_ == "sourcePath") return &entry_[0];
      if (key_ == "backupPath") return &entry_[1];
      if (key_ == "size") return &entry_[2];
      if (key_ == "modTime") return &entry_[3];
      if (key_ == "sha256") return &entry_[4];
    }
    return nullptr;
  }

  bool scalar(Value::Kind kind) {
    if (roles_.empty()) {
      // Int stands for every scalar root but null; finish rejects it.
      rootKind_ = kind == Value::Kind::Null ? Value::Kind::Null : Value::Kind::Int;
      return true;
    }
    if (Value* slot = slotFor()) {
      slot->set(kind);
      return true;
    }
    if (roles_.back() == Role::Top && key_ == "files") {
      startFiles(kind == Value::Kind::Null ? Value::Kind::Null : Value::Kind::Other);
      return true;
    }
    if (roles_.back() == Role::Files) {
      // A null entry is valid and counts as a file with default fields. Another scalar is not
      // counted, but records an error that makes Open fail.
      if (kind == Value::Kind::Null) return entryDone(true);
      entryWrongType();
    }
    return true;
  }

  void startFiles(Value::Kind kind) {
    // The last "files" member wins, so each new one discards the count and error of those before.
    // For `"files":[{},{}],"files":[{}]` this ends with filesMembers_ 2 and fileCount_ 1, and the
    // second pass delivers only from member 2.
    ++filesMembers_;
    filesKind_ = kind;  // String stands for an array here
    fileCount_ = 0;
    filesErr_ = Error();
  }

  void entryWrongType() {
    // The first error in the list is the one reported.
    if (!filesErr_) filesErr_ = fieldError("Snapshot", "files", "SnapshotFile");
  }

  bool open(bool object) {
    // roles_ holds one role per open container, so its size is the current depth. The test comes
    // before the push, so kMaxJsonDepth levels are accepted and one more stops the parse.
    if (roles_.size() >= kMaxJsonDepth) {
      error_ = errorf("json: nesting deeper than {} levels", kMaxJsonDepth);
      return false;
    }
    Role role = Role::Ignored;
    if (roles_.empty()) {
      if (object) role = Role::Top;
      rootKind_ = Value::Kind::Int;  // anything but null
      if (object) rootKind_ = Value::Kind::Other;
    } else if (Value* slot = slotFor()) {
      // A container where a text or number belongs, such as `"id":{}`, is marked Other so that
      // finish or entryDone reports the type. Its contents are skipped, as the role stays Ignored.
      slot->set(Value::Kind::Other);
    } else if (roles_.back() == Role::Top && key_ == "files") {
      startFiles(object ? Value::Kind::Other : Value::Kind::String);
      if (!object) role = Role::Files;
    } else if (roles_.back() == Role::Files) {
      if (object) {
        role = Role::Entry;
        // The five slots are reused for every entry; without this reset, a member missing here
        // would take the previous entry's value.
        for (auto& v : entry_) v.set(Value::Kind::Absent);
      } else {
        entryWrongType();
      }
    }
    roles_.push_back(role);
    return true;
  }

  bool close() {
    Role role = roles_.back();
    roles_.pop_back();
    if (role == Role::Entry) return entryDone(false);
    return true;
  }

  // An entry of the files list ended (`null`: it was null).
  bool entryDone(bool null) {
    ++fileCount_;
    const bool delivering = deliver_ != nullptr && filesMembers_ == deliverMember_;
    // While checking, a null entry has nothing to decode, and after a first error further entries
    // are only counted.
    if (!delivering && (filesErr_ || null)) return true;
    SnapshotFile f;
    if (!null) {
      for (const auto& err : {takeString(entry_[0], "SnapshotFile", "sourcePath", f.SourcePath),
                              takeString(entry_[1], "SnapshotFile", "backupPath", f.BackupPath),
                              takeInt(entry_[2], "SnapshotFile", "size", f.Size),
                              takeTime(entry_[3], "SnapshotFile", "modTime", f.ModTime)}) {
        if (err) {
          if (!filesErr_) filesErr_ = err;
          break;
        }
      }
      f.SHA256 = takeDigest(entry_[4]);
    }
    if (!delivering) return true;
    // Returning false stops the parser at once, and parseFile passes the callback's own error on
    // to the caller of forEach.
    if (Error err = (*deliver_)(std::move(f))) {
      error_ = err;
      return false;
    }
    return true;
  }

  const int64_t deliverMember_;
  // Borrowed, not copied: the function must outlive the handler. Null while checking.
  const std::function<Error(SnapshotFile&&)>* deliver_;

  std::vector<Role> roles_;
  std::string key_;
  // Root: Absent before it, Null, Other for an object, Int for anything else.
  Value::Kind rootKind_ = Value::Kind::Absent;
  Value id_, timestamp_, size_, base_;
  Value::Kind filesKind_ = Value::Kind::Absent;
  int64_t filesMembers_ = 0;
  int64_t fileCount_ = 0;
  Error filesErr_;
  Value entry_[5];
  Error error_;
};

// Runs `handler` over the file's first JSON value.
Error parseFile(const std::string& path, Handler& handler) {
  // Declared before the stream, so it is destroyed after it; the stream reads through this memory
  // until its end.
  std::vector<char> buffer(size_t{256} * 1024);
  std::ifstream in;
  // Must come before the open, since libstdc++ ignores a buffer set on a file that is already
  // open.
  in.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  // Cleared so that a value found after a failed open does not stem from an earlier call.
  errno = 0;
  in.open(platform::fsPath(path), std::ios::binary);
  if (!in.is_open()) return fileops::streamError("open", path);
  bool ok = false;
  try {
    // The final false turns off the check for the end of input, so text after the first value is
    // not an error.
    ok = Json::sax_parse(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(),
                         &handler, nlohmann::json::input_format_t::json, false);
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
  if (in.bad()) return fileops::streamError("read", path);
  // The handler's error is a syntax error, the depth limit or a failed delivery.
  if (!ok) return handler.error() ? handler.error() : Error::New("json: parse failed");
  return Error();
}

}  // namespace manifest_sax

// The handler gets member 0 and no callback, so entries are checked and counted but none is kept.
// The result holds only the path, the header and the member's ordinal.
Result<ManifestFile> ManifestFile::Open(const std::string& path) {
  manifest_sax::Handler handler(0, nullptr);
  if (Error err = manifest_sax::parseFile(path, handler)) return err;
  ManifestFile out;
  out.path_ = path;
  if (Error err = handler.finish(out.header_, out.filesMember_)) return err;
  return out;
}

Error ManifestFile::forEach(const std::function<Error(SnapshotFile&&)>& fn) const {
  // No second read for an empty list. Otherwise each call parses the file from its start.
  if (header_.FileCount == 0) return Error();
  manifest_sax::Handler handler(filesMember_, &fn);
  return manifest_sax::parseFile(path_, handler);
}

Result<Snapshot> decodeManifestStreamed(std::string_view text) {
  std::string path = fileops::utf8(
      platform::uniqueTempName(platform::fsPath(fileops::tempDir()), "manifest-stream-*.json"));
  // Set up before the file is written, so that every return below, errors included, removes it.
  struct Remover {
    std::string path;
    ~Remover() { fileops::removeQuietly(path); }
  } remover{path};
  {
    std::ofstream out(platform::fsPath(path), std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing writes out what is still buffered, so a full disk may show only now; the state is
    // tested after it.
    out.close();
    if (!out) return fileops::streamError("write", path);
  }
  auto file = ManifestFile::Open(path);
  if (!file.ok()) return file.error();
  Snapshot s;
  const ManifestHeader& h = file->header();
  s.ID = h.ID;
  s.Timestamp = h.Timestamp;
  s.Size = h.Size;
  s.BaseSnapshotID = h.BaseSnapshotID;
  // The count comes from entries actually parsed, not from a number stated in the document, so it
  // cannot exceed what `text` holds.
  s.Files.reserve(static_cast<size_t>(h.FileCount));
  if (Error err = file->forEach([&](SnapshotFile&& f) {
        s.Files.push_back(std::move(f));
        return Error();
      })) {
    return err;
  }
  return s;
}

}  // namespace orvane::snapshot
