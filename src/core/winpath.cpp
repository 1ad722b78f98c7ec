#include "core/winpath.h"

namespace orvane::winpath {

namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// True when `s` begins with `prefix` ignoring letter case and treating both
// separators alike, and the prefix ends at a separator or at the end of `s`.
bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (isSeparator(prefix[i])) {
      if (!isSeparator(s[i])) return false;
    } else if (upper(prefix[i]) != upper(s[i])) {
      return false;
    }
  }
  return s.size() == prefix.size() || isSeparator(s[prefix.size()]);
}

// Length of a UNC volume: the host and share after `prefix_len` characters.
size_t uncLen(std::string_view path, size_t prefix_len) {
  int count = 0;
  for (size_t i = prefix_len; i < path.size(); ++i) {
    if (isSeparator(path[i]) && ++count == 2) return i;
  }
  return path.size();
}

// Length of the volume designator at the start of `path`:
//   C:            drive letter (also C:x, which is drive-relative)
//   \\host\share  UNC
//   \\.\UNC\host\share, \\.\X, \\?\X, \??\X   device paths; X is the next element
size_t volumeNameLen(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':') return 2;
  if (path.empty() || !isSeparator(path[0])) return 0;
  if (hasPrefixFold(path, "\\\\.\\UNC")) return uncLen(path, 8);
  if (hasPrefixFold(path, "\\\\.") || hasPrefixFold(path, "\\\\?") || hasPrefixFold(path, "\\??")) {
    if (path.size() == 3) return 3;
    std::string_view rest = path.substr(4);
    for (size_t i = 0; i < rest.size(); ++i) {
      if (isSeparator(rest[i])) return 4 + i;
    }
    return path.size();
  }
  if (path.size() >= 2 && isSeparator(path[1])) return uncLen(path, 2);
  return 0;
}

// Output buffer of clean() that only copies once the result departs from
// the input (so an already clean path comes back unchanged).
class LazyBuf {
 public:
  LazyBuf(std::string_view path) : path_(path) {}

  char index(size_t i) const { return copied_ ? buf_[i] : path_[i]; }

  void append(char c) {
    if (!copied_) {
      if (w_ < path_.size() && path_[w_] == c) {
        ++w_;
        return;
      }
      buf_.assign(path_.substr(0, w_));
      copied_ = true;
    }
    buf_.resize(w_);
    buf_ += c;
    ++w_;
  }

  void prepend(std::string_view s) {
    if (!copied_) {
      buf_.assign(path_.substr(0, w_));
      copied_ = true;
    }
    buf_.resize(w_);
    buf_.insert(0, s);
    w_ += s.size();
  }

  bool copied() const { return copied_; }
  size_t& w() { return w_; }

  std::string str() const {
    return copied_ ? buf_.substr(0, w_) : std::string(path_.substr(0, w_));
  }

 private:
  std::string_view path_;
  std::string buf_;
  bool copied_ = false;
  size_t w_ = 0;
};

}  // namespace

bool isSeparator(char c) { return c == '\\' || c == '/'; }

std::string volumeName(std::string_view path) {
  return fromSlash(path.substr(0, volumeNameLen(path)));
}

bool isAbs(std::string_view path) {
  size_t l = volumeNameLen(path);
  if (l == 0) return false;
  if (isSeparator(path[0]) && isSeparator(path[1])) return true;
  return l < path.size() && isSeparator(path[l]);
}

std::string clean(std::string_view original) {
  const size_t vol_len = volumeNameLen(original);
  std::string_view vol = original.substr(0, vol_len);
  std::string_view path = original.substr(vol_len);
  if (path.empty()) {
    // A UNC volume stands for its root; a drive alone stays relative.
    if (vol_len > 1 && isSeparator(original[0]) && isSeparator(original[1])) {
      return fromSlash(original);
    }
    return std::string(original) + ".";
  }
  const bool rooted = isSeparator(path[0]);
  const size_t n = path.size();
  LazyBuf out(path);
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.append('\\');
    r = dotdot = 1;
  }
  while (r < n) {
    // NOLINTNEXTLINE(bugprone-branch-clone): the branches differ in what they skip
    if (isSeparator(path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || isSeparator(path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || isSeparator(path[r + 2]))) {
      r += 2;
      if (out.w() > dotdot) {
        --out.w();
        while (out.w() > dotdot && !isSeparator(out.index(out.w()))) --out.w();
      } else if (!rooted) {
        if (out.w() > 0) out.append('\\');
        out.append('.');
        out.append('.');
        dotdot = out.w();
      }
    } else {
      if ((rooted && out.w() != 1) || (!rooted && out.w() != 0)) out.append('\\');
      for (; r < n && !isSeparator(path[r]); ++r) out.append(path[r]);
    }
  }
  if (out.w() == 0) out.append('.');

  // Folding must not turn a relative path into one with a volume: a/../c:
  // becomes .\c: and \a\..\??\x becomes \.\??\x.
  if (vol_len == 0 && out.copied()) {
    std::string s = out.str();
    for (char c : s) {
      if (isSeparator(c)) break;
      if (c == ':') {
        out.prepend(".\\");
        break;
      }
    }
    s = out.str();
    if (s.size() >= 3 && isSeparator(s[0]) && s[1] == '?' && s[2] == '?') out.prepend("\\.");
  }
  return fromSlash(std::string(vol) + out.str());
}

std::string join(const std::vector<std::string_view>& elems) {
  std::string b;
  char last = 0;
  for (std::string_view e : elems) {
    // NOLINTNEXTLINE(bugprone-branch-clone)
    if (b.empty()) {
      // The first non-empty element is taken as it stands.
    } else if (isSeparator(last)) {
      // Leading separators of the next element would make a UNC path.
      while (!e.empty() && isSeparator(e.front())) e.remove_prefix(1);
      if (b.size() == 1 && e.starts_with("??") && (e.size() == 2 || isSeparator(e[2]))) {
        b += ".\\";
      }
    } else if (last == ':') {
      // C: + f stays drive-relative (C:f); C: + \f is C:\f.
    } else {
      b += '\\';
      last = '\\';
    }
    if (!e.empty()) {
      b += e;
      last = e.back();
    }
  }
  if (b.empty()) return "";
  return clean(b);
}

std::string dir(std::string_view path) {
  const size_t vol_len = volumeNameLen(path);
  std::string vol = fromSlash(path.substr(0, vol_len));
  size_t i = path.size();
  while (i > vol_len && !isSeparator(path[i - 1])) --i;
  std::string d = clean(path.substr(vol_len, i - vol_len));
  if (d == "." && vol_len > 2) return vol;  // UNC or device volume
  return vol + d;
}

std::string base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && isSeparator(path.back())) path.remove_suffix(1);
  path.remove_prefix(volumeNameLen(path));
  size_t i = path.size();
  while (i > 0 && !isSeparator(path[i - 1])) --i;
  path.remove_prefix(i);
  if (path.empty()) return "\\";
  return std::string(path);
}

std::string toSlash(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

std::string fromSlash(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

}  // namespace orvane::winpath
