// The configuration key table. The markers are written as literals here so
// that the table is complete before any code runs (it does not wait for the
// common library's own marker variables to be initialised).
#include "records/ConfigKeys.h"

#include "common/CurlSupport.h"
#include "common/Log.h"

namespace Nimbulon {

namespace {

using Quillon::Plugin::Common::ConfigUtil;
using Quillon::Plugin::Common::CurlProxy;
using Quillon::Plugin::Common::Log;
using Quillon::Plugin::Common::VAR_BOOL;
using Quillon::Plugin::Common::VAR_ENUM;
using Quillon::Plugin::Common::VAR_INT;
using Quillon::Plugin::Common::VAR_STRING;

const char* const kRegionValues[] = {"US", "UK", "END_OF_ENUM"};
const char* const kProxyTypeValues[] = {"NONE", "HTTP", "SOCKS", "SOCKS4", "SOCKS5", "SOCKS4A",
                                        "END_OF_ENUM"};
const char* const kIpProtocolValues[] = {"IPV4", "IPV6", "ANY", "END_OF_ENUM"};
// In the order of importance: each writes itself and what is above it.
const char* const kLogLevelValues[] = {"PROGRESS", "WARNING", "ERROR", "END_OF_ENUM"};

}  // namespace

// name, enabled, kind, boolValue, intValidator, stringValidator, description,
// boolDefault, intMin, intMax, intDefault, stringDefault, enumDefault,
// enumValues, then the run-time room (zero, two empty texts).
const Quillon::Plugin::Common::var_struct_t kConfigKeys[] = {
    {"REGION", 1, VAR_ENUM, false, nullptr, nullptr, "Login server region",
     false, 0, 0, 0, nullptr, "US", kRegionValues, 0, 0, {"", ""}},
    {"USE_SSL", 1, VAR_BOOL, true, nullptr, nullptr, "Use SSL encryption for control",
     true, 0, 0, 0, nullptr, nullptr, nullptr, 0, 0, {"", ""}},
    {"USE_SSL_RW", 1, VAR_BOOL, true, nullptr, nullptr, "Use SSL encryption for data",
     true, 0, 0, 0, nullptr, nullptr, nullptr, 0, 0, {"", ""}},
    {"WRITE_BUFFER_NUM", 1, VAR_INT, false, nullptr, nullptr,
     "Number of buffers used for write requests",
     false, 1, 16, 1, nullptr, nullptr, nullptr, 0, 0, {"", ""}},
    {"WRITE_BUFFER_SIZE", 1, VAR_INT, false, &ConfigUtil::isValidWriteBufferSize, nullptr,
     "Size of buffer used for write requests",
     false, 0x100000, 0x40000000, 0xA00000, nullptr, nullptr, nullptr, 0, 0, {"", ""}},
    {"READ_BUFFER_SIZE", 1, VAR_INT, false, &ConfigUtil::isValidReadBufferSize, nullptr,
     "Size of read cache used for buffering read requests",
     false, 0x80000, 0x40000000, 0, nullptr, nullptr, nullptr, 0, 0, {"", ""}},
    {"READ_BUFFER_NUM", 1, VAR_INT, false, nullptr, nullptr,
     "Number of read cache windows fetched ahead of sequential reads",
     false, 1, 16, 1, nullptr, nullptr, nullptr, 0, 0, {"", ""}},
    {"LOG_CURL", 1, VAR_BOOL, false, nullptr, nullptr, "Log CURL messages",
     false, 0, 0, 0, nullptr, nullptr, nullptr, 0, 0, {"", ""}},
    {"PROXY_TYPE", 1, VAR_ENUM, false, nullptr, &CurlProxy::isValidType, "Specify CURL proxy type",
     false, 0, 0, 0, nullptr, "<your_proxy_type>", kProxyTypeValues, 0, 0, {"", ""}},
    {"PROXY_IP", 1, VAR_STRING, false, nullptr, &CurlProxy::isValidIp, "Specify CURL proxy IP",
     false, 0, 0, 0, "<your_proxy_ip>", nullptr, nullptr, 0, 0, {"", ""}},
    // The default lies above the largest port on purpose: no port is set.
    {"PROXY_PORT", 1, VAR_INT, false, &CurlProxy::isValidPort64, nullptr,
     "Specify CURL proxy port number",
     false, 0, 65535, 70000, nullptr, nullptr, nullptr, 0, 0, {"", ""}},
    {"CURL_CONNECT_TIMEOUT", 1, VAR_INT, false, nullptr, nullptr, "Specify CURL connect timeout",
     false, 1, 10000, 300, nullptr, nullptr, nullptr, 0, 0, {"", ""}},
    {"CURL_TIMEOUT", 1, VAR_INT, false, nullptr, nullptr, "Specify CURL timeout",
     false, 1, 10000, 900, nullptr, nullptr, nullptr, 0, 0, {"", ""}},
    {"CURL_IPPROTO", 1, VAR_ENUM, false, nullptr, nullptr, "Specify CURL IP Protocol",
     false, 0, 0, 0, nullptr, "IPV4", kIpProtocolValues, 0, 0, {"", ""}},
    {"LOG_LEVEL", 1, VAR_ENUM, false, nullptr, nullptr,
     "Least important log lines written (PROGRESS: all)",
     false, 0, 0, 0, nullptr, "PROGRESS", kLogLevelValues, 0, 0, {"", ""}},
    // 2^40: far above any log worth keeping, low enough to catch a typo.
    {"LOG_MAX_SIZE", 1, VAR_INT, false, &Log::isValidMaxSize, nullptr,
     "Log file size in bytes that starts a new file (0: no limit)",
     false, 0, 0x10000000000ULL, 0, nullptr, nullptr, nullptr, 0, 0, {"", ""}},
    {"LOG_MAX_FILES", 1, VAR_INT, false, nullptr, nullptr,
     "Rotated log files kept beside the log (name.1 ... name.N)",
     false, 1, Log::kMaxMaxFiles, 1, nullptr, nullptr, nullptr, 0, 0, {"", ""}},
    {"END_OF_LIST", 0, 0, false, nullptr, nullptr, nullptr,
     false, 0, 0, 0, nullptr, nullptr, nullptr, 0, 0, {nullptr, nullptr}},
};

}  // namespace Nimbulon
