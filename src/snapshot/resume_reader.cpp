/*
 * Streams a resume state through an event handler that tracks nesting depth and the current
 * top-level member instead of building a document. The first pass records the kind of each known
 * member, and finish() turns these into a header, an error and the number of the "completedFiles"
 * member that counts. If there is one, a second pass with a fresh handler opens the file again and
 * passes on just that member's entries. Syntax errors stop a pass at once, while type errors wait
 * for finish(), because a later duplicate may still replace the faulty member.
 */
#include "snapshot/resume_reader.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <vector>

#include "core/json.h"
#include "platform/fspath.h"
#include "snapshot/fileops.h"

namespace orvane::snapshot {

namespace {

Error fieldError(const char* key, const char* want) {
  return errorf("json: cannot unmarshal into field ResumeState.{} of type {}", key, want);
}

// Parser events of a resume state. The first pass checks types and notes
// which "completedFiles" member is the last; the second (with `entry`) hands
// over that member's entries.
class Handler {
 public:
  using Int = nlohmann::json::number_integer_t;
  using Uint = nlohmann::json::number_unsigned_t;
  using Float = nlohmann::json::number_float_t;
  using Binary = nlohmann::json::binary_t;

  // The checking pass gives a null `entry`, which keeps emitting() false. The handler stores only
  // the pointer, so the callback must outlive it.
  Handler(int64_t emitMember, const std::function<void(std::string_view, bool)>* entry)
      : emitMember_(emitMember), entry_(entry) {}

  bool null() { return scalar(Kind::Null); }
  bool boolean(bool v) {
    if (depth_ == 2 && inCompleted() && emitting()) (*entry_)(entryKey_, v);
    return scalar(Kind::Bool);
  }
  bool number_integer(Int v) {
    number_ = v;
    return scalar(Kind::Int);
  }
  bool number_unsigned(Uint v) {
    number_ = static_cast<int64_t>(v);
    return scalar(Kind::Int);
  }
  bool number_float(Float /*v*/, const std::string& /*text*/) { return scalar(Kind::Other); }
  bool string(std::string& v) {
    // Only the ID's text is kept; setMember() takes it when scalar() runs just below.
    if (depth_ == 1 && member_ == Member::SnapshotID) text_ = std::move(v);
    return scalar(Kind::String);
  }
  bool binary(Binary& /*v*/) { return scalar(Kind::Other); }
  bool key(std::string& k) {
    if (depth_ == 1) {
      member_ = k == "snapshotId"       ? Member::SnapshotID
                : k == "completedFiles" ? Member::Completed
                : k == "bytesRestored"  ? Member::Bytes
                                        : Member::Other;
      // Duplicates are numbered from 1 in file order, and both passes count alike, so the number
      // found in the first picks the same member in the second.
      if (member_ == Member::Completed) ++completedSeen_;
    } else if (depth_ == 2 && inCompleted() && emitting()) {
      entryKey_ = std::move(k);
    }
    return true;
  }
  bool start_object(std::size_t /*n*/) { return open(Kind::Object); }
  bool end_object() { return close(); }
  bool start_array(std::size_t /*n*/) { return open(Kind::Other); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t /*pos*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& e) {
    if (!error_) error_ = Error::New(e.what());
    return false;
  }

  const Error& error() const { return error_; }

  // After a clean first pass: the header, or the decoding error; `member`
  // receives which "completedFiles" member to hand over (0: none).
  Error finish(ResumeHeader& header, int64_t& member) const {
    member = 0;
    // A document that is just null counts as an empty state: the header keeps its defaults and no
    // entries follow.
    if (top_ == Kind::Null) return Error();
    if (top_ != Kind::Object) {
      return Error::New("json: cannot unmarshal non-object into value of type ResumeState");
    }
    if (id_ == Kind::String) {
      header.SnapshotID = idText_;
    } else if (id_ != Kind::Absent && id_ != Kind::Null) {
      return fieldError("snapshotId", "string");
    }
    if (completed_ == Kind::Object) {
      if (completedBad_) return fieldError("completedFiles", "bool");
      // With {"completedFiles":{"a":1},"completedFiles":{"b":true}} the second member clears the
      // bad mark left by the first, `member` becomes 2, and only "b" is handed over.
      member = completedSeen_;
    } else if (completed_ != Kind::Absent && completed_ != Kind::Null) {
      return fieldError("completedFiles", "map[string]bool");
    }
    if (bytes_ == Kind::Int) {
      header.BytesRestored = bytesValue_;
    } else if (bytes_ != Kind::Absent && bytes_ != Kind::Null) {
      return fieldError("bytesRestored", "int64");
    }
    return Error();
  }

 private:
  enum class Kind { Absent, Null, Bool, Int, String, Object, Other };
  enum class Member { SnapshotID, Completed, Bytes, Other };

  bool inCompleted() const { return member_ == Member::Completed; }
  bool emitting() const { return entry_ != nullptr && completedSeen_ == emitMember_; }

  // A value at the current depth: the document, a top-level member or an
  // entry of "completedFiles".
  bool scalar(Kind k) {
    if (depth_ == 0) {
      top_ = k;
    } else if (depth_ == 1) {
      setMember(k);
    } else if (depth_ == 2 && inCompleted() && k != Kind::Bool) {
      // Even null is refused as an entry. The mark does not stop the parse, since a later
      // "completedFiles" may clear it.
      completedBad_ = true;
    }
    return true;
  }

  void setMember(Kind k) {
    switch (member_) {
      case Member::SnapshotID:
        id_ = k;
        idText_ = k == Kind::String ? std::move(text_) : std::string();
        break;
      case Member::Completed:
        completed_ = k;
        completedBad_ = false;  // a later member replaces an earlier one
        break;
      case Member::Bytes:
        bytes_ = k;
        // Copied whatever the kind, but finish() reads it only when the kind is Int.
        bytesValue_ = number_;
        break;
      case Member::Other: break;
    }
  }

  bool open(Kind k) {
    // Returning false ends the parse, and parsePass() then reports the error stored here.
    if (depth_ >= kMaxJsonDepth) {
      error_ = errorf("json: nesting deeper than {} levels", kMaxJsonDepth);
      return false;
    }
    if (depth_ == 0) {
      top_ = k;
    } else if (depth_ == 1) {
      setMember(k);
    } else if (depth_ == 2 && inCompleted()) {
      completedBad_ = true;
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  const int64_t emitMember_;
  const std::function<void(std::string_view, bool)>* entry_;
  // Containers now open: 0 is the document itself, 1 the members of the top object, 2 the entries
  // of a member. Values nested deeper are not looked at, as their container was already judged.
  size_t depth_ = 0;
  Member member_ = Member::Other;
  int64_t completedSeen_ = 0;
  std::string entryKey_;
  std::string text_;
  int64_t number_ = 0;

  Kind top_ = Kind::Absent;
  Kind id_ = Kind::Absent;
  std::string idText_;
  Kind completed_ = Kind::Absent;
  bool completedBad_ = false;
  Kind bytes_ = Kind::Absent;
  int64_t bytesValue_ = 0;
  Error error_;
};

// One pass over the file; a read failure is told apart from a decoding one.
Error parsePass(const std::string& path, Handler& handler, bool& readFailed) {
  readFailed = false;
  std::vector<char> buffer(size_t{256} * 1024);
  std::ifstream in;
  // The buffer is set before open(), since some standard libraries ignore it afterwards, and is
  // declared before the stream so that it outlives it.
  in.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  errno = 0;
  in.open(platform::fsPath(path), std::ios::binary);
  if (!in.is_open()) {
    readFailed = true;
    return fileops::streamError("open", path);
  }
  bool ok = false;
  try {
    // The final `true` makes the parser reject anything but whitespace after the document.
    ok = nlohmann::json::sax_parse(std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>(), &handler,
                                   nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    // Exceptions thrown by the entry callback also end up here and become decoding errors.
    return Error::New(e.what());
  }
  // Checked before `ok`, because a failed read looks to the parser like an early end of input and
  // would otherwise be reported as malformed JSON.
  if (in.bad()) {
    readFailed = true;
    return fileops::streamError("read", path);
  }
  if (!ok) return handler.error() ? handler.error() : Error::New("json: parse failed");
  return Error();
}

}  // namespace

// `header` is assigned only on success. If the second pass fails, some entries may already have
// been handed over, so a caller must discard them on error.
Error readResumeStateFile(const std::string& path, ResumeHeader& header,
                          const std::function<void(std::string_view key, bool done)>& entry) {
  bool readFailed = false;
  Handler check(0, nullptr);
  if (Error e = parsePass(path, check, readFailed)) {
    return wrap(readFailed ? "read resume state" : "decode resume state", e);
  }
  int64_t member = 0;
  ResumeHeader got;
  if (Error e = check.finish(got, member)) return wrap("decode resume state", e);
  // Without a "completedFiles" object, as in {}, the file is read only once.
  if (member > 0) {
    Handler emit(member, &entry);
    if (Error e = parsePass(path, emit, readFailed)) {
      return wrap(readFailed ? "read resume state" : "decode resume state", e);
    }
  }
  header = std::move(got);
  return Error();
}

}  // namespace orvane::snapshot
