// Server sessions: recognising a server name, opening a session (settings,
// authentication URL, login) and closing it, and describing a server.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cloud/ContainerOperations.h"
#include "common/ConfigFile.h"
#include "common/CurlSupport.h"
#include "common/Log.h"
#include "common/Platform.h"
#include "common/StringUtil.h"
#include "frontend/FrontendSupport.h"
#include "frontend/ProviderEndpoints.h"
#include "frontend/EntryPoints.h"
#include "records/Codes.h"
#include "records/ConfigKeys.h"
#include "records/PluginLocation.h"
#include "records/HandleRegistry.h"
#include "records/LogIdentity.h"
#include "records/ServerHandle.h"
#include "records/Settings.h"

namespace Nimbulon {
namespace {

using Common::SEV_ERROR;
using Common::SEV_PROGRESS;
using Common::SEV_WARNING;

constexpr const char* kStorageType = "nimbulon";
constexpr uint32_t kServerInfoConstant = 22;
constexpr uint32_t kServerInfoFlags1Bit = 0x100000;
constexpr uint32_t kServerInfoFlags2Bit = 0x400000;

// The text after the last colon (the whole name when there is none).
std::string serverPartOf(const std::string& name) {
  std::string::size_type colon = name.rfind(':');
  return colon == std::string::npos ? name : name.substr(colon + 1);
}

// The text after the first colon: an identity endpoint may name its port
// (nimbulon:keystone.example:5000/v3), which the last colon would cut.
std::string endpointPartOf(const std::string& name) {
  std::string::size_type colon = name.find(':');
  return colon == std::string::npos ? name : name.substr(colon + 1);
}

std::string authUrlFor(const std::string& serverPart, const Settings& settings) {
  std::string url = "https://";
  if (serverPart == kProviderDomain) {
    url += settings.region == kLondonRegion ? kLondonAuthHost : kDefaultAuthHost;
    url += "/";
    url += kAuthVersionPath;
  } else {
    url += serverPart;
  }
  return url;
}

// The user name at offset 8 and the password right behind its terminating
// zero, both bounded by the record's text area. False when either runs to
// the end of the area without its zero: such a record is refused, since a
// cut name or key would log in as someone else or fail for a wrong reason.
bool readCredentials(const sts_cred_v7_t* credentials, std::string& user, std::string& password) {
  user.clear();
  password.clear();
  if (credentials == nullptr) return true;
  const size_t area = sizeof(credentials->text);
  const size_t userLength = ::strnlen(credentials->text, area);
  if (userLength == area) return false;
  const char* key = credentials->text + userLength + 1;
  const size_t keyArea = area - userLength - 1;
  const size_t keyLength = keyArea == 0 ? 0 : ::strnlen(key, keyArea);
  if (keyArea != 0 && keyLength == keyArea) return false;
  user.assign(credentials->text, userLength);
  password.assign(key, keyLength);
  return true;
}

// Overwrites a clear secret before its memory is given back.
void scrub(std::string& secret) {
  volatile char* p = secret.empty() ? nullptr : &secret[0];
  for (size_t i = 0; i < secret.size(); ++i) p[i] = '\0';
  secret.clear();
}

// Switches an unusable proxy off for this session (the file is left as it is).
void checkProxy(Settings& settings, const Common::Log& log, const sts_session_def_v7_t* session) {
  if (Common::CurlProxy::isValidProxy(settings.proxyType, settings.proxyIp, settings.proxyPort))
    return;
  log.logmsg(session, SEV_ERROR,
             "CURL proxy is enabled, but either the proxy IP (%s) address or the proxy port (%llu) "
             "is invalid. Disabling proxy.",
             settings.proxyIp.c_str(), static_cast<unsigned long long>(settings.proxyPort));
  settings.proxyType = Common::PROXY_NONE;
}

// Container names kept in the file by an earlier configuration change that
// break the container-name rule (a hand-edited file) are left out, each with
// a warning.
void warnOfIgnoredContainers(const std::vector<std::string>& ignored, const ServerHandle& server) {
  for (const std::string& name : ignored) {
    server.log->logmsg(server.hostSession, SEV_WARNING,
                       "Warning: container name %s from the configuration file ignored: it "
                       "must have 3 to 255 characters and none of %s",
                       name.c_str(), kForbiddenContainerCharacters);
  }
}

// The configuration file, read; 0 or the code of the failed read (logged).
int readConfiguration(Common::Log& log, const sts_session_def_v7_t* session,
                      std::unique_ptr<Common::ConfigFile>& config) {
  config = openConfig(&log);
  int readResult = config->readPref();
  if (readResult != 0) {
    log.logmsg(session, SEV_ERROR,
               "Error: cannot use the configuration file %s (rv = %d)",
               config->filePath().c_str(), readResult);
  }
  return readResult;
}

// The user name and the encoded key go into the handle; the clear key is
// scrubbed. True when either is missing (no login is tried then).
bool takeCredentials(const std::string& userName, std::string& password, ServerHandle& server) {
  server.userName = userName;
  server.encodedPassword = Common::StringUtil::encode(password);
  const bool credentialsMissing = userName.empty() || password.empty();
  scrub(password);
  return credentialsMissing;
}

}  // namespace
}  // namespace Nimbulon

using namespace Nimbulon;
namespace Common = Nimbulon::Common;

extern "C" {

sts_err_t stspi_claim(const char* serverName) {
  EntryContext context("stspi_claim");
  return guarded(context, [&]() -> sts_err_t {
    if (serverName == nullptr) return Codes::kInvalid;
    const char* colon = std::strchr(serverName, ':');
    size_t typeLength = colon != nullptr ? static_cast<size_t>(colon - serverName)
                                         : std::strlen(serverName);
    if (typeLength == std::strlen(kStorageType) &&
        std::strncmp(serverName, kStorageType, typeLength) == 0)
      return 0;
    return Codes::kNotClaimed;
  });
}

// On every path that gets as far as creating the server handle, the handle is
// stored through outServer, also when the login fails three times: the host
// then holds a handle without a valid login and releases it with
// stspi_close_server, like any other.
sts_err_t stspi_open_server(const sts_session_def_v7_t* session, const char* serverName,
                            const sts_cred_v7_t* credentials, const void* /*unused*/,
                            sts_server_handle_t* outServer) {
  EntryContext context("stspi_open_server");
  context.session = session;
  std::unique_ptr<Common::Log> log;
  std::unique_ptr<ServerHandle> handle;
  sts_err_t rv = guarded(context, [&]() -> sts_err_t {
    if (session == nullptr || outServer == nullptr) return Codes::kInvalid;
    log = std::make_unique<Common::Log>(kLogComponent, session);
    context.log = log.get();
    ScopedEntryLog scope(log.get(), session, "stspi_open_server");

    const std::string fullName = serverName != nullptr ? serverName : "";
    const std::string serverPart = serverPartOf(fullName);
    if (serverPart.empty()) {
      log->logmsg(session, SEV_ERROR, "Nimbulon server name is empty");
      return scope.withoutLeave(Codes::kInvalid);
    }

    std::unique_ptr<Common::ConfigFile> config;
    const int readResult = readConfiguration(*log, session, config);
    if (readResult != 0) return scope.withoutLeave(static_cast<sts_err_t>(readResult));

    SettingsRead read = readSettings(*config);
    checkProxy(read.settings, *log, session);

    const std::string authUrl = read.settings.authVersion == 3
                                    ? "https://" + endpointPartOf(fullName)
                                    : authUrlFor(serverPart, read.settings);
    log->logmsg(session, SEV_PROGRESS, "Nimbulon URL: %s", authUrl.c_str());

    const std::string caFile = fileDirectory(kCaFileName) + kCaFileName;

    std::string userName;
    std::string password;
    if (!readCredentials(credentials, userName, password)) {
      log->logmsg(session, SEV_ERROR,
                  "Error: the credential record's user name or key is not terminated within "
                  "the record (rv = %u)",
                  static_cast<unsigned>(Codes::kInvalid));
      return scope.withoutLeave(Codes::kInvalid);
    }

    handle = std::make_unique<ServerHandle>();
    ServerHandle& server = *handle;
    server.serverName = fullName;
    server.authUrl = authUrl;
    server.caFile = caFile;
    server.hostSession = session;
    server.settings = std::move(read.settings);
    server.log = std::move(log);
    context.log = server.log.get();
    applyLogSettings(server);
    const bool credentialsMissing = takeCredentials(userName, password, server);
    warnOfIgnoredContainers(read.ignoredContainers, server);
    *outServer = toHost(HandleRegistry::instance().adopt(std::move(handle), HandleKind::Server));

    int result = 0;
    if (credentialsMissing) {
      server.log->logmsg(session, SEV_WARNING,
                         "Warning: username or password found empty, returning ...");
    } else {
      result = ContainerOperations(&server).logIn();
    }
    return static_cast<sts_err_t>(result);
  });
  // A handle that was never handed over goes here, with its log; one that
  // was handed over belongs to the handle registry.
  return rv;
}

// Waits for the calls running on the server to end; the handle leaves the
// registry before its memory is given back, so a later call with it (or a
// second close) is refused instead of reaching freed memory.
sts_err_t stspi_close_server(sts_server_handle_t serverHandle) {
  HandleRegistry::Lease lease =
      leaseFor("stspi_close_server", serverHandle, HandleKind::Server, HandleUse::Exclusive);
  if (!lease) return Codes::kInvalid;
  ServerHandle* server = toServer(serverHandle);
  EntryContext context = contextOf("stspi_close_server", server);
  return guarded(context, [&]() -> sts_err_t {
    if (server->log == nullptr) return Codes::kInvalid;
    { const ScopedEntryLog scope(server->log.get(), server->hostSession, "stspi_close_server"); }
    context.log = nullptr;
    lease.retire();
    return 0;
  });
}

sts_err_t stspi_get_server_prop_byname(const sts_session_def_v7_t* session,
                                       const char* serverName, sts_server_info_t* info) {
  EntryContext context("stspi_get_server_prop_byname");
  context.session = session;
  // Outside the body, so that the barrier can still log through it.
  std::unique_ptr<Common::Log> localLog;
  return guarded(context, [&]() -> sts_err_t {
    if (session == nullptr || serverName == nullptr || info == nullptr) return Codes::kInvalid;
    localLog = std::make_unique<Common::Log>(kLogComponent);
    Common::Log& log = *localLog;
    context.log = &log;
    const ScopedEntryLog scope(&log, session, "stspi_get_server_prop_byname", "()");
    const std::string name = serverName;
    log.logmsg(session, SEV_PROGRESS, "real server name = %s", serverPartOf(name).c_str());
    std::memset(info, 0, sizeof(*info));
    copyBounded(info->serverName, sizeof(info->serverName), name);
    info->hostConstant22 = kServerInfoConstant;
    info->hostFlags1 |= kServerInfoFlags1Bit;
    info->hostFlags2 |= kServerInfoFlags2Bit;
    return 0;
  });
}

sts_err_t stspi_get_server_prop(sts_server_handle_t serverHandle, sts_server_info_t* info) {
  HandleRegistry::Lease lease =
      leaseFor("stspi_get_server_prop", serverHandle, HandleKind::Server, HandleUse::Shared);
  if (!lease) return Codes::kInvalid;
  ServerHandle* server = toServer(serverHandle);
  EntryContext context = contextOf("stspi_get_server_prop", server);
  return guarded(context, [&]() -> sts_err_t {
    if (server == nullptr || info == nullptr) return Codes::kInvalid;
    return stspi_get_server_prop_byname(server->hostSession, server->serverName.c_str(), info);
  });
}

}  // extern "C"
