// XML support on Xerces-C: the process-wide start-up (Dom) and a DOM parser
// that owns one parsed document (XmlParser). A parser belongs to one call.
#ifndef NIMBULON_COMMON_XML_H
#define NIMBULON_COMMON_XML_H

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/util/XMLString.hpp>

#include "common/Export.h"
#include "host/sts_types.h"

namespace Quillon { namespace Plugin { namespace Common {

class PLUGIN_COMMON_API Dom {
 public:
  static Dom* instance();
  // Starts Xerces (counted: every initialize is matched by a terminate).
  // 0 on success.
  int initialize();
  void terminate();
  // Converts a narrow text into buffer (at most size characters with the
  // terminator); returns buffer.
  XMLCh* stringToXMLCh(const char* text, XMLCh* buffer, size_t size);
  std::string xmlChToString(const XMLCh* text);

 private:
  Dom() = default;
  std::mutex mutex_;
  int users_ = 0;
};

class PLUGIN_COMMON_API XmlParser {
 public:
  explicit XmlParser(const sts_session_def_v7_t* session);
  virtual ~XmlParser();
  XmlParser(const XmlParser&) = delete;
  XmlParser& operator=(const XmlParser&) = delete;

  // Parses a whole document held in memory. 0 when parsed; 2060022 for a
  // malformed document (no network access, no external entities).
  int parseBuffer(const char* data, size_t length);
  int parseBuffer(const std::string& text) { return parseBuffer(text.data(), text.size()); }

  // Appends the text content of every element named `element`, in document
  // order. 0, or 2060022 when nothing was parsed.
  int getAllValuesForElement(const char* element, std::vector<std::string>& values);

  xercesc::DOMDocument* getDocument() const;
  xercesc::XercesDOMParser* getParser() const { return parser_.get(); }
  const sts_session_def_v7_t* session() const { return session_; }
  const std::string& lastError() const { return lastError_; }

 protected:
  const sts_session_def_v7_t* session_;

 private:
  std::unique_ptr<xercesc::XercesDOMParser> parser_;
  std::string lastError_;
};

}}}  // namespace Quillon::Plugin::Common

#endif
