// A login to the local store of the tests' own, never through the plug-in:
// for helpers that look at the store directly (StoreInspector, the front-end
// tests' store client, the scripted checks). It speaks the store kind's
// login: version 1.0 (X-Auth-User / X-Auth-Key) or, behind the identity
// service, a version-3 password token request scoped to the test project.
#ifndef NIMBULON_TESTS_SUPPORT_DIRECTLOGIN_H
#define NIMBULON_TESTS_SUPPORT_DIRECTLOGIN_H

#include <string>

#include "tests/support/StoreEnv.h"

namespace nimbtest {

struct DirectLogin {
  long status = 0;         // HTTP status of the login (0: no answer)
  std::string storageUrl;  // the account's URL (the catalogue's under version 3)
  std::string token;       // never logged
  std::string error;       // empty when storageUrl and token are set; never holds the key

  bool ok() const { return error.empty(); }
};

// Logs in as env.user with `key` (env.key when empty).
DirectLogin logInDirectly(const StoreEnv& env, const std::string& key = std::string());

}  // namespace nimbtest

#endif
