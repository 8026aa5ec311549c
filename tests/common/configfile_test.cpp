// The configuration file: defaults, checks, the text form and atomic writes.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/TempDir.h"
#include "common/ConfigFile.h"
#include "common/Log.h"
#include "common/StringUtil.h"
#include "host/sts_errors.h"
#include "records/ConfigKeys.h"
#include "tests/support/Capture.h"

namespace {

using namespace Nimbulon::Common;
using commontest::readFile;
using commontest::TempDir;
using commontest::writeFile;

// Gives each test its own directory and builds ConfigFile objects on it. The library path only
// tells ConfigFile which directory to use: the configuration file is expected beside it, and no
// library has to exist there.
class ConfigFileTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test works on paths in a
  // directory that could not be made.
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  std::string libraryPath() const { return dir_.file("libnimbulon.so"); }
  std::string confPath() const { return dir_.file("nimbulon.conf"); }
  // The new object holds the defaults of the key table until readPref is called. Each call gives
  // an independent object, so values found by a second one after a write can only have come
  // through the file.
  std::unique_ptr<ConfigFile> open() {
    return std::unique_ptr<ConfigFile>(new ConfigFile(libraryPath().c_str(), Nimbulon::kConfigFileBase,
                                                      Nimbulon::kConfigSection, &log_, Nimbulon::kConfigKeys));
  }
  static std::vector<std::string> keyNames() {
    std::vector<std::string> names;
    // The table has no length; an entry named END_OF_LIST closes it. Without that entry the loop
    // would run past the array.
    for (const var_struct_t* k = Nimbulon::kConfigKeys; std::strcmp(k->name, END_OF_LIST) != 0; ++k)
      names.push_back(k->name);
    return names;
  }

  TempDir dir_;
  // A member of the fixture and not a local of the test, so it outlives the ConfigFile objects
  // that get its address.
  Log log_{"nimbulon: "};
};

// Records and fields of the configuration text, split as the host's
// configuration exchange splits them.
struct TextRecord {
  std::string key;
  std::string value;
};
// Splits the text at ';' into records and each record at ',' into fields, then takes the key from
// the first field and the value from the fourth, in both cases what follows the first '='. A
// record starting with '#' goes to comment; if there were several, the last would stay.
std::vector<TextRecord> parseConfigText(const std::string& text, std::string& comment) {
  std::vector<std::string> records;
  Tokenizer(text, ";").getTokens(records, false);
  std::vector<TextRecord> out;
  for (const std::string& r : records) {
    if (r[0] == '#') {
      comment = r;
      continue;
    }
    std::vector<std::string> fields;
    Tokenizer(r, ",").getTokens(fields, true);
    EXPECT_GE(fields.size(), 4u) << r;
    // EXPECT_GE only notes the failure and goes on, so this test is what keeps fields[3] from
    // being read past the end.
    if (fields.size() < 4) continue;
    // Without a '=' find gives npos, and npos + 1 wraps to 0, so the whole field is taken.
    out.push_back({fields[0].substr(fields[0].find('=') + 1), fields[3].substr(fields[3].find('=') + 1)});
  }
  return out;
}

TEST_F(ConfigFileTest, MissingFileGivesTheDefaults) {
  auto config = open();
  EXPECT_EQ(config->filePath(), confPath());
  // A file that does not exist is no error; other failures to read it are, as the tests on
  // unreadable files and directories show.
  ASSERT_EQ(config->readPref(), 0);
  EXPECT_EQ(config->getStringVal("REGION"), "US");
  EXPECT_TRUE(config->getBoolVal("USE_SSL"));
  EXPECT_FALSE(config->getBoolVal("LOG_CURL"));
  // 0xA00000 is 10485760 bytes, or 10 MiB.
  EXPECT_EQ(config->getIntVal("WRITE_BUFFER_SIZE"), 0xA00000u);
  EXPECT_EQ(config->getIntVal("READ_BUFFER_SIZE"), 0u);
  // The default lies above 65535, the highest port a user may set, yet it must pass the check when
  // it is written back as text.
  EXPECT_EQ(config->getIntVal("PROXY_PORT"), 70000u);
  EXPECT_EQ(config->getStringVal("PROXY_TYPE"), "<your_proxy_type>");
  // getVarValStr gives the text form for every kind of key: strings as they are, booleans as true
  // or false, numbers in decimal.
  EXPECT_EQ(config->getVarValStr("PROXY_IP"), "<your_proxy_ip>");
  EXPECT_EQ(config->getVarValStr("USE_SSL_RW"), "true");
  EXPECT_EQ(config->getVarValStr("CURL_TIMEOUT"), "900");
  EXPECT_TRUE(config->userLsus().empty());
  // Container names are not held as an ordinary key; this is the name they carry in the file and
  // in the configuration text.
  EXPECT_EQ(config->getConfVarName("LSU"), "NIMB_CONTAINER_NAME");
}

TEST_F(ConfigFileTest, ShippedConfigurationFileReadsAsTheDefaults) {
  writeFile(confPath(), readFile(std::string(NIMBULON_SOURCE_DIR) + "/config/nimbulon.conf"));
  auto shipped = open();
  ASSERT_EQ(shipped->readPref(), 0) << shipped->getLastErrorString();
  // Never reads a file, so it holds nothing but the defaults of the table, and it does so without
  // a log. Comparing key by key shows the shipped file and the table going out of step.
  auto defaults = std::unique_ptr<ConfigFile>(new ConfigFile(
      "/nonexistent/", "nimbulon", "NIMB", nullptr, Nimbulon::kConfigKeys));
  for (const auto& name : keyNames())
    EXPECT_EQ(shipped->getVarValStr(name.c_str()), defaults->getVarValStr(name.c_str())) << name;
}

TEST_F(ConfigFileTest, DefaultsRoundTripThroughSetVarValStr) {
  auto config = open();
  for (const auto& name : keyNames()) {
    std::string value = config->getVarValStr(name.c_str());
    // Each default has to pass the check of its own key, even one that would otherwise be out of
    // range or not a real address. genConfigString lists every key, so a default that was refused
    // would make an untouched configuration impossible to apply back.
    EXPECT_EQ(config->setVarValStr(name.c_str(), value.c_str(), false), 0)
        << name << "=" << value << ": " << config->getLastErrorString();
    EXPECT_EQ(config->getVarValStr(name.c_str()), value);
  }
  // ...and through the file.
  ASSERT_EQ(config->write(), 0) << config->getLastErrorString();
  auto reread = open();
  ASSERT_EQ(reread->readPref(), 0) << reread->getLastErrorString();
  for (const auto& name : keyNames())
    EXPECT_EQ(reread->getVarValStr(name.c_str()), config->getVarValStr(name.c_str())) << name;
}

TEST_F(ConfigFileTest, WrittenValuesAndContainersAreReadBack) {
  // The values differ from the defaults wherever a default is checked above, such as UK for US or
  // 10000 for 900, so a key lost while writing would come back as its default and fail the
  // comparison.
  const std::vector<std::pair<const char*, const char*>> settings = {
      {"REGION", "UK"},           {"USE_SSL", "false"},          {"LOG_CURL", "true"},
      {"WRITE_BUFFER_SIZE", "1048576"}, {"READ_BUFFER_SIZE", "1073741824"},
      {"PROXY_TYPE", "SOCKS5"},   {"PROXY_IP", "proxy.example.com"}, {"PROXY_PORT", "3128"},
      {"CURL_CONNECT_TIMEOUT", "1"}, {"CURL_TIMEOUT", "10000"}, {"CURL_IPPROTO", "ANY"},
  };
  auto config = open();
  for (const auto& s : settings)
    ASSERT_EQ(config->setVarValStr(s.first, s.second, false), 0) << config->getLastErrorString();
  config->addUserLsu("backups-one");
  config->addUserLsu("backups-two");
  ASSERT_EQ(config->write(), 0) << config->getLastErrorString();

  auto reread = open();
  ASSERT_EQ(reread->readPref(), 0) << reread->getLastErrorString();
  for (const auto& s : settings) EXPECT_EQ(reread->getVarValStr(s.first), s.second) << s.first;
  EXPECT_FALSE(reread->getBoolVal("USE_SSL"));
  EXPECT_EQ(reread->getIntVal("PROXY_PORT"), 3128u);
  // Container names come back in the order in which they were added.
  EXPECT_EQ(reread->userLsus(), (std::vector<std::string>{"backups-one", "backups-two"}));
}

TEST_F(ConfigFileTest, ConfigTextSplitsIntoKeyAndValueFieldsAndAppliesBack) {
  auto config = open();
  ASSERT_EQ(config->setVarValStr("PROXY_IP", "10.1.2.3", false), 0);
  ASSERT_EQ(config->setVarValStr("READ_BUFFER_SIZE", "524288", false), 0);
  config->addUserLsu("my-container");
  std::string text = config->genConfigString();

  std::string comment;
  std::vector<TextRecord> records = parseConfigText(text, comment);
  // rfind with position 0 can only match at the start, so this asks whether the text begins with
  // '#'.
  EXPECT_EQ(text.rfind("#", 0), 0u) << "the first record is a comment";
  EXPECT_FALSE(comment.empty());
  std::vector<std::string> names = keyNames();
  // One record for each key of the table, in table order, and one more for the single container
  // name, which comes last.
  ASSERT_EQ(records.size(), names.size() + 1);
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(records[i].key, names[i]);
    EXPECT_EQ(records[i].value, config->getVarValStr(names[i].c_str())) << names[i];
  }
  EXPECT_EQ(records.back().key, "NIMB_CONTAINER_NAME");
  EXPECT_EQ(records.back().value, "my-container");

  auto applied = open();
  for (const auto& r : records) {
    // The container name has to go to addUserLsu, because setVarValStr takes only keys of the
    // table.
    if (r.key == applied->getConfVarName("LSU")) {
      applied->addUserLsu(r.value);
      continue;
    }
    EXPECT_EQ(applied->setVarValStr(r.key.c_str(), r.value.c_str(), false), 0)
        << r.key << ": " << applied->getLastErrorString();
  }
  // Comparing the whole text also catches a lost container name or a changed order, which checks
  // of single values would miss.
  EXPECT_EQ(applied->genConfigString(), text);
}

struct AcceptedCase {
  // Becomes part of the test's name, so it must be unique within the list and made of letters and
  // digits.
  const char* name;
  const char* key;
  const char* input;
  // The text getVarValStr gives afterwards, which may differ from the input: 0x100000 is stored as
  // 1048576, YES as true, and blanks at both ends are dropped.
  const char* stored;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failing case would be shown as raw bytes.
void PrintTo(const AcceptedCase& c, std::ostream* os) { *os << c.name; }

class ConfigAccepts : public ConfigFileTest, public ::testing::WithParamInterface<AcceptedCase> {};

TEST_P(ConfigAccepts, ValueIsStoredAsText) {
  const auto& c = GetParam();
  auto config = open();
  ASSERT_EQ(config->setVarValStr(c.key, c.input, false), 0) << config->getLastErrorString();
  EXPECT_EQ(config->getVarValStr(c.key), c.stored);
}

// Numbers are tried at both ends of their range, together with defaults that lie outside it: 0 for
// READ_BUFFER_SIZE and 70000 for PROXY_PORT. Names from a fixed list match in any letter case but
// are stored as written, so "uk" stays "uk", while a boolean is always turned into true or false.
INSTANTIATE_TEST_SUITE_P(
    Values, ConfigAccepts,
    ::testing::Values(
        AcceptedCase{"ReadBufferLowest", "READ_BUFFER_SIZE", "524288", "524288"},
        AcceptedCase{"ReadBufferHighest", "READ_BUFFER_SIZE", "1073741824", "1073741824"},
        AcceptedCase{"ReadBufferNoCache", "READ_BUFFER_SIZE", "0", "0"},
        AcceptedCase{"ReadWindowsOne", "READ_BUFFER_NUM", "1", "1"},
        AcceptedCase{"ReadWindowsSixteen", "READ_BUFFER_NUM", "16", "16"},
        AcceptedCase{"WriteBufferHex", "WRITE_BUFFER_SIZE", "0x100000", "1048576"},
        AcceptedCase{"PortLowest", "PROXY_PORT", "1", "1"},
        AcceptedCase{"PortHighest", "PROXY_PORT", "65535", "65535"},
        AcceptedCase{"PortDefault", "PROXY_PORT", "70000", "70000"},
        AcceptedCase{"BoolYes", "USE_SSL", "YES", "true"},
        AcceptedCase{"BoolZero", "USE_SSL", "0", "false"},
        AcceptedCase{"BoolFalseMixedCase", "LOG_CURL", "False", "false"},
        AcceptedCase{"RegionLowerCaseKeptAsWritten", "REGION", "uk", "uk"},
        AcceptedCase{"IpProtocolLowerCase", "CURL_IPPROTO", "ipv6", "ipv6"},
        AcceptedCase{"ProxyTypeNone", "PROXY_TYPE", "NONE", "NONE"},
        AcceptedCase{"ProxyIpv4", "PROXY_IP", "192.168.10.1", "192.168.10.1"},
        AcceptedCase{"ProxyIpv6", "PROXY_IP", "[2001:db8::1]", "[2001:db8::1]"},
        AcceptedCase{"ProxyHostName", "PROXY_IP", "proxy-1.corp.example", "proxy-1.corp.example"},
        AcceptedCase{"BlanksAroundAreTrimmed", "CURL_TIMEOUT", "  60 ", "60"}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusedCase {
  const char* name;
  const char* key;
  const char* value;
  // Only a piece of the text, so a case may quote just the start of a long range.
  const char* allowed;  // part of the reason
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class ConfigRefuses : public ConfigFileTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(ConfigRefuses, WithSoftwareErrorNamingKeyValueAndWhatIsAllowed) {
  const auto& c = GetParam();
  auto config = open();
  // Writing first gives the test a file to compare, so it can show that a refused value changes
  // neither the file nor the value in memory.
  ASSERT_EQ(config->write(), 0);
  std::string fileBefore = readFile(confPath());
  std::string before = config->getVarValStr(c.key);

  // Created after the write, so it holds only what the refusal logs.
  nimbtest::LogCapture capture;
  EXPECT_EQ(config->setVarValStr(c.key, c.value, false), static_cast<int>(STS_ESOFTWARE));
  std::string reason = config->getLastErrorString();
  EXPECT_NE(reason.find(c.key), std::string::npos) << reason;
  // Shown as written, with control bytes escaped (a line end as \x0A).
  EXPECT_NE(reason.find("\"" + ConfigFile::printable(c.value, ConfigFile::kMaxKeyBytes) + "\""),
            std::string::npos)
      << reason;
  EXPECT_NE(reason.find(c.allowed), std::string::npos) << reason;
  // The logged error carries the same text as getLastErrorString, so the log alone is enough to
  // find the bad key and what it accepts.
  EXPECT_TRUE(capture.contains(reason, SEV_ERROR)) << capture.all();
  EXPECT_EQ(config->getVarValStr(c.key), before);
  EXPECT_EQ(readFile(confPath()), fileBefore);

  // Quiet: the same refusal, nothing logged.
  capture.clear();
  EXPECT_EQ(config->setVarValStr(c.key, c.value, true), static_cast<int>(STS_ESOFTWARE));
  // Quiet turns off logging only; the return value and the reason stay the same for the caller.
  EXPECT_EQ(config->getLastErrorString(), reason);
  EXPECT_EQ(capture.count(c.key), 0u);
}

TEST_P(ConfigRefuses, WhenReadFromTheFileToo) {
  const auto& c = GetParam();
  // Such a value would be split into two lines of the file and test something else.
  if (std::strpbrk(c.value, "\r\n") != nullptr) GTEST_SKIP() << "a line end cannot be in a file line";
  std::string content = std::string("[NIMB]\n") + c.key + "=" + c.value + "\n";
  writeFile(confPath(), content);
  auto config = open();
  nimbtest::LogCapture capture;
  EXPECT_EQ(config->readPref(), static_cast<int>(STS_ESOFTWARE));
  std::string reason = config->getLastErrorString();
  EXPECT_NE(reason.find(c.key), std::string::npos) << reason;
  EXPECT_NE(reason.find(c.allowed), std::string::npos) << reason;
  EXPECT_NE(reason.find("line 2"), std::string::npos) << reason;
  EXPECT_TRUE(capture.contains(c.key, SEV_ERROR));
  // Refusing the file must not rewrite it, so the administrator still finds the bad line in place.
  EXPECT_EQ(readFile(confPath()), content);
}

// Most number cases lie one step outside a limit: 1048575 and 1073741825 around 1048576 to
// 1073741824, or 0 and 17 around 1 to 16. The long number does not fit a uint64 and must be
// refused, not wrapped into range. Commas and semicolons would split the configuration text into
// extra fields or records, and a line end would add a second setting to the file, here for
// READ_BUFFER_SIZE.
INSTANTIATE_TEST_SUITE_P(
    Values, ConfigRefuses,
    ::testing::Values(
        RefusedCase{"WriteBufferBelowMinimum", "WRITE_BUFFER_SIZE", "1048575", "from 1048576 to 1073741824"},
        RefusedCase{"WriteBufferAboveMaximum", "WRITE_BUFFER_SIZE", "1073741825", "from 1048576 to 1073741824"},
        RefusedCase{"ReadBufferBelowMinimum", "READ_BUFFER_SIZE", "524287", "from 524288 to 1073741824, or the default 0"},
        RefusedCase{"WriteBufferNumZero", "WRITE_BUFFER_NUM", "0", "from 1 to 16"},
        RefusedCase{"WriteBufferNumAboveSixteen", "WRITE_BUFFER_NUM", "17", "from 1 to 16"},
        RefusedCase{"ReadWindowsZero", "READ_BUFFER_NUM", "0", "from 1 to 16"},
        RefusedCase{"ReadWindowsAboveSixteen", "READ_BUFFER_NUM", "17", "from 1 to 16"},
        RefusedCase{"PortZeroFailsTheCheck", "PROXY_PORT", "0", "from 1 to 65535"},
        RefusedCase{"PortAboveMaximum", "PROXY_PORT", "65536", "from 1 to 65535"},
        RefusedCase{"TimeoutZero", "CURL_TIMEOUT", "0", "from 1 to 10000"},
        RefusedCase{"ConnectTimeoutTooLong", "CURL_CONNECT_TIMEOUT", "10001", "from 1 to 10000"},
        RefusedCase{"NotANumber", "CURL_TIMEOUT", "ten", "from 1 to 10000"},
        RefusedCase{"NegativeNumber", "CURL_TIMEOUT", "-5", "from 1 to 10000"},
        RefusedCase{"NumberOverflow", "WRITE_BUFFER_SIZE", "99999999999999999999999", "from 1048576"},
        RefusedCase{"RegionNotInList", "REGION", "EU", "one of US UK"},
        RefusedCase{"IpProtocolNotInList", "CURL_IPPROTO", "IPV5", "one of IPV4 IPV6 ANY"},
        RefusedCase{"ProxyTypeNotInList", "PROXY_TYPE", "FTP", "one of NONE HTTP SOCKS SOCKS4 SOCKS5 SOCKS4A"},
        RefusedCase{"BoolNotABoolean", "USE_SSL", "maybe", "true or false"},
        RefusedCase{"ProxyIpWithScheme", "PROXY_IP", "http://proxy", "an IPv4 or IPv6 address or a host name"},
        RefusedCase{"ProxyIpWithCredentials", "PROXY_IP", "user@proxy", "an IPv4 or IPv6 address"},
        RefusedCase{"ProxyIpBadQuad", "PROXY_IP", "300.1.1.1", "an IPv4 or IPv6 address"},
        RefusedCase{"ProxyIpWithComma", "PROXY_IP", "a,b", "must not contain ','"},
        RefusedCase{"ProxyIpWithSemicolon", "PROXY_IP", "a;b", "must not contain ','"},
        RefusedCase{"ValueWithLineEnd", "PROXY_IP", "a\nREAD_BUFFER_SIZE=1", "must not contain ','"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigFileTest, UnknownKeyIsRefusedBySetAndIgnoredInTheFile) {
  auto config = open();
  // Setting an unknown key is an error for the caller, while the same key in a file costs only a
  // warning, and the lines after it still count.
  EXPECT_EQ(config->setVarValStr("NO_SUCH_KEY", "1", true), static_cast<int>(STS_ESOFTWARE));
  EXPECT_NE(config->getLastErrorString().find("NO_SUCH_KEY"), std::string::npos);
  EXPECT_EQ(config->setVarVal("NO_SUCH_KEY", true, 1, "x", "y"), static_cast<int>(STS_ESOFTWARE));

  writeFile(confPath(), "[NIMB]\nNO_SUCH_KEY=1\nCURL_TIMEOUT=60\n");
  nimbtest::LogCapture capture;
  ASSERT_EQ(config->readPref(), 0);
  EXPECT_EQ(config->getIntVal("CURL_TIMEOUT"), 60u);
  EXPECT_TRUE(capture.contains("unknown configuration key NO_SUCH_KEY", SEV_WARNING)) << capture.all();
}

TEST_F(ConfigFileTest, FileFormatCommentsOtherSectionsAndLineEnds) {
  // The byte order mark and the carriage returns must not become part of a line, or the first line
  // would not be seen as a comment and container names would end in \r.
  writeFile(confPath(),
            "\xEF\xBB\xBF# comment\r\n"
            "; another comment\r\n"
            "[OTHER]\r\n"
            "CURL_TIMEOUT=5\r\n"
            "[NIMB]\r\n"
            "  CURL_TIMEOUT = 77  \r\n"
            "\r\n"
            "NIMB_CONTAINER_NAME=first\r\n"
            "NIMB_CONTAINER_NAME=second\r\n"
            "[LATER]\r\n"
            "CURL_CONNECT_TIMEOUT=9\r\n");
  auto config = open();
  ASSERT_EQ(config->readPref(), 0) << config->getLastErrorString();
  // The 5 under [OTHER] has no effect, and the blanks around the key, the '=' and the value are
  // dropped.
  EXPECT_EQ(config->getIntVal("CURL_TIMEOUT"), 77u);
  // The 9 stands under [LATER], after the section that is read, so the default of 300 remains.
  EXPECT_EQ(config->getIntVal("CURL_CONNECT_TIMEOUT"), 300u);
  // A repeated container line adds a name, unlike an ordinary key, where the last value replaces
  // the earlier one.
  EXPECT_EQ(config->userLsus(), (std::vector<std::string>{"first", "second"}));
}

TEST_F(ConfigFileTest, SetVarValSeedsWithoutBoundsButKeepsTheTextSafe) {
  auto config = open();
  // setVarVal takes a boolean, a number and two strings, and the kind of key decides which one is
  // used. The range is not checked here: 5 is far below the 524288 that setVarValStr asks for and
  // is stored all the same.
  EXPECT_EQ(config->setVarVal("READ_BUFFER_SIZE", false, 5, nullptr, nullptr), 0);
  EXPECT_EQ(config->getIntVal("READ_BUFFER_SIZE"), 5u);
  // An empty string makes the second string, the fallback, count.
  EXPECT_EQ(config->setVarVal("PROXY_TYPE", false, 0, "", "NONE"), 0);
  EXPECT_EQ(config->getStringVal("PROXY_TYPE"), "NONE");
  EXPECT_EQ(config->setVarVal("PROXY_IP", false, 0, "10.0.0.9", nullptr), 0);
  EXPECT_EQ(config->getStringVal("PROXY_IP"), "10.0.0.9");
  EXPECT_EQ(config->setVarVal("LOG_CURL", true, 0, nullptr, nullptr), 0);
  EXPECT_TRUE(config->getBoolVal("LOG_CURL"));
  // Characters that separate fields or records are refused even here, since they would break the
  // configuration text. The value from the earlier call stays.
  EXPECT_EQ(config->setVarVal("PROXY_IP", false, 0, "x,y", nullptr), static_cast<int>(STS_ESOFTWARE));
  EXPECT_EQ(config->getStringVal("PROXY_IP"), "10.0.0.9");
}

TEST_F(ConfigFileTest, ContainerNamesThatWouldBreakTheTextAreNotAdded) {
  auto config = open();
  // Nothing is returned to check, so the list afterwards is the only sign: the repeated name, the
  // empty one and the two with separators must all be missing from it.
  config->addUserLsu("good");
  config->addUserLsu("good");
  config->addUserLsu("");
  config->addUserLsu("bad;name");
  config->addUserLsu("bad,name");
  EXPECT_EQ(config->userLsus(), (std::vector<std::string>{"good"}));
}

TEST_F(ConfigFileTest, WriteLeavesNoTemporaryFile) {
  auto config = open();
  ASSERT_EQ(config->write(), 0);
  // The second write meets a file that is already there, so both creating and replacing it are
  // covered.
  ASSERT_EQ(config->write(), 0);
  // Lists the whole directory, so a leftover file would show whatever its name.
  EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"nimbulon.conf"}));
}

TEST_F(ConfigFileTest, WriteKeepsTheFilePermissions) {
  writeFile(confPath(), "[NIMB]\n");
  // Set explicitly, because the umask of the process would otherwise influence the mode of the new
  // file.
  ASSERT_EQ(chmod(confPath().c_str(), 0640), 0);
  auto config = open();
  ASSERT_EQ(config->write(), 0);
  struct stat st;
  ASSERT_EQ(stat(confPath().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(ConfigFileTest, FailedWriteKeepsTheOldFileWhole) {
  if (geteuid() == 0) GTEST_SKIP() << "root may write into a read-only directory";
  auto config = open();
  ASSERT_EQ(config->setVarValStr("CURL_TIMEOUT", "42", false), 0);
  ASSERT_EQ(config->write(), 0);
  std::string before = readFile(confPath());
  // The object now holds 43 and the file 42, so anything written in spite of the failure would
  // show in the comparison.
  ASSERT_EQ(config->setVarValStr("CURL_TIMEOUT", "43", false), 0);
  // Without write permission on the directory no file can be created, renamed or removed in it,
  // although the configuration file itself could still be opened for writing.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0555), 0);
  // Not an ASSERT: leaving the test here would skip the chmod below and leave a directory whose
  // contents can't be removed.
  EXPECT_EQ(config->write(), static_cast<int>(STS_ESYS));
  chmod(dir_.path().c_str(), 0700);
  EXPECT_NE(config->getLastErrorString().find(confPath()), std::string::npos);
  EXPECT_EQ(readFile(confPath()), before);
  EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"nimbulon.conf"}));
}

TEST_F(ConfigFileTest, WriteOverADirectoryFailsAndLeavesNothingBehind) {
  // A regular file can't be renamed over a directory, so the write fails late and has to clean up
  // what it had made by then.
  ASSERT_EQ(mkdir(confPath().c_str(), 0700), 0);
  auto config = open();
  EXPECT_EQ(config->write(), static_cast<int>(STS_ESYS));
  EXPECT_NE(config->getLastErrorString().find("Cannot write"), std::string::npos);
  EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"nimbulon.conf"}));
  // Reading a directory is a failed system call too, not "defaults".
  EXPECT_EQ(config->readPref(), static_cast<int>(STS_ESYS));
}

TEST_F(ConfigFileTest, UnreadableFileIsAFailedSystemCall) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  writeFile(confPath(), "[NIMB]\n");
  // The file exists but can't be opened, which must not be taken for a missing file: that would
  // quietly run on defaults.
  ASSERT_EQ(chmod(confPath().c_str(), 0), 0);
  auto config = open();
  EXPECT_EQ(config->readPref(), static_cast<int>(STS_ESYS));
}

// What readPref makes of files that are not a configuration an
// administrator wrote: each must come back at once (no blocking on a FIFO,
// no endless read of a device) with a failed system call and a line saying why.
TEST_F(ConfigFileTest, OnlyARegularFileOfBoundedSizeIsRead) {
  struct Case {
    const char* label;
    // Puts the object under test at the path of the configuration file. It returns void because
    // GoogleTest's ASSERT macros need that; a failed one leaves only the lambda, not the test.
    std::function<void(const std::string& conf)> make;
    // Follows the path and a blank in the logged error.
    const char* why;
  };
  const std::vector<Case> cases = {
      {"FIFO", [](const std::string& conf) { ASSERT_EQ(0, mkfifo(conf.c_str(), 0600)); },
       "is not a regular file"},
      {"link to /dev/zero",
       [](const std::string& conf) { ASSERT_EQ(0, symlink("/dev/zero", conf.c_str())); },
       "is not a regular file"},
      {"link to /dev/null",
       [](const std::string& conf) { ASSERT_EQ(0, symlink("/dev/null", conf.c_str())); },
       "is not a regular file"},
      {"directory", [](const std::string& conf) { ASSERT_EQ(0, mkdir(conf.c_str(), 0700)); },
       "is not a regular file"},
      {"one byte over the bound",
       [](const std::string& conf) {
         // The header has 7 bytes, so 7 + (4194304 - 6) makes 4194305, one more than may be read.
         writeFile(conf, "[NIMB]\n" + std::string(ConfigFile::kMaxFileBytes - 6, '#'));
       },
       "is larger than 4194304 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case needs the same file name for another kind of object, so each gets a fresh
    // directory; mkfifo, symlink and mkdir all fail if the name is taken.
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string conf = dir.file("nimbulon.conf");
    c.make(conf);
    ConfigFile config(dir.file("libnimbulon.so").c_str(), Nimbulon::kConfigFileBase,
                      Nimbulon::kConfigSection, &log_, Nimbulon::kConfigKeys);
    nimbtest::LogCapture capture;
    EXPECT_EQ(static_cast<int>(STS_ESYS), config.readPref());
    EXPECT_TRUE(capture.contains(conf + " " + c.why, SEV_ERROR)) << capture.all();
  }
}

TEST_F(ConfigFileTest, ALinkToARegularFileIsFollowedAndAFileAtTheBoundIsRead) {
  std::string text = "[NIMB]\nCURL_TIMEOUT=61\n";
  // Fills the text up to exactly kMaxFileBytes with line feeds. Blank lines are ignored, so the
  // setting before them decides the result.
  text += std::string(ConfigFile::kMaxFileBytes - text.size(), '\n');
  ASSERT_EQ(ConfigFile::kMaxFileBytes, text.size());
  writeFile(dir_.file("real.conf"), text);
  // What the link points to is what counts: links to devices are refused above, a link to a
  // regular file is read.
  ASSERT_EQ(0, symlink(dir_.file("real.conf").c_str(), confPath().c_str()));
  auto config = open();
  ASSERT_EQ(0, config->readPref()) << config->getLastErrorString();
  EXPECT_EQ(61u, config->getIntVal("CURL_TIMEOUT"));
}

// Lines that are not a setting are ignored, each with one warning naming its
// line; a known key with a value that cannot be used refuses the whole file.
struct LineCase {
  const char* name;
  std::string text;
  int result;
  // When this is empty, the read must produce no warning and no error at all.
  std::vector<std::string> logged;  // parts of lines that must be in the log
  // Checked through getVarValStr; left empty for the files that are refused.
  std::vector<std::pair<const char*, const char*>> values;  // after the read
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class ConfigLines : public ConfigFileTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(ConfigLines, RefusedLinesAreNamedAndTheRestIsRead) {
  const LineCase& c = GetParam();
  writeFile(confPath(), c.text);
  auto config = open();
  nimbtest::LogCapture capture;
  EXPECT_EQ(c.result, config->readPref()) << capture.all();
  // No severity is given, because ignored lines are logged as warnings and refused values as
  // errors.
  for (const std::string& part : c.logged)
    EXPECT_TRUE(capture.contains(part)) << "missing: " << part << "\n" << capture.all();
  if (c.logged.empty()) {
    EXPECT_EQ(0u, capture.count("", SEV_WARNING) + capture.count("", SEV_ERROR)) << capture.all();
  }
  for (const auto& kv : c.values) EXPECT_EQ(kv.second, config->getVarValStr(kv.first)) << kv.first;
  // Whatever the file held, the log gets printable single lines.
  for (const nimbtest::LogLine& line : capture.lines()) {
    // Allows 0x20 to 0x7E only, so an escape sequence or a line feed taken from the file must not
    // reach the log raw, where it could act on a terminal or start a false line.
    for (unsigned char ch : line.text) EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << line.text;
    EXPECT_LT(line.text.size(), 2048u) << "a line of the file is not copied whole";
  }
  // The same text as a buffer reads the same.
  auto again = open();
  // The buffer goes in with its size, so the cases with NUL bytes reach the parser whole, as they
  // do from the file.
  EXPECT_EQ(c.result, again->readText(c.text.data(), c.text.size()));
  for (const auto& kv : c.values) EXPECT_EQ(kv.second, again->getVarValStr(kv.first)) << kv.first;
}

// 1048576 bytes, far above the 4096 a line may have. A key and its '=' add to the count in the
// message: "NO_SUCH_KEY=" has 12 bytes, giving 1048588, and "PROXY_IP=" has 9, giving 1048585.
const std::string kMiB(1024 * 1024, 'x');
const int kSoft = static_cast<int>(STS_ESOFTWARE);

// Section and key names match in any letter case, and a section that appears twice is read both
// times. An overlong line is skipped with a warning unless it sets a known key, which refuses the
// file. A bad value refuses it even if a later line repeats the key with a good one. Texts with
// NUL bytes state their length, 44 and 36, because a string built from the bare literal would end
// at the first NUL.
INSTANTIATE_TEST_SUITE_P(
    Files, ConfigLines,
    ::testing::Values(
        LineCase{"BinaryJunk",
                 std::string("\x00\x01\xfe\xff junk\n[NIMB]\n\x7f\x80\x01=\x02\nCURL_TIMEOUT=60\n"
                             "\x1b[2J\n",
                             44),
                 0,
                 {"line outside the [NIMB] section in", "line 1, ignored",
                  "line without a key name before '=' (\"\\x7F\\x80\\x01\")", "line 3, ignored",
                  "line without '=' in", "line 5, ignored"},
                 {{"CURL_TIMEOUT", "60"}, {"CURL_CONNECT_TIMEOUT", "300"}}},
        LineCase{"LineOfOneMiB",
                 "[NIMB]\n" + kMiB + "\nCURL_TIMEOUT=61\n", 0,
                 {"line of 1048576 bytes (at most 4096 are read)", "line 2, ignored"},
                 {{"CURL_TIMEOUT", "61"}}},
        LineCase{"CommentOfOneMiB", "[NIMB]\n  # " + kMiB + "\nCURL_TIMEOUT=61\n", 0, {},
                 {{"CURL_TIMEOUT", "61"}}},
        LineCase{"UnknownKeyWithALineOfOneMiB",
                 "[NIMB]\nNO_SUCH_KEY=" + kMiB + "\nCURL_TIMEOUT=61\n", 0,
                 {"line of 1048588 bytes"}, {{"CURL_TIMEOUT", "61"}}},
        LineCase{"KnownKeyWithAValueOfOneMiB",
                 "[NIMB]\nPROXY_IP=" + kMiB + "\n", kSoft,
                 {"Invalid value for PROXY_IP: the line has 1048585 bytes, at most 4096",
                  "line 2"},
                 {}},
        LineCase{"DuplicateKeyTheLastCounts",
                 "[NIMB]\nCURL_TIMEOUT=60\ncurl_timeout=70\n", 0,
                 {"CURL_TIMEOUT repeated in", "line 3 (first at line 2); the last value counts"},
                 {{"CURL_TIMEOUT", "70"}}},
        LineCase{"DuplicateKeyWithARefusedFirstValue",
                 "[NIMB]\nCURL_TIMEOUT=0\nCURL_TIMEOUT=70\n", kSoft,
                 {"Invalid value \"0\" for CURL_TIMEOUT", "line 2"},
                 {}},
        LineCase{"NoSection", "CURL_TIMEOUT=60\nLOG_CURL=true\n", 0,
                 {"line outside the [NIMB] section in", "line 1, ignored", "line 2, ignored"},
                 {{"CURL_TIMEOUT", "900"}, {"LOG_CURL", "false"}}},
        LineCase{"SectionTwice",
                 "[NIMB]\nCURL_TIMEOUT=60\n[OTHER]\nCURL_TIMEOUT=5\n[nimb]\nCURL_CONNECT_TIMEOUT=9\n",
                 0,
                 {"section [OTHER] (only [NIMB] is read)", "line 3, ignored",
                  "section [NIMB] again in", "line 5 (first at line 1)"},
                 {{"CURL_TIMEOUT", "60"}, {"CURL_CONNECT_TIMEOUT", "9"}}},
        LineCase{"HeaderWithoutItsBracket", "[NIMB\nCURL_TIMEOUT=60\n", 0,
                 {"section header without a closing ']'", "line 1, ignored", "line 2, ignored"},
                 {{"CURL_TIMEOUT", "900"}}},
        LineCase{"CrlfAndByteOrderMark",
                 "\xEF\xBB\xBF[NIMB]\r\nCURL_TIMEOUT=60\r\nREGION=UK\r\n", 0, {},
                 {{"CURL_TIMEOUT", "60"}, {"REGION", "UK"}}},
        LineCase{"WriteBufferSizeZero", "[NIMB]\nWRITE_BUFFER_SIZE=0\nCURL_TIMEOUT=60\n", kSoft,
                 {"Invalid value \"0\" for WRITE_BUFFER_SIZE",
                  "allowed: an integer from 1048576 to 1073741824", "line 2)"},
                 {}},
        LineCase{"NulByteInAValue",
                 std::string("[NIMB]\nWRITE_BUFFER_SIZE=1048576\0 7\n", 36), kSoft,
                 {"Invalid value \"1048576\\x00 7\" for WRITE_BUFFER_SIZE", "allowed: an integer",
                  "line 2)"},
                 {}},
        LineCase{"EmptyKeyAndContainerThatCannotBeUsed",
                 "[NIMB]\n=5\nNIMB_CONTAINER_NAME=a;b\nCURL_TIMEOUT=60\n", 0,
                 {"line without a key name before '='", "line 2, ignored",
                  "container name \"a;b\" for NIMB_CONTAINER_NAME", "line 3, ignored"},
                 {{"CURL_TIMEOUT", "60"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A key that holds a secret never has its value in a message, whether it is
// refused from the file or from set-config.
TEST_F(ConfigFileTest, TheValueOfASecretKeyIsNeverShown) {
  // One key and the closing entry. The check asks for at least 8 characters, so the short value
  // used below is refused. It is static so that it outlives the object that is given its address.
  static const var_struct_t kTable[] = {
      {"PROXY_PASSWORD", 1, VAR_STRING, false, nullptr,
       [](const char* v) { return std::strlen(v) >= 8; }, "Proxy password", false, 0, 0, 0, "",
       nullptr, nullptr, 0, 0, {"", ""}},
      {"END_OF_LIST", 0, 0, false, nullptr, nullptr, nullptr, false, 0, 0, 0, nullptr, nullptr,
       nullptr, 0, 0, {nullptr, nullptr}},
  };
  writeFile(confPath(), "[NIMB]\nPROXY_PASSWORD=s3cr\n");
  ConfigFile config(libraryPath().c_str(), Nimbulon::kConfigFileBase, Nimbulon::kConfigSection,
                    &log_, kTable);
  nimbtest::LogCapture capture;
  // The three calls cover the three ways in: the file, a value given as text and setVarVal. The
  // last is given a value with a ';', which is refused even where ranges are not checked.
  EXPECT_EQ(static_cast<int>(STS_ESOFTWARE), config.readPref());
  EXPECT_EQ(static_cast<int>(STS_ESOFTWARE), config.setVarValStr("PROXY_PASSWORD", "s3cr", false));
  EXPECT_EQ(static_cast<int>(STS_ESOFTWARE),
            config.setVarVal("PROXY_PASSWORD", false, 0, "s3cr;x", nullptr));
  EXPECT_NE(std::string::npos, config.getLastErrorString().find("*HIDDEN*"));
  EXPECT_TRUE(capture.contains("Invalid value \"*HIDDEN*\" for PROXY_PASSWORD", SEV_ERROR))
      << capture.all();
  // Looks through everything logged since the capture began, so it covers all three refusals and
  // not just the last.
  EXPECT_EQ(std::string::npos, capture.all().find("s3cr"));
}

struct DirCase {
  const char* path;
  const char* dir;
};

TEST(ConfigUtil, GetDirKeepsTheTrailingSeparator) {
  const DirCase cases[] = {
      {"/opt/host/libnimbulon.so", "/opt/host/"},
      {"/opt/host/", "/opt/host/"},
      {"/libnimbulon.so", "/"},
      {"libnimbulon.so", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    // Both forms must agree: the one that returns a string and the one that fills a buffer. A path
    // without a separator has an empty directory part.
    EXPECT_EQ(ConfigUtil::getDir(std::string(c.path)), c.dir) << c.path;
    char out[64];
    // The length of the path plus its NUL is always enough, since the directory is at most the
    // whole path, as with "/opt/host/".
    ConfigUtil::getDir(c.path, out, std::strlen(c.path) + 1);
    EXPECT_STREQ(out, c.dir) << c.path;
  }
  // Filled beforehand, so the empty result shows that the call wrote to it. "/opt/host/" needs 11
  // bytes with its NUL and there are 4.
  char small[4] = "xyz";
  ConfigUtil::getDir("/opt/host/lib.so", small, sizeof(small));
  EXPECT_STREQ(small, "") << "a cut directory would name another place";
}

TEST(ConfigUtil, BufferSizeBounds) {
  const struct {
    uint64_t size;
    bool read;
    // Each limit is tried with the value next to it: reading starts at 0x80000 (524288), writing
    // at 0x100000 (1048576), and both end at 0x40000000 (1073741824). So 0xFFFFF is good for
    // reading only. 0 is valid only for reading, where it is the default.
    bool write;
  } cases[] = {
      {0, true, false},
      {1, false, false},
      {0x7FFFF, false, false},
      {0x80000, true, false},
      {0xFFFFF, true, false},
      {0x100000, true, true},
      {0x40000000, true, true},
      {0x40000001, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConfigUtil::isValidReadBufferSize(c.size), c.read) << c.size;
    EXPECT_EQ(ConfigUtil::isValidWriteBufferSize(c.size), c.write) << c.size;
  }
}

}  // namespace
