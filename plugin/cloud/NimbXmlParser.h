// NimbXmlParser: the store's XML listings turned into names. Call
// parseBuffer first, then one of the three operations.
#ifndef NIMBULON_CLOUD_NIMBXMLPARSER_H
#define NIMBULON_CLOUD_NIMBXMLPARSER_H

#include <string>
#include <vector>

#include "common/Log.h"
#include "common/Xml.h"

namespace Quillon { namespace Plugin { namespace Nimbulon {

class NimbXmlParser : public Quillon::Plugin::Common::XmlParser {
 public:
  explicit NimbXmlParser(const sts_session_def_v7_t* session);
  ~NimbXmlParser() override;

  // Container names of an account listing, appended in document order.
  // 0 or 2060022.
  int getContainerList(std::vector<std::string>& names);
  // Object names of a container listing, appended in document order.
  int getObjectList(std::vector<std::string>& names);
  // Distinct image names (object names up to the first "/"), ascending.
  int getImageList(std::vector<std::string>& names);

 private:
  int getNameList(const char* element, const char* operation, std::vector<std::string>& names);
  Quillon::Plugin::Common::Log log_;
};

}}}  // namespace Quillon::Plugin::Nimbulon

#endif
