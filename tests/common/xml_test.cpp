// The XML parser: values of elements, malformed input, nothing from outside.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "tests/common/TempDir.h"
#include "common/Log.h"
#include "common/Xml.h"
#include "host/sts_errors.h"
#include "tests/support/Capture.h"
#include "tests/support/ServeThread.h"

namespace {

using namespace Nimbulon::Common;

// The parser's return codes are held as int in these tests, so the constant is cast once here and
// EXPECT_EQ compares like with like.
const int kSoftwareError = static_cast<int>(STS_ESOFTWARE);

// Keeps the XML library started for the conversions that tests call directly.
class XmlTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test goes on with a library that
  // did not start.
  void SetUp() override { ASSERT_EQ(Dom::instance()->initialize(), 0); }
  // Starts are counted, so this gives back just the one SetUp() took; a parser still alive would
  // hold its own.
  void TearDown() override { Dom::instance()->terminate(); }
};

// One document covers the ordinary name, a UTF-8 name, an empty element and a reference. The
// elements sit two levels below the root, so the search has to go deeper than the root's children.
TEST_F(XmlTest, CollectsTheTextOfEveryElementOfAName) {
  const std::string listing =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<container name=\"backups\">\n"
      "  <object><name>img1/1</name><bytes>10</bytes></object>\n"
      "  <object><name>img1/BLOCK_MAP_FILE</name><bytes>3</bytes></object>\n"
      "  <object><name>\xC3\x9Cn\xC3\xAF/1</name></object>\n"
      "  <object><name></name></object>\n"
      "  <object><name>a &amp; b</name></object>\n"
      "</container>\n";
  XmlParser parser(nullptr);
  ASSERT_EQ(parser.parseBuffer(listing), 0) << parser.lastError();
  ASSERT_TRUE(parser.hasDocument());
  // The vector starts with an entry to show that results are appended and that what the caller
  // already had stays in front.
  std::vector<std::string> values = {"kept"};
  ASSERT_EQ(parser.getAllValuesForElement("name", values), 0);
  // Values come in document order. The empty <name> still gives an entry, "", so five elements
  // plus "kept" make six strings.
  EXPECT_EQ(values, (std::vector<std::string>{"kept", "img1/1", "img1/BLOCK_MAP_FILE",
                                              "\xC3\x9Cn\xC3\xAF/1", "", "a & b"}));
  std::vector<std::string> none;
  // A name that occurs nowhere is a success with nothing added, unlike a query without a document,
  // which is an error.
  EXPECT_EQ(parser.getAllValuesForElement("missing", none), 0);
  EXPECT_TRUE(none.empty());
}

// One bad document. The xml member is a std::string because some cases hold NUL bytes, which a
// plain C string would end at.
struct MalformedCase {
  const char* name;
  std::string xml;
  // Left null, only the error code, a non-empty message and the log line are checked.
  const char* reason = nullptr;  // a fragment of lastError(), where it matters
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MalformedCase. Without it a failure would print the struct as raw bytes.
void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds only the parameter; ::testing::Test comes in once, through XmlTest,
// along with its library start and stop.
class Malformed : public XmlTest, public ::testing::WithParamInterface<MalformedCase> {};

// Each case runs on a parser that already holds a good document, so the checks cover both the
// refusal and the loss of the old state.
TEST_P(Malformed, IsASoftwareErrorWithAReason) {
  // Declared ahead of the parser calls so that the error line looked for at the end is logged
  // within its lifetime.
  nimbtest::LogCapture capture;
  XmlParser parser(nullptr);
  // A good document first: a failed parse must not leave it (or a part of
  // the bad one) behind.
  ASSERT_EQ(parser.parseBuffer("<a><name>x</name></a>"), 0);
  EXPECT_EQ(parser.parseBuffer(GetParam().xml), kSoftwareError);
  EXPECT_FALSE(parser.lastError().empty());
  if (GetParam().reason != nullptr) {
    EXPECT_NE(parser.lastError().find(GetParam().reason), std::string::npos) << parser.lastError();
  }
  EXPECT_FALSE(parser.hasDocument());
  std::vector<std::string> values;
  // The good document would have given "x" here. An error with an empty vector shows that neither
  // it nor a part of the bad one can still be queried.
  EXPECT_EQ(parser.getAllValuesForElement("name", values), kSoftwareError);
  EXPECT_TRUE(values.empty());
  EXPECT_TRUE(capture.contains("Malformed XML", SEV_ERROR)) << capture.all();
}

// Cases with embedded NULs pass their length: "<a>", three raw bytes and "</a>" make 10, and
// without the count the string would stop after "<a>". In OverlongUtf8 the bad byte follows the
// three of "<a>", hence column 4. 0x110000 is one past the last code point, 0x10FFFF. The name
// becomes part of the test name, so it must be unique and hold letters and digits only.
INSTANTIATE_TEST_SUITE_P(
    Documents, Malformed,
    ::testing::Values(
        MalformedCase{"Empty", "", "an empty document"},
        MalformedCase{"NotXml", "this is not xml"},
        MalformedCase{"Unclosed", "<container><object><name>x</name>"},
        MalformedCase{"Mismatched", "<a></b>"},
        MalformedCase{"TwoRoots", "<a/><b/>", "more than one document element"},
        MalformedCase{"UndefinedEntity", "<a>&undefined;</a>",
                      "the entity '&undefined;' is not defined"},
        MalformedCase{"BinaryWithNuls", std::string("<a>\0\x01\xFF</a>", 10)},
        MalformedCase{"BadUtf8", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>\xC3\x28</a>",
                      "not UTF-8"},
        MalformedCase{"Truncated", "<?xml version=\"1.0\"?><container><obj"},
        MalformedCase{"BareAmpersand", "<a>a & b</a>", "starts no reference"},
        MalformedCase{"UndefinedEntityInAttribute", "<a b=\"&nbsp;\"/>",
                      "in an attribute of <a>: the entity '&nbsp;' is not defined"},
        MalformedCase{"ReferenceToNul", "<a>&#0;</a>", "names a character XML does not allow"},
        MalformedCase{"ReferenceToControl", "<a>&#x1B;</a>",
                      "names a character XML does not allow"},
        MalformedCase{"ReferenceToSurrogate", "<a>&#xD800;</a>",
                      "names a character XML does not allow"},
        MalformedCase{"ReferenceOutOfRange", "<a>&#x110000;</a>",
                      "names a character XML does not allow"},
        MalformedCase{"ReferenceWithoutDigits", "<a>&#x;</a>", "is malformed"},
        MalformedCase{"ReferenceNotANumber", "<a>&#12a;</a>", "is malformed"},
        MalformedCase{"ReferenceWithCapitalX", "<a>&#X41;</a>", "is malformed"},
        MalformedCase{"OverlongUtf8", "<a>\xC0\xAF</a>", "line 1 column 4: not UTF-8"},
        MalformedCase{"Utf8Surrogate", "<a>\xED\xA0\x80</a>", "not UTF-8"},
        MalformedCase{"Utf8CutShort", "<a/>\xE2\x82", "cut short"},
        MalformedCase{"ControlCharacter", "<a>\x1B</a>", "the character U+001B is not allowed"},
        MalformedCase{"Utf16", std::string("\xFF\xFE<\0a\0/\0>\0", 10), "not UTF-8 (byte 0xFF)"},
        MalformedCase{"OtherEncodingDeclared", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>",
                      "the encoding 'ISO-8859-1'"},
        MalformedCase{"DeclarationNotFirst", " <?xml version=\"1.0\"?><a/>", "not at the start"},
        MalformedCase{"TextBeforeTheElement", "junk<a/>", "text outside the document element"},
        MalformedCase{"TextAfterTheElement", "<a/>junk", "text outside the document element"},
        MalformedCase{"CdataOutsideTheElement", "<a/><![CDATA[x]]>",
                      "content outside the document element"},
        MalformedCase{"OnlyADeclaration", "<?xml version=\"1.0\"?>", "no document element"},
        MalformedCase{"DocumentTypeInsideTheElement", "<a><!DOCTYPE a></a>"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(XmlTest, NullBufferWithALengthIsRefused) {
  XmlParser parser(nullptr);
  EXPECT_EQ(parser.parseBuffer(nullptr, 10), kSoftwareError);
  std::vector<std::string> values;
  // A second parser is needed because the first has been through a failed parse; this one has
  // never been given anything.
  XmlParser unused(nullptr);
  EXPECT_EQ(unused.getAllValuesForElement("name", values), kSoftwareError) << "nothing parsed yet";
}

TEST_F(XmlTest, ExternalEntitiesAreNeverRead) {
  commontest::TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string secretFile = dir.file("secret.txt");
  // The file really exists and is readable, so a parser that did resolve the entity would bring
  // the marker into the values or the message.
  commontest::writeFile(secretFile, "OUTSIDE-MARKER");
  const std::string xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE c [<!ENTITY x SYSTEM \"file://" + secretFile +
                          "\">]>\n<c><name>&x;</name></c>";
  XmlParser parser(nullptr);
  int rc = parser.parseBuffer(xml);
  // Copied before the next call on the parser, so the checks below see the message of the parse
  // itself.
  std::string reason = parser.lastError();
  std::vector<std::string> values;
  // The result is not checked: the query matters only if the parse went through, and then the loop
  // looks for the marker.
  parser.getAllValuesForElement("name", values);
  for (const auto& v : values) EXPECT_EQ(v.find("OUTSIDE-MARKER"), std::string::npos);
  EXPECT_EQ(rc, kSoftwareError) << "documents with a document type are refused";
  EXPECT_EQ(reason.find("OUTSIDE-MARKER"), std::string::npos);
  EXPECT_NE(reason.find("document type"), std::string::npos) << reason;
}

TEST_F(XmlTest, ExternalDocumentTypesAreNeverFetched) {
  httplib::Server server;
  std::atomic<int> hits{0};
  // The pattern matches every path, so a request for any of the three addresses is counted. The
  // counter is atomic because handlers run on the server's threads.
  server.Get(".*", [&hits](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("<!ENTITY x \"FETCHED\">", "application/xml-dtd");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  // Checked before the thread starts: an ASSERT returns from the test, and a std::thread still
  // joinable at that point would end the process.
  ASSERT_GT(port, 0);
  std::thread serving = nimbtest::serveInBackground(server);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // Three ways to point outside: an external subset, a parameter entity used inside the internal
  // subset, and an XInclude element. The last has no document type, so refusing those would not
  // cover it.
  const std::string docs[] = {
      "<?xml version=\"1.0\"?><!DOCTYPE c SYSTEM \"" + base + "/a.dtd\"><c><name>&x;</name></c>",
      "<?xml version=\"1.0\"?><!DOCTYPE c [<!ENTITY % p SYSTEM \"" + base + "/p.dtd\"> %p;]><c/>",
      "<c xmlns:xi=\"http://www.w3.org/2001/XInclude\"><xi:include href=\"" + base + "/i.xml\"/></c>",
  };
  for (const auto& doc : docs) {
    XmlParser parser(nullptr);
    // The result is left open on purpose; what counts is that no request is made, whether the
    // document is accepted or not.
    parser.parseBuffer(doc);
    std::vector<std::string> values;
    parser.getAllValuesForElement("name", values);
    for (const auto& v : values) EXPECT_EQ(v.find("FETCHED"), std::string::npos);
  }
  server.stop();
  // The join comes before the counter is read, so the serving thread has finished by then.
  serving.join();
  EXPECT_EQ(hits.load(), 0);
}

TEST_F(XmlTest, EntityExpansionBombIsRefused) {
  std::string xml = "<?xml version=\"1.0\"?><!DOCTYPE b [<!ENTITY a0 \"xxxxxxxxxx\">";
  // Each entity refers ten times to the one before. a0 is 10 characters, a1 is 100, and a9 would
  // be 10^10, from a document of under a thousand characters.
  for (int i = 1; i < 10; ++i) {
    std::string prev = "&a" + std::to_string(i - 1) + ";";
    std::string body;
    for (int j = 0; j < 10; ++j) body += prev;
    xml += "<!ENTITY a" + std::to_string(i) + " \"" + body + "\">";
  }
  xml += "]><b>&a9;</b>";
  XmlParser parser(nullptr);
  EXPECT_EQ(parser.parseBuffer(xml), kSoftwareError);
}

// One piece of element content beside the text it should give.
struct TextCase {
  const char* name;
  std::string content;  // of the <name> element, as written in the document
  std::string text;     // its text content, as read back
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class Text : public XmlTest, public ::testing::WithParamInterface<TextCase> {};

// References are replaced, CDATA is taken as it stands, UTF-8 passes
// unchanged, and character references come back as UTF-8.
TEST_P(Text, ReadsBackAsUtf8) {
  XmlParser parser(nullptr);
  // The prolog ends in CR LF and the root has references in an attribute, so every case also
  // passes over these on its way to <name>.
  const std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<c a=\"&quot;x&#x41;\">"
                          "<name>" + GetParam().content + "</name></c>";
  ASSERT_EQ(parser.parseBuffer(doc), 0) << parser.lastError();
  std::vector<std::string> values;
  ASSERT_EQ(parser.getAllValuesForElement("name", values), 0);
  // The expected vector has exactly one string: text, CDATA and nested elements within one <name>
  // are joined into one value, not returned piece by piece.
  EXPECT_EQ(values, std::vector<std::string>{GetParam().text});
}

// Some expected strings are split, as in "\xA9" "b", because a hex escape takes in every hex digit
// after it and b is one. &#233; is U+00E9, in UTF-8 the bytes C3 A9. For line ends, CR LF and a
// lone CR each become a single LF.
INSTANTIATE_TEST_SUITE_P(
    Contents, Text,
    ::testing::Values(
        TextCase{"Plain", "img1/0", "img1/0"},
        TextCase{"PredefinedEntities", "&amp;&lt;&gt;&quot;&apos;", "&<>\"'"},
        TextCase{"DecimalReference", "a&#233;b", "a\xC3\xA9" "b"},
        TextCase{"HexReferences", "&#x20AC;&#x1F600;&#x41;",
                 "\xE2\x82\xAC\xF0\x9F\x98\x80" "A"},
        TextCase{"LeadingZeros", "&#x0000000041;&#00065;", "AA"},
        TextCase{"RawUtf8", "\xC3\x9C\xE2\x82\xAC\xF0\x9F\x98\x80/\xE4\xB8\xAD",
                 "\xC3\x9C\xE2\x82\xAC\xF0\x9F\x98\x80/\xE4\xB8\xAD"},
        TextCase{"Cdata", "<![CDATA[a<b>&amp;]]>", "a<b>&amp;"},
        TextCase{"TextAroundCdata", "x<![CDATA[&]]>y&amp;", "x&y&"},
        TextCase{"LineEndsNormalised", "a\r\nb\rc", "a\nb\nc"},
        TextCase{"WhitespaceKept", "  ", "  "},
        TextCase{"NestedTextJoined", "a<b>b</b><!-- not text -->c", "abc"},
        TextCase{"EmptyCdata", "<![CDATA[]]>", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// What may stand around the document element: a byte order mark, a
// declaration of UTF-8 first, comments, processing instructions, whitespace.
TEST_F(XmlTest, AcceptedPrologsAndEpilogs) {
  const std::string body = "<c><name>n</name></c>";
  // The first member only labels failures. US-ASCII is accepted since its text is also valid
  // UTF-8, and the comment holding a bare & and < shows that neither is read as markup there.
  const std::pair<const char*, std::string> docs[] = {
      {"bare", body},
      {"byte order mark", "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + body},
      {"lower-case encoding", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n" + body},
      {"US-ASCII", "<?xml version=\"1.0\" encoding=\"US-ASCII\"?>" + body},
      {"no encoding", "<?xml version=\"1.0\" standalone=\"yes\"?>" + body},
      {"comments and instructions", "<!-- a -->\n<?pi x?>" + body + "<!-- & < -->\n"},
      {"whitespace", "\n\t " + body + "\r\n\r\n"},
  };
  for (const auto& doc : docs) {
    XmlParser parser(nullptr);
    ASSERT_EQ(parser.parseBuffer(doc.second), 0) << doc.first << ": " << parser.lastError();
    std::vector<std::string> values;
    ASSERT_EQ(parser.getAllValuesForElement("name", values), 0) << doc.first;
    EXPECT_EQ(values, std::vector<std::string>{"n"}) << doc.first;
    // The root's name is checked too, so a byte order mark or a leading comment cannot have been
    // taken for part of the document element.
    EXPECT_EQ(parser.documentElement().name(), "c") << doc.first;
  }
}

// Uses TEST and not the fixture, whose own start would keep the count above zero. The count goes
// 1, 2, 1, 0 and stays at 0 on the third terminate(); were it to drop below, the parser's start
// would not bring it back to 1.
TEST(XmlStartUp, CountedInitialisationOutlivesMismatchedTerminates) {
  Dom* dom = Dom::instance();
  EXPECT_EQ(dom->initialize(), 0);
  EXPECT_EQ(dom->initialize(), 0);
  dom->terminate();
  dom->terminate();
  dom->terminate();  // one more than started: ignored
  // A parser keeps the library started for as long as it lives.
  XmlParser parser(nullptr);
  ASSERT_EQ(parser.parseBuffer("<a><name>n</name></a>"), 0);
  std::vector<std::string> values;
  ASSERT_EQ(parser.getAllValuesForElement("name", values), 0);
  EXPECT_EQ(values, std::vector<std::string>{"n"});
}

// Parsers are created and destroyed on eight threads at once, while the start made here keeps the
// library up throughout.
TEST(XmlStartUp, ParsersOnSeveralThreads) {
  ASSERT_EQ(Dom::instance()->initialize(), 0);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while threads run; good outlives them
    // through the joins below.
    threads.emplace_back([t, &good] {
      for (int i = 0; i < 50; ++i) {
        XmlParser parser(nullptr);
        // The text differs for each thread and round, such as img3/17, so a value that came from
        // another thread's parser would not match.
        std::string doc = "<c><object><name>img" + std::to_string(t) + "/" + std::to_string(i) +
                          "</name></object></c>";
        std::vector<std::string> values;
        // Successes are counted instead of asserted in the thread, so any failed step shows as a
        // total below 400.
        if (parser.parseBuffer(doc) == 0 && parser.getAllValuesForElement("name", values) == 0 &&
            values.size() == 1 && values[0] == "img" + std::to_string(t) + "/" + std::to_string(i))
          ++good;
      }
    });
  }
  // All threads must be done before terminate(), since their parsers still use the library.
  for (auto& th : threads) th.join();
  Dom::instance()->terminate();
  EXPECT_EQ(good.load(), 8 * 50);
}

}  // namespace
