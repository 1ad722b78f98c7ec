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

// How deep arrays and objects may nest in text read from outside. Nothing
// this program reads comes near it; a limit keeps hostile input from
// exhausting the stack of code that walks a document recursively.
constexpr size_t kMaxJsonDepth = 128;

// Parses text into a document in time linear in its size: members of an
// object are indexed while they are read, so an object with many keys does
// not cost a scan per key (a later duplicate replaces the value in place).
// Text nesting deeper than kMaxJsonDepth is refused. Errors carry the
// parser's message.
Result<Json> parseJson(std::string_view text);

// The first JSON value of `text`; whatever follows it is ignored.
Result<Json> parseFirstJsonValue(std::string_view text);

// The same as parseJson for a document whose objects are kept sorted by key rather than
// in their order (faster lookups in very large objects).
Result<nlohmann::json> parseSortedJson(std::string_view text);

// The raw text of each member of a top-level JSON object, keyed by the
// decoded member name (a later duplicate wins). The text must be a valid
// object; values are returned exactly as they stand, without surrounding
// white space.
Result<std::map<std::string, std::string_view>> rawObjectMembers(std::string_view text);

}  // namespace orvane
