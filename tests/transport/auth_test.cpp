// Login: the two credential headers go out in order, the storage URL and the
// token come back in exactly spelt headers and land on the server handle,
// which a failed login leaves empty.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "records/Codes.h"
#include "tests/support/Capture.h"
#include "tests/support/TestHttpsServer.h"
#include "transport/StoreClient.h"
#include "tests/transport/TransportTestSupport.h"

namespace {

using namespace Nimbulon::Codes;

using Nimbulon::AuthResponse;
using Nimbulon::StoreClient;
using Nimbulon::V1Authenticator;
using nimbtest::HttpReply;
using nimbtest::kTestKey;
using nimbtest::kTestToken;
using nimbtest::LogCapture;
using nimbtest::TestHttpsServer;
using nimbtest::TestSession;

// Checks login on two levels: raw header lines go straight to the parser without a server, and
// whole logins run against a local HTTPS server whose replies are queued or come from a handler.
// The parser tests look at an AuthResponse; the login tests look at the session's server handle,
// the requests received and the log. The tests of login outcomes put an old login on the handle
// first, so a field found empty was cleared by the attempt. Replies, handlers and recorders must
// be in place before login() runs, because the whole exchange happens inside that call.
struct HeaderCase {
  const char* name;
  std::string line;
  std::string storageUrl;
  std::string authToken;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class AuthHeaderTest : public testing::TestWithParam<HeaderCase> {};

TEST_P(AuthHeaderTest, TakesOnlyTheExactlySpeltHeaders) {
  const HeaderCase& c = GetParam();
  AuthResponse response;
  std::string line = c.line;
  // The full length must come back for ignored lines too: libcurl aborts a transfer when its
  // header callback returns a count other than the one it was given.
  EXPECT_EQ(V1Authenticator::parseAuthHeader(&line[0], 1, line.size(), &response), line.size());
  EXPECT_EQ(response.storageUrl, c.storageUrl);
  EXPECT_EQ(response.authToken, c.authToken);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AuthHeaderTest,
    testing::Values(
        HeaderCase{"StorageUrl", "X-Storage-Url: https://s/v1/AUTH_a\r\n", "https://s/v1/AUTH_a", ""},
        HeaderCase{"Token", "X-Auth-Token: tok\r\n", "", "tok"},
        HeaderCase{"LeadingBlanksGo", "X-Auth-Token:     tok\r\n", "", "tok"},
        HeaderCase{"TrailingBlanksStay", "X-Auth-Token: tok  \r\n", "", "tok  "},
        HeaderCase{"BareLineFeed", "X-Auth-Token: tok\n", "", "tok"},
        HeaderCase{"LowerCaseNameIgnored", "x-auth-token: tok\r\n", "", ""},
        HeaderCase{"BlankBeforeColonIgnored", "X-Auth-Token : tok\r\n", "", ""},
        HeaderCase{"EmptyValueIgnored", "X-Auth-Token:\r\n", "", ""},
        HeaderCase{"StorageTokenIgnored", "X-Storage-Token: tok\r\n", "", ""},
        HeaderCase{"ValueKeepsLaterColons", "X-Storage-Url: https://h:8443/v1\r\n", "https://h:8443/v1", ""},
        HeaderCase{"StatusLineIgnored", "HTTP/1.1 200 OK\r\n", "", ""},
        HeaderCase{"ClosingEmptyLineIgnored", "\r\n", "", ""}),
    [](const testing::TestParamInfo<HeaderCase>& info) { return info.param.name; });

TEST(AuthHeader, RepeatedHeaderOverwritesAndNullDataIsHarmless) {
  AuthResponse response;
  std::string first = "X-Auth-Token: one\r\n";
  std::string second = "X-Auth-Token: two\r\n";
  V1Authenticator::parseAuthHeader(&first[0], 1, first.size(), &response);
  V1Authenticator::parseAuthHeader(&second[0], 1, second.size(), &response);
  EXPECT_EQ(response.authToken, "two");
  // With no record to fill, the parser must still report the line as consumed.
  EXPECT_EQ(V1Authenticator::parseAuthHeader(&first[0], 1, first.size(), nullptr), first.size());
}

class AuthenticateTest : public testing::Test {
 protected:
  // Declared before session because the session's constructor reads this server's base URL and
  // certificate file; members are built in the order they are declared.
  TestHttpsServer https;
  TestSession session{https};
  std::string authUrl() { return https.baseUrl() + "/auth/v1.0"; }

  // Returns the transfer code and hands the HTTP status back separately, so a login refused with
  // 401 still returns 0 here and the refusal shows in status.
  int login(std::string& body, int32_t& status) {
    StoreClient request(&session.server);
    return nimbtest::unpack(request.logIn(authUrl(), "test:tester", kTestKey), body, status);
  }
};

TEST_F(AuthenticateTest, SendsUserThenKeyToTheAuthenticationUrl) {
  std::string body;
  int32_t status = 0;
  ASSERT_EQ(login(body, status), 0);
  const auto request = https.lastRequest();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/auth/v1.0");
  const auto lines = request.headerLines();
  const auto user = std::find(lines.begin(), lines.end(), "X-Auth-User: test:tester");
  const auto key = std::find(lines.begin(), lines.end(), std::string("X-Auth-Key: ") + kTestKey);
  ASSERT_NE(user, lines.end());
  ASSERT_NE(key, lines.end());
  // Stepping past user is valid because the assertions above have already stopped the test if
  // either line is missing.
  EXPECT_EQ(key, user + 1);
  // The session already holds a token from its constructor; an X-Auth-Token line sent along with
  // the login would raise this count to 3.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("X-Auth", 0) == 0; }),
            2);
}

struct AnswerCase {
  const char* name;
  HttpReply reply;
  int32_t status;
  std::string storageUrl;
  std::string authToken;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

// AuthenticateTest already derives from testing::Test, so the parameter comes from
// WithParamInterface; TestWithParam would bring in a second Test base.
class AuthenticateAnswerTest : public AuthenticateTest,
                               public testing::WithParamInterface<AnswerCase> {};

TEST_P(AuthenticateAnswerTest, StoresWhatTheAnswerCarriesAndNothingOld) {
  const AnswerCase& c = GetParam();
  // In the LowerCaseTokenIgnored case this shows that the old token is not kept beside the new
  // storage URL.
  session.server.setLogin("https://old/v1/AUTH_old", "old-token");
  https.enqueue(c.reply);
  LogCapture log;
  std::string body;
  int32_t status = 0;
  EXPECT_EQ(login(body, status), 0);
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(https.requestCount(), 1u);
  const auto stored = session.server.login();
  EXPECT_EQ(stored.storageUrl, c.storageUrl);
  EXPECT_EQ(stored.authToken, c.authToken);
  EXPECT_TRUE(log.contains("Storage Url recevied: '" + c.storageUrl + "'", 3));
  // The storage URL line is expected even for an empty URL, but the token line just when a token
  // arrived.
  EXPECT_EQ(log.contains("Auth Token recevied: *HIDDEN*", 3), !c.authToken.empty());
  EXPECT_EQ(log.all().find(kTestToken), std::string::npos);
  EXPECT_EQ(log.all().find(kTestKey), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AuthenticateAnswerTest,
    testing::Values(
        AnswerCase{"NoContentWithBoth",
                   HttpReply::answer(204)
                       .header("X-Storage-Url", "https://store/v1/AUTH_test")
                       .header("X-Auth-Token", kTestToken),
                   204, "https://store/v1/AUTH_test", kTestToken},
        AnswerCase{"OkWithLeadingBlanks",
                   HttpReply::answer(200)
                       .header("X-Storage-Url", "   https://store/v1/AUTH_test")
                       .header("X-Auth-Token", "      " + std::string(kTestToken)),
                   200, "https://store/v1/AUTH_test", kTestToken},
        AnswerCase{"LowerCaseTokenIgnored",
                   HttpReply::answer(200)
                       .header("X-Storage-Url", "https://store/v1/AUTH_test")
                       .header("x-auth-token", kTestToken),
                   200, "https://store/v1/AUTH_test", ""},
        AnswerCase{"RefusedClearsTheLogin", HttpReply::answer(401, "Unauthorized"), 401, "", ""},
        AnswerCase{"ClientErrorIsNotRetried", HttpReply::answer(400), 400, "", ""}),
    [](const testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

// A login answered 503 is tried again (it once failed the session at once);
// only the values of the last answer count, even when the refused one
// carried a token.
TEST_F(AuthenticateTest, UnavailableLoginIsTriedAgain) {
  session.server.setLogin("https://old/v1/AUTH_old", "old-token");
  https.enqueue(HttpReply::answer(503, "Service Unavailable")
                    .header("X-Storage-Url", "https://stale/v1/AUTH_stale")
                    .header("X-Auth-Token", "stale-token"));
  // Leaves the token out on purpose: if "stale-token" from the 503 answer leaked through, the last
  // check would find it.
  https.enqueue(HttpReply::answer(200).header("X-Storage-Url", "https://store/v1/AUTH_test"));
  nimbtest::SleepRecorder sleeps;
  std::string body;
  int32_t status = 0;
  EXPECT_EQ(login(body, status), 0);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(https.requestCount(), 2u);
  EXPECT_EQ(sleeps.waits(), std::vector<uint32_t>{2000u});
  EXPECT_EQ(https.requests()[1].header("X-Auth-Key"), kTestKey);
  EXPECT_EQ(session.server.storageUrl(), "https://store/v1/AUTH_test");
  EXPECT_TRUE(session.server.authToken().empty());  // nothing of the 503 answer
}

TEST_F(AuthenticateTest, UnavailableThroughEveryTryClearsTheLogin) {
  session.server.setLogin("https://old/v1/AUTH_old", "old-token");
  // A handler instead of a queued reply, because every one of the ten tries needs the same answer.
  https.setHandler([](const nimbtest::ReceivedRequest&) { return HttpReply::answer(503); });
  nimbtest::SleepRecorder sleeps;
  std::string body;
  int32_t status = 0;
  EXPECT_EQ(login(body, status), 0);
  EXPECT_EQ(status, 503);  // the caller judges the last answer
  EXPECT_EQ(https.requestCount(), 10u);
  // Ten tries have nine gaps between them; there is no wait after the last.
  EXPECT_EQ(sleeps.waits().size(), 9u);
  EXPECT_TRUE(session.server.storageUrl().empty());
  EXPECT_TRUE(session.server.authToken().empty());
}

TEST_F(AuthenticateTest, NetworkFailureAfterAllTriesClearsTheLogin) {
  session.server.setLogin("https://old/v1/AUTH_old", "old-token");
  https.setHandler([](const nimbtest::ReceivedRequest&) { return HttpReply::drop(); });
  nimbtest::SleepRecorder sleeps;
  std::string body;
  int32_t status = 0;
  // A dropped connection yields no HTTP answer to judge, so the transfer code itself carries the
  // failure, unlike the 503 case, which returns 0.
  EXPECT_EQ(login(body, status), kNetwork);
  EXPECT_EQ(https.requestCount(), 10u);
  EXPECT_TRUE(session.server.storageUrl().empty());
  EXPECT_TRUE(session.server.authToken().empty());
}

}  // namespace
