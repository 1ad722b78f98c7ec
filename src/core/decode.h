// Strict decoding of JSON objects into records: the exact text of each
// member stays available (for raw embedded values), `null` leaves a field at
// its zero value, and a member of the wrong JSON type is an error naming the
// record and the key. Unknown members are ignored.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace orvane {

class ObjectDecoder {
 public:
  // `record` names the target in messages ("BackupCommandRequest"). The
  // literal null decodes as an object without members.
  static Result<ObjectDecoder> Parse(std::string_view text, std::string record);

  // Each returns an error when the member exists, is not null and has the
  // wrong type or range; an absent or null member leaves `out` unchanged.
  Error String(const std::string& key, std::string& out) const;
  Error Bool(const std::string& key, bool& out) const;
  Error Int64(const std::string& key, int64_t& out) const;
  Error Uint64(const std::string& key, uint64_t& out) const;
  Error Uint32(const std::string& key, uint32_t& out) const;
  Error StringList(const std::string& key, std::vector<std::string>& out) const;
  // The member's exact text; absent leaves `out` empty.
  Error Raw(const std::string& key, std::string& out) const;

  bool Has(const std::string& key) const;

 private:
  // Exact name first, then a case-insensitive match.
  const std::string_view* find(const std::string& key) const;
  Error typeError(const std::string& key, std::string_view raw, const char* want) const;

  std::string record_;
  std::shared_ptr<const std::string> text_;  // owns the bytes `members_` points into
  std::map<std::string, std::string_view> members_;
};

}  // namespace orvane
