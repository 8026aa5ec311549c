#include "frontend/FrontendSupport.h"

#include <cstdlib>
#include <string>
#include <vector>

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
  if (!server.logLevel.empty())
    config.setVarVal("LOG_LEVEL", false, 0, "", server.logLevel.c_str());
  config.setVarVal("LOG_MAX_SIZE", false, server.logMaxSize, "", "");
  config.setVarVal("LOG_MAX_FILES", false, server.logMaxFiles, "", "");
}

namespace {

// The value of `variable` when set and accepted as `key` is (through a
// configuration of its own, so the same checks apply); a refusal is added
// to `refused`.
bool overrideFromEnvironment(const char* variable, const char* key, Common::ConfigFile& scratch,
                             std::vector<std::string>& refused) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') return false;
  if (scratch.setVarValStr(key, value, true) == 0) return true;
  refused.push_back(std::string("Warning: ") + variable + "=" +
                    Common::ConfigFile::printable(value, 64) + " is not a value of " + key +
                    "; the configuration's value is used");
  return false;
}

}  // namespace

void applyLogSettings(const Common::ConfigFile& config, ServerHandle& server) {
  std::unique_ptr<Common::ConfigFile> scratch = openConfig(nullptr);
  const Common::ConfigFile* from[3] = {&config, &config, &config};
  std::vector<std::string> refused;
  if (overrideFromEnvironment("NIMBULON_LOG_LEVEL", "LOG_LEVEL", *scratch, refused))
    from[0] = scratch.get();
  if (overrideFromEnvironment("NIMBULON_LOG_MAX_SIZE", "LOG_MAX_SIZE", *scratch, refused))
    from[1] = scratch.get();
  if (overrideFromEnvironment("NIMBULON_LOG_MAX_FILES", "LOG_MAX_FILES", *scratch, refused))
    from[2] = scratch.get();
  // The handle keeps the configuration's own values: they seed the
  // configuration text, and a set must not write a variable of this
  // process's environment into the file.
  server.logLevel = config.getStringVal("LOG_LEVEL");
  Common::LogLevel fileLevel;
  if (!Common::Log::parseLevel(server.logLevel, fileLevel))
    server.logLevel = Common::Log::levelName(Common::LogLevel::Progress);
  server.logMaxSize = config.getIntVal("LOG_MAX_SIZE");
  server.logMaxFiles = static_cast<uint32_t>(config.getIntVal("LOG_MAX_FILES"));
  Common::Log::Settings settings;
  if (!Common::Log::parseLevel(from[0]->getStringVal("LOG_LEVEL"), settings.level))
    settings.level = Common::LogLevel::Progress;
  settings.maxSize = from[1]->getIntVal("LOG_MAX_SIZE");
  settings.maxFiles = static_cast<uint32_t>(from[2]->getIntVal("LOG_MAX_FILES"));
  Common::Log::configure(settings);
  // After the settings, so that the level they set (not a former one) decides.
  for (const std::string& line : refused)
    server.log->logmsg(server.hostSession, Common::SEV_WARNING, "%s", line.c_str());
}

}  // namespace Nimbulon
