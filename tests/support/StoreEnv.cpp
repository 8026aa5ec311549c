// Reads the local store's environment and speaks just enough of memcached's
// text protocol to flush the token cache.
#include "tests/support/StoreEnv.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>
#endif

#include "common/Platform.h"

namespace nimbtest {

namespace {

// An unset variable and one set to nothing both come back as "", so callers only have to test for
// empty.
std::string fromEnv(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

#ifdef _WIN32
using SocketHandle = SOCKET;
const SocketHandle kNoSocket = INVALID_SOCKET;
void closeSocket(SocketHandle s) { closesocket(s); }

// Winsock answers no socket call, getaddrinfo included, before WSAStartup. A user declares this
// object before its Connection, so that destruction in reverse order closes the socket while
// Winsock is still up.
struct WinsockSession {
    bool ok;
    WinsockSession() {
        WSADATA data;
        ok = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~WinsockSession() {
        if (ok) WSACleanup();
    }
};
#else
using SocketHandle = int;
const SocketHandle kNoSocket = -1;
void closeSocket(SocketHandle s) { ::close(s); }
#endif

// Owns one connected socket.
class Connection {
public:
    // Takes over the socket. kNoSocket is accepted too, so the result of a failed connectTo() can
    // be passed straight in and tested with valid(); the destructor then closes nothing.
    explicit Connection(SocketHandle s) : socket_(s) {}
    ~Connection() {
        if (socket_ != kNoSocket) closeSocket(socket_);
    }
    // A copy would close the same socket a second time, by when the number may belong to another
    // one.
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    SocketHandle get() const { return socket_; }
    bool valid() const { return socket_ != kNoSocket; }

private:
    SocketHandle socket_;
};

// The same two options take milliseconds in a DWORD on Windows and a timeval elsewhere: 5 seconds
// is 5000 in the one and tv_sec = 5 in the other.
void setTimeouts(SocketHandle s, int seconds) {
#ifdef _WIN32
    DWORD millis = static_cast<DWORD>(seconds) * 1000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&millis), sizeof millis);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&millis), sizeof millis);
#else
    timeval tv{};
    tv.tv_sec = seconds;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
#endif
}

// "host:port" or "[v6-address]:port".
bool splitHostPort(const std::string& hostPort, std::string& host, std::string& port) {
    // The last colon separates the port, since a v6 address has colons of its own: "[::1]:11211"
    // gives "::1" and "11211". The brackets go because getaddrinfo takes the bare address.
    const auto colon = hostPort.rfind(':');
    // Text without a colon, ":80" and "host:" are refused before host or port is written.
    if (colon == std::string::npos || colon == 0 || colon + 1 == hostPort.size()) return false;
    host = hostPort.substr(0, colon);
    port = hostPort.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return true;
}

// The caller owns the socket that comes back; kNoSocket stands for a malformed address, a failed
// lookup and a refused connection alike.
SocketHandle connectTo(const std::string& hostPort) {
    std::string host, port;
    if (!splitHostPort(hostPort, host, port)) return kNoSocket;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return kNoSocket;
    SocketHandle result = kNoSocket;
    for (addrinfo* a = found; a != nullptr && result == kNoSocket; a = a->ai_next) {
        SocketHandle s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (s == kNoSocket) continue;
        // Set before connect, so that the first read or write is already bounded and a silent
        // server cannot hang the test run.
        setTimeouts(s, 5);
        if (connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0) {
            result = s;
        } else {
            closeSocket(s);
        }
    }
    freeaddrinfo(found);
    return result;
}

// send() may take only part of the data, so the loop goes on from the first unsent byte until
// nothing is left. Empty data succeeds without a call.
bool sendAll(SocketHandle s, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        const auto n = send(s, data.data() + sent, static_cast<int>(data.size() - sent), 0);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Reads up to and without the first "\r\n"; false on error, time-out or an
// over-long line.
bool readLine(SocketHandle s, std::string& line) {
    line.clear();
    char c = 0;
    // One byte is read at a time, so nothing behind the line is taken from the socket. The limit
    // counts a '\r' too: a line needs its '\n' before 1024 bytes are stored.
    while (line.size() < 1024) {
        const auto n = recv(s, &c, 1, 0);
        // 0 means that the peer closed the connection; a line cut off by that counts as a failure,
        // although line holds what had arrived.
        if (n <= 0) return false;
        if (c == '\n') {
            // A line ended by a bare "\n" is accepted as well.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return true;
        }
        line.push_back(c);
    }
    return false;
}

// The first device value fills the upper 32 bits and the second the lower, and the clock and the
// shifted process id are mixed in by XOR.
std::uint64_t randomSeed() {
    std::random_device device;
    const auto now = static_cast<std::uint64_t>(
        std::chrono::high_resolution_clock::now().time_since_epoch().count());
    // Some random_device implementations are deterministic; the clock and the
    // pid keep the seed apart between processes regardless.
    return (static_cast<std::uint64_t>(device()) << 32) ^ device() ^ now ^
           (Nimbulon::Common::Platform::processId() << 17);
}

// "host:port" of an "https://host[:port]/path" URL (443, or 80 for http,
// when the URL names no port); empty when it is not such a URL.
std::string hostPortOf(const std::string& url) {
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) return "";
    // Only the exact scheme "http" gets port 80; every other one gets 443.
    const std::string defaultPort = url.compare(0, scheme, "http") == 0 ? "80" : "443";
    const auto start = scheme + 3;
    const auto end = url.find_first_of("/?#", start);
    const std::string authority = url.substr(start, end == std::string::npos ? end : end - start);
    if (authority.empty()) return "";
    const auto bracket = authority.rfind(']');
    const auto colon = authority.rfind(':');
    // A colon inside the brackets belongs to a v6 address. In "[::1]" the last colon is at 2 and
    // the bracket at 4, so the default port is added; in "[::1]:8443" the colon at 5 marks a port.
    const bool hasPort = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
    return hasPort ? authority : authority + ":" + defaultPort;
}

// Why the store in the environment cannot be used; empty when it can.
std::string findStoreProblem() {
    // The variables are checked first and the network last, so a missing setting is named at once
    // instead of showing up as a failed connection.
    const StoreEnv* env = StoreEnv::get();
    if (env == nullptr) {
        return "no local object store: NIMBULON_TEST_SERVER is unset "
               "(run the tests under scripts/with-store.sh)";
    }
    struct Field {
        const char* name;
        const std::string& value;
    };
    const Field fields[] = {{"NIMBULON_TEST_AUTH_URL", env->authUrl},
                            {"NIMBULON_TEST_USER", env->user},
                            {"NIMBULON_TEST_KEY", env->key},
                            {"NIMBULON_TEST_CA", env->caFile},
                            {"NIMBULON_TEST_PROXY", env->proxy}};
    for (const Field& field : fields) {
        // The first empty variable ends the search, so the message names one at a time in the
        // order of the table.
        if (field.value.empty()) {
            return std::string(field.name) + " is unset although NIMBULON_TEST_SERVER is set";
        }
    }
    // Only the Swift servers keep their tokens in memcached; the gateway's
    // tests that flush tokens skip for want of it.
    if (env->kind == "swift" && env->memcached.empty()) {
        return "NIMBULON_TEST_MEMCACHED is unset although the store is swift";
    }
    if (env->isKeystone() && env->authConfig.empty()) {
        return "NIMBULON_TEST_AUTH_CONFIG is unset although the store is " + env->kind;
    }
    const std::string hostPort = hostPortOf(env->authUrl);
    if (hostPort.empty()) return "NIMBULON_TEST_AUTH_URL is not an http(s) URL: " + env->authUrl;
#ifdef _WIN32
    WinsockSession winsock;
    if (!winsock.ok) return "the socket library did not start";
#endif
    // A TCP connection is the whole probe, with no TLS handshake or login; it is closed again on
    // return.
    Connection probe(connectTo(hostPort));
    if (!probe.valid()) {
        return "the store does not answer at " + hostPort + " (NIMBULON_TEST_AUTH_URL " +
               env->authUrl + ")";
    }
    return "";
}

}  // namespace

const StoreEnv* StoreEnv::get() {
    // The initialiser runs once, even when threads call together, and nullptr is remembered like a
    // filled record. A variable changed after the first call therefore has no effect.
    static const StoreEnv* const env = []() -> const StoreEnv* {
        if (fromEnv("NIMBULON_TEST_SERVER").empty()) return nullptr;
        static StoreEnv e;
        e.serverName = fromEnv("NIMBULON_TEST_SERVER");
        e.authUrl = fromEnv("NIMBULON_TEST_AUTH_URL");
        e.user = fromEnv("NIMBULON_TEST_USER");
        e.key = fromEnv("NIMBULON_TEST_KEY");
        e.caFile = fromEnv("NIMBULON_TEST_CA");
        e.memcached = fromEnv("NIMBULON_TEST_MEMCACHED");
        e.proxy = fromEnv("NIMBULON_TEST_PROXY");
        e.storeDir = fromEnv("NIMBULON_TEST_STORE_DIR");
        e.kind = fromEnv("NIMBULON_TEST_STORE_KIND");
        e.authConfig = fromEnv("NIMBULON_TEST_AUTH_CONFIG");
        // An unset kind counts as swift, which also makes findStoreProblem() ask for the memcached
        // address.
        if (e.kind.empty()) e.kind = "swift";
        return &e;
    }();
    return env;
}

std::vector<std::pair<std::string, std::string>> StoreEnv::authConfigEntries() const {
    std::vector<std::pair<std::string, std::string>> entries;
    size_t start = 0;
    while (start < authConfig.size()) {
        size_t end = authConfig.find('\n', start);
        // The last line may lack its newline; end is then the text's length, and start moves past
        // it, which ends the loop.
        if (end == std::string::npos) end = authConfig.size();
        std::string line = authConfig.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The first '=' splits the line, so a value may hold more of them: "A=x=y" gives "A" and
        // "x=y". Blanks are kept, and a line without '=' is skipped.
        const size_t equals = line.find('=');
        if (line.empty() || equals == std::string::npos) continue;
        entries.emplace_back(line.substr(0, equals), line.substr(equals + 1));
    }
    return entries;
}

namespace {

// True when a line of configText sets `key` (leading blanks allowed).
bool setsKey(const std::string& configText, const std::string& key) {
    size_t start = 0;
    while (start < configText.size()) {
        size_t end = configText.find('\n', start);
        if (end == std::string::npos) end = configText.size();
        // On a blank line the search stops at the newline or beyond it, so first < end fails and a
        // key on the next line is not credited to this one.
        size_t first = configText.find_first_not_of(" \t", start);
        if (first != std::string::npos && first < end &&
            configText.compare(first, key.size(), key) == 0) {
            // Only blanks may stand between the key and '=': " AUTH_VERSION = 3" matches, while a
            // longer name that merely begins with the key does not.
            const size_t after = configText.find_first_not_of(" \t", first + key.size());
            if (after != std::string::npos && after < end && configText[after] == '=') return true;
        }
        start = end + 1;
    }
    return false;
}

}  // namespace

std::string StoreEnv::withAuthConfig(const std::string& configText) const {
    const auto entries = authConfigEntries();
    // A text that chooses its own version must not get a second set of login lines, so it goes
    // back untouched.
    if (entries.empty() || setsKey(configText, "AUTH_VERSION")) return configText;
    std::string lines;
    for (const auto& entry : entries) lines += entry.first + "=" + entry.second + "\n";
    const std::string header = "[NIMB]";
    size_t at = configText.find(header);
    // Only a header that stands on its own line opens the section.
    while (at != std::string::npos &&
           !((at == 0 || configText[at - 1] == '\n') &&
             (at + header.size() == configText.size() || configText[at + header.size()] == '\n' ||
              configText[at + header.size()] == '\r'))) {
        // Goes on to the next occurrence, since this one was only part of a line, as in "#
        // [NIMB]".
        at = configText.find(header, at + 1);
    }
    // With no header, one is put in front together with the login lines, and the whole of
    // configText follows, so its leading keys fall under that section.
    if (at == std::string::npos) return header + "\n" + lines + configText;
    size_t lineEnd = configText.find('\n', at);
    // The header ends the text without a newline, so one is added first; otherwise the first login
    // line would be joined to the header.
    if (lineEnd == std::string::npos) return configText + "\n" + lines;
    // Inserting behind the newline leaves the header line whole, even one that ends in "\r\n":
    // "[NIMB]\nX=1\n" becomes the header, the login lines, then "X=1\n".
    return configText.substr(0, lineEnd + 1) + lines + configText.substr(lineEnd + 1);
}

std::string withStoreLogin(const std::string& configText) {
    const StoreEnv* env = StoreEnv::get();
    return env != nullptr ? env->withAuthConfig(configText) : configText;
}

bool flushTokens() {
    const StoreEnv* env = StoreEnv::get();
    if (env == nullptr || env->memcached.empty()) return false;
#ifdef _WIN32
    WinsockSession winsock;
    if (!winsock.ok) return false;
#endif
    Connection connection(connectTo(env->memcached));
    if (!connection.valid()) return false;
    std::string reply;
    // The reply is read only after the whole command has gone out. A time-out or any reply other
    // than "OK" gives false.
    return sendAll(connection.get(), "flush_all\r\n") && readLine(connection.get(), reply) &&
           reply == "OK";
}

bool storeRequired() { return fromEnv("NIMBULON_TEST_STORE_REQUIRED") == "1"; }

std::string storeProblem() {
    // Later calls get the first answer without a new probe, so a store that starts or stops in
    // between is not noticed.
    static const std::string problem = findStoreProblem();
    return problem;
}

std::string uniqueName(const std::string& prefix) {
    static std::atomic<unsigned long> counter{0};
    static std::mutex rngMutex;
    static std::mt19937_64 rng(randomSeed());
    std::uint32_t random = 0;
    {
        // The generator is shared and not thread-safe, so each draw holds the lock; the atomic
        // counter needs none.
        std::lock_guard<std::mutex> lock(rngMutex);
        random = static_cast<std::uint32_t>(rng());
    }
    // The longest suffix is three dashes, two 20-digit numbers and 8 hex digits, 51 characters, so
    // it fits with its terminator.
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, "-%llu-%lu-%08x",
                  static_cast<unsigned long long>(Nimbulon::Common::Platform::processId()),
                  ++counter, static_cast<unsigned>(random));
    return prefix + suffix;
}

}  // namespace nimbtest
