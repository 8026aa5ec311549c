// Makes one session's token unusable without taking the token of every other
// test process that shares the store (as a memcached flush_all would). The
// store's temporary-auth middleware keeps one current token per user in its
// cache under md5("AUTH_/user/<user>"), and each token's grant under
// md5("AUTH_/token/<token>"); a request whose grant is missing is refused.
// A test rotates the user's current token right before its session logs in,
// so that it knows the token the session gets, and later revokes that token
// alone; the next rotation moves every later login elsewhere to a new one.
#ifndef NIMBULON_TESTS_FRONTEND_TOKENREVOKER_H
#define NIMBULON_TESTS_FRONTEND_TOKENREVOKER_H

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <string>

#include "frontend/FrontendTestSupport.h"
#include "support/StoreEnv.h"

namespace fetest {

class TokenRevoker {
 public:
  explicit TokenRevoker(const nimbtest::StoreEnv& env) : env_(env) {}

  // The user's current token, as any login now gets it ("" on failure).
  std::string currentToken() {
    StoreClient client(env_);
    return client.login() ? client.token() : std::string();
  }

  // The next login of the user makes a token that nobody holds yet.
  bool forgetCurrentToken() { return remove("AUTH_/user/" + env_.user); }

  // Gives the user a fresh current token and returns it ("" on failure):
  // every login from now on gets it, and none gets the ones before.
  std::string rotate() { return forgetCurrentToken() ? currentToken() : std::string(); }

  // The token's grant is deleted: requests with it are refused from now on.
  bool revoke(const std::string& token) {
    return !token.empty() && remove("AUTH_/token/" + token);
  }

 private:
  static std::string md5Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1) return "";
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
      out += hex[digest[i] >> 4];
      out += hex[digest[i] & 15];
    }
    return out;
  }

  // memcached "delete"; true when the key is gone (deleted or never there).
  bool remove(const std::string& cacheKey) {
    const std::string key = md5Hex(cacheKey);
    const std::string::size_type colon = env_.memcached.rfind(':');
    if (key.empty() || colon == std::string::npos) return false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(env_.memcached.substr(0, colon).c_str(),
                    env_.memcached.substr(colon + 1).c_str(), &hints, &found) != 0)
      return false;
    int s = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
    bool ok = s >= 0 && connect(s, found->ai_addr, found->ai_addrlen) == 0;
    freeaddrinfo(found);
    if (ok) {
      timeval tv{5, 0};
      setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      const std::string command = "delete " + key + "\r\n";
      ok = send(s, command.data(), command.size(), 0) == static_cast<ssize_t>(command.size());
    }
    std::string reply;
    while (ok && reply.find("\r\n") == std::string::npos) {
      char buffer[64];
      ssize_t n = recv(s, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      reply.append(buffer, static_cast<size_t>(n));
    }
    if (s >= 0) ::close(s);
    return reply.rfind("DELETED", 0) == 0 || reply.rfind("NOT_FOUND", 0) == 0;
  }

  const nimbtest::StoreEnv& env_;
};

}  // namespace fetest

#endif
