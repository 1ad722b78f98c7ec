/*
 * Turns an ASCII drive letter of either case into its volume's root path, 'c' giving C:\, and
 * refuses other characters.
 */
#include "platform/volume_root.h"

#include "core/quote.h"

namespace orvane::platform {

Result<std::string> volumeRootPath(char letter) {
  char upper = (letter >= 'a' && letter <= 'z') ? static_cast<char>(letter - 'a' + 'A') : letter;
  if (upper < 'A' || upper > 'Z') {
    return Error::New("not a drive letter: " + quoteRune(static_cast<unsigned char>(letter)));
  }
  std::string root(1, upper);
  root += ":\\";
  return root;
}

}  // namespace orvane::platform
