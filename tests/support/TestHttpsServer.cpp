// The test server in two layers: a TLS front (own accept loop, OpenSSL) that
// records every plain byte a client sends and pumps the bytes to and from a
// cpp-httplib server on a private loopback port. cpp-httplib parses each
// request and calls the scripted reply; the front supplies the header lines
// in the order sent, and carries out drops.
#include "tests/support/TestHttpsServer.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>
#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "tests/support/TestCa.h"
#include "tests/support/ServeThread.h"

namespace nimbtest {

// --- records ---

namespace {

// Sizes are compared first because this form of std::equal reads b as far as a reaches. The casts
// keep bytes above 127 from reaching tolower as negative values, for which it is undefined.
bool sameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Text made only of spaces and tabs gives an empty string; without the early return, npos would be
// passed to substr as a start and throw.
std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// The header lines of the request head at the start of raw (the request
// line and everything after the blank line are skipped). Only splits lines;
// cpp-httplib has already parsed and accepted the request.
HttpHeaders headerLinesOf(const std::string& raw) {
  HttpHeaders headers;
  // Without a blank line, end is npos and the whole of raw counts as the head. For "GET /
  // HTTP/1.1\r\nHost: x\r\n\r\n" the head stops after "x", so the last header line has no line
  // break of its own and the loop must accept next == npos.
  const size_t end = raw.find("\r\n\r\n");
  const std::string head = raw.substr(0, end);
  size_t start = head.find("\r\n");
  while (start != std::string::npos) {
    start += 2;
    const size_t next = head.find("\r\n", start);
    const std::string line = head.substr(start, next == std::string::npos ? next : next - start);
    const size_t colon = line.find(':');
    // A line without a colon is skipped rather than reported as a header with an empty name. Only
    // the first colon splits, so "Host: localhost:8443" keeps the port in its value.
    if (colon != std::string::npos)
      headers.push_back({line.substr(0, colon), trimmed(line.substr(colon + 1))});
    start = next;
  }
  return headers;
}

}  // namespace

std::string percentDecode(const std::string& text) {
  int length = 0;
  // The length comes back separately because the decoded bytes may contain a zero ("%00"). The
  // buffer belongs to curl, hence curl_free below. "+" stays "+".
  char* raw = curl_easy_unescape(nullptr, text.c_str(), static_cast<int>(text.size()), &length);
  if (raw == nullptr) return text;
  std::string out(raw, static_cast<size_t>(length));
  curl_free(raw);
  return out;
}

std::string queryParam(const std::string& query, const std::string& name, bool* found) {
  if (found) *found = false;
  size_t at = 0;
  // The bound is <= so that an empty last pair, as after a trailing "&", is still looked at; at
  // then becomes size + 1 and the loop ends.
  while (at <= query.size()) {
    size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(at, end - at);
    const size_t eq = pair.find('=');
    // Without "=", eq is npos and the whole pair is the name, so "a" counts as present with an
    // empty value. The name is compared undecoded and the first match wins: in "a=1&b=%2F", b
    // starts at 4 and gives "/".
    if (pair.substr(0, eq) == name) {
      if (found) *found = true;
      return eq == std::string::npos ? std::string() : percentDecode(pair.substr(eq + 1));
    }
    at = end + 1;
  }
  return std::string();
}

std::string ReceivedRequest::header(const std::string& name) const {
  for (const auto& h : headers)
    if (sameName(h.name, name)) return h.value;
  return std::string();
}

bool ReceivedRequest::hasHeader(const std::string& name) const {
  for (const auto& h : headers)
    if (sameName(h.name, name)) return true;
  return false;
}

std::vector<std::string> ReceivedRequest::headerNames() const {
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(h.name);
  return names;
}

std::vector<std::string> ReceivedRequest::headerLines() const {
  std::vector<std::string> lines;
  for (const auto& h : headers) lines.push_back(h.name + ": " + h.value);
  return lines;
}

HttpReply HttpReply::answer(int status, std::string body) {
  HttpReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

// Reuses body to carry the complete wire text; status and headers of such a reply are not used by
// serve().
HttpReply HttpReply::raw(std::string wire) {
  HttpReply reply;
  reply.action = Action::Raw;
  reply.body = std::move(wire);
  return reply;
}

// The break happens only when sentBytes is smaller than the body; otherwise serve() sends an
// ordinary complete answer.
HttpReply HttpReply::truncated(int status, std::string body, size_t sentBytes) {
  HttpReply reply = answer(status, std::move(body));
  reply.sentBytes = sentBytes;
  return reply;
}

HttpReply HttpReply::drop() {
  HttpReply reply;
  reply.action = Action::Drop;
  return reply;
}

HttpReply HttpReply::stall() {
  HttpReply reply;
  reply.action = Action::Stall;
  return reply;
}

HttpReply& HttpReply::header(std::string name, std::string value) {
  headers.push_back({std::move(name), std::move(value)});
  return *this;
}

// --- the server ---

namespace {

// One client connection through the TLS front.
struct Connection {
  // Fields that pump() shares with serve() and closeAll() are guarded by Impl::mutex. The two
  // descriptors are closed by the pump thread alone; others may only shut them down, and only
  // while gone is false.
  size_t number = 0;
  int clientFd = -1;
  int backendFd = -1;
  bool resumed = false;
  std::string tlsVersion;
  std::vector<std::string> offeredCiphers;
  std::vector<std::string> offeredVersions;
  std::string pending;      // client bytes not yet claimed by a request
  bool dropped = false;     // nothing more goes to the client
  bool gone = false;        // the front has finished with this connection
  // Set by serve() together with rawPending and taken once by pump(). The separate flag lets an
  // empty raw answer still replace the backend's.
  std::string raw;          // sent in place of the backend's next answer
  bool rawPending = false;
  std::thread thread;
};

bool sendAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE. send
    // may take only part of the data, so the loop moves on by what was taken.
    const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool sslWriteAll(SSL* ssl, const char* data, size_t length) {
  while (length > 0) {
    // SSL_write takes an int length, so each call is capped at 1 MiB; the cap keeps the cast from
    // overflowing for large bodies.
    const int n = SSL_write(ssl, data, static_cast<int>(std::min<size_t>(length, 1 << 20)));
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// port is both input and output: 0 asks the system for a free port, and the number really bound is
// written back. On failure the socket is closed before the exception leaves.
int listenOnLoopback(const std::string& bindAddress, int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("TestHttpsServer: socket failed");
  const int on = 1;
  // Must come before bind: it lets a fixed port be bound again while old connections on it are
  // still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (::inet_pton(AF_INET, bindAddress.c_str(), &address.sin_addr) != 1) {
    ::close(fd);
    throw std::runtime_error("TestHttpsServer: bad bind address " + bindAddress);
  }
  address.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("TestHttpsServer: cannot listen on " + bindAddress + ":" +
                             std::to_string(port));
  }
  port = ntohs(address.sin_port);
  return fd;
}

// localPort receives this socket's own port, which the backend sees as the request's remote_port;
// that number ties a parsed request to its TLS connection. On failure the result is -1 and
// localPort keeps the caller's value.
int connectToLoopback(int port, int& localPort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  localPort = ntohs(address.sin_port);
  return fd;
}

std::string versionName(int version) {
  switch (version) {
    case TLS1_3_VERSION: return "TLSv1.3";
    case TLS1_2_VERSION: return "TLSv1.2";
    case TLS1_1_VERSION: return "TLSv1.1";
    case TLS1_VERSION: return "TLSv1";
    case SSL3_VERSION: return "SSLv3";
    default: return "unknown";
  }
}

// The versions of a client hello: its supported_versions extension (a
// length byte, then two bytes per version), else its legacy version field.
std::vector<std::string> offeredVersionsOf(SSL* ssl) {
  // The client hello accessors work only inside the client hello callback, so this must be called
  // from there.
  std::vector<std::string> versions;
  const unsigned char* data = nullptr;
  size_t length = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_versions, &data, &length) == 1 &&
      length >= 1) {
    // The smaller of the announced and the real length keeps the loop inside the extension. For
    // the bytes 04 03 04 03 03 it is 4: i = 1 reads 0x0304 (TLSv1.3), i = 3 reads 0x0303
    // (TLSv1.2), and i = 5 stops. Numbers versionName() does not list appear as "unknown".
    const size_t listLength = std::min<size_t>(data[0], length - 1);
    for (size_t i = 1; i + 1 <= listLength; i += 2)
      versions.push_back(versionName((data[i] << 8) | data[i + 1]));
  } else {
    versions.push_back(versionName(static_cast<int>(SSL_client_hello_get0_legacy_version(ssl))));
  }
  return versions;
}

}  // namespace

struct TestHttpsServer::Impl {
  // One thread accepts, one thread per client connection runs pump(), and the backend's workers
  // run serve(). They meet in the connections, the reply queue and the records below.
  TlsIdentity identity;
  SSL_CTX* ctx = nullptr;
  int listenFd = -1;
  std::string bindAddress;
  int port = 0;
  httplib::Server backend;
  int backendPort = 0;
  std::thread backendThread;
  std::thread acceptThread;
  std::atomic<bool> stopping{false};

  // Guards the containers, handler and counters below and the shared fields of each Connection. It
  // is not held while a handler runs or while threads are joined.
  mutable std::mutex mutex;
  std::condition_variable changed;
  // Entries stay here after their connection ends, because the destructor still has to join their
  // threads.
  std::vector<std::shared_ptr<Connection>> connections;
  // Keyed by the local port of the front's socket to the backend. An entry exists only while its
  // pump is running.
  std::map<int, std::shared_ptr<Connection>> byBackendPort;
  std::deque<HttpReply> queue;
  Handler handler;
  std::vector<ReceivedRequest> received;
  size_t accepted = 0;
  size_t resumed = 0;

  explicit Impl(const Options& options) {
    // SSL_write goes to the socket without MSG_NOSIGNAL, so a client that hangs up would otherwise
    // kill the test process. The setting applies to the whole process.
    std::signal(SIGPIPE, SIG_IGN);
    const TestCa& issuer = options.issuer != nullptr ? *options.issuer : TestCa::shared();
    identity = issuer.issue(options.dnsNames, options.ipAddresses, options.validity);
    ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate(ctx, identity.certificate.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, identity.key.get()) != 1)
      throw std::runtime_error("TestHttpsServer: TLS set-up failed");
    // The level first: it decides which versions and suites the rest may
    // name. DHE suites need parameters, which OpenSSL picks to fit the key.
    SSL_CTX_set_client_hello_cb(
        ctx,
        [](SSL* ssl, int*, void*) {
          // pump() stores the Connection as app data before SSL_accept, so it is there when the
          // hello arrives.
          if (auto* c = static_cast<Connection*>(SSL_get_app_data(ssl)))
            c->offeredVersions = offeredVersionsOf(ssl);
          return SSL_CLIENT_HELLO_SUCCESS;
        },
        nullptr);
    if (options.securityLevel >= 0) SSL_CTX_set_security_level(ctx, options.securityLevel);
    SSL_CTX_set_dh_auto(ctx, 1);
    if ((options.minTlsVersion != 0 &&
         SSL_CTX_set_min_proto_version(ctx, options.minTlsVersion) != 1) ||
        (options.maxTlsVersion != 0 &&
         SSL_CTX_set_max_proto_version(ctx, options.maxTlsVersion) != 1)) {
      SSL_CTX_free(ctx);
      ERR_clear_error();
      throw std::runtime_error("TestHttpsServer: TLS version bounds refused");
    }
    if (!options.tls12Ciphers.empty() &&
        SSL_CTX_set_cipher_list(ctx, options.tls12Ciphers.c_str()) != 1) {
      SSL_CTX_free(ctx);
      ERR_clear_error();
      throw std::runtime_error("TestHttpsServer: OpenSSL knows no suite of " +
                               options.tls12Ciphers);
    }
    static const unsigned char kContext[] = "nimbtest";
    // The length leaves out the terminating zero, giving a context of 8 bytes. OpenSSL resumes a
    // session only under the context it was made with.
    SSL_CTX_set_session_id_context(ctx, kContext, sizeof kContext - 1);

    // cpp-httplib keeps a worker busy for as long as its connection is open, and a stalled reply
    // holds one too, so up to 64 connections can be served at once.
    backend.new_task_queue = [] { return new httplib::ThreadPool(64); };
    // The high limits keep the backend from closing idle or much-used connections by itself, which
    // would show up in connection counts and reuse checks.
    backend.set_keep_alive_max_count(1000000);
    backend.set_keep_alive_timeout(300);
    backend.set_read_timeout(300);
    backend.set_write_timeout(300);
    backend.set_tcp_nodelay(true);
    auto route = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
    // The pattern matches every path, so serve() sees each request of the methods registered here.
    // HEAD arrives through Get, as cpp-httplib routes it there.
    const std::string all = ".*";
    backend.Get(all, route);
    backend.Post(all, route);
    backend.Put(all, route);
    backend.Patch(all, route);
    backend.Delete(all, route);
    backend.Options(all, route);
    backendPort = backend.bind_to_any_port("127.0.0.1");
    if (backendPort <= 0) throw std::runtime_error("TestHttpsServer: backend cannot bind");
    backendThread = nimbtest::serveInBackground(backend);

    bindAddress = options.bindAddress;
    port = options.port;
    // Replaces a port of 0 by the one bound, so port() and the URLs are right once the constructor
    // returns.
    listenFd = listenOnLoopback(bindAddress, port);
    // Started last: the pumps it launches use ctx and backendPort, which must be ready by then.
    acceptThread = std::thread([this] { acceptLoop(); });
  }

  // The order matters. The accept thread ends first so that no connection is added after
  // closeAll(); the pumps end next, which closes their backend sockets; then the backend stops.
  // ctx goes last, after its users.
  ~Impl() {
    stopping = true;
    changed.notify_all();
    ::shutdown(listenFd, SHUT_RDWR);  // wakes the accept loop at once
    if (acceptThread.joinable()) acceptThread.join();
    ::close(listenFd);
    closeAll();
    std::vector<std::shared_ptr<Connection>> all;
    {
      // The list is copied so that the lock is free during the joins: each pump takes the same
      // mutex on its way out, and joining under it would deadlock.
      std::lock_guard<std::mutex> lock(mutex);
      all = connections;
    }
    for (auto& c : all)
      if (c->thread.joinable()) c->thread.join();
    backend.stop();
    if (backendThread.joinable()) backendThread.join();
    SSL_CTX_free(ctx);
  }

  // Only shuts sockets down, which wakes a pump blocked in poll or in the handshake. Closing them
  // here could let the system reuse a number that the pump still holds. Returns without waiting
  // for the pumps to finish.
  void closeAll() {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& c : connections) {
      if (c->gone) continue;
      c->dropped = true;
      if (c->clientFd >= 0) ::shutdown(c->clientFd, SHUT_RDWR);
      if (c->backendFd >= 0) ::shutdown(c->backendFd, SHUT_RDWR);
    }
    changed.notify_all();
  }

  void acceptLoop() {
    while (!stopping) {
      pollfd p{listenFd, POLLIN, 0};
      // The 50 ms limit makes the loop look at stopping regularly even if no client comes.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept(listenFd, nullptr, nullptr);
      if (fd < 0) continue;
      const int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      auto connection = std::make_shared<Connection>();
      connection->clientFd = fd;
      // Held until the thread is stored, so the number, the list entry and the thread handle
      // appear together to others. Numbers start at 1 and start again after reset().
      std::lock_guard<std::mutex> lock(mutex);
      connection->number = ++accepted;
      connections.push_back(connection);
      connection->thread = std::thread([this, connection] { pump(connection); });
    }
  }

  // Runs the TLS side of one connection until either side closes.
  void pump(const std::shared_ptr<Connection>& c) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, c->clientFd);
    // offeredVersions is written during the handshake, before the connection
    // is reachable from a request (byBackendPort), so no lock is needed.
    SSL_set_app_data(ssl, c.get());
    // Blocks until the handshake ends; closeAll() can break it off by shutting down the client
    // socket. After a failure the loop is skipped and only the clean-up below runs.
    bool ok = SSL_accept(ssl) == 1;
    int localPort = 0;
    if (ok) {
      // Connects before taking the lock, so other connections are not held up meanwhile.
      const int backendFd = connectToLoopback(backendPort, localPort);
      std::lock_guard<std::mutex> lock(mutex);
      c->resumed = SSL_session_reused(ssl) == 1;
      if (c->resumed) ++resumed;
      c->tlsVersion = SSL_get_version(ssl);
      if (STACK_OF(SSL_CIPHER)* offered = SSL_get_client_ciphers(ssl)) {
        for (int i = 0; i < sk_SSL_CIPHER_num(offered); ++i)
          c->offeredCiphers.push_back(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(offered, i)));
      }
      c->backendFd = backendFd;
      // closeAll() may have run during the handshake, when backendFd was still -1; dropped then
      // ends the connection here.
      ok = backendFd >= 0 && !c->dropped;
      // Must happen before the first byte is forwarded, or serve() could look up the port and find
      // nothing.
      if (ok) byBackendPort[localPort] = c;
    }
    char buffer[64 * 1024];
    while (ok && !stopping) {
      pollfd p[2] = {{c->clientFd, POLLIN, 0}, {c->backendFd, POLLIN, 0}};
      // Bytes OpenSSL has already decrypted do not make the socket readable, so poll could sleep
      // on them. In that case the client side is marked ready without polling, and the backend's
      // turn comes in a later round.
      if (SSL_pending(ssl) == 0) {
        const int ready = ::poll(p, 2, 100);
        if (ready < 0) break;
        if (ready == 0) continue;
      } else {
        p[0].revents = POLLIN;
      }
      if (p[0].revents != 0) {
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) {
          // No application data was produced yet, but the connection has not ended.
          if (SSL_get_error(ssl, n) == SSL_ERROR_WANT_READ) continue;
          break;
        }
        {
          std::lock_guard<std::mutex> lock(mutex);
          // Recorded before it is forwarded, so the head is complete in pending by the time the
          // backend has parsed the request and calls serve().
          c->pending.append(buffer, static_cast<size_t>(n));
        }
        if (!sendAll(c->backendFd, buffer, static_cast<size_t>(n))) break;
      }
      if (p[1].revents != 0) {
        const ssize_t n = ::recv(c->backendFd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        std::string raw;
        bool sendRaw = false;
        {
          std::lock_guard<std::mutex> lock(mutex);
          // serve() sets dropped before it returns, and the backend writes its placeholder 500
          // only afterwards, so that answer is stopped here.
          if (c->dropped) break;
          // The backend's bytes serve only as the signal that serve() has finished; raw and its
          // flag are taken together under the lock.
          sendRaw = c->rawPending;
          if (sendRaw) raw.swap(c->raw);
          c->rawPending = false;
        }
        if (sendRaw) {
          // The backend's own answer is dropped; the scripted bytes end the
          // connection.
          sslWriteAll(ssl, raw.data(), raw.size());
          break;
        }
        if (!sslWriteAll(ssl, buffer, static_cast<size_t>(n))) break;
      }
    }
    bool dropped;
    {
      std::lock_guard<std::mutex> lock(mutex);
      dropped = c->dropped;
    }
    // A dropped connection gets no TLS close notification, so the client sees it break off rather
    // than end in order.
    if (ok && !dropped) SSL_shutdown(ssl);
    SSL_free(ssl);
    ERR_clear_error();
    std::lock_guard<std::mutex> lock(mutex);
    // Erasing the entry and closing the sockets under one lock keeps another pump from registering
    // a reused port number before the old entry is gone. Setting gone tells closeAll() and serve()
    // to leave the descriptors alone, and the notification ends a stall waiting for this client.
    if (localPort != 0) byBackendPort.erase(localPort);
    if (c->backendFd >= 0) ::close(c->backendFd);
    ::close(c->clientFd);
    c->backendFd = -1;
    c->clientFd = -1;
    c->gone = true;
    changed.notify_all();
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    // The reply is exactly what the test scripted: no automatic slicing of
    // the body for a Range header.
    const_cast<httplib::Request&>(req).ranges.clear();

    ReceivedRequest record;
    record.method = req.method;
    record.target = req.target;
    // "/v1/c?format=xml" gives the path "/v1/c" and the query "format=xml"; without "?" the path
    // is the whole target and the query stays empty.
    const size_t question = req.target.find('?');
    record.path = req.target.substr(0, question);
    if (question != std::string::npos) record.query = req.target.substr(question + 1);
    record.body = req.body;

    std::shared_ptr<Connection> connection;
    HttpReply reply;
    Handler current;
    {
      std::lock_guard<std::mutex> lock(mutex);
      auto found = byBackendPort.find(req.remote_port);
      if (found != byBackendPort.end()) {
        connection = found->second;
        record.headers = headerLinesOf(connection->pending);
        // pending holds the head and body of the request just parsed. Clearing it makes the next
        // request on a kept-alive connection start at its own request line.
        connection->pending.clear();
        record.connection = connection->number;
        record.tlsResumed = connection->resumed;
        record.tlsVersion = connection->tlsVersion;
        record.offeredCiphers = connection->offeredCiphers;
        record.offeredVersions = connection->offeredVersions;
      }
      record.sequence = received.size() + 1;
      // Stored before any reply is chosen, so a client that has its answer can rely on the request
      // being in requests(), and dropped or stalled requests are listed too.
      received.push_back(record);
      if (!queue.empty()) {
        reply = queue.front();
        queue.pop_front();
      } else {
        current = handler;
      }
    }
    // Called without the lock, so a handler may use the server's own members and other connections
    // go on meanwhile. With neither a queued reply nor a handler, the default HttpReply stands:
    // 200 and an empty body.
    if (current) reply = current(record);

    switch (reply.action) {
      case HttpReply::Action::Drop: {
        std::lock_guard<std::mutex> lock(mutex);
        // Once gone is set the descriptor is closed and reset to -1, so there is nothing left to
        // shut down.
        if (connection && !connection->gone) {
          connection->dropped = true;
          ::shutdown(connection->clientFd, SHUT_RDWR);
        }
        res.status = 500;
        return;
      }
      case HttpReply::Action::Stall: {
        std::unique_lock<std::mutex> lock(mutex);
        // Ends when the client hangs up, when closeConnections() makes the pump finish, or when
        // the server stops; otherwise after 60 seconds. Waiting releases the mutex, so other
        // requests continue.
        changed.wait_for(lock, std::chrono::seconds(60), [&] {
          return stopping || !connection || connection->gone;
        });
        // Set before returning so that pump() discards the 500 and closes the connection, also
        // after the time limit.
        if (connection) connection->dropped = true;
        res.status = 500;
        return;
      }
      case HttpReply::Action::Raw: {
        std::lock_guard<std::mutex> lock(mutex);
        if (connection && !connection->gone) {
          // Must be in place before this function returns, because the backend's answer that
          // follows makes pump() send these bytes instead.
          connection->raw = reply.body;
          connection->rawPending = true;
        }
        res.status = 200;
        res.set_header("Connection", "close");
        return;
      }
      case HttpReply::Action::Answer:
        break;
    }
    res.status = reply.status;
    // emplace keeps repeated names, so a reply can carry several headers of the same name.
    for (const auto& h : reply.headers) res.headers.emplace(h.name, h.value);
    // The default sentBytes is the largest size_t, so an ordinary reply is sent whole here.
    if (reply.sentBytes >= reply.body.size()) {
      res.body = reply.body;
      return;
    }
    // The provider gives up at the cut, and cpp-httplib closes the connection.
    const std::string body = reply.body;
    const size_t cut = reply.sentBytes;
    // The full size is announced while the provider stops early. With a 10-byte body and a cut of
    // 4, the first call at offset 0 writes 4 bytes and the next, at offset 4, returns false. The
    // lambda owns a copy of the body because cpp-httplib calls it after serve() has returned.
    res.set_content_provider(
        body.size(), "application/octet-stream",
        [body, cut](size_t offset, size_t length, httplib::DataSink& sink) {
          if (offset >= cut) return false;
          sink.write(body.data() + offset, std::min(length, cut - offset));
          return true;
        });
  }
};

bool TestHttpsServer::knowsTls12Suite(const std::string& suite) {
  if (suite.empty()) return true;
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (ctx == nullptr) return false;
  // OpenSSL accepts a list when at least one name in it matches, so pass a single suite to get an
  // answer about that suite.
  const bool known = SSL_CTX_set_cipher_list(ctx, suite.c_str()) == 1;
  SSL_CTX_free(ctx);
  // A refused list leaves an entry in this thread's error queue, which could mislead a later
  // OpenSSL call.
  ERR_clear_error();
  return known;
}

TestHttpsServer::TestHttpsServer() : TestHttpsServer(Options()) {}

TestHttpsServer::TestHttpsServer(const Options& options) : impl_(new Impl(options)) {}

// Defined here because unique_ptr needs the complete Impl to delete it.
TestHttpsServer::~TestHttpsServer() = default;

// Names the shared CA even when options.issuer chose another; such a test must give its client the
// issuer's own file.
const std::string& TestHttpsServer::caFile() const { return TestCa::shared().caFile(); }

// Needs no lock: the port is settled in the constructor and does not change afterwards.
int TestHttpsServer::port() const { return impl_->port; }

std::string TestHttpsServer::baseUrl() const {
  return "https://" + impl_->bindAddress + ":" + std::to_string(impl_->port);
}

// The certificate matches this name only if Options::dnsNames includes "localhost", as it does by
// default.
std::string TestHttpsServer::localhostUrl() const {
  return "https://localhost:" + std::to_string(impl_->port);
}

void TestHttpsServer::setHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // A request that has already copied the old handler still finishes with it.
  impl_->handler = std::move(handler);
}

void TestHttpsServer::enqueue(HttpReply reply, size_t times) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Each entry answers one request, whichever connection it comes on; times = 0 adds nothing.
  for (size_t i = 0; i < times; ++i) impl_->queue.push_back(reply);
}

std::vector<ReceivedRequest> TestHttpsServer::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Returns a copy, so the result does not change as further requests arrive.
  return impl_->received;
}

size_t TestHttpsServer::requestCount() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->received.size();
}

ReceivedRequest TestHttpsServer::lastRequest() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->received.empty()) throw std::out_of_range("TestHttpsServer: no request received");
  return impl_->received.back();
}

size_t TestHttpsServer::connectionCount() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Counted at accept, before the handshake, so a client that refuses the certificate is included.
  return impl_->accepted;
}

size_t TestHttpsServer::resumedConnectionCount() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Counted only after a completed handshake.
  return impl_->resumed;
}

// Open connections stay open and keep their numbers, so one from before the reset can share its
// number with a later one.
void TestHttpsServer::reset() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->received.clear();
  impl_->queue.clear();
  impl_->accepted = 0;
  impl_->resumed = 0;
}

void TestHttpsServer::closeConnections() { impl_->closeAll(); }

}  // namespace nimbtest
