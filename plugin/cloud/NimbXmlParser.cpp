#include "cloud/NimbXmlParser.h"

#include <cstdint>
#include <cstring>
#include <set>
#include <stdexcept>
#include <vector>

#include "records/Codes.h"
#include "records/LogIdentity.h"

namespace Nimbulon {

using Nimbulon::Common::Log;
using Nimbulon::Common::XmlNode;
using Nimbulon::Common::XmlParser;

namespace {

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
  // Takes whichever separator comes last, so paths that mix both kinds are also cut correctly.
  if (backslash && (!slash || backslash > slash)) slash = backslash;
  return slash ? slash + 1 : file;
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
    const XmlNode root = documentElement();
    if (!root) throw NullNode("no parsed document");

    std::vector<XmlNode> entries;
    root.descendants(element, entries);
    for (const XmlNode& entry : entries) {
      const XmlNode nameElement = entry.firstChild();
      if (!nameElement.isElement())
        throw NullNode(std::string("null node: a <") + element +
                       "> element whose first child is not its name element");
      const XmlNode text = nameElement.firstChild();
      if (!text.isText())
        throw NullNode(std::string("null node: a <") + element +
                       "> name element without a text node");
      names.push_back(text.value());
    }
    return 0;
  } catch (const std::exception& e) {
    message = std::string("Caught std::exception ") + operation +
              "() at line: " + std::to_string(__LINE__) + " File: " + sourceFileName() +
              " description: " + e.what();
  } catch (...) {
    message = std::string("Caught unknown exception ") + operation +
              "() at line: " + std::to_string(__LINE__);
  }
  log_.logmsg(session_, 4, "%s", message.c_str());
  return ::Nimbulon::Codes::kSoftware;
}

namespace {

// The text of the first child element of entry named `name` (empty when
// there is none). Its own text only: a hash or a size holds no elements, and
// an answer that nests entries inside them must not cost the square of its
// depth.
std::string childText(const XmlNode& entry, const char* name) {
  return entry.child(name).ownText();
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
    std::vector<XmlNode> entries;
    documentElement().descendants("object", entries);
    const size_t count = entries.size();
    if (count != names.size()) return ::Nimbulon::Codes::kSoftware;
    std::vector<ListedObject> page;
    page.reserve(names.size());
    for (size_t i = 0; i < count; ++i) {
      ListedObject object;
      object.name = names[i];
      object.hash = childText(entries[i], "hash");
      object.hasBytes = parseBytes(childText(entries[i], "bytes"), object.bytes);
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
    // The values a/x, a/y and b give the images a and b: without a slash, find returns npos and
    // substr keeps the whole value.
    images.insert(value.substr(0, value.find('/')));
  }
  // The set makes the added names distinct and ascending, but they are not merged with names
  // already in the vector.
  names.insert(names.end(), images.begin(), images.end());
  return 0;
}

}  // namespace Nimbulon
