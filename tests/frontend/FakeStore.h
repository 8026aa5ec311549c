// A scriptable stand-in for the object store, for the few answers the real
// store cannot be made to give: an account without containers, container
// names longer than the host's 1024-character fields, and a store that
// refuses every token, even a fresh one. It speaks HTTPS on port 443 of a
// loopback address of its own (the plug-in always reaches the authentication
// host on the default port), with a certificate made for it at start-up;
// binding port 443 needs the private network namespace of the store script.
#ifndef NIMBULON_TESTS_FRONTEND_FAKESTORE_H
#define NIMBULON_TESTS_FRONTEND_FAKESTORE_H

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include "support/ServeThread.h"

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
    char pattern[] = "/tmp/nimbulon-fake-store-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      error_ = "mkdtemp failed";
      return;
    }
    dir_ = pattern;
    const std::string command =
        "openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 1 -subj /CN=" + address_ +
        " -addext subjectAltName=IP:" + address_ +
        " -addext basicConstraints=critical,CA:TRUE -keyout '" + dir_ + "/key.pem' -out '" + dir_ +
        "/cert.pem' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
      error_ = "openssl could not make a certificate";
      return;
    }
    server_.reset(new httplib::SSLServer((dir_ + "/cert.pem").c_str(), (dir_ + "/key.pem").c_str()));
    if (!server_->is_valid()) {
      error_ = "the TLS server could not load its certificate";
      return;
    }
    routes();
    if (!server_->bind_to_port(address_.c_str(), 443)) {
      error_ = "cannot listen on " + address_ + ":443 (run under scripts/with-store.sh)";
      return;
    }
    thread_ = nimbtest::serveInBackground(*server_);
  }

  ~FakeStore() {
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
    if (!dir_.empty()) {
      std::string command = "rm -rf '" + dir_ + "'";
      if (std::system(command.c_str()) != 0) {
        // A left-over temporary directory is harmless.
      }
    }
  }

  bool running() const { return thread_.joinable(); }
  const std::string& error() const { return error_; }
  std::string caFile() const { return dir_ + "/cert.pem"; }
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
  bool authorized(const httplib::Request& request) {
    ++storageRequests_;
    if (refuseTokens_) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    return request.get_header_value("X-Auth-Token") == token_;
  }

  void routes() {
    server_->Get("/auth/v1.0", [this](const httplib::Request& request, httplib::Response& response) {
      ++logins_;
      if (refuseLogins_ || request.get_header_value("X-Auth-User") != kUser ||
          request.get_header_value("X-Auth-Key") != kKey) {
        response.status = 401;
        return;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      token_ = "fake-token-" + std::to_string(logins_.load());
      response.status = 200;
      response.set_header("X-Storage-Url", "https://" + address_ + "/v1/AUTH_fake");
      response.set_header("X-Auth-Token", token_);
    });
    server_->Get("/v1/AUTH_fake", [this](const httplib::Request& request, httplib::Response& response) {
      if (!authorized(request)) {
        response.status = 401;
        return;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      const std::string marker = request.get_param_value("marker");
      std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><account name=\"AUTH_fake\">";
      size_t listed = 0;
      for (const std::string& name : containers_) {
        if (!marker.empty() && name <= marker) continue;
        body += "<container><name>" + name + "</name><count>0</count><bytes>0</bytes></container>";
        ++listed;
      }
      body += "</account>";
      if (listed == 0) {
        response.status = 204;
        return;
      }
      response.status = 200;
      response.set_content(body, "application/xml");
    });
    auto container = [this](const httplib::Request& request, httplib::Response& response) {
      if (!authorized(request)) {
        response.status = 401;
        return;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      const std::string name = request.matches[1];
      bool known = false;
      for (const std::string& c : containers_) known = known || c == name;
      if (request.method == "PUT") {
        response.status = known ? 202 : 201;
        if (!known) containers_.push_back(name);
      } else if (request.method == "DELETE") {
        response.status = known ? 204 : 404;
      } else {
        response.status = known ? 204 : 404;
        if (known) response.set_header("X-Container-Object-Count", "0");
      }
    };
    server_->Get(R"(/v1/AUTH_fake/([^/]+))", container);
    server_->Put(R"(/v1/AUTH_fake/([^/]+))", container);
    server_->Delete(R"(/v1/AUTH_fake/([^/]+))", container);
  }

  std::string address_;
  std::string dir_;
  std::string error_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> containers_;
  std::string token_;
  std::atomic<bool> refuseTokens_{false};
  std::atomic<bool> refuseLogins_{false};
  std::atomic<int> logins_{0};
  std::atomic<int> storageRequests_{0};
};

}  // namespace fetest

#endif
