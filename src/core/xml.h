// Reading the few values we need out of the object stores' XML answers,
// without an XML library: elements found by name, character data with the
// entities decoded. Linear in the size of the text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvane {

struct XmlElement {
  std::string text;        // character data, entities decoded; empty for <name/>
  std::string attributes;  // the raw text between the name and '>' (may be empty)
};

// Every <name ...>...</name> or <name .../> element of `xml`, in document
// order. Nested elements of the same name are not expected in the answers
// read with it.
std::vector<XmlElement> xmlFind(std::string_view xml, std::string_view name);

// The texts of xmlFind.
std::vector<std::string> xmlElements(std::string_view xml, std::string_view name);

// The text of the first such element, blanks around it trimmed; empty when
// there is none.
std::string xmlFirst(std::string_view xml, std::string_view name);

// The value of attribute `name` in an element's attribute text (quoted with
// " or '), entities decoded; empty when absent.
std::string xmlAttribute(std::string_view attributes, std::string_view name);

// Character data with the predefined and numeric entities decoded; an
// entity that is not understood stays as written.
std::string xmlText(std::string_view s);

// `s` with &, <, >, " and ' written as entities.
std::string xmlEscape(std::string_view s);

}  // namespace orvane
