#include "core/names.h"

#include "core/quote.h"

namespace orvane {

Error checkPathText(std::string_view what, std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return errorf("{} holds a NUL character", what);
  }
  return {};
}

Error validateSnapshotID(std::string_view id) {
  bool bad = id.empty() || id == "." || id == "..";
  for (char c : id) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '/' || c == '\\') bad = true;
  }
  if (bad) return errorf("invalid snapshot ID {}", quote(id));
  return {};
}

}  // namespace orvane
