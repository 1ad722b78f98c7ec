#include "core/json.h"

namespace orvane {

std::string dumpJson(const Json& value) {
  std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  // Strings are the only place these characters can occur in JSON text.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

Result<Json> parseJson(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return Error::New(e.what());
  }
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
    try {
      key = Json::parse(text.substr(key_start, i - key_start)).get<std::string>();
    } catch (const Json::exception& e) {
      return Error::New(e.what());
    }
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
