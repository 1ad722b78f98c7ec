// The lexical half of ConfinedDir, the same on every platform.
#include "platform/confined.h"

#include "core/localpath.h"
#include "core/names.h"
#include "core/quote.h"

namespace orvane::platform {

std::string ConfinedDir::pathOf(std::string_view name) const {
  return joinLocalPath({path_, name});
}

Error checkEntryName(std::string_view name) {
  if (Error e = checkPathText("name", name)) return e;
  bool bad = name.empty() || name == "." || name == ".." || name.find('/') != name.npos;
#ifdef _WIN32
  bad = bad || name.find('\\') != name.npos;
#endif
  if (bad) return errorf("invalid file name {}", quote(name));
  return {};
}

Result<std::vector<std::string>> componentsBelow(const std::string& root, const std::string& dir) {
  if (Error e = checkPathText("root folder", root)) return e;
  if (Error e = checkPathText("path", dir)) return e;
  const std::string r = cleanLocalPath(root);
  const std::string d = cleanLocalPath(dir);
  std::vector<std::string> parts;
  if (d == r) return parts;
  // A root that is a file-system root ("/", "C:\") ends with the separator.
  const std::string prefix = (!r.empty() && r.back() == kLocalSeparator) ? r : r + kLocalSeparator;
  if (d.size() <= prefix.size() || d.compare(0, prefix.size(), prefix) != 0) {
    return errorf("path {} is not below {}", quote(dir), quote(root));
  }
  // Cleaned text below the prefix holds no "." or ".." and no empty parts.
  std::string_view rest = std::string_view(d).substr(prefix.size());
  for (;;) {
    size_t cut = rest.find(kLocalSeparator);
    parts.emplace_back(rest.substr(0, cut));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return parts;
}

Result<ConfinedPath> openParentBelow(const std::string& root, const std::string& path,
                                     bool create) {
  auto parts = componentsBelow(root, path);
  if (!parts.ok()) return parts.error();
  if (parts->empty()) return errorf("path {} names the root folder, not a file", quote(path));
  std::string name = parts->back();
  parts->pop_back();
  std::vector<std::string_view> elems{root};
  for (const auto& p : *parts) elems.emplace_back(p);
  auto dir = ConfinedDir::Open(root, joinLocalPath(elems), create);
  if (!dir.ok()) return dir.error();
  return ConfinedPath{std::move(*dir), std::move(name)};
}

}  // namespace orvane::platform
