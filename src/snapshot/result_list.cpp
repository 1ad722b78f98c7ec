/*
 * Keeps per-file texts packed in one buffer with a running total of their JSON size, so a result's
 * lists can be weighed together and all reduced to bare counts without encoding them again.
 */
#include "snapshot/result_list.h"

#include <cstring>

namespace orvane::snapshot {

ResultList::ResultList(std::initializer_list<std::string_view> items) {
  for (std::string_view t : items) push_back(t);
}

void ResultList::push_back(std::string_view text) {
  ++count_;
  if (omitted_) return;
  // Pushing "a" and then "b" adds 3 and 4 bytes (the second with its comma), so 7; the array's
  // brackets are not counted.
  jsonBytes_ += dumpJson(Json(text)).size() + (count_ > 1 ? 1 : 0);
  auto len = static_cast<uint32_t>(text.size());
  arena_.append(reinterpret_cast<const char*>(&len), sizeof len);
  arena_.append(text);
}

void ResultList::omit() {
  omitted_ = true;
  // Swapping with a temporary gives the memory back, whereas clear() may keep the capacity.
  std::string().swap(arena_);
  jsonBytes_ = 0;
}

std::vector<std::string> ResultList::items() const {
  std::vector<std::string> out;
  for (size_t at = 0; at < arena_.size();) {
    uint32_t len = 0;
    std::memcpy(&len, arena_.data() + at, sizeof len);
    at += sizeof len;
    out.emplace_back(arena_, at, len);
    at += len;
  }
  return out;
}

Json ResultList::toJson() const {
  Json j = Json::array();
  for (auto& s : items()) j.push_back(std::move(s));
  return j;
}

std::ostream& operator<<(std::ostream& out, const ResultList& l) {
  out << dumpJson(l.toJson());
  if (l.omitted()) out << " (" << l.size() << " omitted)";
  return out;
}

bool boundResultLists(std::initializer_list<ResultList*> lists) {
  size_t bytes = 0;
  bool omitted = false;
  for (const ResultList* l : lists) {
    bytes += l->jsonBytes();
    omitted = omitted || l->omitted();
  }
  // One list already omitted drops the others too; a total of exactly the budget still keeps the
  // texts.
  if (!omitted && bytes <= kResultListBudget) return false;
  for (ResultList* l : lists) l->omit();
  return true;
}

void putResultList(Json& j, const char* name, const ResultList& list) {
  if (list.empty()) return;
  if (list.omitted()) {
    j[std::string(name) + "Omitted"] = list.size();
  } else {
    j[name] = list.toJson();
  }
}

}  // namespace orvane::snapshot
