// The identity service's token answers read on their own: the answers of a
// real service (tests/data/keystone, captured from the keystone kind of the
// local store), answers made to lack or mistype each field, hostile ones
// (deep nesting, duplicate keys, invalid UTF-8, numbers out of range, too
// large), the ISO 8601 times of expiry, and the choice of the object store's
// endpoint for a region and interface.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "transport/KeystoneAnswer.h"

namespace {

using Nimbulon::EndpointChoice;
using Nimbulon::KeystoneAnswer;
using Nimbulon::KeystoneEndpoint;
using Nimbulon::parseIsoTime;
using Nimbulon::parseKeystoneAnswer;
using Nimbulon::pickObjectStoreEndpoint;

// Returns the whole file as one string, for the parser to read as the body of an answer. A file
// that cannot be opened fails the test with its path and gives an empty string, so callers go on
// with an empty body.
std::string captured(const std::string& name) {
  const std::string path = std::string(NIMBULON_SOURCE_DIR) + "/tests/data/keystone/" + name;
  // Binary mode keeps the bytes as captured, on platforms too where text mode would translate line
  // ends.
  std::ifstream in(path, std::ios::binary);
  // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot stand in a
  // function that returns a string.
  EXPECT_TRUE(in.good()) << path;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Log lines quote these texts: nothing but printable ASCII may be in them.
bool printable(const std::string& text) {
  // The casts make the range check independent of whether plain char is signed: the byte 0xC3 is
  // compared as 195 and fails the upper bound. Tab, newline and DEL (0x7F) fail too, while an
  // empty text passes.
  for (const char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return false;
  return true;
}

// --- answers of the real service --------------------------------------------

struct CapturedLogin {
  // The name alone; captured() puts the directory in front of it.
  const char* file;
  const char* method;  // what the login used, as the answer's "methods" says
};

// Both kinds of login go through one test body, so their captures must hold the same expiry,
// project and endpoints. A capture taken anew changes the values expected below for both.
class CapturedLoginTest : public ::testing::TestWithParam<CapturedLogin> {};

TEST_P(CapturedLoginTest, ReadsExpiryProjectAndCatalogue) {
  const std::string body = captured(GetParam().file);
  // Checks that the capture is of the login it claims to be, before anything is parsed. The quotes
  // are part of the text searched for, so a longer word that contains "password" does not match.
  // An empty body stops the test here as well.
  ASSERT_NE(body.find(GetParam().method), std::string::npos);
  const KeystoneAnswer answer = parseKeystoneAnswer(body);
  ASSERT_TRUE(answer.ok()) << answer.error;
  EXPECT_EQ(answer.errorCode, 0);
  EXPECT_EQ(answer.token.expiresAtText, "2027-01-04T05:30:11.000000Z");
  // The same instant as the text above, in milliseconds since 1970: 20822 days of 86400 seconds,
  // plus 19811 seconds for 05:30:11, make 1799040611 seconds.
  EXPECT_EQ(answer.token.expiresAtMs, INT64_C(1799040611000));
  EXPECT_EQ(answer.token.projectName, "nimbulon-test");
  EXPECT_EQ(answer.token.projectId, "804b51c4f34f48a3b7f8dd8d4ef79ac0");

  // The identity service's own entry and the store's public and internal ones.
  ASSERT_EQ(answer.token.endpoints.size(), 3u);
  // The list is flat: an endpoint carries the type of the catalogue entry it came from. The index
  // also fixes the order, with the identity entry first.
  EXPECT_EQ(answer.token.endpoints[0].type, "identity");
  EXPECT_EQ(answer.token.endpoints[0].url, "https://localhost:5000/v3/");
  // The storage URL ends in the project's id, so it is built from the id just read; in these
  // captures the public and the internal interface share it.
  const std::string storageUrl = "https://localhost/v1/AUTH_" + answer.token.projectId;
  for (const char* endpointInterface : {"public", "internal"}) {
    const EndpointChoice choice =
        pickObjectStoreEndpoint(answer.token.endpoints, "local-1", endpointInterface);
    ASSERT_TRUE(choice.ok()) << choice.error;
    EXPECT_EQ(choice.url, storageUrl);
  }
  // The region does have object-store endpoints but none for this interface, so the error lists
  // the interfaces that are there instead of denying the region or the store.
  const EndpointChoice admin = pickObjectStoreEndpoint(answer.token.endpoints, "local-1", "admin");
  EXPECT_EQ(admin.error,
            "the catalogue has no \"admin\" object-store endpoint in region \"local-1\" (its "
            "interfaces there: \"internal\", \"public\")");
}

INSTANTIATE_TEST_SUITE_P(
    Keystone, CapturedLoginTest,
    ::testing::Values(CapturedLogin{"password-login.json", "\"password\""},
                      CapturedLogin{"application-credential-login.json",
                                    "\"application_credential\""}));

// A wrong password and a project without a role must give the same code and text, as both captures
// hold the same 401 answer. The file name in each message tells which pass of the loop failed.
TEST(KeystoneAnswer, CapturedRefusalsAreErrorsWithTheirCode) {
  for (const char* file : {"wrong-password.json", "project-without-role.json"}) {
    const KeystoneAnswer answer = parseKeystoneAnswer(captured(file));
    EXPECT_FALSE(answer.ok()) << file;
    EXPECT_EQ(answer.errorCode, 401) << file;
    EXPECT_EQ(answer.error,
              "the identity service refused the login with 401 \"Unauthorized\": \"The request "
              "you have made requires authentication.\"")
        << file;
    // A refusal must leave the token unfilled, not only set the error.
    EXPECT_TRUE(answer.token.projectId.empty()) << file;
  }
}

// --- answers made to fail ----------------------------------------------------

// A whole answer with one part replaced: the token's members are
// EXPIRES, PROJECT and CATALOG (each with its key, or empty to leave it out).
std::string tokenWith(const std::string& expires, const std::string& project,
                      const std::string& catalog) {
  // Joins the parts that are not empty, with a comma before each but the first: without expires
  // the result is {"token":{"project":...,"catalog":...}}. The parts are not checked, so a slot
  // may hold any member, or several with their own commas; the duplicate key, nesting and unknown
  // member cases rely on this.
  std::string members;
  // Pointers, because a braced list of the strings themselves would copy them.
  for (const std::string* part : {&expires, &project, &catalog}) {
    if (part->empty()) continue;
    members += (members.empty() ? "" : ",") + *part;
  }
  return "{\"token\":{" + members + "}}";
}

// These three parts are 42, 35 and 127 bytes long. With two commas and 12 bytes of braces and key
// around them, a whole answer is 218 bytes, and the byte offset expected by TrailingBytes depends
// on that sum. They must also stay above kRefused, whose initialiser reads them: globals of one
// source file are initialised in the order they are defined.
const std::string kExpires = "\"expires_at\":\"2027-01-04T05:30:11.000000Z\"";
const std::string kProject = "\"project\":{\"id\":\"p1\",\"name\":\"proj\"}";
const std::string kCatalog =
    "\"catalog\":[{\"type\":\"object-store\",\"endpoints\":[{\"interface\":\"public\","
    "\"region_id\":\"r1\",\"url\":\"https://store.test/v1/AUTH_p1\"}]}]";

struct Refused {
  // Becomes the last part of the test's name, so it must be unique in the table and made of
  // letters and digits.
  const char* name;
  std::string body;
  const char* error;  // the whole error text expected
};

class RefusedAnswerTest : public ::testing::TestWithParam<Refused> {};

TEST_P(RefusedAnswerTest, NamesWhatIsWrong) {
  const KeystoneAnswer answer = parseKeystoneAnswer(GetParam().body);
  EXPECT_FALSE(answer.ok());
  // The whole text is compared, so the path to the faulty member is tested too: UrlNumber puts the
  // bad url in the second service and expects catalog[1].endpoints[0].
  EXPECT_EQ(answer.error, GetParam().error);
  // Errors can quote parts of the body, and those must arrive escaped: the newline in
  // HostileErrorText's title is expected as the four characters \x0A.
  EXPECT_TRUE(printable(answer.error)) << answer.error;
}

// nested(3) is [[[]]]. With a depth of 200000 the text is 400000 bytes, still below the size
// limit, so that case meets the nesting check and not the size check.
std::string nested(size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Byte offsets count from 0. In TrailingBytes the answer fills bytes 0 to 217, the space is 218
// and the x is 219. CutShort ends just after the catalogue's opening bracket, and byte 100 is the
// end of the text. InvalidUtf8 names the bracket at 17, which cannot follow the lead byte at 16.
// Oversized adds 12 bytes of JSON to a string as long as the limit: 1048576 + 12 = 1048588.
const Refused kRefused[] = {
    {"Empty", "", "the answer has no body"},
    // The byte named is the one at which the text stopped being JSON.
    {"NotJson", "token", "the answer is not a token: not valid JSON at byte 1"},
    {"TrailingBytes", tokenWith(kExpires, kProject, kCatalog) + " x",
     "the answer is not a token: not valid JSON at byte 219"},
    {"CutShort", tokenWith(kExpires, kProject, kCatalog).substr(0, 100),
     "the answer is not a token: not valid JSON at byte 100"},
    {"NotAnObject", "[1,2]", "the answer is not a token: not a JSON object"},
    {"NoToken", "{\"tokens\":{}}", "the answer has no token"},
    {"TokenNotObject", "{\"token\":\"abc\"}", "token is not an object"},
    {"NoExpiry", tokenWith("", kProject, kCatalog), "token.expires_at is missing"},
    {"ExpiryNumber", tokenWith("\"expires_at\":1799040611", kProject, kCatalog),
     "token.expires_at is not a string"},
    {"ExpiryNoZone", tokenWith("\"expires_at\":\"2027-01-04T05:30:11.000000\"", kProject, kCatalog),
     "token.expires_at \"2027-01-04T05:30:11.000000\" is not an ISO 8601 time"},
    {"NoProject", tokenWith(kExpires, "", kCatalog),
     "token.project is missing (the token is not scoped to a project)"},
    {"ProjectList", tokenWith(kExpires, "\"project\":[]", kCatalog), "token.project is not an object"},
    {"ProjectIdNumber", tokenWith(kExpires, "\"project\":{\"id\":7,\"name\":\"proj\"}", kCatalog),
     "token.project.id is not a string"},
    {"ProjectNoName", tokenWith(kExpires, "\"project\":{\"id\":\"p1\"}", kCatalog),
     "token.project.name is missing"},
    {"ProjectIdEmpty", tokenWith(kExpires, "\"project\":{\"id\":\"\",\"name\":\"proj\"}", kCatalog),
     "token.project.id is empty"},
    {"CatalogObject", tokenWith(kExpires, kProject, "\"catalog\":{}"), "token.catalog is not a list"},
    {"ServiceNotObject", tokenWith(kExpires, kProject, "\"catalog\":[3]"),
     "token.catalog[0] is not an object"},
    {"ServiceNoType", tokenWith(kExpires, kProject, "\"catalog\":[{\"endpoints\":[]}]"),
     "token.catalog[0].type is missing"},
    {"ServiceNoEndpoints", tokenWith(kExpires, kProject, "\"catalog\":[{\"type\":\"x\"}]"),
     "token.catalog[0].endpoints is missing"},
    {"EndpointsObject",
     tokenWith(kExpires, kProject, "\"catalog\":[{\"type\":\"x\",\"endpoints\":{}}]"),
     "token.catalog[0].endpoints is not a list"},
    {"UrlNumber",
     tokenWith(kExpires, kProject,
               "\"catalog\":[{\"type\":\"x\",\"endpoints\":[]},{\"type\":\"object-store\","
               "\"endpoints\":[{\"interface\":\"public\",\"url\":5}]}]"),
     "token.catalog[1].endpoints[0].url is not a string"},
    {"NoInterface",
     tokenWith(kExpires, kProject,
               "\"catalog\":[{\"type\":\"object-store\",\"endpoints\":[{\"url\":\"https://a/\"}]}]"),
     "token.catalog[0].endpoints[0].interface is missing"},
    {"RegionNumber",
     tokenWith(kExpires, kProject,
               "\"catalog\":[{\"type\":\"object-store\",\"endpoints\":[{\"interface\":\"public\","
               "\"url\":\"https://a/\",\"region_id\":1}]}]"),
     "token.catalog[0].endpoints[0].region_id is not a string"},
    // Two readers of an answer with a key twice could see two tokens.
    {"DuplicateKeyInToken",
     tokenWith(kExpires, kProject, "\"expires_at\":\"2037-01-04T05:30:11.000000Z\""),
     "the answer is not a token: the key \"expires_at\" twice in one object"},
    {"DuplicateToken", "{\"token\":{},\"token\":{}}",
     "the answer is not a token: the key \"token\" twice in one object"},
    {"DeepNesting", "{\"token\":" + nested(40) + "}",
     "the answer is not a token: nesting deeper than 32 levels"},
    // Far deeper than any stack would take if the parser recursed.
    {"HostileNesting", nested(200000), "the answer is not a token: nesting deeper than 32 levels"},
    {"HugeNumber", "{\"token\":{\"x\":1e999}}",
     "the answer is not a token: a number out of range at byte 18"},
    {"InvalidUtf8", "{\"token\":{\"x\":\"a\xC3(\"}}",
     "the answer is not a token: invalid UTF-8 at byte 17"},
    {"Oversized", "{\"token\":\"" + std::string(Nimbulon::kKeystoneMaxAnswerBytes, 'a') + "\"}",
     "the answer is 1048588 bytes, more than the 1048576 a token answer may have"},
    // A hostile error answer cannot put control characters or a flood into a log line.
    {"HostileErrorText",
     "{\"error\":{\"code\":500,\"title\":\"a\\nb\",\"message\":\"" + std::string(300, 'm') + "\"}}",
     "the identity service refused the login with 500 \"a\\x0Ab\": \"mmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmm"
     "mmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmm...\""},
    {"ErrorWithoutCode", "{\"error\":{\"code\":\"401\"}}", "the identity service refused the login"},
};

INSTANTIATE_TEST_SUITE_P(Keystone, RefusedAnswerTest, ::testing::ValuesIn(kRefused),
                         [](const ::testing::TestParamInfo<Refused>& info) {
                           // Names a case by its row, as in
                           // Keystone/RefusedAnswerTest.NamesWhatIsWrong/NoToken, instead of by
                           // its index, so adding a row does not rename the others.
                           return std::string(info.param.name);
                         });

TEST(KeystoneAnswer, OptionalPartsMayBeAbsent) {
  // No catalogue (a login with ?nocatalog): a token without endpoints.
  KeystoneAnswer answer = parseKeystoneAnswer(tokenWith(kExpires, kProject, ""));
  ASSERT_TRUE(answer.ok()) << answer.error;
  EXPECT_TRUE(answer.token.endpoints.empty());
  // With no object store in the list at all, the error leaves out the region and interface asked
  // for.
  EXPECT_EQ(pickObjectStoreEndpoint(answer.token.endpoints, "r1", "public").error,
            "the catalogue has no object-store endpoint");

  // An endpoint outside every region, and members this reader does not know.
  answer = parseKeystoneAnswer(tokenWith(
      kExpires + ",\"is_domain\":false,\"roles\":[{\"id\":1.5e3}]", kProject,
      "\"catalog\":[{\"type\":\"object-store\",\"id\":\"s\",\"endpoints\":[{\"interface\":"
      "\"public\",\"region_id\":null,\"url\":\"https://a/v1\",\"region\":null}]}]"));
  ASSERT_TRUE(answer.ok()) << answer.error;
  // Stops the test before the indexing below could read past an empty list.
  ASSERT_EQ(answer.token.endpoints.size(), 1u);
  // A null region_id reads as an empty string, unlike the number in RegionNumber, which is
  // refused.
  EXPECT_EQ(answer.token.endpoints[0].regionId, "");
  EXPECT_EQ(answer.token.endpoints[0].type, "object-store");
  // An empty region asks for any region, which is how an endpoint without one is found.
  EXPECT_EQ(pickObjectStoreEndpoint(answer.token.endpoints, "", "public").url, "https://a/v1");
}

TEST(KeystoneAnswer, NestingUpToTheLimitIsRead) {
  // {"token": ...} and the 31 levels below it make 32.
  const std::string body = tokenWith(kExpires, kProject, "\"x\":" + nested(30));
  // The nested lists sit under a key the reader does not use, yet they count towards the depth.
  // DeepNesting is the other side: 40 lists inside the outer object make 41 levels.
  const KeystoneAnswer answer = parseKeystoneAnswer(body);
  EXPECT_TRUE(answer.ok()) << answer.error;
}

// --- times of expiry ---------------------------------------------------------

struct IsoTime {
  const char* text;
  bool valid;
  // Compared only when valid is true; the zeros in the refused rows have no meaning.
  int64_t milliseconds;
};

TEST(KeystoneAnswer, IsoTimes) {
  // An offset is taken off the local time: 06:30:11+01:00 and 00:00:11-05:30 are both 05:30:11
  // UTC. Digits after the third of a fraction are dropped, so .123456789 gives 123 ms, and .5
  // gives 500. A time before 1970 is negative. 2000 is a leap year but 2100 is not. Refused are a
  // time without a zone, a space for the T, an offset without its colon, a sign before the year
  // and a dot without digits.
  const IsoTime cases[] = {
      {"1970-01-01T00:00:00Z", true, 0},
      {"1970-01-01T00:00:00.5Z", true, 500},
      {"1969-12-31T23:59:59.999Z", true, -1},
      {"2027-01-04T05:30:11.000000Z", true, INT64_C(1799040611000)},
      {"2000-02-29T12:00:00.123456789Z", true, INT64_C(951825600123)},
      {"2027-01-04T06:30:11+01:00", true, INT64_C(1799040611000)},
      {"2027-01-04T00:00:11.000-05:30", true, INT64_C(1799040611000)},
      {"", false, 0},
      {"2027-01-04T05:30:11", false, 0},
      {"2027-01-04 05:30:11Z", false, 0},
      {"2027-1-04T05:30:11Z", false, 0},
      {"2027-13-01T00:00:00Z", false, 0},
      {"2027-00-01T00:00:00Z", false, 0},
      {"2100-02-29T00:00:00Z", false, 0},
      {"2027-04-31T00:00:00Z", false, 0},
      {"2027-01-04T24:00:00Z", false, 0},
      {"2027-01-04T05:60:00Z", false, 0},
      {"2027-01-04T05:30:11.Z", false, 0},
      {"2027-01-04T05:30:11Zjunk", false, 0},
      {"2027-01-04T05:30:11+0100", false, 0},
      {"+2027-01-04T05:30:11Z", false, 0},
  };
  for (const IsoTime& c : cases) {
    // No valid row expects 42, so a parser that returned true without storing a result would fail,
    // even for the 1970 row that expects 0.
    int64_t milliseconds = 42;
    EXPECT_EQ(parseIsoTime(c.text, milliseconds), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(milliseconds, c.milliseconds) << c.text;
    }
  }
}

// --- choosing the object store's endpoint -------------------------------------

struct Pick {
  const char* name;
  std::vector<KeystoneEndpoint> endpoints;
  // Empty for any region.
  const char* region;
  const char* endpointInterface;
  const char* url;    // the endpoint chosen, or nullptr
  // Needed in a row whose url is nullptr, since the loop then compares it with a string.
  const char* error;  // the error text when none is
};

const KeystoneEndpoint kPublicR1{"object-store", "r1", "public", "https://store.test/v1/AUTH_p"};
const KeystoneEndpoint kInternalR1{"object-store", "r1", "internal", "https://10.0.0.5/v1/AUTH_p"};
const KeystoneEndpoint kPublicR2{"object-store", "r2", "public", "https://r2.store.test/v1/AUTH_p"};
// Shares its region and interface with kPublicR1, so only its type keeps it from being chosen.
const KeystoneEndpoint kIdentity{"identity", "r1", "public", "https://id.test/v3"};

TEST(KeystoneAnswer, PicksTheObjectStoreEndpoint) {
  // The error tells which condition left nothing: the type, then the region, then the interface.
  // Region r3 has no endpoint, so the regions are listed; r2 has only a public one, so asking for
  // internal lists its interfaces. Endpoints with the same URL count as one, and only different
  // URLs are an ambiguity. These are listed sorted, not in the catalogue's order: other.test comes
  // before store.test though it is given second. A URL that is refused is quoted with its bytes
  // escaped, as \xC3\xB6.
  const Pick cases[] = {
      {"one match", {kIdentity, kPublicR1, kInternalR1, kPublicR2}, "r1", "public",
       "https://store.test/v1/AUTH_p", nullptr},
      {"internal", {kIdentity, kPublicR1, kInternalR1, kPublicR2}, "r1", "internal",
       "https://10.0.0.5/v1/AUTH_p", nullptr},
      // The store may live on another host than the identity service; its URL is taken as given.
      {"another host", {kIdentity, kPublicR2}, "r2", "public", "https://r2.store.test/v1/AUTH_p",
       nullptr},
      {"any region, one", {kIdentity, kPublicR1, kInternalR1}, "", "public",
       "https://store.test/v1/AUTH_p", nullptr},
      {"same URL twice", {kPublicR1, kPublicR1}, "r1", "public", "https://store.test/v1/AUTH_p",
       nullptr},
      {"no object store", {kIdentity}, "r1", "public", nullptr,
       "the catalogue has no object-store endpoint"},
      {"nothing", {}, "r1", "public", nullptr, "the catalogue has no object-store endpoint"},
      {"not in region", {kIdentity, kPublicR1, kPublicR2}, "r3", "public", nullptr,
       "the catalogue has no object-store endpoint in region \"r3\" (its regions: \"r1\", \"r2\")"},
      {"not for interface", {kPublicR1, kInternalR1, kPublicR2}, "r2", "internal", nullptr,
       "the catalogue has no \"internal\" object-store endpoint in region \"r2\" (its interfaces "
       "there: \"public\")"},
      {"several in a region",
       {kPublicR1, {"object-store", "r1", "public", "https://other.test/v1/AUTH_p"}}, "r1", "public",
       nullptr,
       "the catalogue has 2 different \"public\" object-store endpoints in region \"r1\": "
       "\"https://other.test/v1/AUTH_p\", \"https://store.test/v1/AUTH_p\""},
      {"several in any region", {kPublicR1, kPublicR2}, "", "public", nullptr,
       "the catalogue has 2 different \"public\" object-store endpoints in any region: "
       "\"https://r2.store.test/v1/AUTH_p\", \"https://store.test/v1/AUTH_p\""},
      {"not http", {{"object-store", "r1", "public", "ftp://store.test/v1"}}, "r1", "public", nullptr,
       "the catalogue's \"public\" object-store endpoint in region \"r1\" is not an http(s) URL: "
       "\"ftp://store.test/v1\""},
      {"no host", {{"object-store", "r1", "public", "https:///v1"}}, "r1", "public", nullptr,
       "the catalogue's \"public\" object-store endpoint in region \"r1\" is not an http(s) URL: "
       "\"https:///v1\""},
      {"not ASCII", {{"object-store", "r1", "public", "https://st\xC3\xB6re.test/v1"}}, "r1",
       "public", nullptr,
       "the catalogue's \"public\" object-store endpoint in region \"r1\" is not an http(s) URL: "
       "\"https://st\\xC3\\xB6re.test/v1\""},
      {"control character", {{"object-store", "r1", "public", "https://a/v1\r\nX: y"}}, "r1",
       "public", nullptr,
       "the catalogue's \"public\" object-store endpoint in region \"r1\" is not an http(s) URL: "
       "\"https://a/v1\\x0D\\x0AX: y\""},
  };
  for (const Pick& c : cases) {
    const EndpointChoice choice = pickObjectStoreEndpoint(c.endpoints, c.region, c.endpointInterface);
    // The branch also keeps nullptr out of the comparisons, as comparing a std::string with a null
    // pointer is undefined.
    if (c.url != nullptr) {
      EXPECT_TRUE(choice.ok()) << c.name << ": " << choice.error;
      EXPECT_EQ(choice.url, c.url) << c.name;
    } else {
      EXPECT_FALSE(choice.ok()) << c.name;
      // A URL that was found but refused, such as the ftp one, may appear in the error text but
      // not in url.
      EXPECT_TRUE(choice.url.empty()) << c.name;
      EXPECT_EQ(choice.error, c.error) << c.name;
    }
  }
}

}  // namespace
