// The retry wrapper: socket errors are tried 10 times and time-outs 3 times,
// 2 seconds apart; answers that say "try again" (408, 429, 500, 502, 503,
// 504) share the 10 tries with a doubling back-off or the store's
// Retry-After; a 422 to a PUT is tried again like a socket error; any other
// answer ends at once; each try starts afresh.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "records/Codes.h"
#include "tests/support/Capture.h"
#include "tests/support/TestHttpsServer.h"
#include "tests/support/TimeScale.h"
#include "transport/StoreClient.h"
#include "tests/transport/TransportTestSupport.h"

namespace {

using Nimbulon::StoreClient;
using Nimbulon::Request;
using Nimbulon::Response;
using nimbtest::HttpReply;
using nimbtest::LogCapture;
using nimbtest::LogLine;
using nimbtest::SleepRecorder;
using nimbtest::TestHttpsServer;
using nimbtest::TestSession;

using Nimbulon::Codes::kAborted;
using Nimbulon::Codes::kNetwork;
// The severities expected in the captured log: a retry is reported as progress, giving up as an
// error.
constexpr int kProgress = 3;
constexpr int kError = 4;

// Leaves the method at the default of Request, which the server sees as GET.
Request getOf(const std::string& url) {
  Request request;
  request.url = url;
  return request;
}

// The request keeps a bare pointer into data and does not own the bytes. The string must stay
// alive and unchanged until send returns, retries included, so a temporary must not be kept in a
// request beyond its own statement.
Request putOf(const std::string& url, const std::string& data) {
  Request request = getOf(url);
  request.method = Request::Method::Put;
  request.upload = data.data();
  request.uploadLength = data.size();
  return request;
}

// Follows libcurl's rule for header callbacks: the return value must be the number of bytes handed
// over, as any other number makes libcurl fail the transfer.
size_t ignoreHeader(char*, size_t size, size_t count, void*) { return size * count; }

// The four shapes of a transfer.
enum class Kind { Get, Put, GetWithHeaders, RangedGet };

// Both data and buffer are borrowed by the request and must outlive the send. The buffer must have
// its final size beforehand, because its size becomes the length of the range and its storage is
// where the bytes arrive.
Request requestOf(Kind kind, const std::string& url, const std::string& data,
                  std::vector<char>& buffer) {
  if (kind == Kind::Put) return putOf(url, data);
  Request request = getOf(url);
  if (kind == Kind::GetWithHeaders) request.headerSink.callback = &ignoreHeader;
  if (kind == Kind::RangedGet) {
    request.rangeBuffer = buffer.data();
    request.rangeLength = buffer.size();
  }
  return request;
}

// The wait is written into the text as 2 seconds, since socket errors do not take part in the
// doubling. The wording must match the wrapper's message to the letter.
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
    // The give-up messages contain the same two phrases, so they are collected along with the
    // retries, while messages about HTTP statuses are passed over.
    if (line.text.find("Curl socket error") != std::string::npos ||
        line.text.find("Curl timeout error") != std::string::npos)
      out.push_back({line.severity, line.text});
  }
  return out;
}

struct RetryCase {
  const char* name;
  // May hold more replies than there are transfers: a surplus success at the end would turn the
  // result into 0 if the wrapper tried once too often.
  std::vector<HttpReply> replies;
  int result;
  // Requests the server must have seen, the first try included. It must be at least 1, because the
  // test subtracts one from this unsigned number to get the count of waits.
  size_t transfers;
  std::vector<Message> messages;  // each must end the logged line
};

// Nine retries, from 9 left down to 1, and then the give-up message: ten messages for ten dropped
// transfers.
std::vector<Message> socketRetriesDownToOne() {
  std::vector<Message> m;
  for (int left = 9; left >= 1; --left) m.push_back({kProgress, socketRetry(left)});
  m.push_back({kError, kSocketGiveUp});
  return m;
}

// The rows copy the give-up strings when the table is built at start-up. Objects in one source
// file are initialised in the order they are defined, so those strings must stay above this table.
// In the mixture the drops count down 9, 8, 7 and the stalls 2, 1, and the third stall ends the
// request at its sixth transfer with seven shared tries unused.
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

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RetryCase; without it a failing case would be printed as raw bytes.
void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class RetryTest : public testing::TestWithParam<RetryCase> {};

TEST_P(RetryTest, TriesAgainAfterSocketErrorsAndTimeOutsOnly) {
  const RetryCase& c = GetParam();
  TestHttpsServer https;
  for (const auto& reply : c.replies) https.enqueue(reply);
  TestSession session(https);
  // A stalled reply ends only when the transfer times out, so the limit is set short here to keep
  // the three stalls of a case quick. It goes through scaledMillis rather than being a bare 150.
  const nimbtest::ScopedTransferTimeoutMillis timeout(nimbtest::scaledMillis(150));
  LogCapture log;
  // The log capture and the sleep recorder must both exist before the send, or its messages and
  // waits would be missed. Waits are recorded in milliseconds.
  SleepRecorder sleeps;

  StoreClient request(&session.server);
  const Response answer = request.send(getOf(https.baseUrl() + "/x"));
  EXPECT_EQ(answer.code, c.result);

  EXPECT_EQ(https.requestCount(), c.transfers);
  // One wait lies between two transfers and none follows the last: ten drops give nine waits.
  // Time-outs and socket errors wait equally long, so one value fills the whole list.
  EXPECT_EQ(sleeps.waits(), std::vector<uint32_t>(c.transfers - 1, 2000u));
  const auto messages = retryMessages(log);
  // Must stop the test on a mismatch, because the loop below indexes both lists with the same
  // counter.
  ASSERT_EQ(messages.size(), c.messages.size()) << log.all();
  for (size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(messages[i].severity, c.messages[i].severity) << messages[i].text;
    const std::string& expected = c.messages[i].text;
    const std::string& text = messages[i].text;
    // Only the end of the line is compared, so whatever the logger puts in front does not matter.
    // The length is checked first, since the unsigned subtraction would wrap for a line shorter
    // than the expected text.
    EXPECT_TRUE(text.size() >= expected.size() &&
                text.compare(text.size() - expected.size(), expected.size(), expected) == 0)
        << "logged: " << text << "\nexpected: " << expected;
  }
  if (c.result == 0) {
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "ok");  // only the last try's answer, nothing of the earlier ones
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RetryTest, testing::ValuesIn(kRetryCases),
                         [](const testing::TestParamInfo<RetryCase>& info) {
                           // GoogleTest accepts only letters, digits and underscores in a case
                           // name and requires each to be unique, which the names in the table
                           // must keep to.
                           return info.param.name;
                         });

// Answers that are the caller's to judge end after one transfer (500 and 503
// once stood here: they are now tried again, see below).
TEST(RetryStatuses, AnswersToJudgeEndAfterOneTransfer) {
  TestHttpsServer https;
  // The list includes 507, which shows that a status in the 500s is not tried again merely for its
  // class, and 422, which ends at once here because the request is a GET.
  for (const int code : {200, 201, 204, 400, 401, 404, 409, 422, 507}) {
    SCOPED_TRACE(code);
    // One server serves all the codes, so the count of requests has to start again at zero for the
    // check of a single transfer to hold in each round.
    https.reset();
    // A handler answers any number of requests, so an unwanted retry would get the same status
    // again and show up in the count.
    https.setHandler([code](const nimbtest::ReceivedRequest&) {
      // HTTP allows no body with a 204, so that answer is left empty.
      return HttpReply::answer(code, code == 204 ? "" : "answer");
    });
    TestSession session(https);
    SleepRecorder sleeps;
    StoreClient request(&session.server);
    const Response answer = request.send(getOf(https.baseUrl() + "/x"));
    EXPECT_EQ(answer.code, 0);
    EXPECT_EQ(answer.status, code);
    EXPECT_EQ(https.requestCount(), 1u);
    EXPECT_TRUE(sleeps.waits().empty());
  }
}

// The back-off without Retry-After: 2 s, doubling, at most 32 s.
const std::vector<uint32_t> kBackoff = {2000,  4000,  8000,  16000, 32000,
                                        32000, 32000, 32000, 32000};

// The text expected for one retry after a status. Unlike the socket message it takes the wait as a
// parameter, in whole seconds, because here it varies with the back-off or Retry-After.
std::string statusRetry(int status, int left, int seconds) {
  return "HTTP code " + std::to_string(status) + " from the store, retrying (max: " +
         std::to_string(left) + ") after " + std::to_string(seconds) + " seconds...";
}

std::vector<LogLine> linesWith(const LogCapture& log, const std::string& part) {
  std::vector<LogLine> out;
  for (const auto& line : log.lines())
    if (line.text.find(part) != std::string::npos) out.push_back(line);
  return out;
}

struct TryAgainCase {
  int status;
  bool recovers;  // the next try succeeds; else every try gets the status
};

// Joins status and ending, as in Status503ThenSuccess, so that the two cases of each status get
// different names.
std::string tryAgainName(const testing::TestParamInfo<TryAgainCase>& info) {
  return "Status" + std::to_string(info.param.status) +
         (info.param.recovers ? "ThenSuccess" : "EveryTime");
}

class TryAgainTest : public testing::TestWithParam<TryAgainCase> {};

// Every kind of transfer, since every request of the plug-in is idempotent.
TEST_P(TryAgainTest, RetriedWithBackoffWithinTenTries) {
  const TryAgainCase& c = GetParam();
  const std::string data = "0123456789";
  for (Kind kind : {Kind::Get, Kind::Put, Kind::GetWithHeaders,
                           Kind::RangedGet}) {
    SCOPED_TRACE(static_cast<int>(kind));
    TestHttpsServer https;
    // The status a store would give for each shape: 201 for a stored object, 206 for a range and
    // 200 otherwise.
    const int success = kind == Kind::Put ? 201 : kind == Kind::RangedGet ? 206 : 200;
    if (c.recovers) {
      https.enqueue(HttpReply::answer(c.status, "try later"));
      https.enqueue(HttpReply::answer(success, kind == Kind::Put ? "" : data));
    } else {
      // Answers every try alike, however many come, so that only the wrapper's own bound can stop
      // the request. The case is captured by reference, which holds because the parameter outlives
      // the server.
      https.setHandler([&c](const nimbtest::ReceivedRequest&) {
        return HttpReply::answer(c.status, "try later");
      });
    }
    TestSession session(https);
    LogCapture log;
    SleepRecorder sleeps;
    // Filled with a character that does not occur in the data, so a byte the transfer failed to
    // write would show in the comparison.
    std::vector<char> buffer(data.size(), '#');
    StoreClient request(&session.server);
    const bool put = kind == Kind::Put;
    const bool ranged = kind == Kind::RangedGet;
    const Response answer = request.send(requestOf(kind, https.baseUrl() + "/o", data, buffer));
    EXPECT_EQ(answer.code, 0);  // an answer is never a transfer failure
    const auto retries = linesWith(log, "from the store, retrying");
    const auto giveUp = linesWith(log, "max retries reached");
    if (c.recovers) {
      EXPECT_EQ(answer.status, success);
      EXPECT_EQ(https.requestCount(), 2u);
      EXPECT_EQ(sleeps.waits(), std::vector<uint32_t>{2000u});
      ASSERT_EQ(retries.size(), 1u) << log.all();
      EXPECT_EQ(retries[0].severity, kProgress);
      EXPECT_NE(retries[0].text.find(statusRetry(c.status, 9, 2)), std::string::npos)
          << retries[0].text;
      EXPECT_TRUE(giveUp.empty());
      if (ranged) {
        // The refused answer came first and had a body too; the buffer must nevertheless hold
        // exactly the range from the second try.
        EXPECT_EQ(std::string(buffer.begin(), buffer.end()), data);
      } else if (!put) {
        EXPECT_EQ(answer.body, data);  // nothing of the refused answer is left
      }
      if (put) {
        EXPECT_EQ(https.requests()[1].body, data);
      }
    } else {
      EXPECT_EQ(answer.status, c.status);
      // Holds for the ranged request as well: the text of a refusal is found in the answer's body
      // even though the request named a buffer for its data.
      EXPECT_EQ(answer.body, "try later");  // the last answer, for the caller to judge
      EXPECT_EQ(https.requestCount(), 10u);
      EXPECT_EQ(sleeps.waits(), kBackoff);
      ASSERT_EQ(retries.size(), 9u) << log.all();
      // Retry i leaves 9 - i tries and takes its wait from the same place in kBackoff: the first
      // says 9 left after 2 seconds, the fifth 5 left after 32, the ninth 1 left after 32.
      for (int i = 0; i < 9; ++i)
        EXPECT_NE(retries[i].text.find(statusRetry(c.status, 9 - i,
                                                   static_cast<int>(kBackoff[i] / 1000))),
                  std::string::npos)
            << retries[i].text;
      ASSERT_EQ(giveUp.size(), 1u) << log.all();
      EXPECT_EQ(giveUp[0].severity, kError);
      EXPECT_NE(giveUp[0].text.find("Error: HTTP code " + std::to_string(c.status) +
                                    " from the store, max retries reached, operation aborted"),
                std::string::npos)
          << giveUp[0].text;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Statuses, TryAgainTest,
                         testing::Values(TryAgainCase{500, true}, TryAgainCase{500, false},
                                         TryAgainCase{502, true}, TryAgainCase{502, false},
                                         TryAgainCase{503, true}, TryAgainCase{503, false},
                                         TryAgainCase{504, true}, TryAgainCase{504, false},
                                         TryAgainCase{408, true}, TryAgainCase{408, false},
                                         TryAgainCase{429, true}, TryAgainCase{429, false}),
                         tryAgainName);

// An HTTP date `seconds` from now.
std::string httpDate(long seconds) {
  // A negative offset gives a date in the past.
  const std::time_t when = std::time(nullptr) + seconds;
  std::tm utc{};
  // The broken-down time must be UTC, because the format below writes GMT as fixed text; local
  // time would shift the date by the zone's offset.
  gmtime_r(&when, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

// Each case is one refusal followed by a success, so the single recorded wait is the one taken
// from the header. Zero, a past date and an unreadable value all fall back to the first back-off
// of 2 seconds instead of retrying at once. The dates lie an hour away, so the seconds that pass
// during the test cannot change the outcome.
TEST(RetryAfter, TheStoresWaitIsHonouredUpToSixtySeconds) {
  struct Case {
    const char* name;
    int status;
    std::string retryAfter;
    uint32_t wait;
  } cases[] = {
      {"Seconds", 503, "5", 5000},
      {"SecondsOnTooManyRequests", 429, "3", 3000},
      {"CappedAtSixty", 503, "600", 60000},
      {"FarDateCapped", 503, httpDate(3600), 60000},
      {"ZeroMeansTheBackoff", 503, "0", 2000},
      {"PastDateMeansTheBackoff", 503, httpDate(-3600), 2000},
      {"GarbageMeansTheBackoff", 503, "soon", 2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpsServer https;
    https.enqueue(HttpReply::answer(c.status).header("Retry-After", c.retryAfter));
    https.enqueue(HttpReply::answer(200, "ok"));
    TestSession session(https);
    LogCapture log;
    SleepRecorder sleeps;
    StoreClient request(&session.server);
    const Response answer = request.send(getOf(https.baseUrl() + "/x"));
    EXPECT_EQ(answer.code, 0);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(https.requestCount(), 2u);
    EXPECT_EQ(sleeps.waits(), std::vector<uint32_t>{c.wait});
    // The message must name the wait really taken, after the cap: a Retry-After of 600 is logged
    // as 60 seconds.
    EXPECT_TRUE(log.contains(statusRetry(c.status, 9, static_cast<int>(c.wait / 1000)), kProgress))
        << log.all();
  }
}

// A date within the minute is waited for as asked (give or take the second
// that may pass while the answer travels).
TEST(RetryAfter, NearDateIsWaitedFor) {
  TestHttpsServer https;
  // Thirty seconds lie below the cap of 60 and well above the first back-off of 2, so neither can
  // be mistaken for the wait asked for by the date.
  https.enqueue(HttpReply::answer(503).header("Retry-After", httpDate(30)));
  https.enqueue(HttpReply::answer(200, "ok"));
  TestSession session(https);
  SleepRecorder sleeps;
  StoreClient request(&session.server);
  const Response answer = request.send(getOf(https.baseUrl() + "/x"));
  EXPECT_EQ(answer.code, 0);
  // Guards the two reads of the first element below.
  ASSERT_EQ(sleeps.waits().size(), 1u);
  // The date carries whole seconds only and time passes before it is read, so the computed wait
  // may fall short of 30 seconds but must not exceed it.
  EXPECT_GE(sleeps.waits()[0], 28000u);
  EXPECT_LE(sleeps.waits()[0], 30000u);
}

// Socket errors and "try again" answers share one bound of 10 tries; the
// socket errors keep their 2-second waits, the answers their back-off. (The
// socket errors are answers broken off half way: a connection closed before
// any answer may be re-sent by libcurl itself on a fresh connection.)
TEST(RetryMixture, SocketErrorsAndAnswersShareTenTries) {
  TestHttpsServer https;
  // Five pairs make exactly the ten tries; the success queued after them would be reached only by
  // an eleventh.
  for (int i = 0; i < 5; ++i) {
    https.enqueue(HttpReply::truncated(200, std::string(100, 'x'), 10));
    https.enqueue(HttpReply::answer(503));
  }
  https.enqueue(HttpReply::answer(200, "never"));
  TestSession session(https);
  SleepRecorder sleeps;
  StoreClient request(&session.server);
  const Response answer = request.send(getOf(https.baseUrl() + "/x"));
  EXPECT_EQ(answer.code, 0);
  // The tenth try is a 503, so the request ends with an answer and not with a transfer failure:
  // the code is 0 and the caller sees the status.
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(https.requestCount(), 10u);
  // The socket errors stand at the odd places and stay at 2000. The answers between them double
  // among themselves, 2000, 4000, 8000, 16000, so a socket error neither advances nor resets the
  // back-off. The fifth 503 is the last try and has no wait.
  EXPECT_EQ(sleeps.waits(), (std::vector<uint32_t>{2000, 2000, 2000, 4000, 2000, 8000, 2000,
                                                   16000, 2000}));
}

// The store's checksum mismatch: the body arrived different, so it is sent
// again like after a dropped connection. A 422 to anything but a PUT is an
// answer like any other.
TEST(RetryChecksum, MismatchOnPutIsSentAgain) {
  const std::string data(4096, 'z');
  {
    TestHttpsServer https;
    https.enqueue(HttpReply::answer(422, "Unprocessable Entity"));
    https.enqueue(HttpReply::answer(201));
    TestSession session(https);
    LogCapture log;
    SleepRecorder sleeps;
    StoreClient request(&session.server);
    const Response answer = request.send(putOf(https.baseUrl() + "/o", data));
    EXPECT_EQ(answer.code, 0);
    EXPECT_EQ(answer.status, 201);
    // Stops the test if the retry did not happen, since the body of the second request is read
    // below.
    ASSERT_EQ(https.requestCount(), 2u);
    EXPECT_EQ(https.requests()[0].body, data);
    EXPECT_EQ(https.requests()[1].body, data);
    EXPECT_EQ(sleeps.waits(), std::vector<uint32_t>{2000u});
    EXPECT_TRUE(log.contains("Upload refused by the store (HTTP code 422: checksum mismatch), "
                             "retrying (max: 9) after 2 seconds...",
                             kProgress))
        << log.all();
  }
  {
    TestHttpsServer https;
    https.setHandler([](const nimbtest::ReceivedRequest&) { return HttpReply::answer(422); });
    TestSession session(https);
    LogCapture log;
    SleepRecorder sleeps;
    StoreClient request(&session.server);
    const Response answer = request.send(putOf(https.baseUrl() + "/o", data));
    EXPECT_EQ(answer.code, 0);
    EXPECT_EQ(answer.status, 422);
    EXPECT_EQ(https.requestCount(), 10u);
    // Nine equal waits: a refused checksum has a status but is spared the doubling that 503 and
    // its like receive.
    EXPECT_EQ(sleeps.waits(), std::vector<uint32_t>(9, 2000u));
    EXPECT_TRUE(log.contains("Error: upload refused by the store (HTTP code 422: checksum "
                             "mismatch), max retries reached, operation aborted",
                             kError))
        << log.all();
  }
  {
    // The same handler as before, now asked with a GET: the method alone turns ten transfers into
    // one.
    TestHttpsServer https;
    https.setHandler([](const nimbtest::ReceivedRequest&) { return HttpReply::answer(422); });
    TestSession session(https);
    SleepRecorder sleeps;
    StoreClient request(&session.server);
    const Response answer = request.send(getOf(https.baseUrl() + "/o"));
    EXPECT_EQ(answer.code, 0);
    EXPECT_EQ(answer.status, 422);
    EXPECT_EQ(https.requestCount(), 1u);
    EXPECT_TRUE(sleeps.waits().empty());
  }
}

TEST(RetryKinds, EveryKindOfTransferIsRetriedFromItsStart) {
  const std::string data = "0123456789abcdef";
  struct Case {
    Kind kind;
    const char* method;
  } cases[] = {{Kind::Get, "GET"},
               {Kind::Put, "PUT"},
               {Kind::GetWithHeaders, "GET"},
               {Kind::RangedGet, "GET"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    TestHttpsServer https;
    // The range breaks off after part of its data, so that bytes of the first try may already lie
    // in the buffer when the second begins; the other kinds lose the connection without an answer.
    https.enqueue(c.kind == Kind::RangedGet
                      ? HttpReply::truncated(206, data, 5)
                      : HttpReply::drop());
    https.enqueue(HttpReply::answer(c.kind == Kind::RangedGet ? 206 : 200,
                                    c.kind == Kind::RangedGet ? data : "ok"));
    TestSession session(https);
    SleepRecorder sleeps;
    std::vector<char> buffer(data.size(), '#');
    StoreClient request(&session.server);
    const bool put = c.kind == Kind::Put;
    const bool ranged = c.kind == Kind::RangedGet;
    const Response answer =
        request.send(requestOf(c.kind, https.baseUrl() + "/o", data, buffer));
    EXPECT_EQ(answer.code, 0);
    const auto requests = https.requests();
    // Stops the test before the second request is read if none was made.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, c.method);
    EXPECT_EQ(sleeps.waits(), std::vector<uint32_t>{2000u});
    if (put) {
      EXPECT_EQ(requests[1].body, data);  // the upload restarted from its first byte
    }
    if (ranged) {
      EXPECT_EQ(std::string(buffer.begin(), buffer.end()), data);
      // Counts the last try alone: 16 bytes, not 21 with the 5 of the broken-off try added.
      EXPECT_EQ(answer.received, data.size());
    }
  }
}

}  // namespace
