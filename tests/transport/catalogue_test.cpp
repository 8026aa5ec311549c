// Every request of the catalogue on the wire: method, URL with its escapes,
// the plug-in's own header lines in order, and the body; plus the requests'
// refusals, the metadata they collect and the check of ranged downloads.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "records/Codes.h"
#include "tests/support/Capture.h"
#include "tests/support/TestHttpsServer.h"
#include "transport/StoreClient.h"
#include "tests/transport/TransportTestSupport.h"

namespace {

using namespace Nimbulon::Codes;

using Nimbulon::ImageProperties;
using Nimbulon::ImagePropertiesMask;
using Nimbulon::StoreClient;
using nimbtest::HttpReply;
using nimbtest::kTestToken;
using nimbtest::LogCapture;
using nimbtest::ReceivedRequest;
using nimbtest::TestHttpsServer;
using nimbtest::TestSession;


// Drives StoreClient through tables of calls and compares what a local HTTPS server received, or
// what the client made of the server's reply. Each table row holds a function that issues one
// request on a client and a fixture; the parameterized test builds both afresh, runs the function
// and checks the result. One table lists well-formed requests, one lists arguments that must be
// refused before anything is sent, and one lists replies to a ranged download. Single tests cover
// logging, metadata and a change of login between requests. Unless a test queues its own reply,
// fullAnswer satisfies every request.
const std::string kToken = std::string("X-Auth-Token: ") + kTestToken;
const std::string kTag = std::string("X-Container-Meta-") + Nimbulon::kContainerTagName + ": 1";

// The header lines the plug-in chose, without those libcurl adds itself.
std::vector<std::string> ownHeaderLines(const ReceivedRequest& request) {
  // These must be lower case, since a header's name is lowered before the lookup. The line that is
  // kept has the spelling it had on the wire, so the comparison in the tests stays exact in case
  // and in order.
  static const std::set<std::string> libcurls = {"host", "accept", "content-length",
                                                 "transfer-encoding", "expect"};
  std::vector<std::string> lines;
  for (const auto& h : request.headers) {
    std::string lower = h.name;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    if (libcurls.count(lower) == 0) lines.push_back(h.name + ": " + h.value);
  }
  return lines;
}

// Answers a ranged GET with exactly the bytes asked for, everything else
// with 200.
HttpReply fullAnswer(const ReceivedRequest& request) {
  const std::string range = request.header("Range");
  unsigned long long first = 0, last = 0;
  // Both numbers must parse, or the request counts as unranged. The end of a byte range is
  // inclusive, hence the + 1: "bytes=5-5" is answered with one byte and "bytes=0-1048575" with
  // 1048576.
  if (std::sscanf(range.c_str(), "bytes=%llu-%llu", &first, &last) == 2)
    return HttpReply::answer(206, std::string(static_cast<size_t>(last - first + 1), 'z'));
  return HttpReply::answer(200, "ok");
}

// A plain class rather than a GoogleTest fixture, so that the functions in the tables can take it
// as an argument and the test bodies can create it as a local. The order of the members matters:
// the session is built from the server, and the image is made with the session.
class CatalogueFixture {
 public:
  TestHttpsServer https;
  TestSession session{https};
  // The counter 12 makes the image's next data object "client_1700000000/12", the name
  // PutDataObjectTwelve expects in its URL.
  std::unique_ptr<nimbtest::TestImage> image =
      nimbtest::makeImage(session.server, "backups", "client_1700000000", 12);
  // Sized for the largest download in the tables, 1048576 bytes. It needs room for the length
  // asked, not for the offset, which goes up to 5000000000.
  std::vector<char> buffer = std::vector<char>(1048576);
  std::string body;
  int32_t status = 0;

  // Serves as the default; a reply that a test queues afterwards is still the one its next request
  // gets, which the metadata and download tests rely on.
  CatalogueFixture() { https.setHandler(&fullAnswer); }

  // What the cloud operations pass: the storage URL of the last login.
  std::string accountUrl() { return session.server.storageUrl(); }
};

// The numbers all differ, so two fields swapped on their way into the headers would show. The size
// is zero on purpose: a zero must still go out, as "X-Object-Meta-sizebytes: 0".
ImageProperties sampleProperties() {
  ImageProperties p;
  p.stsImageVersion = 1;
  p.version = 11;
  p.sizeBytes = 0;
  p.saveAs = 2;
  p.flags = 4;
  p.status = 33;
  p.pxsDate = "1700000000";
  p.fullDate = "20231114221320";
  p.policy = "daily";
  p.format = "raw";
  return p;
}

struct WireCase {
  const char* name;
  std::function<int(StoreClient&, CatalogueFixture&)> send;
  std::string method;
  std::string target;  // after the account path
  std::vector<std::string> headers;
  std::string body;
};

// Rows put this path in front of their target, which is compared with the whole request target,
// query included. It has to be defined above the table: objects at namespace scope in one source
// file are initialized in the order they are defined, and the rows build their strings from it,
// kToken and kTag.
const std::string kA = nimbtest::kAccountPath;

// In the expected targets, names and markers have their blanks, slashes, dots, dashes and
// underscores escaped: "my-lsu.v2" becomes "my%2Dlsu%2Ev2". A slash inside an object name becomes
// %2F too, while the one between container and object stays plain.
const WireCase kWireCases[] = {
    {"GetContainersFirstPage",
     [](StoreClient& r, CatalogueFixture& f) {
       // An empty marker means the first page, and the marker parameter is then left out of the
       // query altogether rather than sent empty.
       return nimbtest::unpack(r.getContainers(f.accountUrl(), ""), f.body, f.status);
     },
     "GET", kA + "?format=xml", {kToken}, ""},
    {"GetContainersMarkerWithBlank",
     [](StoreClient& r, CatalogueFixture& f) {
       return nimbtest::unpack(r.getContainers(f.accountUrl(), "last one"), f.body, f.status);
     },
     "GET", kA + "?format=xml&marker=last%20one", {kToken}, ""},
    {"ListContainerDotAndDash",
     [](StoreClient& r, CatalogueFixture& f) {
       return nimbtest::unpack(r.listContainer("my-lsu.v2", ""), f.body, f.status);
     },
     "GET", kA + "/my%2Dlsu%2Ev2?format=xml", {kToken}, ""},
    {"ListContainerWithMarker",
     [](StoreClient& r, CatalogueFixture& f) {
       return nimbtest::unpack(r.listContainer("backups", "img/5"), f.body, f.status);
     },
     "GET", kA + "/backups?format=xml&marker=img%2F5", {kToken}, ""},
    {"ListObjectsOfAnImage",
     [](StoreClient& r, CatalogueFixture& f) {
       // The arguments after the container are marker, suffix and prefix. With an empty suffix the
       // prefix is used alone, here "client_1/".
       return nimbtest::unpack(r.listObjects("backups", "", "", "client_1/"), f.body, f.status);
     },
     "GET", kA + "/backups?prefix=client%5F1%2F&format=xml", {kToken}, ""},
    {"ListObjectsPrefixThenSuffixThenMarker",
     [](StoreClient& r, CatalogueFixture& f) {
       // Prefix "X/" and suffix "REFERENCES" are joined into the one query prefix "X/REFERENCES";
       // the marker is a full object name and comes last in the URL.
       return nimbtest::unpack(r.listObjects("backups", "X/REFERENCES/A", "REFERENCES", "X/"), f.body, f.status);
     },
     "GET", kA + "/backups?prefix=X%2FREFERENCES&format=xml&marker=X%2FREFERENCES%2FA",
     {kToken}, ""},
    {"CreateContainerTokenThenTag",
     [](StoreClient& r, CatalogueFixture& f) {
       return nimbtest::unpack(r.createContainer("backups"), f.body, f.status);
     },
     "PUT", kA + "/backups", {kToken, kTag}, ""},
    {"DeleteContainer",
     [](StoreClient& r, CatalogueFixture& f) {
       return nimbtest::unpack(r.deleteContainer("backups"), f.body, f.status);
     },
     "DELETE", kA + "/backups", {kToken}, ""},
    {"PutDataObjectTwelve",
     [](StoreClient& r, CatalogueFixture& f) {
       return nimbtest::unpack(r.putObject(f.image->container(), nimbtest::dataObjectOf(*f.image), "data", 4), f.body, f.status);
     },
     "PUT", kA + "/backups/client%5F1700000000%2F12", {kToken}, "data"},
    {"PutBlockMap",
     [](StoreClient& r, CatalogueFixture& f) {
       // The length counts the line feed: seven characters and "\n" make 8. A wrong count would
       // cut the body or read past the literal's text.
       return nimbtest::unpack(r.putObject(f.image->container(), nimbtest::blockMapObjectOf(*f.image), "0 0 0 4\n", 8), f.body, f.status);
     },
     "PUT", kA + "/backups/client%5F1700000000%2FBLOCK%5FMAP%5FFILE", {kToken}, "0 0 0 4\n"},
    {"PutReference",
     [](StoreClient& r, CatalogueFixture& f) {
       return nimbtest::unpack(r.putReference("backups", nimbtest::referenceObjectOf("X", "Y"), "Y:3:0:10\n", 9), f.body, f.status);
     },
     "PUT", kA + "/backups/X%2FREFERENCES%2FY", {kToken}, "Y:3:0:10\n"},
    {"PutImagePropertiesTokenThenMetadata",
     [](StoreClient& r, CatalogueFixture& f) {
       // With mask.all set, all ten fields filled by sampleProperties are expected as metadata
       // lines, in exactly the order listed below.
       ImagePropertiesMask mask;
       mask.all = 1;
       return nimbtest::unpack(r.putImageProperties(f.image->container(), nimbtest::propertyObjectOf(f.image->baseName()), nimbtest::kPropertyBody, sampleProperties(), mask), f.body, f.status);
     },
     "PUT", kA + "/backups/client%5F1700000000%2FIMAGE%5FPROPERTIES",
     {kToken, "X-Object-Meta-flags: 4", "X-Object-Meta-format: raw",
      "X-Object-Meta-fulldate: 20231114221320", "X-Object-Meta-pxsdate: 1700000000",
      "X-Object-Meta-policy: daily", "X-Object-Meta-saveas: 2", "X-Object-Meta-sizebytes: 0",
      "X-Object-Meta-status: 33", "X-Object-Meta-sts-image-version: 1",
      "X-Object-Meta-version: 11"},
     "Unused content"},
    {"GetImageProperties",
     [](StoreClient& r, CatalogueFixture& f) {
       // The values read are not looked at here, but a record must be passed, because a null one
       // is refused as invalid.
       ImageProperties p;
       return nimbtest::unpack(r.getProperties("backups", nimbtest::propertyObjectOf("X").c_str(), &p), f.body, f.status);
     },
     "GET", kA + "/backups/X%2FIMAGE%5FPROPERTIES", {kToken}, ""},
    {"GetContainerMetadata",
     [](StoreClient& r, CatalogueFixture& f) {
       ImageProperties p;
       // A null object name addresses the container itself, so the URL stops at "/backups".
       return nimbtest::unpack(r.getProperties("backups", nullptr, &p), f.body, f.status);
     },
     "GET", kA + "/backups", {kToken}, ""},
    {"GetObject",
     [](StoreClient& r, CatalogueFixture& f) {
       // Image and leaf are passed apart and joined with a slash, whereas deleteObject and
       // putObject take the complete object name.
       return nimbtest::unpack(r.getObject("backups", "X", "REFERENCES/Y"), f.body, f.status);
     },
     "GET", kA + "/backups/X%2FREFERENCES%2FY", {kToken}, ""},
    {"GetBlockMap",
     [](StoreClient& r, CatalogueFixture& f) {
       return nimbtest::unpack(r.getObject("backups", "X", nimbtest::kBlockMapFile), f.body, f.status);
     },
     "GET", kA + "/backups/X%2FBLOCK%5FMAP%5FFILE", {kToken}, ""},
    {"DownloadWholeMebibyte",
     [](StoreClient& r, CatalogueFixture& f) {
       // The last byte is offset + length - 1, so 1048576 bytes from 0 end at 1048575.
       return nimbtest::unpack(r.downloadObject("backups", "X", "3", f.buffer.data(), 0, 1048576), f.body, f.status);
     },
     "GET", kA + "/backups/X%2F3", {kToken, "x-im-version: 1.0", "Range: bytes=0-1048575"}, ""},
    {"DownloadOneByte",
     [](StoreClient& r, CatalogueFixture& f) {
       return nimbtest::unpack(r.downloadObject("backups", "X", "3", f.buffer.data(), 5, 1), f.body, f.status);
     },
     "GET", kA + "/backups/X%2F3", {kToken, "x-im-version: 1.0", "Range: bytes=5-5"}, ""},
    {"DownloadFarOffset",
     [](StoreClient& r, CatalogueFixture& f) {
       // The offset lies beyond 4294967295, the largest 32-bit value, so a narrowing anywhere on
       // the way to the Range header would show. The end is 5000000000 + 10 - 1 = 5000000009.
       return nimbtest::unpack(r.downloadObject("backups", "X", "3", f.buffer.data(), 5000000000ULL, 10), f.body, f.status);
     },
     "GET", kA + "/backups/X%2F3",
     {kToken, "x-im-version: 1.0", "Range: bytes=5000000000-5000000009"}, ""},
    {"DeleteObjectNameFirst",
     [](StoreClient& r, CatalogueFixture& f) {
       return nimbtest::unpack(r.deleteObject("backups", "X/3"), f.body, f.status);
     },
     "DELETE", kA + "/backups/X%2F3", {kToken}, ""},
};

void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

class WireTest : public testing::TestWithParam<WireCase> {};

TEST_P(WireTest, SendsMethodUrlHeadersAndBody) {
  const WireCase& c = GetParam();
  CatalogueFixture f;
  LogCapture log;
  // The client gets a pointer to the fixture's server handle, so the fixture has to outlive it;
  // declaring it after the fixture ensures that.
  StoreClient request(&f.session.server);
  ASSERT_EQ(c.send(request, f), 0) << log.all();
  // Stops the test here if the count is wrong, since the checks below read the last request. One
  // request also means that a session with a login does not log in again.
  ASSERT_EQ(f.https.requestCount(), 1u);
  const ReceivedRequest sent = f.https.lastRequest();
  EXPECT_EQ(sent.method, c.method);
  EXPECT_EQ(sent.target, c.target);
  EXPECT_EQ(ownHeaderLines(sent), c.headers);
  EXPECT_EQ(sent.body, c.body);
  EXPECT_TRUE(log.contains("Built header: 'X-Auth-Token: *HIDDEN*'", 3));
  // The masked header line proves that the header was logged; this proves that the token's real
  // value appears nowhere else in the log.
  EXPECT_EQ(log.all().find(kTestToken), std::string::npos);
}

// Both tests of WireTest run over this table, so a new row must hold with a login and also fail
// with kAuth without one.
INSTANTIATE_TEST_SUITE_P(Catalogue, WireTest, testing::ValuesIn(kWireCases),
                         [](const testing::TestParamInfo<WireCase>& info) {
                           // This becomes part of the test's name, so names must be unique within
                           // the table and consist of letters, digits and underscores.
                           return info.param.name;
                         });

// A session whose login failed has no storage URL: the client logs in
// before it builds the request; when that login fails too (here its answer
// names no storage URL), the request is an authorization failure and nothing
// but the login is sent.
TEST_P(WireTest, WithoutALoginIsAnAuthorizationFailure) {
  CatalogueFixture f;
  f.session.server.setLogin("", "");
  // The client needs this URL and the user name to attempt the login by itself. The fixture's
  // handler then answers 200 "ok" without a storage URL header, so the attempt completes but
  // leaves the session without one.
  f.session.server.authUrl = f.https.baseUrl() + "/auth/v1.0";
  f.session.server.userName = "test:tester";
  LogCapture log;
  StoreClient request(&f.session.server);
  EXPECT_EQ(GetParam().send(request, f), kAuth);
  // The single request is the login, as the path below confirms; the table's own request must not
  // follow it.
  ASSERT_EQ(f.https.requestCount(), 1u);
  EXPECT_EQ(f.https.lastRequest().path, "/auth/v1.0");
  EXPECT_TRUE(log.contains("has no storage URL", 4));
  EXPECT_TRUE(log.contains("Authenticating as: test:tester", 3)) << log.all();
}

TEST(CatalogueUrls, EveryUrlBuiltIsLoggedInFull) {
  CatalogueFixture f;
  LogCapture log;
  StoreClient request(&f.session.server);
  ASSERT_EQ(nimbtest::unpack(request.listObjects("backups", "", "", "X/"), f.body, f.status), 0);
  EXPECT_TRUE(log.contains("Nimbulon URL: " + f.accountUrl() + "/backups", 3));
  EXPECT_TRUE(log.contains("Nimbulon URL: " + f.accountUrl() + "/backups?prefix=X%2F&format=xml", 3));
  // Drops the lines of the listing, so the next check can be met just by the reference upload,
  // which has its own wording in the log.
  log.clear();
  ASSERT_EQ(nimbtest::unpack(request.putReference("backups", nimbtest::referenceObjectOf("X", "Y"), "y", 1), f.body, f.status), 0);
  EXPECT_TRUE(log.contains(
      "Nimbulon reference upload URL: " + f.accountUrl() + "/backups/X%2FREFERENCES%2FY", 3));
}

struct RefusalCase {
  const char* name;
  std::function<int(StoreClient&, CatalogueFixture&)> send;
};

// Rows vary one argument and keep the others usable, so that the refusal can be traced to it. Null
// and empty names have rows of their own because they are different inputs to a check.
const RefusalCase kRefusalCases[] = {
    {"ListObjectsEmptyPrefix",
     [](StoreClient& r, CatalogueFixture& f) {
       return nimbtest::unpack(r.listObjects("backups", "", "", ""), f.body, f.status);
     }},
    {"ListContainerEmptyName",
     [](StoreClient& r, CatalogueFixture& f) { return nimbtest::unpack(r.listContainer("", ""), f.body, f.status); }},
    {"ListContainerNullName",
     [](StoreClient& r, CatalogueFixture& f) {
       return nimbtest::unpack(r.listContainer(nullptr, ""), f.body, f.status);
     }},
    {"CreateContainerEmptyName",
     [](StoreClient& r, CatalogueFixture& f) { return nimbtest::unpack(r.createContainer(""), f.body, f.status); }},
    {"DeleteContainerEmptyName",
     [](StoreClient& r, CatalogueFixture& f) { return nimbtest::unpack(r.deleteContainer(""), f.body, f.status); }},
    {"DeleteObjectEmptyName",
     [](StoreClient& r, CatalogueFixture& f) {
       return nimbtest::unpack(r.deleteObject("backups", ""), f.body, f.status);
     }},
    {"DeleteObjectNullContainer",
     [](StoreClient& r, CatalogueFixture& f) {
       return nimbtest::unpack(r.deleteObject(nullptr, "X/1"), f.body, f.status);
     }},
    {"PutObjectEmptyName",
     [](StoreClient& r, CatalogueFixture& f) {
       return nimbtest::unpack(r.putObject("backups", "", "d", 1), f.body, f.status);
     }},
    {"PutReferenceEmptyContainer",
     [](StoreClient& r, CatalogueFixture& f) {
       return nimbtest::unpack(r.putReference("", nimbtest::referenceObjectOf("X", "Y"), "d", 1), f.body, f.status);
     }},
    {"GetPropertiesNoRecord",
     [](StoreClient& r, CatalogueFixture& f) {
       return nimbtest::unpack(r.getProperties("backups", nimbtest::propertyObjectOf("X").c_str(), nullptr), f.body, f.status);
     }},
    {"DownloadZeroLength",
     [](StoreClient& r, CatalogueFixture& f) {
       // An inclusive byte range cannot express zero bytes: the end would come out one below the
       // start.
       return nimbtest::unpack(r.downloadObject("backups", "X", "1", f.buffer.data(), 0, 0), f.body, f.status);
     }},
    {"DownloadNoBuffer",
     [](StoreClient& r, CatalogueFixture& f) {
       return nimbtest::unpack(r.downloadObject("backups", "X", "1", nullptr, 0, 1), f.body, f.status);
     }},
    {"DownloadRangeEndOverflows",
     [](StoreClient& r, CatalogueFixture& f) {
       // The end would be UINT64_MAX + 2 - 1, which wraps round to 0 in 64 bits and lies below the
       // start, so the sum must be checked before a range is built.
       return nimbtest::unpack(r.downloadObject("backups", "X", "1", f.buffer.data(), UINT64_MAX, 2), f.body, f.status);
     }},
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RefusalTest : public testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalTest, RefusesBeforeSendingAnything) {
  CatalogueFixture f;
  StoreClient request(&f.session.server);
  EXPECT_EQ(GetParam().send(request, f), kInvalid);
  // The return code alone would not show that the refusal came first; the empty request list does.
  EXPECT_EQ(f.https.requestCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Catalogue, RefusalTest, testing::ValuesIn(kRefusalCases),
                         [](const testing::TestParamInfo<RefusalCase>& info) {
                           return info.param.name;
                         });

TEST(CatalogueProperties, ContainerMetadataCarriesTheTag) {
  CatalogueFixture f;
  // The object count stands beside the tag as a header the record check does not concern; the
  // answer is a 204, so the metadata must be read without any body.
  f.https.enqueue(HttpReply::answer(204)
                      .header(std::string("X-Container-Meta-") + Nimbulon::kContainerTagName, "1")
                      .header("X-Container-Object-Count", "3"));
  ImageProperties properties;
  StoreClient request(&f.session.server);
  ASSERT_EQ(nimbtest::unpack(request.getProperties("backups", nullptr, &properties), f.body, f.status), 0);
  EXPECT_EQ(f.status, 204);
  EXPECT_EQ(properties.containerTag, "1");
}

TEST(CatalogueProperties, ObjectMetadataFillsTheRecordAndTheBodyArrives) {
  CatalogueFixture f;
  // The names are capitalized here, while putImageProperties sends "X-Object-Meta-sizebytes" in
  // lower case. Reading must accept this spelling, in contrast to the login headers, which count
  // just when spelt exactly.
  f.https.enqueue(HttpReply::answer(200, "Unused content")
                      .header("X-Object-Meta-Sts-Image-Version", "1")
                      .header("X-Object-Meta-Sizebytes", "1048576")
                      .header("X-Object-Meta-Status", "4")
                      .header("X-Object-Meta-Policy", "daily"));
  ImageProperties properties;
  StoreClient request(&f.session.server);
  ASSERT_EQ(nimbtest::unpack(request.getProperties("backups", nimbtest::propertyObjectOf("X").c_str(), &properties), f.body, f.status), 0);
  EXPECT_EQ(f.body, "Unused content");
  EXPECT_EQ(properties.stsImageVersion, 1u);
  EXPECT_EQ(properties.sizeBytes, 1048576u);
  EXPECT_EQ(properties.status, 4u);
  EXPECT_EQ(properties.policy, "daily");
}

TEST(CatalogueBodies, GetObjectLogsTheAnswer) {
  CatalogueFixture f;
  f.https.enqueue(HttpReply::answer(200, "0 0 0 10\n"));
  LogCapture log;
  StoreClient request(&f.session.server);
  ASSERT_EQ(nimbtest::unpack(request.getObject("backups", "X", nimbtest::kBlockMapFile), f.body, f.status), 0);
  EXPECT_EQ(f.body, "0 0 0 10\n");
  // The body is logged as it came, line feed included, so the closing parenthesis stands on the
  // next line of the log.
  EXPECT_TRUE(log.contains("Nimbulon GET Response xml(0 0 0 10\n)", 3));
}

// Keeps the client's verdict (result) apart from the HTTP status, because the two can disagree: a
// short 206 is a failure, while a 404 gives result 0.
struct DownloadCase {
  const char* name;
  HttpReply reply;
  uint64_t length;
  int result;
  int32_t status;
  bool logsShortAnswer;
};

void PrintTo(const DownloadCase& c, std::ostream* os) { *os << c.name; }

class DownloadTest : public testing::TestWithParam<DownloadCase> {};

TEST_P(DownloadTest, AShorterAnswerThanAskedIsAFailure) {
  const DownloadCase& c = GetParam();
  CatalogueFixture f;
  f.https.enqueue(c.reply);
  LogCapture log;
  StoreClient request(&f.session.server);
  EXPECT_EQ(nimbtest::unpack(request.downloadObject("backups", "X", "3", f.buffer.data(), 100, c.length), f.body, f.status),
            c.result);
  EXPECT_EQ(f.status, c.status);
  EXPECT_EQ(f.https.requestCount(), 1u);  // a short answer is not tried again
  // Built from the case's own numbers: ShortPartial sends "012" and expects "returned 3 of 10
  // bytes asked, HTTP code 206".
  const std::string shortLine = "Error: Download of object (/backups/X/3) at offset 100 returned " +
                                std::to_string(c.reply.body.size()) + " of " +
                                std::to_string(c.length) + " bytes asked, HTTP code " +
                                std::to_string(c.status) + " (rv = 2060017)";
  // Compares in both directions, so the cases that are not short also fail if this line is logged.
  EXPECT_EQ(log.contains(shortLine, 4), c.logsShortAnswer) << log.all();
  EXPECT_TRUE(log.contains("Nimbulon download Response xml(", 3));
}

// The length is checked for 206 and 200 answers alike. "Not Found" has 9 bytes, fewer than the 10
// asked, and the empty 416 has none, yet both give result 0: a shortfall counts just when the
// status reports success, and the caller reads the others from the status.
INSTANTIATE_TEST_SUITE_P(
    Catalogue, DownloadTest,
    testing::Values(
        DownloadCase{"ExactPartial", HttpReply::answer(206, "0123456789"), 10, 0, 206, false},
        DownloadCase{"ExactWhole", HttpReply::answer(200, "0123456789"), 10, 0, 200, false},
        DownloadCase{"ShortPartial", HttpReply::answer(206, "012"), 10, kSystem, 206, true},
        DownloadCase{"ShortWhole", HttpReply::answer(200, "0123"), 10, kSystem, 200, true},
        DownloadCase{"EmptyPartial", HttpReply::answer(206), 10, kSystem, 206, true},
        DownloadCase{"NotFoundIsTheCallersToJudge", HttpReply::answer(404, "Not Found"), 10, 0,
                     404, false},
        DownloadCase{"UnsatisfiableRange", HttpReply::answer(416), 10, 0, 416, false}),
    [](const testing::TestParamInfo<DownloadCase>& info) { return info.param.name; });

TEST(CatalogueTokens, EveryRequestReadsTheCurrentLogin) {
  CatalogueFixture f;
  StoreClient request(&f.session.server);
  ASSERT_EQ(nimbtest::unpack(request.deleteContainer("a"), f.body, f.status), 0);
  // Changes the login under a client that has already sent a request. Both the path and the token
  // of the second request must follow, which fails if the client keeps a copy from its
  // construction or its first use.
  f.session.server.setLogin(f.https.baseUrl() + "/v1/AUTH_other", "second-token");
  ASSERT_EQ(nimbtest::unpack(request.deleteContainer("a"), f.body, f.status), 0);
  const auto requests = f.https.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/AUTH_test/a");
  EXPECT_EQ(requests[0].header("X-Auth-Token"), kTestToken);
  EXPECT_EQ(requests[1].target, "/v1/AUTH_other/a");
  EXPECT_EQ(requests[1].header("X-Auth-Token"), "second-token");
}

}  // namespace
