// The authorization retry against the real store: every token of the store
// is invalidated (memcached flush_all) before a call, and the plug-in logs in
// once and repeats the call once. These tests run alone (RUN_SERIAL), since a
// flush reaches the sessions of every test process that shares the store.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/frontend/FrontendTestSupport.h"

namespace {

using fetest::PluginTest;
using fetest::StoreClient;

class Reauthorization : public PluginTest {
 public:
  void SetUp() override {
    PluginTest::SetUp();
    if (HasFatalFailure()) return;
    NIMB_REQUIRE_TOKEN_FLUSH();
    server = openStore();
    ASSERT_NE(nullptr, server);
  }
  sts_server_handle_t server = nullptr;
};

TEST_F(Reauthorization, RepeatsTheCallOnceAfterAFreshLogin) {
  const std::string name = newContainer("reauth");
  sts_lsu_handle_t lsu = nullptr;
  sts_lsu_ref_t ref;
  std::memset(&ref, 0, sizeof(ref));
  ref.server = server;
  std::memcpy(ref.name, name.data(), name.size());

  struct Step {
    const char* label;
    std::function<sts_err_t()> call;
  };
  const std::vector<Step> steps = {
      {"create", [&] { return createLsu(server, name, &lsu); }},
      {"list",
       [&] {
         sts_err_t rv = 1;
         std::vector<std::string> names = listNames(server, &rv);
         EXPECT_NE(names.end(), std::find(names.begin(), names.end(), name));
         return rv;
       }},
      {"describe",
       [&] {
         sts_lsu_info_v11_t info;
         return loader.entry<stspi_get_lsu_prop_byname_v11_fn>(STS_SLOT_GET_LSU_PROP_BYNAME)(
             &ref, &info);
       }},
      {"delete", [&] { return deleteLsu()(lsu); }},
  };
  for (const Step& step : steps) {
    ASSERT_TRUE(nimbtest::flushTokens());
    log.clear();
    EXPECT_EQ(0u, step.call()) << step.label << "\n" << log.all();
    EXPECT_EQ(1u, log.count("Authenticating as: ")) << step.label << ": one re-login";
    EXPECT_EQ(1u, log.count("Credential is accepted by server")) << step.label;
    EXPECT_EQ(2u, log.count("Built header: 'X-Auth-Token: *HIDDEN*'"))
        << step.label << ": the call is repeated";
  }
  StoreClient store(*env());
  EXPECT_EQ(404, store.headContainer(name)) << "the delete was repeated after the re-login";
}

}  // namespace
