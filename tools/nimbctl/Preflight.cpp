/*
 * Turns a server name into a host, path and port, reads from the configuration text the settings
 * that decide the route there, and tries that route with libcurl before any login. parseServerName
 * takes the region and the version that readReachSettings finds, so the configuration has to be
 * read first. checkReachable then runs in order: the CA bundle on disk, a connect-only TLS probe,
 * and on failure throwProbeFailure, which turns libcurl's code into a named step. The set-up and
 * the error report both ask usesProxy, so a message names a proxy just when the probe went through
 * one. Mistakes in the name are UsageError, failures of the environment are Failure.
 */
#include "Preflight.h"

#include <curl/curl.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <sstream>

#include "Failure.h"
#include "System.h"

namespace nimbctl {
namespace {

const char* const kPrefix = "nimbulon:";
// The provider's own endpoints, picked by a server part of just its domain.
const char* const kProviderDomain = "nimbulon.cloud";
// Picked by REGION when the server part is the bare domain; any region other than UK leads to the
// first.
const char* const kProviderHostUs = "auth.nimbulon.cloud";
const char* const kProviderHostUk = "lon.auth.nimbulon.cloud";

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Strips "\r" as well, so a configuration file with CRLF line ends reads like one without. A text
// of blanks alone has no first character to keep and gives "".
std::string trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

std::string upper(std::string text) {
  // The cast to unsigned char matters: toupper is undefined for negative values, which bytes above
  // 127 are where char is signed.
  for (auto& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return text;
}

// Guards the std::stol calls below: with at least one digit and nothing else, stol finds a number
// and no sign or blank slips through. The callers bound the length themselves, so that the value
// cannot overflow.
bool allDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char ch : text)
    if (!std::isdigit(static_cast<unsigned char>(ch))) return false;
  return true;
}

// Compares in upper case, which is how readReachSettings stores the value. IPV4, an empty value
// and an unknown word all end at IPv4, the default of ReachSettings.
long ipResolveFor(const std::string& protocol) {
  if (protocol == "IPV6") return CURL_IPRESOLVE_V6;
  if (protocol == "ANY") return CURL_IPRESOLVE_WHATEVER;
  return CURL_IPRESOLVE_V4;
}

// Called only once usesProxy has accepted the type, so the last line stands for SOCKS and SOCKS5
// and never for a misspelt type. With SOCKS4A the proxy resolves the host name; with SOCKS4 and
// SOCKS5 libcurl resolves it here.
long proxyTypeFor(const std::string& type) {
  if (type == "HTTP") return CURLPROXY_HTTP;
  if (type == "SOCKS4") return CURLPROXY_SOCKS4;
  if (type == "SOCKS4A") return CURLPROXY_SOCKS4A;
  return CURLPROXY_SOCKS5;  // SOCKS, SOCKS5
}

// The one test of whether a proxy is in play. The type must be known, the host set and not
// beginning with "<", and the port between 1 and 65535; if one of these is missing, the connection
// is direct and no error is raised. A PROXY_TYPE without PROXY_PORT leaves the port at 0 and so
// means no proxy.
bool usesProxy(const ReachSettings& s) {
  std::string type = upper(s.proxyType);
  if (type != "HTTP" && type != "SOCKS" && type != "SOCKS4" && type != "SOCKS5" &&
      type != "SOCKS4A")
    return false;
  return !s.proxyHost.empty() && s.proxyHost[0] != '<' && s.proxyPort > 0 &&
         s.proxyPort <= 65535;
}

// Frees the handle on each way out, also when throwProbeFailure throws while it still reads times
// from the handle.
struct CurlHandle {
  CURL* handle = curl_easy_init();
  ~CurlHandle() {
    if (handle != nullptr) curl_easy_cleanup(handle);
  }
};

}  // namespace

// Works in two passes. The first looks for a scheme or a port that must not be there and builds
// the corrected name for the message; the second splits the text into host, port and path.
Endpoint parseServerName(const std::string& name, const std::string& region, int authVersion) {
  const std::string form = authVersion == 3
                               ? "nimbulon:<host>[:<port>]/<path>, for example "
                                 "nimbulon:keystone.example.com:5000/v3"
                               : "nimbulon:<host>/auth/v1.0, for example "
                                 "nimbulon:swift.example.com/auth/v1.0";
  if (name.compare(0, std::char_traits<char>::length(kPrefix), kPrefix) != 0)
    throw UsageError("server name " + quoted(name) + " does not start with \"nimbulon:\"; the "
                     "form is " + form);
  std::string rest = name.substr(std::char_traits<char>::length(kPrefix));
  // What the user most likely meant: the name without scheme and port.
  std::string meant = rest;
  bool scheme = false;
  size_t sep = meant.find("://");
  if (sep != std::string::npos) {
    scheme = true;
    meant = meant.substr(sep + 3);
  }
  bool port = false;
  size_t colon = meant.find(':');
  if (colon != std::string::npos && authVersion != 3) {
    port = true;
    size_t end = meant.find('/', colon);
    meant = meant.substr(0, colon) + (end == std::string::npos ? "" : meant.substr(end));
  }
  if (scheme)
    throw UsageError("server name " + quoted(name) + " has a scheme in it: the plug-in always "
                     "speaks HTTPS and reads only the text after the last colon; write it as "
                     "nimbulon:" + meant);
  if (port)
    throw UsageError("server name " + quoted(name) + " has a port in it: the plug-in reads the "
                     "text after the last colon as the host and always uses port 443; write it "
                     "as nimbulon:" + meant + " (a port is for the identity service's "
                     "version 3, AUTH_VERSION=3)");
  // Past the two checks above, a colon is left in the text only with version 3.
  // "keystone.example.com:5000/v3" becomes the host "keystone.example.com", port 5000 and path
  // "/v3"; without a port the default 443 stays.
  Endpoint endpoint;
  size_t slash = rest.find('/');
  endpoint.host = rest.substr(0, slash);
  endpoint.path = slash == std::string::npos ? "" : rest.substr(slash);
  const size_t portAt = endpoint.host.find(':');
  if (portAt != std::string::npos) {
    const std::string digits = endpoint.host.substr(portAt + 1);
    endpoint.host.resize(portAt);
    // The order counts: digits only, then at most five of them, and only then stol, which can
    // therefore neither throw nor overflow. "70000" passes the first two tests and fails the
    // range.
    if (!allDigits(digits) || digits.size() > 5 || std::stol(digits) < 1 ||
        std::stol(digits) > 65535)
      throw UsageError("server name " + quoted(name) + " has no port number between 1 and "
                       "65535 after the host's colon; the form is " + form);
    endpoint.port = std::stol(digits);
  }
  // Tested after the port is cut off, so that "nimbulon::5000/v3" is caught here as well as
  // "nimbulon:/v3".
  if (endpoint.host.empty())
    throw UsageError("server name " + quoted(name) + " names no host; the form is " + form);
  for (char ch : endpoint.host)
    if (std::isspace(static_cast<unsigned char>(ch)) || ch == '@' || ch == '?' || ch == '#')
      throw UsageError("server name " + quoted(name) + " has a host with " +
                       (ch == '@' ? "\"@\"" : "a character that no host name has") +
                       " in it; the form is " + form);
  // Only the bare domain is replaced. With a path behind it the name is taken literally, and the
  // region plays no part.
  if (rest == kProviderDomain) {
    endpoint.host = upper(region) == "UK" ? kProviderHostUk : kProviderHostUs;
    endpoint.path = "/v1.0";
  }
  return endpoint;
}

// Starts from the defaults of ReachSettings and overwrites what the text names, so missing keys
// keep their default and the last of several equal keys wins. Section names, keys and most values
// are compared without regard to case.
ReachSettings readReachSettings(const std::string& configText) {
  ReachSettings s;
  std::istringstream in(configText);
  std::string line;
  bool inSection = false;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      // The whole trimmed line must be the section name. Any other line starting with "[" ends the
      // section, and its keys are skipped until [NIMB] comes again.
      inSection = upper(line) == "[NIMB]";
      continue;
    }
    if (!inSection) continue;
    // Splits at the first "=", so a value may contain further ones. Lines without any are passed
    // over silently.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = upper(trim(line.substr(0, eq)));
    std::string value = trim(line.substr(eq + 1));
    // A PROXY_PORT that is not a number of at most six digits is ignored and leaves the earlier
    // value. 99999 is still stored, and usesProxy then turns it down. Any AUTH_VERSION but "3"
    // counts as 1.
    if (key == "PROXY_TYPE") s.proxyType = upper(value);
    else if (key == "PROXY_IP") s.proxyHost = value;
    else if (key == "PROXY_PORT" && allDigits(value) && value.size() < 7)
      s.proxyPort = std::stol(value);
    else if (key == "CURL_IPPROTO") s.ipProtocol = upper(value);
    else if (key == "REGION") s.region = upper(value);
    else if (key == "AUTH_VERSION") s.authVersion = value == "3" ? 3 : 1;
  }
  return s;
}

namespace {

// The CA bundle must exist, be a regular file and hold at least a byte.
void checkCaBundle(const std::string& caFile) {
  if (!sys::exists(caFile))
    throw Failure("find the CA bundle", 0,
                  quoted(caFile) + " does not exist")
        .withHint("put the CA bundle that signs the endpoint's certificate beside the plug-in "
                  "as cacert.pem (for a public CA, your system's bundle, e.g. "
                  "/etc/ssl/certs/ca-certificates.crt)");
  if (!sys::isRegularFile(caFile))
    throw Failure("read the CA bundle", 0, quoted(caFile) + " is not a regular file");
  std::FILE* f = std::fopen(caFile.c_str(), "rb");
  if (f == nullptr)
    throw Failure("read the CA bundle", 0, quoted(caFile) + ": " + sys::errnoText(errno));
  char byte;
  // One byte is enough: it shows that the file opens for this user and is not empty. Whether it
  // holds PEM certificates shows only in the handshake, as CURLE_SSL_CACERT_BADFILE.
  size_t n = std::fread(&byte, 1, 1, f);
  std::fclose(f);
  if (n != 1) throw Failure("read the CA bundle", 0, quoted(caFile) + " is empty");
}

// A connect-only transfer to the endpoint's port that ends after the TLS handshake,
// verified as the plug-in verifies, through the configured proxy alone.
void setUpProbe(CURL* h, const std::string& url, const std::string& caFile,
                const ReachSettings& settings, long timeoutMillis, char* errorText) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
  // Keeps libcurl from using signals for its timeouts, which would not be safe in a process with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // libcurl writes here during the transfer, so the buffer must outlive it; checkReachable owns it
  // beside the handle.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeoutMillis);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMillis);
  curl_easy_setopt(h, CURLOPT_IPRESOLVE, ipResolveFor(settings.ipProtocol));
  // A lower bound, not a fixed version: TLS 1.2 or newer.
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 demands that the certificate names the host of the URL; with 0 a valid certificate for some
  // other host would pass.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
  // Clears a certificate directory built into libcurl, so that the bundle alone decides. Otherwise
  // the probe could accept a certificate that the bundle does not sign.
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  if (usesProxy(settings)) {
    curl_easy_setopt(h, CURLOPT_PROXY, settings.proxyHost.c_str());
    curl_easy_setopt(h, CURLOPT_PROXYPORT, settings.proxyPort);
    curl_easy_setopt(h, CURLOPT_PROXYTYPE, proxyTypeFor(upper(settings.proxyType)));
    curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
  } else {
    // Only the proxy of nimbulon.conf counts, as for the plug-in.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
  }
}

// "3 s", or "250 ms" for a wait of less than a second.
std::string waitText(long millis) {
  // Only whole seconds are shown as seconds: 3000 gives "3 s", but 1500 gives "1500 ms".
  return millis % 1000 == 0 ? std::to_string(millis / 1000) + " s" : std::to_string(millis) + " ms";
}

// Whether a plain TCP connection to the endpoint's port is accepted within the time.
bool tcpAnswers(const Endpoint& endpoint, const ReachSettings& settings, long timeoutMillis) {
  CurlHandle curl;
  if (curl.handle == nullptr) return false;
  CURL* h = curl.handle;
  // Plain http on the same port makes connect-only end at the TCP connection. With https a stalled
  // handshake would just time out a second time.
  const std::string url = "http://" + endpoint.host + ":" + std::to_string(endpoint.port) + "/";
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A full wait of its own, so after a probe that timed out the user may wait up to twice
  // timeoutMillis.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeoutMillis);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMillis);
  curl_easy_setopt(h, CURLOPT_IPRESOLVE, ipResolveFor(settings.ipProtocol));
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  return curl_easy_perform(h) == CURLE_OK;
}

// Names the step of the probe that failed, with a hint where one helps.
[[noreturn]] void throwProbeFailure(CURL* h, CURLcode rc, const char* errorText,
                                    const Endpoint& endpoint, const std::string& caFile,
                                    const ReachSettings& settings, long timeoutMillis) {
  const bool proxy = usesProxy(settings);
  const std::string target = endpoint.host + " port " + std::to_string(endpoint.port);
  // The buffer holds the more exact text when libcurl wrote one. checkReachable zeroes it
  // beforehand, so an empty buffer reliably means that there is none.
  std::string why = errorText[0] != '\0' ? errorText : curl_easy_strerror(rc);
  const std::string via =
      proxy ? " through the proxy " + settings.proxyHost + ":" + std::to_string(settings.proxyPort)
            : "";
  // Failures to resolve, connect or get an answer in time carry EXIT_UNAVAILABLE; those of the
  // certificate or the bundle do not, as waiting will not cure them.
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      throw Failure("resolve host " + quoted(endpoint.host), 0, why, EXIT_UNAVAILABLE)
          .withHint("the text after the last colon of the server name must be the host name "
                    "of the authentication endpoint");
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      throw Failure("reach the proxy " + settings.proxyHost + ":" +
                        std::to_string(settings.proxyPort),
                    0, why, EXIT_UNAVAILABLE)
          .withHint("check PROXY_TYPE, PROXY_IP and PROXY_PORT in nimbulon.conf");
    case CURLE_COULDNT_CONNECT:
      throw Failure("connect to " + target + via, 0, why, EXIT_UNAVAILABLE);
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connected = 0;
      curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
      // libcurl counts the TLS handshake into its connect and leaves the
      // connect time at 0 when the handshake stalls: a TCP connect of its own
      // tells a host that answers from one that does not.
      if (!proxy && connected <= 0 && tcpAnswers(endpoint, settings, timeoutMillis))
        throw Failure("TLS handshake with " + target, 0,
                      "no answer within " + waitText(timeoutMillis) +
                          " (the TCP connection was accepted)")
            .withExitCode(EXIT_UNAVAILABLE);
      if (connected > 0 && !proxy)
        throw Failure("TLS handshake with " + target, 0,
                      "no answer within " + waitText(timeoutMillis) + ": " + why,
                      EXIT_UNAVAILABLE);
      // Through a proxy the connect time may be that of the proxy, so the message claims no more
      // than that no answer came.
      throw Failure("connect to " + target + via, 0,
                    "no answer within " + waitText(timeoutMillis),
                    EXIT_UNAVAILABLE);
    }
    case CURLE_PEER_FAILED_VERIFICATION:
      // Tells two causes apart by libcurl's wording: a mismatch speaks of a subject "name", and
      // then the host is wrong; otherwise the bundle is blamed.
      throw Failure("TLS handshake with " + target, 0, why)
          .withHint(why.find("name") != std::string::npos
                        ? "the server's certificate is not made out to " + quoted(endpoint.host) +
                              "; use the host name the certificate names"
                        : "cacert.pem beside the plug-in (" + caFile +
                              ") does not sign the server's certificate");
    case CURLE_SSL_CACERT_BADFILE:
      throw Failure("read the CA bundle", 0, quoted(caFile) + ": " + why)
          .withHint("cacert.pem must hold PEM certificates");
    default:
      throw Failure("TLS handshake with " + target, 0, why);
  }
}

}  // namespace

void checkReachable(const Endpoint& endpoint, const std::string& caFile,
                    const ReachSettings& settings, long timeoutMillis) {
  // First, because it needs no network and a missing bundle would only show up later as a TLS
  // error.
  checkCaBundle(caFile);
  // A function-local static, so the global set-up runs once per process even with several threads
  // calling, and before the first curl_easy_init.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialised;
  CurlHandle curl;
  if (curl.handle == nullptr) throw Failure("check the endpoint", 0, "libcurl gave no handle");
  char errorText[CURL_ERROR_SIZE] = {0};
  // The endpoint's path is left out: a connect-only transfer sends no request that could use it.
  const std::string url = "https://" + endpoint.host + ":" + std::to_string(endpoint.port) + "/";
  setUpProbe(curl.handle, url, caFile, settings, timeoutMillis, errorText);
  CURLcode rc = curl_easy_perform(curl.handle);
  if (rc == CURLE_OK) return;
  throwProbeFailure(curl.handle, rc, errorText, endpoint, caFile, settings, timeoutMillis);
}

}  // namespace nimbctl
