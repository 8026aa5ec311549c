// ServerHandle: the record behind the host's server handle, the root of every
// call of a session. Its settings are fixed when the server is opened; the
// storage URL and token change at every login and are guarded, because
// several host threads may use one server handle.
#ifndef NIMBULON_RECORDS_SERVERHANDLE_H
#define NIMBULON_RECORDS_SERVERHANDLE_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/ConnectionPool.h"
#include "common/Log.h"
#include "host/sts_types.h"
#include "records/Settings.h"

namespace Nimbulon {

struct ServerHandle {
  std::string serverName;  // full name, "nimbulon:" prefix included
  std::string authUrl;     // from the server name (and REGION for the provider's own)
  std::string caFile;      // the CA bundle beside the library
  // What the configuration said when the server was opened (the log itself
  // is process-wide: the last opening's log settings hold).
  Settings settings;
  const sts_session_def_v7_t* hostSession = nullptr;
  std::string userName;
  std::string encodedPassword;  // StringUtil::encode; the clear key is never kept
  // The session's log; the handle owns it and it goes with the handle.
  std::unique_ptr<Nimbulon::Common::Log> log;
  Nimbulon::Common::ConnectionPool connections;

  // The result of the last login. A reader always sees a whole old or a
  // whole new pair, with the expiry that came with it.
  struct Login {
    std::string storageUrl;
    std::string authToken;
    // Seconds since the epoch (this host's clock) when the token stops being
    // good, and when the login that brought it ended; 0 when unknown (a
    // version 1.0 login): such a token is only replaced after a refusal.
    int64_t expiresAt = 0;
    int64_t loggedInAt = 0;
    // A renewal of this pair failed while it was still good: none is tried
    // again before this time (0: no such failure).
    int64_t renewNotBefore = 0;
    // The login generation of this pair (see loginGeneration); set by login().
    uint64_t generation = 0;
  };
  Login login() const {
    std::lock_guard<std::mutex> lock(loginMutex_);
    Login pair = login_;
    pair.generation = loginGeneration_;
    return pair;
  }
  std::string storageUrl() const { return login().storageUrl; }
  std::string authToken() const { return login().authToken; }
  void setLogin(const std::string& storageUrl, const std::string& authToken,
                int64_t expiresAt = 0, int64_t loggedInAt = 0) {
    std::lock_guard<std::mutex> lock(loginMutex_);
    publish(storageUrl, authToken, expiresAt, loggedInAt);
  }
  // Several threads of one session may log in at once. Each login takes the
  // generation of the pair when it starts and ends with concludeLogin: a
  // usable pair (storage URL and token) is published whatever happened
  // meanwhile; what a failed login leaves (nothing, or a storage URL without
  // a token) replaces the pair only when no other login published one since
  // this one started, so a failure never wipes a newer login's pair. With
  // keepOnFailure (a renewal while the token is still good) a failure
  // leaves the pair as it is.
  uint64_t loginGeneration() const {
    std::lock_guard<std::mutex> lock(loginMutex_);
    return loginGeneration_;
  }
  void concludeLogin(uint64_t startedAt, const std::string& storageUrl,
                     const std::string& authToken, int64_t expiresAt = 0,
                     int64_t loggedInAt = 0, bool keepOnFailure = false) {
    std::lock_guard<std::mutex> lock(loginMutex_);
    const bool usable = !storageUrl.empty() && !authToken.empty();
    if (!usable && (keepOnFailure || loginGeneration_ != startedAt)) return;
    publish(storageUrl, authToken, expiresAt, loggedInAt);
  }
  // After a failed renewal of the pair of generation: no renewal before
  // notBefore, unless another login has replaced that pair meanwhile.
  void deferRenewal(uint64_t generation, int64_t notBefore) {
    std::lock_guard<std::mutex> lock(loginMutex_);
    if (loginGeneration_ == generation) login_.renewNotBefore = notBefore;
  }
  // Held by a client that logs in again after a refused token, so that
  // threads refused at the same time share the first one's fresh login.
  std::mutex reloginMutex;

 private:
  // Called with loginMutex_ held.
  void publish(const std::string& storageUrl, const std::string& authToken, int64_t expiresAt,
               int64_t loggedInAt) {
    login_.storageUrl = storageUrl;
    login_.authToken = authToken;
    login_.expiresAt = expiresAt;
    login_.loggedInAt = loggedInAt;
    login_.renewNotBefore = 0;
    ++loginGeneration_;
  }

  mutable std::mutex loginMutex_;
  Login login_;
  uint64_t loginGeneration_ = 0;  // pairs published so far
};

inline ServerHandle* toServer(sts_server_handle_t h) { return reinterpret_cast<ServerHandle*>(h); }
inline sts_server_handle_t toHost(ServerHandle* h) { return reinterpret_cast<sts_server_handle_t>(h); }

}  // namespace Nimbulon

#endif
