// The ETag held against the body, on a scripted server (the real store
// cannot be made to answer with another ETag than its bytes'): an upload
// whose answer names other bytes is sent again through the try budget and
// then fails with 2060021; a whole object read whose MD5 is not its ETag is
// fetched again, 3 tries in all, then fails the same way; parts of an
// object, listings and answers without an ETag of 32 hex digits are not
// checked.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "records/Codes.h"
#include "tests/support/Capture.h"
#include "tests/support/OpensslMd5.h"
#include "tests/support/TestHttpsServer.h"
#include "transport/StoreClient.h"
#include "tests/transport/TransportTestSupport.h"

namespace {

using Nimbulon::ImageProperties;
using Nimbulon::StoreClient;
using Nimbulon::Response;
using nimbtest::HttpReply;
using nimbtest::LogCapture;
using nimbtest::LogLine;
using nimbtest::opensslMd5;
using nimbtest::SleepRecorder;
using nimbtest::TestHttpsServer;
using nimbtest::TestSession;

using Nimbulon::Codes::kProtocol;
constexpr int kProgress = 3;
constexpr int kError = 4;

constexpr const char* kContainer = "cont";
constexpr const char* kObject = "img/0";  // logged as cont/img/0

std::vector<LogLine> linesWith(const LogCapture& log, const std::string& part, int severity) {
  std::vector<LogLine> out;
  for (const auto& line : log.lines())
    if (line.severity == severity && line.text.find(part) != std::string::npos)
      out.push_back(line);
  return out;
}

// Bytes that differ from one position to the next, so that any shift or
// loss changes the digest.
std::string bodyOf(size_t size, unsigned seed) {
  std::string data(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : data) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return data;
}

// --- uploads ---

struct UploadCase {
  const char* name;
  // The ETag each answer carries, for the body's MD5 `right` and another
  // one `wrong` ("" for no ETag header); the last one repeats.
  std::vector<std::string> (*etags)(const std::string& right, const std::string& wrong);
  bool givenMd5;     // the caller gives the MD5 (sent as the ETag line)
  int code;          // of the send
  size_t requests;   // PUTs the server received
  // The Response's etag: the last answer's, without quotes, lower-cased.
  std::string (*etag)(const std::string& right, const std::string& wrong);
};

std::string isRight(const std::string& right, const std::string&) { return right; }
std::string isWrong(const std::string&, const std::string& wrong) { return wrong; }
std::string isNone(const std::string&, const std::string&) { return ""; }
std::string isNoMd5(const std::string&, const std::string&) {
  return "0123456789abcdef0123456789abcdef-2";
}

const UploadCase kUploadCases[] = {
    {"WrongEtagEveryTime",
     [](const std::string&, const std::string& wrong) { return std::vector<std::string>{wrong}; },
     false, kProtocol, 10, isWrong},
    {"WrongEtagThenTheRightOne",
     [](const std::string& right, const std::string& wrong) {
       return std::vector<std::string>{wrong, right};
     },
     false, 0, 2, isRight},
    {"QuotedUpperCaseRightEtag",
     [](const std::string& right, const std::string&) {
       std::string upper;
       for (char c : right) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       return std::vector<std::string>{"\"" + upper + "\""};
     },
     false, 0, 1, isRight},
    {"NoEtag", [](const std::string&, const std::string&) { return std::vector<std::string>{""}; },
     false, 0, 1, isNone},
    {"EtagThatIsNoMd5",
     [](const std::string&, const std::string&) {
       return std::vector<std::string>{"\"0123456789abcdef0123456789abcdef-2\""};
     },
     false, 0, 1, isNoMd5},
    {"GivenMd5AndAWrongEtagEveryTime",
     [](const std::string&, const std::string& wrong) { return std::vector<std::string>{wrong}; },
     true, kProtocol, 10, isWrong},
    {"GivenMd5AndTheRightEtag",
     [](const std::string& right, const std::string&) { return std::vector<std::string>{right}; },
     true, 0, 1, isRight},
};

void PrintTo(const UploadCase& c, std::ostream* os) { *os << c.name; }

class UploadEtagTest : public testing::TestWithParam<UploadCase> {};

// Each case with a body hashed on the sending thread and one hashed beside
// the transfer on a thread of its own.
TEST_P(UploadEtagTest, TheAnswersEtagIsHeldAgainstTheBodySent) {
  const UploadCase& c = GetParam();
  for (const size_t size : {size_t{4096}, size_t{3u << 20}}) {
    SCOPED_TRACE(size);
    const std::string data = bodyOf(size, static_cast<unsigned>(size));
    const std::string right = opensslMd5(data);
    const std::string wrong = opensslMd5(data + "x");
    const std::vector<std::string> etags = c.etags(right, wrong);

    auto created = [](const std::string& etag) {
      HttpReply reply = HttpReply::answer(201);
      if (!etag.empty()) reply.header("ETag", etag);
      return reply;
    };
    TestHttpsServer https;
    for (size_t i = 0; i + 1 < etags.size(); ++i) https.enqueue(created(etags[i]));
    const HttpReply last = created(etags.back());
    https.setHandler([last](const nimbtest::ReceivedRequest&) { return last; });
    TestSession session(https);
    LogCapture log;
    SleepRecorder sleeps;
    StoreClient request(&session.server);
    const Response answer = request.putObject(kContainer, kObject, data.data(), data.size(),
                                              c.givenMd5 ? &right : nullptr);

    EXPECT_EQ(answer.code, c.code);
    EXPECT_EQ(answer.status, 201);
    EXPECT_EQ(answer.bodyMd5, right);
    EXPECT_EQ(answer.etag, c.etag(right, wrong));
    EXPECT_FALSE(answer.wholeObjectChecked);
    const auto requests = https.requests();
    ASSERT_EQ(requests.size(), c.requests);
    for (const auto& sent : requests) {
      EXPECT_TRUE(sent.body == data);
      EXPECT_EQ(sent.header("ETag"), c.givenMd5 ? right : "");
    }
    EXPECT_EQ(sleeps.waits(), std::vector<uint32_t>(c.requests - 1, 2000u));
    const auto retries = linesWith(log, "Upload of object cont/img/0 answered HTTP code 201 with "
                                        "the ETag " + wrong + ", not the body's MD5 " + right,
                                   kProgress);
    EXPECT_EQ(retries.size(), c.requests - 1) << log.all();
    if (!retries.empty()) {
      EXPECT_NE(retries[0].text.find("retrying (max: 9) after 2 seconds..."), std::string::npos)
          << retries[0].text;
    }
    const auto failure =
        linesWith(log,
                  "Error: object cont/img/0: the store's ETag " + wrong + " does not match the "
                  "MD5 " + right + " of the body sent, max retries reached, operation aborted "
                  "(rv = 2060021)",
                  kError);
    EXPECT_EQ(failure.size(), c.code == kProtocol ? 1u : 0u) << log.all();
    EXPECT_EQ(log.all().find(nimbtest::kTestToken), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, UploadEtagTest, testing::ValuesIn(kUploadCases),
                         [](const testing::TestParamInfo<UploadCase>& info) {
                           return info.param.name;
                         });

// The store's own refusal (422) and the ETag check share the 10 tries.
TEST(UploadEtag, RefusalsAndWrongEtagsShareTheTryBudget) {
  const std::string data = bodyOf(1u << 20, 7);
  const std::string wrong = opensslMd5("other bytes");
  TestHttpsServer https;
  for (int i = 0; i < 5; ++i) {
    https.enqueue(HttpReply::answer(422));
    https.enqueue(HttpReply::answer(201).header("ETag", wrong));
  }
  TestSession session(https);
  SleepRecorder sleeps;
  StoreClient request(&session.server);
  const Response answer = request.putObject(kContainer, kObject, data.data(), data.size());
  EXPECT_EQ(https.requestCount(), 10u);
  EXPECT_EQ(sleeps.waits(), std::vector<uint32_t>(9, 2000u));
  EXPECT_EQ(answer.code, kProtocol);  // the last answer named other bytes
  EXPECT_EQ(answer.bodyMd5, opensslMd5(data));
}

// A container's PUT carries no body: its answer is never held against one.
TEST(UploadEtag, ACreatedContainerIsNotChecked) {
  TestHttpsServer https;
  https.setHandler([](const nimbtest::ReceivedRequest&) {
    return HttpReply::answer(201).header("ETag", opensslMd5("x"));
  });
  TestSession session(https);
  SleepRecorder sleeps;
  StoreClient request(&session.server);
  const Response answer = request.createContainer(kContainer);
  EXPECT_EQ(answer.code, 0);
  EXPECT_EQ(answer.status, 201);
  EXPECT_TRUE(answer.bodyMd5.empty());
  EXPECT_EQ(https.requestCount(), 1u);
}

// --- whole objects read ---

const std::string kTen = "0123456789";
std::string rotten() {
  std::string bytes = kTen;
  bytes[3] = 'X';
  return bytes;
}

// The ways an object is read whole: a plain GET (block maps, references), a
// GET with its metadata (an image's properties), and a ranged GET from byte
// 0 whose answer covers it all, as a 206 or as a 200 of the whole object.
enum class Read { GetObject, GetProperties, Ranged206, Ranged200 };

const char* readName(Read read) {
  switch (read) {
    case Read::GetObject: return "GetObject";
    case Read::GetProperties: return "GetProperties";
    case Read::Ranged206: return "Ranged206";
    case Read::Ranged200: return "Ranged200";
  }
  return "?";
}

void PrintTo(Read read, std::ostream* os) { *os << readName(read); }

HttpReply wholeAnswer(Read read, const std::string& body, const std::string& etag) {
  HttpReply reply = HttpReply::answer(read == Read::Ranged206 ? 206 : 200, body);
  if (read == Read::Ranged206) reply.header("Content-Range", "bytes 0-9/10");
  if (!etag.empty()) reply.header("ETag", etag);
  return reply;
}

struct ReadResult {
  Response response;
  std::string bytes;  // the body, or the caller's buffer of a ranged GET
};

ReadResult readWhole(StoreClient& request, Read read) {
  ReadResult out;
  if (read == Read::GetObject) {
    out.response = request.getObject(kContainer, "img", "0");
    out.bytes = out.response.body;
  } else if (read == Read::GetProperties) {
    ImageProperties properties;
    out.response = request.getProperties(kContainer, kObject, &properties);
    out.bytes = out.response.body;
  } else {
    std::vector<char> buffer(kTen.size(), '#');
    out.response = request.downloadObject(kContainer, "img", "0", buffer.data(), 0, buffer.size());
    out.bytes.assign(buffer.begin(), buffer.end());
  }
  return out;
}

class WholeObjectTest : public testing::TestWithParam<Read> {};

TEST_P(WholeObjectTest, ABodyThatIsNotItsEtagIsFetchedThreeTimesThenFails) {
  const Read read = GetParam();
  const std::string etag = opensslMd5(kTen);
  const std::string bad = opensslMd5(rotten());
  TestHttpsServer https;
  https.setHandler([&](const nimbtest::ReceivedRequest&) {
    return wholeAnswer(read, rotten(), "\"" + etag + "\"");
  });
  TestSession session(https);
  LogCapture log;
  SleepRecorder sleeps;
  StoreClient request(&session.server);
  const ReadResult result = readWhole(request, read);

  EXPECT_EQ(result.response.code, kProtocol);
  EXPECT_FALSE(result.response.wholeObjectChecked);
  EXPECT_EQ(result.response.bodyMd5, bad);
  EXPECT_EQ(result.response.etag, etag);
  EXPECT_EQ(https.requestCount(), 3u);
  EXPECT_EQ(sleeps.waits(), (std::vector<uint32_t>{2000u, 2000u}));
  const auto retries = linesWith(log, "Object cont/img/0: the body's MD5 " + bad +
                                          " does not match the store's ETag " + etag +
                                          ", retrying (max: ",
                                 kProgress);
  EXPECT_EQ(retries.size(), 2u) << log.all();
  EXPECT_TRUE(log.contains("Error: object cont/img/0: the body's MD5 " + bad +
                               " does not match the store's ETag " + etag +
                               ", max retries reached, operation aborted (rv = 2060021)",
                           kError))
      << log.all();
  EXPECT_EQ(log.all().find(nimbtest::kTestToken), std::string::npos);
}

TEST_P(WholeObjectTest, AGoodSecondAnswerIsChecked) {
  const Read read = GetParam();
  const std::string etag = opensslMd5(kTen);
  TestHttpsServer https;
  https.enqueue(wholeAnswer(read, rotten(), etag));
  https.enqueue(wholeAnswer(read, kTen, etag));
  TestSession session(https);
  LogCapture log;
  SleepRecorder sleeps;
  StoreClient request(&session.server);
  const ReadResult result = readWhole(request, read);

  EXPECT_EQ(result.response.code, 0);
  EXPECT_TRUE(result.response.wholeObjectChecked);
  EXPECT_EQ(result.response.bodyMd5, etag);
  EXPECT_EQ(result.bytes, kTen);  // nothing of the rotten answer is left
  EXPECT_EQ(https.requestCount(), 2u);
  EXPECT_EQ(sleeps.waits(), std::vector<uint32_t>{2000u});
  EXPECT_FALSE(log.contains("max retries reached")) << log.all();
}

TEST_P(WholeObjectTest, AnAnswerWithoutAnEtagOfAnMd5IsNotChecked) {
  const Read read = GetParam();
  for (const std::string& etag : {std::string(), std::string("\"not-an-md5\""),
                                 std::string(opensslMd5(kTen).substr(1))}) {
    SCOPED_TRACE(etag);
    TestHttpsServer https;
    https.setHandler([&](const nimbtest::ReceivedRequest&) {
      return wholeAnswer(read, rotten(), etag);
    });
    TestSession session(https);
    SleepRecorder sleeps;
    StoreClient request(&session.server);
    const ReadResult result = readWhole(request, read);
    EXPECT_EQ(result.response.code, 0);
    EXPECT_FALSE(result.response.wholeObjectChecked);
    EXPECT_EQ(result.bytes, rotten());
    EXPECT_EQ(https.requestCount(), 1u);
    EXPECT_TRUE(sleeps.waits().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Reads, WholeObjectTest,
                         testing::Values(Read::GetObject, Read::GetProperties, Read::Ranged206,
                                         Read::Ranged200),
                         [](const testing::TestParamInfo<Read>& info) {
                           return readName(info.param);
                         });

// A part of an object can never be held against the object's ETag: the
// bytes are taken as they come, in one try.
TEST(PartOfAnObject, IsNotChecked) {
  const std::string etag = opensslMd5(kTen + "more");  // of the whole object
  struct Case {
    const char* name;
    uint64_t offset;
    uint64_t length;
    const char* contentRange;
  } cases[] = {
      {"FirstHalf", 0, 5, "bytes 0-4/10"},
      {"SecondHalf", 5, 5, "bytes 5-9/10"},
      {"FromTheStartOfAnUnknownSize", 0, 10, "bytes 0-9/*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string part = kTen.substr(static_cast<size_t>(c.offset),
                                         static_cast<size_t>(c.length));
    TestHttpsServer https;
    https.setHandler([&](const nimbtest::ReceivedRequest&) {
      return HttpReply::answer(206, part).header("Content-Range", c.contentRange)
          .header("ETag", etag);
    });
    TestSession session(https);
    SleepRecorder sleeps;
    std::vector<char> buffer(static_cast<size_t>(c.length), '#');
    StoreClient request(&session.server);
    const Response answer =
        request.downloadObject(kContainer, "img", "0", buffer.data(), c.offset, c.length);
    EXPECT_EQ(answer.code, 0);
    EXPECT_EQ(answer.status, 206);
    EXPECT_FALSE(answer.wholeObjectChecked);
    EXPECT_TRUE(answer.bodyMd5.empty());
    EXPECT_EQ(answer.etag, etag);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), part);
    EXPECT_EQ(https.requestCount(), 1u);
    EXPECT_TRUE(sleeps.waits().empty());
  }
}

// Listings and a container's metadata are no object's body.
TEST(Listings, AreNeverChecked) {
  TestHttpsServer https;
  https.setHandler([](const nimbtest::ReceivedRequest&) {
    return HttpReply::answer(200, "<container/>").header("ETag", opensslMd5("other"));
  });
  TestSession session(https);
  SleepRecorder sleeps;
  StoreClient request(&session.server);
  ImageProperties properties;
  const Response answers[] = {
      request.getContainers(session.server.storageUrl(), ""),
      request.listContainer(kContainer, ""),
      request.listObjects(kContainer, "", "", "img/"),
      request.getProperties(kContainer, nullptr, &properties),
  };
  for (const Response& answer : answers) {
    EXPECT_EQ(answer.code, 0);
    EXPECT_EQ(answer.status, 200);
    EXPECT_FALSE(answer.wholeObjectChecked);
    EXPECT_TRUE(answer.bodyMd5.empty());
  }
  EXPECT_EQ(https.requestCount(), 4u);
  EXPECT_TRUE(sleeps.waits().empty());
}

}  // namespace
