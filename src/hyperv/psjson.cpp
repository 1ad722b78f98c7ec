/*
 * Decoding helpers that copy members of a parsed object into typed outputs. text and integer find
 * their key through member and report a mismatch through fieldError, which names record and field;
 * typeError does the same for a whole value that has the wrong shape.
 */
#include "hyperv/psjson.h"

#include <limits>

#include "core/ascii.h"

namespace orvane::hyperv::psjson {

namespace {

std::string jsonKind(const Json& v) {
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  return v.type_name();
}

Error fieldError(const Json& v, const char* record, const char* key, const char* want) {
  return errorf("json: cannot unmarshal {} into field {}.{} of type {}", jsonKind(v), record, key,
                want);
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kWhite = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kWhite);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kWhite);
  return s.substr(b, e - b + 1);
}

// The result points into `obj`, so it is valid only while `obj` lives unchanged.
const Json* member(const Json& obj, const std::string& key) {
  auto it = obj.find(key);
  if (it != obj.end()) return &*it;
  const std::string want = asciiLower(key);
  // Slow path, tried when the exact name is absent: of two names that differ only in case, the
  // first in iteration order wins.
  for (const auto& [name, value] : obj.items()) {
    if (asciiLower(name) == want) return &value;
  }
  return nullptr;
}

Error text(const Json& obj, const char* record, const char* key, std::string& out) {
  const Json* v = member(obj, key);
  if (!v || v->is_null()) return Error();
  if (!v->is_string()) return fieldError(*v, record, key, "string");
  out = v->get<std::string>();
  return Error();
}

Error integer(const Json& obj, const char* record, const char* key, int64_t& out) {
  const Json* v = member(obj, key);
  if (!v || v->is_null()) return Error();
  // Tested before the signed case, since is_number_integer holds for unsigned values too:
  // 9223372036854775808 is one above the int64 maximum and would otherwise turn negative.
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return fieldError(*v, record, key, "int64");
    }
    out = static_cast<int64_t>(u);
    return Error();
  }
  // Floating-point numbers end here, even whole ones such as 2.0.
  if (!v->is_number_integer()) return fieldError(*v, record, key, "int64");
  out = v->get<int64_t>();
  return Error();
}

Error typeError(const Json& value, const std::string& type) {
  return errorf("json: cannot unmarshal {} into value of type {}", jsonKind(value), type);
}

}  // namespace orvane::hyperv::psjson
