// Two threads of one session logging in at once, one refused and one
// accepted: each gets the outcome of its own login, and the refused one
// never wipes the pair that the accepted one published. The server holds one
// login until the other has ended, so the order is forced, not hoped for.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cloud/ContainerOperations.h"
#include "common/StringUtil.h"
#include "records/Codes.h"
#include "tests/support/Capture.h"
#include "tests/support/TestHttpsServer.h"
#include "transport/StoreClient.h"
#include "tests/transport/TransportTestSupport.h"

namespace {

using namespace Nimbulon::Codes;

using Nimbulon::ContainerOperations;
using Nimbulon::StoreClient;
using Nimbulon::ServerHandle;
using nimbtest::HttpReply;
using nimbtest::kTestKey;
using nimbtest::kTestToken;
using nimbtest::LogCapture;
using nimbtest::ReceivedRequest;
using nimbtest::TestHttpsServer;
using nimbtest::TestSession;

// --- the rule on the server handle alone ---

struct ConcludeCase {
  const char* name;
  bool publishedMeanwhile;  // another login published "https://newer" while this one ran
  std::string storageUrl;   // what this login ends with
  std::string authToken;
  std::string expectedUrl;
  std::string expectedToken;
};

void PrintTo(const ConcludeCase& c, std::ostream* os) { *os << c.name; }

class ConcludeLoginTest : public testing::TestWithParam<ConcludeCase> {};

TEST_P(ConcludeLoginTest, FailureReplacesOnlyThePairItStartedFrom) {
  const ConcludeCase& c = GetParam();
  ServerHandle server;
  server.setLogin("https://old/v1/AUTH_old", "old-token");
  const uint64_t startedAt = server.loginGeneration();
  if (c.publishedMeanwhile) server.setLogin("https://newer/v1/AUTH_n", "newer-token");
  server.concludeLogin(startedAt, c.storageUrl, c.authToken);
  EXPECT_EQ(server.storageUrl(), c.expectedUrl);
  EXPECT_EQ(server.authToken(), c.expectedToken);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConcludeLoginTest,
    testing::Values(
        ConcludeCase{"FailureAloneClears", false, "", "", "", ""},
        ConcludeCase{"UrlWithoutTokenAloneIsStored", false, "https://s/v1/AUTH_s", "",
                     "https://s/v1/AUTH_s", ""},
        ConcludeCase{"SuccessAlonePublishes", false, "https://s/v1/AUTH_s", "tok",
                     "https://s/v1/AUTH_s", "tok"},
        ConcludeCase{"FailureKeepsANewerPair", true, "", "", "https://newer/v1/AUTH_n",
                     "newer-token"},
        ConcludeCase{"UrlWithoutTokenKeepsANewerPair", true, "https://s/v1/AUTH_s", "",
                     "https://newer/v1/AUTH_n", "newer-token"},
        ConcludeCase{"SuccessPublishesOverANewerPair", true, "https://s/v1/AUTH_s", "tok",
                     "https://s/v1/AUTH_s", "tok"}),
    [](const testing::TestParamInfo<ConcludeCase>& info) { return info.param.name; });

// --- two logins through the test server ---

// Opens once; every wait on it returns at once from then on. Opened at the
// latest when it goes, so a failing test never leaves a server thread held.
class Gate {
 public:
  ~Gate() { open(); }
  void open() { std::call_once(once_, [this] { promise_.set_value(); }); }
  void wait() const { future_.wait(); }

 private:
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
  std::once_flag once_;
};

struct RaceCase {
  const char* name;
  // The login that reaches the server first and is held there until the
  // other one has ended: the refused one, or the accepted one.
  bool refusedIsHeld;
};

void PrintTo(const RaceCase& c, std::ostream* os) { *os << c.name; }

class LoginRaceTest : public testing::TestWithParam<RaceCase> {
 protected:
  static constexpr const char* kAcceptedToken = kTestToken;
  static constexpr const char* kStaleToken = "AUTH_tk0stale0token0value00";

  TestHttpsServer https;
  TestSession session{https};
  Gate firstArrived;  // the held login reached the server
  Gate releaseFirst;  // the held login may be answered

  void SetUp() override {
    session.server.authUrl = https.baseUrl() + "/auth/v1.0";
    session.server.userName = "test:tester";
    session.server.encodedPassword = Nimbulon::Common::StringUtil::encode(kTestKey);
    // The session starts with a stale pair, as after its token expired.
    session.server.setLogin(https.baseUrl() + nimbtest::kAccountPath, kStaleToken);
  }

  HttpReply refused() { return HttpReply::answer(401, "Unauthorized"); }
  HttpReply accepted() {
    return HttpReply::answer(200)
        .header("X-Storage-Url", https.baseUrl() + nimbtest::kAccountPath)
        .header("X-Auth-Token", kAcceptedToken);
  }
};

TEST_P(LoginRaceTest, EachLoginKeepsItsOwnOutcome) {
  const RaceCase& c = GetParam();
  https.setHandler([&](const ReceivedRequest& request) {
    if (request.path != "/auth/v1.0") return HttpReply::answer(204);
    const bool first = request.sequence == 1;
    if (first) {
      firstArrived.open();
      releaseFirst.wait();
    }
    return first == c.refusedIsHeld ? refused() : accepted();
  });
  LogCapture log;

  int heldResult = -1;
  std::thread held([&] { heldResult = ContainerOperations(&session.server).checkCredential(); });
  firstArrived.wait();
  const int otherResult = ContainerOperations(&session.server).checkCredential();
  releaseFirst.open();
  held.join();

  const int acceptedResult = c.refusedIsHeld ? otherResult : heldResult;
  const int refusedResult = c.refusedIsHeld ? heldResult : otherResult;
  EXPECT_EQ(acceptedResult, 0);
  EXPECT_EQ(refusedResult, kAuth);
  ASSERT_EQ(https.requestCount(), 2u);

  // The accepted login's pair is the session's, whichever ended last, and
  // the next request goes out with it.
  EXPECT_EQ(session.server.storageUrl(), https.baseUrl() + nimbtest::kAccountPath);
  EXPECT_EQ(session.server.authToken(), kAcceptedToken);
  {
    StoreClient request(&session.server);
    EXPECT_EQ(request.listContainer("c", "").code, 0);
  }
  EXPECT_EQ(https.lastRequest().header("X-Auth-Token"), kAcceptedToken);

  EXPECT_EQ(log.count("Credential is accepted by server, HTTP code 200."), 1u);
  EXPECT_EQ(log.count("Error checking credential, HTTP code 401"), 1u);
  EXPECT_EQ(log.all().find(kAcceptedToken), std::string::npos);
  EXPECT_EQ(log.all().find(kTestKey), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, LoginRaceTest,
    testing::Values(RaceCase{"RefusedEndsLast", true}, RaceCase{"AcceptedEndsLast", false}),
    [](const testing::TestParamInfo<RaceCase>& info) { return info.param.name; });

// --- a refused token, met by the client ---

// Requests built with the session's token are sent once more after one fresh
// login when the store refuses the token; a request built before that login
// (as pipelined uploads are) gets the new token and storage URL too, and a
// second request refused with the old token uses the login that the first
// one made instead of logging in again.
struct RefusalCase {
  const char* name;
  int refusal;         // the status every request with the old token meets
  bool loginAccepted;  // the fresh login succeeds
  bool movedStorage;   // the fresh login names another storage URL
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class TokenRefusalTest : public testing::TestWithParam<RefusalCase> {
 protected:
  static constexpr const char* kFreshToken = "AUTH_tkfresh0token0value00";
  static constexpr const char* kMovedAccount = "/v1/AUTH_moved";

  TestHttpsServer https;
  TestSession session{https};

  void SetUp() override {
    session.server.authUrl = https.baseUrl() + "/auth/v1.0";
    session.server.userName = "test:tester";
    session.server.encodedPassword = Nimbulon::Common::StringUtil::encode(kTestKey);
  }
};

TEST_P(TokenRefusalTest, OneFreshLoginServesEveryRequestBuiltWithTheOldToken) {
  const RefusalCase& c = GetParam();
  const std::string account = c.movedStorage ? kMovedAccount : nimbtest::kAccountPath;
  https.setHandler([&](const ReceivedRequest& r) {
    if (r.path == "/auth/v1.0") {
      if (!c.loginAccepted) return HttpReply::answer(401, "Unauthorized");
      return HttpReply::answer(200)
          .header("X-Storage-Url", https.baseUrl() + account)
          .header("X-Auth-Token", kFreshToken);
    }
    if (r.header("X-Auth-Token") != kFreshToken) return HttpReply::answer(c.refusal);
    return HttpReply::answer(201);
  });
  const std::string first = "first body";
  const std::string second = "second body";
  LogCapture log;
  StoreClient client(&session.server);
  Nimbulon::Request one;
  Nimbulon::Request two;
  ASSERT_EQ(client.putObjectRequest("c1", "X/1", first.data(), first.size(), nullptr, one), 0);
  ASSERT_EQ(client.putObjectRequest("c1", "X/2", second.data(), second.size(), nullptr, two), 0);

  const Nimbulon::Response answerOne = client.send(one);
  const Nimbulon::Response answerTwo = client.send(two);
  const std::vector<ReceivedRequest> sent = https.requests();
  size_t logins = 0;
  for (const ReceivedRequest& r : sent) logins += r.path == "/auth/v1.0" ? 1 : 0;
  EXPECT_EQ(log.all().find(kFreshToken), std::string::npos) << log.all();
  // Each request refused with the old token says so before its login.
  EXPECT_EQ(log.count("The store refused the session's token (HTTP code " +
                      std::to_string(c.refusal) + "): logging in again."),
            2u)
      << log.all();
  if (!c.loginAccepted) {
    // No token to send again with: each refusal is the answer, after a login
    // of its own (the failed one left the session no pair to share).
    EXPECT_EQ(answerOne.code, 0);
    EXPECT_EQ(answerOne.status, c.refusal);
    EXPECT_EQ(answerTwo.status, c.refusal);
    EXPECT_EQ(logins, 2u);
    EXPECT_EQ(sent.size(), 4u);
    EXPECT_TRUE(session.server.authToken().empty());
    return;
  }
  EXPECT_EQ(answerOne.code, 0);
  EXPECT_EQ(answerOne.status, 201);
  EXPECT_EQ(answerTwo.code, 0);
  EXPECT_EQ(answerTwo.status, 201);
  EXPECT_EQ(logins, 1u) << "the second request uses the first one's login";
  ASSERT_EQ(sent.size(), 5u);  // PUT 1, login, PUT 1, PUT 2, PUT 2
  EXPECT_EQ(sent[0].header("X-Auth-Token"), kTestToken);
  EXPECT_EQ(sent[1].path, "/auth/v1.0");
  EXPECT_EQ(sent[3].header("X-Auth-Token"), kTestToken);
  for (const size_t again : {size_t{2}, size_t{4}}) {
    EXPECT_EQ(sent[again].method, "PUT");
    EXPECT_EQ(sent[again].header("X-Auth-Token"), kFreshToken);
    EXPECT_EQ(sent[again].path.compare(0, account.size(), account), 0) << sent[again].path;
  }
  EXPECT_EQ(sent[2].body, first);
  EXPECT_EQ(sent[4].body, second);
  EXPECT_EQ(log.count("Built header: 'X-Auth-Token: *HIDDEN*'"), 4u)
      << "two built, each rebuilt once";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TokenRefusalTest,
    testing::Values(RefusalCase{"Expired401", 401, true, false},
                    RefusalCase{"Forbidden403", 403, true, false},
                    RefusalCase{"ProxyAuth407", 407, true, false},
                    RefusalCase{"LoginMovesTheStorage", 401, true, true},
                    RefusalCase{"LoginRefused", 401, false, false}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

}  // namespace
