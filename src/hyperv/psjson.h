// Reading the JSON that ConvertTo-Json prints into records keyed by
// PowerShell's property names. A lone object stands for a list of one (that
// is how PowerShell prints a single result), null for nothing, and a member
// of another JSON type than the record's field fails the whole read.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace orvane::hyperv::psjson {

// `s` without white space at either end.
std::string_view trimSpace(std::string_view s);

// The member `key` of `obj` (exact name first, then ignoring case), or
// nullptr.
const Json* member(const Json& obj, const std::string& key);

// An absent or null member leaves `out` unchanged; another JSON type than
// text (or an integer in int64 range) is an error naming record and key.
Error text(const Json& obj, const char* record, const char* key, std::string& out);
Error integer(const Json& obj, const char* record, const char* key, int64_t& out);

// "json: cannot unmarshal <JSON type> into value of type <type>".
Error typeError(const Json& value, const std::string& type);

// Reads `doc` as a list of records, each decoded by `one` from an object
// (null elements stay zero records); a null document is an empty list.
template <typename T>
Result<std::vector<T>> readArray(const Json& doc, const char* record,
                                 const std::function<Error(const Json&, T&)>& one) {
  std::vector<T> out;
  if (doc.is_null()) return out;
  if (!doc.is_array()) return typeError(doc, std::string("[]") + record);
  for (const auto& item : doc) {
    T rec{};
    if (!item.is_null()) {
      if (!item.is_object()) return typeError(item, record);
      if (Error e = one(item, rec)) return e;
    }
    out.push_back(std::move(rec));
  }
  return out;
}

// Reads `doc` as one record (null: a zero record).
template <typename T>
Result<T> readObject(const Json& doc, const char* record,
                     const std::function<Error(const Json&, T&)>& one) {
  T rec{};
  if (doc.is_null()) return rec;
  if (!doc.is_object()) return typeError(doc, record);
  if (Error e = one(doc, rec)) return e;
  return rec;
}

// The array reading, else the single-object reading as a list of one; when
// both fail, both errors (the array's first).
template <typename T>
struct ListRead {
  std::vector<T> items;
  Error arrayErr;
  Error objectErr;
  bool ok() const { return !arrayErr || !objectErr; }
};
template <typename T>
ListRead<T> readList(const Json& doc, const char* record,
                     const std::function<Error(const Json&, T&)>& one) {
  ListRead<T> r;
  auto many = readArray<T>(doc, record, one);
  if (many.ok()) {
    r.items = std::move(*many);
    return r;
  }
  r.arrayErr = many.error();
  auto single = readObject<T>(doc, record, one);
  if (single.ok()) {
    r.items.push_back(std::move(*single));
    return r;
  }
  r.objectErr = single.error();
  return r;
}

}  // namespace orvane::hyperv::psjson
