#include "core/localpath.h"

#include "core/winpath.h"

namespace orvane {

std::string slashClean(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // skipped
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string slashJoin(const std::vector<std::string_view>& elems) {
  std::string joined;
  for (auto e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  return joined.empty() ? "" : slashClean(joined);
}

#ifdef _WIN32
const char kLocalSeparator = '\\';
std::string cleanLocalPath(std::string_view path) { return winpath::clean(path); }
std::string joinLocalPath(const std::vector<std::string_view>& elems) {
  return winpath::join(elems);
}
#else
const char kLocalSeparator = '/';
std::string cleanLocalPath(std::string_view path) { return slashClean(path); }
std::string joinLocalPath(const std::vector<std::string_view>& elems) { return slashJoin(elems); }
#endif

}  // namespace orvane
