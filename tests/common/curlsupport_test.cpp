// Proxy settings, libcurl start-up and the debug callback that hides secrets.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "common/CurlSupport.h"
#include "common/Log.h"
#include "tests/support/Capture.h"
#include "tests/support/ServeThread.h"

namespace {

using namespace Nimbulon::Common;

// Tests the proxy checks with tables of inputs and expected answers, then libcurl's start-up from
// several threads, then the hiding of secrets in three stages. Redaction is checked first as a
// plain text function, next through direct calls of the trace callback, and last in a real
// transfer where libcurl makes those calls. The trace tests create a LogCapture before anything is
// logged and read it afterwards.
TEST(CurlProxy, TypeNamesAreReadWithoutRegardToCase) {
  // Surrounding blanks are ignored. Text that names no known type, including the placeholder
  // default and "HTTPS", gives PROXY_NONE rather than an error.
  const struct {
    const char* text;
    CurlProxyType type;
  } cases[] = {
      {"NONE", PROXY_NONE},     {"HTTP", PROXY_HTTP},       {"http", PROXY_HTTP},
      {"Socks", PROXY_SOCKS},   {"SOCKS4", PROXY_SOCKS4},   {"socks5", PROXY_SOCKS5},
      {"SOCKS4A", PROXY_SOCKS4A}, {" HTTP ", PROXY_HTTP},   {"<your_proxy_type>", PROXY_NONE},
      {"", PROXY_NONE},         {"FTP", PROXY_NONE},        {"HTTPS", PROXY_NONE},
  };
  for (const auto& c : cases) EXPECT_EQ(CurlProxy::strToType(c.text), c.type) << c.text;
  // The position in this array is the numeric value of the type, 0 for NONE to 5 for SOCKS4A, so
  // reordering either side breaks the round trip below.
  const char* names[] = {"NONE", "HTTP", "SOCKS", "SOCKS4", "SOCKS5", "SOCKS4A"};
  for (uint32_t t = 0; t < 6; ++t) {
    EXPECT_STREQ(CurlProxy::typeToStr(t), names[t]);
    EXPECT_EQ(CurlProxy::strToType(CurlProxy::typeToStr(t)), static_cast<CurlProxyType>(t));
    EXPECT_TRUE(CurlProxy::isValidType(names[t]));
  }
  EXPECT_STREQ(CurlProxy::typeToStr(99), "NONE");
  // isValidType() is stricter than strToType(): the placeholder converts to PROXY_NONE but is not
  // a valid setting.
  EXPECT_FALSE(CurlProxy::isValidType("<your_proxy_type>"));
  EXPECT_FALSE(CurlProxy::isValidType(nullptr));
}

TEST(CurlProxy, AddressesThatLibcurlCouldReadAsMoreThanAHostAreRefused) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"10.0.0.1", true},
      {"255.255.255.255", true},
      {"256.1.1.1", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"01.2.3.4", false},
      {"::1", true},
      {"[::1]", true},
      {"2001:db8:0:0:0:0:0:1", true},
      {"::ffff:192.0.2.1", true},
      {"2001:db8::1::2", false},
      {"12345::1", false},
      {"[::1", false},
      {"proxy", true},
      {"proxy.example.com", true},
      {"proxy_1.corp", true},
      {"-proxy.example", false},
      {"proxy..example", false},
      {"<your_proxy_ip>", false},
      {"", false},
      {"http://proxy", false},
      {"user:pass@proxy", false},
      {"proxy:8080", false},
      {"proxy/path", false},
      {"proxy example", false},
      {"999.999.999.999", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CurlProxy::isValidIp(c.text), c.valid) << c.text;
  EXPECT_FALSE(CurlProxy::isValidIp(nullptr));
  // A DNS name has at most 253 characters. This one is also a single label, where the limit is 63.
  EXPECT_FALSE(CurlProxy::isValidIp(std::string(254, 'a').c_str()));
}

TEST(CurlProxy, ProxyIsValidWithoutTypeOrWithAddressAndPort) {
  // Without a proxy type the address and port do not count, so the placeholder defaults with port
  // 70000 form a valid setting. With a type both must be usable: port 65535 passes, while 0 and
  // 65536 fail.
  const struct {
    const char* type;
    const char* ip;
    uint64_t port;
    bool valid;
  } cases[] = {
      {"<your_proxy_type>", "<your_proxy_ip>", 70000, true},
      {"NONE", "", 0, true},
      {"HTTP", "10.0.0.1", 3128, true},
      {"socks5", "proxy.example.com", 1080, true},
      {"HTTP", "10.0.0.1", 70000, false},
      {"HTTP", "10.0.0.1", 0, false},
      {"HTTP", "10.0.0.1", 65535, true},
      {"HTTP", "10.0.0.1", 65536, false},
      {"HTTP", "<your_proxy_ip>", 3128, false},
      {"SOCKS4A", "", 1080, false},
  };
  for (const auto& c : cases) {
    // The std::string selects the check that takes the type as text; the call with 17u below uses
    // the numeric one.
    EXPECT_EQ(CurlProxy::isValidProxy(std::string(c.type), c.ip, c.port), c.valid)
        << c.type << " " << c.ip << " " << c.port;
  }
  // 17 is outside the known types 0 to 5. It is refused here, not treated as "no proxy", although
  // typeToStr() turns an unknown number into "NONE".
  EXPECT_FALSE(CurlProxy::isValidProxy(17u, "10.0.0.1", 3128));
  EXPECT_TRUE(CurlProxy::isValidPort64(1));
  EXPECT_FALSE(CurlProxy::isValidPort64(0));
}

TEST(CurlProxy, LibcurlTypes) {
  // PROXY_SOCKS and PROXY_SOCKS5 both map to CURLPROXY_SOCKS5, so the libcurl value cannot tell
  // which of the two was configured.
  const struct {
    uint32_t type;
    long libcurl;
    const char* name;
  } cases[] = {
      {PROXY_HTTP, CURLPROXY_HTTP, "CURLPROXY_HTTP"},
      {PROXY_SOCKS, CURLPROXY_SOCKS5, "CURLPROXY_SOCKS5"},
      {PROXY_SOCKS4, CURLPROXY_SOCKS4, "CURLPROXY_SOCKS4"},
      {PROXY_SOCKS5, CURLPROXY_SOCKS5, "CURLPROXY_SOCKS5"},
      {PROXY_SOCKS4A, CURLPROXY_SOCKS4A, "CURLPROXY_SOCKS4A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CurlProxy::toLibcurlType(c.type), c.libcurl) << c.type;
    EXPECT_STREQ(CurlProxy::libcurlTypeToStr(c.libcurl), c.name);
  }
  EXPECT_STREQ(CurlProxy::libcurlTypeToStr(12345), "CURLPROXY_UNKNOWN");
}

TEST(CurlSentry, InitialisesOnceForAllThreads) {
  std::vector<std::thread> threads;
  // Starts at -1 so that a slot nobody wrote cannot pass for success. Each thread writes only its
  // own element and the vector is never resized, so no lock is needed; the joins come before the
  // results are read.
  std::vector<int> results(8, -1);
  for (size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&results, i] { results[i] = CurlSentry::instance()->initialize(); });
  for (auto& t : threads) t.join();
  for (int r : results) EXPECT_EQ(r, 0);
  EXPECT_EQ(CurlSentry::instance(), CurlSentry::instance());
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct RedactCase {
  const char* name;
  const char* in;
  const char* out;
};

// GoogleTest finds this by argument type, so it must stay in the same namespace as RedactCase.
// Without it a parameter would be printed as raw bytes.
void PrintTo(const RedactCase& c, std::ostream* os) { *os << c.name; }

class Redaction : public ::testing::TestWithParam<RedactCase> {};

// Compares the whole text, so line ends, blanks after the colon and the spelling of header names
// must all survive.
TEST_P(Redaction, SecretHeaderValuesBecomeHiddenAndNothingElseChanges) {
  EXPECT_EQ(CurlDebug::redactHeaders(GetParam().in), GetParam().out);
}

// Names match in any case and from the start of a line: "X-Auth-Tokens-Seen" is hidden because it
// begins with X-Auth-, "My-X-Auth-Key" is kept. Only the value is replaced, so "x-StOrAgE-tOkEn:
// c" keeps its three blanks. A folded line shares the fate of the header it continues: hidden
// after X-Auth-Token, kept after Host.
INSTANTIATE_TEST_SUITE_P(
    Headers, Redaction,
    ::testing::Values(
        RedactCase{"AuthenticationRequest",
                   "GET /auth/v1.0 HTTP/1.1\r\nHost: auth.example:8080\r\nX-Auth-User: account\r\n"
                   "X-Auth-Key: s3cr3t-key\r\nAccept: */*\r\n\r\n",
                   "GET /auth/v1.0 HTTP/1.1\r\nHost: auth.example:8080\r\nX-Auth-User: *HIDDEN*\r\n"
                   "X-Auth-Key: *HIDDEN*\r\nAccept: */*\r\n\r\n"},
        RedactCase{"AuthenticationResponse",
                   "HTTP/1.1 204 No Content\r\nX-Storage-Url: https://store.example/v1/AUTH_a\r\n"
                   "X-Auth-Token: AUTH_tk123\r\nX-Storage-Token: AUTH_tk123\r\nContent-Length: 0\r\n",
                   "HTTP/1.1 204 No Content\r\nX-Storage-Url: https://store.example/v1/AUTH_a\r\n"
                   "X-Auth-Token: *HIDDEN*\r\nX-Storage-Token: *HIDDEN*\r\nContent-Length: 0\r\n"},
        RedactCase{"IdentityServiceTokenAnswer",
                   "HTTP/1.1 201 Created\r\nX-Subject-Token: gAAAAABk-fernet\r\n"
                   "x-subject-token: again\r\nContent-Type: application/json\r\n",
                   "HTTP/1.1 201 Created\r\nX-Subject-Token: *HIDDEN*\r\n"
                   "x-subject-token: *HIDDEN*\r\nContent-Type: application/json\r\n"},
        RedactCase{"NamesInAnyCase",
                   "x-auth-token: a\r\nX-AUTH-KEY:b\r\nx-StOrAgE-tOkEn:   c\r\n",
                   "x-auth-token: *HIDDEN*\r\nX-AUTH-KEY:*HIDDEN*\r\nx-StOrAgE-tOkEn:   *HIDDEN*\r\n"},
        RedactCase{"SingleLineWithoutLineEnd", "X-Auth-Token: abc", "X-Auth-Token: *HIDDEN*"},
        RedactCase{"BareLineFeeds", "X-Auth-Key: k\nHost: h\n", "X-Auth-Key: *HIDDEN*\nHost: h\n"},
        RedactCase{"FoldedContinuationOfASecret",
                   "X-Auth-Token: part1\r\n  part2\r\nHost: h\r\n  folded-host\r\n",
                   "X-Auth-Token: *HIDDEN*\r\n  *HIDDEN*\r\nHost: h\r\n  folded-host\r\n"},
        RedactCase{"OtherAuthorisationHeaders",
                   "Authorization: Basic dXNlcjpwYXNz\r\nProxy-Authorization: Basic eDp5\r\n",
                   "Authorization: *HIDDEN*\r\nProxy-Authorization: *HIDDEN*\r\n"},
        RedactCase{"EveryXAuthHeaderIsHiddenLookalikesAreKept",
                   "X-Auth-Tokens-Seen: 3\r\nX-Object-Meta-X-Auth-Key: m\r\nMy-X-Auth-Key: v\r\n",
                   "X-Auth-Tokens-Seen: *HIDDEN*\r\nX-Object-Meta-X-Auth-Key: m\r\nMy-X-Auth-Key: v\r\n"},
        // The trace log breaks lines at a lone CR too: what follows one is a
        // header line of its own.
        RedactCase{"SecretAfterALoneCarriageReturn",
                   "Host: h\rX-Auth-Token: AUTH_tk123\r\nAccept: x\r\r\n",
                   "Host: h\rX-Auth-Token: *HIDDEN*\r\nAccept: x\r\r\n"},
        RedactCase{"EmptyText", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CurlDebugTrace, HeadersAreLoggedRedactedAndBodiesOnlyAsSizes) {
  nimbtest::LogCapture capture;
  // Every secret in this test contains "SECRET", in headers and body alike, so one search of the
  // log covers them all.
  std::string out = "PUT /v1/AUTH_a/c/o HTTP/1.1\r\nX-Auth-Token: tok-SECRET\r\nContent-Length: 4\r\n\r\n";
  std::string in = "X-Storage-Token: tok-SECRET\r\n";
  std::string body = "body-SECRET";
  std::string text = "Connected to store.example\n";
  // The callback gets a pointer and a length, as libcurl would pass them, and must not rely on a
  // terminating zero.
  CurlDebug::trace(nullptr, CURLINFO_HEADER_OUT, &out[0], out.size(), nullptr);
  CurlDebug::trace(nullptr, CURLINFO_HEADER_IN, &in[0], in.size(), nullptr);
  // "body-SECRET" has 11 bytes, the number expected in the three size lines below.
  CurlDebug::trace(nullptr, CURLINFO_DATA_OUT, &body[0], body.size(), nullptr);
  CurlDebug::trace(nullptr, CURLINFO_DATA_IN, &body[0], body.size(), nullptr);
  CurlDebug::trace(nullptr, CURLINFO_SSL_DATA_IN, &body[0], body.size(), nullptr);
  CurlDebug::trace(nullptr, CURLINFO_TEXT, &text[0], text.size(), nullptr);
  std::string all = capture.all();
  EXPECT_EQ(all.find("SECRET"), std::string::npos) << all;
  // A header block is logged line by line, with ">" for sent and "<" for received lines.
  EXPECT_TRUE(capture.contains("> PUT /v1/AUTH_a/c/o HTTP/1.1"));
  EXPECT_TRUE(capture.contains("> X-Auth-Token: *HIDDEN*"));
  EXPECT_TRUE(capture.contains("> Content-Length: 4"));
  EXPECT_TRUE(capture.contains("< X-Storage-Token: *HIDDEN*"));
  EXPECT_TRUE(capture.contains("=> Send data, 11 bytes"));
  EXPECT_TRUE(capture.contains("<= Recv data, 11 bytes"));
  EXPECT_TRUE(capture.contains("<= Recv SSL data, 11 bytes"));
  EXPECT_TRUE(capture.contains("Connected to store.example"));
  for (const auto& line : capture.lines()) EXPECT_EQ(line.severity, SEV_PROGRESS);
}

// A real libcurl exchange with the callback installed, against a local
// server that answers like an authentication endpoint.
TEST(CurlDebugTrace, RealTransferNeverLogsTheKeyOrTheToken) {
  // Global start-up has to succeed before the first handle is created.
  ASSERT_EQ(CurlSentry::instance()->initialize(), 0);
  httplib::Server server;
  server.Get("/auth/v1.0", [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Storage-Url", "http://127.0.0.1/v1/AUTH_test");
    res.set_header("X-Auth-Token", "AUTH_tkTOKENVALUE");
    res.set_header("X-Storage-Token", "AUTH_tkTOKENVALUE");
    // The answer depends on the key that arrived, so "ok" in the body proves that redaction
    // changes the log and not the request.
    res.set_content(req.get_header_value("X-Auth-Key") == "KEYVALUE" ? "ok" : "no", "text/plain");
  });
  // Binding before the thread starts makes the port known for the URL, and a free port avoids
  // clashes with other programs.
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving = nimbtest::serveInBackground(server);

  nimbtest::LogCapture capture;
  CURL* curl = curl_easy_init();
  ASSERT_NE(curl, nullptr);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/auth/v1.0";
  std::string body;
  // libcurl does not copy this list, so it must live until the transfer is over. Each append
  // returns the list to use from then on.
  curl_slist* headers = curl_slist_append(nullptr, "X-Auth-User: test:tester");
  headers = curl_slist_append(headers, "X-Auth-Key: KEYVALUE");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // Keeps libcurl from using signals, which do not mix well with the server thread in this
  // process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // libcurl calls the debug function only when verbose output is on; without this the log would
  // stay empty.
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, &CurlDebug::trace);
  curl_easy_setopt(curl, CURLOPT_DEBUGDATA, nullptr);
  // The plus sign turns the lambda into a plain function pointer. curl_easy_setopt() takes
  // variable arguments and would not convert it by itself.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION,
                   +[](char* p, size_t s, size_t n, void* d) -> size_t {
                     static_cast<std::string*>(d)->append(p, s * n);
                     // Any other count than the bytes received makes libcurl abort the transfer
                     // with a write error.
                     return s * n;
                   });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // The server is stopped and its thread joined before the result is checked, because a failing
  // ASSERT leaves the test at once and a thread still joinable would end the program when
  // destroyed.
  server.stop();
  serving.join();

  ASSERT_EQ(rc, CURLE_OK);
  EXPECT_EQ(body, "ok") << "the key still reached the server";
  std::string all = capture.all();
  EXPECT_EQ(all.find("KEYVALUE"), std::string::npos) << all;
  EXPECT_EQ(all.find("TOKENVALUE"), std::string::npos) << all;
  // These lines show that the headers did reach the log, so the searches above cannot pass merely
  // because nothing was written.
  EXPECT_TRUE(capture.contains("> X-Auth-Key: *HIDDEN*")) << all;
  EXPECT_TRUE(capture.contains("< X-Auth-Token: *HIDDEN*")) << all;
  EXPECT_TRUE(capture.contains("< X-Storage-Url: http://127.0.0.1/v1/AUTH_test")) << all;
  EXPECT_TRUE(capture.contains("<= Recv data, 2 bytes")) << all;
}

}  // namespace
