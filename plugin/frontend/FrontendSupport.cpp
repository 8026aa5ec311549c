#include "frontend/FrontendSupport.h"

#include <string>

#include "records/ConfigKeys.h"
#include "records/PluginLocation.h"
#include "records/Settings.h"

namespace Nimbulon {

std::unique_ptr<Common::ConfigFile> openConfig(Common::Log* log) {
  // ConfigFile takes a directory ending in the separator as well as a path.
  const std::string directory = fileDirectory(std::string(kConfigFileBase) + ".conf");
  return std::make_unique<Common::ConfigFile>(directory.c_str(), kConfigFileBase,
                                              kConfigSection, log, kConfigKeys);
}

void applyLogSettings(const ServerHandle& server) {
  const ProcessLogSettings chosen = processLogSettings(server.settings);
  Common::Log::configure(chosen.log);
  // After the settings, so that the level they set (not a former one) decides.
  for (const std::string& line : chosen.warnings)
    server.log->logmsg(server.hostSession, Common::SEV_WARNING, "%s", line.c_str());
}

}  // namespace Nimbulon
