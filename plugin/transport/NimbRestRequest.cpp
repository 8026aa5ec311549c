// NimbRestRequest: the retry wrapper every request goes through, and the
// version 1.0 token login. The request catalogue is in RequestCatalogue.cpp.
#include "transport/NimbRestRequest.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <string>
#include <thread>

#include "common/Md5.h"
#include "common/Platform.h"
#include "common/StringUtil.h"
#include "records/Codes.h"
#include "records/LogIdentity.h"
#include "transport/HeaderList.h"
#include "transport/Request.h"
#include "transport/MetadataCodec.h"
#include "transport/RetryPolicy.h"

namespace Nimbulon {

namespace Platform = Quillon::Plugin::Common::Platform;
using Quillon::Plugin::Common::Md5;
using Quillon::Plugin::Common::StringUtil;
using namespace Codes;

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
int checkStorageUrl(Quillon::Plugin::Common::Log& log, const sts_session_def_v7_t* session,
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
int checkLoginValues(Quillon::Plugin::Common::Log& log, const sts_session_def_v7_t* session,
                     const AuthResponse& answer, int checked) {
  if (checked != kOk) return checked;
  const bool badToken = !isSafeHeaderValue(answer.authToken);
  if (!badToken && isSafeHeaderValue(answer.storageUrl)) return checked;
  log.logmsg(session, SEV_ERROR,
             "Error: the %s of the login answer holds control bytes, login refused (rv = %d)",
             badToken ? "token" : "storage URL", kAuth);
  return kAuth;
}

// Bodies under this are hashed on the sending thread before the first
// try: a thread would cost more than the digest.
constexpr uint64_t kInlineDigestBytes = 256 * 1024;

// The MD5 of an upload's body, built while the body is sent: on a thread of
// its own over the caller's buffer, which stays unchanged for the whole send
// (libcurl's rewinds read it again, never write it). The thread is joined
// by result() or, on every other way out, by the destructor.
class UploadDigest {
 public:
  UploadDigest() = default;
  ~UploadDigest() { join(); }
  UploadDigest(const UploadDigest&) = delete;
  UploadDigest& operator=(const UploadDigest&) = delete;

  void start(const void* data, uint64_t length) {
    if (length >= kInlineDigestBytes) {
      try {
        thread_ = std::thread([this, data, length] { hex_ = digestOf(data, length); });
        return;
      } catch (const std::exception&) {
        // No thread to be had: the digest is built here instead.
      }
    }
    hex_ = digestOf(data, length);
  }
  // The digest; empty when it could not be built (then nothing is compared).
  const std::string& result() {
    join();
    return hex_;
  }

 private:
  static std::string digestOf(const void* data, uint64_t length) noexcept {
    try {
      return Md5::of(data, static_cast<size_t>(length));
    } catch (...) {
      return std::string();
    }
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  std::thread thread_;
  std::string hex_;  // written by the thread alone until it is joined
};

// The MD5 of the request's own "ETag:" line (the one its caller gave);
// empty when it has none (or none that is an MD5).
std::string givenEtag(const Request& request) {
  for (const std::string& line : request.headers) {
    if (line.size() < 5 || !StringUtil::equalIgnoreCase(line.substr(0, 5), "etag:")) continue;
    const std::string given = CurlClient::normalizedEtag(line.substr(5));
    return CurlClient::isMd5Hex(given) ? given : std::string();
  }
  return std::string();
}

// "<container>/<object>" of an object's URL (its last two path segments,
// each escaped whole), for log lines; the URL's path when it has fewer.
// Control bytes show as '?'.
std::string objectOfUrl(const std::string& url) {
  std::string path;
  CURLU* parsed = curl_url();
  if (parsed != nullptr) {
    char* part = nullptr;
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) ==
            CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_PATH, &part, 0) == CURLUE_OK && part != nullptr)
      path = part;
    curl_free(part);
    curl_url_cleanup(parsed);
  }
  const size_t objectSlash = path.rfind('/');
  const size_t containerSlash =
      objectSlash == std::string::npos || objectSlash == 0 ? std::string::npos
                                                           : path.rfind('/', objectSlash - 1);
  const std::string escaped =
      containerSlash == std::string::npos ? path : path.substr(containerSlash + 1);
  auto hexValue = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string name;
  for (size_t i = 0; i < escaped.size(); ++i) {
    char c = escaped[i];
    if (c == '%' && i + 2 < escaped.size() && hexValue(escaped[i + 1]) >= 0 &&
        hexValue(escaped[i + 2]) >= 0) {
      c = static_cast<char>(hexValue(escaped[i + 1]) * 16 + hexValue(escaped[i + 2]));
      i += 2;
    }
    const unsigned char byte = static_cast<unsigned char>(c);
    name.push_back(byte < 0x20 || byte == 0x7F ? '?' : c);
  }
  return name;
}

// An answer that ends the tries, held against the MD5 of the body: an
// upload's (isUpload) against the ETag of the store's 2xx answer, a whole
// object's against the ETag it came with. An answer without an ETag of 32
// hex digits cannot be checked and stays Final. Sets wholeObjectChecked.
TryOutcome judgeDigest(const Request& request, Response& response, bool isUpload) {
  if (response.code != kOk || response.bodyMd5.empty() || !CurlClient::isMd5Hex(response.etag))
    return TryOutcome::Final;
  if (isUpload) {
    if (response.status / 100 != 2 || response.etag == response.bodyMd5) return TryOutcome::Final;
    return TryOutcome::StoredOtherBytes;
  }
  if (!request.checkWholeObject) return TryOutcome::Final;
  if (response.etag != response.bodyMd5) return TryOutcome::CorruptBody;
  response.wholeObjectChecked = true;
  return TryOutcome::Final;
}

// Logs what the retry policy decided after a try of a retried outcome: the
// next try and its wait, or that the request is given up.
void logRetryDecision(TryOutcome outcome, const RetryDecision& decision, const Request& request,
                      const Response& response, const Quillon::Plugin::Common::Log& log,
                      const sts_session_def_v7_t* session) {
  const int32_t httpStatus = response.status;
  const int left = decision.left;
  const int wait = static_cast<int>(decision.waitSeconds);
  switch (outcome) {
    case TryOutcome::SocketError:
      if (decision.retry) {
        log.logmsg(session, SEV_PROGRESS,
                   "Curl socket error, retrying (max: %d) after %d seconds...", left, wait);
      } else {
        log.logmsg(session, SEV_ERROR,
                   "Error: Curl socket error, max retries reached, operation aborted");
      }
      break;
    case TryOutcome::Timeout:
      if (decision.retry) {
        log.logmsg(session, SEV_PROGRESS,
                   "Curl timeout error, retrying (max: %d) after %d seconds...", left, wait);
      } else {
        log.logmsg(session, SEV_ERROR,
                   "Error: Curl timeout error, max retries reached, operation aborted");
      }
      break;
    case TryOutcome::ChecksumMismatch:
      // The store received other bytes than were sent: send them again, as
      // after a dropped connection.
      if (decision.retry) {
        log.logmsg(session, SEV_PROGRESS,
                   "Upload refused by the store (HTTP code %d: checksum mismatch), retrying "
                   "(max: %d) after %d seconds...",
                   httpStatus, left, wait);
      } else {
        log.logmsg(session, SEV_ERROR,
                   "Error: upload refused by the store (HTTP code %d: checksum mismatch), max "
                   "retries reached, operation aborted",
                   httpStatus);
      }
      break;
    case TryOutcome::TryAgainStatus:
      // Every request of the plug-in is idempotent, so any of them may be
      // sent again.
      if (decision.retry) {
        log.logmsg(session, SEV_PROGRESS,
                   "HTTP code %d from the store, retrying (max: %d) after %u seconds...",
                   httpStatus, left, static_cast<unsigned>(decision.waitSeconds));
      } else {
        log.logmsg(session, SEV_ERROR,
                   "Error: HTTP code %d from the store, max retries reached, operation aborted",
                   httpStatus);
      }
      break;
    case TryOutcome::StoredOtherBytes:
      // The store holds other bytes than were sent: they are sent again,
      // as after its own checksum refusal.
      if (decision.retry) {
        log.logmsg(session, SEV_PROGRESS,
                   "Upload of object %s answered HTTP code %d with the ETag %s, not the body's "
                   "MD5 %s, retrying (max: %d) after %d seconds...",
                   objectOfUrl(request.url).c_str(), httpStatus, response.etag.c_str(),
                   response.bodyMd5.c_str(), left, wait);
      } else {
        log.logmsg(session, SEV_ERROR,
                   "Error: object %s: the store's ETag %s does not match the MD5 %s of the body "
                   "sent, max retries reached, operation aborted (rv = %d)",
                   objectOfUrl(request.url).c_str(), response.etag.c_str(),
                   response.bodyMd5.c_str(), kProtocol);
      }
      break;
    case TryOutcome::CorruptBody:
      // Bytes that rotted on one of the store's disks; another replica may
      // answer the next try.
      if (decision.retry) {
        log.logmsg(session, SEV_PROGRESS,
                   "Object %s: the body's MD5 %s does not match the store's ETag %s, retrying "
                   "(max: %d) after %d seconds...",
                   objectOfUrl(request.url).c_str(), response.bodyMd5.c_str(),
                   response.etag.c_str(), left, wait);
      } else {
        log.logmsg(session, SEV_ERROR,
                   "Error: object %s: the body's MD5 %s does not match the store's ETag %s, max "
                   "retries reached, operation aborted (rv = %d)",
                   objectOfUrl(request.url).c_str(), response.bodyMd5.c_str(),
                   response.etag.c_str(), kProtocol);
      }
      break;
    case TryOutcome::Final:
      break;
  }
}

}  // namespace

NimbRestRequest::NimbRestRequest(ServerHandle* server)
    : client_(new CurlClient(server)),
      server_(server),
      log_(kLogComponent),
      retry_(storeRetryPolicy()),
      backoff_(storeBackoffPolicy()) {}

NimbRestRequest::~NimbRestRequest() {
  client_.reset();  // gives the easy handle back to the server's pool
  wipe(authResponse_.authToken);
}

Response NimbRestRequest::send(const Request& request) {
  if (server_ == nullptr) return Response::failed(kInvalid);
  const sts_session_def_v7_t* session = server_->hostSession;
  const bool isPut = request.method == Request::Method::Put && !request.isRanged();
  // An upload of a body (not a container's PUT) is held against the MD5 of
  // what was sent: the caller's own (its ETag line) or one built here, once
  // for every try.
  const bool isUpload = isPut && request.upload != nullptr;
  UploadDigest digest;
  std::string bodyMd5 = isUpload ? givenEtag(request) : std::string();
  bool digestStarted = !bodyMd5.empty();
  RetryCourse course(retry_, backoff_);
  // One response for every try: a try that brings no answer leaves the
  // status of the one before.
  Response response;
  int result = kOk;
  TryOutcome outcome = TryOutcome::Final;
  // The digests of a whole object that did not match, for the verdict of an
  // answer that follows.
  std::string corruptMd5;
  std::string corruptEtag;
  for (;;) {
    // A try that broke off may have delivered part of an answer; the caller
    // must only ever see the answer of the last try.
    response.body.clear();
    if (request.headerSink.reset) request.headerSink.reset();
    if (isUpload && !digestStarted) {
      digest.start(request.upload, request.uploadLength);
      digestStarted = true;
    }
    result = client_->perform(request, response);
    if (isUpload) {
      if (bodyMd5.empty()) bodyMd5 = digest.result();
      response.bodyMd5 = bodyMd5;
    }
    outcome = RetryPolicy::judge(result, response.status, isPut);
    if (outcome == TryOutcome::Final) outcome = judgeDigest(request, response, isUpload);
    if (outcome == TryOutcome::Final) break;  // any other answer is the caller's to judge
    if (outcome == TryOutcome::CorruptBody) {
      corruptMd5 = response.bodyMd5;
      corruptEtag = response.etag;
    }
    const RetryDecision decision = course.next(outcome, response.retryAfterSeconds);
    logRetryDecision(outcome, decision, request, response, log_, session);
    if (!decision.retry) break;
    Platform::sleepMillis(decision.waitSeconds * 1000);
  }
  // A store that checks its own copy on the way out withdraws one that
  // rotted (it answers 404 from then on): the rot is the cause to report,
  // not a missing object.
  if (outcome == TryOutcome::Final && !corruptMd5.empty() && result == kOk &&
      response.status / 100 != 2) {
    log_.logmsg(session, SEV_ERROR,
                "Error: object %s: the body's MD5 %s did not match the store's ETag %s; asked "
                "again, the store answered HTTP code %d (rv = %d)",
                objectOfUrl(request.url).c_str(), corruptMd5.c_str(), corruptEtag.c_str(),
                response.status, kProtocol);
    result = kProtocol;
  }
  // Bytes that never matched their ETag are no answer to judge.
  if (outcome == TryOutcome::StoredOtherBytes || outcome == TryOutcome::CorruptBody)
    result = kProtocol;
  response.code = result;
  return response;
}

Response NimbRestRequest::authenticate(std::string authUrl, std::string user, std::string key) {
  if (server_ == nullptr) {
    wipe(key);
    return Response::failed(kInvalid);
  }
  const sts_session_def_v7_t* session = server_->hostSession;
  const uint64_t startedAt = server_->loginGeneration();
  Request request;
  request.url = std::move(authUrl);
  request.headers.push_back("X-Auth-User: " + user);
  request.headers.push_back("X-Auth-Key: " + key);
  wipe(key);

  // Each try of the login (a 503 is tried again) starts with nothing
  // received, so only the last answer's values count.
  auto forgetAnswer = [this] {
    wipe(authResponse_.authToken);
    authResponse_ = AuthResponse();
  };
  request.headerSink.callback = &parseAuthHeader;
  request.headerSink.data = &authResponse_;
  request.headerSink.reset = forgetAnswer;
  // A login answer is a few headers and at most a short text.
  request.bodyLimit = kMaxShortAnswerBytes;
  Response response = send(request);
  for (std::string& line : request.headers) wipe(line);

  log_.logmsg(session, SEV_PROGRESS, "Storage Url recevied: '%s'",
              withoutToken(authResponse_.storageUrl, authResponse_.authToken).c_str());
  if (!authResponse_.authToken.empty())
    log_.logmsg(session, SEV_PROGRESS, "Auth Token recevied: *HIDDEN*");
  const int checked = checkLoginValues(
      log_, session, authResponse_,
      checkStorageUrl(log_, session, request.url, authResponse_.storageUrl, response.code,
                      response.status));
  // A token without a usable storage URL is dropped with it.
  if (checked != kOk || authResponse_.storageUrl.empty()) forgetAnswer();
  // A failed login leaves no stale token behind, but keeps the pair of a
  // login that another thread completed meanwhile.
  server_->concludeLogin(startedAt, authResponse_.storageUrl, authResponse_.authToken);
  response.code = checked;
  return response;
}

size_t NimbRestRequest::parseAuthHeader(char* line, size_t size, size_t count,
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

}  // namespace Nimbulon
