// Version-3 logins at the local identity service (the keystone kind of the
// local store): a session opened through the host's tables with a password
// and with an application credential writes an image, reads it back and
// deletes it; a wrong password and a project without a role are refused
// with 2060029 and a line that names the cause. Skipped without the
// service's variables, unless the store is required.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/engine/EngineFixture.h"
#include "tests/support/Capture.h"
#include "tests/support/StoreEnv.h"

namespace {

using enginetest::Host;

// What open() must return for every KeystoneRefusal case.
constexpr sts_err_t kAuthRefused = 2060029;

// An unset variable reads as empty text, so callers test both with empty(); building a std::string
// from the null pointer would be undefined.
std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The suffix completes the variable's name: "REGION" reads NIMBULON_TEST_KEYSTONE_REGION.
std::string keystone(const char* suffix) {
  return variable((std::string("NIMBULON_TEST_KEYSTONE_") + suffix).c_str());
}

// open() fills server_ and roundTrip() fills lsu_; TearDown closes whatever is still set, so a
// test that stops at a failed assertion leaves neither handle open.
class KeystoneLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    if (keystone("URL").empty()) {
      // FAIL returns from SetUp, so a run that requires this store reports an error instead of
      // passing as skipped. Either way the test body does not run.
      if (nimbtest::storeRequired() && variable("NIMBULON_STORE_KIND") == "keystone")
        FAIL() << "NIMBULON_STORE_KIND=keystone but NIMBULON_TEST_KEYSTONE_URL is not set";
      GTEST_SKIP() << "no identity service (NIMBULON_STORE_KIND=keystone)";
    }
    ASSERT_TRUE(Host::get().ready()) << Host::get().error();
    ASSERT_TRUE(Host::get().loader().installCa(variable("NIMBULON_TEST_CA")));
  }
  // Also runs after a skip or a failure in SetUp, when both handles are still null. The storage
  // unit is closed before the server it was created on.
  void TearDown() override {
    Host& host = Host::get();
    if (lsu_ != nullptr) host.lsu<stspi_close_lsu_fn>(STS_LSU_SLOT_CLOSE_LSU)(lsu_);
    if (server_ != nullptr) host.v11<stspi_close_server_fn>(STS_SLOT_CLOSE_SERVER)(server_);
  }

  static std::string serverName() {
    std::string url = keystone("URL");
    const std::string scheme = "https://";
    if (url.compare(0, scheme.size(), scheme) == 0) url = url.substr(scheme.size());
    return "nimbulon:" + url;
  }

  sts_err_t open(const std::string& config, const std::string& user, const std::string& key) {
    Host& host = Host::get();
    // Written before the server is opened, so that the session starts with these settings. The
    // caller's lines land in the same [NIMB] section.
    host.loader().writeConfig("[NIMB]\nAUTH_VERSION=3\nCATALOG_REGION=" + keystone("REGION") +
                              "\nENDPOINT_INTERFACE=" + keystone("INTERFACE") + "\n" + config);
    const sts_cred_v7_t cred = nimbtest::makeCredentials(user, key);
    return host.v11<stspi_open_server_fn>(STS_SLOT_OPEN_SERVER)(
        nimbtest::testSession(), serverName().c_str(), &cred, nullptr, &server_);
  }

  // A storage unit of its own, an image written, read back whole and
  // deleted, then the storage unit deleted.
  void roundTrip(const std::string& prefix) {
    // Needs a successful open() first. A failed ASSERT leaves only this helper, not the test, so
    // the tests call it last.
    Host& host = Host::get();
    const std::string container = nimbtest::uniqueName(prefix);
    const sts_lsu_def_v11_t def = enginetest::lsuDefinition(container);
    ASSERT_EQ(0u, host.lsu<stspi_create_lsu_v11_fn>(STS_LSU_SLOT_CREATE_LSU)(server_, &def, &lsu_))
        << log.all();
    // 3145745 bytes: the 17 extra keep the size off a whole number of MiB, so the end of the image
    // is tested too.
    const std::vector<unsigned char> data = enginetest::randomBytes(3 * 1024 * 1024 + 17, 7);
    sts_image_handle_t image = nullptr;
    ASSERT_EQ(0u, enginetest::calls::create(lsu_, "v3image", &image)) << log.all();
    uint64_t written = 0;
    ASSERT_EQ(0u, enginetest::calls::write(image, data.data(), data.size(), 0, &written));
    EXPECT_EQ(data.size(), written);
    ASSERT_EQ(0u, enginetest::calls::close(image, 1)) << log.all();
    std::vector<unsigned char> back(data.size());
    ASSERT_EQ(0u, enginetest::calls::open(lsu_, "v3image", STS_OPEN_READ, &image));
    uint64_t got = 0;
    ASSERT_EQ(0u, enginetest::calls::read(image, back.data(), back.size(), 0, &got));
    EXPECT_EQ(data.size(), got);
    // Compared as a bool, so a mismatch prints this message rather than the contents of the
    // vectors.
    EXPECT_TRUE(data == back) << "the image read back differs";
    EXPECT_EQ(0u, enginetest::calls::close(image, 0));
    // EXPECT from here on: a failed removal is reported and the storage unit's deletion is still
    // tried.
    EXPECT_EQ(0u, enginetest::calls::remove(lsu_, "v3image")) << log.all();
    EXPECT_EQ(0u, host.lsu<stspi_delete_lsu_fn>(STS_LSU_SLOT_DELETE_LSU)(lsu_)) << log.all();
    // Keeps TearDown from closing a handle already given to the delete call.
    lsu_ = nullptr;
    // No secret of the login is in the log.
    for (const std::string& secret :
         {keystone("PASSWORD"), keystone("APP_CREDENTIAL_SECRET")})
      EXPECT_FALSE(log.contains(secret)) << "a secret reached the log";
  }

  // Built with the fixture, before SetUp, so the capture already covers the login in open().
  nimbtest::LogCapture log;
  nimbtest::SleepRecorder sleeps;  // a refused login's retries wait without sleeping
  sts_server_handle_t server_ = nullptr;
  sts_lsu_handle_t lsu_ = nullptr;
};

TEST_F(KeystoneLogin, PasswordLoginWritesReadsAndDeletesAnImage) {
  ASSERT_EQ(0u, open("AUTH_USER_DOMAIN=" + keystone("USER_DOMAIN") +
                         "\nAUTH_PROJECT_NAME=" + keystone("PROJECT") +
                         "\nAUTH_PROJECT_DOMAIN=" + keystone("PROJECT_DOMAIN") + "\n",
                     keystone("USER"), keystone("PASSWORD")))
      << log.all();
  // The round trip alone would not show which login method was used; this line does.
  EXPECT_TRUE(log.contains("Identity service login (version 3, password)")) << log.all();
  roundTrip("v3pw");
}

TEST_F(KeystoneLogin, ApplicationCredentialLoginWritesReadsAndDeletesAnImage) {
  // No user domain or project is given: an application credential is identified by its id and
  // already bound to one project.
  ASSERT_EQ(0u, open("AUTH_METHOD=APPLICATION_CREDENTIAL\n", keystone("APP_CREDENTIAL_ID"),
                     keystone("APP_CREDENTIAL_SECRET")))
      << log.all();
  EXPECT_TRUE(log.contains("Identity service login (version 3, application credential)"))
      << log.all();
  roundTrip("v3ac");
}

// project is a suffix for keystone(), not a project name: "BARE_PROJECT" reads
// NIMBULON_TEST_KEYSTONE_BARE_PROJECT.
struct Refusal {
  const char* name;
  const char* password;  // nullptr: the right one
  const char* project;   // the variable naming the project
};

// GoogleTest finds this by argument lookup and prints the case's name instead of the struct's raw
// bytes.
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds only the parameter; TestWithParam would bring in a second
// ::testing::Test base.
class KeystoneRefusal : public KeystoneLogin, public ::testing::WithParamInterface<Refusal> {};

TEST_P(KeystoneRefusal, IsAnAuthorizationFailureWithItsCause) {
  const Refusal& c = GetParam();
  // Kept in a variable because the log is searched below for the same password that was sent.
  const std::string password = c.password != nullptr ? c.password : keystone("PASSWORD");
  EXPECT_EQ(kAuthRefused,
            open("AUTH_USER_DOMAIN=" + keystone("USER_DOMAIN") + "\nAUTH_PROJECT_NAME=" +
                     keystone(c.project) + "\nAUTH_PROJECT_DOMAIN=" +
                     keystone("PROJECT_DOMAIN") + "\n",
                 keystone("USER"), password));
  // A refused open gives no session to close, so TearDown must find null here whatever the call
  // left behind.
  server_ = nullptr;
  EXPECT_TRUE(log.contains("Error: the identity service refused the login (HTTP code 401)"))
      << log.all();
  EXPECT_FALSE(log.contains(password)) << "the password reached the log";
}

// The lambda ends each test's name with the case's name, as in ".../WrongPassword", so names must
// be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeystoneRefusal,
    ::testing::Values(Refusal{"WrongPassword", "not-the-password", "PROJECT"},
                      Refusal{"ProjectWithoutRole", nullptr, "BARE_PROJECT"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

}  // namespace
