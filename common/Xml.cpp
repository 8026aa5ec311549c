// XML on pugixml: a DOM parser that reads only the document it is given. The
// library parses without recursion and never opens a file or a connection;
// what it leaves to its caller is checked here: the bytes are UTF-8 made of
// XML characters, the references are the five predefined entities or
// character references, there is one document element and no document type.
#include "common/Xml.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>

#include <pugixml.hpp>

#include "common/Codes.h"
#include "common/Log.h"
#include "host/sts_errors.h"

namespace Nimbulon::Common {

struct XmlParser::Document {
  pugi::xml_document document;
};

namespace {

// References stay as written, for replaceAllReferences (pugixml would leave
// an undefined one in place without a word). Text, declarations and document
// types outside the document element stay in the tree (parse_fragment), so
// that checkTopLevel can refuse them. Whitespace-only text stays too: the
// listing parser reads an element's first child, as the store writes it.
const unsigned int kParseOptions =
    pugi::parse_cdata | pugi::parse_eol | pugi::parse_wconv_attribute | pugi::parse_ws_pcdata |
    pugi::parse_declaration | pugi::parse_doctype | pugi::parse_fragment;

pugi::xml_node_struct* raw(void* node) { return static_cast<pugi::xml_node_struct*>(node); }
pugi::xml_node nodeOf(void* node) { return pugi::xml_node(raw(node)); }

bool isXmlChar(uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

void appendUtf8(uint32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Where a byte offset lies, for the error text.
std::string position(const char* data, size_t length, size_t offset) {
  if (offset > length) offset = length;
  size_t line = 1;
  size_t column = 1;
  for (size_t i = 0; i < offset; ++i) {
    if (data[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + " column " + std::to_string(column);
}

// Empty when every byte sequence is a UTF-8 encoded XML character (no
// overlong forms, no surrogates); otherwise what is wrong and where.
std::string checkCharacters(const char* data, size_t length) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  size_t i = 0;
  while (i < length) {
    const unsigned char b = bytes[i];
    uint32_t c = 0;
    size_t extra = 0;
    uint32_t least = 0;
    if (b < 0x80) {
      c = b;
    } else if (b >= 0xC2 && b <= 0xDF) {
      c = b & 0x1F;
      extra = 1;
      least = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      c = b & 0x0F;
      extra = 2;
      least = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      c = b & 0x07;
      extra = 3;
      least = 0x10000;
    } else {
      return position(data, length, i) + ": not UTF-8 (byte 0x" + "0123456789ABCDEF"[b >> 4] +
             "0123456789ABCDEF"[b & 0xF] + ")";
    }
    if (extra > length - i - 1) return position(data, length, i) + ": a UTF-8 sequence cut short";
    for (size_t k = 1; k <= extra; ++k) {
      const unsigned char next = bytes[i + k];
      if ((next & 0xC0) != 0x80) return position(data, length, i) + ": not UTF-8";
      c = (c << 6) | (next & 0x3F);
    }
    if (c < least || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
      return position(data, length, i) + ": not UTF-8";
    if (!isXmlChar(c)) {
      char code[16];
      std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
      return position(data, length, i) + ": the character " + code + " is not allowed in XML";
    }
    i += extra + 1;
  }
  return std::string();
}

// Replaces the references of a text or attribute value. False (with the
// reason) for an undefined entity, a bare '&' or a reference to a character
// that XML does not allow.
bool replaceReferences(const char* text, std::string& out, std::string& reason) {
  out.clear();
  for (const char* p = text; *p != '\0';) {
    if (*p != '&') {
      out.push_back(*p++);
      continue;
    }
    const char* end = std::strchr(p, ';');
    if (end == nullptr || end == p + 1) {
      reason = "a '&' that starts no reference";
      return false;
    }
    const std::string name(p + 1, end);
    if (name == "amp") {
      out.push_back('&');
    } else if (name == "lt") {
      out.push_back('<');
    } else if (name == "gt") {
      out.push_back('>');
    } else if (name == "quot") {
      out.push_back('"');
    } else if (name == "apos") {
      out.push_back('\'');
    } else if (name[0] == '#') {
      const bool hex = name.size() > 1 && name[1] == 'x';
      const size_t first = hex ? 2 : 1;
      if (name.size() == first) {
        reason = "the character reference '&" + name + ";' is malformed";
        return false;
      }
      uint32_t c = 0;
      for (size_t k = first; k < name.size(); ++k) {
        const char d = name[k];
        uint32_t digit = 0;
        if (d >= '0' && d <= '9') {
          digit = static_cast<uint32_t>(d - '0');
        } else if (hex && d >= 'a' && d <= 'f') {
          digit = static_cast<uint32_t>(d - 'a' + 10);
        } else if (hex && d >= 'A' && d <= 'F') {
          digit = static_cast<uint32_t>(d - 'A' + 10);
        } else {
          reason = "the character reference '&" + name.substr(0, 12) + ";' is malformed";
          return false;
        }
        // Leading zeros are allowed; past the last character the value
        // only needs to stay out of range.
        c = c * (hex ? 16 : 10) + digit;
        if (c > 0x10FFFF) c = 0x110000;
      }
      if (!isXmlChar(c)) {
        reason = "the character reference '&" + name.substr(0, 12) +
                 ";' names a character XML does not allow";
        return false;
      }
      appendUtf8(c, out);
    } else {
      reason = "the entity '&" + name.substr(0, 40) + ";' is not defined";
      return false;
    }
    p = end + 1;
  }
  return true;
}

bool isWhitespace(const char* text) {
  for (const char* p = text; *p != '\0'; ++p)
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') return false;
  return true;
}

bool equalsIgnoringCase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    char x = *a;
    char y = *b;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return *a == *b;
}

// The next node of a walk through the subtree of `top` in document order,
// without recursion (documents may nest as deep as they like); null at the
// end.
pugi::xml_node next(pugi::xml_node node, pugi::xml_node top) {
  if (node.first_child()) return node.first_child();
  while (node && node != top) {
    if (node.next_sibling()) return node.next_sibling();
    node = node.parent();
  }
  return pugi::xml_node();
}

// The structure pugixml leaves to its caller: an optional declaration first
// (of UTF-8), no document type, one document element and only whitespace
// beside it. Empty when the document is sound.
std::string checkTopLevel(const pugi::xml_document& document) {
  int elements = 0;
  bool first = true;
  for (pugi::xml_node node = document.first_child(); node;
       node = node.next_sibling(), first = false) {
    switch (node.type()) {
      case pugi::node_element:
        ++elements;
        break;
      case pugi::node_declaration: {
        if (!first) return "an XML declaration that is not at the start";
        const char* encoding = node.attribute("encoding").value();
        if (*encoding != '\0' && !equalsIgnoringCase(encoding, "UTF-8") &&
            !equalsIgnoringCase(encoding, "US-ASCII"))
          return std::string("the document declares the encoding '") + encoding +
                 "'; only UTF-8 is read";
        break;
      }
      case pugi::node_doctype:
        return "a document type declaration";
      case pugi::node_pcdata:
        if (!isWhitespace(node.value())) return "text outside the document element";
        break;
      default:
        return "content outside the document element";
    }
  }
  if (elements == 0) return "no document element";
  if (elements > 1) return "more than one document element";
  return std::string();
}

// Replaces the references of every text and attribute value in place.
std::string replaceAllReferences(pugi::xml_document& document) {
  std::string value;
  std::string reason;
  for (pugi::xml_node node = document.first_child(); node; node = next(node, document)) {
    if (node.type() == pugi::node_pcdata) {
      if (std::strchr(node.value(), '&') == nullptr) continue;
      if (!replaceReferences(node.value(), value, reason)) return reason;
      if (!node.set_value(value.c_str())) return "out of memory";
    } else if (node.type() == pugi::node_element) {
      for (pugi::xml_attribute attribute = node.first_attribute(); attribute;
           attribute = attribute.next_attribute()) {
        if (std::strchr(attribute.value(), '&') == nullptr) continue;
        if (!replaceReferences(attribute.value(), value, reason))
          return "in an attribute of <" + std::string(node.name()) + ">: " + reason;
        if (!attribute.set_value(value.c_str())) return "out of memory";
      }
    }
  }
  return std::string();
}

// Named at each use: the plug-in may name the log after the first line.
Log xmlLog() { return Log(Log::component().c_str()); }

}  // namespace

Dom* Dom::instance() {
  // Created once and never deleted, so objects destroyed late in process exit can still call
  // terminate().
  static Dom* dom = new Dom();
  return dom;
}

int Dom::initialize() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++users_;
  return 0;
}

void Dom::terminate() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (users_ > 0) --users_;
}

bool XmlNode::isElement() const {
  return node_ != nullptr && nodeOf(node_).type() == pugi::node_element;
}

bool XmlNode::isText() const {
  if (node_ == nullptr) return false;
  const pugi::xml_node_type type = nodeOf(node_).type();
  return type == pugi::node_pcdata || type == pugi::node_cdata;
}

std::string XmlNode::name() const {
  return isElement() ? std::string(nodeOf(node_).name()) : std::string();
}

std::string XmlNode::value() const {
  return isText() ? std::string(nodeOf(node_).value()) : std::string();
}

std::string XmlNode::textContent() const {
  std::string text;
  if (node_ == nullptr) return text;
  const pugi::xml_node top = nodeOf(node_);
  if (XmlNode(node_).isText()) return top.value();
  for (pugi::xml_node node = top.first_child(); node; node = next(node, top)) {
    if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) text += node.value();
  }
  return text;
}

std::string XmlNode::ownText() const {
  std::string text;
  if (node_ == nullptr) return text;
  for (pugi::xml_node node = nodeOf(node_).first_child(); node; node = node.next_sibling()) {
    if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) text += node.value();
  }
  return text;
}

XmlNode XmlNode::firstChild() const {
  return node_ == nullptr ? XmlNode() : XmlNode(nodeOf(node_).first_child().internal_object());
}

XmlNode XmlNode::nextSibling() const {
  return node_ == nullptr ? XmlNode() : XmlNode(nodeOf(node_).next_sibling().internal_object());
}

XmlNode XmlNode::child(const char* name) const {
  if (node_ == nullptr || name == nullptr) return XmlNode();
  return XmlNode(nodeOf(node_).child(name).internal_object());
}

void XmlNode::descendants(const char* name, std::vector<XmlNode>& nodes) const {
  if (node_ == nullptr || name == nullptr) return;
  const pugi::xml_node top = nodeOf(node_);
  for (pugi::xml_node node = top.first_child(); node; node = next(node, top)) {
    if (node.type() == pugi::node_element && std::strcmp(node.name(), name) == 0)
      nodes.push_back(XmlNode(node.internal_object()));
  }
}

XmlParser::XmlParser(const sts_session_def_v7_t* session) : session_(session) {}

XmlParser::~XmlParser() = default;

int XmlParser::parseBuffer(const char* data, size_t length) {
  lastError_.clear();
  // A failed parse leaves no document, not the one before it.
  document_.reset();
  try {
    if (data == nullptr && length > 0) {
      lastError_ = "no data to parse";
    } else if (length == 0) {
      lastError_ = "an empty document";
    } else {
      lastError_ = checkCharacters(data, length);
    }
    std::unique_ptr<Document> parsed;
    if (lastError_.empty()) {
      parsed.reset(new Document());
      const pugi::xml_parse_result result =
          parsed->document.load_buffer(data, length, kParseOptions, pugi::encoding_utf8);
      if (!result) {
        lastError_ = position(data, length, static_cast<size_t>(result.offset)) + ": " +
                     result.description();
      }
    }
    if (lastError_.empty()) lastError_ = checkTopLevel(parsed->document);
    if (lastError_.empty()) lastError_ = replaceAllReferences(parsed->document);
    if (lastError_.empty()) {
      document_ = std::move(parsed);
      return 0;
    }
  } catch (const std::exception& e) {
    lastError_ = e.what();
  } catch (...) {
    lastError_ = "unknown exception";
  }
  if (lastError_.empty()) lastError_ = "unknown error";
  lastError_ = "Malformed XML: " + lastError_;
  if (data != nullptr && std::string(data, length).find("<!DOCTYPE") != std::string::npos)
    lastError_ += " (documents with a document type declaration are refused)";
  xmlLog().logmsg(session_, SEV_ERROR, "Error: %s (rv = %d)", lastError_.c_str(), Codes::kSoftware);
  return Codes::kSoftware;
}

int XmlParser::getAllValuesForElement(const char* element, std::vector<std::string>& values) {
  const XmlNode root = documentElement();
  if (!root || element == nullptr) {
    lastError_ = "no parsed document";
    return Codes::kSoftware;
  }
  try {
    std::vector<XmlNode> nodes;
    if (root.name() == element) nodes.push_back(root);
    root.descendants(element, nodes);
    std::vector<std::string> found;
    found.reserve(nodes.size());
    for (const XmlNode& node : nodes) found.push_back(node.textContent());
    values.insert(values.end(), found.begin(), found.end());
  } catch (const std::exception& e) {
    lastError_ = e.what();
    return Codes::kSoftware;
  }
  return 0;
}

bool XmlParser::hasDocument() const { return document_ != nullptr; }

XmlNode XmlParser::documentElement() const {
  if (!document_) return XmlNode();
  return XmlNode(document_->document.document_element().internal_object());
}

}  // namespace Nimbulon::Common
