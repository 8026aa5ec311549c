// The store's login lines as the tests hand them to a plug-in: merged into a
// configuration text (HostLoader, with-store.sh's twin in shell) and set on a
// handle built directly (StoreLogin.h). Both must give the settings that the
// plug-in itself reads from the merged file, or a test would log in
// differently from a real session.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/ConfigFile.h"
#include "records/ConfigKeys.h"
#include "records/Settings.h"
#include "tests/support/StoreEnv.h"
#include "tests/support/StoreLogin.h"

namespace {

using Nimbulon::Common::ConfigFile;

const char kLines[] =
    "AUTH_VERSION=3\nAUTH_USER_DOMAIN=Default\nAUTH_PROJECT_NAME=nimbulon-test\n"
    "AUTH_PROJECT_DOMAIN=Default\nCATALOG_REGION=local-1\nENDPOINT_INTERFACE=PUBLIC";
const char kMerged[] =
    "AUTH_VERSION=3\nAUTH_USER_DOMAIN=Default\nAUTH_PROJECT_NAME=nimbulon-test\n"
    "AUTH_PROJECT_DOMAIN=Default\nCATALOG_REGION=local-1\nENDPOINT_INTERFACE=PUBLIC\n";

struct MergeCase {
  const char* label;
  const char* authConfig;
  std::string text;
  std::string merged;
};

void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.label; }

class StoreLoginMerge : public testing::TestWithParam<MergeCase> {};

TEST_P(StoreLoginMerge, PutsTheLinesInTheSectionOrLeavesTheTextAlone) {
  const MergeCase& c = GetParam();
  nimbtest::StoreEnv env;
  env.kind = "keystone";
  env.authConfig = c.authConfig;
  EXPECT_EQ(env.withAuthConfig(c.text), c.merged);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, StoreLoginMerge,
    testing::Values(
        MergeCase{"NoLinesLeaveTheText", "", "[NIMB]\nREGION=UK\n", "[NIMB]\nREGION=UK\n"},
        MergeCase{"AfterTheHeader", kLines, "[NIMB]\nREGION=UK\n",
                  std::string("[NIMB]\n") + kMerged + "REGION=UK\n"},
        MergeCase{"AfterCommentsAndAHeaderOfCrLf", kLines,
                  "# [NIMB] in a comment\r\n[NIMB]\r\nCURL_TIMEOUT=800\r\n",
                  std::string("# [NIMB] in a comment\r\n[NIMB]\r\n") + kMerged +
                      "CURL_TIMEOUT=800\r\n"},
        MergeCase{"AHeaderWithoutLineEnd", kLines, "[NIMB]", std::string("[NIMB]\n") + kMerged},
        MergeCase{"ATextWithoutHeaderGetsOne", kLines, "", std::string("[NIMB]\n") + kMerged},
        MergeCase{"ATextThatChoosesItsVersionStaysAsItIs", kLines,
                  "[NIMB]\n AUTH_VERSION = 1\nREGION=UK\n", "[NIMB]\n AUTH_VERSION = 1\nREGION=UK\n"},
        MergeCase{"ACommentedChoiceIsNoChoice", kLines, "[NIMB]\n#AUTH_VERSION=1\n",
                  std::string("[NIMB]\n") + kMerged + "#AUTH_VERSION=1\n"},
        MergeCase{"AKeyThatOnlyStartsLikeItIsNoChoice", kLines, "[NIMB]\nAUTH_VERSIONS=1\n",
                  std::string("[NIMB]\n") + kMerged + "AUTH_VERSIONS=1\n"}),
    [](const testing::TestParamInfo<MergeCase>& info) { return info.param.label; });

// The merged file, read as the plug-in reads it, holds the version-3 login
// and the text's own keys; a handle given the lines by applyStoreLogin holds
// the same settings.
TEST(StoreLogin, TheMergedFileAndTheDirectHandleReadAlike) {
  nimbtest::StoreEnv env;
  env.kind = "keystone";
  env.authConfig = kLines;
  const std::string text = env.withAuthConfig("[NIMB]\nCURL_TIMEOUT=321\n");
  ConfigFile config("/nonexistent/", Nimbulon::kConfigFileBase, Nimbulon::kConfigSection, nullptr,
                    Nimbulon::kConfigKeys);
  ASSERT_EQ(config.readText(text.data(), text.size()), 0) << text;
  const Nimbulon::Settings read = Nimbulon::readSettings(config).settings;
  EXPECT_EQ(read.authVersion, 3u);
  EXPECT_EQ(read.authProjectName, "nimbulon-test");
  EXPECT_EQ(read.catalogRegion, "local-1");
  EXPECT_EQ(read.transferTimeout, 321u);

  Nimbulon::Settings direct;
  direct.transferTimeout = 321;
  nimbtest::applyStoreLogin(direct, env);
  EXPECT_TRUE(direct == read) << "the handle's login differs from the file's";
}

}  // namespace
