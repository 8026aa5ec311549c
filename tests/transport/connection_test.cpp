// Connection reuse: the requests of one session travel over kept-alive
// connections from the session's pool, safely from several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Capture.h"
#include "tests/support/TestHttpsServer.h"
#include "common/ConnectionPool.h"
#include "transport/StoreClient.h"
#include "tests/transport/TransportTestSupport.h"

namespace {

using Nimbulon::Common::ConnectionPool;
using Nimbulon::StoreClient;
using nimbtest::HttpReply;
using nimbtest::TestHttpsServer;
using nimbtest::TestSession;

// One request of each kind, each on its own request object, as the cloud
// operations send them.
int sendMixedRequest(Nimbulon::ServerHandle& server, int i) {
  std::string body;
  int32_t status = 0;
  StoreClient request(&server);
  char buffer[4];
  const std::string name = "obj" + std::to_string(i);
  switch (i % 4) {
    case 0:
      return nimbtest::unpack(request.listContainer("c", ""), body, status);
    case 1:
      return nimbtest::unpack(request.putReference("c", nimbtest::referenceObjectOf(name, "ref"), "data", 4), body, status);
    case 2:
      return nimbtest::unpack(request.downloadObject("c", name.c_str(), "1", buffer, 0, sizeof buffer), body, status);
    default:
      return nimbtest::unpack(request.deleteObject("c", name.c_str()), body, status);
  }
}

class ConnectionReuse : public testing::Test {
 protected:
  TestHttpsServer https;
  void SetUp() override {
    https.setHandler([](const nimbtest::ReceivedRequest& r) {
      return r.hasHeader("Range") ? HttpReply::answer(206, "abcd") : HttpReply::answer(200);
    });
  }
};

TEST_F(ConnectionReuse, ASeriesOfRequestsTravelsOverOneConnection) {
  TestSession session(https);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(sendMixedRequest(session.server, i), 0) << i;
  EXPECT_EQ(https.requestCount(), 20u);
  EXPECT_EQ(https.connectionCount(), 1u);
  EXPECT_EQ(session.server.connections.idleCount(), 1u);
}

TEST_F(ConnectionReuse, SessionsKeepTheirOwnConnections) {
  TestSession first(https);
  TestSession second(https);
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(sendMixedRequest(first.server, i), 0);
    ASSERT_EQ(sendMixedRequest(second.server, i), 0);
  }
  EXPECT_EQ(https.connectionCount(), 2u);
}

TEST_F(ConnectionReuse, SeveralThreadsShareOneSession) {
  TestSession session(https);
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        if (sendMixedRequest(session.server, t * kEach + i) != 0) ++failures;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(https.requestCount(), static_cast<size_t>(kThreads * kEach));
  // Never more connections than requests in flight at once.
  EXPECT_LE(https.connectionCount(), static_cast<size_t>(kThreads));
  EXPECT_LE(session.server.connections.idleCount(), static_cast<size_t>(kThreads));
}

TEST_F(ConnectionReuse, AClosedConnectionIsReplacedAndItsTlsSessionResumed) {
  TestSession session(https);
  ASSERT_EQ(sendMixedRequest(session.server, 0), 0);
  https.closeConnections();
  ASSERT_EQ(sendMixedRequest(session.server, 0), 0);
  const auto requests = https.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(https.connectionCount(), 2u);
  EXPECT_FALSE(requests[0].tlsResumed);
  EXPECT_TRUE(requests[1].tlsResumed);
}

TEST_F(ConnectionReuse, AnUploadOnAKeptConnectionThatDiesIsResentWhole) {
  // The second upload meets a kept connection that the server drops; it is
  // sent again, from its first byte, on a fresh connection.
  TestSession session(https);
  https.enqueue(HttpReply::answer(201));
  https.enqueue(HttpReply::drop());
  https.enqueue(HttpReply::answer(201));
  nimbtest::SleepRecorder sleeps;
  const std::string data(300000, 'd');
  for (int i = 0; i < 2; ++i) {
    std::string body;
    int32_t status = 0;
    StoreClient request(&session.server);
    ASSERT_EQ(nimbtest::unpack(request.putReference("c", nimbtest::referenceObjectOf("X", "Y" + std::to_string(i)), data.data(), data.size()), body, status),
              0);
    EXPECT_EQ(status, 201);
  }
  const auto requests = https.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].target, requests[1].target);
  EXPECT_EQ(requests[2].body, data);
  // Mended either inside libcurl (it rewinds the upload when no answer had
  // begun) or by one more try of the retry wrapper (after "100 Continue").
  EXPECT_LE(sleeps.waits().size(), 1u);
}

TEST(ConnectionPoolLimits, KeepsAtMostItsLimitOfIdleHandles) {
  ConnectionPool pool(2);
  std::vector<CURL*> handles;
  for (int i = 0; i < 3; ++i) handles.push_back(pool.acquire());
  for (CURL* h : handles) ASSERT_NE(h, nullptr);
  for (CURL* h : handles) pool.release(h);
  EXPECT_EQ(pool.idleCount(), 2u);
  CURL* again = pool.acquire();
  EXPECT_TRUE(again == handles[0] || again == handles[1]);
  EXPECT_EQ(pool.idleCount(), 1u);
  pool.release(again);
  pool.release(nullptr);
  EXPECT_EQ(pool.idleCount(), 2u);
}

}  // namespace
