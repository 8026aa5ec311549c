// Answers that no sound store gives: huge or malformed headers, listings
// built to exhaust a parser, bodies longer or shorter than they say or than
// asked for, compressed bodies nobody asked for. Each ends in a clear code
// or the correct result: never a crash, a hang, unbounded memory (every
// answer held in memory has a bound, checked before its bytes are kept) or
// wrong data in the caller's hands.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "tests/cloud/CloudRoles.h"
#include "tests/support/Capture.h"
#include "tests/support/TestHttpsServer.h"
#include "transport/CurlClient.h"
#include "transport/MetadataCodec.h"
#include "tests/cloud/CloudTestSupport.h"

namespace {

using Nimbulon::ImageProperties;
using nimbtest::CloudRoles;
using nimbtest::HttpReply;
using nimbtest::ReceivedRequest;

const char kContainer[] = "c1";
const char kToken[] = "AUTH_tk5ecret70ken";
using namespace Nimbulon::Codes;

// An answer exactly as written: status line, header lines, blank line, body.
std::string wire(const std::string& statusLine, const std::vector<std::string>& headers,
                 const std::string& body) {
  std::string out = statusLine + "\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  return out + "\r\n" + body;
}

std::string lengthOf(const std::string& body) {
  return "Content-Length: " + std::to_string(body.size());
}

std::string xmlListing(const std::vector<std::string>& names) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<container name=\"c1\">";
  for (const auto& n : names)
    xml += "<object><name>" + n + "</name><hash>d41d8cd98f00b204e9800998ecf8427e</hash>"
           "<bytes>14</bytes><content_type>application/octet-stream</content_type>"
           "<last_modified>2026-12-24T10:00:00.000000</last_modified></object>";
  return xml + "</container>";
}

std::string gzipOf(const std::string& text) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

class HostileAnswers : public cloudtest::ScriptedStoreTest {
 protected:
  // Every request is answered by `reply`.
  void answerAll(const HttpReply& reply) {
    https_.reset();
    https_.setHandler([reply](const ReceivedRequest&) { return reply; });
  }
};

// --- listings ---

struct ListingRow {
  const char* name;
  HttpReply reply;
  int code;
  std::vector<std::string> images;  // the result when code is 0
  const char* logged;               // a log line that names the cause (or "")
};

std::vector<ListingRow> listingRows() {
  const std::string good = xmlListing({"a/IMAGE_PROPERTIES"});
  std::string deep = "<?xml version=\"1.0\"?>";
  for (int i = 0; i < 100000; ++i) deep += "<container>";
  std::string deepClosed = deep + "<object><name>a/IMAGE_PROPERTIES</name></object>";
  for (int i = 0; i < 100000; ++i) deepClosed += "</container>";
  std::vector<std::string> hundredThousand{lengthOf(good)};
  for (int i = 0; i < 100000; ++i) hundredThousand.push_back("X-Filler-" + std::to_string(i) + ": v");
  std::vector<std::string> nineHundred{lengthOf(good)};
  for (int i = 0; i < 900; ++i) nineHundred.push_back("X-Filler-" + std::to_string(i) + ": v");
  std::vector<std::string> wideHeaders{lengthOf(good)};
  for (int i = 0; i < 300; ++i)
    wideHeaders.push_back("X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'w'));
  const std::string dtd =
      "<?xml version=\"1.0\"?><!DOCTYPE container [<!ELEMENT container ANY>]>"
      "<container><object><name>a/IMAGE_PROPERTIES</name></object></container>";
  const std::string external =
      "<?xml version=\"1.0\"?><!DOCTYPE container [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
      "<container><object><name>&x;/IMAGE_PROPERTIES</name></object></container>";
  std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
      "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">";
  for (int i = 2; i <= 9; ++i) {
    const std::string prev = "&lol" + std::to_string(i - 1) + ";";
    std::string value;
    for (int k = 0; k < 10; ++k) value += prev;
    laughs += "<!ENTITY lol" + std::to_string(i) + " \"" + value + "\">";
  }
  laughs += "]><container><object><name>&lol9;</name></object></container>";
  const std::string badUtf8 = xmlListing({"a\xC3\x28/IMAGE_PROPERTIES", "b/IMAGE_PROPERTIES"});
  const std::string nul = std::string("<?xml version=\"1.0\"?><container><object><name>a") +
                          std::string(1, '\0') + "b/IMAGE_PROPERTIES</name></object></container>";
  const std::string charRefNul = xmlListing({"a&#0;b/IMAGE_PROPERTIES"});
  const std::string oddNames = xmlListing({"#x/IMAGE_PROPERTIES", "%41/IMAGE_PROPERTIES",
                                           "../IMAGE_PROPERTIES", "a/b/IMAGE_PROPERTIES",
                                           "p%2Fq/IMAGE_PROPERTIES"});
  return {
      {"HeaderOfOneMebibyte",
       HttpReply::raw(wire("HTTP/1.1 200 OK",
                           {lengthOf(good), "X-Big: " + std::string(1 << 20, 'h')}, good)),
       kSystem, {}, "Error returned from libcurl"},
      {"HundredThousandHeaders", HttpReply::raw(wire("HTTP/1.1 200 OK", hundredThousand, good)),
       kProtocol, {}, "answer refused: the answer has more than 1000 header lines"},
      {"NineHundredHeadersAreWithinTheBound",
       HttpReply::raw(wire("HTTP/1.1 200 OK", nineHundred, good)), 0, {"a"}, ""},
      {"HeadersPastTheByteBound", HttpReply::raw(wire("HTTP/1.1 200 OK", wideHeaders, good)),
       kProtocol, {}, "answer refused: the answer's headers exceed 262144 bytes"},
      {"HeaderLineWithoutColon",
       HttpReply::raw(wire("HTTP/1.1 200 OK", {lengthOf(good), "this line has no colon"}, good)),
       kSystem, {}, "Header without colon"},
      {"NestedHundredThousandDeep", HttpReply::answer(200, deep), kSystem, {},
       "could not be parsed"},
      // Well-formed however deep: read without running out of stack, and the
      // one object it names is found.
      {"NestedHundredThousandDeepAndClosed", HttpReply::answer(200, deepClosed), 0, {"a"}, ""},
      {"Doctype", HttpReply::answer(200, dtd), kSystem, {}, "could not be parsed"},
      {"ExternalEntity", HttpReply::answer(200, external), kSystem, {}, "could not be parsed"},
      {"BillionLaughs", HttpReply::answer(200, laughs), kSystem, {}, "could not be parsed"},
      {"InvalidUtf8InAName", HttpReply::answer(200, badUtf8), kSystem, {}, "could not be parsed"},
      {"NulInAName", HttpReply::answer(200, nul), kSystem, {}, "could not be parsed"},
      {"NulCharacterReferenceInAName", HttpReply::answer(200, charRefNul), kSystem, {},
       "could not be parsed"},
      // Names are taken as they are: no "/" inside an image name, nothing
      // unescaped, "#" and ".." are plain bytes of a name.
      {"SlashDotsPercentAndHashInNames", HttpReply::answer(200, oddNames), 0,
       {"#x", "%41", "..", "p%2Fq"}, ""},
      {"ContentLengthShorterThanTheBody",
       HttpReply::raw(wire("HTTP/1.1 200 OK", {"Content-Length: 40"}, good)), kSystem, {},
       "could not be parsed"},
      {"ContentLengthLongerThanTheBody",
       HttpReply::raw(wire("HTTP/1.1 200 OK",
                           {"Content-Length: " + std::to_string(good.size() + 100)}, good)),
       kNetwork, {}, "max retries reached"},
      {"AnnouncedLengthPastTheBound",
       HttpReply::raw(wire("HTTP/1.1 200 OK",
                           {"Content-Length: " + std::to_string(Nimbulon::kMaxListingAnswerBytes + 1)},
                           good)),
       kProtocol, {}, "answer refused: the answer announces 81920001 bytes"},
      {"ErrorAnswerPastItsBound",
       HttpReply::raw(wire("HTTP/1.1 404 Not Found",
                           {"Content-Length: " + std::to_string((4 << 20) + 1)}, "Not Found")),
       kProtocol, {}, "answer refused: the answer announces 4194305 bytes, more than the 4194304"},
  };
}

class HostileListing : public HostileAnswers,
                       public ::testing::WithParamInterface<ListingRow> {};

void PrintTo(const ListingRow& row, std::ostream* os) { *os << row.name; }

TEST_P(HostileListing, EndsInItsCodeOrTheRightImages) {
  const ListingRow& row = GetParam();
  answerAll(row.reply);
  nimbtest::LogCapture log;
  std::vector<std::string> images;
  EXPECT_EQ(api_->containers.listImages(kContainer, images), row.code) << log.all();
  EXPECT_EQ(images, row.images);
  if (*row.logged != '\0') {
    EXPECT_TRUE(log.contains(row.logged)) << log.all();
  }
  // An answer too large is refused at once, not asked for again.
  if (row.code == kProtocol) {
    EXPECT_EQ(https_.requestCount(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileListing, ::testing::ValuesIn(listingRows()),
                         [](const ::testing::TestParamInfo<ListingRow>& info) {
                           return std::string(info.param.name);
                         });

// The largest valid page: 10 000 names of 1 KiB each, then the empty page
// after its last name. Within the bound, read whole.
TEST_F(HostileAnswers, ListingOfTenThousandNamesOfOneKibibyteIsRead) {
  std::vector<std::string> names;
  char prefix[16];
  for (int i = 0; i < 10000; ++i) {
    std::snprintf(prefix, sizeof prefix, "%05d", i);
    std::string image = prefix + std::string(1024 - 5 - 17, 'n');
    names.push_back(image + "/IMAGE_PROPERTIES");
  }
  ASSERT_EQ(names.front().size(), 1024u - 17 + 17);
  const std::string page = xmlListing(names);
  https_.setHandler([page](const ReceivedRequest& r) {
    return r.query.find("marker=") == std::string::npos ? HttpReply::answer(200, page)
                                                        : HttpReply::answer(204);
  });
  std::vector<std::string> images;
  ASSERT_EQ(api_->containers.listImages(kContainer, images), 0);
  ASSERT_EQ(images.size(), 10000u);
  EXPECT_EQ(images.front(), names.front().substr(0, names.front().size() - 17));
  EXPECT_EQ(https_.requestCount(), 2u);
}

// --- the bound on a growing answer, without a length up front ---

// A chunked answer announces nothing: the bound is checked as the bytes come,
// and the transfer ends when the next piece would pass it.
TEST_F(HostileAnswers, ChunkedAnswerIsCutAtTheBound) {
  std::string chunked;
  for (int i = 0; i < 64; ++i) chunked += "400\r\n" + std::string(1024, 'x') + "\r\n";
  chunked += "0\r\n\r\n";
  answerAll(HttpReply::raw(wire("HTTP/1.1 200 OK", {"Transfer-Encoding: chunked"}, chunked)));
  nimbtest::LogCapture log;
  Nimbulon::StoreClient request(server_.get());
  Nimbulon::Request list;
  ASSERT_EQ(request.listContainerRequest(kContainer, "", list), kOk);
  list.bodyLimit = 10 * 1024;
  const Nimbulon::Response answer = request.send(list);
  EXPECT_EQ(answer.code, kProtocol);
  EXPECT_LE(answer.body.size(), 10u * 1024);
  EXPECT_TRUE(log.contains("answer refused: the answer grew past 10240 bytes")) << log.all();
}

// --- properties ---

struct PropertyRow {
  const char* name;
  std::string header;  // one raw header line
  uint32_t status;     // what the record holds afterwards
  std::string policy;
};

class HostileProperties : public HostileAnswers,
                          public ::testing::WithParamInterface<PropertyRow> {};

void PrintTo(const PropertyRow& row, std::ostream* os) { *os << row.name; }

// A value that the plug-in could not have written (NUL or control bytes)
// is not taken; the record keeps what it had.
TEST_P(HostileProperties, ControlBytesNeverReachTheRecord) {
  const PropertyRow& row = GetParam();
  const std::string body = "Unused content";
  answerAll(HttpReply::raw(wire("HTTP/1.1 200 OK",
                                {lengthOf(body), "X-Object-Meta-Status: 4", row.header}, body)));
  ImageProperties properties;
  const int code = api_->objects.fetchImageProperties(kContainer, "X", properties, false);
  if (code == 0) {
    EXPECT_EQ(properties.status, row.status);
    EXPECT_EQ(properties.policy, row.policy);
  } else {
    EXPECT_TRUE(code == kSystem || code == kProtocol) << code;
  }
  for (const char c : properties.policy) EXPECT_GE(static_cast<unsigned char>(c), 0x20);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HostileProperties,
    ::testing::Values(
        PropertyRow{"Plain", "X-Object-Meta-Policy: daily", 4, "daily"},
        PropertyRow{"NulInAValue", std::string("X-Object-Meta-Policy: da\0ily", 28), 4, ""},
        PropertyRow{"ControlByteInAValue", "X-Object-Meta-Policy: da\x01ily", 4, ""},
        PropertyRow{"EscapeInAValue", "X-Object-Meta-Policy: \x1b[2Jdaily", 4, ""},
        PropertyRow{"ControlByteInANumber", "X-Object-Meta-Status: 7\x02" "9", 4, ""}),
    [](const ::testing::TestParamInfo<PropertyRow>& info) { return std::string(info.param.name); });

// --- block maps ---

TEST_F(HostileAnswers, GzipBlockMapIsTakenAsTheBytesThatCame) {
  const std::string text = "0:0:0:10\n";
  answerAll(HttpReply::answer(200, gzipOf(text)).header("Content-Encoding", "gzip"));
  Nimbulon::ObjectTransfer::FetchedBlockMap map;
  EXPECT_EQ(api_->objects.fetchBlockMap(kContainer, "X", map), kSoftware);
  EXPECT_TRUE(map.entries.empty());
  ASSERT_EQ(https_.requestCount(), 1u);
  EXPECT_FALSE(https_.lastRequest().hasHeader("Accept-Encoding"));
}

TEST_F(HostileAnswers, BlockMapAnnouncedPastItsBoundIsRefusedBeforeItIsHeld) {
  answerAll(HttpReply::raw(wire(
      "HTTP/1.1 200 OK",
      {"Content-Length: " + std::to_string(Nimbulon::kMaxObjectAnswerBytes + 1)}, "0:0:0:10\n")));
  nimbtest::LogCapture log;
  Nimbulon::ObjectTransfer::FetchedBlockMap map;
  EXPECT_EQ(api_->objects.fetchBlockMap(kContainer, "X", map), kProtocol);
  EXPECT_TRUE(map.entries.empty());
  EXPECT_TRUE(log.contains("answer refused: the answer announces 1073741825 bytes")) << log.all();
}

// --- data reads into the caller's buffer ---

struct DataRow {
  const char* name;
  HttpReply reply;
  int code;
  size_t tries;        // transfers made
  const char* logged;  // a log line that names the cause (or "")
};

class HostileData : public HostileAnswers, public ::testing::WithParamInterface<DataRow> {};

void PrintTo(const DataRow& row, std::ostream* os) { *os << row.name; }

// Ten bytes asked for at offset 100. Whatever comes, nothing lands past them
// and a failure never leaves them looking read.
TEST_P(HostileData, NeverWritesPastTheRangeOrReturnsWrongBytes) {
  const DataRow& row = GetParam();
  answerAll(row.reply);
  std::string buffer(32, '.');
  nimbtest::LogCapture log;
  const int code = api_->objects.downloadRange(kContainer, "X", "0", &buffer[0], 100, 10);
  EXPECT_EQ(code, row.code);
  if (*row.logged != '\0') {
    EXPECT_TRUE(log.contains(row.logged)) << log.all();
  }
  EXPECT_EQ(buffer.substr(10), std::string(22, '.'));  // never past the range
  if (code == 0) {
    EXPECT_EQ(buffer.substr(0, 10), "0123456789");
  }
  EXPECT_EQ(https_.requestCount(), row.tries);
}

const std::string kTen = "0123456789";

INSTANTIATE_TEST_SUITE_P(
    Rows, HostileData,
    ::testing::Values(
        DataRow{"ExactRange",
                HttpReply::answer(206, kTen).header("Content-Range", "bytes 100-109/1000"), 0, 1, ""},
        DataRow{"BodyMuchLongerThanTheRange",
                HttpReply::answer(206, kTen + std::string(100000, 'z'))
                    .header("Content-Range", "bytes 100-100109/200000"),
                kSystem, 1, "brings more than the 10 bytes asked for"},
        DataRow{"BodyLongerWithoutAContentRange",
                HttpReply::answer(206, kTen + "zz"), kSystem, 1, "brings more than the 10 bytes asked for"},
        DataRow{"ContentRangeElsewhere",
                HttpReply::answer(206, kTen).header("Content-Range", "bytes 0-9/1000"),
                kProtocol, 1, "Content-Range 'bytes 0-9/1000' is not the range asked for"},
        DataRow{"ContentRangeUnreadable",
                HttpReply::answer(206, kTen).header("Content-Range", "bytes 1x0-109/1000"),
                kProtocol, 1, "is not the range asked for, which starts at byte 100"},
        // libcurl reads what the length says, so the answer is short.
        DataRow{"ContentLengthShorterThanTheBody",
                HttpReply::raw(wire("HTTP/1.1 206 Partial Content",
                                    {"Content-Length: 4"}, kTen)),
                kSystem, 1, "returned 4 of 10 bytes asked"},
        // The connection ends before the announced length: a broken transfer,
        // tried again, never taken for the bytes.
        DataRow{"ContentLengthLongerThanTheBody",
                HttpReply::raw(wire("HTTP/1.1 206 Partial Content",
                                    {"Content-Length: 10"}, "01234")),
                kNetwork, 10, "max retries reached"},
        DataRow{"GzipBodyOfAnotherLength",
                HttpReply::answer(206, gzipOf(std::string(10, '0') + std::string(4000, '1')))
                    .header("Content-Encoding", "gzip"),
                kSystem, 1, "brings more than the 10 bytes asked for"}),
    [](const ::testing::TestParamInfo<DataRow>& info) { return std::string(info.param.name); });

// Nothing asks for an encoding, and nothing is inflated: a compressed body
// of the length asked for is handed over as the bytes that came.
TEST_F(HostileAnswers, GzipDataIsHandedOverAsTheBytesThatCame) {
  const std::string packed = gzipOf(std::string(100000, 'a'));
  answerAll(HttpReply::answer(206, packed).header("Content-Encoding", "gzip"));
  std::string buffer(packed.size(), '.');
  ASSERT_EQ(api_->objects.downloadRange(kContainer, "X", "0", &buffer[0], 0, packed.size()), 0);
  EXPECT_EQ(buffer, packed);
  EXPECT_FALSE(https_.lastRequest().hasHeader("Accept-Encoding"));
}

// --- login ---

// A login answer may send the token to another HTTPS host; one that fails
// the certificate check gets no request (the handshake fails first), the
// call fails at once (not tried again) and the log says why.
TEST_F(HostileAnswers, StorageHostFailingTheCertificateCheckGetsNothing) {
  nimbtest::TestHttpsServer::Options options;
  options.dnsNames = {"elsewhere.invalid"};
  options.ipAddresses = {"127.0.0.2"};
  nimbtest::TestHttpsServer storage(options);
  https_.setHandler([&storage](const ReceivedRequest&) {
    return HttpReply::answer(200)
        .header("X-Storage-Url", storage.localhostUrl() + "/v1/AUTH_test")
        .header("X-Auth-Token", "AUTH_tkelsewhere");
  });
  nimbtest::LogCapture log;
  ASSERT_EQ(api_->containers.checkCredential(), 0);
  EXPECT_TRUE(log.contains("Storage URL names the host localhost, the authentication host is "
                           "127.0.0.1; every request there must pass the same certificate check"))
      << log.all();
  std::vector<std::string> names;
  EXPECT_EQ(api_->containers.listContainers(names), kSystem);
  EXPECT_EQ(storage.requestCount(), 0u);
  EXPECT_EQ(storage.connectionCount(), 1u);  // one handshake, not one per try
  EXPECT_TRUE(log.contains("libcurl detail: SSL")) << log.all();
  EXPECT_FALSE(log.contains("AUTH_tkelsewhere"));
}

// A login answer that ends before its announced length: a broken transfer
// through every try, named as such, never an accepted or refused key.
TEST_F(HostileAnswers, LoginAnswerCutShortIsNamedAsNotWhole) {
  https_.setHandler([this](const ReceivedRequest&) {
    return HttpReply::raw(wire("HTTP/1.1 200 OK",
                               {"X-Storage-Url: " + https_.baseUrl() + "/v1/AUTH_test",
                                "X-Auth-Token: AUTH_tkcut", "Content-Length: 40"},
                               "x"));
  });
  nimbtest::LogCapture log;
  EXPECT_EQ(api_->containers.checkCredential(), kNetwork);
  EXPECT_TRUE(log.contains("did not arrive whole, error returned (2060019)", 4)) << log.all();
  EXPECT_FALSE(log.contains("Error checking credential, HTTP code")) << log.all();
  EXPECT_FALSE(log.contains("AUTH_tkcut"));
}

TEST_F(HostileAnswers, LoginAnswerPastItsBoundLeavesNoLogin) {
  https_.setHandler([this](const ReceivedRequest&) {
    return HttpReply::raw(wire("HTTP/1.1 200 OK",
                               {"X-Storage-Url: " + https_.baseUrl() + "/v1/AUTH_test",
                                "X-Auth-Token: AUTH_tkother", "Content-Length: 2000000"},
                               "x"));
  });
  nimbtest::LogCapture log;
  EXPECT_NE(api_->containers.checkCredential(), 0);
  EXPECT_TRUE(server_->storageUrl().empty());
  EXPECT_TRUE(log.contains("answer refused: the answer announces 2000000 bytes")) << log.all();
  EXPECT_FALSE(log.contains("AUTH_tkother"));
}

}  // namespace
