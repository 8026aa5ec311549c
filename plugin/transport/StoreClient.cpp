// StoreClient: the retry wrapper every request goes through, and the login
// through the session's Authenticator. The request catalogue is in
// RequestCatalogue.cpp.
#include "transport/StoreClient.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <mutex>
#include <string>

#include "common/Md5.h"
#include "common/Platform.h"
#include "common/StringUtil.h"
#include "common/WorkerPool.h"
#include "records/Codes.h"
#include "records/LogIdentity.h"
#include "transport/HeaderList.h"
#include "transport/LogExcerpt.h"
#include "transport/Request.h"
#include "transport/MetadataCodec.h"
#include "transport/RetryPolicy.h"

namespace Nimbulon {

namespace Platform = Nimbulon::Common::Platform;
using Nimbulon::Common::Md5;
using Nimbulon::Common::StringUtil;
using Nimbulon::Common::WorkerPool;
using namespace Codes;

namespace {

// A token is renewed at most this long before it expires: long enough for
// a large upload and its tries to end before the expiry, short enough that
// a token of an hour is used for most of it.
constexpr int64_t kRenewalMarginSeconds = 5 * 60;

// Bodies under this are hashed on the sending thread before the first
// try: handing them to a worker would cost more than the digest.
constexpr uint64_t kInlineDigestBytes = 256 * 1024;

// The MD5 of an upload's body, built while the body is sent: as a job of the
// WorkerPool over the caller's buffer, which stays unchanged for the whole
// send (libcurl's rewinds read it again, never write it). The job is waited
// for by result() or, on every other way out, by the destructor; one that no
// worker has taken by then runs on the sending thread.
class UploadDigest {
 public:
  UploadDigest() = default;
  ~UploadDigest() { job_.wait(); }
  UploadDigest(const UploadDigest&) = delete;
  UploadDigest& operator=(const UploadDigest&) = delete;

  void start(const void* data, uint64_t length) {
    if (length >= kInlineDigestBytes) {
      try {
        job_ = WorkerPool::shared().submit([this, data, length] { hex_ = digestOf(data, length); });
        if (job_.valid()) return;
      } catch (const std::exception&) {
      }
      // Not queued: the digest is built here instead.
    }
    hex_ = digestOf(data, length);
  }
  // The digest; empty when it could not be built (then nothing is compared).
  const std::string& result() {
    job_.wait();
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

  WorkerPool::Handle job_;
  std::string hex_;  // written by the job alone until it is waited for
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
                      const Response& response, const Nimbulon::Common::Log& log,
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

// The answer of a failed login as a log line quotes it: the key and any token
// hidden before the cut, so that no part of a secret is left in the excerpt.
std::string quotedLoginAnswer(const std::string& text, const std::string& key,
                              const std::string& token) {
  std::string out = text;
  for (const std::string* secret : {&token, &key}) {
    if (secret->empty()) continue;
    for (size_t at = out.find(*secret); at != std::string::npos;
         at = out.find(*secret, at + 8))
      out.replace(at, secret->size(), "*HIDDEN*");
  }
  return logExcerpt(out);
}

}  // namespace

int64_t renewalMarginSeconds(int64_t lifeSeconds) {
  if (lifeSeconds <= 0) return 0;
  return std::min(kRenewalMarginSeconds, lifeSeconds / 4);
}

bool renewalDue(const ServerHandle::Login& login, int64_t now) {
  if (login.expiresAt == 0) return false;
  if (now >= login.expiresAt) return true;
  if (now < login.renewNotBefore) return false;
  return now >= login.expiresAt - renewalMarginSeconds(login.expiresAt - login.loggedInAt);
}

bool refusesAuthorization(int32_t status) {
  return status == 401 || status == 402 || status == 403 || status == 407;
}

StoreClient::StoreClient(ServerHandle* server, AfterSecondRefusal afterSecondRefusal)
    : client_(new CurlClient(server)),
      server_(server),
      log_(kLogComponent),
      retry_(storeRetryPolicy()),
      backoff_(storeBackoffPolicy()),
      afterSecondRefusal_(afterSecondRefusal) {}

StoreClient::~StoreClient() {
  client_.reset();  // gives the easy handle back to the server's pool
  wipe(authResponse_.authToken);
}

namespace {

// A request of the catalogue carries the token; a login request does not.
bool carriesToken(const Request& request) {
  return std::any_of(request.headers.begin(), request.headers.end(), [](const std::string& line) {
    return line.compare(0, 13, "X-Auth-Token:") == 0;
  });
}

bool refused(const Response& response) {
  return response.code == kOk && refusesAuthorization(response.status);
}

}  // namespace

Response StoreClient::send(const Request& request) {
  const TokenCheck check = prepareToken(request);
  if (check.code != kOk) return Response::failed(check.code);
  return sendRefreshing(check.rebound ? *check.rebound : request, true);
}

StoreClient::TokenCheck StoreClient::prepareToken(const Request& request) {
  TokenCheck check;
  if (server_ == nullptr || !carriesToken(request)) return check;
  ServerHandle::Login current = server_->login();
  const bool usable = !current.storageUrl.empty() && !current.authToken.empty();
  wipe(current.authToken);
  // A token without an expiry (version 1.0) is only replaced after the store
  // refuses it.
  if (!usable || current.expiresAt == 0) return check;
  uint64_t newest = current.generation;
  if (renewalDue(current, Platform::nowSeconds())) {
    check.code = renewBeforeExpiry(current.generation);
    if (check.code != kOk) return check;
    ServerHandle::Login renewed = server_->login();
    const bool renewedUsable = !renewed.storageUrl.empty() && !renewed.authToken.empty();
    wipe(renewed.authToken);
    if (!renewedUsable) return check;
    newest = renewed.generation;
  }
  // A request built before another login (as pipelined uploads are) goes out
  // with the newest pair rather than a token that may be about to expire.
  if (newest == request.loginGeneration) return check;
  check.rebound = request;
  rebindLogin(*check.rebound);
  return check;
}

int StoreClient::renewBeforeExpiry(uint64_t seenGeneration) {
  if (server_ == nullptr) return kInvalid;
  const sts_session_def_v7_t* session = server_->hostSession;
  std::lock_guard<std::mutex> lock(server_->reloginMutex);
  ServerHandle::Login current = server_->login();
  const bool usable = !current.storageUrl.empty() && !current.authToken.empty();
  wipe(current.authToken);
  // Another client renewed (or logged in) while this one waited.
  if (current.generation != seenGeneration && usable) return kOk;
  if (!usable) return logInAsSession();
  const int64_t now = Platform::nowSeconds();
  // Still good and put off by another client's failed renewal.
  if (!renewalDue(current, now)) return kOk;
  const bool stillGood = now < current.expiresAt;
  if (stillGood) {
    log_.logmsg(session, SEV_PROGRESS,
                "Renewing the identity-service token %lld s before it expires.",
                static_cast<long long>(current.expiresAt - now));
  } else {
    log_.logmsg(session, SEV_PROGRESS,
                "The identity-service token expired %lld s ago: logging in again.",
                static_cast<long long>(now - current.expiresAt));
  }
  const int result =
      logInAsSession(stillGood ? OnLoginFailure::KeepPair : OnLoginFailure::ReplacePair);
  if (result == kOk) return kOk;
  if (!stillGood) {
    // As a refused token whose fresh login failed: the session is not
    // authorized any more.
    log_.logmsg(session, SEV_ERROR,
                "Error: the identity-service token has expired and the login that was to renew "
                "it failed (%d), request not sent (rv = %d)",
                result, kAuth);
    return kAuth;
  }
  // The old token still serves; the next renewal waits a fifth of the
  // margin, so a failing identity service is not asked by every request.
  const int64_t gap =
      std::max<int64_t>(1, renewalMarginSeconds(current.expiresAt - current.loggedInAt) / 5);
  server_->deferRenewal(current.generation, now + gap);
  log_.logmsg(session, SEV_WARNING,
              "Warning: renewing the identity-service token failed (%d); the current token is "
              "used for its last %lld s, the renewal is tried again in %lld s",
              result, static_cast<long long>(current.expiresAt - now),
              static_cast<long long>(gap));
  return kOk;
}

Response StoreClient::sendRefreshing(const Request& request, bool mayRefresh) {
  Response response = sendTries(request);
  if (!refused(response) || server_ == nullptr || !carriesToken(request)) return response;
  if (!mayRefresh) {
    if (afterSecondRefusal_ == AfterSecondRefusal::LogInAgain)
      refreshLogin(request.loginGeneration);
    return response;
  }
  // The token expired or was revoked: one fresh login, and the request once
  // more with its pair.
  log_.logmsg(server_->hostSession, SEV_PROGRESS,
              "The store refused the session's token (HTTP code %d): logging in again.",
              response.status);
  if (refreshLogin(request.loginGeneration) != kOk) return response;
  Request again = request;
  rebindLogin(again);
  return sendRefreshing(again, false);
}

Response StoreClient::send(const std::function<int(Request&)>& build) {
  if (server_ == nullptr) return Response::failed(kInvalid);
  const uint64_t seenGeneration = server_->loginGeneration();
  Request request;
  int built = build(request);
  // Only a missing storage URL keeps a builder from building with kAuth: the
  // session's last login failed, so it logs in before anything is sent.
  bool refreshed = false;
  if (built == kAuth && refreshLogin(seenGeneration) == kOk) {
    refreshed = true;
    request = Request();
    built = build(request);
  }
  if (built != kOk) return Response::failed(built);
  const TokenCheck check = prepareToken(request);
  if (check.code != kOk) return Response::failed(check.code);
  // The fresh login was this request's one.
  return sendRefreshing(check.rebound ? *check.rebound : request, !refreshed);
}

int StoreClient::refreshLogin(uint64_t seenGeneration) {
  if (server_ == nullptr) return kInvalid;
  std::lock_guard<std::mutex> lock(server_->reloginMutex);
  ServerHandle::Login current = server_->login();
  const bool usable = !current.storageUrl.empty() && !current.authToken.empty();
  wipe(current.authToken);
  // Another client's login since the refused pair serves this one too.
  if (current.generation != seenGeneration && usable) return kOk;
  return logInAsSession();
}

void StoreClient::rebindLogin(Request& request) {
  ServerHandle::Login current = server_->login();
  const std::string& built = request.storageUrl;
  if (!built.empty() && built != current.storageUrl &&
      request.url.compare(0, built.size(), built) == 0) {
    request.url = current.storageUrl + request.url.substr(built.size());
    log_.logmsg(server_->hostSession, SEV_PROGRESS, "Nimbulon URL: %s", request.url.c_str());
  }
  for (std::string& line : request.headers) {
    if (line.compare(0, 13, "X-Auth-Token:") != 0) continue;
    wipe(line);
    line = "X-Auth-Token: " + current.authToken;
  }
  request.storageUrl = current.storageUrl;
  request.loginGeneration = current.generation;
  wipe(current.authToken);
  log_.logmsg(server_->hostSession, SEV_PROGRESS, "Built header: 'X-Auth-Token: *HIDDEN*'");
}

Response StoreClient::sendTries(const Request& request) {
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

Response StoreClient::logIn(std::string authUrl, const std::string& user, std::string key,
                            OnLoginFailure onFailure) {
  if (server_ == nullptr) {
    wipe(key);
    return Response::failed(kInvalid);
  }
  const uint64_t startedAt = server_->loginGeneration();
  // Made here: most clients send requests and never log in.
  const std::unique_ptr<Authenticator> authenticator = authenticatorFor(server_);
  Response response = authenticator->authenticate(
      [this](const Request& request) { return send(request); }, std::move(authUrl), user,
      std::move(key), authResponse_, log_, server_->hostSession);
  const int64_t loggedInAt = Platform::nowSeconds();
  int64_t expiresAt = authResponse_.expiresAt;
  if (expiresAt != 0 && expiresAt <= loggedInAt && !authResponse_.authToken.empty()) {
    // Renewing by this clock would log in before every request.
    log_.logmsg(server_->hostSession, SEV_WARNING,
                "Warning: the new token's expiry is %lld s behind this host's clock "
                "(clocks apart?); it is replaced only when the store refuses it",
                static_cast<long long>(loggedInAt - expiresAt));
    expiresAt = 0;
  }
  // A failed login leaves no stale token behind, but keeps the pair of a
  // login that another thread completed meanwhile (and, for a renewal, the
  // token that is still good).
  server_->concludeLogin(startedAt, authResponse_.storageUrl, authResponse_.authToken, expiresAt,
                         loggedInAt, onFailure == OnLoginFailure::KeepPair);
  return response;
}

int StoreClient::logInAsSession(OnLoginFailure onFailure) {
  if (server_ == nullptr) return kInvalid;
  const sts_session_def_v7_t* session = server_->hostSession;
  log_.logmsg(session, SEV_PROGRESS, "Authenticating as: %s | %s", server_->userName.c_str(),
              "*HIDDEN*");
  std::string key = StringUtil::decode(server_->encodedPassword);
  const Response answer = logIn(server_->authUrl, server_->userName, key, onFailure);
  // This login's pair, not what another thread left on the handle.
  const bool ownPairComplete =
      !authResponse_.storageUrl.empty() && !authResponse_.authToken.empty();
  const int result = answer.code;
  const int32_t status = answer.status;
  const std::string& body = answer.body;
  if (result == 0 && status / 100 == 2 && ownPairComplete) {
    wipe(key);
    log_.logmsg(session, SEV_PROGRESS, "Credential is accepted by server, HTTP code %d.", status);
    return 0;
  }
  if (result != 0 && status == 0) {
    // Nothing answered (name resolution, connection, TLS, the CA file): the
    // key was never checked, so this is not an authorization failure.
    wipe(key);
    log_.logmsg(session, SEV_ERROR,
                "Error checking credential: no answer from %s, error returned (%d).",
                server_->authUrl.c_str(), result);
    return result;
  }
  if (result != 0 && status / 100 == 2) {
    // The store took the credentials; what its answer named (a storage URL
    // that is not HTTPS, control bytes) was refused and logged as such. Any
    // other failure after a 2xx is a transfer that did not end whole.
    wipe(key);
    if (result != kAuth)
      log_.logmsg(session, SEV_ERROR,
                  "Error checking credential: the answer of %s did not arrive whole, error "
                  "returned (%d).",
                  server_->authUrl.c_str(), result);
    return result;
  }
  if (body.empty()) {
    log_.logmsg(session, SEV_ERROR,
                "Error checking credential, HTTP code %d, no response data from server.", status);
  } else {
    log_.logmsg(session, SEV_ERROR,
                "Error checking credential, HTTP code %d, server response: %s.", status,
                quotedLoginAnswer(body, key, server_->authToken()).c_str());
  }
  wipe(key);
  if (status == 400 || status == 404 || status == 405)
    // Not a refusal of the credentials: the path answers, but not as an
    // authentication endpoint.
    log_.logmsg(session, SEV_ERROR,
                "Error: the login at %s was answered HTTP code %d: not an authentication "
                "endpoint (check the URL and its path) (rv = %d)",
                server_->authUrl.c_str(), status, kAuth);
  return kAuth;
}

}  // namespace Nimbulon
