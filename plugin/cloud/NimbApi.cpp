// NimbApi: the class itself, the error mapping shared by every operation, the
// credential check and the operations on the account and its containers.
#include "cloud/NimbApi.h"

#include <algorithm>
#include <cstring>

#include "cloud/NimbXmlParser.h"
#include "cloud/StoreRefusal.h"
#include "common/StringUtil.h"
#include "records/Codes.h"
#include "records/ConfigKeys.h"
#include "records/LogIdentity.h"
#include "transport/LogExcerpt.h"
#include "transport/NimbRestRequest.h"

namespace Nimbulon {

using Quillon::Plugin::Common::StringUtil;
using Quillon::Plugin::Nimbulon::NimbXmlParser;
using namespace Codes;

namespace {

// Overwrites a clear secret before its memory is given back.
void wipe(std::string& secret) {
  volatile char* p = secret.empty() ? nullptr : &secret[0];
  for (size_t i = 0; i < secret.size(); ++i) p[i] = '\0';
  secret.clear();
}

void replaceAll(std::string& text, const std::string& what, const std::string& with) {
  if (what.empty()) return;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

}  // namespace

NimbApi::NimbApi(ServerHandle* server)
    : server_(server),
      hostSession_(server ? server->hostSession : nullptr),
      log_(kLogComponent) {}

NimbApi::NimbApi(ServerHandle* server, const std::string& container)
    : server_(server),
      hostSession_(server ? server->hostSession : nullptr),
      log_(kLogComponent),
      container_(container) {}

// --- errors ---

namespace {

// How the store's answers read as host codes. A status in no row is 2060017
// (system call failed). Time-outs, overload and a store that says it is
// unavailable keep their own codes, so that the host's retry policy can tell
// them from a broken network (2060019, which only the transfer reports).
struct StatusRow {
  int32_t from;
  int32_t to;  // inclusive
  int code;
};
constexpr StatusRow kStatusTable[] = {
    {100, 101, kOk},           // informational answers of HTTP/1.1
    {200, 206, kOk},           // success
    {300, 305, kOk},           // redirections named by HTTP/1.1 ...
    {307, 307, kOk},           // ... and the temporary redirect
    {400, 400, kInvalid},      // bad request
    {401, 403, kAuth},         // unauthorized, payment required, forbidden
    {404, 404, kNotFound},     // not found (also "no more entries")
    {405, 406, kInvalid},      // method not allowed, not acceptable
    {407, 407, kAuth},         // proxy authentication required
    {408, 408, kAborted},      // request time-out
    {409, 417, kInvalid},      // conflict ... expectation failed
    {429, 429, kConnectionLimit},  // too many requests
    {500, 500, kSystem},       // internal server error
    {501, 501, kInvalid},      // not implemented
    {502, 502, kProtocol},     // bad gateway
    {503, 503, kShutDown},     // service unavailable
    {504, 504, kAborted},      // gateway time-out
    {505, 505, kInvalid},      // HTTP version not supported
    {507, 507, kNoSpace},      // insufficient storage
};

}  // namespace

int NimbApi::httpStatusToError(int32_t status) {
  for (const StatusRow& row : kStatusTable)
    if (status >= row.from && status <= row.to) return row.code;
  return kSystem;
}

std::string NimbApi::extractErrorText(const char* body) {
  static const char kOpen[] = "<body>";
  static const char kClose[] = "</body>";
  const std::string text = body ? body : "";
  const size_t open = text.find(kOpen);
  const size_t start = open == std::string::npos ? open : open + std::strlen(kOpen);
  const size_t close = start == std::string::npos ? start : text.find(kClose, start);
  if (close == std::string::npos) {
    log_.logmsg(hostSession_, SEV_PROGRESS, "Error parsing http data (%s)",
                quoteAnswer(text).c_str());
    return std::string();
  }
  std::string inner = StringUtil::trim(text.substr(start, close - start));
  std::replace(inner.begin(), inner.end(), '\n', ' ');
  std::replace(inner.begin(), inner.end(), '\r', ' ');
  return inner;
}

int NimbApi::mapServerError(const Response& response) {
  return mapServerError(response.status, response.body);
}

int NimbApi::mapServerError(int32_t status, const std::string& answer) {
  // Read as a C text: what follows a NUL in an answer is not quoted.
  const char* body = answer.c_str();
  const int code = httpStatusToError(status);
  std::string text;
  if (body && *body) {
    log_.logmsg(hostSession_, SEV_PROGRESS, "xml_string(%s) ", quoteAnswer(body).c_str());
    text = extractErrorText(body);
  }
  log_.logmsg(hostSession_, SEV_PROGRESS,
              "Error: server error code (%d), error message (%s), returning (%d)", status,
              quoteAnswer(text).c_str(), code);
  const std::string meaning = StoreRefusal::explain(status, body ? body : "");
  if (!meaning.empty())
    log_.logmsg(hostSession_, SEV_ERROR, "The store refused the request (HTTP code %d): %s.",
                status, meaning.c_str());
  return code;
}

int NimbApi::mapUnexpected(const Response& response) {
  return mapUnexpected(response.status, response.body);
}

int NimbApi::mapUnexpected(int32_t status, const std::string& body) {
  const int code = mapServerError(status, body);
  return code == 0 ? kSystem : code;
}

bool NimbApi::isValidImageName(const std::string& name) {
  const std::string suffix = std::string("/") + StoreLayout::kMetadata;
  if (name.size() > suffix.size() &&
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
    return StoreLayout::isValidBaseName(name.substr(0, name.size() - suffix.size()));
  return StoreLayout::isValidBaseName(name);
}

int NimbApi::checkImageName(const std::string& name, const char* operation) {
  if (isValidImageName(name)) return 0;
  log_.logmsg(hostSession_, SEV_ERROR,
              "Error: %s refused the image name '%s': an image name must not be empty or "
              "contain \"/\" (rv = %d)",
              operation, name.c_str(), kInvalid);
  return kInvalid;
}

std::string NimbApi::quoteAnswer(const std::string& text, const std::string& key) const {
  // Hidden before the cut: a secret across the cut would otherwise leave its
  // beginning in the excerpt.
  std::string out = text;
  if (server_) replaceAll(out, server_->authToken(), "*HIDDEN*");
  replaceAll(out, key, "*HIDDEN*");
  return logExcerpt(out);
}

int NimbApi::checkPageAdvances(const std::string& container, const std::string& prefix,
                               const std::string& marker, const std::string& first,
                               const std::string& last) {
  // std::string compares as unsigned bytes, the order in which the store
  // sorts names. Both ends are checked: a page past the marker at its start
  // but not at its end would move the next marker backwards.
  if (marker.empty() || (first > marker && last > marker)) return 0;
  const std::string listing =
      container.empty() ? std::string("the container listing of the account")
                        : "the listing of container '" + container + "' (prefix '" + prefix + "')";
  log_.logmsg(hostSession_, SEV_ERROR,
              "Error: %s did not move past marker '%s': the page runs from '%s' to '%s'; the "
              "server ignores the marker, listing stopped (rv = %d)",
              listing.c_str(), logExcerpt(marker).c_str(), logExcerpt(first).c_str(),
              logExcerpt(last).c_str(), kProtocol);
  return kProtocol;
}

// --- account and containers ---

int NimbApi::checkCredential() {
  if (!server_) return kInvalid;
  log_.logmsg(hostSession_, SEV_PROGRESS, "Authenticating as: %s | %s", server_->userName.c_str(),
              "*HIDDEN*");
  std::string key = StringUtil::decode(server_->encodedPassword);
  Response answer;
  {
    NimbRestRequest request(server_);
    answer = request.authenticate(server_->authUrl, server_->userName, key);
  }
  const int result = answer.code;
  const int32_t status = answer.status;
  const std::string& body = answer.body;
  const ServerHandle::Login login = server_->login();
  if (result == 0 && status / 100 == 2 && !login.storageUrl.empty() &&
      !login.authToken.empty()) {
    wipe(key);
    log_.logmsg(hostSession_, SEV_PROGRESS, "Credential is accepted by server, HTTP code %d.",
                status);
    return 0;
  }
  if (result != 0 && status == 0) {
    // Nothing answered (name resolution, connection, TLS, the CA file): the
    // key was never checked, so this is not an authorization failure.
    wipe(key);
    log_.logmsg(hostSession_, SEV_ERROR,
                "Error checking credential: no answer from %s, error returned (%d).",
                server_->authUrl.c_str(), result);
    return result;
  }
  if (body.empty()) {
    log_.logmsg(hostSession_, SEV_ERROR,
                "Error checking credential, HTTP code %d, no response data from server.", status);
  } else {
    log_.logmsg(hostSession_, SEV_ERROR,
                "Error checking credential, HTTP code %d, server response: %s.", status,
                quoteAnswer(body, key).c_str());
  }
  wipe(key);
  return kAuth;
}

int NimbApi::parseListingPage(const char* what, const std::string& body, int32_t status,
                              NimbXmlParser& parser) {
  const bool empty = body.empty();
  if (!empty && parser.parseBuffer(body) == 0) return 0;
  log_.logmsg(hostSession_, SEV_ERROR, "%s received success, HTTP code %d.", what, status);
  if (empty) {
    log_.logmsg(hostSession_, SEV_ERROR, "But server returned no response.");
  } else {
    log_.logmsg(hostSession_, SEV_ERROR, "But server response could not be parsed: %s.",
                quoteAnswer(body).c_str());
  }
  return kSystem;
}

int NimbApi::listContainers(std::vector<std::string>& names) {
  if (!server_) return kInvalid;
  names.clear();
  std::string marker;
  int32_t status = 0;
  const std::string baseUrl = server_->storageUrl();
  for (;;) {
    Response answer;
    {
      NimbRestRequest request(server_);
      answer = request.getContainers(baseUrl, marker);
    }
    status = answer.status;
    const std::string& body = answer.body;
    if (answer.code != 0) return answer.code;
    if (status == 204) {
      log_.logmsg(hostSession_, SEV_PROGRESS,
                  "The account has no containers or reach end of container list, HTTP code %d.",
                  status);
      break;
    }
    if (status != 200) {
      const int code = mapUnexpected(answer);
      log_.logmsg(hostSession_, SEV_ERROR,
                  "Error getting containers, HTTP code %d, server response: %s", status,
                  quoteAnswer(body).c_str());
      names.clear();
      return code;
    }
    NimbXmlParser parser(hostSession_);
    if (const int rv = parseListingPage("list containers", body, status, parser)) return rv;
    const size_t before = names.size();
    const int code = parser.getContainerList(names);
    if (code != 0 || names.empty()) {
      log_.logmsg(hostSession_, SEV_ERROR, "list containers received success, HTTP code %d.",
                  status);
      log_.logmsg(hostSession_, SEV_ERROR,
                  "But server response did not include container list: %s.",
                  quoteAnswer(body).c_str());
      return code;
    }
    if (names.size() == before) break;  // an empty page after a full one ends the listing
    if (const int rv =
            checkPageAdvances(std::string(), std::string(), marker, names[before], names.back())) {
      names.clear();
      return rv;
    }
    if (names.size() - before != StoreLayout::kListingPageSize) break;
    marker = names.back();
  }
  log_.logmsg(hostSession_, SEV_PROGRESS, "Retrieved container list successfully, HTTP code %d.",
              status);
  return 0;
}

int NimbApi::createLsu(const std::string& container) {
  if (!server_) return kInvalid;
  Response answer;
  {
    NimbRestRequest request(server_);
    answer = request.createContainer(container.c_str());
  }
  const int result = answer.code;
  const int32_t status = answer.status;
  if (result == 0 && status == 201) {
    log_.logmsg(hostSession_, SEV_PROGRESS, "Successfully created lsu %s, HTTP code %d.",
                container.c_str(), status);
    return 0;
  }
  if (result == 0 && status == 202) {
    log_.logmsg(hostSession_, SEV_PROGRESS, "Lsu %s already exists, HTTP code %d.",
                container.c_str(), status);
    return 0;
  }
  // A failed transfer keeps its own code; only an answer is mapped.
  const int code = result != 0 ? result : mapUnexpected(answer);
  log_.logmsg(hostSession_, SEV_ERROR,
              "LSU creation failed for lsu %s, HTTP code %d, error returned (%d).",
              container.c_str(), status, code);
  return code;
}

int NimbApi::deleteLsu(const std::string& container) {
  if (!server_) return kInvalid;
  Response answer;
  {
    NimbRestRequest request(server_);
    answer = request.deleteContainer(container.c_str());
  }
  if (answer.code != 0) return answer.code;
  const int32_t status = answer.status;
  if (status == 204) {
    log_.logmsg(hostSession_, SEV_PROGRESS, "Successfully deleted lsu %s, HTTP code %d.",
                container.c_str(), status);
    return 0;
  }
  if (status == 404) {
    log_.logmsg(hostSession_, SEV_PROGRESS, "Container was not found, HTTP code %d.", status);
    return kFileNotFound;
  }
  if (status == 409) {
    log_.logmsg(hostSession_, SEV_PROGRESS, "Container %s is not empty, HTTP code %d.",
                container.c_str(), status);
    return kInvalid;
  }
  const int code = mapUnexpected(answer);
  log_.logmsg(hostSession_, SEV_ERROR,
              "LSU deletion failed for lsu %s, HTTP code %d, error returned (%d).",
              container.c_str(), status, code);
  return code;
}

int NimbApi::checkContainerTag(const std::string& container) {
  ImageProperties properties;
  bool transferFailed = false;
  const int result = fetchProperties(container, nullptr, properties, true, transferFailed);
  if (result != 0) {
    log_.logmsg(hostSession_, SEV_ERROR, "Metadata does not exists for container %s (rv = %d)",
                container.c_str(), result);
    // A refused token must read as one, so that the caller logs in again and
    // retries; a failed transfer keeps its code for the host's retry policy.
    if (transferFailed || result == kAuth) return result;
    return kSoftware;
  }
  if (properties.containerTag == "1") {
    log_.logmsg(hostSession_, SEV_PROGRESS, "Container %s is recognized as Quillon container.",
                container.c_str());
    return 0;
  }
  return kAuth;
}

}  // namespace Nimbulon
