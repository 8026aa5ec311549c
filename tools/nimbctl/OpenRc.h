// The OS_* variables of an identity-service openrc file, as nimbctl reads
// them when neither --server nor NIMBULON_SERVER names the server: the server
// name, the login's user and the configuration keys of a version-3 login.
// Secrets are not kept here; Context reads them from the environment when
// the key is needed.
#ifndef NIMBCTL_OPENRC_H
#define NIMBCTL_OPENRC_H

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nimbctl {

using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

struct OpenRc {
  // A configuration key of the plug-in set for this run, and the variable
  // it comes from (AUTH_VERSION: OS_AUTH_URL, whose path tells it).
  struct Setting {
    std::string key;
    std::string value;
    std::string variable;
  };

  std::string authUrl;     // OS_AUTH_URL as given
  std::string serverName;  // nimbulon:<host[:port]/path>
  int authVersion = 1;     // 3 when the URL's path ends in /v3
  bool applicationCredential = false;
  // The user name the OS_* variables give (the credential's id for an
  // application credential), and its variable; empty when they give none.
  std::string user;
  std::string userVariable;
  // The variable that holds the key (OS_PASSWORD or
  // OS_APPLICATION_CREDENTIAL_SECRET).
  std::string keyVariable;
  std::vector<Setting> settings;
};

// Nothing when OS_AUTH_URL is unset or empty. Throws UsageError for values
// the plug-in cannot use: a URL that is not https, an identity service of
// version 2, an unknown OS_AUTH_TYPE or OS_INTERFACE, a domain given by id
// alone.
std::optional<OpenRc> readOpenRc(const EnvLookup& env);

// A key the user's configuration set to another value than this run's.
struct Overridden {
  OpenRc::Setting setting;
  std::string previous;
};

// `text` (a nimbulon.conf) with `settings` set in its [NIMB] section: a line
// of the key is replaced where it stands, a missing key is added after the
// section's header (a section is added when there is none). Every other
// line is kept as it is. The keys it set differently go to `overridden`.
std::string overlayConfig(const std::string& text, const std::vector<OpenRc::Setting>& settings,
                          std::vector<Overridden>& overridden);

}  // namespace nimbctl

#endif
