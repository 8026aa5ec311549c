// libcurl helpers shared by plug-ins: proxy settings, process-wide start-up
// and a debug callback that never writes a secret.
#ifndef NIMBULON_COMMON_CURLSUPPORT_H
#define NIMBULON_COMMON_CURLSUPPORT_H

#include <cstdint>
#include <mutex>
#include <string>

#include <curl/curl.h>

#include "common/Export.h"

namespace Nimbulon::Common {

// Proxy types as configured (PROXY_TYPE values, in list order).
enum CurlProxyType : uint32_t {
  PROXY_NONE = 0,
  PROXY_HTTP = 1,
  PROXY_SOCKS = 2,
  PROXY_SOCKS4 = 3,
  PROXY_SOCKS5 = 4,
  PROXY_SOCKS4A = 5
};

class PLUGIN_COMMON_API CurlProxy {
 public:
  // "HTTP" -> PROXY_HTTP ...; unknown texts (the placeholder default too)
  // -> PROXY_NONE. Case-insensitive.
  static CurlProxyType strToType(const std::string& text);
  static const char* typeToStr(uint32_t type);  // "NONE", "HTTP", ...
  // True when no proxy is to be used, or when type, address and port are
  // all usable.
  static bool isValidProxy(const std::string& typeText, const std::string& ip, uint64_t port);
  static bool isValidProxy(uint32_t type, const std::string& ip, uint64_t port);
  static bool isValidType(const char* text);   // one of the PROXY_TYPE values
  static bool isValidIp(const char* text);     // IPv4/IPv6 literal or host name
  static bool isValidPort64(uint64_t port);    // 1 .. 65535
  static long toLibcurlType(uint32_t type);    // CURLPROXY_*
  static const char* libcurlTypeToStr(long libcurlType);
};

// Process-wide libcurl start-up, done once.
class PLUGIN_COMMON_API CurlSentry {
 public:
  static CurlSentry* instance();
  // 0 when libcurl is ready (initialised now or before), else the CURLcode.
  int initialize();

 private:
  CurlSentry() = default;
  std::mutex mutex_;
  bool ready_ = false;
};

class PLUGIN_COMMON_API CurlDebug {
 public:
  // CURLOPT_DEBUGFUNCTION; userp is the host session. Header lines are
  // logged with the values of X-Auth-Key, X-Auth-Token and X-Storage-Token
  // replaced by "*HIDDEN*"; bodies are logged as their size only.
  static int trace(CURL* handle, curl_infotype type, char* data, size_t size, void* userp);
  // The redaction itself (pure; exposed for tests): returns the text with
  // every secret header value replaced by "*HIDDEN*".
  static std::string redactHeaders(const std::string& text);
};

}  // namespace Nimbulon::Common

#endif
