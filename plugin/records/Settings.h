// Settings: the plug-in's settings as one typed value, read from a
// configuration (the file's keys, already checked by ConfigFile against the
// key table) and written back into one for the configuration text. The key
// table (kConfigKeys, records/ConfigKeys.h) and the members it binds are
// defined together in Settings.cpp: each key is named there once.
#ifndef NIMBULON_RECORDS_SETTINGS_H
#define NIMBULON_RECORDS_SETTINGS_H

#include <cstdint>
#include <string>
#include <vector>

#include "common/ConfigFile.h"
#include "common/Log.h"

namespace Nimbulon {

// The members start at the keys' defaults (a test holds them to the table).
// USE_SSL and USE_SSL_RW have no member: every session uses TLS, and the
// configuration text shows them as true.
struct Settings {
  std::string region = "US";          // REGION, as written
  uint32_t writeBufferNum = 1;        // WRITE_BUFFER_NUM
  uint64_t writeBufferSize = 0xA00000;  // WRITE_BUFFER_SIZE
  uint64_t readBufferSize = 0;        // READ_BUFFER_SIZE (0: no read cache)
  uint32_t readBufferNum = 1;         // READ_BUFFER_NUM: read cache windows per image
  bool logCurl = false;               // LOG_CURL
  uint32_t proxyType = 0;             // PROXY_TYPE as a CurlProxyType (0: no proxy)
  std::string proxyIp = "<your_proxy_ip>";  // PROXY_IP
  uint32_t proxyPort = 70000;         // PROXY_PORT (above every port: none)
  uint64_t connectTimeout = 300;      // CURL_CONNECT_TIMEOUT, seconds
  uint64_t transferTimeout = 900;     // CURL_TIMEOUT, seconds
  std::string ipProtocol = "IPV4";    // CURL_IPPROTO, as written
  std::string logLevel = "PROGRESS";  // LOG_LEVEL, as written
  uint64_t logMaxSize = 0;            // LOG_MAX_SIZE
  uint32_t logMaxFiles = 1;           // LOG_MAX_FILES
  // The login: version 1.0 (1) or the identity service's version 3 (3); the
  // rest is read by version 3 only.
  uint32_t authVersion = 1;                 // AUTH_VERSION
  std::string authUserDomain = "Default";   // AUTH_USER_DOMAIN
  std::string authProjectName;              // AUTH_PROJECT_NAME
  std::string authProjectDomain = "Default";  // AUTH_PROJECT_DOMAIN
  std::string authProjectId;                // AUTH_PROJECT_ID (before the name when set)
  std::string authMethod = "PASSWORD";      // AUTH_METHOD, as written
  std::string catalogRegion;                // CATALOG_REGION (empty: any region)
  std::string endpointInterface = "PUBLIC";  // ENDPOINT_INTERFACE, as written
  // The NIMB_CONTAINER_NAME lines that name a usable container, in the
  // file's order: created by the next storage-unit listing when missing.
  std::vector<std::string> containers;

  bool operator==(const Settings& other) const;
  bool operator!=(const Settings& other) const { return !(*this == other); }
};

struct SettingsRead {
  Settings settings;
  // NIMB_CONTAINER_NAME values that break the container-name rule (3 to 255
  // characters, none forbidden): left out, for the caller to log.
  std::vector<std::string> ignoredContainers;
};

// The settings of `config` (which has read the file, or nothing: then the
// defaults). Reads every key of the table; nothing is logged.
SettingsRead readSettings(const Nimbulon::Common::ConfigFile& config);

// Sets every key of `config` to the value of `settings` (without checks, as
// a running session's values are), so that its text shows them. Container
// names are not written: the caller decides whether they belong.
void writeSettings(const Settings& settings, Nimbulon::Common::ConfigFile& config);

// The process log's settings for a session of `settings`: its LOG_LEVEL,
// LOG_MAX_SIZE and LOG_MAX_FILES, each replaced by NIMBULON_LOG_LEVEL,
// NIMBULON_LOG_MAX_SIZE or NIMBULON_LOG_MAX_FILES when that variable is set
// and its key would accept the value; a variable that would not be accepted
// leaves the key's value and gives one warning line.
struct ProcessLogSettings {
  Nimbulon::Common::Log::Settings log;
  std::vector<std::string> warnings;
};
ProcessLogSettings processLogSettings(const Settings& settings);

}  // namespace Nimbulon

#endif
