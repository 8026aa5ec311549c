/*
 * Accepts loopback clients on one thread and gives each a thread of its own, which answers the
 * CONNECT request, connects to the local port and passes bytes both ways. A Plan drawn at the
 * start of each exchange decides whether and at which byte the stream is cut. mutex_ guards the
 * generator, the counters and the connection list, while each connection's fdMutex guards its two
 * descriptors. The waiting loops poll in short steps and check stopping_, so the destructor can
 * join the threads.
 */
#include "tests/support/FaultRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <sstream>

namespace nimbtest {

namespace {

// Also bounds how long an idle poll takes to notice stopping_.
constexpr int kPollStepMillis = 100;
constexpr size_t kMaxHead = 8192;
constexpr int kHeadTimeoutMillis = 10000;
constexpr size_t kChunk = 65536;

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a vanished peer into an
// error return, where SIGPIPE would end the test process.
bool sendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += sent;
    n -= static_cast<size_t>(sent);
  }
  return true;
}

// The port of a CONNECT target that the relay serves: the store runs on this
// machine, so only localhost and 127.0.0.1 are relayed (no name look-up).
int targetPort(const std::string& head) {
  const size_t lineEnd = head.find("\r\n");
  std::istringstream line(head.substr(0, lineEnd));
  std::string method, target, version;
  line >> method >> target >> version;
  if (method != "CONNECT" || version.compare(0, 5, "HTTP/") != 0) return -1;
  const size_t colon = target.rfind(':');
  if (colon == std::string::npos) return -1;
  const std::string host = target.substr(0, colon);
  if (host != "localhost" && host != "127.0.0.1") return -1;
  const std::string digits = target.substr(colon + 1);
  // At most five digits keeps stoi within int. For example, "localhost:99999" passes here and is
  // then refused by the range check, while "localhost:8443" gives 8443.
  if (digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  const int port = std::stoi(digits);
  return port >= 1 && port <= 65535 ? port : -1;
}

int connectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends nothing by itself: with a linger time of zero, the later close in closeBoth() resets the
// connection instead of ending it with FIN.
void abortive(int fd) {
  linger l{};
  l.l_onoff = 1;
  l.l_linger = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// A close that both peers see as an end of stream (FIN), not as a reset:
// closing a socket with unread data in it would send RST, so what the peers
// still send is read and discarded until they close too (at most a second).
void orderlyClose(int a, int b, const std::atomic<bool>& stopping) {
  ::shutdown(a, SHUT_WR);
  ::shutdown(b, SHUT_WR);
  pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char buf[16384];
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!stopping && (p[0].fd >= 0 || p[1].fd >= 0) &&
         std::chrono::steady_clock::now() < until) {
    if (::poll(p, 2, kPollStepMillis) <= 0) continue;
    for (auto& q : p) {
      if (q.fd >= 0 && (q.revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
          ::recv(q.fd, buf, sizeof buf, 0) <= 0)
        q.fd = -1;  // poll skips negative descriptors
    }
  }
}

}  // namespace

struct FaultRelay::Connection {
  std::mutex fdMutex;  // closing here against shutdown() from the destructor
  int client = -1;
  int upstream = -1;
  std::thread thread;
  std::atomic<bool> finished{false};

  // Setting both to -1 under the lock keeps a later shutdownBoth() from touching descriptor
  // numbers that the system may have given to another socket.
  void closeBoth() {
    std::lock_guard<std::mutex> lock(fdMutex);
    if (client >= 0) ::close(client);
    if (upstream >= 0) ::close(upstream);
    client = upstream = -1;
  }
  // Wakes a thread blocked on either socket but leaves the descriptors open, because the serving
  // thread still uses them and closes them itself.
  void shutdownBoth() {
    std::lock_guard<std::mutex> lock(fdMutex);
    if (client >= 0) ::shutdown(client, SHUT_RDWR);
    if (upstream >= 0) ::shutdown(upstream, SHUT_RDWR);
  }
};

const char* FaultRelay::faultName(int fault) {
  switch (fault) {
    case DropUpstream: return "DropUpstream";
    case DropDownstream: return "DropDownstream";
    case Stall: return "Stall";
    case Reset: return "Reset";
  }
  return "?";
}

uint64_t FaultRelay::Counts::firedTotal() const {
  uint64_t n = 0;
  for (uint64_t f : fired) n += f;
  return n;
}

FaultRelay::FaultRelay(Options options)
    : options_(options), rng_(options.seed), probability_(options.probability) {
  // The logarithm in draw() needs at least 1, which gives log 0 and so a cut after the first byte.
  if (options_.maxFaultBytes == 0) options_.maxFaultBytes = 1;
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) {
    error_ = std::string("socket: ") + std::strerror(errno);
    return;
  }
  const int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the system choose a free port, which getsockname reads back below.
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    error_ = std::string("listen: ") + std::strerror(errno);
    ::close(listener_);
    listener_ = -1;
    return;
  }
  port_ = ntohs(addr.sin_port);
  // Started last, once listening has succeeded. After a failure there is no thread, and error_
  // tells why.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FaultRelay::~FaultRelay() {
  stopping_ = true;
  // The acceptor goes first, so no connection can be added after the list is taken below.
  if (acceptor_.joinable()) acceptor_.join();
  if (listener_ >= 0) ::close(listener_);
  std::vector<std::unique_ptr<Connection>> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The list is moved out so the joins run without mutex_. Serving threads take that mutex to
    // update counters, and joining them while holding it could deadlock.
    all.swap(connections_);
  }
  for (auto& c : all) c->shutdownBoth();
  for (auto& c : all)
    if (c->thread.joinable()) c->thread.join();
}

void FaultRelay::setProbability(double probability) {
  std::lock_guard<std::mutex> lock(mutex_);
  probability_ = probability;
}

FaultRelay::Counts FaultRelay::counts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counts_;
}

std::string FaultRelay::describe(const Counts& c) {
  std::ostringstream out;
  out << "connections " << c.connections << ", exchanges " << c.exchanges << ", faults armed "
      << c.armed << ", fired " << c.firedTotal() << " (";
  for (int k = 0; k < kFaultKinds; ++k) out << (k ? ", " : "") << faultName(k) << " " << c.fired[k];
  out << "), stalls given up " << c.stallsGivenUp << ", ran out " << c.stallsRanOut
      << ", refused " << c.refused << ", bytes up " << c.bytesUp << ", down " << c.bytesDown;
  return out.str();
}

// Called with mutex_ held. The draws always happen in the same order, so one
// seed gives one sequence of faults for one sequence of exchanges.
FaultRelay::Plan FaultRelay::draw() {
  Plan plan;
  ++counts_.exchanges;
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double chance = unit(rng_);
  // chance lies in [0, 1), so a probability of 0 never arms a fault and 1 always passes this test.
  // An exchange that misses uses up just this one draw.
  if (!(chance < probability_)) return plan;
  unsigned total = 0;
  for (unsigned w : options_.weights) total += w;
  if (total == 0) return plan;
  unsigned pick = std::uniform_int_distribution<unsigned>(0, total - 1)(rng_);
  // Walks the weights until pick falls inside one. With 3, 3, 1, 3 the total is 10, and a pick of
  // 6 drops to 3, then to 0, and stops at index 2, Stall.
  int fault = 0;
  while (pick >= options_.weights[fault]) pick -= options_.weights[fault++];
  // Drawn for the two drop faults as well, although they fix their own direction, so the number of
  // values taken does not depend on the fault chosen.
  const int direction = std::uniform_int_distribution<int>(0, 1)(rng_);
  const double logMax = std::log(static_cast<double>(options_.maxFaultBytes));
  // Equal shares of the logarithm give each order of magnitude the same chance. With a maximum of
  // 1048576, a draw of 0.5 gives about 1024 bytes; the clamps below absorb rounding at the ends.
  uint64_t at = static_cast<uint64_t>(std::exp(unit(rng_) * logMax));
  if (at < 1) at = 1;
  if (at > options_.maxFaultBytes) at = options_.maxFaultBytes;
  plan.armed = true;
  plan.fault = fault;
  plan.direction = fault == DropUpstream ? 0 : fault == DropDownstream ? 1 : direction;
  plan.at = at;
  ++counts_.armed;
  return plan;
}

void FaultRelay::reapFinished(bool all) {
  std::vector<std::unique_ptr<Connection>> done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (all || (*it)->finished) {
        done.push_back(std::move(*it));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined outside the lock. A finished connection has already left serve() and closed its
  // sockets, so its join returns almost at once.
  for (auto& c : done)
    if (c->thread.joinable()) c->thread.join();
}

void FaultRelay::acceptLoop() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    const int ready = ::poll(&p, 1, kPollStepMillis);
    // Runs on each round, including idle ones, so ended connections do not pile up while no client
    // arrives.
    reapFinished(false);
    if (ready <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto connection = std::make_unique<Connection>();
    connection->client = fd;
    // The pointer stays valid when the vector grows, since only the unique_ptr moves. Entries are
    // removed by this thread, or by the destructor after it has joined this thread.
    Connection* raw = connection.get();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++counts_.connections;
      connections_.push_back(std::move(connection));
    }
    raw->thread = std::thread([this, raw] {
      serve(raw);
      raw->closeBoth();
      // Set last, because from here on the reaper may join the thread and destroy the connection.
      raw->finished = true;
    });
  }
}

void FaultRelay::serve(Connection* c) {
  // The CONNECT request head.
  std::string head;
  char buf[kChunk];
  const auto headDeadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kHeadTimeoutMillis);
  size_t headEnd = std::string::npos;
  while (headEnd == std::string::npos) {
    // Checked before each read, so the head can pass kMaxHead by up to one chunk before the
    // connection is dropped without an answer.
    if (stopping_ || head.size() > kMaxHead || std::chrono::steady_clock::now() > headDeadline)
      return;
    pollfd p{c->client, POLLIN, 0};
    if (::poll(&p, 1, kPollStepMillis) <= 0) continue;
    const ssize_t n = ::recv(c->client, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
    // Searches the whole head again, so a terminator split across two reads is still found.
    headEnd = head.find("\r\n\r\n");
  }
  const int port = targetPort(head);
  int upstream = port > 0 ? connectLoopback(port) : -1;
  if (upstream < 0) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++counts_.refused;
    }
    // A target that is not allowed gets 403, and an allowed one whose port does not accept gets
    // 502.
    const char* answer = port > 0 ? "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"
                                  : "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
    sendAll(c->client, answer, std::strlen(answer));
    return;
  }
  {
    // From here closeBoth() owns the upstream socket, and the destructor can shut it down.
    std::lock_guard<std::mutex> lock(c->fdMutex);
    c->upstream = upstream;
  }
  static const char kEstablished[] = "HTTP/1.1 200 Connection established\r\n\r\n";
  if (!sendAll(c->client, kEstablished, sizeof kEstablished - 1)) return;

  Plan plan;
  bool fired = false;
  bool started = false;
  uint64_t exchangeBytes[2] = {0, 0};
  const int fds[2] = {c->client, upstream};

  // Relays n bytes read from side `from` (0 client, 1 store); false once the
  // connection is over (a fault fired or a side went away).
  auto relay = [&](int from, const char* data, size_t n) -> bool {
    // Client bytes continue the current exchange until the store has answered. A request read in
    // two pieces is one exchange, and the first client bytes after any store byte reset the counts
    // and draw a new plan.
    if (from == 0 && (!started || exchangeBytes[1] > 0)) {
      started = true;
      exchangeBytes[0] = exchangeBytes[1] = 0;
      fired = false;
      std::lock_guard<std::mutex> lock(mutex_);
      plan = draw();
    }
    size_t pass = n;
    bool fire = false;
    if (plan.armed && !fired && plan.direction == from) {
      // Cannot wrap: at is at least 1, and until the fault fires the count stays below it. With at
      // 100 and 60 bytes passed, a read of 70 sends 40, fires, and discards the other 30.
      const uint64_t left = plan.at - exchangeBytes[from];
      if (n >= left) {
        pass = static_cast<size_t>(left);
        fire = true;
      }
    }
    // The allowed part goes out before the fault acts, so the cut falls at the planned byte and
    // not at a read boundary.
    if (!sendAll(fds[1 - from], data, pass)) return false;
    exchangeBytes[from] += pass;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      (from == 0 ? counts_.bytesUp : counts_.bytesDown) += pass;
      if (fire) ++counts_.fired[plan.fault];
    }
    if (!fire) return true;
    fired = true;
    switch (plan.fault) {
      case DropUpstream:
      case DropDownstream:
        orderlyClose(c->client, upstream, stopping_);
        break;
      case Reset:
        // Both sockets are only marked here; the reset goes out when serve() returns and
        // closeBoth() runs.
        abortive(c->client);
        abortive(upstream);
        break;
      case Stall: {
        // Nothing is read or sent any more; only the client's giving up ends
        // the hold early (its close shows as a hang-up).
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.stallMillis);
        bool gaveUp = false;
        while (!stopping_ && std::chrono::steady_clock::now() < until) {
          // POLLIN is left out on purpose: unread client data would make poll return at once, and
          // the loop would spin for the whole stall.
          pollfd p{c->client, POLLRDHUP, 0};
          if (::poll(&p, 1, kPollStepMillis) > 0 &&
              (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
            gaveUp = true;
            break;
          }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        ++(gaveUp ? counts_.stallsGivenUp : counts_.stallsRanOut);
        break;
      }
    }
    return false;
  };

  // A client may send tunnel bytes right behind the request head. They were read along with it, so
  // they are relayed first, past the four bytes of the blank line.
  if (headEnd + 4 < head.size() &&
      !relay(0, head.data() + headEnd + 4, head.size() - headEnd - 4))
    return;
  while (!stopping_) {
    pollfd p[2] = {{c->client, POLLIN, 0}, {upstream, POLLIN, 0}};
    const int ready = ::poll(p, 2, kPollStepMillis);
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    for (int side = 0; side < 2; ++side) {
      // Hang-ups and errors also lead to recv, which delivers any data still buffered before it
      // reports the end.
      if ((p[side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::recv(fds[side], buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // one side closed or failed: so does the tunnel
      if (!relay(side, buf, static_cast<size_t>(n))) return;
    }
  }
}

}  // namespace nimbtest
