// Helpers of the cloud-operation tests: process start-up, server and image
// records built directly, as the front end and the image engine build them.
#ifndef NIMBULON_TESTS_CLOUD_CLOUDTESTSUPPORT_H
#define NIMBULON_TESTS_CLOUD_CLOUDTESTSUPPORT_H

#include <cstring>
#include <memory>
#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "common/CurlSupport.h"
#include "common/ImageDefinition.h"
#include "common/Log.h"
#include "common/StringUtil.h"
#include "common/Xml.h"
#include "cloud/NimbXmlParser.h"
#include "transport/StoreClient.h"
#include "engine/ImageHandle.h"
#include "records/LsuHandle.h"
#include "records/ServerHandle.h"
#include "tests/cloud/CloudRoles.h"
#include "tests/support/Capture.h"
#include "tests/support/StoreEnv.h"
#include "tests/support/StoreLogin.h"
#include "tests/support/TestHttpsServer.h"

namespace cloudtest {

// libcurl and the XML parser, started once for the whole test program (as
// the plug-in's registration does for the host).
// An escaped URL component as the test server received it, decoded.
using nimbtest::percentDecode;

inline void startProcessLibraries() {
  static const bool started = [] {
    Nimbulon::Common::CurlSentry::instance()->initialize();
    Nimbulon::Common::Dom::instance()->initialize();
    return true;
  }();
  (void)started;
}

struct ServerSettings {
  std::string authUrl;
  std::string caFile;
  std::string userName;
  std::string key;
};

using ServerPtr = std::unique_ptr<Nimbulon::ServerHandle>;

// A server handle as stspi_open_server leaves it before the login.
inline ServerPtr makeServer(const ServerSettings& s) {
  ServerPtr server(new Nimbulon::ServerHandle());
  server->serverName = "nimbulon:test";
  server->authUrl = s.authUrl;
  server->caFile = s.caFile;
  server->userName = s.userName;
  server->encodedPassword = Nimbulon::Common::StringUtil::encode(s.key);
  server->settings.connectTimeout = 30;
  server->settings.transferTimeout = 60;
  server->settings.writeBufferNum = 1;
  server->settings.writeBufferSize = 1 << 20;
  server->settings.readBufferSize = 0;
  // A handle for the store itself, or for a StoreFront before it (a "/v3"
  // identity endpoint), logs in as the store's kind needs; a scripted
  // server's stays 1.0.
  const nimbtest::StoreEnv* env = nimbtest::StoreEnv::get();
  const std::string v3Tail = "/v3";
  const bool identityEndpoint =
      s.authUrl.size() > v3Tail.size() &&
      s.authUrl.compare(s.authUrl.size() - v3Tail.size(), v3Tail.size(), v3Tail) == 0;
  if (env != nullptr && env->isKeystone() && (s.authUrl == env->authUrl || identityEndpoint))
    nimbtest::applyStoreLogin(server->settings, *env);
  server->log = std::make_unique<Nimbulon::Common::Log>("nimbulon: ");
  return server;
}

inline Nimbulon::LsuHandle makeLsu(Nimbulon::ServerHandle* server, const std::string& container) {
  Nimbulon::LsuHandle lsu;
  lsu.server = server;
  std::strncpy(lsu.definition.name, container.c_str(), sizeof(lsu.definition.name) - 1);
  lsu.hostSession = server->hostSession;
  return lsu;
}

inline std::unique_ptr<Nimbulon::Common::ImageDefinition> makeDefinition(
    const std::string& baseName) {
  sts_image_def_v7_t def{};
  std::strncpy(def.basename, baseName.c_str(), sizeof(def.basename) - 1);
  std::strncpy(def.date, "20240102030405", sizeof(def.date) - 1);
  return std::make_unique<Nimbulon::Common::ImageDefinition>(def);
}

// An image handle of baseName in the container, as image creation leaves it.
inline std::unique_ptr<Nimbulon::ImageHandle> makeImage(Nimbulon::ServerHandle* server,
                                                        const std::string& container,
                                                        const std::string& baseName) {
  auto image = std::make_unique<Nimbulon::ImageHandle>();
  image->lsu = makeLsu(server, container);
  image->definition = makeDefinition(baseName);
  image->session = server->hostSession;
  return image;
}

// Runs work(i) for i in [0, count) on a few threads (bulk set-up and
// clean-up against the store; each call must use its own per-call objects).
inline void forEachParallel(size_t count, const std::function<void(size_t)>& work,
                            size_t threads = 8) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (size_t i = next++; i < count; i = next++) work(i);
    });
  for (auto& th : pool) th.join();
}

// Every object name of the container, read past the plug-in's own listing
// code (for comparing what a scenario left). False when a page failed.
inline bool listAllObjects(Nimbulon::ServerHandle* server, const std::string& container,
                           std::set<std::string>& out) {
  out.clear();
  std::string marker;
  for (;;) {
    Nimbulon::StoreClient request(server);
    const Nimbulon::Response answer = request.listContainer(container.c_str(), marker);
    if (answer.code != 0) return false;
    if (answer.status == 204) return true;
    if (answer.status != 200) return false;
    Nimbulon::NimbXmlParser parser(nullptr);
    if (parser.parseBuffer(answer.body) != 0) return false;
    std::vector<std::string> page;
    if (parser.getObjectList(page) != 0) return false;
    out.insert(page.begin(), page.end());
    if (page.size() < 10000) return true;
    marker = page.back();
  }
}

// Deletes every object of the container and the container (test clean-up).
inline void removeContainer(Nimbulon::ServerHandle* server, const std::string& container) {
  std::set<std::string> names;
  listAllObjects(server, container, names);
  const std::vector<std::string> list(names.begin(), names.end());
  forEachParallel(list.size(), [&](size_t i) {
    Nimbulon::StoreClient request(server);
    request.deleteObject(container.c_str(), list[i].c_str());
  });
  Nimbulon::StoreClient request(server);
  request.deleteContainer(container.c_str());
}

// The XML listings a scripted server answers: the account AUTH_test with
// empty containers of these names, and the container c1 with one-byte
// objects of these names.
inline std::string containerListing(const std::vector<std::string>& names) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<account name=\"AUTH_test\">\n";
  for (const auto& n : names)
    xml += "<container><name>" + n + "</name><count>0</count><bytes>0</bytes></container>\n";
  return xml + "</account>";
}

inline std::string objectListing(const std::vector<std::string>& names) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<container name=\"c1\">";
  for (const auto& n : names) xml += "<object><name>" + n + "</name><bytes>1</bytes></object>";
  return xml + "</container>";
}

// A session already logged in to an in-process HTTPS server that the test
// scripts (account path /v1/AUTH_test, token kScriptedToken); the plug-in's
// waits go to a recorder.
class ScriptedStoreTest : public ::testing::Test {
 protected:
  static constexpr const char* kScriptedToken = "AUTH_tk5ecret70ken";

  void SetUp() override {
    startProcessLibraries();
    server_ = makeServer(
        {https_.baseUrl() + "/auth/v1.0", https_.caFile(), "tester", "key-s3cret-42"});
    server_->setLogin(https_.baseUrl() + "/v1/AUTH_test", kScriptedToken);
    api_ = std::make_unique<nimbtest::CloudRoles>(server_.get());
  }

  // Answers every request with answer(request), except logins, which get a
  // fresh pair (the same token): a store whose tokens may be refused but
  // whose logins succeed, so a refused token is met by the client's one
  // login and one more send.
  template <typename Answer>
  void answerWithLogins(Answer answer) {
    https_.setHandler([this, answer](const nimbtest::ReceivedRequest& r) {
      if (r.path == "/auth/v1.0")
        return nimbtest::HttpReply::answer(200)
            .header("X-Storage-Url", https_.baseUrl() + "/v1/AUTH_test")
            .header("X-Auth-Token", kScriptedToken);
      return answer(r);
    });
  }

  nimbtest::SleepRecorder sleeps_;
  nimbtest::TestHttpsServer https_;
  ServerPtr server_;
  std::unique_ptr<nimbtest::CloudRoles> api_;
};

}  // namespace cloudtest

#endif
