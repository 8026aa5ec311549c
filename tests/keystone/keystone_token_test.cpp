// The session's identity-service token at the real service and store: renewed
// before it expires (the plug-in's clock moved, no waiting), replaced after
// the service revoked it in the middle of a backup, and a catalogue without
// the object store the configuration asks for refused with its cause. Each
// backup reads back exactly. Skipped without the service's variables, unless
// the store is required.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/Log.h"
#include "tests/engine/EngineFixture.h"
#include "tests/keystone/KeystoneSupport.h"
#include "tests/support/Capture.h"
#include "tests/support/StoreEnv.h"

namespace {

using enginetest::Host;
using kstest::keystone;
using kstest::variable;

constexpr sts_err_t kAuthRefused = 2060029;
constexpr uint64_t kPiece = 1048576;  // one write, one data object (WRITE_BUFFER_SIZE)
// Fernet tokens start with this: a log that holds it holds a token.
constexpr const char* kTokenStart = "gAAAAA";
constexpr const char* kRefusedLine = "The store refused the session's token (HTTP code 401)";
// The store's proxy, when the identity service no longer knows a token.
constexpr const char* kStoreRefusal = "Authorization failed for token";

std::vector<unsigned char> piece(size_t n) {
  return enginetest::randomBytes(kPiece, static_cast<uint32_t>(1000 + n));
}

class KeystoneToken : public ::testing::Test {
 protected:
  void SetUp() override {
    if (keystone("URL").empty()) {
      if (nimbtest::storeRequired() && variable("NIMBULON_STORE_KIND").rfind("keystone", 0) == 0)
        FAIL() << "NIMBULON_STORE_KIND=keystone but NIMBULON_TEST_KEYSTONE_URL is not set";
      GTEST_SKIP() << "no identity service (NIMBULON_STORE_KIND=keystone)";
    }
    ASSERT_TRUE(Host::get().ready()) << Host::get().error();
    ASSERT_TRUE(Host::get().loader().installCa(variable("NIMBULON_TEST_CA")));
  }
  void TearDown() override {
    removeBackup();
    if (afterBackup_) afterBackup_();
  }

  // The image and its storage unit deleted, the session closed (while its
  // user can still log in).
  void removeBackup() {
    Host& host = Host::get();
    if (image_ != nullptr) enginetest::calls::close(image_, 0);
    if (lsu_ != nullptr) {
      enginetest::calls::remove(lsu_, "tokenimage");
      host.lsu<stspi_delete_lsu_fn>(STS_LSU_SLOT_DELETE_LSU)(lsu_);
    }
    if (server_ != nullptr) host.v11<stspi_close_server_fn>(STS_SLOT_CLOSE_SERVER)(server_);
    image_ = nullptr;
    lsu_ = nullptr;
    server_ = nullptr;
  }

  // The configuration of a password login; lines (may be empty) come after
  // the ones given here, which they may not repeat.
  static std::string passwordConfig(const std::string& project, const std::string& region,
                                    const std::string& endpointInterface) {
    return "AUTH_VERSION=3\nWRITE_BUFFER_SIZE=" + std::to_string(kPiece) +
           "\nAUTH_USER_DOMAIN=" + keystone("USER_DOMAIN") + "\nAUTH_PROJECT_NAME=" + project +
           "\nAUTH_PROJECT_DOMAIN=" + keystone("PROJECT_DOMAIN") +
           "\nCATALOG_REGION=" + region + "\nENDPOINT_INTERFACE=" + endpointInterface + "\n";
  }
  static std::string memberConfig() {
    return passwordConfig(keystone("PROJECT"), keystone("REGION"), keystone("INTERFACE"));
  }

  sts_err_t open(const std::string& config, const std::string& user, const std::string& key) {
    Host& host = Host::get();
    host.loader().writeConfig("[NIMB]\n" + config);
    const sts_cred_v7_t cred = nimbtest::makeCredentials(user, key);
    const sts_err_t rv = host.v11<stspi_open_server_fn>(STS_SLOT_OPEN_SERVER)(
        nimbtest::testSession(), kstest::serverName().c_str(), &cred, nullptr, &server_);
    if (rv != 0) server_ = nullptr;
    return rv;
  }

  // A storage unit of its own and an image being written there.
  void startBackup(const std::string& prefix) {
    container_ = nimbtest::uniqueName(prefix);
    const sts_lsu_def_v11_t def = enginetest::lsuDefinition(container_);
    ASSERT_EQ(0u, Host::get().lsu<stspi_create_lsu_v11_fn>(STS_LSU_SLOT_CREATE_LSU)(server_, &def,
                                                                                      &lsu_))
        << log.all();
    ASSERT_EQ(0u, enginetest::calls::create(lsu_, "tokenimage", &image_)) << log.all();
  }

  sts_err_t writePiece(size_t n) {
    const std::vector<unsigned char> data = piece(n);
    uint64_t written = 0;
    const sts_err_t rv = enginetest::calls::write(image_, data.data(), data.size(), n * kPiece,
                                                  &written);
    if (rv == 0 && written != data.size()) return 1;
    return rv;
  }

  // Closes the image and reads its pieces back; empty text when they are
  // exactly what was written.
  std::string finishAndReadBack(size_t pieces) {
    const sts_err_t closed = enginetest::calls::close(image_, 1);
    image_ = nullptr;
    if (closed != 0) return "close returned " + std::to_string(closed);
    sts_image_handle_t image = nullptr;
    if (enginetest::calls::open(lsu_, "tokenimage", STS_OPEN_READ, &image) != 0)
      return "the image does not open";
    std::string problem;
    std::vector<unsigned char> back(kPiece);
    for (size_t n = 0; n < pieces && problem.empty(); ++n) {
      uint64_t got = 0;
      if (enginetest::calls::read(image, back.data(), kPiece, n * kPiece, &got) != 0 ||
          got != kPiece)
        problem = "piece " + std::to_string(n) + " does not read";
      else if (back != piece(n))
        problem = "piece " + std::to_string(n) + " reads back different";
    }
    enginetest::calls::close(image, 0);
    return problem;
  }

  // Lines of the store's proxy log that hold text (the proxy logs a token
  // it refused, not which request carried it).
  static size_t proxyLines(const std::string& text) {
    std::ifstream in(variable("NIMBULON_TEST_STORE_DIR") + "/log/proxy.log");
    size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
    return n;
  }

  void expectNoSecretIn(const std::string& password) {
    EXPECT_FALSE(log.contains(kTokenStart)) << "a token reached the log";
    EXPECT_FALSE(log.contains(password)) << "the password reached the log";
  }

  nimbtest::LogCapture log;
  sts_server_handle_t server_ = nullptr;
  sts_lsu_handle_t lsu_ = nullptr;
  sts_image_handle_t image_ = nullptr;
  std::string container_;
  // What the test made at the identity service, undone once the session
  // is closed.
  std::function<void()> afterBackup_;
};

// Serial uploads, and pipelined ones whose background uploads meet the
// margin together.
struct RenewalCase {
  const char* name;
  int writeBuffers;  // WRITE_BUFFER_NUM
};

void PrintTo(const RenewalCase& c, std::ostream* os) { *os << c.name; }

class KeystoneRenewal : public KeystoneToken, public ::testing::WithParamInterface<RenewalCase> {};

TEST_P(KeystoneRenewal, AMovedClockRenewsTheTokenOnceBeforeTheStoreRefusesIt) {
  const RenewalCase& c = GetParam();
  kstest::ScopedClockOffset clock;
  // With libcurl's trace in the log, so that the renewal's headers (the
  // answer's X-Subject-Token, the requests' X-Auth-Token) are there to be hidden.
  const std::string config = memberConfig() + "LOG_CURL=true\nWRITE_BUFFER_NUM=" +
                             std::to_string(c.writeBuffers) + "\n";
  ASSERT_EQ(0u, open(config, keystone("USER"), keystone("PASSWORD"))) << log.all();
  startBackup("v3renew");
  for (size_t n = 0; n < 3; ++n) ASSERT_EQ(0u, writePiece(n)) << log.all();
  // The token was issued a moment ago for the kind's token life: half a
  // margin before its expiry is inside the margin and still before it.
  const int64_t life = std::atoll(keystone("TOKEN_LIFE").c_str());
  ASSERT_GT(life, 0);
  const int64_t margin = std::min<int64_t>(300, life / 4);
  log.clear();
  clock.set(life - margin / 2);
  for (size_t n = 3; n < 12; ++n) ASSERT_EQ(0u, writePiece(n)) << log.all();
  EXPECT_EQ("", finishAndReadBack(12)) << log.all();

  EXPECT_EQ(1u, log.count("Identity service login (version 3, password)")) << log.all();
  EXPECT_EQ(1u, log.count("Renewing the identity-service token")) << log.all();
  EXPECT_EQ(0u, log.count(kRefusedLine)) << log.all();
  EXPECT_TRUE(log.contains("X-Subject-Token")) << "the trace shows no login answer";
  expectNoSecretIn(keystone("PASSWORD"));
}

INSTANTIATE_TEST_SUITE_P(Uploads, KeystoneRenewal,
                         ::testing::Values(RenewalCase{"Serial", 1}, RenewalCase{"Pipelined", 4}),
                         [](const ::testing::TestParamInfo<RenewalCase>& info) {
                           return std::string(info.param.name);
                         });

// By hand, against a kind started with a short token life (e.g.
// NIMBULON_STORE_TOKEN_LIFE=20): a backup on the real clock that outlives
// NIMBULON_TEST_RENEWALS of its tokens renews each before the store refuses
// it. Prints when each renewal came.
TEST_F(KeystoneToken, ABackupThatOutlivesItsTokensRenewsThemWithoutARefusal) {
  const int renewals = std::atoi(variable("NIMBULON_TEST_RENEWALS").c_str());
  if (renewals <= 0) GTEST_SKIP() << "NIMBULON_TEST_RENEWALS not set";
  const int64_t life = std::atoll(keystone("TOKEN_LIFE").c_str());
  ASSERT_GT(life, 0);
  ASSERT_EQ(0u, open(memberConfig(), keystone("USER"), keystone("PASSWORD"))) << log.all();
  startBackup("v3long");
  log.clear();
  const int64_t started = Nimbulon::Common::Platform::nowSeconds();
  // Pieces go out at some tens a second: the bound leaves room for each
  // token life to pass several times over.
  const size_t maxPieces = 400 * static_cast<size_t>(life) * static_cast<size_t>(renewals);
  size_t pieces = 0;
  while (pieces < maxPieces &&
         log.count("Renewing the identity-service token") < static_cast<size_t>(renewals)) {
    ASSERT_EQ(0u, writePiece(pieces)) << log.all();
    ++pieces;
  }
  const int64_t seconds = Nimbulon::Common::Platform::nowSeconds() - started;
  const size_t renewed = log.count("Renewing the identity-service token");
  for (const nimbtest::LogLine& line : log.lines())
    if (line.text.find("Renewing the identity-service token") != std::string::npos)
      std::cout << "  " << line.text << "\n";
  std::cout << "token life " << life << " s: " << pieces << " MiB written in " << seconds
            << " s, " << renewed << " renewals, " << log.count(kRefusedLine)
            << " refused requests\n";
  EXPECT_EQ("", finishAndReadBack(pieces)) << log.all();
  EXPECT_EQ(static_cast<size_t>(renewals), renewed);
  EXPECT_EQ(0u, log.count(kRefusedLine)) << log.all();
  EXPECT_EQ(0u, log.count("expired")) << log.all();
  expectNoSecretIn(keystone("PASSWORD"));
}

// A user of its own, so that revoking its tokens disturbs no other test.
TEST_F(KeystoneToken, ARevokedTokenInTheMiddleOfABackupIsReplacedAndTheBackupCompletes) {
  const char* kind = std::getenv("NIMBULON_TEST_STORE_KIND");
  if (kind != nullptr && std::string(kind) == "keystone-rgw" && keystone("TOKEN_CACHE_TIME") != "0")
    GTEST_SKIP() << "the gateway keeps accepting a token it has checked until the token expires "
                    "while its token cache is on (NIMBULON_STORE_TOKEN_CACHE_TIME=0 turns it off)";
  const kstest::KeystoneAdmin admin;
  ASSERT_TRUE(admin.ready()) << "no admin token";
  const std::string member = admin.roleId("member");
  ASSERT_FALSE(member.empty());
  const std::string name = nimbtest::uniqueName("revokee");
  const std::string password = "pw-" + nimbtest::uniqueName("r");
  const std::string user = admin.createUser(name, password);
  ASSERT_FALSE(user.empty());
  afterBackup_ = [admin, user] { admin.deleteUser(user); };
  const std::string project = keystone("PROJECT_ID");
  ASSERT_EQ(204, admin.assignRole(project, user, member));

  ASSERT_EQ(0u, open(memberConfig(), name, password)) << log.all();
  startBackup("v3revoke");
  size_t pieces = 0;
  for (; pieces < 2; ++pieces) ASSERT_EQ(0u, writePiece(pieces)) << log.all();
  // Disabling the user revokes its tokens (its password stays); enabled
  // again at once, it lets the next login in.
  ASSERT_EQ(200, admin.setUserEnabled(user, false));
  ASSERT_EQ(200, admin.setUserEnabled(user, true));
  const size_t storeRefusals = proxyLines(kStoreRefusal);
  log.clear();
  // The store notices once its cached check of the token runs out
  // (NIMBULON_STORE_TOKEN_CACHE_TIME): the backup goes on until then.
  // About 25 pieces a second here: four times that for every second of the
  // cache leaves room for a slower machine.
  const size_t kMaxPieces =
      200 + 100 * static_cast<size_t>(std::max(1, std::atoi(keystone("TOKEN_CACHE_TIME").c_str())));
  while (pieces < kMaxPieces && !log.contains(kRefusedLine)) {
    ASSERT_EQ(0u, writePiece(pieces)) << log.all();
    ++pieces;
  }
  ASSERT_TRUE(log.contains(kRefusedLine))
      << "no refusal in " << pieces << " pieces; a shorter NIMBULON_STORE_TOKEN_CACHE_TIME helps";
  for (const size_t end = pieces + 2; pieces < end; ++pieces)
    ASSERT_EQ(0u, writePiece(pieces)) << log.all();
  EXPECT_EQ("", finishAndReadBack(pieces)) << log.all();

  EXPECT_EQ(1u, log.count("Authenticating as: " + name)) << log.all();
  EXPECT_EQ(1u, log.count("Credential is accepted by server")) << log.all();
  // Swift's proxy says so in its log; a store without that log (the RADOS
  // gateway) is judged by the plug-in's lines alone.
  if (std::ifstream(variable("NIMBULON_TEST_STORE_DIR") + "/log/proxy.log").good()) {
    EXPECT_GT(proxyLines(kStoreRefusal), storeRefusals) << "the store never refused the token";
  }
  expectNoSecretIn(password);
  removeBackup();
  afterBackup_();
  afterBackup_ = nullptr;
}

struct CatalogueCase {
  const char* name;
  const char* region;             // nullptr: the kind's
  const char* endpointInterface;  // nullptr: the kind's
  bool projectWithoutStore;       // a project whose catalogue lists the identity service alone
  const char* missing;            // the cause the log line names
};

void PrintTo(const CatalogueCase& c, std::ostream* os) { *os << c.name; }

class KeystoneCatalogue : public KeystoneToken,
                          public ::testing::WithParamInterface<CatalogueCase> {};

TEST_P(KeystoneCatalogue, IsARefusedLoginThatNamesWhatIsMissing) {
  const CatalogueCase& c = GetParam();
  std::string project = keystone("PROJECT");
  const kstest::KeystoneAdmin admin;
  std::string filtered;
  if (c.projectWithoutStore) {
    ASSERT_TRUE(admin.ready()) << "no admin token";
    project = nimbtest::uniqueName("nostore");
    filtered = admin.createProject(project);
    ASSERT_FALSE(filtered.empty());
    afterBackup_ = [admin, filtered] { admin.deleteProject(filtered); };
    ASSERT_EQ(204, admin.assignRole(filtered, keystone("USER_ID"), admin.roleId("member")));
    const std::string identity = admin.identityEndpointId();
    ASSERT_FALSE(identity.empty());
    ASSERT_EQ(204, admin.filterEndpoint(filtered, identity));
  }
  const std::string config =
      passwordConfig(project, c.region != nullptr ? c.region : keystone("REGION"),
                     c.endpointInterface != nullptr ? c.endpointInterface : keystone("INTERFACE"));
  {
    // The opening's logins are tried again a second apart.
    nimbtest::SleepRecorder sleeps;
    EXPECT_EQ(kAuthRefused, open(config, keystone("USER"), keystone("PASSWORD")));
  }
  const size_t logins = log.count("Identity service login (version 3, password)");
  EXPECT_GE(logins, 1u);
  EXPECT_EQ(logins, log.count(c.missing, Nimbulon::Common::SEV_ERROR)) << log.all();
  EXPECT_TRUE(log.contains("login refused (rv = 2060029)")) << log.all();
  expectNoSecretIn(keystone("PASSWORD"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeystoneCatalogue,
    ::testing::Values(
        CatalogueCase{"RegionThatDoesNotExist", "nowhere-9", nullptr, false,
                      "the catalogue has no object-store endpoint in region \"nowhere-9\" (its "
                      "regions: \"local-1\")"},
        CatalogueCase{"AdminInterface", nullptr, "ADMIN", false,
                      "the catalogue has no \"admin\" object-store endpoint in region "
                      "\"local-1\" (its interfaces there: \"internal\", \"public\")"},
        CatalogueCase{"CatalogueWithoutObjectStore", nullptr, nullptr, true,
                      "the catalogue has no object-store endpoint, login refused"}),
    [](const ::testing::TestParamInfo<CatalogueCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
