// StoreClient: one cloud operation's way to the store. Every request goes
// through send (socket errors and "try again" answers up to 10 tries,
// time-outs up to 3; a token about to expire renewed first; a refused token
// met by one fresh login and one more send); logIn logs in through the
// session's Authenticator; the catalogue builds each Request's URL and
// headers. Used by the thread that created it; the server handle's login is
// read through its guarded accessors. The Requests it builds are values that
// any other StoreClient of the session may send.
#ifndef NIMBULON_TRANSPORT_STORECLIENT_H
#define NIMBULON_TRANSPORT_STORECLIENT_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <curl/curl.h>

#include "common/Log.h"
#include "records/ServerHandle.h"
#include "transport/Authenticator.h"
#include "transport/CurlClient.h"
#include "transport/MetadataCodec.h"
#include "transport/Request.h"
#include "transport/RetryPolicy.h"

namespace Nimbulon {

// What the client does when the store refuses the token once more right
// after a fresh login: hand the refusal over (Stop), or first log in once
// more so that the session's next call starts with a fresh token
// (LogInAgain, the storage-unit entry points' choice).
enum class AfterSecondRefusal { Stop, LogInAgain };

// The answers that refuse the session's authorization (the cloud reads
// them as 2060029): 401, 402, 403 and 407.
bool refusesAuthorization(int32_t status);

// When a token whose expiry is known is renewed before it is sent again:
// from expiresAt - renewalMarginSeconds(expiresAt - loggedInAt) on. The
// margin is five minutes, or a quarter of the token's life when that is
// shorter, so a short-lived token is still used for most of its life.
int64_t renewalMarginSeconds(int64_t lifeSeconds);
// Whether login (a usable pair) is due for renewal at now: never for a token
// without an expiry; inside the margin unless a failed renewal put the next
// one off, and always once the token has expired.
bool renewalDue(const ServerHandle::Login& login, int64_t now);

// Whether a failed login may leave the session's pair as it was (a renewal
// while the token is still good) or replaces it as any login does.
enum class OnLoginFailure { ReplacePair, KeepPair };

class StoreClient {
 public:
  explicit StoreClient(ServerHandle* server,
                       AfterSecondRefusal afterSecondRefusal = AfterSecondRefusal::Stop);
  ~StoreClient();
  StoreClient(const StoreClient&) = delete;
  StoreClient& operator=(const StoreClient&) = delete;

  // Sends request until there is an answer to judge; which outcomes are
  // tried again, and the waits, are the client's RetryPolicy and
  // BackoffPolicy (transport/RetryPolicy.h), today:
  //  - socket errors: 2 seconds apart, up to 10 tries;
  //  - time-outs (stalls included): 2 seconds apart, up to 3 tries;
  //  - answers 408, 429, 500, 502, 503, 504: within the same 10 tries,
  //    waiting what Retry-After asks (at most 60 s), else 2 s doubling up to
  //    32 s; after the last try the response has code 0 and that status;
  //  - 422 to a PUT (the body did not match its ETag): like a socket error;
  //  - a 2xx answer to the PUT of a body whose ETag (32 hex digits) is not
  //    the body's MD5 (the one the request's ETag line gives, else one built
  //    while the body is sent, once per send): like a 422; after the last
  //    try the response has code 2060021;
  //  - with checkWholeObject, an answer that carries the whole object but
  //    whose MD5 is not its ETag (32 hex digits): 2 seconds apart, up to 3
  //    tries; after the last the response has code 2060021.
  // Each try starts with an empty body, so the caller sees one complete
  // answer; the request's header sink is reset before each try too.
  // A request that carries the session's token and is refused
  // (refusesAuthorization) is sent once more, with all its tries, after a
  // fresh login (refreshLogin) with the new token (and storage URL, when it
  // changed) in place of the old; when that login fails, or the second send
  // is refused too, the refusal is the answer.
  // Before it is sent, a request that carries a token with a known expiry
  // (version 3) is rebound to the session's newest pair, and a pair due for
  // renewal (renewalDue) is renewed first (renewBeforeExpiry). When that
  // renewal fails the request goes out with the old token while it is still
  // good; once it has expired, the answer is 2060029 and nothing is sent.
  Response send(const Request& request);
  // Builds a request with build (0, or the code that kept it from being
  // built) and sends it. A session without a storage URL (its last login
  // failed) logs in first and builds the request again.
  Response send(const std::function<int(Request&)>& build);

  // A login through the session's Authenticator (version 1.0 today); stores
  // the storage URL and token on the server handle (both empty after a
  // failure, unless another login of the session published a pair while
  // this one ran: that pair stays).
  Response logIn(std::string authUrl, const std::string& user, std::string key,
                 OnLoginFailure onFailure = OnLoginFailure::ReplacePair);
  // A login with the server's own credentials, its answer judged: 0, the
  // transfer's code when nothing answered, or 2060029, each with the log
  // lines of a login ("Authenticating as", the verdict).
  int logInAsSession(OnLoginFailure onFailure = OnLoginFailure::ReplacePair);
  // What this request's own login produced (empty after a failure); the
  // server handle's pair may be another thread's by the time it is read.
  const AuthResponse& loginAnswer() const { return authResponse_; }

  // A fresh login after the store refused the token of login generation
  // seenGeneration: 0 when the session holds a usable pair afterwards. One
  // client logs in at a time; one that finds that another's login has
  // replaced the refused pair since uses that pair and does not log in.
  int refreshLogin(uint64_t seenGeneration);
  // A login ahead of the expiry of the pair of generation seenGeneration,
  // under the same reloginMutex: none when another client's login has
  // replaced that pair since, or when it is no longer due. 0 when the session
  // may send with its pair afterwards (renewed, or still good after a failed
  // renewal, which puts the next try off); the login's code once the old
  // token has expired too.
  int renewBeforeExpiry(uint64_t seenGeneration);

  // --- building blocks ---
  // Adds the token's header line to request (logged as hidden) and notes
  // the login it came from (loginGeneration, storageUrl).
  int appendTokenHeader(Request& request);
  int containerUrl(const std::string& container, std::string& url);
  int objectUrl(const std::string& container, const std::string& object, std::string& url);
  static std::string joinPath(const std::string& a, const std::string& b);

  // --- the catalogue: each request built, then sent; HTTP statuses are
  // returned, never judged. A builder returns 0 or the code that kept it
  // from building the request (the request is then not to be sent). ---
  int getContainersRequest(const std::string& baseUrl, const std::string& marker,
                           Request& request);
  int listContainerRequest(const char* container, const std::string& marker, Request& request);
  int listObjectsRequest(const char* container, const std::string& marker,
                         const std::string& prefixSuffix, const std::string& prefix,
                         Request& request);
  int createContainerRequest(const char* container, Request& request);
  int deleteContainerRequest(const char* container, Request& request);
  int putObjectRequest(const std::string& container, const std::string& object,
                       const void* data, uint64_t length, const std::string* md5,
                       Request& request);
  int putReferenceRequest(const std::string& container, const std::string& object,
                          const void* data, uint64_t length, const std::string* md5,
                          Request& request);
  // content must outlive the request: it is the body sent.
  // onlyIfAbsent: the store is asked to refuse (412) the PUT when the
  // object exists already (If-None-Match: *).
  int putImagePropertiesRequest(const std::string& container, const std::string& object,
                                const std::string& content, const ImageProperties& properties,
                                ImagePropertiesMask mask, Request& request,
                                bool onlyIfAbsent = false);
  // The answer's metadata goes into *properties, which must outlive the
  // request. headersOnly: a HEAD (no body, e.g. no listing of a container).
  int getPropertiesRequest(const char* container, const char* object,
                           ImageProperties* properties, Request& request,
                           bool headersOnly = false);
  int getObjectRequest(const char* container, const char* imageName, const char* leafName,
                       Request& request);
  int downloadObjectRequest(const char* container, const char* imageName, const char* leafName,
                            void* buffer, uint64_t offset, uint64_t length, Request& request);
  int deleteObjectRequest(const char* container, const char* object, Request& request);

  Response getContainers(const std::string& baseUrl, const std::string& marker);
  Response listContainer(const char* container, const std::string& marker);
  Response listObjects(const char* container, const std::string& marker,
                       const std::string& prefixSuffix, const std::string& prefix);
  Response createContainer(const char* container);
  Response deleteContainer(const char* container);
  // Uploads take the object's full name in the container (the layout of an
  // image's objects is the caller's); data stays the caller's until the
  // call returns. md5 (when given and not empty): the body's MD5 as 32
  // lower-case hex digits, sent as ETag so that the store refuses (422) a
  // body that arrived different. Without it the MD5 is built beside the
  // transfer and held against the ETag of the store's answer; either way
  // the Response's bodyMd5 is the body's MD5.
  Response putObject(const std::string& container, const std::string& object, const void* data,
                     uint64_t length, const std::string* md5 = nullptr);
  Response putReference(const std::string& container, const std::string& object,
                        const void* data, uint64_t length, const std::string* md5 = nullptr);
  // An object whose body is content and whose metadata carries the masked
  // properties.
  Response putImageProperties(const std::string& container, const std::string& object,
                              const std::string& content, const ImageProperties& properties,
                              ImagePropertiesMask mask, bool onlyIfAbsent = false);
  // The properties in the metadata of an object, or of the container when
  // object is nullptr.
  Response getProperties(const char* container, const char* object, ImageProperties* properties,
                         bool headersOnly = false);
  // The whole object <imageName>/<leafName>, up to the largest text the
  // plug-in reads whole, checked against its ETag.
  Response getObject(const char* container, const char* imageName, const char* leafName);
  // A 200/206 answer with fewer bytes than asked is a failure (2060017). A
  // range that turns out to be the whole object is checked against its
  // ETag; a part of an object cannot be.
  Response downloadObject(const char* container, const char* imageName, const char* leafName,
                          void* buffer, uint64_t offset, uint64_t length);
  Response deleteObject(const char* container, const char* object);

  CurlClient* client() { return client_.get(); }

 private:
  // 0, or 2060029 when there is no storage URL to send to.
  int requireStorageUrl(const std::string& storageUrl);
  // One send of request with every try that the retry policy allows.
  Response sendTries(const Request& request);
  // send; mayRefresh false once the request has had its fresh login (a
  // refusal then only leads to the LogInAgain login).
  Response sendRefreshing(const Request& request, bool mayRefresh);
  // Puts the session's current token (and storage URL) in place of those
  // request was built with.
  void rebindLogin(Request& request);
  // The renewal step of send for a request that carries the token: code 0
  // and, when the session's pair changed since request was built, the
  // request rebound to the newest pair (else request goes as it is); or the
  // code that ends the send.
  struct TokenCheck {
    int code = 0;
    std::optional<Request> rebound;
  };
  TokenCheck prepareToken(const Request& request);

  std::unique_ptr<CurlClient> client_;
  ServerHandle* server_;
  Nimbulon::Common::Log log_;
  AuthResponse authResponse_;
  const RetryPolicy& retry_;
  const BackoffPolicy& backoff_;
  const AfterSecondRefusal afterSecondRefusal_;
};

}  // namespace Nimbulon

#endif
