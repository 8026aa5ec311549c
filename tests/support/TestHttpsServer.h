// TestHttpsServer: a scriptable HTTPS server inside the test process, for
// what a real store cannot be made to do (exact statuses and headers,
// dropped connections, stalls) and for wire-level checks of what a client
// sent.
//
// It listens on 127.0.0.1 on an ephemeral port with a certificate for
// "localhost" and 127.0.0.1 signed by TestCa::shared(). TLS is terminated by
// the server's own accept loop (OpenSSL), which records the plain request
// bytes and hands them to a cpp-httplib server behind it; so requests are
// parsed by cpp-httplib, while the header lines are reported exactly in the
// order and spelling the client sent (cpp-httplib itself keeps headers
// sorted by name).
//
//   nimbtest::TestHttpsServer server;
//   server.enqueue(nimbtest::HttpReply::answer(201));            // first request
//   server.enqueue(nimbtest::HttpReply::drop());                 // second one
//   server.setHandler([](const nimbtest::ReceivedRequest& r) {   // all later ones
//     return nimbtest::HttpReply::answer(200, "body").header("X-Thing", "1");
//   });
//   ... point a client at server.baseUrl() with server.caFile() ...
//   EXPECT_EQ(server.requests()[0].headerNames()[0], "Host");
//   EXPECT_EQ(server.connectionCount(), 1u);
//
// Replies come from the queue first (in order), then from the handler, else
// 200 with an empty body. All members may be called from any thread while
// requests are served; the handler runs on a server thread.
#ifndef NIMBULON_TESTS_SUPPORT_TESTHTTPSSERVER_H
#define NIMBULON_TESTS_SUPPORT_TESTHTTPSSERVER_H

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/TestCa.h"

namespace nimbtest {

struct HttpHeader {
  std::string name;
  std::string value;
};
using HttpHeaders = std::vector<HttpHeader>;

// An escaped URL component (a path or a query value as received) decoded:
// "%XX" becomes the byte XX, everything else stays.
std::string percentDecode(const std::string& text);

// The decoded value of the parameter `name` of a raw query ("a=1&b=%2F");
// empty when absent. found, when given, tells whether it is there.
std::string queryParam(const std::string& query, const std::string& name,
                       bool* found = nullptr);

// One request as the server received it.
struct ReceivedRequest {
  std::string method;    // "GET", "PUT", "DELETE", ...
  std::string target;    // path and raw query exactly as sent: "/v1/c%2Dx?format=xml"
  std::string path;      // target before "?" (still escaped)
  std::string query;     // target after "?" (raw; empty when there is none)
  HttpHeaders headers;   // every header line in the order sent, names as spelt
  std::string body;      // transfer coding removed
  size_t connection = 0;  // 1-based number of the TCP connection it came on
  size_t sequence = 0;    // 1-based position among all requests received
  bool tlsResumed = false;  // its connection resumed an earlier TLS session
  std::string tlsVersion;   // of its connection: "TLSv1.3", "TLSv1.2", ...
  // Cipher suites the client offered on its connection (OpenSSL names; the
  // TLS 1.3 suites begin with "TLS_").
  std::vector<std::string> offeredCiphers;
  // Protocol versions the client offered (its supported_versions list, or
  // the one version of its hello when it sent no list): "TLSv1.3", ...
  std::vector<std::string> offeredVersions;

  // First value of the header, name compared without regard to case; empty
  // when absent.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
  // Header names in the order sent.
  std::vector<std::string> headerNames() const;
  // Every "Name: value" line in the order sent.
  std::vector<std::string> headerLines() const;
};

// What the server does with one request.
struct HttpReply {
  enum class Action {
    Answer,  // send status, headers and body
    Drop,    // close the connection without answering
    Stall,   // answer nothing until the client gives up or the server stops
    Raw      // send `body` as the whole answer, byte for byte, then close
  };
  Action action = Action::Answer;
  int status = 200;
  HttpHeaders headers;  // sent as given (cpp-httplib may reorder them by name)
  std::string body;     // sent with a matching Content-Length
  // When set, only this many bytes of the body follow the headers (which
  // still announce the whole body), then the connection is closed.
  size_t sentBytes = static_cast<size_t>(-1);

  static HttpReply answer(int status, std::string body = std::string());
  static HttpReply drop();
  static HttpReply stall();
  // Announces the whole body but breaks off after sentBytes of it.
  static HttpReply truncated(int status, std::string body, size_t sentBytes);
  // Sends `wire` (status line, headers and body, as the test wrote them) in
  // place of an answer and closes the connection: for answers that break the
  // protocol (a Content-Length that lies, huge or malformed header lines).
  static HttpReply raw(std::string wire);
  // Adds a response header; returns *this for chaining.
  HttpReply& header(std::string name, std::string value);
};

class TestHttpsServer {
 public:
  using Handler = std::function<HttpReply(const ReceivedRequest&)>;

  struct Options {
    // Subject alternative names of the server's certificate.
    std::vector<std::string> dnsNames{"localhost"};
    std::vector<std::string> ipAddresses{"127.0.0.1"};
    // Where to listen: an IPv4 address of the loopback network and a port
    // (0: an ephemeral one).
    std::string bindAddress{"127.0.0.1"};
    int port = 0;
    // TLS the server accepts. Versions are OpenSSL's numbers (TLS1_2_VERSION,
    // TLS1_3_VERSION, ...; 0: OpenSSL's default bound). tls12Ciphers is an
    // OpenSSL cipher list for TLS 1.2 and below (empty: OpenSSL's default);
    // the server throws at start when OpenSSL knows none of its suites.
    int minTlsVersion = 0;
    int maxTlsVersion = 0;
    std::string tls12Ciphers{};
    // OpenSSL security level of the server alone (-1: OpenSSL's default).
    // Level 0 lets it serve old versions and suites that the default
    // refuses, so a refusal that a test sees comes from the client.
    int securityLevel = -1;
    // Who signs the server's certificate (null: TestCa::shared(), the CA that
    // caFile() names), and when the certificate is valid.
    const TestCa* issuer = nullptr;
    Validity validity{};
  };

  // Whether the linked OpenSSL can offer this one TLS 1.2 suite at all (a
  // distribution may build it without some old suites); true for "".
  static bool knowsTls12Suite(const std::string& suite);

  TestHttpsServer();  // starts serving at once
  explicit TestHttpsServer(const Options& options);
  ~TestHttpsServer();  // releases stalled requests, closes every connection
  TestHttpsServer(const TestHttpsServer&) = delete;
  TestHttpsServer& operator=(const TestHttpsServer&) = delete;

  // The CA file a client must trust (TestCa::shared().caFile()).
  const std::string& caFile() const;
  int port() const;
  // "https://<bind address>:<port>", without a trailing "/".
  std::string baseUrl() const;
  // "https://localhost:<port>" (for name resolution and IP-version tests).
  std::string localhostUrl() const;

  void setHandler(Handler handler);
  void enqueue(HttpReply reply, size_t times = 1);

  std::vector<ReceivedRequest> requests() const;
  size_t requestCount() const;
  // Throws std::out_of_range when nothing was received yet.
  ReceivedRequest lastRequest() const;
  // TCP connections accepted, and how many of them resumed a TLS session.
  size_t connectionCount() const;
  size_t resumedConnectionCount() const;

  // Forgets received requests, queued replies and the counters; the handler
  // stays.
  void reset();
  // Closes every open client connection (kept-alive ones included).
  void closeConnections();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nimbtest

#endif
