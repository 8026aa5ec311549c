// FaultRelay: an HTTP CONNECT proxy on 127.0.0.1:<ephemeral port> that sits
// between the plug-in (PROXY_TYPE=HTTP, PROXY_IP=127.0.0.1, PROXY_PORT=port())
// and the local store. libcurl tunnels HTTPS through CONNECT, so TLS stays end
// to end: the relay only counts bytes and cuts connections.
//
// The plug-in keeps its connections alive across requests, so faults are
// drawn per exchange, not only once per connection: an exchange begins with
// the first byte of a connection and again whenever the client sends after
// the store has answered (a TLS handshake flight, a request and its answer).
// At the start of each exchange a seeded generator decides whether it gets a
// fault (with the configured probability), which one, in which direction and
// after how many bytes of that direction (log-uniform from 1 byte to
// maxFaultBytes, so faults land in handshakes, headers and bodies alike):
//
//   DropUpstream    after N bytes of the client's stream, both sides closed
//   DropDownstream  after N bytes of the store's answer, both sides closed
//   Stall           after N bytes either way nothing moves any more, until
//                   the client gives up (or stallMillis pass); then closed
//   Reset           after N bytes either way, both sides reset (RST through
//                   SO_LINGER 0)
//
// An exchange that ends before its N-th byte keeps its fault unfired
// (armed - fired). Connections are served one thread each; every member may
// be called from any thread. POSIX only, like the rest of the host tests.
//
//   nimbtest::FaultRelay relay({/*seed*/ 7, /*probability*/ 0.05});
//   config += "PROXY_TYPE=HTTP\nPROXY_IP=127.0.0.1\nPROXY_PORT=" +
//             std::to_string(relay.port()) + "\n";
//   ...
//   std::printf("%s\n", nimbtest::FaultRelay::describe(relay.counts()).c_str());
#ifndef NIMBULON_TESTS_SUPPORT_FAULTRELAY_H
#define NIMBULON_TESTS_SUPPORT_FAULTRELAY_H

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace nimbtest {

class FaultRelay {
 public:
  enum Fault { DropUpstream = 0, DropDownstream = 1, Stall = 2, Reset = 3 };
  static constexpr int kFaultKinds = 4;
  static const char* faultName(int fault);

  struct Options {
    uint64_t seed = 1;
    double probability = 0.05;  // share of exchanges that get a fault
    uint64_t maxFaultBytes = 1048576;
    // Relative weights of the faults, indexed by Fault.
    std::array<unsigned, kFaultKinds> weights{{3, 3, 1, 3}};
    // Longest hold of a stall when the client does not give up.
    uint32_t stallMillis = 20000;
  };

  struct Counts {
    uint64_t connections = 0;
    uint64_t refused = 0;  // CONNECT requests not relayed (bad target, no upstream)
    uint64_t exchanges = 0;
    uint64_t armed = 0;
    std::array<uint64_t, kFaultKinds> fired{};
    uint64_t stallsGivenUp = 0;  // the client closed during the stall
    uint64_t stallsRanOut = 0;   // the relay ended the stall after stallMillis
    uint64_t bytesUp = 0;        // relayed to the store (tunnel bytes only)
    uint64_t bytesDown = 0;      // relayed to the client
    uint64_t firedTotal() const;
  };

  explicit FaultRelay(Options options);
  // Closes the listener and every connection, then joins their threads.
  ~FaultRelay();
  FaultRelay(const FaultRelay&) = delete;
  FaultRelay& operator=(const FaultRelay&) = delete;

  // Empty when the relay listens; otherwise why it does not.
  const std::string& error() const { return error_; }
  uint16_t port() const { return port_; }

  // The probability for exchanges that begin from now on (0 turns faults off).
  void setProbability(double probability);
  Counts counts() const;
  // One line: "connections 12, exchanges 340, faults armed 17, fired 11
  // (DropUpstream 3, ...), stalls given up 1, ran out 0, bytes up 5242880, down 12345".
  static std::string describe(const Counts& counts);

 private:
  struct Plan {
    bool armed = false;
    int fault = 0;
    int direction = 0;  // 0 up (client to store), 1 down
    uint64_t at = 0;    // fires once this many bytes of the direction went through
  };
  struct Connection;

  void acceptLoop();
  void serve(Connection* connection);
  Plan draw();
  void reapFinished(bool all);

  Options options_;
  std::string error_;
  uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  mutable std::mutex mutex_;  // guards everything below
  std::mt19937_64 rng_;
  double probability_;
  Counts counts_;
  std::vector<std::unique_ptr<Connection>> connections_;
};

}  // namespace nimbtest

#endif
