// V1Authenticator: the version 1.0 token login and the checks of what its
// answer names.
#include "transport/Authenticator.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "records/Codes.h"
#include "transport/HeaderList.h"
#include "transport/KeystoneAnswer.h"
#include "transport/MetadataCodec.h"

namespace Nimbulon {

using namespace Codes;
using Nimbulon::Common::SEV_ERROR;
using Nimbulon::Common::SEV_PROGRESS;

namespace {

// A response header line without its line end, split at the first ":"; the
// value loses its leading blanks. False for lines without ":" or with nothing
// after it.
bool splitHeaderLine(const char* line, size_t length, std::string& name, std::string& value) {
  std::string text(line, length);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  value = text.substr(colon + 1);
  if (value.empty()) return false;
  const size_t first = value.find_first_not_of(' ');
  value = first == std::string::npos ? std::string() : value.substr(first);
  name = text.substr(0, colon);
  return true;
}

// The scheme (lower case) and host of a URL as libcurl's own parser reads
// it, so the check sees what the transfer would use. False when the text is
// not a URL; host stays empty for URLs without one (file:///...).
bool schemeAndHost(const std::string& url, std::string& scheme, std::string& host) {
  scheme.clear();
  host.clear();
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return false;
  bool ok =
      curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  char* part = nullptr;
  if (ok && curl_url_get(parsed, CURLUPART_SCHEME, &part, 0) == CURLUE_OK && part != nullptr) {
    scheme = part;
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  } else {
    ok = false;
  }
  curl_free(part);
  part = nullptr;
  if (ok && curl_url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK && part != nullptr)
    host = part;
  curl_free(part);
  curl_url_cleanup(parsed);
  return ok;
}

bool sameHost(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// The storage URL is echoed in the log; a hostile answer could have put the
// token into it.
std::string withoutToken(std::string text, const std::string& token) {
  if (token.empty()) return text;
  for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + 8))
    text.replace(at, token.size(), "*HIDDEN*");
  return text;
}

// Every later request sends the token to the storage URL: one that is not
// HTTPS would hand it out in clear (or to a local file), so the login is
// refused. Another HTTPS host is allowed; the certificate check against the
// CA bundle applies to it as to the authentication host.
int checkStorageUrl(const Nimbulon::Common::Log& log, const sts_session_def_v7_t* session,
                    const std::string& authUrl, const std::string& storageUrl, int result,
                    int32_t httpStatus) {
  if (storageUrl.empty()) {
    if (result == kOk && httpStatus / 100 == 2)
      log.logmsg(session, SEV_ERROR,
                 "Error: the login answer (HTTP code %d) carries no storage URL (X-Storage-Url)",
                 httpStatus);
    return result;
  }
  std::string scheme;
  std::string host;
  if (!schemeAndHost(storageUrl, scheme, host)) {
    log.logmsg(session, SEV_ERROR,
               "Error: the storage URL of the login answer is not a URL, login refused (rv = %d)",
               kAuth);
    return kAuth;
  }
  if (scheme != "https") {
    log.logmsg(session, SEV_ERROR,
               "Error: the storage URL of the login answer uses the scheme '%s', only https is "
               "allowed, login refused (rv = %d)",
               scheme.c_str(), kAuth);
    return kAuth;
  }
  std::string authScheme;
  std::string authHost;
  schemeAndHost(authUrl, authScheme, authHost);
  if (!sameHost(host, authHost))
    log.logmsg(session, SEV_PROGRESS,
               "Storage URL names the host %s, the authentication host is %s; every request "
               "there must pass the same certificate check",
               host.c_str(), authHost.c_str());
  return result;
}

// A control byte in the token or the storage URL (a lone CR survives the
// split into header lines) would end or split the header line of every later
// request that carries them.
int checkLoginValues(const Nimbulon::Common::Log& log, const sts_session_def_v7_t* session,
                     const AuthResponse& answer, int checked) {
  if (checked != kOk) return checked;
  const bool badToken = !isSafeHeaderValue(answer.authToken);
  if (!badToken && isSafeHeaderValue(answer.storageUrl)) return checked;
  log.logmsg(session, SEV_ERROR,
             "Error: the %s of the login answer holds control bytes, login refused (rv = %d)",
             badToken ? "token" : "storage URL", kAuth);
  return kAuth;
}

}  // namespace

Response V1Authenticator::authenticate(const Send& send, std::string authUrl,
                                       const std::string& user, std::string key,
                                       AuthResponse& answer,
                                       const Nimbulon::Common::Log& log,
                                       const sts_session_def_v7_t* session) const {
  Request request;
  request.url = std::move(authUrl);
  request.headers.push_back("X-Auth-User: " + user);
  request.headers.push_back("X-Auth-Key: " + key);
  wipe(key);

  // Each try of the login (a 503 is tried again) starts with nothing
  // received, so only the last answer's values count.
  auto forgetAnswer = [&answer] {
    wipe(answer.authToken);
    answer = AuthResponse();
  };
  request.headerSink.callback = &parseAuthHeader;
  request.headerSink.data = &answer;
  request.headerSink.reset = forgetAnswer;
  // A login answer is a few headers and at most a short text.
  request.bodyLimit = kMaxShortAnswerBytes;
  Response response = send(request);
  for (std::string& line : request.headers) wipe(line);

  log.logmsg(session, SEV_PROGRESS, "Storage Url recevied: '%s'",
              withoutToken(answer.storageUrl, answer.authToken).c_str());
  if (!answer.authToken.empty())
    log.logmsg(session, SEV_PROGRESS, "Auth Token recevied: *HIDDEN*");
  const int checked = checkLoginValues(
      log, session, answer,
      checkStorageUrl(log, session, request.url, answer.storageUrl, response.code,
                      response.status));
  // A token without a usable storage URL is dropped with it.
  if (checked != kOk || answer.storageUrl.empty()) forgetAnswer();
  response.code = checked;
  return response;
}

size_t V1Authenticator::parseAuthHeader(char* line, size_t size, size_t count,
                                        void* authResponse) {
  const size_t total = size * count;
  if (line == nullptr || authResponse == nullptr) return total;
  std::string name;
  std::string value;
  if (!splitHeaderLine(line, total, name, value)) return total;
  auto* response = static_cast<AuthResponse*>(authResponse);
  if (name == "X-Storage-Url") {
    response->storageUrl = value;
  } else if (name == "X-Auth-Token") {
    wipe(response->authToken);
    response->authToken = value;
  }
  wipe(value);
  return total;
}

std::string V3Authenticator::tokensUrl(const std::string& authUrl) {
  std::string url = authUrl;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + "/auth/tokens";
}

std::string V3Authenticator::loginBody(const std::string& user, const std::string& key) const {
  nlohmann::json identity;
  if (options_.applicationCredential) {
    // The credential is bound to its project: a scope would be refused.
    identity["methods"] = {"application_credential"};
    identity["application_credential"] = {{"id", user}, {"secret", key}};
    nlohmann::json body = {{"auth", {{"identity", identity}}}};
    std::string text = body.dump();
    // As for a password: only text keeps the secret.
    wipe(identity["application_credential"]["secret"].get_ref<std::string&>());
    wipe(body["auth"]["identity"]["application_credential"]["secret"].get_ref<std::string&>());
    return text;
  }
  identity["methods"] = {"password"};
  identity["password"]["user"] = {
      {"name", user}, {"domain", {{"name", options_.userDomain}}}, {"password", key}};
  nlohmann::json project;
  if (!options_.projectId.empty()) {
    project["id"] = options_.projectId;
  } else {
    project["name"] = options_.projectName;
    project["domain"] = {{"name", options_.projectDomain}};
  }
  nlohmann::json body = {{"auth", {{"identity", identity}, {"scope", {{"project", project}}}}}};
  std::string text = body.dump();
  // The tree's copies of the key go with it; only text remains to wipe.
  wipe(identity["password"]["user"]["password"].get_ref<std::string&>());
  wipe(body["auth"]["identity"]["password"]["user"]["password"].get_ref<std::string&>());
  return text;
}

size_t V3Authenticator::parseSubjectToken(char* line, size_t size, size_t count,
                                          void* authResponse) {
  const size_t total = size * count;
  if (line == nullptr || authResponse == nullptr) return total;
  std::string name;
  std::string value;
  if (!splitHeaderLine(line, total, name, value)) return total;
  auto* response = static_cast<AuthResponse*>(authResponse);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (name == "x-subject-token") {
    wipe(response->authToken);
    response->authToken = value;
  }
  wipe(value);
  return total;
}

Response V3Authenticator::authenticate(const Send& send, std::string authUrl,
                                       const std::string& user, std::string key,
                                       AuthResponse& answer,
                                       const Nimbulon::Common::Log& log,
                                       const sts_session_def_v7_t* session) const {
  std::string body;
  try {
    body = loginBody(user, key);
  } catch (...) {
    // Only text that is not UTF-8 makes the JSON library throw here.
    wipe(key);
    log.logmsg(session, SEV_ERROR,
               "Error: the user name or key is not UTF-8 text, the identity service's login "
               "cannot carry it (rv = %d)",
               kInvalid);
    return Response::failed(kInvalid);
  }
  wipe(key);
  Request request;
  request.method = Request::Method::Post;
  request.url = tokensUrl(authUrl);
  request.headers.push_back("Content-Type: application/json");
  request.headers.push_back("Accept: application/json");
  request.upload = body.data();
  request.uploadLength = body.size();
  auto forgetAnswer = [&answer] {
    wipe(answer.authToken);
    answer = AuthResponse();
  };
  request.headerSink.callback = &parseSubjectToken;
  request.headerSink.data = &answer;
  request.headerSink.reset = forgetAnswer;
  request.bodyLimit = kKeystoneMaxAnswerBytes;
  log.logmsg(session, SEV_PROGRESS, "Identity service login (version 3, %s) at %s",
             options_.applicationCredential ? "application credential" : "password",
             request.url.c_str());
  Response response = send(request);
  wipe(body);

  if (response.code != kOk) {
    forgetAnswer();
    return response;
  }
  if (response.status / 100 != 2) {
    forgetAnswer();
    if (response.status == 401 || response.status == 403) {
      const KeystoneAnswer refusal = parseKeystoneAnswer(response.body);
      log.logmsg(session, SEV_ERROR,
                 "Error: the identity service refused the login (HTTP code %d): wrong user "
                 "name, password or application credential, or the project is not found or "
                 "the user has no role on it; %s (rv = %d)",
                 response.status, refusal.error.c_str(), kAuth);
    }
    return response;
  }
  auto refuse = [&](const std::string& why) {
    forgetAnswer();
    log.logmsg(session, SEV_ERROR, "Error: %s, login refused (rv = %d)", why.c_str(), kAuth);
    response.code = kAuth;
    return response;
  };
  if (answer.authToken.empty())
    return refuse("the identity service's answer (HTTP code " +
                  std::to_string(response.status) + ") carries no token (X-Subject-Token)");
  const KeystoneAnswer token = parseKeystoneAnswer(response.body);
  if (!token.ok()) return refuse("the identity service's token answer: " + token.error);
  const EndpointChoice endpoint =
      pickObjectStoreEndpoint(token.token.endpoints, options_.region, options_.endpointInterface);
  if (!endpoint.ok())
    return refuse("no object store in the token's catalogue for region '" +
                  (options_.region.empty() ? std::string("(any)") : options_.region) +
                  "' and interface '" + options_.endpointInterface + "': " + endpoint.error);
  answer.storageUrl = endpoint.url;
  answer.expiresAt = token.token.expiresAtMs / 1000;
  log.logmsg(session, SEV_PROGRESS, "Storage Url recevied: '%s'",
             withoutToken(answer.storageUrl, answer.authToken).c_str());
  log.logmsg(session, SEV_PROGRESS, "Auth Token recevied: *HIDDEN* (expires %s)",
             token.token.expiresAtText.c_str());
  const int checked = checkLoginValues(
      log, session, answer,
      checkStorageUrl(log, session, request.url, answer.storageUrl, response.code,
                      response.status));
  if (checked != kOk) forgetAnswer();
  response.code = checked;
  return response;
}

namespace {

std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

std::unique_ptr<Authenticator> authenticatorFor(const ServerHandle* server) {
  if (server == nullptr || server->settings.authVersion != 3)
    return std::unique_ptr<Authenticator>(new V1Authenticator());
  const Settings& settings = server->settings;
  V3Authenticator::Options options;
  options.applicationCredential = lowerCase(settings.authMethod) == "application_credential";
  options.userDomain = settings.authUserDomain;
  options.projectName = settings.authProjectName;
  options.projectDomain = settings.authProjectDomain;
  options.projectId = settings.authProjectId;
  options.region = settings.catalogRegion;
  options.endpointInterface = lowerCase(settings.endpointInterface);
  return std::unique_ptr<Authenticator>(new V3Authenticator(std::move(options)));
}

}  // namespace Nimbulon
