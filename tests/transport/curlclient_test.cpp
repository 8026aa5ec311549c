// CurlClient: the four transfers on the wire, the session's connection
// settings, the escaping rule and the mapping of libcurl results.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "records/Codes.h"
#include "tests/support/Capture.h"
#include "tests/support/TestCa.h"
#include "tests/support/TestHttpsServer.h"
#include "tests/support/TimeScale.h"
#include "transport/CurlClient.h"
#include "tests/transport/TransportTestSupport.h"

namespace {

using namespace Nimbulon::Codes;

using Nimbulon::CurlClient;
using nimbtest::HttpReply;
using nimbtest::TestHttpsServer;
using nimbtest::TestSession;


// The text is a std::string, not a C string, because one case holds a NUL byte in its middle. The
// name serves twice: as the suffix of the test's name and as the text printed on a failure.
struct EscapeCase {
  const char* name;
  std::string text;
  std::string escaped;
};

// GoogleTest finds this overload through the argument's type; without it a failure would show the
// struct as a dump of its raw bytes.
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class EscapeTest : public testing::TestWithParam<EscapeCase> {};

// The rule is stricter than curl_easy_escape, which leaves the marks - . _ ~ as they are; here
// "a-b" has to become "a%2Db".
TEST_P(EscapeTest, EncodesEveryByteButLettersAndDigits) {
  EXPECT_EQ(CurlClient::percentEncode(GetParam().text), GetParam().escaped);
}

// The cases show that encoding goes byte by byte with upper-case hex digits: the two bytes C3 A9
// of one UTF-8 letter become "%C3%A9". The control-byte case passes its length, 5, since a string
// built from the literal alone would end at the NUL after "a". The lambda turns each name into
// part of a test name, so names must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, EscapeTest,
    testing::Values(
        EscapeCase{"BlankAndSlash", "a b/c", "a%20b%2Fc"},
        EscapeCase{"Empty", "", ""},
        EscapeCase{"ObjectName", "img/5", "img%2F5"},
        EscapeCase{"UnreservedMarksToo", "a-b.c_d~e", "a%2Db%2Ec%5Fd%7Ee"},
        EscapeCase{"LettersAndDigitsStay", "AZaz09", "AZaz09"},
        EscapeCase{"UpperCaseHex", "\xC3\xA9?&=#%+", "%C3%A9%3F%26%3D%23%25%2B"},
        EscapeCase{"ControlBytesAndNul", std::string("a\0b\r\n", 5), "a%00b%0D%0A"}),
    [](const testing::TestParamInfo<EscapeCase>& info) { return info.param.name; });

// No server is started and no transfer runs; the file name only fills the session's CA file
// argument.
TEST(CurlClientEscape, MemberEscapeUsesTheSameRuleWithoutAHandle) {
  TestSession session("unused.pem");
  CurlClient client(&session.server);
  EXPECT_EQ(client.escape("my-container.v2"), "my%2Dcontainer%2Ev2");
}

// One libcurl result and the host code it has to become.
struct CodeCase {
  CURLcode code;
  int expected;
};

// Three groups: failures of the connection or the exchange become kNetwork, the time-out alone
// becomes kAborted, and the rest become kSystem. The two TLS results part ways: a failed handshake
// counts as network trouble, a certificate that does not verify as a system error.
TEST(CurlClientCodes, MapsLibcurlResultsToHostCodes) {
  const CodeCase cases[] = {
      {CURLE_OK, 0},
      {CURLE_COULDNT_RESOLVE_HOST, kNetwork},
      {CURLE_COULDNT_CONNECT, kNetwork},
      {CURLE_PARTIAL_FILE, kNetwork},
      {CURLE_SSL_CONNECT_ERROR, kNetwork},
      {CURLE_GOT_NOTHING, kNetwork},
      {CURLE_SEND_ERROR, kNetwork},
      {CURLE_RECV_ERROR, kNetwork},
      {CURLE_AGAIN, kNetwork},
      {CURLE_OPERATION_TIMEDOUT, kAborted},
      {CURLE_UNSUPPORTED_PROTOCOL, kSystem},
      {CURLE_WRITE_ERROR, kSystem},
      {CURLE_PEER_FAILED_VERIFICATION, kSystem},
      {CURLE_URL_MALFORMAT, kSystem},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CurlClient::mapCurlCode(c.code), c.expected) << "libcurl code " << c.code;
  }
}

// GoogleTest builds a new fixture for each test, so a test starts with its own server, its own
// session and counts of zero. The session is made from the server and must stay declared after it:
// members are built in this order and destroyed in reverse.
class CurlClientWire : public testing::Test {
 protected:
  TestHttpsServer https;
  TestSession session{https};
  std::string url(const std::string& path) { return https.baseUrl() + path; }
};

TEST_F(CurlClientWire, GetSendsGetOrTheCustomMethodWithoutBody) {
  struct Case {
    const char* customMethod;
    // An empty custom method has to act like a null one, or the request line would carry no method
    // at all.
    const char* method;
  } cases[] = {{nullptr, "GET"}, {"", "GET"}, {"DELETE", "DELETE"}};
  for (const auto& c : cases) {
    // Without the reset the count checked below would grow with each pass instead of being 1.
    https.reset();
    https.enqueue(HttpReply::answer(200, "hello"));
    CurlClient client(&session.server);
    std::string body;
    int32_t status = 0;
    ASSERT_EQ(nimbtest::performOnce(client, nimbtest::getRequest(url("/x"), c.customMethod, {}), body, status), 0);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, "hello");
    ASSERT_EQ(https.requestCount(), 1u);
    const auto request = https.lastRequest();
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.target, "/x");
    EXPECT_TRUE(request.body.empty());
  }
}

// The length decides what is sent, not the end of the string: 7 of the 13 bytes of "payload-bytes"
// give "payload". A length of 0 sends an empty body, whether the pointer is null or not.
TEST_F(CurlClientWire, PutSendsExactlyTheDataAndReadsTheStatus) {
  struct Case {
    const char* name;
    const char* data;
    uint64_t length;
    std::string expectedBody;
  } cases[] = {{"WithData", "payload-bytes", 7, "payload"},
               {"NullData", nullptr, 0, ""},
               {"ZeroLength", "ignored", 0, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    https.reset();
    https.enqueue(HttpReply::answer(201, "created"));
    CurlClient client(&session.server);
    std::string body;
    int32_t status = 0;
    ASSERT_EQ(nimbtest::performOnce(client, nimbtest::putRequest(url("/o"), {}, c.data, c.length), body, status), 0);
    EXPECT_EQ(status, 201);
    EXPECT_EQ(body, "created");
    const auto request = https.lastRequest();
    EXPECT_EQ(request.method, "PUT");
    EXPECT_EQ(request.body, c.expectedBody);
  }
}

// libcurl's default read callback takes upload data from stdin, so a PUT that sets no source of
// its own could send whatever waits there, or block on a terminal. The test puts a pipe with known
// text in the place of descriptor 0 and checks that none of it arrives.
TEST_F(CurlClientWire, PutWithoutDataNeverReadsStandardInput) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const char text[] = "text waiting on standard input";
  // The text is far smaller than a pipe's buffer, so the write returns although nobody is reading
  // yet.
  ASSERT_EQ(write(pipeFds[1], text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
  // With the only write end closed, a client that did read stdin would get the text and then end
  // of file; the test would fail instead of hanging.
  close(pipeFds[1]);
  // Descriptor 0 belongs to the whole process, so the original is kept for putting back.
  const int savedStdin = dup(0);
  dup2(pipeFds[0], 0);
  close(pipeFds[0]);

  CurlClient client(&session.server);
  std::string body;
  int32_t status = 0;
  const int result = nimbtest::performOnce(client, nimbtest::putRequest(url("/c"), {}, nullptr, 0), body, status);
  // Stdin is restored before the first assertion on the result: a failing ASSERT leaves the
  // function at once and would leave later tests reading from the pipe.
  dup2(savedStdin, 0);
  close(savedStdin);

  ASSERT_EQ(result, 0);
  EXPECT_EQ(https.lastRequest().body, "");
}

// A header callback in libcurl's form. The line is not NUL-terminated, so its length has to come
// from size * count; returning any other number makes libcurl abort the transfer with a write
// error.
size_t collectHeader(char* line, size_t size, size_t count, void* userData) {
  static_cast<std::vector<std::string>*>(userData)->emplace_back(line, size * count);
  return size * count;
}

TEST_F(CurlClientWire, GetWithHeadersHandsEveryHeaderLineToTheCallback) {
  https.enqueue(HttpReply::answer(200, "listing").header("X-Container-Meta-A", "1"));
  CurlClient client(&session.server);
  std::vector<std::string> lines;
  std::string body;
  int32_t status = 0;
  ASSERT_EQ(nimbtest::performOnce(client, nimbtest::headersRequest(url("/c"), {}, &collectHeader, &lines), body, status), 0);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "listing");
  ASSERT_FALSE(lines.empty());
  // The callback also gets the status line, as the first line, and the blank line that closes the
  // header block, as the last. Lines keep their CRLF, which is why the comparisons below include
  // it.
  EXPECT_EQ(lines.front().rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_EQ(lines.back(), "\r\n");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "X-Container-Meta-A: 1\r\n"), lines.end());
  EXPECT_EQ(https.lastRequest().method, "GET");
}

// The server answers with all ten bytes whatever range was asked for. A buffer of 10 takes them
// all; a buffer of 4 keeps "0123", counts 4 received, and the transfer then fails with kSystem.
TEST_F(CurlClientWire, DownloadFillsTheBufferAndRefusesMoreThanItHolds) {
  struct Case {
    const char* name;
    size_t bufferLength;
    int expected;
    uint64_t received;
  } cases[] = {{"FitsExactly", 10, 0, 10}, {"TooSmall", 4, kSystem, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    https.enqueue(HttpReply::answer(200, "0123456789"));
    CurlClient client(&session.server);
    std::vector<char> buffer(c.bufferLength, '#');
    std::string body;
    int32_t status = 0;
    uint64_t received = 0;
    EXPECT_EQ(nimbtest::performOnce(client, nimbtest::rangedRequest(url("/o"), {}, buffer.data(), 0, buffer.size()), body, status, &received),
              c.expected);
    EXPECT_EQ(received, c.received);
    // The second argument is a count, so the expected text is the first bufferLength digits:
    // "0123" for the small buffer.
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), std::string("0123456789", c.bufferLength));
    if (c.expected != 0) {
      // A write callback that accepts fewer bytes than it was handed makes libcurl stop with this
      // result.
      EXPECT_EQ(client.lastCurlCode(), CURLE_WRITE_ERROR);
    }
  }
}

TEST_F(CurlClientWire, DownloadKeepsAnErrorAnswerOutOfTheBuffer) {
  https.enqueue(HttpReply::answer(404, "<html><h1>Not Found</h1></html>"));
  CurlClient client(&session.server);
  std::vector<char> buffer(4, '#');
  std::string body;
  int32_t status = 0;
  // Starts at a value that is not 0, so the check below proves that the count is written even when
  // nothing reaches the buffer.
  uint64_t received = 99;
  ASSERT_EQ(nimbtest::performOnce(client, nimbtest::rangedRequest(url("/o"), {}, buffer.data(), 0, buffer.size()), body, status, &received),
            0);
  EXPECT_EQ(status, 404);
  EXPECT_EQ(body, "<html><h1>Not Found</h1></html>");
  EXPECT_EQ(received, 0u);
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "####");
}

TEST_F(CurlClientWire, FailuresMapToHostCodes) {
  // Ends the stalled case after a fraction of a second; the guard lasts until the end of the test
  // and so covers all three cases.
  const nimbtest::ScopedTransferTimeoutMillis timeout(nimbtest::scaledMillis(200));
  struct Case {
    const char* name;
    std::string url;
    bool stall;
    int expected;
    CURLcode curlCode;
  } cases[] = {
      {"TimeOut", url("/slow"), true, kAborted, CURLE_OPERATION_TIMEDOUT},
      {"Refused", "https://127.0.0.1:" + std::to_string(nimbtest::unusedPort()) + "/x", false,
       kNetwork, CURLE_COULDNT_CONNECT},
      {"UnsupportedProtocol", "nimbx://127.0.0.1/x", false, kSystem, CURLE_UNSUPPORTED_PROTOCOL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stall) https.enqueue(HttpReply::stall());
    nimbtest::LogCapture log;
    CurlClient client(&session.server);
    std::string body;
    // Starts at -1 so that the 0 expected below shows the status being set although no answer
    // came.
    int32_t status = -1;
    EXPECT_EQ(nimbtest::performOnce(client, nimbtest::getRequest(c.url, nullptr, {}), body, status), c.expected);
    EXPECT_EQ(client.lastCurlCode(), c.curlCode);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(log.contains("Error returned from libcurl: ", 4));
    // The line also carries libcurl's number for the result, for example "(28)" for the time-out.
    EXPECT_TRUE(log.contains("(" + std::to_string(c.curlCode) + ")", 4));
  }
}

// Values from 1 to 60 stay as they are, larger ones are cut to 60, and 0 also gives 60. The
// largest uint64_t guards the order of the steps: narrowed to long before being limited, it would
// turn into -1.
TEST(CurlClientStall, StallTimeIsTheConnectTimeOutUpToAMinute) {
  const std::pair<uint64_t, long> cases[] = {{1, 1},   {10, 10},  {30, 30},
                                              {60, 60}, {61, 60},  {300, 60},
                                              {0, 60},  {UINT64_MAX, 60}};
  for (const auto& [connectTimeout, stall] : cases)
    EXPECT_EQ(CurlClient::stallSeconds(connectTimeout), stall) << connectTimeout;
}

// A transfer that moves no byte for the connect time-out (1 s here) ends as a
// time-out long before the transfer time-out (60 s) would end it; libcurl's
// own text tells which of the two fired. (libcurl measures the speed over a
// window of a few seconds, so the bytes of the request itself delay the
// verdict by that much.)
TEST_F(CurlClientWire, StalledTransferIsATimeOutAfterTheConnectTimeOut) {
  session.server.settings.connectTimeout = 1;
  session.server.settings.transferTimeout = 60;
  https.enqueue(HttpReply::stall());
  nimbtest::LogCapture log;
  CurlClient client(&session.server);
  std::string body;
  int32_t status = -1;
  EXPECT_EQ(nimbtest::performOnce(client, nimbtest::getRequest(url("/stalled"), nullptr, {}), body, status), kAborted);
  // Both kinds of time-out end with this same result, so the code alone cannot tell them apart;
  // the log text has to.
  EXPECT_EQ(client.lastCurlCode(), CURLE_OPERATION_TIMEDOUT);
  EXPECT_TRUE(log.contains("Operation too slow", 4)) << log.all();
  EXPECT_FALSE(log.contains("Operation timed out", 4)) << log.all();
}

TEST_F(CurlClientWire, OffersTheModernSuitesFirstAndNo3DesBelowTls13) {
  // Forward-secret AEAD suites first, the old CBC suites after them for old
  // stores, in this order and nothing else.
  const std::vector<std::string> configured = {
      "ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256",
      "ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-RSA-AES256-GCM-SHA384",
      "ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-RSA-CHACHA20-POLY1305",
      "DHE-RSA-AES256-SHA",            "DHE-DSS-AES256-SHA",
      "AES256-SHA"};
  CurlClient client(&session.server);
  std::string body;
  int32_t status = 0;
  ASSERT_EQ(nimbtest::performOnce(client, nimbtest::getRequest(url("/x"), nullptr, {}), body, status), 0);
  const auto request = https.lastRequest();
  // TLS 1.3 suites are OpenSSL's own, whatever the list says.
  EXPECT_EQ(request.tlsVersion, "TLSv1.3");
  std::vector<std::string> below13;
  for (const auto& cipher : request.offeredCiphers) {
    // OpenSSL names its TLS 1.3 suites with the prefix "TLS_", and the older ones without it.
    if (cipher.rfind("TLS_", 0) == 0) continue;
    // DES-CBC3 is how OpenSSL spells 3DES in its suite names.
    EXPECT_EQ(cipher.find("DES-CBC3"), std::string::npos) << cipher;
    below13.push_back(cipher);
  }
  // A distribution's OpenSSL may lack an old suite (Debian's security
  // updates dropped the DHE-*-AES256-SHA pair); it is then never offered,
  // and the rest keep their order. The forward-secret AEAD suites must all
  // be there.
  std::vector<std::string> offerable;
  for (const auto& suite : configured) {
    if (TestHttpsServer::knowsTls12Suite(suite)) offerable.push_back(suite);
  }
  // The slice below takes six elements, so a shorter list has to stop the test here; going past
  // its end would be undefined behaviour.
  ASSERT_GE(offerable.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(offerable.begin(), offerable.begin() + 6),
            std::vector<std::string>(configured.begin(), configured.begin() + 6));
  // Comparing whole vectors checks order and completeness together: nine suites where OpenSSL
  // knows them all, seven where the DHE pair is gone.
  EXPECT_EQ(below13, offerable);
}

// Each case breaks one half of the verification and keeps the other intact: the first has the
// right host name but a CA that did not sign the certificate, the second the right CA but a
// certificate for another name.
TEST(CurlClientTls, RefusesAServerItCannotVerify) {
  TestHttpsServer otherName(TestHttpsServer::Options{{"elsewhere.invalid"}, {}});
  TestHttpsServer trusted;
  struct Case {
    const char* name;
    // A reference, so the cases use the two servers above, which have to outlive them.
    TestHttpsServer& server;
    std::string caFile;
  } cases[] = {
      {"UnknownCa", trusted, nimbtest::TestCa::unrelated().caFile()},
      {"OtherHostName", otherName, otherName.caFile()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestSession session(c.caFile);
    CurlClient client(&session.server);
    std::string body;
    int32_t status = 0;
    EXPECT_EQ(nimbtest::performOnce(client, nimbtest::getRequest(c.server.baseUrl() + "/x", nullptr, {}), body, status), kSystem);
    EXPECT_EQ(client.lastCurlCode(), CURLE_PEER_FAILED_VERIFICATION);
    // The handshake fails before any HTTP is sent, so the server must not have seen a request.
    EXPECT_EQ(c.server.requestCount(), 0u);
  }
}

// The setting is read without regard to case, and "ANY", an empty value or an unknown word leaves
// both families open, so the server is still reached.
TEST_F(CurlClientWire, IpProtocolSettingChoosesTheAddressFamily) {
  // The server listens on 127.0.0.1 only, so IPv6 alone cannot reach it.
  struct Case {
    const char* setting;
    int expected;
  } cases[] = {{"IPV4", 0}, {"ipv4", 0}, {"ipv6", kNetwork}, {"IPV6", kNetwork},
               {"ANY", 0},  {"", 0},     {"bogus", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    TestSession fresh(https);  // no kept-alive connection to fall back on
    fresh.server.settings.ipProtocol = c.setting;
    CurlClient client(&fresh.server);
    std::string body;
    int32_t status = 0;
    EXPECT_EQ(nimbtest::performOnce(client, nimbtest::getRequest(https.localhostUrl() + "/x", nullptr, {}), body, status), c.expected);
  }
}

// Address, port and type are all needed. The first three cases each lack one of them, and the
// request then goes straight to the server and succeeds.
TEST_F(CurlClientWire, ProxyIsSetOnlyWithAnAddressAndAPort) {
  // Nothing listens on this port, so a proxy that is really used shows itself as a failed
  // connection.
  const int deadPort = nimbtest::unusedPort();
  struct Case {
    const char* name;
    uint32_t type;
    std::string address;
    uint32_t port;
    uint32_t tunnel;
    int expected;  // a proxy that is used is a dead one: the connection fails
    bool logsProxy;
    bool logsTunnel;
  } cases[] = {
      {"NoAddress", 1, "", static_cast<uint32_t>(deadPort), 0, 0, false, false},
      {"NoPort", 1, "127.0.0.1", 0, 0, 0, false, false},
      {"NoType", 0, "127.0.0.1", static_cast<uint32_t>(deadPort), 0, 0, false, false},
      {"Http", 1, "127.0.0.1", static_cast<uint32_t>(deadPort), 0, kNetwork, true, false},
      {"HttpTunnel", 1, "127.0.0.1", static_cast<uint32_t>(deadPort), 1, kNetwork, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestSession fresh(https);
    fresh.server.settings.proxyType = c.type;
    fresh.server.settings.proxyIp = c.address;
    fresh.server.settings.proxyPort = c.port;
    const nimbtest::ScopedProxyTunnel tunnel(c.tunnel != 0);
    nimbtest::LogCapture log;
    CurlClient client(&fresh.server);
    std::string body;
    int32_t status = 0;
    EXPECT_EQ(nimbtest::performOnce(client, nimbtest::getRequest(url("/x"), nullptr, {}), body, status), c.expected);
    // The number in the line is libcurl's own constant, where an HTTP proxy is 0, not the
    // setting's value, where it is 1.
    const std::string proxyLine = "Setting proxy ip: 127.0.0.1; port = " + std::to_string(c.port) +
                                  "; proxy type: CURLPROXY_HTTP(0)";
    EXPECT_EQ(log.contains(proxyLine, 3), c.logsProxy) << log.all();
    EXPECT_EQ(log.contains("Setting HTTP Tunneling", 3), c.logsTunnel);
  }
}

TEST_F(CurlClientWire, CurlLoggingInstallsTheTraceOnlyWhenOn) {
  for (const uint32_t logCurl : {0u, 1u}) {
    SCOPED_TRACE(logCurl);
    TestSession fresh(https);
    fresh.server.settings.logCurl = logCurl == 1;
    nimbtest::LogCapture log;
    CurlClient client(&fresh.server);
    std::string body;
    int32_t status = 0;
    ASSERT_EQ(nimbtest::performOnce(client, nimbtest::getRequest(url("/x"), nullptr, {}), body, status), 0);
    // Only libcurl's trace shows the request line it sent.
    EXPECT_EQ(log.contains("GET /x HTTP/1.1"), logCurl == 1) << log.all();
  }
}

TEST_F(CurlClientWire, EveryTransferStartsFromTheDefaults) {
  // A DELETE leaves nothing behind on the kept handle: the next get is a GET,
  // the next put uploads only its own data.
  CurlClient client(&session.server);
  std::string body;
  int32_t status = 0;
  ASSERT_EQ(nimbtest::performOnce(client, nimbtest::getRequest(url("/a"), "DELETE", {}), body, status), 0);
  ASSERT_EQ(nimbtest::performOnce(client, nimbtest::putRequest(url("/b"), {}, "xyz", 3), body, status), 0);
  ASSERT_EQ(nimbtest::performOnce(client, nimbtest::getRequest(url("/c"), nullptr, {}), body, status), 0);
  const auto requests = https.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "DELETE");
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[1].body, "xyz");
  EXPECT_EQ(requests[2].method, "GET");
  EXPECT_EQ(requests[2].body, "");
  // A single connection shows that the transfers really shared what was kept, so the clean
  // requests above are not owed to a fresh start.
  EXPECT_EQ(https.connectionCount(), 1u);
}

}  // namespace
