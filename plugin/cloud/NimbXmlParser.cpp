#include "cloud/NimbXmlParser.h"

#include <cstdint>
#include <cstring>
#include <set>
#include <stdexcept>
#include <vector>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/util/XMLException.hpp>

#include "records/Codes.h"
#include "records/LogIdentity.h"

namespace Quillon { namespace Plugin { namespace Nimbulon {

using Quillon::Plugin::Common::Dom;
using Quillon::Plugin::Common::Log;
using Quillon::Plugin::Common::XmlParser;

namespace {

constexpr size_t kTagBufferSize = 8192;

// A listing entry without the expected name element or text: reported like
// the XML library's own failures instead of following a null node.
class NullNode : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file name without its directory, so a log line does not carry the
// build machine's paths.
const char* sourceFileName() {
  const char* file = __FILE__;
  const char* slash = std::strrchr(file, '/');
  const char* backslash = std::strrchr(file, '\\');
  if (backslash && (!slash || backslash > slash)) slash = backslash;
  return slash ? slash + 1 : file;
}

std::string toString(const XMLCh* text) {
  return text ? Dom::instance()->xmlChToString(text) : std::string();
}

}  // namespace

NimbXmlParser::NimbXmlParser(const sts_session_def_v7_t* session)
    : XmlParser(session), log_(::Nimbulon::kLogComponent, session) {}

NimbXmlParser::~NimbXmlParser() = default;

int NimbXmlParser::getContainerList(std::vector<std::string>& names) {
  return getNameList("container", "getContainerList", names);
}

int NimbXmlParser::getObjectList(std::vector<std::string>& names) {
  return getNameList("object", "getObjectList", names);
}

int NimbXmlParser::getNameList(const char* element, const char* operation,
                               std::vector<std::string>& names) {
  std::string message;
  try {
    xercesc::DOMDocument* document = getDocument();
    if (!document) throw NullNode("no parsed document");
    xercesc::DOMElement* root = document->getDocumentElement();
    if (!root) throw NullNode("the document has no document element");

    std::vector<XMLCh> tag(kTagBufferSize);
    Dom::instance()->stringToXMLCh(element, tag.data(), tag.size());
    xercesc::DOMNodeList* entries = root->getElementsByTagName(tag.data());
    const XMLSize_t count = entries ? entries->getLength() : 0;
    for (XMLSize_t i = 0; i < count; ++i) {
      xercesc::DOMNode* entry = entries->item(i);
      xercesc::DOMNode* nameElement =
          entry && entry->getChildNodes() ? entry->getChildNodes()->item(0) : nullptr;
      if (!nameElement || nameElement->getNodeType() != xercesc::DOMNode::ELEMENT_NODE)
        throw NullNode(std::string("null node: a <") + element +
                       "> element whose first child is not its name element");
      xercesc::DOMNode* text =
          nameElement->getChildNodes() ? nameElement->getChildNodes()->item(0) : nullptr;
      const XMLCh* value = text ? text->getNodeValue() : nullptr;
      if (!value)
        throw NullNode(std::string("null node: a <") + element +
                       "> name element without a text node");
      names.push_back(toString(value));
    }
    return 0;
  } catch (const xercesc::XMLException& e) {
    message = std::string("Exception from ") + operation + "(): " + toString(e.getMessage());
  } catch (const xercesc::DOMException& e) {
    message = std::string("Caught DOMException ") + operation + "() at line: " +
              std::to_string(__LINE__) + " File: " + sourceFileName() +
              " description: " + toString(e.getMessage());
  } catch (const std::exception& e) {
    message = std::string("Caught std::exception ") + operation + "() at line: " +
              std::to_string(__LINE__) + " File: " + sourceFileName() +
              " description: " + e.what();
  } catch (...) {
    message = std::string("Caught unknown exception ") + operation + "() at line: " +
              std::to_string(__LINE__);
  }
  log_.logmsg(session_, 4, "%s", message.c_str());
  return ::Nimbulon::Codes::kSoftware;
}

namespace {

// The text of the first child element of entry named `name` (empty when
// there is none).
std::string childText(xercesc::DOMNode* entry, const char* name) {
  xercesc::DOMNodeList* children = entry->getChildNodes();
  const XMLSize_t count = children ? children->getLength() : 0;
  for (XMLSize_t i = 0; i < count; ++i) {
    xercesc::DOMNode* child = children->item(i);
    if (!child || child->getNodeType() != xercesc::DOMNode::ELEMENT_NODE) continue;
    if (toString(child->getNodeName()) != name) continue;
    const XMLCh* text = child->getTextContent();
    return toString(text);
  }
  return std::string();
}

// Decimal digits only, within 64 bits.
bool parseBytes(const std::string& text, uint64_t& value) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  value = v;
  return true;
}

}  // namespace

int NimbXmlParser::getObjectEntries(std::vector<ListedObject>& objects) {
  // The names come through the same checks as getObjectList.
  std::vector<std::string> names;
  const int rv = getObjectList(names);
  if (rv != 0) return rv;
  try {
    xercesc::DOMElement* root = getDocument()->getDocumentElement();
    std::vector<XMLCh> tag(kTagBufferSize);
    Dom::instance()->stringToXMLCh("object", tag.data(), tag.size());
    xercesc::DOMNodeList* entries = root->getElementsByTagName(tag.data());
    const XMLSize_t count = entries ? entries->getLength() : 0;
    if (count != names.size()) return ::Nimbulon::Codes::kSoftware;
    std::vector<ListedObject> page;
    page.reserve(names.size());
    for (XMLSize_t i = 0; i < count; ++i) {
      ListedObject object;
      object.name = names[i];
      object.hash = childText(entries->item(i), "hash");
      object.hasBytes = parseBytes(childText(entries->item(i), "bytes"), object.bytes);
      page.push_back(std::move(object));
    }
    objects.insert(objects.end(), page.begin(), page.end());
    return 0;
  } catch (...) {
    log_.logmsg(session_, 4, "Caught an exception in getObjectEntries()");
    return ::Nimbulon::Codes::kSoftware;
  }
}

int NimbXmlParser::getImageList(std::vector<std::string>& names) {
  std::vector<std::string> values;
  getAllValuesForElement("name", values);
  std::set<std::string> images;
  for (const std::string& value : values) {
    if (value.empty()) continue;
    images.insert(value.substr(0, value.find('/')));
  }
  names.insert(names.end(), images.begin(), images.end());
  return 0;
}

}}}  // namespace Quillon::Plugin::Nimbulon
