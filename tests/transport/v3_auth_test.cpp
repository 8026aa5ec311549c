// The version-3 login against scripted answers, for what the real identity
// service cannot be made to send: catalogues without the object store, without
// the region or with an http endpoint, an answer without its token header.
// The answer body is the one captured from the local identity service.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "common/Log.h"
#include "records/Codes.h"
#include "records/ServerHandle.h"
#include "tests/support/Capture.h"
#include "tests/transport/TransportTestSupport.h"
#include "transport/Authenticator.h"
#include "transport/KeystoneAnswer.h"

namespace {

using namespace Nimbulon::Codes;
using Nimbulon::AuthResponse;
using Nimbulon::Request;
using Nimbulon::Response;
using Nimbulon::V3Authenticator;

// The endpoint the captured body must yield for the options of passwordOptions(); a new capture
// with another URL needs this constant changed as well.
const char* const kStorage = "https://localhost/v1/AUTH_804b51c4f34f48a3b7f8dd8d4ef79ac0";

// One scripted answer: the status, the header lines and the body.
struct Scripted {
  // The defaults make up a login that succeeds, so a test changes only the part it is about.
  int32_t status = 201;
  std::string headers = "X-Subject-Token: gAAAAtoken\r\n";
  std::string body = nimbtest::capturedKeystoneLogin();
};

// What one logIn() call leaves to check. The body is kept apart as a string because the request
// holds its upload only as a pointer and a length, which need not stay valid after the call; read
// sentBody, not sent.upload.
struct Login {
  Request sent;
  std::string sentBody;
  Response response;
  AuthResponse answer;
};

// Runs authenticate() with a lambda in place of the transport: it records the request, plays the
// scripted headers into the request's own sink and returns the scripted status and body. No
// connection is opened, so the https URL below is only text.
Login logIn(const V3Authenticator& authenticator, const Scripted& script,
            const std::string& user = "tester", const std::string& key = "s3cret-key") {
  Login out;
  Nimbulon::Common::Log log("nimbulon: ");
  auto send = [&](const Request& request) {
    out.sent = request;
    out.sentBody.assign(static_cast<const char*>(request.upload), request.uploadLength);
    // The reset hook is optional, and it runs before the first header line so that the sink starts
    // empty for this answer.
    if (request.headerSink.reset) request.headerSink.reset();
    std::istringstream lines(script.headers);
    // getline cuts at the LF and keeps the CR, so adding the LF back restores the full line: the
    // default header reaches the callback as 29 bytes ending in CRLF, in the size-and-count form
    // of a libcurl header callback. With empty headers the loop does not run and the sink sees
    // nothing.
    for (std::string line; std::getline(lines, line);) {
      line += "\n";
      request.headerSink.callback(&line[0], 1, line.size(), request.headerSink.data);
    }
    Response response;
    response.status = script.status;
    response.body = script.body;
    return response;
  };
  // The base URL ends in a slash on purpose: the request URL checked later must have exactly one
  // slash before auth/tokens.
  out.response =
      authenticator.authenticate(send, "https://localhost:5000/v3/", user, key, out.answer, log,
                                 nullptr);
  return out;
}

// The baseline that finds the object store in the captured catalogue. The region has to match that
// body, or the successful login fails too.
V3Authenticator::Options passwordOptions() {
  V3Authenticator::Options options;
  options.projectName = "nimbulon-test";
  options.region = "local-1";
  return options;
}

TEST(V3Login, TakesTheTokenHeaderTheCatalogueStoreAndTheExpiry) {
  nimbtest::LogCapture log;
  const Login login = logIn(V3Authenticator(passwordOptions()), Scripted());
  EXPECT_EQ(kOk, login.response.code) << log.all();
  EXPECT_EQ(Request::Method::Post, login.sent.method);
  EXPECT_EQ("https://localhost:5000/v3/auth/tokens", login.sent.url);
  EXPECT_EQ("gAAAAtoken", login.answer.authToken);
  EXPECT_EQ(kStorage, login.answer.storageUrl);
  // parseIsoTime gives milliseconds while expiresAt counts seconds, hence the division by 1000.
  // The time is the one in the captured body; the ASSERT keeps a failed parse from being compared
  // as zero.
  int64_t expiresMs = 0;
  ASSERT_TRUE(Nimbulon::parseIsoTime("2027-01-04T05:30:11.000000Z", expiresMs));
  EXPECT_EQ(expiresMs / 1000, login.answer.expiresAt);
  // The body names the user, both domains and the project; the key is in
  // the body only and never in the log.
  for (const char* part : {"\"methods\":[\"password\"]", "\"name\":\"tester\"",
                           "\"password\":\"s3cret-key\"", "\"project\":{\"domain\":{\"name\":"
                           "\"Default\"},\"name\":\"nimbulon-test\"}"})
    EXPECT_NE(std::string::npos, login.sentBody.find(part)) << part << " in " << login.sentBody;
  for (const std::string& header : login.sent.headers)
    EXPECT_EQ(std::string::npos, header.find("s3cret-key")) << header;
  EXPECT_FALSE(log.contains("s3cret-key"));
  EXPECT_FALSE(log.contains("gAAAAtoken"));
}

// Checks loginBody() directly, without a send. byId holds both a project name and an id, so the
// first half also shows that the id wins: the closing braces in the expected text leave no room
// for a name or a domain beside it.
TEST(V3Login, ProjectIdAndApplicationCredentialShapeTheBody) {
  V3Authenticator::Options byId = passwordOptions();
  byId.projectId = "804b51c4";
  const std::string idBody = V3Authenticator(byId).loginBody("tester", "k");
  EXPECT_NE(std::string::npos, idBody.find("\"scope\":{\"project\":{\"id\":\"804b51c4\"}}"))
      << idBody;
  // The project name stays set here, so the missing scope at the end comes from the credential
  // mode and not from empty options.
  V3Authenticator::Options credential = passwordOptions();
  credential.applicationCredential = true;
  const std::string body = V3Authenticator(credential).loginBody("cred-id", "cred-secret");
  EXPECT_NE(std::string::npos,
            body.find("\"application_credential\":{\"id\":\"cred-id\",\"secret\":\"cred-secret\"}"))
      << body;
  EXPECT_NE(std::string::npos, body.find("\"methods\":[\"application_credential\"]")) << body;
  // The credential carries its project: a scope would be refused.
  EXPECT_EQ(std::string::npos, body.find("scope")) << body;
}

// One way to spoil a good login: change edits the script, the options or both, and line is a part
// of the error that must be logged.
struct Refused {
  const char* name;
  std::function<void(Scripted&, V3Authenticator::Options&)> change;
  const char* line;  // of the log
};

void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }

class V3LoginRefused : public ::testing::TestWithParam<Refused> {};

// The change has to run before the authenticator is built from the options. Both answer fields
// must be empty even in the rows whose header did deliver a token, so a caller cannot pick up half
// a login.
TEST_P(V3LoginRefused, LeavesNoTokenAndNamesTheCause) {
  const Refused& c = GetParam();
  Scripted script;
  V3Authenticator::Options options = passwordOptions();
  c.change(script, options);
  nimbtest::LogCapture log;
  const Login login = logIn(V3Authenticator(options), script);
  EXPECT_EQ(kAuth, login.response.code) << log.all();
  EXPECT_TRUE(login.answer.authToken.empty());
  EXPECT_TRUE(login.answer.storageUrl.empty());
  // Exactly one error line may name the cause; a second one with the same text fails the test as
  // much as none.
  EXPECT_EQ(1u, log.count(c.line, Nimbulon::Common::SEV_ERROR)) << log.all();
  EXPECT_TRUE(log.contains("(rv = 2060029)")) << log.all();
  EXPECT_FALSE(log.contains("gAAAAtoken")) << log.all();
}

// Each row breaks one thing and leaves the rest valid, so the logged cause can only be that one.
// The row names become part of the test names and must stay unique, with letters and digits only.
INSTANTIATE_TEST_SUITE_P(
    Answers, V3LoginRefused,
    ::testing::Values(
        Refused{"NoObjectStore",
                [](Scripted& s, V3Authenticator::Options&) {
                  s.body = nimbtest::replacedAll(s.body, "\"object-store\"", "\"block-store\"");
                },
                "Error: no object store in the token's catalogue for region 'local-1'"},
        Refused{"NotInTheRegion",
                [](Scripted&, V3Authenticator::Options& o) { o.region = "elsewhere"; },
                "Error: no object store in the token's catalogue for region 'elsewhere'"},
        Refused{"NoAdminInterface",
                [](Scripted&, V3Authenticator::Options& o) { o.endpointInterface = "admin"; },
                "and interface 'admin'"},
        Refused{"HttpEndpoint",
                [](Scripted& s, V3Authenticator::Options&) {
                  // Only the scheme changes, so the endpoint still matches region and interface
                  // and is refused for being http.
                  s.body = nimbtest::replacedAll(s.body, "https://localhost/v1", "http://localhost/v1");
                },
                "only https is allowed, login refused"},
        Refused{"NoTokenHeader", [](Scripted& s, V3Authenticator::Options&) { s.headers = ""; },
                "carries no token (X-Subject-Token)"},
        Refused{"BodyNotJson",
                [](Scripted& s, V3Authenticator::Options&) { s.body = "<html>proxy</html>"; },
                "Error: the identity service's token answer: "}),
    [](const ::testing::TestParamInfo<Refused>& info) { return std::string(info.param.name); });

// Unlike the rows above, where the login itself returns kAuth, an HTTP refusal comes back with
// code kOk and its status untouched; the login only adds the log line that explains it.
TEST(V3Login, AnUnauthorizedAnswerIsPassedOnWithItsCause) {
  Scripted script;
  script.status = 401;
  script.headers = "";
  script.body =
      "{\"error\":{\"code\":401,\"message\":\"The request you have made requires "
      "authentication.\",\"title\":\"Unauthorized\"}}";
  nimbtest::LogCapture log;
  const Login login = logIn(V3Authenticator(passwordOptions()), script);
  // The client judges the status (2060029) as for version 1.0.
  EXPECT_EQ(kOk, login.response.code);
  EXPECT_EQ(401, login.response.status);
  EXPECT_TRUE(login.answer.authToken.empty());
  EXPECT_EQ(1u, log.count("Error: the identity service refused the login (HTTP code 401): "
                          "wrong user name, password or application credential, or the project "
                          "is not found or the user has no role on it",
                          Nimbulon::Common::SEV_ERROR))
      << log.all();
  EXPECT_FALSE(log.contains("s3cret-key"));
}

// The same handle is asked twice, so the scheme must follow the current setting on each call and
// not one remembered from the first.
TEST(V3Login, TheServersVersionPicksTheScheme) {
  Nimbulon::ServerHandle server;
  EXPECT_STREQ("1.0", Nimbulon::authenticatorFor(&server)->scheme());
  server.settings.authVersion = 3;
  EXPECT_STREQ("3", Nimbulon::authenticatorFor(&server)->scheme());
}

}  // namespace
