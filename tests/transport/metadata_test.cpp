// Image properties as X-Object-Meta- headers and back, and the container tag.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "records/Codes.h"
#include "tests/support/Capture.h"
#include "tests/support/PropertiesCheck.h"
#include "transport/MetadataCodec.h"

namespace {

using namespace Nimbulon::Codes;

using Nimbulon::ImageProperties;
using Nimbulon::ImagePropertiesMask;
using Nimbulon::kContainerTagName;

// Compares header lines built from a mask and a property record with literal expected lines, then
// hands raw lines to the parser and inspects the record it fills. Both tables run one test body
// per case: a build case edits the mask and this sample record first, a parse case brings a line
// and a predicate. The literals pin key spelling and order, which the round trip near the end
// could not do alone, since it would still pass if both directions changed together. The sample
// gives its properties non-empty values, so a missing line is not caused by an empty string.
ImageProperties sampleProperties() {
  ImageProperties p;
  p.stsImageVersion = 1;
  p.version = 11;
  p.sizeBytes = 10485760;
  p.saveAs = 3;
  p.flags = 5;
  p.status = 33;
  p.pxsDate = "1700000000";
  p.fullDate = "20231114221320";
  p.policy = "weekly-full";
  p.format = "tar";
  return p;
}

// Sets only the one collective flag and leaves the per-property flags as constructed, so the tests
// using it show that this flag is enough by itself.
ImagePropertiesMask allMask() {
  ImagePropertiesMask m;
  m.all = 1;
  return m;
}

// Order counts, because whole vectors are compared. It is not strictly alphabetical (pxsdate
// stands before policy), so a new property needs its line at the place where the builder emits it,
// with the value from sampleProperties().
const std::vector<std::string> kAllLines = {
    "X-Object-Meta-flags: 5",
    "X-Object-Meta-format: tar",
    "X-Object-Meta-fulldate: 20231114221320",
    "X-Object-Meta-pxsdate: 1700000000",
    "X-Object-Meta-policy: weekly-full",
    "X-Object-Meta-saveas: 3",
    "X-Object-Meta-sizebytes: 10485760",
    "X-Object-Meta-status: 33",
    "X-Object-Meta-sts-image-version: 1",
    "X-Object-Meta-version: 11",
};

// The change runs on a default-constructed mask and a fresh sample record. The lines are the
// complete expected list, so an extra header fails a case just as a missing one does.
struct BuildCase {
  const char* name;
  std::function<void(ImagePropertiesMask&, ImageProperties&)> change;
  std::vector<std::string> lines;
};

// GoogleTest finds this overload by argument-dependent lookup and shows the case name in its
// messages; without it the parameter would be printed as raw bytes.
void PrintTo(const BuildCase& c, std::ostream* os) { *os << c.name; }

class BuildHeadersTest : public testing::TestWithParam<BuildCase> {};

// The return value must be 0 even where no line results, as in NothingSelected: an empty selection
// is not an error.
TEST_P(BuildHeadersTest, SendsTheSelectedNonEmptyPropertiesInFixedOrder) {
  ImagePropertiesMask mask;
  ImageProperties properties = sampleProperties();
  GetParam().change(mask, properties);
  std::vector<std::string> list;
  ASSERT_EQ(Nimbulon::buildMetadataHeaders(list, mask, properties), 0);
  EXPECT_EQ(list, GetParam().lines);
}

// The last argument turns the case name into part of the test name, so names must be unique within
// the table and free of blanks and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, BuildHeadersTest,
    testing::Values(
        BuildCase{"AllSendsTen", [](ImagePropertiesMask& m, ImageProperties&) { m.all = 1; },
                  kAllLines},
        BuildCase{"EmptyStringIsNeverSent",
                  [](ImagePropertiesMask& m, ImageProperties& p) {
                    m.all = 1;
                    p.policy.clear();
                  },
                  [] {
                    auto lines = kAllLines;
                    // Index 4 is the policy line, counted from zero: flags, format, fulldate,
                    // pxsdate, policy. A line added ahead of it in kAllLines shifts the index, and
                    // this erase has to follow.
                    lines.erase(lines.begin() + 4);
                    return lines;
                  }()},
        BuildCase{"SizeZeroIsStillSent",
                  [](ImagePropertiesMask& m, ImageProperties& p) {
                    // Zero is a real value for a number and goes out, whereas an empty string
                    // drops its line even when it is selected.
                    m.sizeBytes = 1;
                    p.sizeBytes = 0;
                  },
                  {"X-Object-Meta-sizebytes: 0"}},
        BuildCase{"OwnFlagsPickSeveral",
                  [](ImagePropertiesMask& m, ImageProperties&) {
                    // Status is selected before format, yet format is expected first: the order
                    // comes from the builder, not from the selection.
                    m.status = 1;
                    m.format = 1;
                  },
                  {"X-Object-Meta-format: tar", "X-Object-Meta-status: 33"}},
        BuildCase{"NothingSelected", [](ImagePropertiesMask&, ImageProperties&) {}, {}},
        BuildCase{"ContainerTagFlagIsNotConsulted",
                  [](ImagePropertiesMask& m, ImageProperties& p) {
                    // Flag and value are both set and still no line is expected, because the tag
                    // has its own function, appendContainerTagHeader.
                    m.containerTag = 1;
                    p.containerTag = "1";
                  },
                  {}},
        BuildCase{"LargestNumbersInPlainDecimal",
                  [](ImagePropertiesMask& m, ImageProperties& p) {
                    m.sizeBytes = 1;
                    m.flags = 1;
                    // These are 2^64 - 1 and 2^32 - 1, the upper ends of the two widths; a detour
                    // through a signed or narrower type would show as a negative or cut number.
                    p.sizeBytes = UINT64_MAX;
                    p.flags = UINT32_MAX;
                  },
                  {"X-Object-Meta-flags: 4294967295",
                   "X-Object-Meta-sizebytes: 18446744073709551615"}}),
    [](const testing::TestParamInfo<BuildCase>& info) { return info.param.name; });

// The builder has to extend the caller's list. One that cleared its output first would lose the
// authentication header put there earlier.
TEST(BuildHeaders, AppendsBehindTheLinesAlreadyThere) {
  std::vector<std::string> list;
  list.push_back("X-Auth-Token: t");
  ImagePropertiesMask mask;
  mask.status = 1;
  ASSERT_EQ(Nimbulon::buildMetadataHeaders(list, mask, sampleProperties()), 0);
  EXPECT_EQ(list,
            (std::vector<std::string>{"X-Auth-Token: t", "X-Object-Meta-status: 33"}));
}

TEST(BuildHeaders, RefusesAValueThatWouldBreakTheHeaderLine) {
  // The explicit length 3 keeps the NUL and the b behind it; built from the literal alone, that
  // string would end after the a and be an ordinary value.
  for (const std::string& bad : {std::string("a\r\nX-Object-Meta-status: 0"), std::string("a\nb"),
                                std::string("a\rb"), std::string("a\0b", 3), std::string("a\x01b"),
                                std::string("\x1b[2Jdaily"), std::string("a\x7f")}) {
    SCOPED_TRACE(bad);
    ImageProperties properties = sampleProperties();
    // Only this one text is spoiled and the rest of the sample stays valid, so the refusal can be
    // put down to it.
    properties.policy = bad;
    std::vector<std::string> list;
    EXPECT_EQ(Nimbulon::buildMetadataHeaders(list, allMask(), properties), kInvalid);
    // Lines ahead of policy may already be in the list when the value is refused, so the list is
    // not required to be empty, only to hold no line feed.
    for (const auto& line : list) EXPECT_EQ(line.find('\n'), std::string::npos);
  }
}

// The tag name is checked for its shape, 32 lower-case hexadecimal digits, and then used to
// compose the expected line, so no literal copy of it has to be kept in step here.
TEST(ContainerTag, IsOneFixedHeaderWithValueOneAndIsLogged) {
  const std::string tag = kContainerTagName;
  ASSERT_EQ(tag.size(), 32u);
  for (const char c : tag) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c)) && !std::isupper(c)) << c;

  nimbtest::LogCapture log;
  Nimbulon::Common::Log logger("nimbulon: ");
  std::vector<std::string> list;
  list.push_back("X-Auth-Token: t");
  ASSERT_EQ(Nimbulon::appendContainerTagHeader(list, logger, nullptr), 0);
  const std::string line = "X-Container-Meta-" + tag + ": 1";
  EXPECT_EQ(list, (std::vector<std::string>{"X-Auth-Token: t", line}));
  EXPECT_TRUE(log.contains("Built header: '" + line + "'", 3));
}

// The line is a std::string because one case carries a NUL in its middle. The check sees the
// record after a single parse.
struct ParseCase {
  const char* name;
  std::string line;
  std::function<bool(const ImageProperties&)> check;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseHeaderTest : public testing::TestWithParam<ParseCase> {};

// The call has the shape of a libcurl header callback: element size, element count and a user
// pointer. libcurl aborts the transfer when such a callback returns another number of bytes than
// it was given, so the full length is expected for ignored lines too.
TEST_P(ParseHeaderTest, ReadsKnownKeysUnderBothPrefixes) {
  ImageProperties properties;
  // The same text is expected by untouched(). Starting from a non-empty value exposes a parser
  // that clears the field on an empty or refused value.
  properties.policy = "before";
  std::string line = GetParam().line;
  EXPECT_EQ(Nimbulon::parseMetadataHeader(&line[0], 1, line.size(), &properties), line.size());
  EXPECT_TRUE(GetParam().check(properties));
}

// Compares against a newly constructed record instead of literal defaults; only policy is set by
// hand, to the text the test body starts with.
bool untouched(const ImageProperties& p) {
  ImageProperties fresh;
  fresh.policy = "before";
  return p.stsImageVersion == fresh.stsImageVersion && p.version == fresh.version &&
         p.sizeBytes == fresh.sizeBytes && p.saveAs == fresh.saveAs && p.flags == fresh.flags &&
         p.status == fresh.status && p.pxsDate == fresh.pxsDate && p.fullDate == fresh.fullDate &&
         p.policy == fresh.policy && p.format == fresh.format &&
         p.containerTag == fresh.containerTag;
}

// Keys match in any case but the prefix only as written: Sts-Image-Version is read,
// x-object-meta-status is not. Numbers take their leading digits, so 33abc gives 33 and abc gives
// 0, yet a control byte refuses the whole value: 7, 0x02, 9 does not become 7. Text loses leading
// blanks and keeps trailing ones. The length 27 in NulInATextIgnored is 22 up to the value, 3 for
// a, NUL and b, and 2 for the line end.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseHeaderTest,
    testing::Values(
        ParseCase{"TitleCasedKey", "X-Object-Meta-Sts-Image-Version: 1\r\n",
                  [](const ImageProperties& p) { return p.stsImageVersion == 1; }},
        ParseCase{"Version", "X-Object-Meta-Version: 11\r\n",
                  [](const ImageProperties& p) { return p.version == 11; }},
        ParseCase{"SizeBytes", "X-Object-Meta-Sizebytes: 18446744073709551615\r\n",
                  [](const ImageProperties& p) { return p.sizeBytes == UINT64_MAX; }},
        ParseCase{"LeadingDigitsOnly", "X-Object-Meta-Status: 33abc\r\n",
                  [](const ImageProperties& p) { return p.status == 33; }},
        ParseCase{"NotANumberIsZero", "X-Object-Meta-Flags: abc\r\n",
                  [](const ImageProperties& p) { return p.flags == 0; }},
        ParseCase{"SaveAs", "X-Object-Meta-Saveas: 3\r\n",
                  [](const ImageProperties& p) { return p.saveAs == 3; }},
        ParseCase{"TextKeepsTrailingBlanks", "X-Object-Meta-Policy:   weekly  \r\n",
                  [](const ImageProperties& p) { return p.policy == "weekly  "; }},
        ParseCase{"Dates", "X-Object-Meta-Pxsdate: 1700000000\r\n",
                  [](const ImageProperties& p) { return p.pxsDate == "1700000000"; }},
        ParseCase{"FullDate", "X-Object-Meta-Fulldate: 20231114221320\r\n",
                  [](const ImageProperties& p) { return p.fullDate == "20231114221320"; }},
        ParseCase{"Format", "X-Object-Meta-Format: tar\n",
                  [](const ImageProperties& p) { return p.format == "tar"; }},
        ParseCase{"ContainerTag",
                  "X-Container-Meta-" + std::string(kContainerTagName) + ": 1\r\n",
                  [](const ImageProperties& p) { return p.containerTag == "1"; }},
        ParseCase{"ObjectKeyUnderContainerPrefix", "X-Container-Meta-Status: 4\r\n",
                  [](const ImageProperties& p) { return p.status == 4; }},
        ParseCase{"LowerCasePrefixIgnored", "x-object-meta-status: 33\r\n", untouched},
        ParseCase{"EmptyValueLeavesField", "X-Object-Meta-policy:\r\n", untouched},
        ParseCase{"UnknownKeyIgnored", "X-Object-Meta-Colour: red\r\n", untouched},
        ParseCase{"EmptyKeyIgnored", "X-Object-Meta-: 5\r\n", untouched},
        ParseCase{"OtherHeaderIgnored", "Content-Length: 14\r\n", untouched},
        ParseCase{"NoColonIgnored", "HTTP/1.1 200 OK\r\n", untouched},
        ParseCase{"TabInATextIsABlank", "X-Object-Meta-Policy: a\tb\r\n",
                  [](const ImageProperties& p) { return p.policy == "a\tb"; }},
        ParseCase{"NulInATextIgnored", std::string("X-Object-Meta-Policy: a\0b\r\n", 27),
                  untouched},
        ParseCase{"ControlByteInATextIgnored", "X-Object-Meta-Policy: a\x01" "b\r\n", untouched},
        ParseCase{"EscapeInATextIgnored", "X-Object-Meta-Policy: \x1b[2J\r\n", untouched},
        ParseCase{"ControlByteInANumberIgnored", "X-Object-Meta-Status: 7\x02" "9\r\n",
                  untouched}),
    [](const testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

TEST(ParseHeader, ReadsBackEverythingThatWasSent) {
  const ImageProperties sent = sampleProperties();
  std::vector<std::string> list;
  ASSERT_EQ(Nimbulon::buildMetadataHeaders(list, allMask(), sent), 0);
  ImageProperties read;
  for (std::string line : list) {
    // Built lines carry no line end, while a received header line does. The loop variable is a
    // copy, so it can be extended and passed as a writable buffer.
    line += "\r\n";
    Nimbulon::parseMetadataHeader(&line[0], 1, line.size(), &read);
  }
  EXPECT_TRUE(nimbtest::sameProperties(read, sent));
}

// The writer token rides along with every property write of the writer,
// masked or not, and reads back; a property object without one reads as
// before.
TEST(ParseHeader, WriterTokenTravelsWithAnyMask) {
  ImageProperties sent = sampleProperties();
  sent.writer = "0123456789abcdef0123456789abcdef";
  for (const ImagePropertiesMask& mask : {allMask(), ImagePropertiesMask()}) {
    std::vector<std::string> list;
    ASSERT_EQ(Nimbulon::buildMetadataHeaders(list, mask, sent), 0);
    ImageProperties read;
    for (std::string line : list) {
      line += "\r\n";
      Nimbulon::parseMetadataHeader(&line[0], 1, line.size(), &read);
    }
    EXPECT_EQ(read.writer, sent.writer);
  }
  // Despite its name this list gets the sample's property lines; what it must lack is a writer
  // line, as sampleProperties() sets no writer.
  std::vector<std::string> none;
  ASSERT_EQ(Nimbulon::buildMetadataHeaders(none, allMask(), sampleProperties()), 0);
  for (const std::string& line : none) EXPECT_EQ(line.find("writer"), std::string::npos) << line;
}

// With no record to fill, the full length must still come back, since any other count would make
// libcurl end the transfer.
TEST(ParseHeader, NullRecordIsHarmless) {
  std::string line = "X-Object-Meta-status: 1\r\n";
  EXPECT_EQ(Nimbulon::parseMetadataHeader(&line[0], 1, line.size(), nullptr), line.size());
}

}  // namespace
