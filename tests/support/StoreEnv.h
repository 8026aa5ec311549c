// Connection facts of the local object store that scripts/with-store.sh starts
// for the tests (the NIMBULON_TEST_* variables), plus small helpers for tests
// that talk to it. All functions may be called from several threads.
#ifndef NIMBULON_TESTS_SUPPORT_STOREENV_H
#define NIMBULON_TESTS_SUPPORT_STOREENV_H

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace nimbtest {

struct StoreEnv {
    std::string serverName;  // NIMBULON_TEST_SERVER, e.g. "nimbulon:localhost/auth/v1.0"
    std::string authUrl;     // NIMBULON_TEST_AUTH_URL
    std::string user;        // NIMBULON_TEST_USER
    std::string key;         // NIMBULON_TEST_KEY
    std::string caFile;      // NIMBULON_TEST_CA: the CA that signed the store's certificate
    std::string memcached;   // NIMBULON_TEST_MEMCACHED: host:port of the token cache
    std::string proxy;       // NIMBULON_TEST_PROXY: host:port of an HTTP proxy that allows CONNECT
    std::string storeDir;    // NIMBULON_TEST_STORE_DIR: the store's directory (logs under log/)
    std::string kind;        // NIMBULON_TEST_STORE_KIND: "swift" (the default), "rgw",
                             // "keystone" or "keystone-rgw"
    // NIMBULON_TEST_AUTH_CONFIG: the configuration lines (KEY=value, one a
    // line, no section header) that a plug-in needs to log in to this store;
    // empty for a version-1.0 store.
    std::string authConfig;

    // True for the kinds whose logins go to the identity service (version 3).
    bool isKeystone() const { return kind == "keystone" || kind == "keystone-rgw"; }
    // True for the kinds whose objects a RADOS gateway keeps.
    bool isGateway() const { return kind == "rgw" || kind == "keystone-rgw"; }

    // The status of a successful login on this store: 200 (Swift's version
    // 1.0), 204 (the gateway's) or 201 (the identity service's token).
    int loginStatus() const {
        if (isKeystone()) return 201;
        return isGateway() ? 204 : 200;
    }

    // configText with this store's authConfig lines put after its "[NIMB]"
    // header (a text without one gets the header first). A text that sets
    // AUTH_VERSION itself, or a store without authConfig, leaves it as it is.
    std::string withAuthConfig(const std::string& configText) const;

    // The authConfig lines as KEY and value pairs, in their order.
    std::vector<std::pair<std::string, std::string>> authConfigEntries() const;

    // Read once from the environment; nullptr when NIMBULON_TEST_SERVER is
    // unset or empty (no store is running).
    static const StoreEnv* get();
};

// The configuration text a test writes beside a plug-in that talks to the
// store: configText merged with the store's authConfig (StoreEnv::withAuthConfig);
// unchanged when no store is running.
std::string withStoreLogin(const std::string& configText);

// Invalidates every token the store has handed out (memcached "flush_all").
// Other test processes sharing the store lose their tokens too and must log in
// again. False when there is no store or memcached did not answer "OK".
bool flushTokens();

// prefix + "-" + pid + "-" + per-process counter + "-" + random hex: a name
// (for containers) that no other test process, earlier run or later call
// uses. Only lower-case letters, digits and '-' are added to the prefix.
std::string uniqueName(const std::string& prefix);

// True when the test command started the store for these tests
// (scripts/with-store.sh exports NIMBULON_TEST_STORE_REQUIRED=1): a test that
// needs the store then fails instead of skipping when it is missing.
bool storeRequired();

// Empty when the local store can be used: NIMBULON_TEST_SERVER and the other
// variables the store script writes are set (the token cache's for a swift
// store), and the authentication address accepts a TCP connection (checked
// once per process). Otherwise the reason it cannot.
std::string storeProblem();

}  // namespace nimbtest

// Skips the current test when no local store is running; fails it instead
// when the store should be there (under scripts/with-store.sh) but is not
// complete or does not answer.
#define NIMB_REQUIRE_STORE()                                                           \
    do {                                                                               \
        const std::string nimbStoreProblem_ = ::nimbtest::storeProblem();              \
        if (!nimbStoreProblem_.empty()) {                                              \
            if (::nimbtest::storeRequired()) {                                         \
                FAIL() << "the store should be running "                               \
                          "(NIMBULON_TEST_STORE_REQUIRED=1): "                         \
                       << nimbStoreProblem_;                                           \
            }                                                                          \
            GTEST_SKIP() << nimbStoreProblem_;                                         \
        }                                                                              \
    } while (0)

// Skips the current test when the store's tokens cannot be invalidated on
// demand (a store whose tokens are signed keeps no token cache to flush).
#define NIMB_REQUIRE_TOKEN_FLUSH()                                                   \
    do {                                                                             \
        NIMB_REQUIRE_STORE();                                                        \
        if (::nimbtest::StoreEnv::get()->memcached.empty()) {                        \
            GTEST_SKIP() << "the " << ::nimbtest::StoreEnv::get()->kind              \
                         << " store keeps no token cache to flush";                  \
        }                                                                            \
    } while (0)

#endif
