// The listing parser on the store's own listings, on the documented shapes
// and on broken input: a failure is a code and one error line, never a crash.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/NimbXmlParser.h"
#include "tests/support/Capture.h"
#include "tests/cloud/CloudTestSupport.h"

namespace {

using Nimbulon::NimbXmlParser;
using Names = std::vector<std::string>;

// Captured from the local store: an account without containers, an account
// with two, an empty container and a container holding names with XML
// special characters.
const char kStoreEmptyAccount[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<account name=\"AUTH_test\">\n</account>";
// Line breaks stand between the container elements here and must do no harm. Whitespace inside an
// entry, before its <name>, is a failure in the cases below.
const char kStoreAccount[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<account name=\"AUTH_test\">\n"
    "<container><name>cap-one</name><count>0</count><bytes>0</bytes>"
    "<last_modified>2026-12-22T15:16:24.800970</last_modified></container>\n"
    "<container><name>cap-two</name><count>0</count><bytes>0</bytes>"
    "<last_modified>2026-12-22T15:16:24.851340</last_modified></container>\n"
    "</account>";
// The document element closes itself and has no children at all. Both the object and the image
// operation must answer this with code 0 and no names.
const char kStoreEmptyContainer[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<container name=\"cap-one\" />";
// Four objects that belong to three images, since "img1" owns two of them. This must stay an
// array: a later test takes its length with sizeof, which would give a pointer's size otherwise.
const char kStoreContainer[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<container name=\"cap-one\"><object><name>a&amp;b/1</name>"
    "<hash>9dd4e461268c8034f5c8564e155c67a6</hash><bytes>1</bytes>"
    "<content_type>application/x-www-form-urlencoded</content_type>"
    "<last_modified>2026-12-22T15:16:25.185340</last_modified></object>"
    "<object><name>img1/0</name><hash>9dd4e461268c8034f5c8564e155c67a6</hash><bytes>1</bytes>"
    "<content_type>application/x-www-form-urlencoded</content_type>"
    "<last_modified>2026-12-22T15:16:25.058970</last_modified></object>"
    "<object><name>img1/IMAGE_PROPERTIES</name><hash>9dd4e461268c8034f5c8564e155c67a6</hash>"
    "<bytes>1</bytes><content_type>application/x-www-form-urlencoded</content_type>"
    "<last_modified>2026-12-22T15:16:25.132890</last_modified></object>"
    "<object><name>img&lt;2&gt;/BLOCK_MAP_FILE</name>"
    "<hash>9dd4e461268c8034f5c8564e155c67a6</hash><bytes>1</bytes>"
    "<content_type>application/x-www-form-urlencoded</content_type>"
    "<last_modified>2026-12-22T15:16:25.237440</last_modified></object></container>";

// Selects which of the parser's three name operations a case runs on its document.
enum class Op { Containers, Objects, Images };

// One row of the table. The names are those the operation should append, and for a failing case
// they are the ones read before the failure.
struct ParseCase {
  const char* name;
  std::string xml;
  Op op;
  int code;
  Names names;
  const char* error;  // fragment of the error line, or nullptr for none
};

// The names go into the document as they are, without escaping, so callers must pass text that is
// already valid inside an XML element.
std::string objects(const Names& names) {
  std::string xml = "<container name=\"c\">";
  for (const auto& n : names) xml += "<object><name>" + n + "</name><bytes>1</bytes></object>";
  return xml + "</container>";
}

// GoogleTest finds this by its parameter type and prints the case's name in failure messages. It
// has to stay in the namespace of the type to be found.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseTest : public ::testing::TestWithParam<ParseCase> {
 protected:
  void SetUp() override { cloudtest::startProcessLibraries(); }
};

TEST_P(ParseTest, YieldsNamesAndCode) {
  const ParseCase& c = GetParam();
  nimbtest::LogCapture log;
  NimbXmlParser parser(nullptr);
  // Every document in this table is well formed, so parsing must succeed. The failure codes in the
  // rows come from the operation that follows.
  ASSERT_EQ(parser.parseBuffer(c.xml), 0) << c.xml;
  Names names{"kept"};  // every operation appends
  // The starting value is no expected code, so a case whose operation did not run would fail the
  // check below.
  int code = -1;
  switch (c.op) {
    case Op::Containers: code = parser.getContainerList(names); break;
    case Op::Objects: code = parser.getObjectList(names); break;
    case Op::Images: code = parser.getImageList(names); break;
  }
  EXPECT_EQ(code, c.code);
  Names expected{"kept"};
  expected.insert(expected.end(), c.names.begin(), c.names.end());
  EXPECT_EQ(names, expected);
  if (c.error) {
    // Exactly one matching line is required: a missing report fails, and so does a failure
    // reported twice.
    EXPECT_EQ(log.count(c.error, 4), 1u) << log.all();
  } else {
    // An empty fragment is found in every line, so this demands that no error line at all was
    // logged.
    EXPECT_EQ(log.count("", 4), 0u) << log.all();
  }
}

const char kNullNode[] = "null node";

// Image names are the parts before the first slash, each listed once and sorted by byte after the
// cut. The order needs its own sort: '-' (45) and '.' (46) come before '/' (47), so the listing
// has "a-b/1", "a.b/1", "a/1", but the images come out as "a", "a-b", "a.b", with "B" before them
// all. Object names keep document order instead. An empty name is skipped when listing images,
// while an empty container name is a failure. Names read before a failing entry stay in the
// result.
INSTANTIATE_TEST_SUITE_P(
    Listings, ParseTest,
    ::testing::Values(
        ParseCase{"StoreEmptyAccount", kStoreEmptyAccount, Op::Containers, 0, {}, nullptr},
        ParseCase{"StoreAccount", kStoreAccount, Op::Containers, 0, {"cap-one", "cap-two"},
                  nullptr},
        ParseCase{"StoreEmptyContainer", kStoreEmptyContainer, Op::Objects, 0, {}, nullptr},
        ParseCase{"StoreContainerObjects", kStoreContainer, Op::Objects, 0,
                  {"a&b/1", "img1/0", "img1/IMAGE_PROPERTIES", "img<2>/BLOCK_MAP_FILE"}, nullptr},
        ParseCase{"StoreContainerImages", kStoreContainer, Op::Images, 0,
                  {"a&b", "img1", "img<2>"}, nullptr},
        ParseCase{"StoreEmptyContainerImages", kStoreEmptyContainer, Op::Images, 0, {}, nullptr},
        ParseCase{"ImagesOnePerImage",
                  objects({"img1/1", "img1/2", "img1/BLOCK_MAP_FILE", "img2/1"}), Op::Images, 0,
                  {"img1", "img2"}, nullptr},
        ParseCase{"ImagesAscendingWhateverTheListOrder",
                  objects({"a-b/1", "a.b/1", "a/1", "B/1"}), Op::Images, 0,
                  {"B", "a", "a-b", "a.b"}, nullptr},
        ParseCase{"ImageNameWithoutSlashTakenWhole", objects({"lonely", "img/1"}), Op::Images, 0,
                  {"img", "lonely"}, nullptr},
        ParseCase{"EmptyNameSkipped", "<container><object><name/></object>"
                                      "<object><name>x/1</name></object></container>",
                  Op::Images, 0, {"x"}, nullptr},
        ParseCase{"MetadataSubImageCountsAsItsImage",
                  objects({"B/IMAGE_PROPERTIES", "B/metadata/IMAGE_PROPERTIES"}), Op::Images, 0,
                  {"B"}, nullptr},
        ParseCase{"ObjectsInDocumentOrder", objects({"z/1", "a/1"}), Op::Objects, 0,
                  {"z/1", "a/1"}, nullptr},
        ParseCase{"OnlyDescendantsOfTheDocumentElement",
                  "<container name=\"c\"><object><name>o/1</name></object></container>",
                  Op::Containers, 0, {}, nullptr},
        ParseCase{"CdataName",
                  "<account><container><name><![CDATA[a<b]]></name></container></account>",
                  Op::Containers, 0, {"a<b"}, nullptr},
        ParseCase{"WhitespaceBeforeContainerName",
                  "<account><container>\n  <name>c1</name></container></account>",
                  Op::Containers, 2060022, {}, "Caught std::exception getContainerList() at line: "},
        ParseCase{"WhitespaceBeforeObjectName",
                  "<container><object> <name>o/1</name></object></container>", Op::Objects,
                  2060022, {}, "Caught std::exception getObjectList() at line: "},
        ParseCase{"NamesBeforeTheFailureStay",
                  "<account><container><name>a</name></container>"
                  "<container> <name>b</name></container></account>",
                  Op::Containers, 2060022, {"a"}, kNullNode},
        ParseCase{"ContainerWithoutChildren", "<account><container/></account>", Op::Containers,
                  2060022, {}, kNullNode},
        ParseCase{"NameElementWithoutText", "<account><container><name/></container></account>",
                  Op::Containers, 2060022, {}, kNullNode},
        ParseCase{"ObjectWithoutChildren", "<container><object></object></container>",
                  Op::Objects, 2060022, {}, kNullNode}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// The error line names this source file without its directory.
TEST(ParseErrorLine, NamesFileAndLine) {
  cloudtest::startProcessLibraries();
  nimbtest::LogCapture log;
  NimbXmlParser parser(nullptr);
  // The space before <name> makes a document that parses but whose container entry cannot be read,
  // which is a simple way to get one error line.
  ASSERT_EQ(parser.parseBuffer(std::string("<account><container> <name>c</name></container></account>")), 0);
  Names names;
  ASSERT_EQ(parser.getContainerList(names), 2060022);
  // The capture must hold this one line and nothing else, so reading index 0 below is valid and
  // meets the right line.
  ASSERT_EQ(log.lines().size(), 1u);
  const std::string line = log.lines()[0].text;
  EXPECT_NE(line.find(" File: NimbXmlParser.cpp description: null node"), std::string::npos)
      << line;
  // The check above finds the bare file name after "File: ". This one makes sure that no directory
  // stands before it anywhere in the line.
  EXPECT_EQ(line.find("/NimbXmlParser.cpp"), std::string::npos) << line;
  // Searching backwards from position 0 can match only at the start, so this tests that the line
  // begins with the prefix.
  EXPECT_EQ(line.rfind("nimbulon: ", 0), 0u) << line;
}

// Broken documents: parseBuffer refuses them; an operation called anyway
// reports a code and a line instead of touching a missing document.
class MalformedTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { cloudtest::startProcessLibraries(); }
};

TEST_P(MalformedTest, RefusedWithoutCrash) {
  nimbtest::LogCapture log;
  NimbXmlParser parser(nullptr);
  // The same parser object is used on after the refusal. It has no document then, and the three
  // operations below must cope with that.
  EXPECT_EQ(parser.parseBuffer(GetParam()), 2060022);
  Names names;
  EXPECT_EQ(parser.getContainerList(names), 2060022);
  EXPECT_EQ(parser.getObjectList(names), 2060022);
  // Unlike the other two, the image operation returns 0 when there is no document. Its code does
  // not tell a refused body from an empty container, so callers have to check parseBuffer first.
  EXPECT_EQ(parser.getImageList(names), 0);
  EXPECT_TRUE(names.empty());
  // One line from each operation, counted by the operation's name, because parseBuffer may have
  // logged lines of its own.
  EXPECT_EQ(log.count("getContainerList()", 4), 1u) << log.all();
  EXPECT_EQ(log.count("getObjectList()", 4), 1u) << log.all();
}

// The cases include an empty body, plain text, an unclosed document element, crossed tags, an
// undefined entity, control characters that XML forbids, and an HTML page that lacks its closing
// tag.
INSTANTIATE_TEST_SUITE_P(
    Broken, MalformedTest,
    ::testing::Values(std::string(""), std::string("not xml at all"),
                      std::string("<account><container><name>a</name></container>"),
                      std::string("<account><container><name>a</container></account>"),
                      std::string("<?xml version=\"1.0\"?><a>&undefined;</a>"),
                      std::string("<a>\x01\x02</a>"), std::string("\xff\xfe<\x00a>", 6),
                      std::string("<html><body>Unauthorized</body>")));

// Names as the store may write them in a listing (escaped, as character
// references, in CDATA, as raw UTF-8) read back as the bytes of the name, in
// the account listing, the container listing and its entries alike.
struct NameCase {
  const char* name;
  std::string written;  // the content of <name> in the document
  std::string read;     // the object or container name
};

// Prints the label instead of the name's bytes, which may be control characters or non-ASCII text.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class NameTextTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(NameTextTest, ReadsBackAsTheName) {
  const NameCase& c = GetParam();
  // Between two plain names, so that a misread cannot shift its neighbours.
  const Names written{"first/1", c.written, "last/1"};
  const Names expected{"first/1", c.read, "last/1"};
  NimbXmlParser account(nullptr);
  // The helper gets the names in their written form, so escapes, references and CDATA sections
  // reach the parser exactly as the table spells them.
  ASSERT_EQ(account.parseBuffer(cloudtest::containerListing(written)), 0) << account.lastError();
  Names containers;
  ASSERT_EQ(account.getContainerList(containers), 0);
  EXPECT_EQ(containers, expected);

  NimbXmlParser container(nullptr);
  ASSERT_EQ(container.parseBuffer(cloudtest::objectListing(written)), 0) << container.lastError();
  Names objects;
  ASSERT_EQ(container.getObjectList(objects), 0);
  EXPECT_EQ(objects, expected);
  // The entry list reads names by a separate call, so the same name is checked here again, at
  // index 1 between its two plain neighbours.
  std::vector<Nimbulon::ListedObject> entries;
  ASSERT_EQ(container.getObjectEntries(entries), 0);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].name, c.read);
  EXPECT_TRUE(entries[1].hasBytes);
  EXPECT_EQ(entries[1].bytes, 1u);
}

// References are resolved exactly once: "a&amp;amp;b/1" becomes "a&amp;b/1" and is not reduced
// further to "a&b/1". Numeric references become UTF-8, so &#233; gives the bytes C3 A9 and
// &#x1F600; gives F0 9F 98 80. Inside CDATA nothing is resolved, so "&amp;" stays five characters
// there. Leading and trailing spaces belong to the name and must not be trimmed, and '%' has no
// special meaning.
INSTANTIATE_TEST_SUITE_P(
    Names, NameTextTest,
    ::testing::Values(
        NameCase{"Ampersand", "a&amp;b/1", "a&b/1"},
        NameCase{"AngleBrackets", "img&lt;2&gt;/BLOCK_MAP_FILE", "img<2>/BLOCK_MAP_FILE"},
        NameCase{"Quotes", "&quot;q&apos;/1", "\"q'/1"},
        NameCase{"EscapedEntityText", "a&amp;amp;b/1", "a&amp;b/1"},
        NameCase{"EscapedReferenceText", "&amp;#x41;/1", "&#x41;/1"},
        NameCase{"CdataEndEscaped", "]]&gt;/1", "]]>/1"},
        NameCase{"RawUtf8", "caf\xC3\xA9/\xE4\xB8\xAD\xE6\x96\x87",
                 "caf\xC3\xA9/\xE4\xB8\xAD\xE6\x96\x87"},
        NameCase{"RawUtf8FourBytes", "\xF0\x9F\x98\x80/1", "\xF0\x9F\x98\x80/1"},
        NameCase{"DecimalReferences", "caf&#233;/&#8364;", "caf\xC3\xA9/\xE2\x82\xAC"},
        NameCase{"HexReferences", "&#xE9;&#x1F600;/1", "\xC3\xA9\xF0\x9F\x98\x80/1"},
        NameCase{"Cdata", "<![CDATA[a&b<c>/1]]>", "a&b<c>/1"},
        NameCase{"CdataWithUtf8", "<![CDATA[\xC3\xBC&amp;/1]]>", "\xC3\xBC&amp;/1"},
        NameCase{"Spaces", " lead and trail /1 ", " lead and trail /1 "},
        NameCase{"PercentAndHash", "%41#x/1", "%41#x/1"},
        NameCase{"TabReference", "a&#9;b/1", "a\tb/1"}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

// The listing's hashes and sizes come with the names, in document order; an
// entry without them reads with an empty hash and no size.
TEST(ObjectEntries, HashAndSizeOfEachListedObject) {
  NimbXmlParser parser(nullptr);
  // The length leaves out the array's terminating zero byte, which is not part of the document.
  ASSERT_EQ(parser.parseBuffer(kStoreContainer, sizeof(kStoreContainer) - 1), 0);
  std::vector<Nimbulon::ListedObject> entries;
  ASSERT_EQ(parser.getObjectEntries(entries), 0);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].name, "a&b/1");
  EXPECT_EQ(entries[1].name, "img1/0");
  EXPECT_EQ(entries[3].name, "img<2>/BLOCK_MAP_FILE");
  for (const auto& e : entries) {
    EXPECT_EQ(e.hash, "9dd4e461268c8034f5c8564e155c67a6") << e.name;
    EXPECT_TRUE(e.hasBytes) << e.name;
    EXPECT_EQ(e.bytes, 1u) << e.name;
  }
  // This entry has no <hash>, and its size is a negative number. That must count as no size at all
  // and not wrap round to a huge unsigned value.
  const char bare[] =
      "<?xml version=\"1.0\"?><container name=\"c\"><object><name>x/0</name>"
      "<bytes>-1</bytes></object></container>";
  NimbXmlParser second(nullptr);
  ASSERT_EQ(second.parseBuffer(bare, sizeof(bare) - 1), 0);
  // Emptied so that the count below covers the second document alone, whether the call appends or
  // replaces.
  entries.clear();
  ASSERT_EQ(second.getObjectEntries(entries), 0);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].hash.empty());
  EXPECT_FALSE(entries[0].hasBytes);
}

// Entries nested inside each other's sizes (a hostile answer): each entry
// reads the text of its own <bytes>, not all that is nested in it, and the
// names come in document order.
TEST(ObjectEntries, NestedEntriesReadTheirOwnHashAndSize) {
  // With an <object> and a <bytes> level for each entry inside the container element, the
  // innermost <bytes> lies 60001 elements deep. Code that recursed once per level would need a
  // very deep stack here.
  const int depth = 30000;
  std::string xml = "<container name=\"c\">";
  // Each round leaves its <bytes> and <object> open, so the next entry starts inside the size of
  // this one. The second loop then closes as many pairs as were opened.
  for (int i = 0; i < depth; ++i)
    xml += "<object><name>o" + std::to_string(i) + "</name><hash>h</hash><bytes>7";
  for (int i = 0; i < depth; ++i) xml += "</bytes></object>";
  xml += "</container>";
  NimbXmlParser parser(nullptr);
  ASSERT_EQ(parser.parseBuffer(xml), 0) << parser.lastError();
  std::vector<Nimbulon::ListedObject> entries;
  ASSERT_EQ(parser.getObjectEntries(entries), 0);
  // The exact count comes first, because the loop below indexes the entries up to this depth.
  ASSERT_EQ(entries.size(), static_cast<size_t>(depth));
  for (int i = 0; i < depth; ++i) {
    // The outermost entry "o0" must come first. Assertions are used here so that the first
    // mismatch ends the test instead of printing up to 30000 failures.
    ASSERT_EQ(entries[i].name, "o" + std::to_string(i));
    ASSERT_TRUE(entries[i].hasBytes) << i;
    // The full text content of the <bytes> of "o0" would run "7o1h7o2h7" and so on through all
    // nested entries. Only its own leading "7" may count, which gives the size 7.
    ASSERT_EQ(entries[i].bytes, 7u) << i;
    ASSERT_EQ(entries[i].hash, "h") << i;
  }
}

}  // namespace
