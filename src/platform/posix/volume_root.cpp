/*
 * Maps a drive letter, in either case, to a path below the folder in ORVANE_VOLUME_ROOT: with
 * "/mnt/v", 'c' gives "/mnt/v/C". The folder is not checked for existence.
 */
#include "platform/volume_root.h"

#include <cstdlib>

#include "core/quote.h"

namespace orvane::platform {

Result<std::string> volumeRootPath(char letter) {
  char upper = (letter >= 'a' && letter <= 'z') ? static_cast<char>(letter - 'a' + 'A') : letter;
  if (upper < 'A' || upper > 'Z') {
    return Error::New("not a drive letter: " + quoteRune(static_cast<unsigned char>(letter)));
  }
  const char* base = std::getenv("ORVANE_VOLUME_ROOT");
  if (base == nullptr || *base == '\0') {
    return Error::New("no folder for drive letters: ORVANE_VOLUME_ROOT is not set");
  }
  std::string root = base;
  if (root.back() != '/') root += '/';
  root += upper;
  return root;
}

}  // namespace orvane::platform
