// Server sessions as the host sees them: claiming names, opening sessions
// against the local store (login, failed logins, missing credentials), the
// authentication URL chosen from the name and the configuration, the proxy
// check and the server information record.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/frontend/FrontendTestSupport.h"

namespace {

using fetest::PluginTest;
using nimbtest::SleepRecorder;

// --- claim ---

struct ClaimCase {
  const char* label;
  const char* name;  // nullptr: no name at all
  sts_err_t expected;
};

// googletest finds this overload by argument-dependent lookup and prints the label of a failing
// case. Without it the struct would be shown as raw bytes, which say nothing useful about two
// pointers and a code.
void PrintTo(const ClaimCase& c, std::ostream* os) { *os << c.label; }

class Claim : public PluginTest, public ::testing::WithParamInterface<ClaimCase> {};

// The text before the first colon has to equal the type exactly, including case. "nimbulon:a:b" is
// claimed because the second colon plays no part, while "nimbulonX:localhost" and
// "nimbulo:localhost" are refused although one merely extends the type and the other falls one
// letter short.
TEST_P(Claim, AnswersByTheTextBeforeTheFirstColon) {
  const ClaimCase& c = GetParam();
  // The name goes through as a raw pointer, so the Null case really passes nullptr. It expects
  // STS_EINVAL, which keeps a missing name apart from an empty one, answered with STS_ECLAIM.
  EXPECT_EQ(c.expected, claim()(c.name));
  EXPECT_TRUE(log.lines().empty()) << "claiming logs nothing:\n" << log.all();
}

// The lambda turns each label into part of the test name, so labels must be unique within the list
// and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Names, Claim,
    ::testing::Values(ClaimCase{"BareWord", "nimbulon", 0},
                      ClaimCase{"WithServerPart", "nimbulon:localhost/auth/v1.0", 0},
                      ClaimCase{"EndingInColon", "nimbulon:", 0},
                      ClaimCase{"TwoColons", "nimbulon:a:b", 0},
                      ClaimCase{"LongerType", "nimbulonX:localhost", STS_ECLAIM},
                      ClaimCase{"EndsInTheType", "other:nimbulon", STS_ECLAIM},
                      ClaimCase{"OtherCase", "Nimbulon:localhost", STS_ECLAIM},
                      ClaimCase{"ShorterType", "nimbulo:localhost", STS_ECLAIM},
                      ClaimCase{"Empty", "", STS_ECLAIM},
                      ClaimCase{"Null", nullptr, STS_EINVAL}),
    [](const ::testing::TestParamInfo<ClaimCase>& info) { return info.param.label; });

// --- argument checks and refused names ---

using OpenServer = PluginTest;

// Each call leaves out one required pointer and keeps the name valid, so the refusal can be traced
// to that pointer. The credentials may be null, as the missing-credentials cases further down
// show.
TEST_F(OpenServer, NeedsASessionAndAnOutPointer) {
  sts_server_handle_t server = nullptr;
  EXPECT_EQ(STS_EINVAL, openServer()(nullptr, "nimbulon:nimbulon.cloud", nullptr, nullptr, &server));
  EXPECT_EQ(nullptr, server);
  EXPECT_EQ(STS_EINVAL,
            openServer()(nimbtest::testSession(), "nimbulon:nimbulon.cloud", nullptr, nullptr,
                         nullptr));
}

TEST_F(OpenServer, RefusesANameWithoutServerPart) {
  // Three ways to end up with no server part: nothing after the only colon, nothing after the
  // second colon (the "a" between the two does not count), and no text at all.
  for (const char* name : {"nimbulon:", "nimbulon:a:", ""}) {
    // Without clearing, the message logged for the first name would satisfy the log check for the
    // later ones.
    log.clear();
    sts_server_handle_t server = nullptr;
    // Null credentials alone would give 0 and a handle, so STS_EINVAL here comes from the name.
    EXPECT_EQ(STS_EINVAL, open(name, nullptr, &server)) << name;
    EXPECT_EQ(nullptr, server) << name << ": no handle is created";
    EXPECT_TRUE(log.contains("Nimbulon server name is empty", 4)) << name;
  }
}

TEST_F(OpenServer, RefusesAnUnreadableConfigurationWithoutHandle) {
  // The file has to be in place before the open, which is where the configuration is read and the
  // value refused. Unlike a failed login, this failure leaves the host with no handle to close.
  loader.writeConfig("[NIMB]\nWRITE_BUFFER_SIZE=5\n");
  sts_server_handle_t server = nullptr;
  EXPECT_EQ(STS_ESOFTWARE, open("nimbulon:nimbulon.cloud", nullptr, &server));
  EXPECT_EQ(nullptr, server);
  EXPECT_TRUE(log.contains("WRITE_BUFFER_SIZE", 4)) << log.all();
}

// --- the authentication URL ---

struct UrlCase {
  const char* label;
  const char* config;  // nimbulon.conf, "" for none
  const char* name;
  const char* url;
};

void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.label; }

class AuthUrl : public PluginTest, public ::testing::WithParamInterface<UrlCase> {};

TEST_P(AuthUrl, FollowsTheServerPartAndTheRegion) {
  const UrlCase& c = GetParam();
  // The version-1.0 address rules: the file alone, whatever the store's login.
  if (*c.config) {
    loader.writeConfigAsIs(c.config);
  } else {
    loader.removeConfig();
  }
  sts_server_handle_t server = openWithoutLogin(c.name);
  ASSERT_NE(nullptr, server);
  EXPECT_EQ(1u, log.count(std::string("Nimbulon URL: ") + c.url, 3)) << log.all();
  EXPECT_EQ(1u, log.count("Nimbulon URL: ")) << log.all();
}

INSTANTIATE_TEST_SUITE_P(
    Names, AuthUrl,
    ::testing::Values(
        UrlCase{"ProviderDomain", "", "nimbulon:nimbulon.cloud", "https://auth.nimbulon.cloud/v1.0"},
        UrlCase{"LondonRegion", "[NIMB]\nREGION=UK\n", "nimbulon:nimbulon.cloud",
                "https://lon.auth.nimbulon.cloud/v1.0"},
        UrlCase{"LowerCaseRegionIsNotLondon", "[NIMB]\nREGION=uk\n", "nimbulon:nimbulon.cloud",
                "https://auth.nimbulon.cloud/v1.0"},
        UrlCase{"DomainComparedWithCase", "[NIMB]\nREGION=UK\n", "nimbulon:Nimbulon.cloud",
                "https://Nimbulon.cloud"},
        UrlCase{"OtherHostWithPath", "[NIMB]\nREGION=UK\n", "nimbulon:localhost/auth/v1.0",
                "https://localhost/auth/v1.0"},
        UrlCase{"TwoColons", "", "nimbulon:first:localhost/auth/v1.0",
                "https://localhost/auth/v1.0"},
        UrlCase{"NoColon", "", "localhost/auth", "https://localhost/auth"}),
    [](const ::testing::TestParamInfo<UrlCase>& info) { return info.param.label; });

// --- credentials ---

struct MissingCase {
  const char* label;
  // When true, a null record is passed and the user and password of the case are not used.
  bool null;
  const char* user;
  const char* password;
};

void PrintTo(const MissingCase& c, std::ostream* os) { *os << c.label; }

class MissingCredentials : public PluginTest,
                           public ::testing::WithParamInterface<MissingCase> {};

// Missing credentials are not an error for the open: it returns 0 and a usable handle, with a
// warning in the log. One empty field is enough to skip the login.
TEST_P(MissingCredentials, GiveAHandleWithoutLogin) {
  const MissingCase& c = GetParam();
  // Created before the open so that a retry wait during it would be recorded; the list must still
  // be empty afterwards.
  SleepRecorder waits;
  sts_cred_v7_t cred = nimbtest::makeCredentials(c.user, c.password);
  sts_server_handle_t server = nullptr;
  EXPECT_EQ(0u, open("nimbulon:localhost/auth/v1.0", c.null ? nullptr : &cred, &server));
  ASSERT_NE(nullptr, server);
  EXPECT_TRUE(log.contains("Warning: username or password found empty, returning ...", 2))
      << log.all();
  EXPECT_FALSE(log.contains("Authenticating as")) << "no login is tried";
  EXPECT_TRUE(waits.waits().empty());
  EXPECT_TRUE(log.contains("leave stspi_open_server", 3));
  EXPECT_EQ(0u, close(server));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MissingCredentials,
    ::testing::Values(MissingCase{"NoRecord", true, "", ""},
                      MissingCase{"EmptyUser", false, "", "secret-key-1"},
                      MissingCase{"EmptyPassword", false, "test:tester", ""},
                      MissingCase{"BothEmpty", false, "", ""}),
    [](const ::testing::TestParamInfo<MissingCase>& info) { return info.param.label; });

TEST_F(OpenServer, LogsInWithTheStoreCredentials) {
  NIMB_REQUIRE_STORE();
  SleepRecorder waits;
  sts_server_handle_t server = nullptr;
  ASSERT_EQ(0u, open(env()->serverName, env()->user, env()->key, &server));
  ASSERT_NE(nullptr, server);
  EXPECT_TRUE(log.contains("entry stspi_open_server", 3));
  EXPECT_TRUE(log.contains("Nimbulon URL: " + env()->authUrl, 3)) << log.all();
  EXPECT_EQ(1u, log.count("Credential is accepted by server")) << log.all();
  EXPECT_TRUE(log.contains("leave stspi_open_server", 3));
  EXPECT_TRUE(waits.waits().empty());
  EXPECT_EQ(std::string::npos, log.all().find(env()->key)) << "the key never reaches the log";

  EXPECT_EQ(0u, close(server));
  EXPECT_TRUE(log.contains("entry stspi_close_server", 3));
  EXPECT_TRUE(log.contains("leave stspi_close_server", 3));
}

TEST_F(OpenServer, TakesTheTextAfterTheSecondColonAsServerPart) {
  NIMB_REQUIRE_STORE();
  if (env()->isKeystone())
    GTEST_SKIP() << "a " << env()->kind << " store logs in with version 3, whose identity "
                 << "endpoint is the whole name after the first colon";
  sts_server_handle_t server = nullptr;
  EXPECT_EQ(0u, open("nimbulon:anything:localhost/auth/v1.0", env()->user, env()->key, &server));
  EXPECT_NE(nullptr, server);
}

// Three tries have two gaps between them, hence two waits of 1000 ms but three warnings. The
// number after "max:" counts the tries left, 2, 1 and 0, and no wait follows the last one. The
// open reports STS_EAUTH and still sets the handle, so the host has to close it.
TEST_F(OpenServer, ThreeFailedLoginsWaitTwiceAndKeepTheHandle) {
  NIMB_REQUIRE_STORE();
  SleepRecorder waits;
  const std::string wrongKey = "not-the-key-7f3a";
  sts_server_handle_t server = nullptr;
  EXPECT_EQ(STS_EAUTH, open(env()->serverName, env()->user, wrongKey, &server));
  ASSERT_NE(nullptr, server) << "the handle stays with the host";

  EXPECT_EQ((std::vector<uint32_t>{1000, 1000}), waits.waits());
  std::vector<std::string> warnings;
  for (const auto& line : log.lines()) {
    if (line.text.find("Warning: authentication failed,  retrying (max: ") != std::string::npos) {
      EXPECT_EQ(2, line.severity);
      warnings.push_back(line.text);
    }
  }
  // This has to be an ASSERT: the loop below indexes three warnings and would read past the vector
  // if there were fewer.
  ASSERT_EQ(3u, warnings.size()) << log.all();
  const char* remaining[] = {"(max: 2) after 1 seconds...", "(max: 1) after 1 seconds...",
                             "(max: 0) after 1 seconds..."};
  for (size_t i = 0; i < 3; ++i)
    EXPECT_NE(std::string::npos, warnings[i].find(remaining[i])) << warnings[i];
  EXPECT_EQ(3u, log.count("Authenticating as: " + env()->user + " | *HIDDEN*"));
  EXPECT_EQ(std::string::npos, log.all().find(wrongKey));
  EXPECT_EQ(0u, close(server));
}

// Logins that nothing answers: the key was never checked, so the result is
// the network failure, not an authorization failure; the tries and their
// waits stay those of any failed login.
TEST_F(OpenServer, ALoginThatNothingAnswersIsANetworkFailure) {
  NIMB_REQUIRE_STORE();  // inside the store's namespace nothing listens on 127.0.0.2
  // Two different ways to get no answer: an address where nothing listens, and a host name that
  // cannot resolve because ".invalid" is a reserved top-level domain.
  for (const char* name : {"nimbulon:127.0.0.2/auth/v1.0", "nimbulon:no-such-host.invalid/auth/v1.0"}) {
    SCOPED_TRACE(name);
    SleepRecorder waits;
    log.clear();
    sts_server_handle_t server = nullptr;
    EXPECT_EQ(STS_ENET, open(name, env()->user, env()->key, &server)) << log.all();
    ASSERT_NE(nullptr, server) << "the handle stays with the host";
    EXPECT_EQ(3u, log.count("Authenticating as: " + env()->user + " | *HIDDEN*"));
    EXPECT_TRUE(log.contains("Error checking credential: no answer from https://", 4)) << log.all();
    // An HTTP code would mean that some server had answered, which is the case this result must be
    // kept apart from.
    EXPECT_FALSE(log.contains("Error checking credential, HTTP code")) << log.all();
    EXPECT_EQ(std::string::npos, log.all().find(env()->key));
    EXPECT_EQ(0u, close(server));
  }
}

// --- the proxy check ---

TEST_F(OpenServer, SwitchesAnInvalidProxyOffAndStillWorks) {
  NIMB_REQUIRE_STORE();
  // A type and an address, but the port is left at its default (70000).
  const std::string config = "[NIMB]\nPROXY_TYPE=HTTP\nPROXY_IP=127.0.0.1\n";
  loader.writeConfig(config);
  sts_server_handle_t server = openStore();
  ASSERT_NE(nullptr, server);
  EXPECT_TRUE(log.contains("CURL proxy is enabled, but either the proxy IP (127.0.0.1) address or "
                           "the proxy port (70000) is invalid. Disabling proxy.",
                           4))
      << log.all();
  EXPECT_EQ(nimbtest::withStoreLogin(config), loader.readConfig())
      << "only the session's copy is changed";

  // The session runs without a proxy and reports it so.
  std::vector<char> text(20000);
  uint32_t length = 0;
  ASSERT_EQ(0u, getConfig()(server, text.data(), static_cast<uint32_t>(text.size()), &length));
  EXPECT_NE(std::string::npos, std::string(text.data()).find("name=PROXY_TYPE,kind=enum,"));
  EXPECT_NE(std::string::npos, std::string(text.data()).find(",value=NONE,"));
  sts_err_t rv = 1;
  listNames(server, &rv);
  EXPECT_EQ(0u, rv);
}

TEST_F(OpenServer, DefaultProxySettingsNeedNoMessage) {
  sts_server_handle_t server = openWithoutLogin();
  ASSERT_NE(nullptr, server);
  EXPECT_FALSE(log.contains("CURL proxy is enabled")) << log.all();
}

// --- closing ---

TEST_F(OpenServer, CloseNeedsAHandle) {
  EXPECT_EQ(STS_EINVAL, closeServer()(nullptr));
  EXPECT_TRUE(log.lines().empty());
}

// --- server information ---

using ServerInfo = PluginTest;

// Compares the whole record, so padding and unused fields count too. Both ways of asking, by name
// and by handle, must give identical bytes.
TEST_F(ServerInfo, FillsTheRecordByteForByte) {
  const std::string name = "nimbulon:localhost/auth/v1.0";
  sts_server_handle_t server = openWithoutLogin(name);
  ASSERT_NE(nullptr, server);

  for (int viaHandle = 0; viaHandle < 2; ++viaHandle) {
    log.clear();
    sts_server_info_t info;
    // Filled with a non-zero pattern so that any byte the call leaves unwritten differs from the
    // expected record.
    std::memset(&info, 0xAB, sizeof(info));
    if (viaHandle) {
      ASSERT_EQ(0u, serverProp()(server, &info));
    } else {
      ASSERT_EQ(0u, serverPropByName()(nimbtest::testSession(), name.c_str(), &info));
    }
    // The expected record is all zeros except for the full name, type included, at offset 0 and
    // three 32-bit values in host byte order at offsets 1024, 1056 and 1092. A change to the
    // struct layout shows up here.
    unsigned char expected[sizeof(sts_server_info_t)];
    std::memset(expected, 0, sizeof(expected));
    std::memcpy(expected, name.data(), name.size());
    const uint32_t v1024 = 22, v1056 = 0x100000, v1092 = 0x400000;
    std::memcpy(expected + 1024, &v1024, 4);
    std::memcpy(expected + 1056, &v1056, 4);
    std::memcpy(expected + 1092, &v1092, 4);
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(&info);
    for (size_t i = 0; i < sizeof(expected); ++i)
      ASSERT_EQ(expected[i], raw[i]) << "byte " << i << (viaHandle ? " (by handle)" : " (by name)");

    // The log was cleared for each pass, so the query by handle must produce these by-name lines
    // as well.
    EXPECT_TRUE(log.contains("entry stspi_get_server_prop_byname()", 3));
    EXPECT_TRUE(log.contains("real server name = localhost/auth/v1.0", 3)) << log.all();
    EXPECT_TRUE(log.contains("leave stspi_get_server_prop_byname()", 3));
  }
}

TEST_F(ServerInfo, CutsALongNameToItsField) {
  // 9 characters of type and colon plus 600 letters make 609. The record keeps the first 511, that
  // is the prefix and 502 letters, followed by the terminator.
  const std::string name = "nimbulon:" + std::string(600, 'h');
  sts_server_info_t info;
  // The pattern holds no zero byte, so the string read back ends in the right place only if the
  // call writes the terminator itself.
  std::memset(&info, 0xAB, sizeof(info));
  ASSERT_EQ(0u, serverPropByName()(nimbtest::testSession(), name.c_str(), &info));
  EXPECT_EQ(name.substr(0, 511), std::string(info.serverName));
}

TEST_F(ServerInfo, NeedsEveryArgument) {
  sts_server_info_t info;
  const sts_session_def_v7_t* s = nimbtest::testSession();
  EXPECT_EQ(STS_EINVAL, serverPropByName()(nullptr, "nimbulon:x", &info));
  EXPECT_EQ(STS_EINVAL, serverPropByName()(s, nullptr, &info));
  EXPECT_EQ(STS_EINVAL, serverPropByName()(s, "nimbulon:x", nullptr));
  EXPECT_EQ(STS_EINVAL, serverProp()(nullptr, &info));
  // A real handle is needed here so that the null record is the one thing wrong with the last
  // call.
  sts_server_handle_t server = openWithoutLogin();
  ASSERT_NE(nullptr, server);
  EXPECT_EQ(STS_EINVAL, serverProp()(server, nullptr));
}

}  // namespace
