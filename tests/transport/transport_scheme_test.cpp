// The token never travels in clear: a login answer whose storage URL is not
// HTTPS is refused before anything is sent there, a storage URL on another
// HTTPS host passes the same certificate check, and no 3xx answer is
// followed, so neither the key nor the token reaches the server it names.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "tests/cloud/CloudRoles.h"
#include "common/Log.h"
#include "common/StringUtil.h"
#include "records/Codes.h"
#include "tests/support/Capture.h"
#include "tests/support/ServeThread.h"
#include "tests/support/TestHttpsServer.h"
#include "transport/CurlClient.h"
#include "tests/transport/TransportTestSupport.h"

namespace {

using namespace Nimbulon::Codes;

using Nimbulon::CurlClient;
using nimbtest::CloudRoles;
using nimbtest::HttpReply;
using nimbtest::kTestKey;
using nimbtest::kTestToken;
using nimbtest::LogCapture;
using nimbtest::TestHttpsServer;
using nimbtest::TestSession;

using Nimbulon::Common::SEV_ERROR;
using Nimbulon::Common::SEV_PROGRESS;

// A plain-HTTP server on loopback that must never see a request.
class PlainServer {
 public:
  PlainServer() {
    server_.set_logger([this](const httplib::Request&, const httplib::Response&) { ++hits_; });
    server_.Get(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    server_.Put(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 201; });
    port_ = server_.bind_to_any_port("127.0.0.1");
    serving_ = nimbtest::serveInBackground(server_);
  }
  ~PlainServer() {
    server_.stop();
    serving_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int hits() const { return hits_.load(); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::atomic<int> hits_{0};
  std::thread serving_;
};

// --- storage URLs of a login answer ---

struct StorageUrlCase {
  const char* name;
  // From the plain server's http URL and the login server's https base.
  std::string (*storageUrl)(const PlainServer& plain, const TestHttpsServer& https);
  bool accepted;
  std::string logged;  // the line that names the cause (or the success)
  int severity;
};

void PrintTo(const StorageUrlCase& c, std::ostream* os) { *os << c.name; }

class StorageUrlTest : public testing::TestWithParam<StorageUrlCase> {
 protected:
  PlainServer plain;
  TestHttpsServer https;
  TestSession session{https};
  nimbtest::SleepRecorder sleeps;  // a fault that retries must not wait

  void SetUp() override {
    session.server.authUrl = https.baseUrl() + "/auth/v1.0";
    session.server.userName = "test:tester";
    session.server.encodedPassword = Nimbulon::Common::StringUtil::encode(kTestKey);
    session.server.setLogin("https://old/v1/AUTH_old", "old-token");
  }
};

TEST_P(StorageUrlTest, OnlyAnHttpsStorageUrlCompletesTheLogin) {
  const StorageUrlCase& c = GetParam();
  const std::string storageUrl = c.storageUrl(plain, https);
  HttpReply answer = HttpReply::answer(200).header("X-Auth-Token", kTestToken);
  if (!storageUrl.empty()) answer.header("X-Storage-Url", storageUrl);
  https.enqueue(answer);
  // Whatever the handle holds afterwards is used by the next request.
  https.setHandler([](const nimbtest::ReceivedRequest&) { return HttpReply::answer(204); });

  LogCapture log;
  CloudRoles api(&session.server);
  const int result = api.containers.checkCredential();
  std::vector<std::string> names;
  api.containers.listContainers(names);

  EXPECT_TRUE(log.contains(c.logged, c.severity)) << log.all();
  EXPECT_EQ(log.all().find(kTestToken), std::string::npos);
  EXPECT_EQ(log.all().find(kTestKey), std::string::npos);
  EXPECT_EQ(plain.hits(), 0);
  const auto login = session.server.login();
  if (c.accepted) {
    EXPECT_EQ(result, 0);
    EXPECT_EQ(login.storageUrl, storageUrl);
    EXPECT_EQ(login.authToken, kTestToken);
    ASSERT_EQ(https.requestCount(), 2u);
    EXPECT_EQ(https.lastRequest().header("X-Auth-Token"), kTestToken);
  } else {
    EXPECT_EQ(result, kAuth);
    // A storage URL refused for its form is named alone: the credentials
    // were accepted, so no line may read as their refusal. An answer without
    // one is a failed login.
    EXPECT_EQ(log.contains("Error checking credential, HTTP code 200", SEV_ERROR),
              storageUrl.empty())
        << log.all();
    EXPECT_TRUE(login.storageUrl.empty());
    EXPECT_TRUE(login.authToken.empty());
    // Logins only: the session without a storage URL logs in again before
    // the listing, and nothing reaches the refused storage URL.
    for (const auto& r : https.requests()) EXPECT_EQ(r.path, "/auth/v1.0");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StorageUrlTest,
    testing::Values(
        StorageUrlCase{"PlainHttp",
                       [](const PlainServer& p, const TestHttpsServer&) {
                         return p.url("/v1/AUTH_x");
                       },
                       false, "uses the scheme 'http', only https is allowed", SEV_ERROR},
        StorageUrlCase{"PlainHttpUpperCase",
                       [](const PlainServer& p, const TestHttpsServer&) {
                         return "HTTP" + p.url("/v1/AUTH_x").substr(4);
                       },
                       false, "uses the scheme 'http', only https is allowed", SEV_ERROR},
        StorageUrlCase{"LocalFile",
                       [](const PlainServer&, const TestHttpsServer&) {
                         return std::string("file:///etc/passwd");
                       },
                       false, "uses the scheme 'file', only https is allowed", SEV_ERROR},
        StorageUrlCase{"Ftp",
                       [](const PlainServer&, const TestHttpsServer&) {
                         return std::string("ftp://127.0.0.1/v1/AUTH_x");
                       },
                       false, "uses the scheme 'ftp', only https is allowed", SEV_ERROR},
        StorageUrlCase{"NoScheme",
                       [](const PlainServer&, const TestHttpsServer&) {
                         return std::string("127.0.0.1/v1/AUTH_x");
                       },
                       false, "the storage URL of the login answer is not a URL", SEV_ERROR},
        StorageUrlCase{"Missing",
                       [](const PlainServer&, const TestHttpsServer&) { return std::string(); },
                       false, "carries no storage URL (X-Storage-Url)", SEV_ERROR},
        StorageUrlCase{"Https",
                       [](const PlainServer&, const TestHttpsServer& h) {
                         return h.baseUrl() + "/v1/AUTH_test";
                       },
                       true, "Credential is accepted by server, HTTP code 200.", SEV_PROGRESS}),
    [](const testing::TestParamInfo<StorageUrlCase>& info) { return info.param.name; });

class LoginTest : public testing::Test {
 protected:
  TestHttpsServer https;
  TestSession session{https};
  nimbtest::SleepRecorder sleeps;

  void SetUp() override {
    session.server.authUrl = https.baseUrl() + "/auth/v1.0";
    session.server.userName = "test:tester";
    session.server.encodedPassword = Nimbulon::Common::StringUtil::encode(kTestKey);
  }
};

// A lone CR inside the token or the storage URL survives the split into
// header lines; sent on, it would split the header line of every later
// request. Such a login is refused and nothing more is sent.
TEST_F(LoginTest, ALoginValueWithAControlByteIsRefused) {
  struct Row {
    const char* name;
    std::string token;
    std::string url;
    const char* logged;
  };
  const std::string url = https.baseUrl() + "/v1/AUTH_test";
  for (const Row& row : {Row{"token", "AUTH_tk\rX-Injected: 1", url, "the token of the login"},
                         Row{"url", kTestToken, url + "\rX-Injected: 1",
                             "the storage URL of the login"}}) {
    SCOPED_TRACE(row.name);
    const size_t before = https.requestCount();
    https.enqueue(HttpReply::raw("HTTP/1.1 200 OK\r\nX-Auth-Token: " + row.token +
                                 "\r\nX-Storage-Url: " + row.url +
                                 "\r\nContent-Length: 0\r\n\r\n"));
    https.setHandler([](const nimbtest::ReceivedRequest&) { return HttpReply::answer(204); });
    LogCapture log;
    CloudRoles api(&session.server);
    EXPECT_EQ(api.containers.checkCredential(), kAuth) << log.all();
    std::vector<std::string> names;
    api.containers.listContainers(names);
    EXPECT_TRUE(log.contains(row.logged, SEV_ERROR)) << log.all();
    EXPECT_TRUE(session.server.login().authToken.empty());
    // Logins only (the listing's own one included): nothing carries the
    // refused values.
    const auto requests = https.requests();
    for (size_t i = before; i < requests.size(); ++i) EXPECT_EQ(requests[i].path, "/auth/v1.0");
    EXPECT_EQ(requests.size(), before + 2);
  }
}

// The storage service may live on another host than the login: allowed over
// HTTPS, said in the log, and checked against the same CA bundle.
TEST_F(LoginTest, StorageOnAnotherTrustedHostIsUsedAndNamed) {
  TestHttpsServer storage;
  const std::string storageUrl = storage.localhostUrl() + "/v1/AUTH_test";
  https.enqueue(HttpReply::answer(200)
                    .header("X-Storage-Url", storageUrl)
                    .header("X-Auth-Token", kTestToken));
  storage.setHandler([](const nimbtest::ReceivedRequest&) { return HttpReply::answer(204); });
  LogCapture log;
  CloudRoles api(&session.server);
  ASSERT_EQ(api.containers.checkCredential(), 0);
  EXPECT_TRUE(log.contains("Storage URL names the host localhost, the authentication host is "
                           "127.0.0.1",
                           SEV_PROGRESS))
      << log.all();
  std::vector<std::string> names;
  EXPECT_EQ(api.containers.listContainers(names), 0);
  ASSERT_EQ(storage.requestCount(), 1u);
  EXPECT_EQ(storage.lastRequest().header("X-Auth-Token"), kTestToken);
}

TEST_F(LoginTest, StorageHostWithAForeignCertificateGetsNoRequest) {
  TestHttpsServer::Options options;
  options.dnsNames = {"elsewhere.invalid"};
  options.ipAddresses = {"127.0.0.2"};
  TestHttpsServer storage(options);
  https.enqueue(HttpReply::answer(200)
                    .header("X-Storage-Url", storage.localhostUrl() + "/v1/AUTH_test")
                    .header("X-Auth-Token", kTestToken));
  CloudRoles api(&session.server);
  ASSERT_EQ(api.containers.checkCredential(), 0);
  std::vector<std::string> names;
  EXPECT_NE(api.containers.listContainers(names), 0);
  EXPECT_EQ(storage.requestCount(), 0u);  // the handshake failed before any request
}

// A login answered by a redirect: the key is not sent on, the login fails.
TEST_F(LoginTest, RedirectedLoginSendsTheKeyNowhereElse) {
  TestHttpsServer other;
  PlainServer plain;
  for (const std::string& location :
       {other.localhostUrl() + "/auth/v1.0", plain.url("/auth/v1.0")}) {
    SCOPED_TRACE(location);
    https.reset();
    https.enqueue(HttpReply::answer(302).header("Location", location));
    LogCapture log;
    EXPECT_EQ(nimbtest::CloudRoles(&session.server).containers.checkCredential(), kAuth);
    EXPECT_TRUE(log.contains("Error checking credential, HTTP code 302", SEV_ERROR));
    EXPECT_EQ(https.requestCount(), 1u);
    EXPECT_TRUE(session.server.authToken().empty());
  }
  EXPECT_EQ(other.requestCount(), 0u);
  EXPECT_EQ(plain.hits(), 0);
}

// --- redirects of the other requests ---

// Each transfer kind meets a 302 towards a trusted HTTPS server and towards
// a plain one: the status comes back as it is and neither target is asked.
TEST(Redirect, NoTransferFollowsALocation) {
  nimbtest::SleepRecorder sleeps;
  TestHttpsServer https;
  TestHttpsServer other;
  PlainServer plain;
  TestSession session{https};
  for (const std::string& location :
       {other.localhostUrl() + "/v1/AUTH_test/c", plain.url("/v1/AUTH_test/c")}) {
    SCOPED_TRACE(location);
    https.setHandler([location](const nimbtest::ReceivedRequest&) {
      return HttpReply::answer(302, "moved").header("Location", location);
    });
    const std::vector<std::string> headers{std::string("X-Auth-Token: ") + kTestToken};
    const std::string url = https.baseUrl() + "/v1/AUTH_test/c";
    CurlClient client(&session.server);
    std::string body;
    int32_t status = 0;
    EXPECT_EQ(nimbtest::performOnce(client, nimbtest::getRequest(url, nullptr, headers), body, status), 0);
    EXPECT_EQ(status, 302);
    status = 0;
    EXPECT_EQ(nimbtest::performOnce(client, nimbtest::putRequest(url, headers, "data", 4), body, status), 0);
    EXPECT_EQ(status, 302);
    status = 0;
    auto ignore = +[](char*, size_t size, size_t count, void*) -> size_t { return size * count; };
    EXPECT_EQ(nimbtest::performOnce(client, nimbtest::headersRequest(url, headers, ignore, nullptr), body, status), 0);
    EXPECT_EQ(status, 302);
    status = 0;
    char buffer[16];
    nimbtest::performOnce(client, nimbtest::rangedRequest(url, headers, buffer, 0, sizeof buffer), body, status);
    EXPECT_EQ(status, 302);
  }
  EXPECT_EQ(https.requestCount(), 8u);
  EXPECT_EQ(other.requestCount(), 0u);
  EXPECT_EQ(plain.hits(), 0);
}

// The cloud layer reads a 302 as an answer it did not expect: a failure,
// never an empty success.
TEST(Redirect, ListingAnsweredByARedirectFails) {
  TestHttpsServer https;
  TestHttpsServer other;
  TestSession session{https};
  https.enqueue(HttpReply::answer(302).header("Location", other.localhostUrl() + "/v1/AUTH_x"));
  LogCapture log;
  std::vector<std::string> names;
  EXPECT_EQ(nimbtest::CloudRoles(&session.server).containers.listContainers(names), kSystem);
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(other.requestCount(), 0u);
  EXPECT_EQ(log.all().find(kTestToken), std::string::npos);
}

// Defence below the login check: even a URL handed straight to the client
// is refused unless it is HTTPS, and nothing is sent.
TEST(Scheme, ClientRefusesEveryUrlButHttps) {
  TestHttpsServer https;
  PlainServer plain;
  TestSession session{https};
  const std::vector<std::string> headers{std::string("X-Auth-Token: ") + kTestToken};
  // A file URL would be written by the upload if it were allowed.
  const std::string file =
      testing::TempDir() + "nimb-scheme-" + std::to_string(::getpid()) + ".txt";
  for (const std::string& url : {plain.url("/v1/AUTH_x"), "file://" + file}) {
    SCOPED_TRACE(url);
    CurlClient client(&session.server);
    std::string body;
    int32_t status = 0;
    EXPECT_EQ(nimbtest::performOnce(client, nimbtest::getRequest(url, nullptr, headers), body, status), kSystem);
    EXPECT_TRUE(body.empty());
    status = 0;
    EXPECT_EQ(nimbtest::performOnce(client, nimbtest::putRequest(url, headers, "data", 4), body, status), kSystem);
  }
  EXPECT_EQ(plain.hits(), 0);
  EXPECT_NE(::access(file.c_str(), F_OK), 0) << file;
}

}  // namespace
