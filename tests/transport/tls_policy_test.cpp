// The client's TLS policy against servers restricted the way real stores
// are: modern ones that speak only TLS 1.2 with ECDHE and AEAD suites or only
// TLS 1.3, old ones with CBC suites, and ones the client must refuse (old
// protocol versions, broken suites, certificates it cannot trust).
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "records/Codes.h"
#include "tests/support/Capture.h"
#include "tests/support/TestCa.h"
#include "tests/support/TestHttpsServer.h"
#include "transport/CurlClient.h"
#include "tests/transport/TransportTestSupport.h"

namespace {

using namespace Nimbulon::Codes;

using Nimbulon::CurlClient;
using nimbtest::LogCapture;
using nimbtest::TestHttpsServer;
using nimbtest::TestSession;

constexpr int kError = 4;  // log severity of failures

// One GET through the plug-in's client; the code it returns.
int getThroughClient(const TestHttpsServer& server, CURLcode* curlCode = nullptr) {
  TestSession session(server);
  CurlClient client(&session.server);
  std::string body;
  int32_t status = 0;
  const int code = nimbtest::performOnce(client, nimbtest::getRequest(server.baseUrl() + "/x", nullptr, {}), body, status);
  if (curlCode != nullptr) *curlCode = client.lastCurlCode();
  return code;
}

// A bare libcurl GET that allows old protocols and suites (security level 0),
// trusting the server's CA: proves that a restricted server really serves
// what a test claims it serves, so the plug-in's refusal is its own.
CURLcode permissiveGet(const TestHttpsServer& server) {
  CURL* handle = curl_easy_init();
  curl_easy_setopt(handle, CURLOPT_URL, (server.baseUrl() + "/x").c_str());
  curl_easy_setopt(handle, CURLOPT_CAINFO, server.caFile().c_str());
  curl_easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1));
  curl_easy_setopt(handle, CURLOPT_SSL_CIPHER_LIST, "ALL:@SECLEVEL=0");
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION,
                   +[](char*, size_t size, size_t count, void*) { return size * count; });
  const CURLcode code = curl_easy_perform(handle);
  curl_easy_cleanup(handle);
  return code;
}

TestHttpsServer::Options restricted(int minVersion, int maxVersion, std::string ciphers,
                                    int securityLevel = -1) {
  TestHttpsServer::Options options;
  options.minTlsVersion = minVersion;
  options.maxTlsVersion = maxVersion;
  options.tls12Ciphers = std::move(ciphers);
  options.securityLevel = securityLevel;
  return options;
}

struct ReachCase {
  const char* name;
  TestHttpsServer::Options server;
  const char* version;  // negotiated
};

void PrintTo(const ReachCase& c, std::ostream* os) { *os << c.name; }

class TlsReach : public testing::TestWithParam<ReachCase> {};

TEST_P(TlsReach, ConnectsAtTheServersOnlyVersionAndSuite) {
  if (!TestHttpsServer::knowsTls12Suite(GetParam().server.tls12Ciphers)) {
    GTEST_SKIP() << "this OpenSSL offers no " << GetParam().server.tls12Ciphers << " at all";
  }
  TestHttpsServer server(GetParam().server);
  LogCapture log;
  EXPECT_EQ(getThroughClient(server), 0) << log.all();
  ASSERT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(server.lastRequest().tlsVersion, GetParam().version);
}

// The old suites use SHA-1 only as their record MAC (HMAC-SHA1), which
// OpenSSL 3 still allows at its default security level; what level 1 and up
// forbid are SHA-1 signatures, and the test server's certificate chain signs
// with SHA-256. So they stay reachable without lowering any level.
INSTANTIATE_TEST_SUITE_P(
    Servers, TlsReach,
    testing::Values(
        ReachCase{"Tls12EcdheRsaAes128Gcm",
                  restricted(TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256"),
                  "TLSv1.2"},
        ReachCase{"Tls12EcdheRsaAes256Gcm",
                  restricted(TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-RSA-AES256-GCM-SHA384"),
                  "TLSv1.2"},
        ReachCase{"Tls12EcdheRsaChaCha20",
                  restricted(TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305"),
                  "TLSv1.2"},
        ReachCase{"Tls13Only", restricted(TLS1_3_VERSION, TLS1_3_VERSION, ""), "TLSv1.3"},
        ReachCase{"Tls12OldAes256Sha",
                  restricted(TLS1_2_VERSION, TLS1_2_VERSION, "AES256-SHA"), "TLSv1.2"},
        ReachCase{"Tls12OldDheRsaAes256Sha",
                  restricted(TLS1_2_VERSION, TLS1_2_VERSION, "DHE-RSA-AES256-SHA"),
                  "TLSv1.2"}),
    [](const testing::TestParamInfo<ReachCase>& info) { return info.param.name; });

struct RefuseCase {
  const char* name;
  TestHttpsServer::Options server;
  const char* cause;  // in the detail line
};

void PrintTo(const RefuseCase& c, std::ostream* os) { *os << c.name; }

class TlsRefusal : public testing::TestWithParam<RefuseCase> {};

TEST_P(TlsRefusal, RefusesAServerWithoutTls12OrASoundSuite) {
  std::unique_ptr<TestHttpsServer> server;
  try {
    server = std::make_unique<TestHttpsServer>(GetParam().server);
  } catch (const std::runtime_error& e) {
    GTEST_SKIP() << "this OpenSSL cannot serve the case at all: " << e.what();
  }
  ASSERT_EQ(permissiveGet(*server), CURLE_OK) << "the server does not serve what it claims";
  server->reset();

  LogCapture log;
  CURLcode curlCode = CURLE_OK;
  const int code = getThroughClient(*server, &curlCode);
  EXPECT_TRUE(code == kNetwork || code == kSystem) << code;
  EXPECT_EQ(server->requestCount(), 0u);
  EXPECT_TRUE(log.contains("Error returned from libcurl: ", kError)) << log.all();
  // libcurl's detail carries the server's alert, which names the cause.
  EXPECT_TRUE(log.contains("libcurl detail: ", kError)) << log.all();
  EXPECT_TRUE(log.contains(GetParam().cause, kError)) << log.all();
}

// Level 0 on the server alone: OpenSSL's default refuses to serve TLS 1.1
// at all, which would make the refusal the server's.
// OpenSSL 3 builds without weak ciphers (Debian's among them) do not know
// DES-CBC3-SHA at all, on either side: that row is skipped there, and the
// absence of every 3DES suite from the client's offer is pinned by
// OffersTheModernSuitesFirstAndNo3Des.
INSTANTIATE_TEST_SUITE_P(
    Servers, TlsRefusal,
    testing::Values(
        RefuseCase{"Tls11Only", restricted(TLS1_1_VERSION, TLS1_1_VERSION, "ALL", 0),
                   "alert protocol version"},
        RefuseCase{"Tls12Only3Des",
                   restricted(TLS1_2_VERSION, TLS1_2_VERSION, "DES-CBC3-SHA", 0),
                   "alert handshake failure"}),
    [](const testing::TestParamInfo<RefuseCase>& info) { return info.param.name; });

TEST(TlsPolicy, OffersOnlyTls12AndTls13) {
  // Level 0 on the server: it would accept anything down to TLS 1.0, so
  // what is recorded is the client's own offer.
  TestHttpsServer server(restricted(0, 0, "", 0));
  ASSERT_EQ(getThroughClient(server), 0);
  const auto request = server.lastRequest();
  EXPECT_EQ(request.offeredVersions, (std::vector<std::string>{"TLSv1.3", "TLSv1.2"}));
  EXPECT_EQ(request.tlsVersion, "TLSv1.3");
}

struct CertificateCase {
  const char* name;
  TestHttpsServer::Options server;
  const char* cause;  // what libcurl's detail line must name
};

void PrintTo(const CertificateCase& c, std::ostream* os) { *os << c.name; }

TestHttpsServer::Options certificate(std::vector<std::string> dnsNames,
                                     std::vector<std::string> ipAddresses,
                                     const nimbtest::TestCa* issuer,
                                     nimbtest::Validity validity) {
  TestHttpsServer::Options options;
  options.dnsNames = std::move(dnsNames);
  options.ipAddresses = std::move(ipAddresses);
  options.issuer = issuer;
  options.validity = validity;
  return options;
}

class TlsCertificate : public testing::TestWithParam<CertificateCase> {};

TEST_P(TlsCertificate, RefusesAndNamesTheCause) {
  TestHttpsServer server(GetParam().server);
  LogCapture log;
  CURLcode curlCode = CURLE_OK;
  EXPECT_EQ(getThroughClient(server, &curlCode), kSystem);
  EXPECT_EQ(curlCode, CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_EQ(server.requestCount(), 0u);
  EXPECT_TRUE(log.contains(std::string("libcurl detail: ") + GetParam().cause, kError))
      << log.all();
  // The token of the session never reaches the log, not even in a refusal.
  EXPECT_EQ(log.all().find(nimbtest::kTestToken), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, TlsCertificate,
    testing::Values(
        CertificateCase{"OtherHostName",
                        certificate({"elsewhere.invalid"}, {}, nullptr, nimbtest::Validity()),
                        "SSL: no alternative certificate subject name matches target host name"},
        CertificateCase{"Expired",
                        certificate({"localhost"}, {"127.0.0.1"}, nullptr,
                                    nimbtest::Validity::expired()),
                        "SSL certificate problem: certificate has expired"},
        CertificateCase{"UnrelatedCa",
                        certificate({"localhost"}, {"127.0.0.1"}, &nimbtest::TestCa::unrelated(),
                                    nimbtest::Validity()),
                        "SSL certificate problem: unable to get local issuer certificate"}),
    [](const testing::TestParamInfo<CertificateCase>& info) { return info.param.name; });

}  // namespace
