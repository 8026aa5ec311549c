// delay_relay: an HTTP CONNECT proxy on 127.0.0.1 that delays every byte by a
// fixed time in each direction, standing in for a far link (the benchmark's
// 10 ms each way). TLS stays end to end; the relay only holds the bytes back.
//
//   delay_relay [--delay-ms 10] [--window-kib 3072] [--port-file PATH]
//               [--resolve NAME:ADDRESS ...]
//
// Each direction of a tunnel is a delay line: a chunk read at time t is sent
// on at t + delay. At most --window-kib bytes are in the line at once (the
// reader then waits), as a TCP window bounds the bytes in flight on a real
// link: one connection moves at most window / delay per direction. The
// connection set-up is delayed by one round trip. The listening port is
// printed on standard output (and written to --port-file); the relay runs
// until it is killed.
//
// --resolve gives a host name its IPv4 address (the relay resolves no other
// name than "localhost"). It lets a client reach the loopback store under a
// name of its own: some clients (Go's, rclone's) never use a proxy for
// "localhost" or a loopback address, so they would bypass the relay.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  unsigned delayMs = 10;
  size_t windowBytes = 3072 * 1024;
  std::map<std::string, std::string> hosts = {{"localhost", "127.0.0.1"}};  // name -> IPv4
};

bool sendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// One direction: a reader thread puts timed chunks in, a writer takes them
// out when they are due.
class DelayLine {
 public:
  DelayLine(int from, int to, const Options& o) : from_(from), to_(to), o_(o) {}

  void run() {
    std::thread writer([this] { drain(); });
    std::vector<char> buffer(256 * 1024);
    for (;;) {
      const ssize_t n = ::recv(from_, buffer.data(), buffer.size(), 0);
      std::unique_lock<std::mutex> lock(mutex_);
      if (n <= 0) {
        ended_ = true;
        cv_.notify_all();
        break;
      }
      cv_.wait(lock, [&] { return broken_ || held_ + static_cast<size_t>(n) <= o_.windowBytes || held_ == 0; });
      if (broken_) break;
      chunks_.push_back(
          {Clock::now() + std::chrono::milliseconds(o_.delayMs), std::string(buffer.data(), n)});
      held_ += static_cast<size_t>(n);
      cv_.notify_all();
    }
    writer.join();
  }

 private:
  struct Chunk {
    Clock::time_point due;
    std::string bytes;
  };

  void drain() {
    for (;;) {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [&] { return ended_ || !chunks_.empty(); });
      if (chunks_.empty()) break;  // ended and nothing left
      Chunk c = std::move(chunks_.front());
      chunks_.pop_front();
      lock.unlock();
      std::this_thread::sleep_until(c.due);
      const bool ok = sendAll(to_, c.bytes.data(), c.bytes.size());
      lock.lock();
      held_ -= c.bytes.size();
      cv_.notify_all();
      if (!ok) {
        broken_ = true;
        ::shutdown(from_, SHUT_RD);
        break;
      }
    }
    ::shutdown(to_, SHUT_WR);
  }

  int from_;
  int to_;
  const Options& o_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Chunk> chunks_;
  size_t held_ = 0;
  bool ended_ = false;
  bool broken_ = false;
};

int connectTo(const std::string& host, int port, const Options& o) {
  const auto named = o.hosts.find(host);
  const std::string address = named == o.hosts.end() ? host : named->second;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void serve(int client, const Options& o) {
  // The CONNECT request, up to its empty line.
  std::string head;
  char c;
  while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos) {
    if (::recv(client, &c, 1, 0) != 1) {
      ::close(client);
      return;
    }
    head += c;
  }
  std::string host;
  int port = 0;
  char target[1024] = {0};
  if (std::sscanf(head.c_str(), "CONNECT %1023s", target) == 1) {
    const std::string t = target;
    const size_t colon = t.rfind(':');
    if (colon != std::string::npos) {
      host = t.substr(0, colon);
      port = std::atoi(t.c_str() + colon + 1);
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * o.delayMs));  // the TCP handshake
  const int upstream = port > 0 ? connectTo(host, port, o) : -1;
  if (upstream < 0) {
    const char refused[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    sendAll(client, refused, sizeof refused - 1);
    ::close(client);
    return;
  }
  const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
  sendAll(client, ok, sizeof ok - 1);
  int one = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(upstream, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  DelayLine up(client, upstream, o);
  DelayLine down(upstream, client, o);
  std::thread t([&] { up.run(); });
  down.run();
  t.join();
  ::close(client);
  ::close(upstream);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  size_t windowKiB = 3072;
  std::string portFile;
  std::vector<std::string> resolve;
  CLI::App app{"A CONNECT proxy on 127.0.0.1 that delays each direction"};
  app.add_option("--delay-ms", o.delayMs, "delay of each direction")->check(CLI::Range(0, 10000));
  app.add_option("--window-kib", windowKiB, "bytes in flight per direction")
      ->check(CLI::Range(64, 1 << 20));
  app.add_option("--port-file", portFile, "file that gets the listening port");
  app.add_option("--resolve", resolve, "NAME:ADDRESS, the IPv4 address of a host name")
      ->check([](const std::string& v) {
        const size_t colon = v.find(':');
        in_addr ip{};
        return colon != std::string::npos && colon > 0 &&
                       ::inet_pton(AF_INET, v.c_str() + colon + 1, &ip) == 1
                   ? std::string()
                   : "expected NAME:IPv4-ADDRESS";
      });
  CLI11_PARSE(app, argc, argv);
  for (const std::string& r : resolve) {
    const size_t colon = r.find(':');
    o.hosts[r.substr(0, colon)] = r.substr(colon + 1);
  }
  o.windowBytes = windowKiB * 1024;
  std::signal(SIGPIPE, SIG_IGN);

  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("delay_relay: listen");
    return 1;
  }
  const unsigned port = ntohs(a.sin_port);
  if (!portFile.empty()) std::ofstream(portFile) << port << "\n";
  std::printf("%u\n", port);
  std::fflush(stdout);
  for (;;) {
    const int client = ::accept(listener, nullptr, nullptr);
    if (client < 0) continue;
    std::thread([client, &o] { serve(client, o); }).detach();
  }
}
