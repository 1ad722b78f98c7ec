// The per-file lists of restore and verification results ("failedFiles",
// "warnings"), which grow with the number of files that failed.
//
// One result is sent as one message, and a message too large for the pipe
// has its per-file lists left out, each replaced by its length under the
// list's name plus "Omitted" (app::fitResultToFrame). Once a result's lists
// hold more text than one message could ever carry, that is certain to
// happen, so the texts are dropped then and only the counts kept: memory
// stays bounded however many files fail, and the result that is sent is the
// one it would have been.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace orvane::snapshot {

// At least the largest message the pipe carries: lists whose JSON text
// exceeds it cannot be sent.
inline constexpr size_t kResultListBudget = size_t{16} << 20;

class ResultList {
 public:
  ResultList() = default;
  ResultList(std::initializer_list<std::string_view> items);  // NOLINT(google-explicit-constructor)

  void push_back(std::string_view text);
  // Every entry pushed, also those whose text was dropped.
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Whether the texts were dropped (see omit()).
  bool omitted() const { return omitted_; }
  // The bytes the entries take in a JSON array (each encoded, one
  // separator each).
  size_t jsonBytes() const { return jsonBytes_; }
  // Drops the texts and keeps only the count, from now on too.
  void omit();

  std::vector<std::string> items() const;
  // The entries as a JSON array (only meaningful while not omitted).
  Json toJson() const;

  bool operator==(const std::vector<std::string>& other) const { return items() == other; }
  friend std::ostream& operator<<(std::ostream& out, const ResultList& l);

 private:
  std::string arena_;  // each text after its 32-bit length
  size_t count_ = 0;
  size_t jsonBytes_ = 0;
  bool omitted_ = false;
};

// Drops the texts of every list when together they take more than
// kResultListBudget bytes of JSON: the result could no longer be sent with
// them. Returns whether they are (now or already) left out.
bool boundResultLists(std::initializer_list<ResultList*> lists);

// Adds the list to `j` under `name` as toJson does for a present list, or,
// once omitted, its count under `name` + "Omitted"; nothing when empty.
// The omitted counts go last, after every other member (call it after them).
void putResultList(Json& j, const char* name, const ResultList& list);

}  // namespace orvane::snapshot
