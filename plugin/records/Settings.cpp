// The configuration key table and the Settings member each key fills: one
// row per key, so that reading, the configuration text and the process log
// cannot disagree on a name. The table is built at compile time, so it is
// complete before any code runs (it does not wait for the common library's
// own marker variables to be initialised: the markers are literals here).
#include "records/Settings.h"

#include <array>
#include <cstdlib>
#include <type_traits>
#include <utility>

#include "common/ContainerName.h"
#include "common/CurlSupport.h"
#include "records/ConfigKeys.h"

namespace Nimbulon {

namespace {

using Common::ConfigFile;
using Common::ConfigUtil;
using Common::CurlProxy;
using Common::Log;
using Common::var_struct_t;
using Common::VAR_BOOL;
using Common::VAR_ENUM;
using Common::VAR_INT;
using Common::VAR_STRING;

// How one key's value moves between a configuration and a Settings value.
struct Binding {
  void (*read)(const ConfigFile& config, const char* key, Settings& settings);
  void (*write)(const Settings& settings, const char* key, ConfigFile& config);
};

template <auto Member>
void readMember(const ConfigFile& config, const char* key, Settings& settings) {
  using T = std::remove_cv_t<std::remove_reference_t<decltype(settings.*Member)>>;
  if constexpr (std::is_same_v<T, bool>) {
    settings.*Member = config.getBoolVal(key);
  } else if constexpr (std::is_same_v<T, std::string>) {
    settings.*Member = config.getStringVal(key);
  } else {
    settings.*Member = static_cast<T>(config.getIntVal(key));
  }
}

template <auto Member>
void writeMember(const Settings& settings, const char* key, ConfigFile& config) {
  using T = std::remove_cv_t<std::remove_reference_t<decltype(settings.*Member)>>;
  if constexpr (std::is_same_v<T, bool>) {
    config.setVarVal(key, settings.*Member, 0, "", "");
  } else if constexpr (std::is_same_v<T, std::string>) {
    // An empty text is no value of any text key: the key keeps its default.
    const std::string& text = settings.*Member;
    if (!text.empty()) config.setVarVal(key, false, 0, text.c_str(), text.c_str());
  } else {
    config.setVarVal(key, false, static_cast<uint64_t>(settings.*Member), "", "");
  }
}

template <auto Member>
constexpr Binding member() {
  return Binding{&readMember<Member>, &writeMember<Member>};
}

// Every session uses TLS whatever the file says: nothing is read, and the
// text shows true.
void readNothing(const ConfigFile&, const char*, Settings&) {}
void writeTrue(const Settings&, const char* key, ConfigFile& config) {
  config.setVarVal(key, true, 0, "", "");
}
constexpr Binding kAlwaysTls{&readNothing, &writeTrue};

// The proxy type is kept as its number; the text names it in capitals
// ("NONE" for the default "<your_proxy_type>").
void readProxyType(const ConfigFile& config, const char* key, Settings& settings) {
  settings.proxyType = CurlProxy::strToType(config.getStringVal(key));
}
void writeProxyType(const Settings& settings, const char* key, ConfigFile& config) {
  config.setVarVal(key, false, 0, "", CurlProxy::typeToStr(settings.proxyType));
}
constexpr Binding kProxyType{&readProxyType, &writeProxyType};

struct SettingKey {
  var_struct_t key;
  Binding binding;
  // The environment variable that replaces the key for the process's log
  // (nullptr: none).
  const char* logVariable;
};

constexpr const char* kRegionValues[] = {"US", "UK", "END_OF_ENUM"};
constexpr const char* kProxyTypeValues[] = {"NONE", "HTTP", "SOCKS", "SOCKS4", "SOCKS5", "SOCKS4A",
                                            "END_OF_ENUM"};
constexpr const char* kIpProtocolValues[] = {"IPV4", "IPV6", "ANY", "END_OF_ENUM"};
// In the order of importance: each writes itself and what is above it.
constexpr const char* kAuthMethodValues[] = {"PASSWORD", "APPLICATION_CREDENTIAL",
                                             "END_OF_ENUM"};
constexpr const char* kInterfaceValues[] = {"PUBLIC", "INTERNAL", "ADMIN", "END_OF_ENUM"};
// Version 2 of the identity service is gone from every release that serves
// version 3; only 1 (1.0) and 3 log in.
bool isAuthVersion(uint64_t version) { return version == 1 || version == 3; }
// An empty domain would be written back as the default, another value.
bool isNamed(const char* text) { return text != nullptr && *text != '\0'; }
constexpr const char* kLogLevelValues[] = {"PROGRESS", "WARNING", "ERROR", "END_OF_ENUM"};

// Each key: name, enabled, kind, boolValue, intValidator, stringValidator,
// description, boolDefault, intMin, intMax, intDefault, stringDefault,
// enumDefault, enumValues, then the run-time room (zero, two empty texts);
// the member it fills; the log variable that may replace it.
constexpr SettingKey kSettingKeys[] = {
    {{"REGION", 1, VAR_ENUM, false, nullptr, nullptr, "Login server region",
      false, 0, 0, 0, nullptr, "US", kRegionValues, 0, 0, {"", ""}},
     member<&Settings::region>(), nullptr},
    {{"USE_SSL", 1, VAR_BOOL, true, nullptr, nullptr, "Use SSL encryption for control",
      true, 0, 0, 0, nullptr, nullptr, nullptr, 0, 0, {"", ""}},
     kAlwaysTls, nullptr},
    {{"USE_SSL_RW", 1, VAR_BOOL, true, nullptr, nullptr, "Use SSL encryption for data",
      true, 0, 0, 0, nullptr, nullptr, nullptr, 0, 0, {"", ""}},
     kAlwaysTls, nullptr},
    {{"WRITE_BUFFER_NUM", 1, VAR_INT, false, nullptr, nullptr,
      "Number of buffers used for write requests",
      false, 1, 16, 1, nullptr, nullptr, nullptr, 0, 0, {"", ""}},
     member<&Settings::writeBufferNum>(), nullptr},
    {{"WRITE_BUFFER_SIZE", 1, VAR_INT, false, &ConfigUtil::isValidWriteBufferSize, nullptr,
      "Size of buffer used for write requests",
      false, 0x100000, 0x40000000, 0xA00000, nullptr, nullptr, nullptr, 0, 0, {"", ""}},
     member<&Settings::writeBufferSize>(), nullptr},
    {{"READ_BUFFER_SIZE", 1, VAR_INT, false, &ConfigUtil::isValidReadBufferSize, nullptr,
      "Size of read cache used for buffering read requests",
      false, 0x80000, 0x40000000, 0, nullptr, nullptr, nullptr, 0, 0, {"", ""}},
     member<&Settings::readBufferSize>(), nullptr},
    {{"READ_BUFFER_NUM", 1, VAR_INT, false, nullptr, nullptr,
      "Number of read cache windows fetched ahead of sequential reads",
      false, 1, 16, 1, nullptr, nullptr, nullptr, 0, 0, {"", ""}},
     member<&Settings::readBufferNum>(), nullptr},
    {{"LOG_CURL", 1, VAR_BOOL, false, nullptr, nullptr, "Log CURL messages",
      false, 0, 0, 0, nullptr, nullptr, nullptr, 0, 0, {"", ""}},
     member<&Settings::logCurl>(), nullptr},
    {{"PROXY_TYPE", 1, VAR_ENUM, false, nullptr, &CurlProxy::isValidType, "Specify CURL proxy type",
      false, 0, 0, 0, nullptr, "<your_proxy_type>", kProxyTypeValues, 0, 0, {"", ""}},
     kProxyType, nullptr},
    {{"PROXY_IP", 1, VAR_STRING, false, nullptr, &CurlProxy::isValidIp, "Specify CURL proxy IP",
      false, 0, 0, 0, "<your_proxy_ip>", nullptr, nullptr, 0, 0, {"", ""}},
     member<&Settings::proxyIp>(), nullptr},
    // The default lies above the largest port on purpose: no port is set.
    {{"PROXY_PORT", 1, VAR_INT, false, &CurlProxy::isValidPort64, nullptr,
      "Specify CURL proxy port number",
      false, 0, 65535, 70000, nullptr, nullptr, nullptr, 0, 0, {"", ""}},
     member<&Settings::proxyPort>(), nullptr},
    {{"CURL_CONNECT_TIMEOUT", 1, VAR_INT, false, nullptr, nullptr, "Specify CURL connect timeout",
      false, 1, 10000, 300, nullptr, nullptr, nullptr, 0, 0, {"", ""}},
     member<&Settings::connectTimeout>(), nullptr},
    {{"CURL_TIMEOUT", 1, VAR_INT, false, nullptr, nullptr, "Specify CURL timeout",
      false, 1, 10000, 900, nullptr, nullptr, nullptr, 0, 0, {"", ""}},
     member<&Settings::transferTimeout>(), nullptr},
    {{"CURL_IPPROTO", 1, VAR_ENUM, false, nullptr, nullptr, "Specify CURL IP Protocol",
      false, 0, 0, 0, nullptr, "IPV4", kIpProtocolValues, 0, 0, {"", ""}},
     member<&Settings::ipProtocol>(), nullptr},
    {{"LOG_LEVEL", 1, VAR_ENUM, false, nullptr, nullptr,
      "Least important log lines written (PROGRESS: all)",
      false, 0, 0, 0, nullptr, "PROGRESS", kLogLevelValues, 0, 0, {"", ""}},
     member<&Settings::logLevel>(), "NIMBULON_LOG_LEVEL"},
    // 2^40: far above any log worth keeping, low enough to catch a typo.
    {{"LOG_MAX_SIZE", 1, VAR_INT, false, &Log::isValidMaxSize, nullptr,
      "Log file size in bytes that starts a new file (0: no limit)",
      false, 0, 0x10000000000ULL, 0, nullptr, nullptr, nullptr, 0, 0, {"", ""}},
     member<&Settings::logMaxSize>(), "NIMBULON_LOG_MAX_SIZE"},
    {{"LOG_MAX_FILES", 1, VAR_INT, false, nullptr, nullptr,
      "Rotated log files kept beside the log (name.1 ... name.N)",
      false, 1, Log::kMaxMaxFiles, 1, nullptr, nullptr, nullptr, 0, 0, {"", ""}},
     member<&Settings::logMaxFiles>(), "NIMBULON_LOG_MAX_FILES"},
    {{"AUTH_VERSION", 1, VAR_INT, false, &isAuthVersion, nullptr,
      "Login version: 1 (1.0 token login) or 3 (identity service)",
      false, 1, 3, 1, nullptr, nullptr, nullptr, 0, 0, {"", ""}},
     member<&Settings::authVersion>(), nullptr},
    {{"AUTH_USER_DOMAIN", 1, VAR_STRING, false, nullptr, &isNamed,
      "Version 3: domain of the user name",
      false, 0, 0, 0, "Default", nullptr, nullptr, 0, 0, {"", ""}},
     member<&Settings::authUserDomain>(), nullptr},
    {{"AUTH_PROJECT_NAME", 1, VAR_STRING, false, nullptr, nullptr,
      "Version 3: project the token is scoped to, by name",
      false, 0, 0, 0, "", nullptr, nullptr, 0, 0, {"", ""}},
     member<&Settings::authProjectName>(), nullptr},
    {{"AUTH_PROJECT_DOMAIN", 1, VAR_STRING, false, nullptr, &isNamed,
      "Version 3: domain of the project name",
      false, 0, 0, 0, "Default", nullptr, nullptr, 0, 0, {"", ""}},
     member<&Settings::authProjectDomain>(), nullptr},
    {{"AUTH_PROJECT_ID", 1, VAR_STRING, false, nullptr, nullptr,
      "Version 3: project the token is scoped to, by id (before the name)",
      false, 0, 0, 0, "", nullptr, nullptr, 0, 0, {"", ""}},
     member<&Settings::authProjectId>(), nullptr},
    {{"AUTH_METHOD", 1, VAR_ENUM, false, nullptr, nullptr,
      "Version 3: PASSWORD, or APPLICATION_CREDENTIAL (user name: credential id; key: secret)",
      false, 0, 0, 0, nullptr, "PASSWORD", kAuthMethodValues, 0, 0, {"", ""}},
     member<&Settings::authMethod>(), nullptr},
    {{"CATALOG_REGION", 1, VAR_STRING, false, nullptr, nullptr,
      "Version 3: region of the object store in the catalogue (empty: any)",
      false, 0, 0, 0, "", nullptr, nullptr, 0, 0, {"", ""}},
     member<&Settings::catalogRegion>(), nullptr},
    {{"ENDPOINT_INTERFACE", 1, VAR_ENUM, false, nullptr, nullptr,
      "Version 3: interface of the object store's endpoint",
      false, 0, 0, 0, nullptr, "PUBLIC", kInterfaceValues, 0, 0, {"", ""}},
     member<&Settings::endpointInterface>(), nullptr},
};

constexpr size_t kKeyCount = sizeof(kSettingKeys) / sizeof(kSettingKeys[0]);

constexpr var_struct_t kEndOfList = {"END_OF_LIST", 0, 0, false, nullptr, nullptr, nullptr,
                                     false, 0, 0, 0, nullptr, nullptr, nullptr, 0, 0,
                                     {nullptr, nullptr}};

// The records alone, closed by END_OF_LIST, as ConfigFile takes them.
template <size_t... I>
constexpr std::array<var_struct_t, kKeyCount + 1> keyRecords(std::index_sequence<I...>) {
  return {{kSettingKeys[I].key..., kEndOfList}};
}
constexpr std::array<var_struct_t, kKeyCount + 1> kKeyRecords =
    keyRecords(std::make_index_sequence<kKeyCount>());

}  // namespace

const var_struct_t* const kConfigKeys = kKeyRecords.data();

bool Settings::operator==(const Settings& o) const {
  return region == o.region && writeBufferNum == o.writeBufferNum &&
         writeBufferSize == o.writeBufferSize && readBufferSize == o.readBufferSize &&
         readBufferNum == o.readBufferNum && logCurl == o.logCurl && proxyType == o.proxyType &&
         proxyIp == o.proxyIp && proxyPort == o.proxyPort && connectTimeout == o.connectTimeout &&
         transferTimeout == o.transferTimeout && ipProtocol == o.ipProtocol &&
         logLevel == o.logLevel && logMaxSize == o.logMaxSize && logMaxFiles == o.logMaxFiles &&
         authVersion == o.authVersion && authUserDomain == o.authUserDomain &&
         authProjectName == o.authProjectName && authProjectDomain == o.authProjectDomain &&
         authProjectId == o.authProjectId && authMethod == o.authMethod &&
         catalogRegion == o.catalogRegion && endpointInterface == o.endpointInterface &&
         containers == o.containers;
}

SettingsRead readSettings(const ConfigFile& config) {
  SettingsRead out;
  for (const SettingKey& row : kSettingKeys) row.binding.read(config, row.key.name, out.settings);
  namespace Name = Common::ContainerName;
  for (const std::string& name : config.userLsus()) {
    if (Name::hasForbiddenCharacters(name) || Name::hasControlCharacters(name) ||
        !Name::hasValidLength(name)) {
      out.ignoredContainers.push_back(name);
    } else {
      out.settings.containers.push_back(name);
    }
  }
  return out;
}

void writeSettings(const Settings& settings, ConfigFile& config) {
  for (const SettingKey& row : kSettingKeys) row.binding.write(settings, row.key.name, config);
}

ProcessLogSettings processLogSettings(const Settings& settings) {
  ProcessLogSettings out;
  // A value of a variable is checked as the key's would be, through a
  // configuration of its own that reads no file.
  ConfigFile scratch("", kConfigFileBase, kConfigSection, nullptr, kConfigKeys);
  Settings chosen = settings;
  for (const SettingKey& row : kSettingKeys) {
    if (row.logVariable == nullptr) continue;
    const char* value = std::getenv(row.logVariable);
    if (value == nullptr || *value == '\0') continue;
    if (scratch.setVarValStr(row.key.name, value, true) == 0) {
      row.binding.read(scratch, row.key.name, chosen);
    } else {
      out.warnings.push_back(std::string("Warning: ") + row.logVariable + "=" +
                             ConfigFile::printable(value, 64) + " is not a value of " +
                             row.key.name + "; the configuration's value is used");
    }
  }
  if (!Log::parseLevel(chosen.logLevel, out.log.level)) out.log.level = Common::LogLevel::Progress;
  out.log.maxSize = chosen.logMaxSize;
  out.log.maxFiles = chosen.logMaxFiles;
  return out;
}

}  // namespace Nimbulon
