// Socket-level faults on the way to the real store: the plug-in talks to the
// local store through a FaultRelay (tests/support/FaultRelay.h) that drops,
// stalls and resets a share of the exchanges at a random byte, with fixed
// seeds. Every backup either completes and reads back byte for byte (same
// SHA-256), or fails with a host error code and leaves an image that deletes
// to nothing. The relay's own behaviour is checked first, against an echo
// server in the test.
//
// The default run keeps to a few seeds and a few dozen MiB; NIMBULON_LONG_TESTS=1
// adds 200 MiB backups over more seeds, in 1 MiB and in 10 MiB objects.
#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/faults/GeneratedImage.h"
#include "tests/engine/EngineFixture.h"
#include "tests/support/Capture.h"
#include "tests/support/FaultRelay.h"
#include "tests/support/StoreEnv.h"
#include "tests/support/StoreInspector.h"

namespace {

using nimbtest::FaultRelay;
using namespace generatedimage;

// --- the relay on its own, in front of an echo server ---

// Echoes every byte of every connection back, until the peer closes.
class EchoServer {
 public:
  EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        workers_.emplace_back([this, c] {
          char buf[16384];
          while (!stop_) {
            pollfd q{c, POLLIN, 0};
            if (::poll(&q, 1, 50) <= 0) continue;
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            received_ += static_cast<size_t>(n);
            if (::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
          }
          ::close(c);
        });
      }
    });
  }
  ~EchoServer() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& w : workers_) w.join();
    if (fd_ >= 0) ::close(fd_);
  }
  uint16_t port() const { return port_; }
  size_t received() const { return received_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> received_{0};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

// A client connection through the relay: CONNECT, then raw bytes.
struct Tunnel {
  int fd = -1;
  std::string answer;  // the relay's answer to CONNECT (status line and headers)
  ~Tunnel() {
    if (fd >= 0) ::close(fd);
  }
};

bool openTunnel(uint16_t relayPort, const std::string& target, Tunnel& t) {
  t.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(relayPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(t.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  const std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  if (::send(t.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size()))
    return false;
  // The answer head, byte by byte so that nothing of the tunnel is taken.
  while (t.answer.find("\r\n\r\n") == std::string::npos) {
    pollfd p{t.fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    char c;
    if (::recv(t.fd, &c, 1, 0) != 1) return false;
    t.answer += c;
  }
  return true;
}

// Sends `data`, then reads until `want` bytes came back, the peer closed or
// failed, or nothing arrived for quietMillis. *error gets errno of a failed
// read (0 when the peer closed or all came back or it went quiet).
std::string exchange(int fd, const std::string& data, size_t want, int quietMillis,
                     int* error) {
  *error = 0;
  std::string got;
  size_t sent = 0;
  while (got.size() < want) {
    short events = POLLIN;
    if (sent < data.size()) events |= POLLOUT;
    pollfd p{fd, events, 0};
    if (::poll(&p, 1, quietMillis) <= 0) break;
    if ((p.revents & POLLOUT) != 0 && sent < data.size()) {
      const ssize_t n = ::send(fd, data.data() + sent, std::min<size_t>(data.size() - sent, 16384),
                               MSG_NOSIGNAL);
      if (n < 0) {
        *error = errno;
        break;
      }
      sent += static_cast<size_t>(n);
    }
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buf[16384];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0) {
        *error = errno;
        break;
      }
      if (n == 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  return got;
}

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Waits (without sleeping for real seconds: short yields, at most a few
// seconds in all) until the relay's counts satisfy `done`.
template <typename Pred>
FaultRelay::Counts waitForCounts(const FaultRelay& relay, Pred done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  FaultRelay::Counts c = relay.counts();
  while (!done(c) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    c = relay.counts();
  }
  return c;
}

FaultRelay::Options onlyFault(int fault, uint64_t maxBytes, uint64_t seed) {
  FaultRelay::Options o;
  o.seed = seed;
  o.probability = 1.0;
  o.maxFaultBytes = maxBytes;
  o.weights = {{0, 0, 0, 0}};
  o.weights[fault] = 1;
  o.stallMillis = 3000;
  return o;
}

TEST(FaultRelaySelf, RelaysEveryByteBothWaysWithoutFaults) {
  EchoServer echo;
  ASSERT_NE(0, echo.port());
  FaultRelay::Options o;
  o.probability = 0;
  FaultRelay relay(o);
  ASSERT_EQ("", relay.error());
  Tunnel t;
  ASSERT_TRUE(openTunnel(relay.port(), "127.0.0.1:" + std::to_string(echo.port()), t));
  EXPECT_EQ(0u, t.answer.find("HTTP/1.1 200 "));
  const std::string data = pattern(1048576 + 13, 1);
  int error = 0;
  const std::string back = exchange(t.fd, data, data.size(), 5000, &error);
  EXPECT_EQ(0, error);
  ASSERT_EQ(data.size(), back.size());
  EXPECT_TRUE(back == data);
  const FaultRelay::Counts c = relay.counts();
  EXPECT_EQ(1u, c.connections);
  EXPECT_EQ(data.size(), c.bytesUp);
  EXPECT_EQ(data.size(), c.bytesDown);
  EXPECT_EQ(0u, c.armed);
  EXPECT_EQ(0u, c.firedTotal());
}

TEST(FaultRelaySelf, RefusesTargetsOffThisMachine) {
  FaultRelay relay(FaultRelay::Options{});
  ASSERT_EQ("", relay.error());
  for (const char* target : {"example.com:443", "10.0.0.1:443", "localhost:0", "localhost"}) {
    Tunnel t;
    ASSERT_TRUE(openTunnel(relay.port(), target, t)) << target;
    EXPECT_EQ(0u, t.answer.find("HTTP/1.1 403 ")) << target << ": " << t.answer;
  }
  EXPECT_EQ(4u, relay.counts().refused);
}

// One fault on the only exchange of a connection: what the client sees.
struct SelfFaultCase {
  const char* name;
  int fault;
  friend void PrintTo(const SelfFaultCase& c, std::ostream* os) { *os << c.name; }
};

class FaultRelaySelfFaults : public ::testing::TestWithParam<SelfFaultCase> {};

TEST_P(FaultRelaySelfFaults, CutsTheTunnelAtTheDrawnByte) {
  const SelfFaultCase& c = GetParam();
  // Faults within the first 4000 bytes of 64 KiB sent: they always fire.
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    EchoServer echo;
    ASSERT_NE(0, echo.port());
    FaultRelay relay(onlyFault(c.fault, 4000, seed));
    ASSERT_EQ("", relay.error());
    Tunnel t;
    ASSERT_TRUE(openTunnel(relay.port(), "localhost:" + std::to_string(echo.port()), t));
    const std::string data = pattern(65536, static_cast<unsigned>(seed));
    int error = 0;
    const std::string back = exchange(t.fd, data, data.size(), 300, &error);
    EXPECT_LE(back.size(), 4000u);
    EXPECT_EQ(0, data.compare(0, back.size(), back)) << "the bytes before the fault are intact";
    FaultRelay::Counts counts = relay.counts();
    EXPECT_GE(counts.armed, 1u);
    EXPECT_EQ(1u, counts.fired[c.fault]);
    EXPECT_EQ(1u, counts.firedTotal());
    EXPECT_LE(counts.bytesUp, 4000u + 65536u);
    switch (c.fault) {
      case FaultRelay::DropUpstream:
        EXPECT_EQ(0, error) << "a drop is an orderly close: " << std::strerror(error);
        EXPECT_LE(echo.received(), 4000u) << "the store never sees more than N bytes";
        break;
      case FaultRelay::DropDownstream:
        EXPECT_EQ(0, error) << "a drop is an orderly close: " << std::strerror(error);
        break;
      case FaultRelay::Reset:
        EXPECT_TRUE(error == ECONNRESET || error == EPIPE) << std::strerror(error);
        break;
      case FaultRelay::Stall:
        // Nothing more comes while the client waits; its giving up ends the stall.
        EXPECT_EQ(0, error);
        ::close(t.fd);
        t.fd = -1;
        counts = waitForCounts(relay,
                               [](const FaultRelay::Counts& k) { return k.stallsGivenUp == 1; });
        EXPECT_EQ(1u, counts.stallsGivenUp);
        EXPECT_EQ(0u, counts.stallsRanOut);
        break;
    }
  }
}

const SelfFaultCase kSelfFaults[] = {
    {"DropUpstream", FaultRelay::DropUpstream},
    {"DropDownstream", FaultRelay::DropDownstream},
    {"Stall", FaultRelay::Stall},
    {"Reset", FaultRelay::Reset},
};

INSTANTIATE_TEST_SUITE_P(Kinds, FaultRelaySelfFaults, ::testing::ValuesIn(kSelfFaults),
                         [](const ::testing::TestParamInfo<SelfFaultCase>& info) {
                           return std::string(info.param.name);
                         });

// The same seed and the same traffic give the same faults (so a seed printed
// by a failing run reproduces it); the next exchange of a kept-alive
// connection draws again.
TEST(FaultRelaySelf, OneSeedGivesOneSequenceOfFaults) {
  EchoServer echo;
  ASSERT_NE(0, echo.port());
  auto run = [&](uint64_t seed) {
    FaultRelay::Options o;
    o.seed = seed;
    o.probability = 0.3;
    o.maxFaultBytes = 3000;
    o.weights = {{1, 1, 0, 1}};  // no stalls: each would hold the client
    FaultRelay relay(o);
    std::vector<size_t> lengths;
    for (int i = 0; i < 12; ++i) {
      Tunnel t;
      if (!openTunnel(relay.port(), "localhost:" + std::to_string(echo.port()), t)) break;
      // Three exchanges per connection while it lasts.
      for (int k = 0; k < 3; ++k) {
        int error = 0;
        const std::string back = exchange(t.fd, pattern(2000, i * 3 + k), 2000, 300, &error);
        lengths.push_back(back.size());
        if (back.size() != 2000) break;
      }
    }
    // Faults and exchanges are counted before the client can see them.
    return std::make_pair(lengths, relay.counts());
  };
  const auto first = run(42);
  const auto second = run(42);
  EXPECT_EQ(first.first, second.first);
  EXPECT_EQ(first.second.exchanges, second.second.exchanges);
  EXPECT_EQ(first.second.armed, second.second.armed);
  EXPECT_EQ(first.second.fired, second.second.fired);
  EXPECT_GT(first.second.exchanges, 12u) << "kept-alive connections draw per exchange";
  EXPECT_GT(first.second.firedTotal(), 0u);
  EXPECT_LT(first.second.firedTotal(), first.second.exchanges);
}

// --- backups through the relay, on the real store ---

struct RelayCase {
  const char* name;
  uint64_t seed;
  uint64_t mib;        // image size
  uint64_t objectMib;  // WRITE_BUFFER_SIZE
  bool longOnly;       // only with NIMBULON_LONG_TESTS=1
  friend void PrintTo(const RelayCase& c, std::ostream* os) { *os << c.name; }
};

std::string relayConfig(uint64_t writeBuffer, uint16_t port) {
  // A stall costs CURL_CONNECT_TIMEOUT seconds before it counts as a
  // time-out and is tried again.
  return "[NIMB]\nWRITE_BUFFER_SIZE=" + std::to_string(writeBuffer) +
         "\nREAD_BUFFER_SIZE=0\nPROXY_TYPE=HTTP\nPROXY_IP=127.0.0.1\nPROXY_PORT=" +
         std::to_string(port) + "\nCURL_CONNECT_TIMEOUT=2\nCURL_TIMEOUT=120\n";
}

class RelayBackup : public ::testing::TestWithParam<RelayCase> {
 protected:
  void SetUp() override {
    NIMB_REQUIRE_STORE();
    if (GetParam().longOnly && !longTests()) GTEST_SKIP() << "set NIMBULON_LONG_TESTS=1";
    ASSERT_TRUE(enginetest::Host::get().ready()) << enginetest::Host::get().error();
    ASSERT_TRUE(inspector.ok()) << inspector.error();
    container = nimbtest::uniqueName("relay-backup");
  }
  void TearDown() override {
    if (session.server) enginetest::closeSession(session);
    if (!container.empty() && inspector.ok()) inspector.removeContainer(container);
  }

  nimbtest::StoreInspector inspector;
  nimbtest::SleepRecorder sleeps;  // the plug-in's retry waits are recorded, not slept
  nimbtest::LogCapture log;
  enginetest::Session session;
  std::string container;
};

TEST_P(RelayBackup, CompletesAndReadsBackOrFailsAndDeletesToNothing) {
  const RelayCase& c = GetParam();
  const uint64_t size = c.mib * kMiB;
  FaultRelay::Options options;
  options.seed = c.seed;
  options.probability = 0;  // the session opens without faults
  options.maxFaultBytes = c.objectMib * kMiB + 65536;
  FaultRelay relay(options);
  ASSERT_EQ("", relay.error());
  std::printf("[ relay    ] %s: seed %llu, %llu MiB in %llu MiB objects, 5%% of exchanges faulted\n",
              c.name, static_cast<unsigned long long>(c.seed),
              static_cast<unsigned long long>(c.mib),
              static_cast<unsigned long long>(c.objectMib));
  ASSERT_EQ("", enginetest::openSession(relayConfig(c.objectMib * kMiB, relay.port()), container,
                                        session));
  ASSERT_GT(relay.counts().bytesUp, 0u) << "the session does not go through the relay";

  uint64_t survived = 0;
  // Runs one step with faults on; the faults that fired during a step that
  // succeeded were survived.
  auto faulted = [&](const std::function<sts_err_t()>& step) {
    relay.setProbability(0.05);
    const uint64_t before = relay.counts().firedTotal();
    const sts_err_t rv = step();
    relay.setProbability(0);
    if (rv == 0) survived += relay.counts().firedTotal() - before;
    return rv;
  };

  const std::string image = nimbtest::uniqueName("relay");
  WriteResult written;
  faulted([&] {
    written = writeImage(session.lsu, image, size, kMiB, c.seed);
    return written.rv;
  });

  ReadResult back;
  uint64_t bytesLost = 0;
  if (written.rv == 0) {
    EXPECT_EQ("4", inspector.property(container, image + "/IMAGE_PROPERTIES", "status"));
    EXPECT_EQ(std::to_string(size),
              inspector.property(container, image + "/IMAGE_PROPERTIES", "sizebytes"));
    faulted([&] {
      back = readImageBack(session.lsu, image, size, 4 * kMiB, c.seed);
      return back.rv;
    });
    bytesLost = back.bytesLost;
    EXPECT_EQ(0u, back.rv) << "a stored backup does not read back";
    EXPECT_EQ(written.digest, back.digest);
  } else {
    EXPECT_NE("4", inspector.property(container, image + "/IMAGE_PROPERTIES", "status"))
        << "a failed backup is marked complete";
  }

  // Delete under faults; a failed delete must succeed when run again.
  sts_err_t deleted = faulted([&] { return deleteImage(session.lsu, image); });
  const sts_err_t firstDelete = deleted;
  if (deleted != 0) deleted = deleteImage(session.lsu, image);
  if (written.created) {
    EXPECT_EQ(0u, deleted) << "the image cannot be deleted (first try " << firstDelete << ")";
  } else {
    EXPECT_TRUE(deleted == 0 || deleted == STS_ENOENT) << deleted;
  }
  const std::vector<std::string> orphans = inspector.list(container, image + "/");

  const FaultRelay::Counts counts = relay.counts();
  std::printf(
      "[ relay    ] %s: backup %s%s%s, faults injected %llu, survived %llu, bytes lost %llu, "
      "objects orphaned %zu; host read retries %llu, first delete %u, transport retries "
      "logged %zu, waits recorded %zu\n[ relay    ] %s: %s\n",
      c.name, written.rv == 0 ? "completed" : "failed with ",
      written.rv == 0 ? "" : std::to_string(written.rv).c_str(),
      written.rv == 0 ? "" : (" at " + written.step).c_str(),
      static_cast<unsigned long long>(counts.firedTotal()),
      static_cast<unsigned long long>(survived), static_cast<unsigned long long>(bytesLost),
      orphans.size(), static_cast<unsigned long long>(back.hostRetries), firstDelete,
      log.count("retrying"), sleeps.waits().size(), c.name, FaultRelay::describe(counts).c_str());
  std::fflush(stdout);

  EXPECT_EQ(0u, bytesLost);
  EXPECT_TRUE(orphans.empty()) << orphans.size() << " objects left, first " << orphans.front();
  if (written.rv != 0 || back.rv != 0 || firstDelete != 0) {
    // What the plug-in said about the failure.
    size_t shown = 0;
    for (const auto& line : log.lines()) {
      if (line.severity == 4 && shown++ < 30) std::printf("  log: %s\n", line.text.c_str());
    }
  }
}

const RelayCase kRelayCases[] = {
    {"seed101_1MiB_objects", 101, 64, 1, false},
    {"seed202_1MiB_objects", 202, 64, 1, false},
    {"seed303_10MiB_objects", 303, 128, 10, false},
    {"long_seed1_1MiB_objects", 1, 200, 1, true},
    {"long_seed2_1MiB_objects", 2, 200, 1, true},
    {"long_seed3_1MiB_objects", 3, 200, 1, true},
    {"long_seed4_1MiB_objects", 4, 200, 1, true},
    {"long_seed5_10MiB_objects", 5, 200, 10, true},
    {"long_seed6_10MiB_objects", 6, 200, 10, true},
    {"long_seed7_10MiB_objects", 7, 200, 10, true},
};

INSTANTIATE_TEST_SUITE_P(Seeds, RelayBackup, ::testing::ValuesIn(kRelayCases),
                         [](const ::testing::TestParamInfo<RelayCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
