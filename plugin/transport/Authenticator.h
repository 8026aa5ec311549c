// Authenticator: how the session logs in to the store. A scheme sends its
// login request(s) through the client's send (so they get the client's
// retries) and yields a token, a storage URL and, where the scheme gives
// one, the token's expiry. The client publishes the result on the server
// handle; an Authenticator holds no state of its own between logins.
#ifndef NIMBULON_TRANSPORT_AUTHENTICATOR_H
#define NIMBULON_TRANSPORT_AUTHENTICATOR_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/Log.h"
#include "records/ServerHandle.h"
#include "transport/Request.h"

namespace Nimbulon {

// What a login produced; every field empty after a failure.
struct AuthResponse {
  std::string storageUrl;
  std::string authToken;
  // Seconds since the epoch after which the token is no longer good; 0 when
  // the scheme gives none (version 1.0 does not).
  int64_t expiresAt = 0;
};

class Authenticator {
 public:
  using Send = std::function<Response(const Request&)>;

  virtual ~Authenticator() = default;
  // The scheme's name as the log and the settings know it ("1.0").
  virtual const char* scheme() const = 0;
  // One login at authUrl as user; key is scrubbed before the call returns.
  // answer receives the checked values (all empty unless the login
  // succeeded). The response's code is 0 only for a login whose values may
  // be used; its status and body are those of the last answer.
  virtual Response authenticate(const Send& send, std::string authUrl, const std::string& user,
                                std::string key, AuthResponse& answer,
                                const Nimbulon::Common::Log& log,
                                const sts_session_def_v7_t* session) const = 0;
};

// Version 1.0 token login: a GET of the authentication URL with
// X-Auth-User and X-Auth-Key; the answer's X-Storage-Url and X-Auth-Token.
class V1Authenticator : public Authenticator {
 public:
  const char* scheme() const override { return "1.0"; }
  Response authenticate(const Send& send, std::string authUrl, const std::string& user,
                        std::string key, AuthResponse& answer,
                        const Nimbulon::Common::Log& log,
                        const sts_session_def_v7_t* session) const override;
  // libcurl's header function for the login answer; authResponse is an
  // AuthResponse.
  static size_t parseAuthHeader(char* line, size_t size, size_t count, void* authResponse);
};

// Version 3 login at an identity service: a POST of <authUrl>/auth/tokens
// with a password (user, its domain, the project) or an application
// credential (id and secret); the token is the answer's X-Subject-Token, the
// storage URL the catalogue's object store for the region and interface.
class V3Authenticator : public Authenticator {
 public:
  struct Options {
    bool applicationCredential = false;
    std::string userDomain = "Default";
    std::string projectName;
    std::string projectDomain = "Default";
    std::string projectId;  // before the name when set
    std::string region;     // empty: any
    std::string endpointInterface = "public";
  };
  explicit V3Authenticator(Options options) : options_(std::move(options)) {}
  const char* scheme() const override { return "3"; }
  Response authenticate(const Send& send, std::string authUrl, const std::string& user,
                        std::string key, AuthResponse& answer,
                        const Nimbulon::Common::Log& log,
                        const sts_session_def_v7_t* session) const override;
  // The login request's JSON text for user and key (the caller wipes it).
  std::string loginBody(const std::string& user, const std::string& key) const;
  // The token URL of an identity endpoint ("https://host:5000/v3").
  static std::string tokensUrl(const std::string& authUrl);
  // libcurl's header function for the login answer: X-Subject-Token into the
  // AuthResponse's token.
  static size_t parseSubjectToken(char* line, size_t size, size_t count, void* authResponse);

 private:
  Options options_;
};

// The scheme the server's settings name (AUTH_VERSION): version 1.0 unless 3.
std::unique_ptr<Authenticator> authenticatorFor(const ServerHandle* server);

}  // namespace Nimbulon

#endif
