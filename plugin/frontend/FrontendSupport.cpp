#include "frontend/FrontendSupport.h"

#include "common/CurlSupport.h"
#include "common/StringUtil.h"
#include "records/ConfigKeys.h"
#include "records/PluginLocation.h"

namespace Nimbulon {

namespace Common = Quillon::Plugin::Common;

std::unique_ptr<Common::ConfigFile> openConfig(Common::Log* log) {
  // ConfigFile takes a directory ending in the separator as well as a path.
  const std::string directory = fileDirectory(std::string(kConfigFileBase) + ".conf");
  return std::make_unique<Common::ConfigFile>(directory.c_str(), kConfigFileBase,
                                              kConfigSection, log, kConfigKeys);
}

void seedFromSession(Common::ConfigFile& config, const ServerHandle& server) {
  config.setVarVal("USE_SSL", server.controlTls != 0, 0, "", "");
  config.setVarVal("USE_SSL_RW", server.dataTls != 0, 0, "", "");
  config.setVarVal("WRITE_BUFFER_SIZE", false, server.writeBufferSize, "", "");
  config.setVarVal("WRITE_BUFFER_NUM", false, server.writeBufferNum, "", "");
  config.setVarVal("LOG_CURL", server.logCurl != 0, 0, "", "");
  config.setVarVal("READ_BUFFER_SIZE", false, server.readBufferSize, "", "");
  config.setVarVal("READ_BUFFER_NUM", false, server.readBufferNum, "", "");
  config.setVarVal("PROXY_TYPE", false, 0, "", Common::CurlProxy::typeToStr(server.proxyType));
  if (!server.proxyIp.empty()) config.setVarVal("PROXY_IP", false, 0, server.proxyIp.c_str(), "");
  config.setVarVal("PROXY_PORT", false, server.proxyPort, "", "");
  config.setVarVal("CURL_CONNECT_TIMEOUT", false, server.connectTimeout, "", "");
  config.setVarVal("CURL_TIMEOUT", false, server.transferTimeout, "", "");
  // The session's region and IP protocol too: a get-then-set round trip
  // would otherwise write their defaults over the administrator's values.
  if (!server.region.empty()) config.setVarVal("REGION", false, 0, "", server.region.c_str());
  if (!server.ipProtocol.empty())
    config.setVarVal("CURL_IPPROTO", false, 0, "", server.ipProtocol.c_str());
}

}  // namespace Nimbulon
