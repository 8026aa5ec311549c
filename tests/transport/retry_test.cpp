// The retry wrapper: socket errors are tried 10 times and time-outs 3 times,
// 2 seconds apart; HTTP statuses are never retried; each try starts afresh.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/Capture.h"
#include "support/TestHttpsServer.h"
#include "transport/NimbRestRequest.h"
#include "transport/TransportTestSupport.h"

namespace {

using Nimbulon::NimbRestRequest;
using Nimbulon::RequestKind;
using nimbtest::HttpReply;
using nimbtest::LogCapture;
using nimbtest::SleepRecorder;
using nimbtest::TestHttpsServer;
using nimbtest::TestSession;

constexpr int kNetwork = 2060019;
constexpr int kAborted = 2060014;
constexpr int kProgress = 3;
constexpr int kError = 4;

std::string socketRetry(int left) {
  return "Curl socket error, retrying (max: " + std::to_string(left) + ") after 2 seconds...";
}
std::string timeoutRetry(int left) {
  return "Curl timeout error, retrying (max: " + std::to_string(left) + ") after 2 seconds...";
}
const std::string kSocketGiveUp = "Error: Curl socket error, max retries reached, operation aborted";
const std::string kTimeoutGiveUp =
    "Error: Curl timeout error, max retries reached, operation aborted";

struct Message {
  int severity;
  std::string text;
};

// The retry wrapper's own messages, in the order logged.
std::vector<Message> retryMessages(const LogCapture& log) {
  std::vector<Message> out;
  for (const auto& line : log.lines()) {
    if (line.text.find("Curl socket error") != std::string::npos ||
        line.text.find("Curl timeout error") != std::string::npos)
      out.push_back({line.severity, line.text});
  }
  return out;
}

struct RetryCase {
  const char* name;
  std::vector<HttpReply> replies;
  int result;
  size_t transfers;
  std::vector<Message> messages;  // each must end the logged line
};

std::vector<Message> socketRetriesDownToOne() {
  std::vector<Message> m;
  for (int left = 9; left >= 1; --left) m.push_back({kProgress, socketRetry(left)});
  m.push_back({kError, kSocketGiveUp});
  return m;
}

const RetryCase kRetryCases[] = {
    {"DroppedEveryTime", std::vector<HttpReply>(10, HttpReply::drop()), kNetwork, 10,
     socketRetriesDownToOne()},
    {"TimedOutEveryTime",
     std::vector<HttpReply>(3, HttpReply::stall()),
     kAborted,
     3,
     {{kProgress, timeoutRetry(2)}, {kProgress, timeoutRetry(1)}, {kError, kTimeoutGiveUp}}},
    {"TwoTimeOutsThenSuccess",
     {HttpReply::stall(), HttpReply::stall(), HttpReply::answer(200, "ok")},
     0,
     3,
     {{kProgress, timeoutRetry(2)}, {kProgress, timeoutRetry(1)}}},
    {"DropThenSuccess",
     {HttpReply::drop(), HttpReply::answer(200, "ok")},
     0,
     2,
     {{kProgress, socketRetry(9)}}},
    {"BrokenOffBodyIsRetried",
     {HttpReply::truncated(200, std::string(100, 'x'), 10), HttpReply::answer(200, "ok")},
     0,
     2,
     {{kProgress, socketRetry(9)}}},
    {"MixtureEndsAtTheThirdTimeOut",
     {HttpReply::drop(), HttpReply::stall(), HttpReply::drop(), HttpReply::stall(),
      HttpReply::drop(), HttpReply::stall(), HttpReply::answer(200, "never")},
     kAborted,
     6,
     {{kProgress, socketRetry(9)},
      {kProgress, timeoutRetry(2)},
      {kProgress, socketRetry(8)},
      {kProgress, timeoutRetry(1)},
      {kProgress, socketRetry(7)},
      {kError, kTimeoutGiveUp}}},
};

void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class RetryTest : public testing::TestWithParam<RetryCase> {};

TEST_P(RetryTest, TriesAgainAfterSocketErrorsAndTimeOutsOnly) {
  const RetryCase& c = GetParam();
  TestHttpsServer https;
  for (const auto& reply : c.replies) https.enqueue(reply);
  TestSession session(https);
  session.server.transferTimeoutMillis = 150;
  LogCapture log;
  SleepRecorder sleeps;

  std::string body = "left over from the caller";
  int32_t status = 0;
  NimbRestRequest request(&session.server);
  EXPECT_EQ(request.performGet(https.baseUrl() + "/x", nullptr, body, status), c.result);

  EXPECT_EQ(https.requestCount(), c.transfers);
  EXPECT_EQ(sleeps.waits(), std::vector<uint32_t>(c.transfers - 1, 2000u));
  const auto messages = retryMessages(log);
  ASSERT_EQ(messages.size(), c.messages.size()) << log.all();
  for (size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(messages[i].severity, c.messages[i].severity) << messages[i].text;
    const std::string& expected = c.messages[i].text;
    const std::string& text = messages[i].text;
    EXPECT_TRUE(text.size() >= expected.size() &&
                text.compare(text.size() - expected.size(), expected.size(), expected) == 0)
        << "logged: " << text << "\nexpected: " << expected;
  }
  if (c.result == 0) {
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, "ok");  // only the last try's answer, nothing of the earlier ones
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RetryTest, testing::ValuesIn(kRetryCases),
                         [](const testing::TestParamInfo<RetryCase>& info) {
                           return info.param.name;
                         });

TEST(RetryStatuses, AnyHttpStatusEndsAfterOneTransfer) {
  TestHttpsServer https;
  for (const int code : {200, 201, 204, 401, 404, 409, 500, 503}) {
    SCOPED_TRACE(code);
    https.reset();
    https.enqueue(HttpReply::answer(code, code == 204 ? "" : "answer"));
    TestSession session(https);
    SleepRecorder sleeps;
    std::string body;
    int32_t status = 0;
    NimbRestRequest request(&session.server);
    EXPECT_EQ(request.performGet(https.baseUrl() + "/x", nullptr, body, status), 0);
    EXPECT_EQ(status, code);
    EXPECT_EQ(https.requestCount(), 1u);
    EXPECT_TRUE(sleeps.waits().empty());
  }
}

TEST(RetryKinds, EveryKindOfTransferIsRetriedFromItsStart) {
  const std::string data = "0123456789abcdef";
  struct Case {
    RequestKind kind;
    const char* method;
  } cases[] = {{RequestKind::Get, "GET"},
               {RequestKind::Put, "PUT"},
               {RequestKind::GetWithHeaders, "GET"},
               {RequestKind::RangedGet, "GET"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    TestHttpsServer https;
    https.enqueue(c.kind == RequestKind::RangedGet
                      ? HttpReply::truncated(206, data, 5)
                      : HttpReply::drop());
    https.enqueue(HttpReply::answer(c.kind == RequestKind::RangedGet ? 206 : 200,
                                    c.kind == RequestKind::RangedGet ? data : "ok"));
    TestSession session(https);
    SleepRecorder sleeps;
    std::vector<char> buffer(data.size(), '#');
    std::string body;
    int32_t status = 0;
    NimbRestRequest request(&session.server);
    const bool put = c.kind == RequestKind::Put;
    const bool ranged = c.kind == RequestKind::RangedGet;
    EXPECT_EQ(request.sendWithRetry(c.kind, https.baseUrl() + "/o", nullptr, nullptr,
                                    nullptr, nullptr,
                                    ranged ? static_cast<const void*>(buffer.data())
                                           : (put ? data.data() : nullptr),
                                    put ? data.size() : 0, 0, ranged ? buffer.size() : 0, body,
                                    status),
              0);
    const auto requests = https.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, c.method);
    EXPECT_EQ(sleeps.waits(), std::vector<uint32_t>{2000u});
    if (put) {
      EXPECT_EQ(requests[1].body, data);  // the upload restarted from its first byte
    }
    if (ranged) {
      EXPECT_EQ(std::string(buffer.begin(), buffer.end()), data);
      EXPECT_EQ(request.lastReceived(), data.size());
    }
  }
}

}  // namespace
