// A server session on the real local store behind a StoreFront
// (tests/support/StoreFront.h), one per test program, with a storage unit of
// its own: for host-level tests that make exact requests fail. The plug-in
// trusts both the front's and the store's CA; the front listens on port 443
// of a loopback address of this process.
#ifndef NIMBULON_TESTS_ENGINE_FRONTFIXTURE_H
#define NIMBULON_TESTS_ENGINE_FRONTFIXTURE_H

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/engine/EngineFixture.h"
#include "tests/support/StoreFront.h"

namespace enginetest {

// The number of the data object of image that a request through the front
// names ("5" for "<image>/5"); empty when it names anything else.
inline std::string dataObjectNumber(const nimbtest::FrontRequest& r, const std::string& image) {
  if (r.object.rfind(image + "/", 0) != 0) return std::string();
  const std::string leaf = r.object.substr(image.size() + 1);
  if (leaf.empty() || leaf.find_first_not_of("0123456789") != std::string::npos) return std::string();
  return leaf;
}

// Opens one session through a front that can be told to fault or filter requests, and shares it
// between the tests of a suite. SetUpTestSuite builds the front, writes the configuration,
// installs the CA bundle, opens the server and creates a storage unit, in that order, and stops at
// the first failure with a text in the shared error. SetUp turns that text into a test failure. It
// also clears fault and filter, as TearDown does, so that one test's fault does not reach the
// next.
class FrontStore : public ::testing::Test {
 protected:
  struct Shared {
    std::unique_ptr<nimbtest::StoreFront> front;
    Session session;
    std::string container;
    std::string error;
  };
  static Shared*& shared() {
    static Shared* s = nullptr;
    return s;
  }

  static void SetUpTestSuite() {
    const nimbtest::StoreEnv* env = nimbtest::StoreEnv::get();
    if (env == nullptr) return;
    auto* s = new Shared();
    // Published before any step that can fail, so that SetUp finds the error text and
    // TearDownTestSuite frees the record even after a partial set-up.
    shared() = s;
    Host& host = Host::get();
    if (!host.ready()) {
      s->error = host.error();
      return;
    }
    s->front.reset(new nimbtest::StoreFront(*env, {true}));
    if (!s->front->error().empty()) {
      s->error = "front: " + s->front->error();
      return;
    }
    host.loader().writeConfig(plainConfig());
    if (!host.loader().installCa(s->front->caBundle())) {
      s->error = "CA bundle not installed";
      return;
    }
    const sts_cred_v7_t cred = nimbtest::makeCredentials(env->user, env->key);
    sts_err_t rv = host.v11<stspi_open_server_fn>(STS_SLOT_OPEN_SERVER)(
        nimbtest::testSession(), s->front->serverName().c_str(), &cred, nullptr,
        &s->session.server);
    if (rv != 0) {
      s->error = "stspi_open_server through the front returned " + std::to_string(rv);
      return;
    }
    // The name is stored before the create call, so that the container is removed at the end even
    // when the call reports a failure.
    s->container = nimbtest::uniqueName("front");
    const sts_lsu_def_v11_t def = lsuDefinition(s->container);
    rv = host.lsu<stspi_create_lsu_v11_fn>(STS_LSU_SLOT_CREATE_LSU)(s->session.server, &def,
                                                                    &s->session.lsu);
    if (rv != 0) s->error = "stspi_create_lsu_v11 returned " + std::to_string(rv);
  }

  static void TearDownTestSuite() {
    Shared* s = shared();
    if (s == nullptr) return;
    // The session runs through the front, so it is closed before the delete below destroys the
    // front.
    if (s->session.server) closeSession(s->session);
    if (!s->container.empty()) {
      nimbtest::StoreInspector inspector;
      if (inspector.ok()) inspector.removeContainer(s->container);
    }
    delete s;
    shared() = nullptr;
  }

  void SetUp() override {
    NIMB_REQUIRE_STORE();
    ASSERT_NE(nullptr, shared());
    ASSERT_EQ("", shared()->error);
    ASSERT_TRUE(inspector.ok()) << inspector.error();
    front().setFault(nullptr);
    front().setFilter(nullptr);
  }
  void TearDown() override {
    // googletest runs TearDown even after SetUp failed or skipped, so the front may not exist
    // here.
    if (shared() == nullptr || !shared()->front) return;
    front().setFault(nullptr);
    front().setFilter(nullptr);
  }

  nimbtest::StoreFront& front() { return *shared()->front; }
  const std::string& container() { return shared()->container; }
  sts_lsu_handle_t lsu() { return shared()->session.lsu; }
  Host& host() { return Host::get(); }

  sts_err_t create(const std::string& image, sts_image_handle_t* out) {
    return calls::create(lsu(), image, out);
  }
  sts_err_t open(const std::string& image, uint32_t mode, sts_image_handle_t* out) {
    return calls::open(lsu(), image, mode, out);
  }
  sts_err_t remove(const std::string& image) { return calls::remove(lsu(), image); }

  nimbtest::StoreInspector inspector;
};

}  // namespace enginetest

#endif
