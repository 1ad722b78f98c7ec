// Base64 in the standard alphabet (RFC 4648 section 4) and its URL-safe
// variant without padding (section 5), as JSON Web Tokens use it.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace orvane {

std::string base64Encode(std::string_view data);
std::string base64URLEncode(std::string_view data);

// Standard alphabet, strict: padding required to a multiple of four
// characters, unused bits zero, no blanks. The error names the first bad
// byte and never quotes the input (it may be a secret).
// Error: "illegal base64 data at input byte N".
Result<std::string> base64Decode(std::string_view text);

}  // namespace orvane
