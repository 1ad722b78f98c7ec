#include "core/json.h"

#include <algorithm>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace orvane {

std::string dumpJson(const Json& value) {
  std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  // Strings are the only place these characters can occur in JSON text.
  auto escaped = [](char c) { return c == '<' || c == '>' || c == '&'; };
  auto next = [&](size_t from) {
    auto it = std::find_if(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), escaped);
    return static_cast<size_t>(it - text.begin());
  };
  size_t at = next(0);
  if (at == text.size()) return text;
  std::string out;
  out.reserve(text.size() + 16);
  size_t from = 0;
  for (; at < text.size(); at = next(from)) {
    out.append(text, from, at - from);
    switch (text[at]) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      default: out += "\\u0026"; break;
    }
    from = at + 1;
  }
  out.append(text, from, std::string::npos);
  return out;
}

namespace {

// Builds a document from parser events. nlohmann's own builder inserts each
// member of an insertion-ordered object with a scan of the members before
// it, which makes an object of n keys cost n^2; here larger objects get a
// hash index while they are built. The parser itself is iterative; the depth
// limit protects the code that later walks the document.
template <typename Doc>
class DocBuilder {
 public:
  using Int = typename Doc::number_integer_t;
  using Uint = typename Doc::number_unsigned_t;
  using Float = typename Doc::number_float_t;
  using Binary = typename Doc::binary_t;

  bool null() { return put(Doc(nullptr)); }
  bool boolean(bool v) { return put(Doc(v)); }
  bool number_integer(Int v) { return put(Doc(v)); }
  bool number_unsigned(Uint v) { return put(Doc(v)); }
  bool number_float(Float v, const std::string& /*text*/) { return put(Doc(v)); }
  bool string(std::string& v) { return put(Doc(std::move(v))); }
  bool binary(Binary& v) { return put(Doc(std::move(v))); }
  bool start_object(std::size_t /*n*/) { return open(Doc::object()); }
  bool key(std::string& k) {
    frames_.back().key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t /*n*/) { return open(Doc::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t /*pos*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  Doc& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  // Objects up to this size are searched by scanning for duplicates.
  static constexpr size_t kIndexFrom = 16;

  struct Frame {
    Doc value;
    std::string key;
    std::unordered_map<std::string, size_t> index;  // member name to position
  };

  bool open(Doc value) {
    if (frames_.size() >= kMaxJsonDepth) {
      error_ = fmt::format("json: nesting deeper than {} levels", kMaxJsonDepth);
      return false;
    }
    frames_.push_back({std::move(value), {}, {}});
    return true;
  }

  bool close() {
    Doc done = std::move(frames_.back().value);
    frames_.pop_back();
    return put(std::move(done));
  }

  bool put(Doc v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = frames_.back();
    if (f.value.is_array()) {
      f.value.template get_ref<typename Doc::array_t&>().push_back(std::move(v));
      return true;
    }
    auto& obj = f.value.template get_ref<typename Doc::object_t&>();
    if constexpr (std::is_same_v<Doc, Json>) {
      // Insertion-ordered: a vector of pairs.
      auto found = obj.end();
      if (f.index.empty() && obj.size() < kIndexFrom) {
        found = std::find_if(obj.begin(), obj.end(),
                             [&](const auto& member) { return member.first == f.key; });
      } else {
        if (f.index.empty()) {
          size_t i = 0;
          for (const auto& member : obj) f.index.emplace(member.first, i++);
        }
        auto it = f.index.find(f.key);
        if (it != f.index.end()) found = obj.begin() + static_cast<std::ptrdiff_t>(it->second);
      }
      if (found != obj.end()) {
        found->second = std::move(v);
      } else {
        if (!f.index.empty()) f.index.emplace(f.key, obj.size());
        obj.emplace_back(std::move(f.key), std::move(v));
      }
    } else {
      obj[std::move(f.key)] = std::move(v);
    }
    return true;
  }

  Doc root_;
  std::vector<Frame> frames_;
  std::string error_;
};

template <typename Doc>
Result<Doc> parseDocument(std::string_view text, bool strict = true) {
  DocBuilder<Doc> builder;
  bool ok = false;
  try {
    ok = Doc::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                        strict);
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
  if (!ok) return Error::New(builder.error().empty() ? "json: parse failed" : builder.error());
  return std::move(builder.root());
}

}  // namespace

Result<Json> parseJson(std::string_view text) { return parseDocument<Json>(text); }

Result<Json> parseFirstJsonValue(std::string_view text) { return parseDocument<Json>(text, false); }

Result<nlohmann::json> parseSortedJson(std::string_view text) {
  return parseDocument<nlohmann::json>(text);
}

namespace {

bool isWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void skipWs(std::string_view t, size_t& i) {
  while (i < t.size() && isWs(t[i])) ++i;
}

// Skips a string starting at t[i] == '"'; returns false when unterminated.
bool skipString(std::string_view t, size_t& i) {
  ++i;
  while (i < t.size()) {
    char c = t[i++];
    if (c == '\\') {
      ++i;
    } else if (c == '"') {
      return true;
    }
  }
  return false;
}

// Skips one value (the document has been validated before).
bool skipValue(std::string_view t, size_t& i) {
  if (i >= t.size()) return false;
  char c = t[i];
  if (c == '"') return skipString(t, i);
  if (c == '{' || c == '[') {
    int depth = 0;
    while (i < t.size()) {
      char d = t[i];
      if (d == '"') {
        if (!skipString(t, i)) return false;
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if (d == '}' || d == ']') {
        --depth;
        if (depth == 0) {
          ++i;
          return true;
        }
      }
      ++i;
    }
    return false;
  }
  while (i < t.size() && !isWs(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
  return true;
}

}  // namespace

Result<std::map<std::string, std::string_view>> rawObjectMembers(std::string_view text) {
  auto doc = parseJson(text);
  if (!doc.ok()) return doc.error();
  if (!doc->is_object()) return Error::New("json: value is not an object");
  std::map<std::string, std::string_view> out;
  size_t i = 0;
  skipWs(text, i);
  // The parser tolerates a leading byte order mark; the scan below does not.
  if (i >= text.size() || text[i] != '{') return Error::New("json: value is not an object");
  ++i;
  for (;;) {
    skipWs(text, i);
    if (i >= text.size() || text[i] == '}') break;
    size_t key_start = i;
    if (!skipString(text, i)) return Error::New("json: bad member name");
    std::string key;
    auto name = parseJson(text.substr(key_start, i - key_start));
    if (!name.ok()) return name.error();
    if (!name->is_string()) return Error::New("json: bad member name");
    key = name->get<std::string>();
    skipWs(text, i);
    ++i;  // ':'
    skipWs(text, i);
    size_t value_start = i;
    if (!skipValue(text, i)) return Error::New("json: bad member value");
    out[key] = text.substr(value_start, i - value_start);
    skipWs(text, i);
    if (i < text.size() && text[i] == ',') ++i;
  }
  return out;
}

}  // namespace orvane
