// NimbXmlParser: the store's XML listings turned into names. Call
// parseBuffer first, then one of the three operations.
#ifndef NIMBULON_CLOUD_NIMBXMLPARSER_H
#define NIMBULON_CLOUD_NIMBXMLPARSER_H

#include <cstdint>
#include <string>
#include <vector>

#include "common/Log.h"
#include "common/Xml.h"

namespace Nimbulon {

// One object of a container listing: its name, the store's MD5 of its body
// (<hash>, empty when the listing gives none) and its size (<bytes>).
struct ListedObject {
  std::string name;
  std::string hash;
  uint64_t bytes = 0;
  bool hasBytes = false;
};

class NimbXmlParser : public Nimbulon::Common::XmlParser {
 public:
  explicit NimbXmlParser(const sts_session_def_v7_t* session);
  ~NimbXmlParser() override;

  // Container names of an account listing, appended in document order.
  // 0 or 2060022.
  int getContainerList(std::vector<std::string>& names);
  // Object names of a container listing, appended in document order.
  int getObjectList(std::vector<std::string>& names);
  // The objects of a container listing with their hashes and sizes,
  // appended in document order. 0 or 2060022 (an <object> without a name).
  int getObjectEntries(std::vector<ListedObject>& objects);
  // Distinct image names (object names up to the first "/"), ascending.
  int getImageList(std::vector<std::string>& names);

 private:
  int getNameList(const char* element, const char* operation, std::vector<std::string>& names);
  Nimbulon::Common::Log log_;
};

}  // namespace Nimbulon

#endif
