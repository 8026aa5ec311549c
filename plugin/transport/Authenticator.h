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

// The scheme the server's settings name; version 1.0 is the only one today.
std::unique_ptr<Authenticator> authenticatorFor(const ServerHandle* server);

}  // namespace Nimbulon

#endif
