// The configuration key table, record by record.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/ConfigFile.h"
#include "common/CurlSupport.h"
#include "common/Log.h"
#include "records/ConfigKeys.h"

namespace {

using namespace Nimbulon::Common;

// Holds a second, hand-written copy of the configuration key table and compares it field by field
// with the real one, then drives that table through ConfigFile. Expected records are matched to
// table records by index, so a new key has to be entered in both lists at the same position. The
// closing record is looked up directly after the last expected key. The later tests build a
// ConfigFile from the same table and check which values are accepted, what the file text keeps and
// what the error message says.
struct ExpectedKey {
  const char* name;
  uint32_t kind;
  const char* description;
  bool boolDefault;
  uint64_t intMin;
  uint64_t intMax;
  uint64_t intDefault;
  const char* stringDefault;
  const char* enumDefault;
  IntValidator intValidator;
  StringValidator stringValidator;
  // Empty for a key without a value list; the record's enumValues must then be null, not an empty
  // list.
  std::vector<std::string> values;  // without the closing marker
};

// A key whose check is private to the table's file: the record must hold one.
bool privateIntCheck(uint64_t) { return false; }
bool privateStringCheck(const char*) { return false; }
// Only the address is used: the table test compares pointers with it and never calls the function.
// It marks records whose real check cannot be named from here, so that test asks just for a
// validator that is not null.
const IntValidator kAnyValidator = &privateIntCheck;
const StringValidator kAnyStringValidator = &privateStringCheck;

// Built on the first call and then shared by the tests, in table order. Fields that do not belong
// to a key's kind stay false, 0 or null, and are compared as well. A default may lie outside its
// own bounds: PROXY_PORT ends at 65535 but defaults to 70000, and READ_BUFFER_SIZE starts at
// 0x80000 but defaults to 0.
const std::vector<ExpectedKey>& expectedKeys() {
  static const std::vector<ExpectedKey> keys = {
      {"REGION", VAR_ENUM, "Login server region", false, 0, 0, 0, nullptr, "US", nullptr, nullptr,
       {"US", "UK"}},
      {"USE_SSL", VAR_BOOL, "Use SSL encryption for control", true, 0, 0, 0, nullptr, nullptr,
       nullptr, nullptr, {}},
      {"USE_SSL_RW", VAR_BOOL, "Use SSL encryption for data", true, 0, 0, 0, nullptr, nullptr,
       nullptr, nullptr, {}},
      {"WRITE_BUFFER_NUM", VAR_INT, "Number of buffers used for write requests", false, 1, 16, 1,
       nullptr, nullptr, nullptr, nullptr, {}},
      {"WRITE_BUFFER_SIZE", VAR_INT, "Size of buffer used for write requests", false, 0x100000,
       0x40000000, 0xA00000, nullptr, nullptr, &ConfigUtil::isValidWriteBufferSize, nullptr, {}},
      {"READ_BUFFER_SIZE", VAR_INT, "Size of read cache used for buffering read requests", false,
       0x80000, 0x40000000, 0, nullptr, nullptr, &ConfigUtil::isValidReadBufferSize, nullptr, {}},
      {"READ_BUFFER_NUM", VAR_INT, "Number of read cache windows fetched ahead of sequential reads",
       false, 1, 16, 1, nullptr, nullptr, nullptr, nullptr, {}},
      {"LOG_CURL", VAR_BOOL, "Log CURL messages", false, 0, 0, 0, nullptr, nullptr, nullptr,
       nullptr, {}},
      {"PROXY_TYPE", VAR_ENUM, "Specify CURL proxy type", false, 0, 0, 0, nullptr,
       "<your_proxy_type>", nullptr, &CurlProxy::isValidType,
       {"NONE", "HTTP", "SOCKS", "SOCKS4", "SOCKS5", "SOCKS4A"}},
      {"PROXY_IP", VAR_STRING, "Specify CURL proxy IP", false, 0, 0, 0, "<your_proxy_ip>", nullptr,
       nullptr, &CurlProxy::isValidIp, {}},
      {"PROXY_PORT", VAR_INT, "Specify CURL proxy port number", false, 0, 65535, 70000, nullptr,
       nullptr, &CurlProxy::isValidPort64, nullptr, {}},
      {"CURL_CONNECT_TIMEOUT", VAR_INT, "Specify CURL connect timeout", false, 1, 10000, 300,
       nullptr, nullptr, nullptr, nullptr, {}},
      {"CURL_TIMEOUT", VAR_INT, "Specify CURL timeout", false, 1, 10000, 900, nullptr, nullptr,
       nullptr, nullptr, {}},
      {"CURL_IPPROTO", VAR_ENUM, "Specify CURL IP Protocol", false, 0, 0, 0, nullptr, "IPV4",
       nullptr, nullptr, {"IPV4", "IPV6", "ANY"}},
      {"LOG_LEVEL", VAR_ENUM, "Least important log lines written (PROGRESS: all)", false, 0, 0, 0,
       nullptr, "PROGRESS", nullptr, nullptr, {"PROGRESS", "WARNING", "ERROR"}},
      {"LOG_MAX_SIZE", VAR_INT, "Log file size in bytes that starts a new file (0: no limit)",
       false, 0, 0x10000000000ULL, 0, nullptr, nullptr, &Log::isValidMaxSize, nullptr, {}},
      {"LOG_MAX_FILES", VAR_INT, "Rotated log files kept beside the log (name.1 ... name.N)",
       false, 1, 99, 1, nullptr, nullptr, nullptr, nullptr, {}},
      {"AUTH_VERSION", VAR_INT, "Login version: 1 (1.0 token login) or 3 (identity service)",
       false, 1, 3, 1, nullptr, nullptr, kAnyValidator, nullptr, {}},
      {"AUTH_USER_DOMAIN", VAR_STRING, "Version 3: domain of the user name", false, 0, 0, 0,
       "Default", nullptr, nullptr, kAnyStringValidator, {}},
      {"AUTH_PROJECT_NAME", VAR_STRING, "Version 3: project the token is scoped to, by name",
       false, 0, 0, 0, "", nullptr, nullptr, nullptr, {}},
      {"AUTH_PROJECT_DOMAIN", VAR_STRING, "Version 3: domain of the project name", false, 0, 0,
       0, "Default", nullptr, nullptr, kAnyStringValidator, {}},
      {"AUTH_PROJECT_ID", VAR_STRING,
       "Version 3: project the token is scoped to, by id (before the name)", false, 0, 0, 0, "",
       nullptr, nullptr, nullptr, {}},
      {"AUTH_METHOD", VAR_ENUM,
       "Version 3: PASSWORD, or APPLICATION_CREDENTIAL (user name: credential id; key: secret)",
       false, 0, 0, 0, nullptr, "PASSWORD", nullptr, nullptr,
       {"PASSWORD", "APPLICATION_CREDENTIAL"}},
      {"CATALOG_REGION", VAR_STRING,
       "Version 3: region of the object store in the catalogue (empty: any)", false, 0, 0, 0, "",
       nullptr, nullptr, nullptr, {}},
      {"ENDPOINT_INTERFACE", VAR_ENUM, "Version 3: interface of the object store's endpoint",
       false, 0, 0, 0, nullptr, "PUBLIC", nullptr, nullptr, {"PUBLIC", "INTERNAL", "ADMIN"}},
  };
  return keys;
}

// Building a std::string from a null pointer is undefined, so null gets a text of its own. This
// also keeps null apart from "": AUTH_PROJECT_NAME must hold an empty default, while USE_SSL must
// hold none.
std::string text(const char* s) { return s != nullptr ? s : "(null)"; }

TEST(ConfigKeys, EveryRecordHoldsItsNameKindDescriptionDefaultsBoundsAndValidators) {
  const auto& expected = expectedKeys();
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto& e = expected[i];
    const var_struct_t& k = Nimbulon::kConfigKeys[i];
    // Names the key in each failure below, since the index alone would say little.
    SCOPED_TRACE(e.name);
    EXPECT_STREQ(k.name, e.name);
    EXPECT_EQ(k.enabled, 1u);
    EXPECT_EQ(k.kind, e.kind);
    EXPECT_STREQ(k.description, e.description);
    EXPECT_EQ(k.boolDefault, e.boolDefault);
    EXPECT_EQ(k.intMin, e.intMin);
    EXPECT_EQ(k.intMax, e.intMax);
    EXPECT_EQ(k.intDefault, e.intDefault);
    EXPECT_EQ(text(k.stringDefault), text(e.stringDefault));
    EXPECT_EQ(text(k.enumDefault), text(e.enumDefault));
    // Validators are compared by address, so a record pointing to another function fails even if
    // both would give the same answers.
    if (e.intValidator == kAnyValidator)
      EXPECT_NE(k.intValidator, nullptr);
    else
      EXPECT_EQ(k.intValidator, e.intValidator);
    if (e.stringValidator == kAnyStringValidator)
      EXPECT_NE(k.stringValidator, nullptr);
    else
      EXPECT_EQ(k.stringValidator, e.stringValidator);
    // The table's own runtime fields must still be zero and empty here, even when tests that build
    // a ConfigFile from the table ran earlier in the process.
    EXPECT_EQ(k.runtimeInt, 0u);
    EXPECT_EQ(k.runtimeFlags, 0u);
    EXPECT_STREQ(k.runtimeText[0], "");
    EXPECT_STREQ(k.runtimeText[1], "");
    if (e.values.empty()) {
      EXPECT_EQ(k.enumValues, nullptr);
    } else {
      // Stops the test at a null list, because the loop below indexes it.
      ASSERT_NE(k.enumValues, nullptr);
      // Declared outside the loop because its final value is the marker's position: for REGION, 0
      // is US, 1 is UK and 2 must be END_OF_ENUM. A value added to the table alone would sit there
      // and fail.
      size_t j = 0;
      for (; j < e.values.size(); ++j) EXPECT_STREQ(k.enumValues[j], e.values[j].c_str());
      EXPECT_STREQ(k.enumValues[j], "END_OF_ENUM");
    }
  }
}

TEST(ConfigKeys, TableIsClosedByAnEmptyEndOfListRecord) {
  // With 25 expected keys this is index 25. A key added to the table but not to expectedKeys()
  // would be found here instead of the marker and fail the name check.
  const var_struct_t& end = Nimbulon::kConfigKeys[expectedKeys().size()];
  EXPECT_STREQ(end.name, "END_OF_LIST");
  EXPECT_STREQ(END_OF_LIST, "END_OF_LIST");
  EXPECT_STREQ(END_OF_ENUM, "END_OF_ENUM");
  EXPECT_EQ(end.enabled, 0u);
  EXPECT_EQ(end.kind, 0u);
  EXPECT_EQ(end.intValidator, nullptr);
  EXPECT_EQ(end.stringValidator, nullptr);
  EXPECT_EQ(end.description, nullptr);
  EXPECT_EQ(end.intMax, 0u);
  EXPECT_EQ(end.intDefault, 0u);
  EXPECT_EQ(end.enumValues, nullptr);
}

TEST(ConfigKeys, MarkersAreNeitherKeysNorValues) {
  ConfigFile config("/nonexistent/", "nimbulon", "NIMB", nullptr, Nimbulon::kConfigKeys);
  // The markers are stored beside real names and values, so a search that compared text before
  // checking for the end would find them. A nonzero return means the setting was refused.
  EXPECT_NE(config.setVarValStr("END_OF_LIST", "x", true), 0);
  EXPECT_NE(config.setVarValStr("REGION", "END_OF_ENUM", true), 0);
  EXPECT_NE(config.setVarValStr("PROXY_TYPE", "END_OF_ENUM", true), 0);
}

// One key=value line and whether readText() must take it.
struct LogKeyCase {
  const char* key;
  const char* value;
  bool accepted;
};

TEST(ConfigKeys, LogKeysTakeTheirValuesAndRefuseOthersNamingWhatIsAllowed) {
  // LOG_MAX_SIZE takes 0 or 65536 to 1099511627776, which is 0x10000000000. The table's lower
  // bound is 0, so bounds alone would let 1 and 65535 through; refusing them needs the validator.
  const LogKeyCase cases[] = {
      {"LOG_LEVEL", "PROGRESS", true},       {"LOG_LEVEL", "warning", true},
      {"LOG_LEVEL", "ERROR", true},          {"LOG_LEVEL", "DEBUG", false},
      {"LOG_LEVEL", "3", false},             {"LOG_MAX_SIZE", "0", true},
      {"LOG_MAX_SIZE", "65536", true},       {"LOG_MAX_SIZE", "1099511627776", true},
      {"LOG_MAX_SIZE", "65535", false},      {"LOG_MAX_SIZE", "1", false},
      {"LOG_MAX_SIZE", "1099511627777", false}, {"LOG_MAX_SIZE", "10MB", false},
      {"LOG_MAX_SIZE", "-1", false},         {"LOG_MAX_FILES", "1", true},
      {"LOG_MAX_FILES", "99", true},         {"LOG_MAX_FILES", "0", false},
      {"LOG_MAX_FILES", "100", false},
  };
  for (const LogKeyCase& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    // A new object for each case, so that no value or error text from an earlier case can satisfy
    // the checks.
    ConfigFile config("/nonexistent/", "nimbulon", "NIMB", nullptr, Nimbulon::kConfigKeys);
    // The section name has to match the "NIMB" given to the constructor.
    const std::string text = std::string("[NIMB]\n") + c.key + "=" + c.value + "\n";
    const int rv = config.readText(text.data(), text.size());
    EXPECT_EQ(rv == 0, c.accepted) << config.getLastErrorString();
    if (c.accepted) {
      // The text must keep the value as written, so "warning" stays in lower case. The line end is
      // part of the search, otherwise "=1" would also match "=100".
      EXPECT_NE(config.fileText().find(std::string(c.key) + "=" + c.value + "\n"),
                std::string::npos)
          << config.fileText();
    } else {
      EXPECT_NE(config.getLastErrorString().find(c.key), std::string::npos) << config.getLastErrorString();
    }
  }
  ConfigFile config("/nonexistent/", "nimbulon", "NIMB", nullptr, Nimbulon::kConfigKeys);
  // 100 lies within the table's bounds of 0 to 1099511627776, so the message has to give the
  // narrower range that is really accepted.
  const std::string text = "[NIMB]\nLOG_MAX_SIZE=100\n";
  ASSERT_NE(config.readText(text.data(), text.size()), 0);
  EXPECT_NE(config.getLastErrorString().find("an integer from 65536 to 1099511627776, or the default 0"),
            std::string::npos)
      << config.getLastErrorString();
}

}  // namespace
