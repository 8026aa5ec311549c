// The store's time stamps as the inclusion check at close reads them: an
// exact X-Timestamp, or a Last-Modified date of whole seconds.
#include <cstdint>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "tests/cloud/CloudRoles.h"

namespace {

// Runs parseStoreTime over a table of time texts and compares its verdict and, where the text is
// accepted, the microseconds since 1970 it writes. The httpDate flag of a row picks the format,
// decimal seconds or an HTTP date; the last row shows that a good decimal stamp is refused where a
// date is expected.
struct TimeCase {
  const char* text;
  bool httpDate;
  bool ok;
  int64_t micros;
  friend void PrintTo(const TimeCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }
};

class StoreTime : public ::testing::TestWithParam<TimeCase> {};

TEST_P(StoreTime, ParsesOrRefuses) {
  const TimeCase& c = GetParam();
  int64_t micros = -1;
  EXPECT_EQ(c.ok, Nimbulon::ImageDeleter::parseStoreTime(c.text, c.httpDate, micros));
  // The micros column of a refused row is only a filler and is not compared.
  if (c.ok) {
    EXPECT_EQ(c.micros, micros);
  }
}

// Fraction digits count by place: .12345 is 123450 microseconds and .00001 is 10.
const TimeCase kTimes[] = {
    {"1700000000.12345", false, true, 1700000000123450},
    {"1700000000.00001", false, true, 1700000000000010},
    {"1700000000", false, true, 1700000000000000},
    {"1700000000.1234567", false, true, 1700000000123456},  // beyond microseconds: cut
    {"", false, false, 0},
    {".5", false, false, 0},
    {"1700000000.", false, true, 1700000000000000},
    {"17000x0000", false, false, 0},
    {"-1700000000", false, false, 0},
    {"Tue, 14 Nov 2023 22:13:20 GMT", true, true, 1700000000000000},
    {"Thu, 01 Jan 1970 00:00:00 GMT", true, true, 0},
    {"Thu, 29 Feb 2024 23:59:59 GMT", true, true, 1709251199000000},
    {"Tue, 14 Nov 2023 22:13:20 UTC", true, false, 0},
    {"Tue, 14 Foo 2023 22:13:20 GMT", true, false, 0},
    {"14 Nov 2023 22:13:20 GMT", true, false, 0},
    {"Tue, 14 Nov 2023 22:13 GMT", true, false, 0},
    {"1700000000.12345", true, false, 0},
};

INSTANTIATE_TEST_SUITE_P(Texts, StoreTime, ::testing::ValuesIn(kTimes));

}  // namespace
