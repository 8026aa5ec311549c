// XML support: a parser that owns one parsed document (XmlParser), read-only
// handles on the nodes of that document (XmlNode), and the counted
// process-wide start-up kept for the plug-in's entry points (Dom). A parser
// belongs to one call. The parser library stays behind this header.
#ifndef NIMBULON_COMMON_XML_H
#define NIMBULON_COMMON_XML_H

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/Export.h"
#include "host/sts_types.h"

namespace Nimbulon::Common {

// The parser needs no process-wide state; the count is kept so that the
// entry points' start-up and shut-down stay matched and cheap.
class PLUGIN_COMMON_API Dom {
 public:
  static Dom* instance();
  // Counted: every initialize is matched by a terminate. 0 on success.
  int initialize();
  void terminate();

 private:
  Dom() = default;
  std::mutex mutex_;
  int users_ = 0;
};

// A node of a parsed document, valid while its parser lives and parses
// nothing else. A default-made node is empty (false) and every call on it
// answers empty.
class PLUGIN_COMMON_API XmlNode {
 public:
  XmlNode() = default;
  explicit operator bool() const { return node_ != nullptr; }
  bool isElement() const;
  // Character data or a CDATA section.
  bool isText() const;
  // The element's name; empty for a node that is not an element.
  std::string name() const;
  // The characters of a text node (references already replaced); empty for
  // other nodes.
  std::string value() const;
  // Every text below the node joined in document order.
  std::string textContent() const;
  // The node's own text children joined, nested elements left out: what a
  // leaf element holds, at a cost that does not grow with what is nested in
  // it.
  std::string ownText() const;
  XmlNode firstChild() const;
  XmlNode nextSibling() const;
  // The first child element named `name`.
  XmlNode child(const char* name) const;
  // Appends every element below this node named `name`, in document order.
  void descendants(const char* name, std::vector<XmlNode>& nodes) const;

 private:
  friend class XmlParser;
  explicit XmlNode(void* node) : node_(node) {}
  void* node_ = nullptr;
};

class PLUGIN_COMMON_API XmlParser {
 public:
  explicit XmlParser(const sts_session_def_v7_t* session);
  virtual ~XmlParser();
  XmlParser(const XmlParser&) = delete;
  XmlParser& operator=(const XmlParser&) = delete;

  // Parses a whole UTF-8 document held in memory. 0 when parsed; 2060022 for
  // a malformed document, which leaves no document behind. A document type
  // declaration is refused, so nothing outside the buffer is ever read.
  int parseBuffer(const char* data, size_t length);
  int parseBuffer(const std::string& text) { return parseBuffer(text.data(), text.size()); }

  // Appends the text content of every element named `element`, in document
  // order. 0, or 2060022 when nothing was parsed.
  int getAllValuesForElement(const char* element, std::vector<std::string>& values);

  bool hasDocument() const;
  // The one top-level element; empty when nothing was parsed.
  XmlNode documentElement() const;
  const sts_session_def_v7_t* session() const { return session_; }
  const std::string& lastError() const { return lastError_; }

 protected:
  const sts_session_def_v7_t* session_;

 private:
  struct Document;
  std::unique_ptr<Document> document_;
  std::string lastError_;
};

}  // namespace Nimbulon::Common

#endif
