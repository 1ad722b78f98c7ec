#include "snapshot/fileops.h"

#include "core/ascii.h"

#include <cerrno>
#include <fstream>
#include <iterator>

#include "core/localpath.h"
#include "platform/fspath.h"
#include "platform/platform.h"

namespace orvane::snapshot::fileops {

namespace fs = std::filesystem;

std::string utf8(const fs::path& p) {
  std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

fs::path plainPath(const std::string& utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

Error pathError(const char* op, const std::string& path, const std::error_code& ec) {
  return Error::New(std::string(op) + " " + path + ": " + lowerFirst(ec.message()));
}

Error streamError(const char* op, const std::string& path) {
  int e = errno != 0 ? errno : EIO;
  return pathError(op, path, std::error_code(e, std::generic_category()));
}

std::string tempDir() {
  return cleanLocalPath(utf8(platform::uniqueTempName({}, "x").parent_path()));
}

Error mkdirAll(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(platform::fsPath(dir), ec);
  if (ec) return pathError("mkdir", dir, ec);
  return {};
}

void removeQuietly(const std::string& path) {
  std::error_code ec;
  fs::remove(platform::fsPath(path), ec);
}

Result<std::string> readWholeFile(const std::string& path) {
  errno = 0;
  std::ifstream in(platform::fsPath(path), std::ios::binary);
  if (!in) return streamError("open", path);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return streamError("read", path);
  return data;
}

Error createEmptyFile(const std::string& path) {
  errno = 0;
  std::ofstream out(platform::fsPath(path), std::ios::binary | std::ios::trunc);
  if (!out) return streamError("open", path);
  out.close();
  if (out.fail()) return streamError("close", path);
  return {};
}

Error downloadInto(storage::BackupProvider& provider, const std::string& key,
                   const std::string& root, platform::ConfinedPath& slot) {
  auto rootDir = platform::ConfinedDir::Open(root, root, false);
  if (!rootDir.ok()) return rootDir.error();
  const std::string tmpName = utf8(platform::uniqueTempName(fs::path(), ".download-*").filename());
  {
    auto fresh = rootDir->Create(tmpName);
    Error e = fresh.ok() ? (*fresh)->Close() : fresh.error();
    if (e) return e;
  }
  const std::string tmp = rootDir->pathOf(tmpName);
  if (Error e = provider.Download(key, tmp)) {
    (void)rootDir->Remove(tmpName);
    return e;
  }
  if (Error e = slot.dir.MoveHere(tmp, slot.name)) {
    (void)rootDir->Remove(tmpName);
    return e;
  }
  return {};
}

}  // namespace orvane::snapshot::fileops
