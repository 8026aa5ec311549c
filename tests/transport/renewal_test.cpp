// A version-3 token renewed before it expires, against a scripted identity
// service and store: the clock is the replaceable one, so a token's life
// passes in no time. The store refuses a token once the scripted clock has
// passed its expiry, as a real one would, so a renewal that came too late
// shows as a 401.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/Platform.h"
#include "common/StringUtil.h"
#include "records/Codes.h"
#include "tests/support/Capture.h"
#include "tests/support/TestHttpsServer.h"
#include "tests/transport/TransportTestSupport.h"
#include "transport/KeystoneAnswer.h"
#include "transport/StoreClient.h"

namespace {

using namespace Nimbulon::Codes;
using Nimbulon::ServerHandle;
using Nimbulon::StoreClient;
using nimbtest::HttpReply;
using nimbtest::LogCapture;
using nimbtest::ReceivedRequest;
using nimbtest::TestHttpsServer;
using nimbtest::TestSession;
namespace Platform = Nimbulon::Common::Platform;

// Fernet tokens start with "gAAAAA": a log that holds that text holds a token.
constexpr const char* kOldToken = "gAAAAAold0token0of0the0session";
constexpr const char* kFreshToken = "gAAAAAfresh0token0of0the0renewal";
constexpr const char* kCapturedExpiry = "2027-01-04T05:30:11.000000Z";
constexpr const char* kRenewedExpiry = "2027-01-04T06:30:11.000000Z";
constexpr const char* kCapturedStorage =
    "https://localhost/v1/AUTH_804b51c4f34f48a3b7f8dd8d4ef79ac0";

int64_t isoSeconds(const char* text) {
  int64_t ms = 0;
  EXPECT_TRUE(Nimbulon::parseIsoTime(text, ms)) << text;
  return ms / 1000;
}

// The scripted clock, read by the plug-in through Platform::nowSeconds.
std::atomic<int64_t> gNow{0};
int64_t scriptedNow() { return gNow.load(); }

class ScopedClock {
 public:
  explicit ScopedClock(int64_t now) {
    gNow = now;
    Platform::setClockFunction(&scriptedNow);
  }
  ~ScopedClock() { Platform::setClockFunction(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

TEST(RenewalRule, MarginIsFiveMinutesOrAQuarterOfAShortLife) {
  const struct {
    int64_t life;
    int64_t margin;
  } cases[] = {{86400, 300}, {3600, 300}, {1200, 300}, {1199, 299}, {20, 5}, {3, 0}, {0, 0},
               {-5, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(Nimbulon::renewalMarginSeconds(c.life), c.margin) << "life " << c.life;
}

TEST(RenewalRule, DueInsideTheMarginUnlessPutOffAndAlwaysOnceExpired) {
  ServerHandle::Login login;
  login.expiresAt = 10000;
  login.loggedInAt = 10000 - 3600;
  const struct {
    int64_t now;
    int64_t renewNotBefore;
    bool due;
  } cases[] = {{9699, 0, false}, {9700, 0, true},    {9990, 0, true}, {9800, 9900, false},
               {9900, 9900, true}, {10000, 20000, true}, {12000, 0, true}};
  for (const auto& c : cases) {
    login.renewNotBefore = c.renewNotBefore;
    EXPECT_EQ(Nimbulon::renewalDue(login, c.now), c.due)
        << "now " << c.now << ", not before " << c.renewNotBefore;
  }
  ServerHandle::Login noExpiry;  // version 1.0
  EXPECT_FALSE(Nimbulon::renewalDue(noExpiry, 1LL << 40));
}

// One session logged in with version 3: its token kOldToken expires at the
// captured answer's expiry, an hour after its login; a renewal brings
// kFreshToken, good for one more hour.
class TokenRenewal : public testing::Test {
 protected:
  const int64_t expiry = isoSeconds(kCapturedExpiry);
  const int64_t renewedExpiry = isoSeconds(kRenewedExpiry);

  TestHttpsServer https;
  TestSession session{https};
  std::atomic<bool> loginAccepted{true};
  // When set, every login is answered with it (the server's thread reads
  // it, a test sets it between requests).
  std::mutex loginFaultMutex;
  std::function<HttpReply()> loginFault;
  void setLoginFault(std::function<HttpReply()> fault) {
    std::lock_guard<std::mutex> lock(loginFaultMutex);
    loginFault = std::move(fault);
  }

  void SetUp() override {
    ServerHandle& server = session.server;
    server.settings.authVersion = 3;
    server.settings.authProjectName = "nimbulon-test";
    server.settings.catalogRegion = "local-1";
    server.authUrl = https.baseUrl() + "/v3";
    server.userName = "nimbulon-tester";
    server.encodedPassword = Nimbulon::Common::StringUtil::encode(nimbtest::kTestKey);
    server.setLogin(storage(), kOldToken, expiry, expiry - 3600);
    https.setHandler([this](const ReceivedRequest& r) { return answer(r); });
  }

  std::string storage() const { return https.baseUrl() + nimbtest::kAccountPath; }

  HttpReply answer(const ReceivedRequest& r) {
    if (r.path == "/v3/auth/tokens") {
      std::function<HttpReply()> fault;
      {
        std::lock_guard<std::mutex> lock(loginFaultMutex);
        fault = loginFault;
      }
      if (fault) return fault();
      if (!loginAccepted)
        return HttpReply::answer(401, "{\"error\": {\"code\": 401, \"message\": \"The request "
                                      "you have made requires authentication.\"}}");
      const std::string body = nimbtest::replacedAll(
          nimbtest::replacedAll(nimbtest::capturedKeystoneLogin(), kCapturedStorage, storage()),
          kCapturedExpiry, kRenewedExpiry);
      return HttpReply::answer(201, body).header("X-Subject-Token", kFreshToken);
    }
    const std::string token = r.header("X-Auth-Token");
    // The version 1.0 token has no expiry.
    const int64_t until = token == kOldToken     ? expiry
                          : token == kFreshToken ? renewedExpiry
                          : token == nimbtest::kTestToken ? INT64_MAX
                                                          : 0;
    if (gNow.load() >= until) return HttpReply::answer(401, "Unauthorized");
    return HttpReply::answer(201);
  }

  size_t count(const std::vector<ReceivedRequest>& sent, const std::string& path) const {
    size_t n = 0;
    for (const ReceivedRequest& r : sent) n += r.path == path ? 1 : 0;
    return n;
  }

  Nimbulon::Response put(const std::string& object) {
    static const std::string body = "bytes of a data object";
    StoreClient client(&session.server);
    return client.putObject("c1", object, body.data(), body.size());
  }

  void expectNoSecretIn(const LogCapture& log) {
    EXPECT_EQ(log.all().find("gAAAAA"), std::string::npos) << "a token reached the log";
    EXPECT_EQ(log.all().find(nimbtest::kTestKey), std::string::npos) << "the key reached the log";
  }
};

struct RenewalCase {
  const char* name;
  int64_t secondsBeforeExpiry;  // where the clock stands (negative: past the expiry)
  bool loginAccepted;
  int code;              // of the PUT
  int32_t status;        // of the PUT's answer when it was sent
  size_t logins;         // POSTs of /v3/auth/tokens
  const char* token;     // the PUT's token; nullptr: no PUT sent
  const char* line;      // in the log
  int severity;
};

void PrintTo(const RenewalCase& c, std::ostream* os) { *os << c.name; }

class TokenRenewalCases : public TokenRenewal, public testing::WithParamInterface<RenewalCase> {};

TEST_P(TokenRenewalCases, RenewsBeforeTheStoreRefusesTheToken) {
  const RenewalCase& c = GetParam();
  loginAccepted = c.loginAccepted;
  LogCapture log;
  ScopedClock clock(expiry - c.secondsBeforeExpiry);
  const Nimbulon::Response response = put("X/1");
  const std::vector<ReceivedRequest> sent = https.requests();

  EXPECT_EQ(response.code, c.code) << log.all();
  EXPECT_EQ(count(sent, "/v3/auth/tokens"), c.logins);
  std::vector<ReceivedRequest> puts;
  for (const ReceivedRequest& r : sent)
    if (r.method == "PUT") puts.push_back(r);
  // The session keeps the token the request went out with: a renewal that
  // failed while the old token was good leaves it in place.
  EXPECT_EQ(session.server.authToken(), c.token != nullptr ? c.token : "");
  if (c.token == nullptr) {
    EXPECT_TRUE(puts.empty()) << "a request went out with an expired token";
  } else {
    ASSERT_EQ(puts.size(), 1u) << "no 401 and no second try";
    EXPECT_EQ(puts[0].header("X-Auth-Token"), c.token);
    EXPECT_EQ(response.status, c.status);
  }
  // The login comes before the request.
  if (c.logins > 0 && !sent.empty()) {
    EXPECT_EQ(sent[0].path, "/v3/auth/tokens");
  }
  EXPECT_EQ(log.count(c.line, c.severity), 1u) << log.all();
  expectNoSecretIn(log);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TokenRenewalCases,
    testing::Values(
        RenewalCase{"FarAhead", 3000, true, kOk, 201, 0, kOldToken, "Built header", -1},
        RenewalCase{"InsideTheMargin", 100, true, kOk, 201, 1, kFreshToken,
                    "Renewing the identity-service token 100 s before it expires.",
                    Nimbulon::Common::SEV_PROGRESS},
        RenewalCase{"AlreadyPast", -50, true, kOk, 201, 1, kFreshToken,
                    "The identity-service token expired 50 s ago: logging in again.",
                    Nimbulon::Common::SEV_PROGRESS},
        RenewalCase{"RefusedWhileStillGood", 100, false, kOk, 201, 1, kOldToken,
                    "Warning: renewing the identity-service token failed (2060029); the current "
                    "token is used for its last 100 s",
                    Nimbulon::Common::SEV_WARNING},
        RenewalCase{"RefusedAfterExpiry", -50, false, kAuth, 0, 1, nullptr,
                    "Error: the identity-service token has expired and the login that was to "
                    "renew it failed",
                    Nimbulon::Common::SEV_ERROR}),
    [](const testing::TestParamInfo<RenewalCase>& info) { return info.param.name; });

TEST_F(TokenRenewal, AFailedRenewalIsNotTriedAgainByEveryRequest) {
  loginAccepted = false;
  LogCapture log;
  ScopedClock clock(expiry - 100);
  EXPECT_EQ(put("X/1").status, 201);
  EXPECT_EQ(put("X/2").status, 201);  // the same second: put off
  EXPECT_EQ(count(https.requests(), "/v3/auth/tokens"), 1u);
  // A fifth of the margin later the renewal is tried again, and succeeds.
  loginAccepted = true;
  gNow += 60;
  https.reset();
  EXPECT_EQ(put("X/3").status, 201);
  const std::vector<ReceivedRequest> sent = https.requests();
  EXPECT_EQ(count(sent, "/v3/auth/tokens"), 1u);
  EXPECT_EQ(sent.back().header("X-Auth-Token"), kFreshToken);
  // The renewed token is an hour from now: nothing more is renewed.
  https.reset();
  EXPECT_EQ(put("X/4").status, 201);
  EXPECT_EQ(count(https.requests(), "/v3/auth/tokens"), 0u);
  EXPECT_EQ(session.server.login().expiresAt, renewedExpiry);
  expectNoSecretIn(log);
}

// A renewal whose login is not answered (a transient status on every try,
// a dropped connection, an answer cut in the middle of its body) is a failed
// renewal: while the token is good the request goes out with it, once it
// has expired nothing is sent and the request fails.
TEST_F(TokenRenewal, ALoginThatIsNotAnsweredIsAFailedRenewal) {
  const std::string body = nimbtest::replacedAll(
      nimbtest::replacedAll(nimbtest::capturedKeystoneLogin(), kCapturedStorage, storage()),
      kCapturedExpiry, kRenewedExpiry);
  const struct {
    const char* name;
    std::function<HttpReply()> fault;
  } faults[] = {
      {"Unavailable", [] { return HttpReply::answer(503, "busy"); }},
      {"Dropped", [] { return HttpReply::drop(); }},
      {"CutBody",
       [body] {
         return HttpReply::truncated(201, body, body.size() / 2)
             .header("X-Subject-Token", kFreshToken);
       }},
  };
  nimbtest::SleepRecorder sleeps;  // the login's retries wait without sleeping
  for (const auto& f : faults) {
    for (const bool stillGood : {true, false}) {
      SCOPED_TRACE(std::string(f.name) + (stillGood ? ", token still good" : ", token expired"));
      session.server.setLogin(storage(), kOldToken, expiry, expiry - 3600);
      https.reset();
      setLoginFault(f.fault);
      LogCapture log;
      ScopedClock clock(stillGood ? expiry - 100 : expiry + 50);
      const Nimbulon::Response response = put("X/1");
      std::vector<ReceivedRequest> puts;
      for (const ReceivedRequest& r : https.requests())
        if (r.method == "PUT") puts.push_back(r);
      EXPECT_GE(count(https.requests(), "/v3/auth/tokens"), 1u);
      if (stillGood) {
        EXPECT_EQ(response.code, kOk) << log.all();
        EXPECT_EQ(response.status, 201);
        ASSERT_EQ(puts.size(), 1u);
        EXPECT_EQ(puts[0].header("X-Auth-Token"), kOldToken);
        EXPECT_EQ(session.server.authToken(), kOldToken);
        EXPECT_EQ(log.count("Warning: renewing the identity-service token failed (",
                            Nimbulon::Common::SEV_WARNING),
                  1u)
            << log.all();
      } else {
        EXPECT_NE(response.code, kOk) << "a request reported success without being sent";
        EXPECT_TRUE(puts.empty()) << "a request went out with an expired token";
        EXPECT_EQ(session.server.authToken(), "");
      }
      expectNoSecretIn(log);
    }
  }
}

TEST_F(TokenRenewal, ManyThreadsAtTheMarginRenewOnce) {
  LogCapture log;
  ScopedClock clock(expiry - 60);
  constexpr int kThreads = 8;
  std::vector<Nimbulon::Response> answers(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([this, i, &answers] { answers[i] = put("X/" + std::to_string(i)); });
  for (std::thread& t : threads) t.join();
  const std::vector<ReceivedRequest> sent = https.requests();
  EXPECT_EQ(count(sent, "/v3/auth/tokens"), 1u);
  size_t puts = 0;
  for (const ReceivedRequest& r : sent) {
    if (r.method != "PUT") continue;
    ++puts;
    EXPECT_EQ(r.header("X-Auth-Token"), kFreshToken);
  }
  EXPECT_EQ(puts, static_cast<size_t>(kThreads)) << "no request was refused and sent again";
  for (const Nimbulon::Response& answer : answers) {
    EXPECT_EQ(answer.code, kOk);
    EXPECT_EQ(answer.status, 201);
  }
  EXPECT_EQ(log.count("Renewing the identity-service token"), 1u) << log.all();
  expectNoSecretIn(log);
}

TEST_F(TokenRenewal, ARequestBuiltBeforeTheRenewalGoesOutWithTheNewToken) {
  LogCapture log;
  ScopedClock clock(expiry - 3000);
  StoreClient client(&session.server);
  const std::string body = "built ahead";
  Nimbulon::Request ahead;
  ASSERT_EQ(client.putObjectRequest("c1", "X/1", body.data(), body.size(), nullptr, ahead), 0);
  gNow = expiry - 10;
  EXPECT_EQ(put("X/2").status, 201);  // renews
  EXPECT_EQ(client.send(ahead).status, 201);
  const std::vector<ReceivedRequest> sent = https.requests();
  ASSERT_EQ(sent.size(), 3u);  // login, PUT 2, PUT 1: no 401
  EXPECT_EQ(sent[2].header("X-Auth-Token"), kFreshToken);
  EXPECT_EQ(sent[2].body, body);
  expectNoSecretIn(log);
}

TEST_F(TokenRenewal, AVersion1LoginNeverRenews) {
  session.server.settings.authVersion = 1;
  session.server.setLogin(storage(), nimbtest::kTestToken);  // no expiry, as version 1.0 leaves
  LogCapture log;
  ScopedClock clock(expiry + 86400);
  EXPECT_EQ(put("X/1").status, 201);
  const std::vector<ReceivedRequest> sent = https.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("X-Auth-Token"), nimbtest::kTestToken);
  EXPECT_FALSE(log.contains("Renewing")) << log.all();
}

}  // namespace
