// StoreFront: the real local store behind an in-process HTTPS front. Every
// request the plug-in sends to the front is forwarded to the store and its
// answer handed back, so the store's semantics stay real; a test can make
// any one request fail (an exact status, a dropped connection, a stall),
// alter an answer (a listing that lags behind the newest objects), or expire
// every token the front has handed out.
//
// The front gives the plug-in tokens of its own, each standing for the
// store's real token; expireTokens() makes every alias handed out so far
// answer 401, while a fresh login gets a new alias, as a store does when a
// token expires. The storage URL of a login answer is rewritten to the
// front's address, so every later request comes back through the front.
// Before a version-3 store (the keystone kinds) the front is a version-3
// identity endpoint in the same way: its token answers get aliases
// (X-Subject-Token) and the catalogue's object-store endpoints point at it.
//
//   nimbtest::StoreFront front(*nimbtest::StoreEnv::get(), {true});  // on <addr>:443
//   front.setFault([](const nimbtest::FrontRequest& r) -> std::optional<nimbtest::HttpReply> {
//     if (r.number == 3) return nimbtest::HttpReply::answer(503);
//     return std::nullopt;                                // forward
//   });
//   ... open a server "front.serverName()" with front.caBundle() as cacert.pem ...
#ifndef NIMBULON_TESTS_SUPPORT_STOREFRONT_H
#define NIMBULON_TESTS_SUPPORT_STOREFRONT_H

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/StoreEnv.h"
#include "tests/support/TestHttpsServer.h"

namespace nimbtest {

// A request as the front saw it, with its place among all requests.
struct FrontRequest {
  const ReceivedRequest& request;
  size_t number;  // 1-based among every request the front received
  bool isLogin;   // the authentication request
  // The object or container the request names, unescaped ("img/5"), and the
  // container; empty for account-level requests and logins.
  std::string container;
  std::string object;
};

class StoreFront {
 public:
  struct Options {
    // Listen on port 443 of a loopback address of this process's own (needs
    // the private network namespace of scripts/with-store.sh), so that a
    // host-level server name "nimbulon:<address>/auth/v1.0" reaches it.
    // Otherwise an ephemeral port of 127.0.0.1 (for white-box tests).
    bool port443 = false;
  };
  // Runs before forwarding; a reply replaces the store's answer.
  using Fault = std::function<std::optional<HttpReply>(const FrontRequest&)>;
  // Runs on the store's answer before it is handed back.
  using Filter = std::function<void(const FrontRequest&, HttpReply&)>;

  StoreFront(const StoreEnv& env, Options options);
  ~StoreFront();
  StoreFront(const StoreFront&) = delete;
  StoreFront& operator=(const StoreFront&) = delete;

  // Empty when the front is serving; otherwise why it is not.
  const std::string& error() const;

  // https://<address>:<port>/auth/v1.0 (or .../v3 before a version-3 store)
  std::string authUrl() const;
  // nimbulon:<address>/auth/v1.0 (or .../v3) (port443 only)
  std::string serverName() const;
  // A CA bundle that trusts both the front and the store.
  const std::string& caBundle() const;

  void setFault(Fault fault);
  void setFilter(Filter filter);
  // Every token handed out so far answers 401 from now on.
  void expireTokens();

  std::vector<ReceivedRequest> requests() const;
  size_t requestCount() const;
  // Forgets the requests received (the numbering starts again at 1).
  void resetRequests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Removes from an XML object listing the <object> entries whose name
// satisfies `drop` (a listing that has not caught up with the newest
// objects).
std::string dropListedObjects(const std::string& xml,
                              const std::function<bool(const std::string& name)>& drop);

}  // namespace nimbtest

#endif
