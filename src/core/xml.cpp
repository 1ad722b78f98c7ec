#include "core/xml.h"

#include <array>
#include <cstdint>
#include <utility>

#include "core/quote.h"

namespace orvane {

namespace {

bool xmlBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string xmlTrimmed(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && xmlBlank(s[b])) ++b;
  while (e > b && xmlBlank(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

std::string xmlText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    size_t semi = s.find(';', i);
    if (semi == std::string_view::npos || semi - i > 12) {
      out += s[i++];
      continue;
    }
    std::string_view ent = s.substr(i + 1, semi - i - 1);
    static constexpr std::array<std::pair<std::string_view, char>, 5> kNamed = {
        {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}}};
    bool done = false;
    for (const auto& [name, c] : kNamed) {
      if (ent == name) {
        out += c;
        done = true;
        break;
      }
    }
    if (!done && ent.size() > 1 && ent[0] == '#') {
      uint32_t cp = 0;
      bool hex = ent[1] == 'x' || ent[1] == 'X';
      std::string_view digits = ent.substr(hex ? 2 : 1);
      bool ok = !digits.empty();
      for (char c : digits) {
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        if (hex && c >= 'a' && c <= 'f') v = c - 'a' + 10;
        if (hex && c >= 'A' && c <= 'F') v = c - 'A' + 10;
        if (v < 0 || cp > 0x10FFFF) {
          ok = false;
          break;
        }
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(v);
      }
      if (ok && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
        appendUtf8(out, static_cast<char32_t>(cp));
        done = true;
      }
    }
    if (done) {
      i = semi + 1;
    } else {
      out += s[i++];
    }
  }
  return out;
}

std::vector<XmlElement> xmlFind(std::string_view xml, std::string_view name) {
  std::vector<XmlElement> out;
  const std::string open = "<" + std::string(name);
  const std::string close = "</" + std::string(name) + ">";
  size_t pos = 0;
  for (;;) {
    size_t start = xml.find(open, pos);
    if (start == std::string_view::npos) break;
    size_t after = start + open.size();
    if (after >= xml.size()) break;
    char next = xml[after];
    if (next != '>' && next != '/' && !xmlBlank(next)) {
      // A longer name that begins with this one (<NameX>).
      pos = after;
      continue;
    }
    size_t gt = xml.find('>', after);
    if (gt == std::string_view::npos) break;
    bool empty = gt > after && xml[gt - 1] == '/';
    XmlElement el;
    el.attributes = xmlTrimmed(xml.substr(after, gt - after - (empty ? 1 : 0)));
    if (empty) {
      out.push_back(std::move(el));
      pos = gt + 1;
      continue;
    }
    size_t end = xml.find(close, gt + 1);
    if (end == std::string_view::npos) break;
    el.text = xmlText(xml.substr(gt + 1, end - gt - 1));
    out.push_back(std::move(el));
    pos = end + close.size();
  }
  return out;
}

std::vector<std::string> xmlElements(std::string_view xml, std::string_view name) {
  std::vector<std::string> out;
  for (auto& el : xmlFind(xml, name)) out.push_back(std::move(el.text));
  return out;
}

std::string xmlFirst(std::string_view xml, std::string_view name) {
  auto all = xmlFind(xml, name);
  return all.empty() ? std::string() : xmlTrimmed(all.front().text);
}

std::string xmlAttribute(std::string_view attributes, std::string_view name) {
  size_t pos = 0;
  while (pos < attributes.size()) {
    size_t at = attributes.find(name, pos);
    if (at == std::string_view::npos) return {};
    bool startsWord = at == 0 || xmlBlank(attributes[at - 1]);
    size_t i = at + name.size();
    while (i < attributes.size() && xmlBlank(attributes[i])) ++i;
    if (!startsWord || i >= attributes.size() || attributes[i] != '=') {
      pos = at + 1;
      continue;
    }
    ++i;
    while (i < attributes.size() && xmlBlank(attributes[i])) ++i;
    if (i >= attributes.size() || (attributes[i] != '"' && attributes[i] != '\'')) return {};
    char q = attributes[i];
    size_t end = attributes.find(q, i + 1);
    if (end == std::string_view::npos) return {};
    return xmlText(attributes.substr(i + 1, end - i - 1));
  }
  return {};
}

std::string xmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace orvane
