// The store's login settings for white-box tests that build a ServerHandle
// themselves (as stspi_open_server would from the configuration file): under
// a version-3 store the handle's settings get the kind's authConfig lines,
// so that the session logs in to the identity service as the plug-in would.
// Header-only: only tests that link the records layer include it.
#ifndef NIMBULON_TESTS_SUPPORT_STORELOGIN_H
#define NIMBULON_TESTS_SUPPORT_STORELOGIN_H

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "records/ServerHandle.h"
#include "records/Settings.h"
#include "tests/support/StoreEnv.h"

namespace nimbtest {

// Sets the login members of `settings` from env's authConfig (nothing for a
// version-1.0 store). A key this helper does not know fails the test: the
// env file and these members must not drift apart unnoticed.
inline void applyStoreLogin(Nimbulon::Settings& settings, const StoreEnv& env) {
  for (const auto& entry : env.authConfigEntries()) {
    const std::string& key = entry.first;
    const std::string& value = entry.second;
    if (key == "AUTH_VERSION") {
      settings.authVersion = static_cast<uint32_t>(std::stoul(value));
    } else if (key == "AUTH_USER_DOMAIN") {
      settings.authUserDomain = value;
    } else if (key == "AUTH_PROJECT_NAME") {
      settings.authProjectName = value;
    } else if (key == "AUTH_PROJECT_DOMAIN") {
      settings.authProjectDomain = value;
    } else if (key == "AUTH_PROJECT_ID") {
      settings.authProjectId = value;
    } else if (key == "AUTH_METHOD") {
      settings.authMethod = value;
    } else if (key == "CATALOG_REGION") {
      settings.catalogRegion = value;
    } else if (key == "ENDPOINT_INTERFACE") {
      settings.endpointInterface = value;
    } else {
      ADD_FAILURE() << "NIMBULON_TEST_AUTH_CONFIG names a key the tests do not set: " << key;
    }
  }
}

// A handle that logs in to the store itself: its auth URL (the identity
// endpoint under version 3, as the plug-in derives it from the server name)
// and its login settings.
inline void useStoreLogin(Nimbulon::ServerHandle& server, const StoreEnv& env) {
  server.authUrl = env.authUrl;
  applyStoreLogin(server.settings, env);
}

}  // namespace nimbtest

#endif
