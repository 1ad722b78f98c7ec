// JSON helpers on top of nlohmann::json: compact output in the style peers
// expect (<, > and & escaped as \u003c \u003e \u0026, invalid UTF-8
// replaced), and access to the exact text of top-level members so that a
// message code can be computed over the bytes as received.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <string_view>

#include "core/error.h"

namespace orvane {

using Json = nlohmann::ordered_json;

// Compact text, no white space between tokens, HTML-sensitive characters
// escaped.
std::string dumpJson(const Json& value);

// Parses text into a document; errors carry the parser's message.
Result<Json> parseJson(std::string_view text);

// The raw text of each member of a top-level JSON object, keyed by the
// decoded member name (a later duplicate wins). The text must be a valid
// object; values are returned exactly as they stand, without surrounding
// white space.
Result<std::map<std::string, std::string_view>> rawObjectMembers(std::string_view text);

}  // namespace orvane
