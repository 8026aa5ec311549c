// A scriptable stand-in for the object store, for the few answers the real
// store cannot be made to give: an account without containers, container
// names longer than the host's 1024-character fields, and a store that
// refuses every token, even a fresh one. It is an account (logins, the
// container listing, container look-up, creation and deletion) answered by
// the in-process test HTTPS server on port 443 of a loopback address of its
// own (the plug-in always reaches the authentication host on the default
// port), with a certificate from the test CA; binding port 443 needs the
// private network namespace of the store script.
#ifndef NIMBULON_TESTS_FRONTEND_FAKESTORE_H
#define NIMBULON_TESTS_FRONTEND_FAKESTORE_H

#include <unistd.h>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/TestHttpsServer.h"

namespace fetest {

class FakeStore {
 public:
  static constexpr const char* kUser = "fake:user";
  static constexpr const char* kKey = "fake-key-93b1";

  FakeStore() {
    // One address per test process, so that parallel test processes never
    // compete for the same port.
    const long pid = static_cast<long>(getpid());
    address_ = "127.77." + std::to_string((pid / 250) % 250) + "." + std::to_string(pid % 250 + 2);
    nimbtest::TestHttpsServer::Options options;
    options.dnsNames = {};
    options.ipAddresses = {address_};
    options.bindAddress = address_;
    options.port = 443;
    try {
      server_ = std::make_unique<nimbtest::TestHttpsServer>(options);
    } catch (const std::exception& e) {
      error_ = std::string(e.what()) + " (run under scripts/with-store.sh)";
      return;
    }
    server_->setHandler([this](const nimbtest::ReceivedRequest& r) { return answer(r); });
  }

  bool running() const { return server_ != nullptr; }
  const std::string& error() const { return error_; }
  std::string caFile() const { return nimbtest::TestCa::shared().caFile(); }
  std::string serverName() const { return "nimbulon:" + address_ + "/auth/v1.0"; }

  // --- what the store holds and how it answers ---
  void setContainers(const std::vector<std::string>& names) {
    std::lock_guard<std::mutex> lock(mutex_);
    containers_ = names;
  }
  // Every storage request answers 401, whatever token it carries.
  void refuseTokens(bool refuse) { refuseTokens_ = refuse; }
  // Every login answers 401 (an outage of the authentication service).
  void refuseLogins(bool refuse) { refuseLogins_ = refuse; }

  int logins() const { return logins_; }
  int storageRequests() const { return storageRequests_; }
  void resetCounts() {
    logins_ = 0;
    storageRequests_ = 0;
  }

 private:
  static constexpr const char* kAccountPath = "/v1/AUTH_fake";

  bool authorized(const nimbtest::ReceivedRequest& request) {
    ++storageRequests_;
    if (refuseTokens_) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    return request.header("X-Auth-Token") == token_;
  }

  nimbtest::HttpReply answer(const nimbtest::ReceivedRequest& request) {
    using nimbtest::HttpReply;
    const std::string path = nimbtest::percentDecode(request.path);
    const std::string account = kAccountPath;
    // HEAD is answered as GET (without the body), as the HTTP layer does.
    const bool get = request.method == "GET" || request.method == "HEAD";
    if (path == "/auth/v1.0" && get) return login(request);
    if (path == account && get) {
      if (!authorized(request)) return HttpReply::answer(401);
      return listing(nimbtest::queryParam(request.query, "marker"));
    }
    if (path.compare(0, account.size() + 1, account + "/") == 0) {
      const std::string name = path.substr(account.size() + 1);
      if (name.empty() || name.find('/') != std::string::npos) return HttpReply::answer(404);
      if (!authorized(request)) return HttpReply::answer(401);
      return container(request.method, name);
    }
    return HttpReply::answer(404);
  }

  nimbtest::HttpReply login(const nimbtest::ReceivedRequest& request) {
    using nimbtest::HttpReply;
    ++logins_;
    if (refuseLogins_ || request.header("X-Auth-User") != kUser ||
        request.header("X-Auth-Key") != kKey) {
      return HttpReply::answer(401);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    token_ = "fake-token-" + std::to_string(logins_.load());
    return HttpReply::answer(200)
        .header("X-Storage-Url", "https://" + address_ + kAccountPath)
        .header("X-Auth-Token", token_);
  }

  nimbtest::HttpReply listing(const std::string& marker) {
    using nimbtest::HttpReply;
    std::lock_guard<std::mutex> lock(mutex_);
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><account name=\"AUTH_fake\">";
    size_t listed = 0;
    for (const std::string& name : containers_) {
      if (!marker.empty() && name <= marker) continue;
      body += "<container><name>" + name + "</name><count>0</count><bytes>0</bytes></container>";
      ++listed;
    }
    body += "</account>";
    if (listed == 0) return HttpReply::answer(204);
    return HttpReply::answer(200, body).header("Content-Type", "application/xml");
  }

  // GET and HEAD look the container up, PUT creates it, DELETE removes
  // nothing (every container is empty) but answers as the store does.
  nimbtest::HttpReply container(const std::string& method, const std::string& name) {
    using nimbtest::HttpReply;
    std::lock_guard<std::mutex> lock(mutex_);
    bool known = false;
    for (const std::string& c : containers_) known = known || c == name;
    if (method == "PUT") {
      if (!known) containers_.push_back(name);
      return HttpReply::answer(known ? 202 : 201);
    }
    if (method == "DELETE") return HttpReply::answer(known ? 204 : 404);
    if (!known) return HttpReply::answer(404);
    return HttpReply::answer(204).header("X-Container-Object-Count", "0");
  }

  std::string address_;
  std::string error_;
  std::mutex mutex_;
  std::vector<std::string> containers_;
  std::string token_;
  std::atomic<bool> refuseTokens_{false};
  std::atomic<bool> refuseLogins_{false};
  std::atomic<int> logins_{0};
  std::atomic<int> storageRequests_{0};
  // Last, so that it stops serving before the state its handler reads goes.
  std::unique_ptr<nimbtest::TestHttpsServer> server_;
};

}  // namespace fetest

#endif
