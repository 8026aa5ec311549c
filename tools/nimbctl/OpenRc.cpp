#include "OpenRc.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "Failure.h"

namespace nimbctl {
namespace {

std::string lower(std::string text) {
  for (auto& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return text;
}

std::string upper(std::string text) {
  for (auto& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return text;
}

std::string trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

std::optional<std::string> variable(const EnvLookup& env, const char* name) {
  if (!env) return std::nullopt;
  auto value = env(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// The plug-in reads its configuration as "KEY=value" lines whose values hold
// no ',' or ';' (its record separators) and no control character.
void checkConfigValue(const char* name, const std::string& value) {
  for (unsigned char ch : value)
    if (ch == ',' || ch == ';' || ch < 0x20 || ch == 0x7F)
      throw UsageError(std::string(name) + " " + quoted(value) +
                       " cannot go into the plug-in's configuration: it holds \",\", \";\" or "
                       "a control character");
}

// OS_INTERFACE (or the older OS_ENDPOINT_TYPE): public, internal or admin,
// also in the "publicURL" form; the plug-in's ENDPOINT_INTERFACE value.
std::string interfaceValue(const char* name, const std::string& value) {
  std::string word = lower(value);
  if (word.size() > 3 && word.compare(word.size() - 3, 3, "url") == 0)
    word.resize(word.size() - 3);
  if (word == "public" || word == "internal" || word == "admin") return upper(word);
  throw UsageError(std::string(name) + "=" + quoted(value) +
                   " is no endpoint interface: public, internal or admin (also publicURL, "
                   "internalURL, adminURL)");
}

// The server name of an https identity URL: "nimbulon:" and the URL without
// its scheme and trailing slashes; the path tells the version.
void readAuthUrl(const std::string& url, OpenRc& rc) {
  const std::string https = "https://";
  if (lower(url.substr(0, 7)) == "http://")
    throw UsageError("OS_AUTH_URL " + quoted(url) +
                     " is plain http: the plug-in logs in and sends its key over https only; "
                     "use the identity service's https endpoint");
  if (lower(url.substr(0, https.size())) != https)
    throw UsageError("OS_AUTH_URL " + quoted(url) + " is not an https URL (https://<host>[:port]/v3)");
  std::string rest = url.substr(https.size());
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  for (char ch : rest)
    if (ch == '?' || ch == '#' || ch == '@' || std::isspace(static_cast<unsigned char>(ch)))
      throw UsageError("OS_AUTH_URL " + quoted(url) +
                       " holds a user, a query, a fragment or a space; the plug-in takes "
                       "https://<host>[:port]/<path>");
  const size_t slash = rest.find('/');
  if (rest.empty() || slash == 0) throw UsageError("OS_AUTH_URL " + quoted(url) + " names no host");
  const std::string path = slash == std::string::npos ? "" : lower(rest.substr(slash));
  auto endsWith = [&path](const std::string& tail) {
    return path.size() >= tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
  };
  if (endsWith("/v2.0") || endsWith("/v2"))
    throw UsageError("OS_AUTH_URL " + quoted(url) +
                     " is a version-2 identity endpoint, which the plug-in does not speak; use "
                     "the service's /v3 endpoint");
  rc.authVersion = endsWith("/v3") ? 3 : 1;
  rc.serverName = "nimbulon:" + rest;
}

}  // namespace

std::optional<OpenRc> readOpenRc(const EnvLookup& env) {
  auto url = variable(env, "OS_AUTH_URL");
  if (!url) return std::nullopt;
  OpenRc rc;
  rc.authUrl = *url;
  readAuthUrl(*url, rc);

  const std::string authType = lower(variable(env, "OS_AUTH_TYPE").value_or(""));
  auto credentialId = variable(env, "OS_APPLICATION_CREDENTIAL_ID");
  if (!authType.empty() && authType != "password" && authType != "v3password" &&
      authType != "v3applicationcredential")
    throw UsageError("OS_AUTH_TYPE=" + quoted(authType) +
                     " is not a login the plug-in makes: it logs in with a password "
                     "(password, v3password) or an application credential "
                     "(v3applicationcredential)");
  rc.applicationCredential = authType == "v3applicationcredential" || credentialId.has_value();
  if (rc.applicationCredential) {
    rc.user = credentialId.value_or("");
    rc.userVariable = "OS_APPLICATION_CREDENTIAL_ID";
    rc.keyVariable = "OS_APPLICATION_CREDENTIAL_SECRET";
  } else {
    rc.user = variable(env, "OS_USERNAME").value_or("");
    rc.userVariable = "OS_USERNAME";
    rc.keyVariable = "OS_PASSWORD";
  }

  auto set = [&rc](const char* key, const std::string& value, const char* name) {
    checkConfigValue(name, value);
    rc.settings.push_back(OpenRc::Setting{key, trim(value), name});
  };
  set("AUTH_VERSION", std::to_string(rc.authVersion), "OS_AUTH_URL");
  if (rc.authVersion != 3) {
    if (rc.applicationCredential)
      throw UsageError("an application credential logs in at the identity service's version 3 "
                       "only, and OS_AUTH_URL " + quoted(*url) + " does not end in /v3");
    // The version-1.0 login knows no projects, domains or catalogue.
    return rc;
  }
  set("AUTH_METHOD", rc.applicationCredential ? "APPLICATION_CREDENTIAL" : "PASSWORD",
      credentialId ? "OS_APPLICATION_CREDENTIAL_ID" : "OS_AUTH_TYPE");
  if (!rc.applicationCredential) {
    // The credential carries its own project; a password login is scoped.
    auto projectId = variable(env, "OS_PROJECT_ID");
    auto projectName = variable(env, "OS_PROJECT_NAME");
    if (projectId) {
      set("AUTH_PROJECT_ID", *projectId, "OS_PROJECT_ID");
      // The id is used before the name: a name of the file must not stand
      // beside it as if it were used.
      set("AUTH_PROJECT_NAME", "", "OS_PROJECT_ID");
    } else if (projectName) {
      set("AUTH_PROJECT_NAME", *projectName, "OS_PROJECT_NAME");
      set("AUTH_PROJECT_ID", "", "OS_PROJECT_NAME");
      if (auto domain = variable(env, "OS_PROJECT_DOMAIN_NAME"))
        set("AUTH_PROJECT_DOMAIN", *domain, "OS_PROJECT_DOMAIN_NAME");
      else if (variable(env, "OS_PROJECT_DOMAIN_ID"))
        throw UsageError("the plug-in names the project's domain by name: set "
                         "OS_PROJECT_DOMAIN_NAME (only OS_PROJECT_DOMAIN_ID is set), or give "
                         "the project by OS_PROJECT_ID");
    }
    if (auto domain = variable(env, "OS_USER_DOMAIN_NAME"))
      set("AUTH_USER_DOMAIN", *domain, "OS_USER_DOMAIN_NAME");
    else if (variable(env, "OS_USER_DOMAIN_ID"))
      throw UsageError("the plug-in names the user's domain by name: set OS_USER_DOMAIN_NAME "
                       "(only OS_USER_DOMAIN_ID is set)");
  }
  if (auto region = variable(env, "OS_REGION_NAME")) set("CATALOG_REGION", *region, "OS_REGION_NAME");
  if (auto wanted = variable(env, "OS_INTERFACE"))
    set("ENDPOINT_INTERFACE", interfaceValue("OS_INTERFACE", *wanted), "OS_INTERFACE");
  else if (auto type = variable(env, "OS_ENDPOINT_TYPE"))
    set("ENDPOINT_INTERFACE", interfaceValue("OS_ENDPOINT_TYPE", *type), "OS_ENDPOINT_TYPE");
  return rc;
}

namespace {

bool equalIgnoreCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && lower(a) == lower(b);
}

// "[NIMB]" (any case, blanks around it): the section the plug-in reads.
bool isOwnSection(const std::string& line) {
  std::string text = trim(line);
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF) {
    // A byte-order mark before the first line.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text = trim(text.substr(3));
  }
  return !text.empty() && text[0] == '[' && text.back() == ']' &&
         equalIgnoreCase(trim(text.substr(1, text.size() - 2)), "NIMB");
}

bool isSectionHeader(const std::string& line) {
  std::string text = trim(line);
  return !text.empty() && text[0] == '[';
}

}  // namespace

std::string overlayConfig(const std::string& text, const std::vector<OpenRc::Setting>& settings,
                          std::vector<Overridden>& overridden) {
  std::vector<std::string> lines;
  {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
  }
  std::vector<bool> placed(settings.size(), false);
  bool inSection = false;
  int header = -1;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (isSectionHeader(line) || isOwnSection(line)) {
      inSection = isOwnSection(line);
      if (inSection && header < 0) header = static_cast<int>(i);
      continue;
    }
    if (!inSection) continue;
    const std::string bare = trim(line);
    if (bare.empty() || bare[0] == '#' || bare[0] == ';') continue;
    const size_t eq = bare.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trim(bare.substr(0, eq));
    for (size_t k = 0; k < settings.size(); ++k) {
      if (!equalIgnoreCase(key, settings[k].key)) continue;
      const std::string previous = trim(bare.substr(eq + 1));
      // A key given twice: the plug-in takes the last, so every line is set.
      if (previous != settings[k].value &&
          !(equalIgnoreCase(previous, settings[k].value) &&
            (settings[k].key == "AUTH_METHOD" || settings[k].key == "ENDPOINT_INTERFACE")))
        overridden.push_back(Overridden{settings[k], previous});
      lines[i] = settings[k].key + "=" + settings[k].value;
      placed[k] = true;
    }
  }
  std::vector<std::string> added;
  for (size_t k = 0; k < settings.size(); ++k)
    if (!placed[k]) added.push_back(settings[k].key + "=" + settings[k].value);
  if (header < 0) {
    lines.push_back("[NIMB]");
    header = static_cast<int>(lines.size()) - 1;
  }
  lines.insert(lines.begin() + header + 1, added.begin(), added.end());
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

}  // namespace nimbctl
