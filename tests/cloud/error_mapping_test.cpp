// The mapping of HTTP statuses to host codes and the error lines of a failed
// answer. No network: the mapping is a pure function of its input.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cloud/CloudRoles.h"
#include "records/Codes.h"
#include "tests/support/Capture.h"
#include "tests/cloud/CloudTestSupport.h"

namespace {

using namespace Nimbulon::Codes;

using nimbtest::CloudRoles;

// The row label only names the line in a failure message; the test compares the code alone.
struct StatusRow {
  const char* row;
  std::vector<int32_t> statuses;
  int code;
};

// One row per line of the table; the boundaries of the "any other" row are
// listed with it. Answers that say "try again" keep codes of their own
// (time-out, connection limit, server shut down), not the socket error that
// only a failed transfer reports.
const StatusRow kRows[] = {
    {"Success", {100, 101, 200, 201, 202, 203, 204, 205, 206, 300, 301, 302, 303, 304, 305, 307},
     0},
    {"InvalidArguments", {400, 405, 406, 409, 410, 411, 412, 413, 414, 415, 416, 417, 501, 505},
     kInvalid},
    {"Authorization", {401, 402, 403, 407}, kAuth},
    {"NotFound", {404}, kNotFound},
    {"TimeOut", {408, 504}, kAborted},
    {"ConnectionLimit", {429}, kConnectionLimit},
    {"ServerError", {500}, kSystem},
    {"BadGateway", {502}, kProtocol},
    {"Unavailable", {503}, kShutDown},
    {"OutOfSpace", {507}, kNoSpace},
    {"AnyOther", {-1, 0, 1, 99, 102, 150, 199, 207, 250, 299, 306, 308, 350, 399, 418, 422, 428,
                  430, 451, 499, 506, 508, 599, 600, 999, 100000},
     kSystem},
};

TEST(HttpStatusToError, EveryRow) {
  // The first loop has no braces because the inner loop is its single statement, so every status
  // of every row is checked and a mismatch does not stop the rest.
  for (const StatusRow& row : kRows)
    for (int32_t status : row.statuses)
      EXPECT_EQ(Nimbulon::AnswerJudge::httpStatusToError(status), row.code) << row.row << " " << status;
}

// Every status from 0 to 999 falls in exactly one row, and no answer reads
// as a socket error.
TEST(HttpStatusToError, NoStatusOutsideTheTable) {
  int zeros = 0;
  for (int32_t status = 0; status < 1000; ++status) {
    const int code = Nimbulon::AnswerJudge::httpStatusToError(status);
    // Zero is an accepted value here, so this check alone would not notice an error status that
    // started to map to success. The count below covers that.
    EXPECT_TRUE(code == 0 || code == kInvalid || code == kAuth || code == kNotFound ||
                code == kAborted || code == kConnectionLimit || code == kProtocol || code == kShutDown ||
                code == kNoSpace || code == kSystem)
        << status;
    EXPECT_NE(code, kNetwork) << status;
    zeros += code == 0;
  }
  // The sixteen are 100 and 101, the seven from 200 to 206, the six from 300 to 305, and 307. A
  // status added to the Success row and to the mapping changes this number too.
  EXPECT_EQ(zeros, 16);
}

class MapServerErrorTest : public ::testing::Test {
 protected:
  // Runs before each test, so a login that one test sets on the server does not reach the next.
  void SetUp() override {
    cloudtest::startProcessLibraries();
    server_ = cloudtest::makeServer({"https://127.0.0.1:1/auth", "", "user", "key"});
  }
  // CloudRoles receives this as a raw pointer. The fixture member outlives the objects local to a
  // test body, which keeps that pointer valid.
  cloudtest::ServerPtr server_;
};

struct MapCase {
  const char* name;
  const char* body;  // nullptr: no body
  int32_t status;
  int code;
  // Each entry is a piece that must occur in the line at the same position; the number of lines
  // must match exactly.
  std::vector<std::string> lines;  // progress lines, in order
};

// Message text comes from between the body tags. Each CR and LF turns into one blank, runs are
// kept and the ends are trimmed: "unavailable \r\nTry" gives three blanks. Without a usable pair
// of tags a parse error line is added and the message stays empty, but the code still follows the
// status. An empty body logs neither the xml_string line nor a parse error.
TEST_F(MapServerErrorTest, LinesAndCodes) {
  const MapCase cases[] = {
      {"TwoLinesJoinedByABlank",
       "<html><body>\nLine one\nLine two\n</body></html>",
       500,
       kSystem,
       {"xml_string(<html><body>",
        "Error: server error code (500), error message (Line one Line two), returning (2060017)"}},
      {"CrLfPageWithBlanks",
       "<html><head><title>503</title></head><body>\n Service unavailable \r\nTry later\n"
       "</body></html>",
       503,
       kShutDown,
       {"xml_string(<html><head><title>503</title></head><body>",
        "Error: server error code (503), error message (Service unavailable   Try later), "
        "returning (2060023)"}},
      {"NoBodyElement",
       "<error>Unauthorized</error>",
       401,
       kAuth,
       {"xml_string(<error>Unauthorized</error>) ",
        "Error parsing http data (<error>Unauthorized</error>)",
        "Error: server error code (401), error message (), returning (2060029)"}},
      {"ClosingBeforeOpening",
       "</body> text <body>",
       400,
       kInvalid,
       {"xml_string(</body> text <body>) ", "Error parsing http data (</body> text <body>)",
        "Error: server error code (400), error message (), returning (2060001)"}},
      {"EmptyBody", "", 404, kNotFound,
       {"Error: server error code (404), error message (), returning (2060013)"}},
      {"NullBody", nullptr, 0, kSystem,
       {"Error: server error code (0), error message (), returning (2060017)"}},
      {"SuccessStatusMapsToZero", "<body>fine</body>", 202, 0,
       {"xml_string(<body>fine</body>) ",
        "Error: server error code (202), error message (fine), returning (0)"}},
  };
  for (const MapCase& c : cases) {
    CloudRoles api(server_.get());
    // A new capture for each case, so the line count below covers this call only.
    nimbtest::LogCapture log;
    // A null body is passed as an empty string, so NullBody differs from EmptyBody in its status
    // alone: 0 falls in the "any other" row.
    EXPECT_EQ(api.containers.mapServerError(c.status, c.body ? c.body : ""), c.code) << c.name;
    const auto lines = log.lines();
    // Must be an ASSERT: the loop below indexes the expected lines by the position of the logged
    // ones and would read past the end if more were logged.
    ASSERT_EQ(lines.size(), c.lines.size()) << c.name << "\n" << log.all();
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].severity, 3) << c.name;
      EXPECT_NE(lines[i].text.find(c.lines[i]), std::string::npos)
          << c.name << ": " << lines[i].text;
    }
  }
}

// The variant for answers a step does not name never yields success.
TEST_F(MapServerErrorTest, UnexpectedAnswerIsNeverSuccess) {
  CloudRoles api(server_.get());
  // All of these are in the Success row, where the plain mapping gives 0; here they become
  // kSystem.
  for (int32_t status : {100, 200, 201, 202, 204, 206, 301, 304, 307}) {
    EXPECT_EQ(api.containers.mapUnexpected(status, ""), kSystem) << status;
  }
  for (const StatusRow& row : kRows) {
    // Failing statuses keep the code of their row, so 404 is still kNotFound. Success rows are
    // skipped because their expected code of 0 can't come back.
    if (row.code == 0) continue;
    for (int32_t status : row.statuses) {
      Nimbulon::Response answer;
      answer.status = status;
      EXPECT_EQ(api.containers.mapUnexpected(answer), row.code);
    }
  }
}

TEST_F(MapServerErrorTest, ErrorTextHidesTheToken) {
  // The login holds the same token that the answer below repeats in its body.
  server_->setLogin("https://store/v1/AUTH_test", "AUTH_tk0123456789abcdef");
  CloudRoles api(server_.get());
  nimbtest::LogCapture log;
  const int32_t status = 400;
  api.containers.mapServerError(status, "<body>bad header X-Auth-Token: AUTH_tk0123456789abcdef</body>");
  // Searches the whole log, because the body is logged twice: raw in the xml_string line and again
  // as the error message.
  EXPECT_EQ(log.all().find("AUTH_tk0123456789abcdef"), std::string::npos) << log.all();
  EXPECT_TRUE(log.contains("error message (bad header X-Auth-Token: *HIDDEN*)"));
}

// A valid name is non-empty without a slash, or such a name followed by exactly "/metadata", in
// lower case. "metadata" alone passes as an ordinary base name, while "X/metadata/metadata" fails
// because what precedes the suffix contains a slash.
TEST(ImageNames, OnlyBaseNamesAndTheirMetadataSubImage) {
  struct Case {
    const char* name;
    bool valid;
  };
  const Case cases[] = {
      {"X", true},          {"img_1.2-3", true},   {"X/metadata", true},
      {"", false},          {"/", false},          {"X/", false},
      {"/X", false},        {"X/1", false},        {"X/REFERENCES", false},
      {"/metadata", false}, {"X/metadata/metadata", false}, {"X//metadata", false},
      {"metadata", true},   {"X/Metadata", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Nimbulon::AnswerJudge::isValidImageName(c.name), c.valid) << c.name;
}

}  // namespace
