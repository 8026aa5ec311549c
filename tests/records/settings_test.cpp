// The typed settings: each key's default, a value at the edge of its range
// and one past it read from a configuration text, the value written back
// into the configuration text, container names, and the process log's
// settings with their environment variables.
#include <stdlib.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/ConfigFile.h"
#include "common/Log.h"
#include "records/ConfigKeys.h"
#include "records/Settings.h"
#include "tests/support/Capture.h"

namespace {

using Nimbulon::Settings;
using Nimbulon::Common::ConfigFile;
using Nimbulon::Common::LogLevel;

// The code readText returns for a value that its key does not allow. The same number is expected
// in the logged error line as "(rv = 2060022)".
constexpr int kRefused = 2060022;

// A configuration that holds just the key table's defaults: no file is read, and no log is given.
// The tests fill it through readText, setVarValStr or writeSettings.
std::unique_ptr<ConfigFile> freshConfig() {
  return std::make_unique<ConfigFile>("/nonexistent/", Nimbulon::kConfigFileBase,
                                      Nimbulon::kConfigSection, nullptr, Nimbulon::kConfigKeys);
}

// The defaults exist twice, in the members of Settings and in the key table. Reading an untouched
// configuration must give the same settings as a default-constructed struct, so changing one
// without the other fails here.
TEST(Settings, TheStructStartsAtTheDefaultsOfTheKeyTable) {
  const Nimbulon::SettingsRead read = Nimbulon::readSettings(*freshConfig());
  EXPECT_TRUE(read.settings == Settings()) << "a member's default differs from its key's";
  EXPECT_TRUE(read.ignoredContainers.empty());
}

// One row for a value of one key. A refused row has the code kRefused and leaves holds and shown
// null, since the test returns before it uses them.
struct KeyCase {
  const char* name;
  const char* key;
  const char* value;  // as the file gives it
  int code;           // of the read
  // For an accepted value: what the member holds, and the key's value in the
  // configuration text written from the settings.
  std::function<bool(const Settings&)> holds;
  // The text may differ from the value given: "0x100000" is shown as "1048576", and "socks5" as
  // "SOCKS5".
  const char* shown;
};

// GoogleTest finds this overload by argument lookup and prints the row's name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class SettingsKey : public testing::TestWithParam<KeyCase> {};

// Runs a value through the whole circle: text to configuration, configuration to Settings,
// Settings to a second configuration, and that one's text through a third configuration back to
// equal Settings.
TEST_P(SettingsKey, ReadsTheFilesValueIntoItsMemberAndShowsItInTheText) {
  const KeyCase& c = GetParam();
  // Unlike freshConfig, this configuration gets a log, because the refused rows check the error
  // line it writes.
  Nimbulon::Common::Log fileLog("nimbulon: ");
  ConfigFile config("/nonexistent/", Nimbulon::kConfigFileBase, Nimbulon::kConfigSection,
                    &fileLog, Nimbulon::kConfigKeys);
  nimbtest::LogCapture log;
  // The smallest text that sets the key: the section header and one line. For the first row it is
  // "[NIMB]", then "REGION=UK".
  const std::string text = std::string("[NIMB]\n") + c.key + "=" + c.value + "\n";
  ASSERT_EQ(config.readText(text.data(), text.size()), c.code) << config.getLastErrorString();
  if (c.code != 0) {
    // One error line names the key, the value and what the key allows.
    const std::string line = std::string("Error: Invalid value \"") + c.value + "\" for " + c.key;
    // Exactly one error line must name the key and the value, so reporting the same refusal twice
    // fails as well.
    EXPECT_EQ(log.count(line, Nimbulon::Common::SEV_ERROR), 1u) << log.all();
    EXPECT_TRUE(log.contains("; allowed: ")) << log.all();
    EXPECT_TRUE(log.contains("(rv = 2060022)")) << log.all();
    // The refused rows must stop here: calling their empty holds would throw
    // std::bad_function_call.
    return;
  }
  const Settings settings = Nimbulon::readSettings(config).settings;
  // For the USE_SSL rows this predicate returns true whatever the settings are; what they check is
  // the text "true" below.
  EXPECT_TRUE(c.holds(settings));
  // A second configuration is used so that the text compared comes from writeSettings and not from
  // the line read above.
  auto shown = freshConfig();
  Nimbulon::writeSettings(settings, *shown);
  // Compares the key's value after the trip through the typed member. A number given in
  // hexadecimal comes back in decimal, while a region given as "uk" keeps its case.
  EXPECT_EQ(shown->getVarValStr(c.key), c.shown);
  // The text written from the settings reads back as the same settings.
  const std::string written = shown->fileText();
  // The third configuration starts from the defaults again, so whatever it ends up with beyond
  // them comes from the written text. "socks5", for example, becomes 4, is written as "SOCKS5" and
  // must read back as 4.
  auto reread = freshConfig();
  ASSERT_EQ(reread->readText(written.data(), written.size()), 0) << written;
  EXPECT_TRUE(Nimbulon::readSettings(*reread).settings == settings) << written;
}

INSTANTIATE_TEST_SUITE_P(
    EachKey, SettingsKey,
    testing::Values(
        KeyCase{"RegionUk", "REGION", "UK", 0, [](const Settings& s) { return s.region == "UK"; },
                "UK"},
        KeyCase{"RegionAsWritten", "REGION", "uk", 0,
                [](const Settings& s) { return s.region == "uk"; }, "uk"},
        KeyCase{"RegionUnknown", "REGION", "EU", kRefused, nullptr, nullptr},
        // Every session uses TLS: a file's "false" is taken but shown as true.
        KeyCase{"UseSslOff", "USE_SSL", "false", 0, [](const Settings&) { return true; }, "true"},
        KeyCase{"UseSslRwOff", "USE_SSL_RW", "no", 0, [](const Settings&) { return true; },
                "true"},
        KeyCase{"UseSslNotABool", "USE_SSL", "maybe", kRefused, nullptr, nullptr},
        KeyCase{"WriteBufferNumHighest", "WRITE_BUFFER_NUM", "16", 0,
                [](const Settings& s) { return s.writeBufferNum == 16; }, "16"},
        KeyCase{"WriteBufferNumTooHigh", "WRITE_BUFFER_NUM", "17", kRefused, nullptr, nullptr},
        KeyCase{"WriteBufferNumZero", "WRITE_BUFFER_NUM", "0", kRefused, nullptr, nullptr},
        KeyCase{"WriteBufferSizeSmallest", "WRITE_BUFFER_SIZE", "0x100000", 0,
                [](const Settings& s) { return s.writeBufferSize == 0x100000; }, "1048576"},
        KeyCase{"WriteBufferSizeTooSmall", "WRITE_BUFFER_SIZE", "1048575", kRefused, nullptr,
                nullptr},
        KeyCase{"WriteBufferSizeLargest", "WRITE_BUFFER_SIZE", "1073741824", 0,
                [](const Settings& s) { return s.writeBufferSize == 1073741824u; }, "1073741824"},
        KeyCase{"WriteBufferSizeTooLarge", "WRITE_BUFFER_SIZE", "1073741825", kRefused, nullptr,
                nullptr},
        KeyCase{"ReadBufferSizeNone", "READ_BUFFER_SIZE", "0", 0,
                [](const Settings& s) { return s.readBufferSize == 0; }, "0"},
        KeyCase{"ReadBufferSizeSmallest", "READ_BUFFER_SIZE", "524288", 0,
                [](const Settings& s) { return s.readBufferSize == 524288; }, "524288"},
        KeyCase{"ReadBufferSizeTooSmall", "READ_BUFFER_SIZE", "524287", kRefused, nullptr,
                nullptr},
        KeyCase{"ReadBufferNumHighest", "READ_BUFFER_NUM", "16", 0,
                [](const Settings& s) { return s.readBufferNum == 16; }, "16"},
        KeyCase{"ReadBufferNumTooHigh", "READ_BUFFER_NUM", "17", kRefused, nullptr, nullptr},
        KeyCase{"LogCurlOn", "LOG_CURL", "yes", 0, [](const Settings& s) { return s.logCurl; },
                "true"},
        KeyCase{"ProxyTypeAsItsNumber", "PROXY_TYPE", "socks5", 0,
                [](const Settings& s) { return s.proxyType == 4; }, "SOCKS5"},
        KeyCase{"ProxyTypeDefaultIsNone", "PROXY_TYPE", "<your_proxy_type>", 0,
                [](const Settings& s) { return s.proxyType == 0; }, "NONE"},
        KeyCase{"ProxyTypeUnknown", "PROXY_TYPE", "FTP", kRefused, nullptr, nullptr},
        KeyCase{"ProxyIpAddress", "PROXY_IP", "10.0.0.7", 0,
                [](const Settings& s) { return s.proxyIp == "10.0.0.7"; }, "10.0.0.7"},
        KeyCase{"ProxyIpNoAddress", "PROXY_IP", "not an address", kRefused, nullptr, nullptr},
        KeyCase{"ProxyPortHighest", "PROXY_PORT", "65535", 0,
                [](const Settings& s) { return s.proxyPort == 65535; }, "65535"},
        KeyCase{"ProxyPortTooHigh", "PROXY_PORT", "65536", kRefused, nullptr, nullptr},
        KeyCase{"ProxyPortZero", "PROXY_PORT", "0", kRefused, nullptr, nullptr},
        KeyCase{"ConnectTimeoutLowest", "CURL_CONNECT_TIMEOUT", "1", 0,
                [](const Settings& s) { return s.connectTimeout == 1; }, "1"},
        KeyCase{"ConnectTimeoutZero", "CURL_CONNECT_TIMEOUT", "0", kRefused, nullptr, nullptr},
        KeyCase{"TimeoutHighest", "CURL_TIMEOUT", "10000", 0,
                [](const Settings& s) { return s.transferTimeout == 10000; }, "10000"},
        KeyCase{"TimeoutTooHigh", "CURL_TIMEOUT", "10001", kRefused, nullptr, nullptr},
        KeyCase{"IpProtocolAsWritten", "CURL_IPPROTO", "ipv6", 0,
                [](const Settings& s) { return s.ipProtocol == "ipv6"; }, "ipv6"},
        KeyCase{"IpProtocolUnknown", "CURL_IPPROTO", "IPV5", kRefused, nullptr, nullptr},
        KeyCase{"LogLevelError", "LOG_LEVEL", "ERROR", 0,
                [](const Settings& s) { return s.logLevel == "ERROR"; }, "ERROR"},
        KeyCase{"LogLevelUnknown", "LOG_LEVEL", "DEBUG", kRefused, nullptr, nullptr},
        KeyCase{"LogMaxSizeSmallest", "LOG_MAX_SIZE", "65536", 0,
                [](const Settings& s) { return s.logMaxSize == 65536; }, "65536"},
        KeyCase{"LogMaxSizeTooSmall", "LOG_MAX_SIZE", "65535", kRefused, nullptr, nullptr},
        KeyCase{"LogMaxSizeLargest", "LOG_MAX_SIZE", "1099511627776", 0,
                [](const Settings& s) { return s.logMaxSize == 1099511627776ULL; },
                "1099511627776"},
        KeyCase{"LogMaxFilesHighest", "LOG_MAX_FILES", "99", 0,
                [](const Settings& s) { return s.logMaxFiles == 99; }, "99"},
        KeyCase{"LogMaxFilesTooHigh", "LOG_MAX_FILES", "100", kRefused, nullptr, nullptr},
        KeyCase{"AuthVersionThree", "AUTH_VERSION", "3", 0,
                [](const Settings& s) { return s.authVersion == 3; }, "3"},
        KeyCase{"AuthVersionTwo", "AUTH_VERSION", "2", kRefused, nullptr, nullptr},
        KeyCase{"AuthVersionFour", "AUTH_VERSION", "4", kRefused, nullptr, nullptr},
        KeyCase{"UserDomain", "AUTH_USER_DOMAIN", "backup", 0,
                [](const Settings& s) { return s.authUserDomain == "backup"; }, "backup"},
        KeyCase{"UserDomainEmpty", "AUTH_USER_DOMAIN", "", kRefused, nullptr, nullptr},
        KeyCase{"ProjectName", "AUTH_PROJECT_NAME", "images", 0,
                [](const Settings& s) { return s.authProjectName == "images"; }, "images"},
        KeyCase{"ProjectDomainEmpty", "AUTH_PROJECT_DOMAIN", "", kRefused, nullptr, nullptr},
        KeyCase{"ProjectId", "AUTH_PROJECT_ID", "0c4e939acacf4376bdcd1129f1a054ad", 0,
                [](const Settings& s) {
                  return s.authProjectId == "0c4e939acacf4376bdcd1129f1a054ad";
                },
                "0c4e939acacf4376bdcd1129f1a054ad"},
        KeyCase{"MethodApplicationCredential", "AUTH_METHOD", "application_credential", 0,
                [](const Settings& s) { return s.authMethod == "application_credential"; },
                "application_credential"},
        KeyCase{"MethodToken", "AUTH_METHOD", "TOKEN", kRefused, nullptr, nullptr},
        KeyCase{"CatalogRegion", "CATALOG_REGION", "RegionTwo", 0,
                [](const Settings& s) { return s.catalogRegion == "RegionTwo"; }, "RegionTwo"},
        KeyCase{"InterfaceInternal", "ENDPOINT_INTERFACE", "internal", 0,
                [](const Settings& s) { return s.endpointInterface == "internal"; }, "internal"},
        KeyCase{"InterfaceUnknown", "ENDPOINT_INTERFACE", "private", kRefused, nullptr,
                nullptr}),
    [](const testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

TEST(Settings, EveryKeyOfTheTableHasItsOwnMember) {
  // A value of each key other than its default changes the settings, and
  // no other key's value: a row bound to another key's member shows here.
  struct Changed {
    // Each value must be allowed for its key and differ from the default, or the test fails. A new
    // key in the table needs a row here, or the count at the end fails.
    const char* key;
    const char* value;
  } changes[] = {{"REGION", "UK"},           {"WRITE_BUFFER_NUM", "3"},
                 {"WRITE_BUFFER_SIZE", "2097152"}, {"READ_BUFFER_SIZE", "1048576"},
                 {"READ_BUFFER_NUM", "4"},   {"LOG_CURL", "true"},
                 {"PROXY_TYPE", "HTTP"},     {"PROXY_IP", "127.0.0.9"},
                 {"PROXY_PORT", "3128"},     {"CURL_CONNECT_TIMEOUT", "12"},
                 {"CURL_TIMEOUT", "34"},     {"CURL_IPPROTO", "ANY"},
                 {"LOG_LEVEL", "WARNING"},   {"LOG_MAX_SIZE", "1000000"},
                 {"LOG_MAX_FILES", "7"},     {"AUTH_VERSION", "3"},
                 {"AUTH_USER_DOMAIN", "users"}, {"AUTH_PROJECT_NAME", "images"},
                 {"AUTH_PROJECT_DOMAIN", "projects"}, {"AUTH_PROJECT_ID", "abc123"},
                 {"AUTH_METHOD", "APPLICATION_CREDENTIAL"}, {"CATALOG_REGION", "RegionTwo"},
                 {"ENDPOINT_INTERFACE", "ADMIN"}};
  // Holds the settings made by the earlier rows, so each new one is compared with all of them.
  std::vector<Settings> seen;
  for (const Changed& c : changes) {
    SCOPED_TRACE(c.key);
    // A new configuration for each row, so that just one key differs from the defaults when the
    // settings are read.
    auto config = freshConfig();
    ASSERT_EQ(config->setVarValStr(c.key, c.value, true), 0);
    const Settings settings = Nimbulon::readSettings(*config).settings;
    // Equality with the defaults would mean that the key's value does not reach any member that
    // the comparison looks at.
    EXPECT_FALSE(settings == Settings());
    // Two keys that led to the same settings would show up here, whichever of them comes first in
    // the list.
    for (const Settings& other : seen) EXPECT_FALSE(settings == other);
    seen.push_back(settings);
  }
  size_t keys = 0;
  // The table has no stored length; it ends at an entry named END_OF_LIST, which is not counted.
  for (const auto* k = Nimbulon::kConfigKeys; std::string(k->name) != "END_OF_LIST"; ++k) ++keys;
  // All keys but USE_SSL and USE_SSL_RW, which every session holds at true.
  EXPECT_EQ(keys, sizeof(changes) / sizeof(changes[0]) + 2);
}

// The key may be repeated, one name to a line. Names that are too short or hold a colon are sorted
// out by readSettings, which returns them in a list of their own.
TEST(Settings, ContainerNamesThatBreakTheRuleAreLeftOutAndNamed) {
  auto config = freshConfig();
  const std::string text =
      "[NIMB]\nNIMB_CONTAINER_NAME=first-one\nNIMB_CONTAINER_NAME=ab\n"
      "NIMB_CONTAINER_NAME=with:colon\nNIMB_CONTAINER_NAME=second\n";
  // A name that breaks the rule does not make the read fail, unlike a bad value of the keys tested
  // above: the code is still 0.
  ASSERT_EQ(config->readText(text.data(), text.size()), 0);
  const Nimbulon::SettingsRead read = Nimbulon::readSettings(*config);
  // Both lists keep the order of the file, although accepted and ignored names alternate with each
  // other there.
  EXPECT_EQ(read.settings.containers, (std::vector<std::string>{"first-one", "second"}));
  EXPECT_EQ(read.ignoredContainers, (std::vector<std::string>{"ab", "with:colon"}));
  // The configuration text leaves them to the caller.
  auto shown = freshConfig();
  // The settings hold two accepted names at this point, so an empty list afterwards shows that
  // writeSettings passed them over.
  Nimbulon::writeSettings(read.settings, *shown);
  EXPECT_TRUE(shown->userLsus().empty());
}

// Clears the log variables for one case, lets it set them, and puts back
// what the test process had.
class LogVariables {
 public:
  // Saves and clears the three variables, so that values from the environment the tests were
  // started in cannot change a case's result.
  LogVariables() {
    for (size_t i = 0; i < kCount; ++i) {
      const char* old = getenv(kNames[i]);
      had_[i] = old != nullptr;
      // The copy must be made before the unsetenv below, which may invalidate the pointer that
      // getenv returned.
      if (had_[i]) old_[i] = old;
      unsetenv(kNames[i]);
    }
  }
  // Also undoes whatever set() did, since it goes by the values saved at construction: a variable
  // that was absent then is removed, even if the case has set it.
  ~LogVariables() {
    for (size_t i = 0; i < kCount; ++i) {
      if (had_[i])
        setenv(kNames[i], old_[i].c_str(), 1);
      else
        unsetenv(kNames[i]);
    }
  }
  // Meant for the names in kNames: a variable outside that list would not be put back by the
  // destructor.
  void set(const char* name, const char* value) { setenv(name, value, 1); }

 private:
  // Must match the number of names below. had_ and old_ use the same index as kNames.
  static constexpr size_t kCount = 3;
  static constexpr const char* kNames[kCount] = {"NIMBULON_LOG_LEVEL", "NIMBULON_LOG_MAX_SIZE",
                                                 "NIMBULON_LOG_MAX_FILES"};
  // Tells a variable that was set to the empty string from one that was not set, which old_ alone
  // cannot do.
  bool had_[kCount] = {};
  std::string old_[kCount];
};

// For each variable on its own, an accepted value replaces the session's setting, an empty or
// missing one leaves it alone without a word, and a refused one leaves it alone with a warning.
TEST(Settings, TheProcessLogTakesAnAcceptedVariableInPlaceOfItsKey) {
  Settings session;
  // Written in lower case, yet the rows expect LogLevel::Warning, so the level's name is matched
  // without regard to case.
  session.logLevel = "warning";
  // 1 << 20 is 1048576, the size the rows expect wherever the variable is missing, empty or
  // refused.
  session.logMaxSize = 1 << 20;
  session.logMaxFiles = 3;
  struct Case {
    const char* name;
    const char* level;  // the variables' values (nullptr: not set)
    // The row with "0" expects a size of 0 without a warning, while "100" is refused: zero is
    // accepted although it lies below the smallest other size, 65536.
    const char* size;
    const char* files;
    LogLevel expectedLevel;
    uint64_t expectedSize;
    uint32_t expectedFiles;
    // The full texts, in the order level, size, files. A refused value is quoted with its control
    // bytes escaped, so a line feed appears as \x0A and the warning stays on one line.
    std::vector<std::string> warnings;
  } cases[] = {
      {"NoVariables", nullptr, nullptr, nullptr, LogLevel::Warning, 1 << 20, 3, {}},
      {"EmptyIsUnset", "", "", "", LogLevel::Warning, 1 << 20, 3, {}},
      {"AllAccepted", "error", "0", "99", LogLevel::Error, 0, 99, {}},
      {"RefusedOnesKeepTheKeys", "LOUD", "100", "0", LogLevel::Warning, 1 << 20, 3,
       {"Warning: NIMBULON_LOG_LEVEL=LOUD is not a value of LOG_LEVEL; the configuration's "
        "value is used",
        "Warning: NIMBULON_LOG_MAX_SIZE=100 is not a value of LOG_MAX_SIZE; the configuration's "
        "value is used",
        "Warning: NIMBULON_LOG_MAX_FILES=0 is not a value of LOG_MAX_FILES; the configuration's "
        "value is used"}},
      {"ControlBytesShownEscaped", "PRO\nGRESS", nullptr, nullptr, LogLevel::Warning, 1 << 20, 3,
       {"Warning: NIMBULON_LOG_LEVEL=PRO\\x0AGRESS is not a value of LOG_LEVEL; the "
        "configuration's value is used"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew in each pass, so a variable set by one case is gone before the next case starts.
    LogVariables variables;
    // A null pointer leaves the variable unset, while an empty string does set it. That is the
    // difference between the first two rows, which must have the same result.
    if (c.level != nullptr) variables.set("NIMBULON_LOG_LEVEL", c.level);
    if (c.size != nullptr) variables.set("NIMBULON_LOG_MAX_SIZE", c.size);
    if (c.files != nullptr) variables.set("NIMBULON_LOG_MAX_FILES", c.files);
    // The variables must be in place before this call, and the session is passed with the same
    // values in each case, so the differences between results come from the environment alone.
    const Nimbulon::ProcessLogSettings chosen = Nimbulon::processLogSettings(session);
    EXPECT_EQ(chosen.log.level, c.expectedLevel);
    EXPECT_EQ(chosen.log.maxSize, c.expectedSize);
    EXPECT_EQ(chosen.log.maxFiles, c.expectedFiles);
    // Compares the whole list, so an extra warning, a missing one or another order fails too.
    EXPECT_EQ(chosen.warnings, c.warnings);
  }
}

}  // namespace
