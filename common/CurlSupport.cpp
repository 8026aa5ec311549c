// libcurl helpers: proxy settings, the process-wide start-up and the debug
// callback.
#include "common/CurlSupport.h"

#include <cstring>
#include <vector>

#include "common/Log.h"
#include "common/StringUtil.h"

namespace Nimbulon::Common {

namespace {

// A name's position is its CurlProxyType value: strToType casts the index to the enum and
// typeToStr indexes with the value. A new type must take the same place here as in the enum.
const char* const kProxyTypeNames[] = {"NONE", "HTTP", "SOCKS", "SOCKS4", "SOCKS5", "SOCKS4A"};
constexpr uint32_t kProxyTypeCount = sizeof(kProxyTypeNames) / sizeof(kProxyTypeNames[0]);

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Dotted quad, each part 0..255 without leading zeros (which some parsers
// would read as octal).
bool isIpv4(const std::string& s) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    unsigned value = 0;
    while (i < s.size() && isDigit(s[i])) {
      // A fourth digit in a part ends the check at once, so value stays at 999 or below and cannot
      // overflow however long the text is.
      if (i - start >= 3) return false;
      value = value * 10 + static_cast<unsigned>(s[i] - '0');
      ++i;
    }
    size_t digits = i - start;
    // No digits means an empty part, as in "1..2.3" or after the last dot of "1.2.3.".
    if (digits == 0 || value > 255 || (digits > 1 && s[start] == '0')) return false;
    ++parts;
    if (i == s.size()) break;
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
  // The loop also ends normally on short forms: "10.1" gets here with parts at 2 and is refused.
  return parts == 4;
}

// Counts the 16-bit groups of one side of an IPv6 literal; -1 when malformed.
int ipv6Groups(const std::string& part, bool allowIpv4Tail) {
  // An empty side is legal next to a gap: "::1" has an empty head that counts as 0 groups.
  if (part.empty()) return 0;
  std::vector<std::string> groups;
  Tokenizer(part, ":").getTokens(groups, true);
  int count = 0;
  for (size_t i = 0; i < groups.size(); ++i) {
    const std::string& g = groups[i];
    // The one legal empty group, the "::" gap, was cut out by isIpv6 before its two sides came
    // here.
    if (g.empty()) return -1;
    if (i + 1 == groups.size() && allowIpv4Tail && g.find('.') != std::string::npos) {
      if (!isIpv4(g)) return -1;
      count += 2;
      continue;
    }
    if (g.size() > 4) return -1;
    for (char c : g) {
      if (!isHexDigit(c)) return -1;
    }
    ++count;
  }
  return count;
}

// Without a gap all 8 groups must be written out. With one, the groups on both sides may come to 7
// at most, as the gap stands for at least one group: "fe80::1" gives 1 + 1 = 2 and passes.
bool isIpv6(const std::string& s) {
  if (s.size() < 2) return false;
  std::string::size_type gap = s.find("::");
  if (gap == std::string::npos) return ipv6Groups(s, true) == 8;
  // Searching from gap + 1 finds a second gap and also ":::", where the two matches overlap.
  if (s.find("::", gap + 1) != std::string::npos) return false;
  int head = ipv6Groups(s.substr(0, gap), false);
  int tail = ipv6Groups(s.substr(gap + 2), true);
  return head >= 0 && tail >= 0 && head + tail <= 7;
}

// Labels of letters, digits, "-" (not at either end) and "_", 1..63 long,
// 253 in all. Nothing that libcurl could read as a scheme, user or port.
bool isHostName(std::string s) {
  // One final dot marks a fully qualified name and counts neither as a label nor towards the 253.
  if (!s.empty() && s.back() == '.') s.pop_back();
  if (s.empty() || s.size() > 253) return false;
  std::vector<std::string> labels;
  Tokenizer(s, ".").getTokens(labels, true);
  bool allNumeric = true;
  for (const std::string& label : labels) {
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!isLetter(c) && !isDigit(c) && c != '-' && c != '_') return false;
      if (!isDigit(c)) allNumeric = false;
    }
  }
  // Only digits and dots would be an IPv4 address, and that one failed.
  return !allNumeric;
}

bool isSecretHeader(const std::string& name) {
  static const char* const kSecret[] = {"X-Auth-Key",     "X-Auth-Token",  "X-Storage-Token",
                                        "X-Storage-Pass", "Authorization", "Proxy-Authorization",
                                        "X-Subject-Token"};
  for (const char* secret : kSecret) {
    if (StringUtil::equalIgnoreCase(name, secret)) return true;
  }
  // Every other header of the authentication exchange too.
  static const std::string kAuthPrefix = "x-auth-";
  return name.size() > kAuthPrefix.size() &&
         StringUtil::equalIgnoreCase(name.substr(0, kAuthPrefix.size()), kAuthPrefix);
}

}  // namespace

// Unknown text gives PROXY_NONE, just as the text "NONE" does; isValidType is what tells the two
// apart.
CurlProxyType CurlProxy::strToType(const std::string& text) {
  std::string t = StringUtil::trim(text);
  for (uint32_t i = 0; i < kProxyTypeCount; ++i) {
    if (StringUtil::equalIgnoreCase(t, kProxyTypeNames[i])) return static_cast<CurlProxyType>(i);
  }
  return PROXY_NONE;
}

const char* CurlProxy::typeToStr(uint32_t type) {
  return type < kProxyTypeCount ? kProxyTypeNames[type] : kProxyTypeNames[PROXY_NONE];
}

bool CurlProxy::isValidProxy(const std::string& typeText, const std::string& ip, uint64_t port) {
  return isValidProxy(static_cast<uint32_t>(strToType(typeText)), ip, port);
}

// With PROXY_NONE the address and port are not looked at, so they may be empty or zero.
bool CurlProxy::isValidProxy(uint32_t type, const std::string& ip, uint64_t port) {
  if (type == PROXY_NONE) return true;
  if (type >= kProxyTypeCount) return false;
  return isValidIp(ip.c_str()) && isValidPort64(port);
}

bool CurlProxy::isValidType(const char* text) {
  if (text == nullptr) return false;
  std::string t = StringUtil::trim(text);
  for (const char* name : kProxyTypeNames) {
    if (StringUtil::equalIgnoreCase(t, name)) return true;
  }
  return false;
}

bool CurlProxy::isValidIp(const char* text) {
  if (text == nullptr) return false;
  std::string s = text;
  if (s.empty()) return false;
  if (s.front() == '[') {
    return s.size() > 2 && s.back() == ']' && isIpv6(s.substr(1, s.size() - 2));
  }
  if (s.find(':') != std::string::npos) return isIpv6(s);
  if (isIpv4(s)) return true;
  return isHostName(s);
}

// The test needs the full 64-bit value: 65537 cut to 16 bits first would look like port 1.
bool CurlProxy::isValidPort64(uint64_t port) { return port >= 1 && port <= 65535; }

long CurlProxy::toLibcurlType(uint32_t type) {
  switch (type) {
    case PROXY_HTTP: return CURLPROXY_HTTP;
    // With CURLPROXY_SOCKS5 libcurl resolves the target host name itself; with CURLPROXY_SOCKS4A
    // the proxy does.
    case PROXY_SOCKS: return CURLPROXY_SOCKS5;
    case PROXY_SOCKS4: return CURLPROXY_SOCKS4;
    case PROXY_SOCKS5: return CURLPROXY_SOCKS5;
    case PROXY_SOCKS4A: return CURLPROXY_SOCKS4A;
    // No proxy: libcurl's own default type, harmless since no proxy is set.
    default: return CURLPROXY_HTTP;
  }
}

const char* CurlProxy::libcurlTypeToStr(long libcurlType) {
  switch (libcurlType) {
    case CURLPROXY_HTTP: return "CURLPROXY_HTTP";
    case CURLPROXY_HTTP_1_0: return "CURLPROXY_HTTP_1_0";
#if LIBCURL_VERSION_NUM >= 0x073400
    case CURLPROXY_HTTPS: return "CURLPROXY_HTTPS";
#endif
    case CURLPROXY_SOCKS4: return "CURLPROXY_SOCKS4";
    case CURLPROXY_SOCKS5: return "CURLPROXY_SOCKS5";
    case CURLPROXY_SOCKS4A: return "CURLPROXY_SOCKS4A";
    case CURLPROXY_SOCKS5_HOSTNAME: return "CURLPROXY_SOCKS5_HOSTNAME";
    default: return "CURLPROXY_UNKNOWN";
  }
}

CurlSentry* CurlSentry::instance() {
  // Never destroyed: libcurl stays initialised for the life of the process.
  static CurlSentry* sentry = new CurlSentry();
  return sentry;
}

// The lock keeps two threads from running curl_global_init together. ready_ is set only on
// success, so after a failure the caller gets the CURLcode and the next call tries again.
int CurlSentry::initialize() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ready_) return 0;
  CURLcode rc = curl_global_init(CURL_GLOBAL_ALL);
  if (rc != CURLE_OK) return static_cast<int>(rc);
  ready_ = true;
  return 0;
}

// Copies the text line by line, keeping names, spacing and line ends and replacing only secret
// values. "X-Auth-Token: abc\r\n def\r\n" becomes "X-Auth-Token: *HIDDEN*\r\n *HIDDEN*\r\n".
std::string CurlDebug::redactHeaders(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  bool continuingSecret = false;
  std::string::size_type start = 0;
  while (start < text.size()) {
    // A line ends at CR LF, LF or a lone CR: the trace log starts a new line
    // at every CR and LF, so a value after a lone CR is a line of its own.
    std::string::size_type contentEnd = text.find_first_of("\r\n", start);
    // A last line without a line end leaves next at text.size(), so its terminator is empty and
    // the loop stops after it.
    if (contentEnd == std::string::npos) contentEnd = text.size();
    std::string::size_type next = contentEnd;
    if (next < text.size()) {
      next += (text[next] == '\r' && next + 1 < text.size() && text[next + 1] == '\n') ? 2 : 1;
    }
    std::string content = text.substr(start, contentEnd - start);
    std::string terminator = text.substr(contentEnd, next - contentEnd);
    start = next;

    if (!content.empty() && (content[0] == ' ' || content[0] == '\t')) {
      // A folded line continues the value of the header before it.
      if (continuingSecret) {
        std::string::size_type first = content.find_first_not_of(" \t");
        out += content.substr(0, first == std::string::npos ? content.size() : first);
        out += "*HIDDEN*";
        out += terminator;
        // continuingSecret stays set here, so a value folded over several lines is hidden on each
        // of them.
        continue;
      }
      out += content + terminator;
      continue;
    }
    continuingSecret = false;
    std::string::size_type colon = content.find(':');
    if (colon != std::string::npos) {
      std::string name = content.substr(0, colon);
      // Blanks before the colon are cut from the name used for the lookup, so "X-Auth-Token : abc"
      // is still recognised.
      std::string::size_type nameEnd = name.find_last_not_of(" \t");
      name = nameEnd == std::string::npos ? std::string() : name.substr(0, nameEnd + 1);
      if (isSecretHeader(name)) {
        std::string::size_type valueStart = content.find_first_not_of(" \t", colon + 1);
        // An empty value gets the marker as well, so the log does not show that it was empty.
        if (valueStart == std::string::npos) valueStart = content.size();
        out += content.substr(0, valueStart);
        out += "*HIDDEN*";
        out += terminator;
        continuingSecret = true;
        continue;
      }
    }
    out += content + terminator;
  }
  return out;
}

int CurlDebug::trace(CURL* /*handle*/, curl_infotype type, char* data, size_t size, void* userp) {
  // Called by libcurl, a C library: nothing may escape from here.
  try {
    const Log log(Log::component().c_str());
    const sts_session_def_v7_t* session = static_cast<const sts_session_def_v7_t*>(userp);
    switch (type) {
      case CURLINFO_TEXT:
        // libcurl does not zero-terminate data, so the string is built from the explicit size.
        if (data != nullptr) log.logmsg(session, SEV_PROGRESS, "curl: %s", std::string(data, size).c_str());
        break;
      case CURLINFO_HEADER_IN:
      case CURLINFO_HEADER_OUT: {
        if (data == nullptr) break;
        const char* direction = type == CURLINFO_HEADER_IN ? "<" : ">";
        // Redaction has to come before the split into lines, because a folded line can be judged
        // only by the header above it.
        std::string redacted = redactHeaders(std::string(data, size));
        std::vector<std::string> lines;
        Tokenizer(redacted, "\r\n").getTokens(lines, false);
        for (const std::string& line : lines) log.logmsg(session, SEV_PROGRESS, "%s %s", direction, line.c_str());
        break;
      }
      case CURLINFO_DATA_IN:
        // For body and TLS data only the byte count is logged, not the content.
        log.logmsg(session, SEV_PROGRESS, "<= Recv data, %llu bytes", static_cast<unsigned long long>(size));
        break;
      case CURLINFO_DATA_OUT:
        log.logmsg(session, SEV_PROGRESS, "=> Send data, %llu bytes", static_cast<unsigned long long>(size));
        break;
      case CURLINFO_SSL_DATA_IN:
        log.logmsg(session, SEV_PROGRESS, "<= Recv SSL data, %llu bytes", static_cast<unsigned long long>(size));
        break;
      case CURLINFO_SSL_DATA_OUT:
        log.logmsg(session, SEV_PROGRESS, "=> Send SSL data, %llu bytes", static_cast<unsigned long long>(size));
        break;
      default:
        break;
    }
  } catch (...) {
  }
  // libcurl requires a debug callback to return 0, also when logging has failed.
  return 0;
}

}  // namespace Nimbulon::Common
