// The reasons stores give for a refusal: the code word in each body form a
// store answers with, and the words an administrator reads in the log.
#include <string>

#include <gtest/gtest.h>

#include "tests/cloud/CloudRoles.h"
#include "cloud/StoreRefusal.h"
#include "records/Codes.h"
#include "tests/support/Capture.h"
#include "tests/support/StoreEnv.h"
#include "tests/cloud/CloudTestSupport.h"

namespace {

using Nimbulon::Codes::kInvalid;

namespace StoreRefusal = Nimbulon::StoreRefusal;

struct BodyRow {
  const char* label;
  std::string body;
  std::string codeWord;
};

// Bodies as the stores send them (the XML one is a gateway's answer to a
// container PUT, cut to its fields), and bodies that name no code word.
const BodyRow kBodies[] = {
    {"PlainText", "InvalidBucketName", "InvalidBucketName"},
    {"PlainTextWithLineEnd", "TooManyBuckets\r\n", "TooManyBuckets"},
    {"Xml",
     "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>TooManyBuckets</Code><Message>"
     "</Message><BucketName>abcd</BucketName></Error>",
     "TooManyBuckets"},
    {"Json", "{\"Code\": \"InvalidBucketName\", \"Message\": \"\"}", "InvalidBucketName"},
    {"HtmlPage", "<html><h1>Bad Request</h1><p>The server could not comply</p></html>", ""},
    {"Sentence", "Bad Request", ""},
    {"Empty", "", ""},
    {"XmlCodeOfMarkup", "<Error><Code><script></Code></Error>", ""},
    {"JsonWithoutColon", "{\"Code\" \"X\"}", ""},
    {"TooLongToBeAWord", std::string(65, 'A'), ""},
    {"XmlCodeCutShort", "<Error><Code>TooMany", "TooMany"},
};

class CodeWordOf : public ::testing::TestWithParam<BodyRow> {};

TEST_P(CodeWordOf, TheBodyFormsOfTheStores) {
  EXPECT_EQ(StoreRefusal::codeWord(GetParam().body), GetParam().codeWord);
}

INSTANTIATE_TEST_SUITE_P(Bodies, CodeWordOf, ::testing::ValuesIn(kBodies),
                         [](const ::testing::TestParamInfo<BodyRow>& info) {
                           return std::string(info.param.label);
                         });

TEST(StoreRefusalExplain, KnownWordsOfRefusalsOnly) {
  EXPECT_NE(StoreRefusal::explain(400, "InvalidBucketName").find("3 to 255 characters"),
            std::string::npos);
  EXPECT_NE(StoreRefusal::explain(400, "TooManyBuckets").find("as many containers"),
            std::string::npos);
  EXPECT_EQ(StoreRefusal::explain(400, "SomethingElse"), "");
  EXPECT_EQ(StoreRefusal::explain(200, "TooManyBuckets"), "");  // not a refusal
  EXPECT_EQ(StoreRefusal::explain(503, "TooManyBuckets"), "");
}

// A store that limits container names refuses a two-character one; the log
// says why, and the call fails with the invalid-argument code.
TEST(StoreRefusalOnTheStore, AShortContainerNameIsRefusedWithTheReason) {
  NIMB_REQUIRE_STORE();
  if (!nimbtest::StoreEnv::get()->isGateway())
    GTEST_SKIP() << "this store accepts container names of any length";
  const nimbtest::StoreEnv* env = nimbtest::StoreEnv::get();
  cloudtest::startProcessLibraries();
  auto server = cloudtest::makeServer({env->authUrl, env->caFile, env->user, env->key});
  nimbtest::CloudRoles api(server.get());
  ASSERT_EQ(api.containers.checkCredential(), 0);
  nimbtest::LogCapture log;
  EXPECT_EQ(api.containers.createLsu("ab"), kInvalid);
  EXPECT_TRUE(log.contains("names must be 3 to 255 characters on this store", 4)) << log.all();
}

}  // namespace
