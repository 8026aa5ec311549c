// The token and the account key never reach the log, not even with libcurl's
// trace on, on success and on failure.
#include <gtest/gtest.h>

#include <string>

#include "records/Codes.h"
#include "tests/support/Capture.h"
#include "tests/support/TestHttpsServer.h"
#include "transport/StoreClient.h"
#include "tests/transport/TransportTestSupport.h"

namespace {

using namespace Nimbulon::Codes;

using Nimbulon::StoreClient;
using nimbtest::HttpReply;
using nimbtest::kTestKey;
using nimbtest::kTestToken;
using nimbtest::LogCapture;
using nimbtest::TestHttpsServer;
using nimbtest::TestSession;

// Runs a login, a container creation, an upload, a ranged download and a failing delete against a
// local HTTPS server, once with the trace off and once with it on, then searches the captured log
// text for the secrets. Server, session and capture are built anew for each pass, so neither pass
// can lean on the other's output. The masked header lines required with the trace on show that it
// really wrote something, so the searches are not passed by a silent trace.
TEST(Redaction, NoSecretInAnyLogLineWithTheCurlTraceOnOrOff) {
  for (const uint32_t logCurl : {0u, 1u}) {
    SCOPED_TRACE(logCurl);
    TestHttpsServer https;
    https.setHandler([](const nimbtest::ReceivedRequest& r) {
      if (r.path == "/auth/v1.0")
        return HttpReply::answer(200)
            .header("X-Storage-Url", "https://127.0.0.1/v1/AUTH_test")
            .header("X-Auth-Token", kTestToken)
            .header("X-Storage-Token", kTestToken);
      // Dropping the connection leaves the delete without an HTTP answer, which takes it down the
      // failure path to kNetwork.
      if (r.path.find("gone") != std::string::npos) return HttpReply::drop();
      return HttpReply::answer(r.hasHeader("Range") ? 206 : 201, "abcd");
    });
    TestSession session(https);
    session.server.settings.logCurl = logCurl == 1;
    // Starting from an empty login means the token compared after logIn can only have come from
    // that exchange.
    session.server.setLogin("", "");
    nimbtest::SleepRecorder sleeps;
    LogCapture log;

    std::string body;
    int32_t status = 0;
    {
      StoreClient request(&session.server);
      ASSERT_EQ(nimbtest::unpack(request.logIn(https.baseUrl() + "/auth/v1.0", "test:tester", kTestKey), body, status),
                0);
    }
    ASSERT_EQ(session.server.authToken(), kTestToken);
    // The storage URL in the scripted login answer names no port, so the session is pointed at the
    // test server's own address, with the same token, before the store requests.
    session.server.setLogin(https.baseUrl() + nimbtest::kAccountPath, kTestToken);
    auto image = nimbtest::makeImage(session.server, "c", "img");
    char buffer[4];
    StoreClient request(&session.server);
    EXPECT_EQ(nimbtest::unpack(request.createContainer("c"), body, status), 0);
    EXPECT_EQ(nimbtest::unpack(request.putObject(image->container(), nimbtest::dataObjectOf(*image), "data", 4), body, status), 0);
    EXPECT_EQ(nimbtest::unpack(request.downloadObject("c", "img", "0", buffer, 0, 4), body, status), 0);
    EXPECT_EQ(nimbtest::unpack(request.deleteObject("c", "gone"), body, status), kNetwork);

    const std::string all = log.all();
    EXPECT_EQ(all.find(kTestToken), std::string::npos);
    EXPECT_EQ(all.find(kTestKey), std::string::npos);
    EXPECT_EQ(all.find("tk5ecret"), std::string::npos);  // not even a part of it
    if (logCurl == 1) {
      // The trace ran and showed the secret headers with their values hidden.
      EXPECT_NE(all.find("X-Auth-Key: *HIDDEN*"), std::string::npos);
      EXPECT_NE(all.find("X-Auth-Token: *HIDDEN*"), std::string::npos);
    }
  }
}

}  // namespace
