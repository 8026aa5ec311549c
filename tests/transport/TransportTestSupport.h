// Shared pieces of the transport tests: a server session pointed at a test
// server, and an image handle for the requests that take one.
#ifndef NIMBULON_TESTS_TRANSPORT_TRANSPORTTESTSUPPORT_H
#define NIMBULON_TESTS_TRANSPORT_TRANSPORTTESTSUPPORT_H

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/ImageDefinition.h"
#include "common/Log.h"
#include "layout/StoreLayout.h"
#include "records/ServerHandle.h"
#include "tests/support/TestHttpsServer.h"
#include "transport/CurlClient.h"
#include "transport/Request.h"
#include "transport/TransportTesting.h"

namespace nimbtest {

constexpr const char* kTestToken = "AUTH_tk5ecret0token0value77";
constexpr const char* kTestKey = "k3y-Secret-Value!";
constexpr const char* kAccountPath = "/v1/AUTH_test";

// The identity service's answer to a password login, as captured from the
// real one (tests/data/keystone); a test fails when it cannot be read.
inline std::string capturedKeystoneLogin() {
  const std::string path =
      std::string(NIMBULON_SOURCE_DIR) + "/tests/data/keystone/password-login.json";
  std::ifstream in(path, std::ios::binary);
  if (!in.good()) ADD_FAILURE() << "cannot read " << path;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// text with every occurrence of from replaced by to.
inline std::string replacedAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// An image as the transport tests name its objects: its container, base name
// and the number of its next data object.
struct TestImage {
  std::string containerName;
  std::string base;
  int32_t blockCounter = 0;
  std::string container() const { return containerName; }
  std::string baseName() const { return base; }
};

// The names the cloud layer gives an image's objects: the transport takes
// object names, not images.
inline std::string dataObjectOf(const TestImage& image) {
  return Nimbulon::StoreLayout::objectName(image.baseName(),
                                           Nimbulon::StoreLayout::dataObjectLeaf(image.blockCounter));
}
inline std::string blockMapObjectOf(const TestImage& image) {
  return Nimbulon::StoreLayout::blockMapObjectName(image.baseName());
}
inline std::string propertyObjectOf(const std::string& image) {
  return Nimbulon::StoreLayout::propertyObjectName(image);
}
inline std::string referenceObjectOf(const std::string& image, const std::string& reference) {
  return Nimbulon::StoreLayout::referenceObjectName(image, reference);
}
constexpr const char* kPropertyBody = Nimbulon::StoreLayout::kPropertyBody;
constexpr const char* kBlockMapFile = Nimbulon::StoreLayout::kBlockMapFile;

// The transfer code of a response; its body and status are copied to the
// caller's variables, which a test then reads like any other.
inline int unpack(const Nimbulon::Response& response, std::string& body, int32_t& status) {
  body = response.body;
  status = response.status;
  return response.code;
}

// Requests of the four shapes a CurlClient performs, and one try of one.
inline Nimbulon::Request getRequest(const std::string& url, const char* method,
                                    const std::vector<std::string>& headers) {
  Nimbulon::Request request;
  request.url = url;
  request.headers = headers;
  if (method != nullptr && std::string(method) == "DELETE")
    request.method = Nimbulon::Request::Method::Delete;
  return request;
}
inline Nimbulon::Request putRequest(const std::string& url,
                                    const std::vector<std::string>& headers, const void* data,
                                    uint64_t length) {
  Nimbulon::Request request = getRequest(url, nullptr, headers);
  request.method = Nimbulon::Request::Method::Put;
  request.upload = data;
  request.uploadLength = length;
  return request;
}
inline Nimbulon::Request headersRequest(const std::string& url,
                                        const std::vector<std::string>& headers,
                                        Nimbulon::HeaderCallback callback, void* data) {
  Nimbulon::Request request = getRequest(url, nullptr, headers);
  request.headerSink.callback = callback;
  request.headerSink.data = data;
  return request;
}
inline Nimbulon::Request rangedRequest(const std::string& url,
                                       const std::vector<std::string>& headers, void* buffer,
                                       uint64_t offset, uint64_t length) {
  Nimbulon::Request request = getRequest(url, nullptr, headers);
  request.rangeBuffer = buffer;
  request.rangeOffset = offset;
  request.rangeLength = length;
  return request;
}
// The status goes in as the response's (a ranged GET without an answer
// leaves it as it was); received (when given) gets the bytes a ranged GET
// wrote.
inline int performOnce(Nimbulon::CurlClient& client, const Nimbulon::Request& request,
                       std::string& body, int32_t& status, uint64_t* received = nullptr) {
  Nimbulon::Response response;
  response.status = status;
  const int code = client.perform(request, response);
  if (received != nullptr) *received = response.received;
  unpack(response, body, status);
  return code;
}

// A transfer time-out in milliseconds for every session while it lives.
class ScopedTransferTimeoutMillis {
 public:
  explicit ScopedTransferTimeoutMillis(uint64_t millis) {
    Nimbulon::TransportTesting::setTransferTimeoutMillis(millis);
  }
  ~ScopedTransferTimeoutMillis() { Nimbulon::TransportTesting::setTransferTimeoutMillis(0); }
  ScopedTransferTimeoutMillis(const ScopedTransferTimeoutMillis&) = delete;
  ScopedTransferTimeoutMillis& operator=(const ScopedTransferTimeoutMillis&) = delete;
};

// An HTTP proxy tunnel (or none) for every session while it lives.
class ScopedProxyTunnel {
 public:
  explicit ScopedProxyTunnel(bool tunnel) { Nimbulon::TransportTesting::setProxyTunnel(tunnel); }
  ~ScopedProxyTunnel() { Nimbulon::TransportTesting::setProxyTunnel(false); }
  ScopedProxyTunnel(const ScopedProxyTunnel&) = delete;
  ScopedProxyTunnel& operator=(const ScopedProxyTunnel&) = delete;
};

// A server handle as an opened session leaves it, logged in to `https`.
struct TestSession {
  sts_session_def_v7_t hostSession{};
  Nimbulon::ServerHandle server;

  explicit TestSession(const TestHttpsServer& https) : TestSession(https.caFile()) {
    server.setLogin(https.baseUrl() + kAccountPath, kTestToken);
  }
  explicit TestSession(const std::string& caFile) {
    server.serverName = "nimbulon:test";
    server.caFile = caFile;
    server.log = std::make_unique<Nimbulon::Common::Log>("nimbulon: ");
    server.hostSession = &hostSession;
    server.settings.connectTimeout = 10;
    server.settings.transferTimeout = 60;
    server.settings.ipProtocol = "IPV4";
  }
};

// An image in `container` with base name `baseName`.
inline std::unique_ptr<TestImage> makeImage(Nimbulon::ServerHandle& /*server*/,
                                            const std::string& container,
                                            const std::string& baseName,
                                            int32_t blockCounter = 0) {
  auto image = std::make_unique<TestImage>();
  image->containerName = container;
  image->base = baseName;
  image->blockCounter = blockCounter;
  return image;
}

// A loopback port where nothing listens (taken from the system, then freed).
inline int unusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace nimbtest

#endif
