// Checks made before the first login, so that a mistyped server name, a
// missing CA bundle or an endpoint that cannot be reached is named at once
// instead of after the plug-in's retries, as a generic login failure.
#ifndef NIMBCTL_PREFLIGHT_H
#define NIMBCTL_PREFLIGHT_H

#include <map>
#include <string>

namespace nimbctl {

// Where a server name leads: the host (and path) the plug-in logs in at.
struct Endpoint {
  std::string host;
  std::string path;  // "/auth/v1.0"; may be empty
  long port = 443;
};

// Checks the form of "nimbulon:<host>/<path>" and returns its endpoint.
// A scheme in the name is refused (UsageError) with the form that was
// meant, and so is a port, except with `authVersion` 3: the identity
// service's endpoint is the whole text after "nimbulon:", a port included
// ("nimbulon:keystone.example.com:5000/v3"). `region` picks the provider's
// own endpoint (REGION=US/UK).
Endpoint parseServerName(const std::string& name, const std::string& region,
                         int authVersion = 1);

// The settings of nimbulon.conf that decide how the endpoint is reached.
struct ReachSettings {
  std::string proxyType;  // "" or NONE: no proxy
  std::string proxyHost;
  long proxyPort = 0;
  std::string ipProtocol = "IPV4";  // IPV4, IPV6, ANY
  std::string region = "US";
  int authVersion = 1;  // AUTH_VERSION: 1 or 3
};
// Reads them from the configuration text (section [NIMB], KEY=value).
ReachSettings readReachSettings(const std::string& configText);

// Checks that the CA bundle can be read, that the host resolves, that port
// 443 answers within `timeoutMillis` and that a TLS handshake verified
// against the bundle succeeds. Throws Failure naming the step that failed.
void checkReachable(const Endpoint& endpoint, const std::string& caFile,
                    const ReachSettings& settings, long timeoutMillis);

}  // namespace nimbctl

#endif
