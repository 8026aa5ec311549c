// The mapping of HTTP statuses to host codes and the error lines of a failed
// answer. No network: the mapping is a pure function of its input.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/NimbApi.h"
#include "tests/support/Capture.h"
#include "tests/cloud/CloudTestSupport.h"

namespace {

using Nimbulon::NimbApi;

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
     2060001},
    {"Authorization", {401, 402, 403, 407}, 2060029},
    {"NotFound", {404}, 2060013},
    {"TimeOut", {408, 504}, 2060014},
    {"ConnectionLimit", {429}, 2060020},
    {"ServerError", {500}, 2060017},
    {"BadGateway", {502}, 2060021},
    {"Unavailable", {503}, 2060023},
    {"OutOfSpace", {507}, 2060031},
    {"AnyOther", {-1, 0, 1, 99, 102, 150, 199, 207, 250, 299, 306, 308, 350, 399, 418, 422, 428,
                  430, 451, 499, 506, 508, 599, 600, 999, 100000},
     2060017},
};

TEST(HttpStatusToError, EveryRow) {
  for (const StatusRow& row : kRows)
    for (int32_t status : row.statuses)
      EXPECT_EQ(NimbApi::httpStatusToError(status), row.code) << row.row << " " << status;
}

// Every status from 0 to 999 falls in exactly one row, and no answer reads
// as a socket error.
TEST(HttpStatusToError, NoStatusOutsideTheTable) {
  int zeros = 0;
  for (int32_t status = 0; status < 1000; ++status) {
    const int code = NimbApi::httpStatusToError(status);
    EXPECT_TRUE(code == 0 || code == 2060001 || code == 2060029 || code == 2060013 ||
                code == 2060014 || code == 2060020 || code == 2060021 || code == 2060023 ||
                code == 2060031 || code == 2060017)
        << status;
    EXPECT_NE(code, 2060019) << status;
    zeros += code == 0;
  }
  EXPECT_EQ(zeros, 16);
}

class MapServerErrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cloudtest::startProcessLibraries();
    server_ = cloudtest::makeServer({"https://127.0.0.1:1/auth", "", "user", "key"});
  }
  cloudtest::ServerPtr server_;
};

struct MapCase {
  const char* name;
  const char* body;  // nullptr: no body
  int32_t status;
  int code;
  std::vector<std::string> lines;  // progress lines, in order
};

TEST_F(MapServerErrorTest, LinesAndCodes) {
  const MapCase cases[] = {
      {"TwoLinesJoinedByABlank",
       "<html><body>\nLine one\nLine two\n</body></html>",
       500,
       2060017,
       {"xml_string(<html><body>",
        "Error: server error code (500), error message (Line one Line two), returning (2060017)"}},
      {"CrLfPageWithBlanks",
       "<html><head><title>503</title></head><body>\n Service unavailable \r\nTry later\n"
       "</body></html>",
       503,
       2060023,
       {"xml_string(<html><head><title>503</title></head><body>",
        "Error: server error code (503), error message (Service unavailable   Try later), "
        "returning (2060023)"}},
      {"NoBodyElement",
       "<error>Unauthorized</error>",
       401,
       2060029,
       {"xml_string(<error>Unauthorized</error>) ",
        "Error parsing http data (<error>Unauthorized</error>)",
        "Error: server error code (401), error message (), returning (2060029)"}},
      {"ClosingBeforeOpening",
       "</body> text <body>",
       400,
       2060001,
       {"xml_string(</body> text <body>) ", "Error parsing http data (</body> text <body>)",
        "Error: server error code (400), error message (), returning (2060001)"}},
      {"EmptyBody", "", 404, 2060013,
       {"Error: server error code (404), error message (), returning (2060013)"}},
      {"NullBody", nullptr, 0, 2060017,
       {"Error: server error code (0), error message (), returning (2060017)"}},
      {"SuccessStatusMapsToZero", "<body>fine</body>", 202, 0,
       {"xml_string(<body>fine</body>) ",
        "Error: server error code (202), error message (fine), returning (0)"}},
  };
  for (const MapCase& c : cases) {
    NimbApi api(server_.get());
    nimbtest::LogCapture log;
    EXPECT_EQ(api.mapServerError(c.body, &c.status), c.code) << c.name;
    const auto lines = log.lines();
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
  NimbApi api(server_.get());
  for (int32_t status : {100, 200, 201, 202, 204, 206, 301, 304, 307}) {
    EXPECT_EQ(api.mapUnexpected("", &status), 2060017) << status;
  }
  for (const StatusRow& row : kRows) {
    if (row.code == 0) continue;
    for (int32_t status : row.statuses) EXPECT_EQ(api.mapUnexpected(nullptr, &status), row.code);
  }
}

TEST_F(MapServerErrorTest, ErrorTextHidesTheToken) {
  server_->setLogin("https://store/v1/AUTH_test", "AUTH_tk0123456789abcdef");
  NimbApi api(server_.get());
  nimbtest::LogCapture log;
  const int32_t status = 400;
  api.mapServerError("<body>bad header X-Auth-Token: AUTH_tk0123456789abcdef</body>", &status);
  EXPECT_EQ(log.all().find("AUTH_tk0123456789abcdef"), std::string::npos) << log.all();
  EXPECT_TRUE(log.contains("error message (bad header X-Auth-Token: *HIDDEN*)"));
}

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
  for (const Case& c : cases) EXPECT_EQ(NimbApi::isValidImageName(c.name), c.valid) << c.name;
}

}  // namespace
