// AnswerJudge: what the cloud operations share in judging the store's
// answers: the status table, the error lines, the quoting of an answer in a
// log line, the image-name and listing-page checks.
#include "cloud/AnswerJudge.h"

#include <algorithm>
#include <cstring>

#include "cloud/NimbXmlParser.h"
#include "cloud/StoreRefusal.h"
#include "common/StringUtil.h"
#include "layout/StoreLayout.h"
#include "records/Codes.h"
#include "records/LogIdentity.h"
#include "transport/LogExcerpt.h"

namespace Nimbulon {

using Nimbulon::Common::StringUtil;
using Nimbulon::NimbXmlParser;
using namespace Codes;

namespace {

void replaceAll(std::string& text, const std::string& what, const std::string& with) {
  if (what.empty()) return;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

}  // namespace

AnswerJudge::AnswerJudge(ServerHandle* server)
    : server_(server),
      hostSession_(server ? server->hostSession : nullptr),
      log_(kLogComponent) {}

AnswerJudge::AnswerJudge(ServerHandle* server, const std::string& container)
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

int AnswerJudge::httpStatusToError(int32_t status) {
  for (const StatusRow& row : kStatusTable)
    if (status >= row.from && status <= row.to) return row.code;
  return kSystem;
}

std::string AnswerJudge::extractErrorText(const char* body) {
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

int AnswerJudge::mapServerError(const Response& response) {
  return mapServerError(response.status, response.body);
}

int AnswerJudge::mapServerError(int32_t status, const std::string& answer) {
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

int AnswerJudge::mapUnexpected(const Response& response) {
  return mapUnexpected(response.status, response.body);
}

int AnswerJudge::mapUnexpected(int32_t status, const std::string& body) {
  const int code = mapServerError(status, body);
  return code == 0 ? kSystem : code;
}

bool AnswerJudge::isValidImageName(const std::string& name) {
  const std::string suffix = std::string("/") + StoreLayout::kMetadata;
  if (name.size() > suffix.size() &&
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
    return StoreLayout::isValidBaseName(name.substr(0, name.size() - suffix.size()));
  return StoreLayout::isValidBaseName(name);
}

int AnswerJudge::checkImageName(const std::string& name, const char* operation) {
  if (isValidImageName(name)) return 0;
  log_.logmsg(hostSession_, SEV_ERROR,
              "Error: %s refused the image name '%s': an image name must not be empty or "
              "contain \"/\" (rv = %d)",
              operation, name.c_str(), kInvalid);
  return kInvalid;
}

std::string AnswerJudge::quoteAnswer(const std::string& text, const std::string& key) const {
  // Hidden before the cut: a secret across the cut would otherwise leave its
  // beginning in the excerpt.
  std::string out = text;
  if (server_) replaceAll(out, server_->authToken(), "*HIDDEN*");
  replaceAll(out, key, "*HIDDEN*");
  return logExcerpt(out);
}

int AnswerJudge::checkPageAdvances(const std::string& container, const std::string& prefix,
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

int AnswerJudge::parseListingPage(const char* what, const std::string& body, int32_t status,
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

}  // namespace Nimbulon
