// Configuration exchange: the text the host reads, replacements that are
// applied or refused (the file stays byte for byte as it was), control
// commands 13 and 14, the split between the running session and the next
// one, and proxy settings that really carry a session through a proxy.
#include <sys/stat.h>

#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/Log.h"
#include "host/nimbulon_control.h"
#include "tests/frontend/FrontendTestSupport.h"

namespace {

using fetest::PluginTest;
using fetest::StoreClient;

// The order matters: forbiddenMessage() puts this string into the expected text as it stands. The
// comma and the space belong to the set.
const char kForbidden[] = "\\/:?|*\"<>[]{}~`@#$%^&()+=, ";

// Builds one four-field record in the form the host sends: record("CURL_TIMEOUT", "120") gives
// "name=CURL_TIMEOUT,kind=any,desc=set by the test,value=120". Nothing is escaped, so a comma or
// semicolon in the value would split the record; callers join records with ';'.
std::string record(const std::string& key, const std::string& value) {
  return "name=" + key + ",kind=any,desc=set by the test," + "value=" + value;
}
std::string containerRecord(const std::string& name) {
  return record("NIMB_CONTAINER_NAME", name);
}

// Starts each test with the file kInitial and one session without a login, opened after the file
// was written because a session takes its settings from the file when it opens.
class Config : public PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    // An ASSERT in the base SetUp() returns from that function alone, so the failure has to be
    // checked here before the loader is used.
    if (HasFatalFailure()) return;
    loader.writeConfig(kInitial);
    server = openWithoutLogin();
    ASSERT_NE(nullptr, server);
    // Drops the lines of loading and opening, so that the tests match only what their own calls
    // log.
    log.clear();
  }

  std::string textOf(sts_server_handle_t s) {
    std::vector<char> buffer(64 * 1024);
    uint32_t length = 0;
    EXPECT_EQ(0u, getConfig()(s, buffer.data(), static_cast<uint32_t>(buffer.size()), &length));
    return std::string(buffer.data());
  }

  sts_err_t set(const std::string& text, std::string* error = nullptr) {
    char buffer[2048];
    // The junk bytes make sure that a terminator found after a refusal was written by the plug-in.
    // The reason is copied out for refusals only; after a success *error keeps its value.
    std::memset(buffer, 0xAB, sizeof(buffer));
    sts_err_t rv = setConfig()(server, text.c_str(), buffer, sizeof(buffer));
    if (rv != 0 && error != nullptr) {
      EXPECT_NE(nullptr, std::memchr(buffer, 0, sizeof(buffer))) << "the reason is terminated";
      *error = buffer;
    }
    return rv;
  }

  // Later tests rely on these two values: 800 shows that the running session kept its setting, and
  // both must survive when the host's own text is sent back.
  static constexpr const char* kInitial =
      "# written by the test\n[NIMB]\nCURL_TIMEOUT=800\nWRITE_BUFFER_SIZE=2097152\n";
  // The file as writeConfig left it: kInitial, with the store's login lines
  // after its header under a version-3 store (kInitial itself otherwise).
  static std::string initial() { return nimbtest::withStoreLogin(kInitial); }
  sts_server_handle_t server = nullptr;
};

// --- reading ---

TEST_F(Config, TextShowsTheRunningSession) {
  // Replaces the file of SetUp(); the session opened there keeps its values, so the test needs a
  // new one.
  loader.writeConfig(
      "[NIMB]\nUSE_SSL=false\nWRITE_BUFFER_SIZE=3145728\nREAD_BUFFER_SIZE=1048576\nREAD_BUFFER_NUM=5\n"
      "LOG_CURL=true\nPROXY_TYPE=HTTP\nPROXY_IP=127.0.0.1\nPROXY_PORT=8888\n"
      "CURL_CONNECT_TIMEOUT=30\nCURL_TIMEOUT=120\n");
  sts_server_handle_t s = openWithoutLogin();
  ASSERT_NE(nullptr, s);
  const std::string text = textOf(s);
  struct Expect {
    const char* key;
    const char* value;
  } expectations[] = {
      {"USE_SSL", "true"},  // every session runs with TLS
      {"USE_SSL_RW", "true"},
      {"WRITE_BUFFER_SIZE", "3145728"},
      {"WRITE_BUFFER_NUM", "1"},
      {"READ_BUFFER_SIZE", "1048576"},
      {"READ_BUFFER_NUM", "5"},
      {"LOG_CURL", "true"},
      {"PROXY_TYPE", "HTTP"},
      {"PROXY_IP", "127.0.0.1"},
      {"PROXY_PORT", "8888"},
      {"CURL_CONNECT_TIMEOUT", "30"},
      {"CURL_TIMEOUT", "120"},
  };
  for (const Expect& e : expectations) {
    // The leading ";name=" and the closing comma pin the whole key: without the comma USE_SSL
    // would also match USE_SSL_RW, which is a different record.
    std::string::size_type at = text.find(std::string(";name=") + e.key + ",");
    ASSERT_NE(std::string::npos, at) << e.key << " in " << text;
    // Cuts out one record, from after its ';' to before the next one; the last record has no ';'
    // behind it and runs to the end.
    std::string::size_type end = text.find(';', at + 1);
    std::string rec = text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    // The comma after the value keeps "5" from matching "50", and the search stays inside the
    // record, so another key's value cannot satisfy it.
    EXPECT_NE(std::string::npos, rec.find(std::string(",value=") + e.value + ","))
        << e.key << ": " << rec;
  }
  // The host is told the range of the write buffer count.
  EXPECT_NE(std::string::npos, text.find(";name=WRITE_BUFFER_NUM,kind=int,desc=Number of buffers "
                                         "used for write requests,value=1,default=1,min=1,max=16"))
      << text;
  EXPECT_TRUE(log.contains("enter stspi_get_server_config_v11", 3));
  EXPECT_TRUE(log.contains("Sending config  (" + text + ")", 3));
  EXPECT_TRUE(log.contains("leave stspi_get_server_config_v11", 3));
}

TEST_F(Config, BufferMustExceedTheReportedLength) {
  const std::string text = textOf(server);
  // The reported length is the text plus its terminator, yet a buffer of exactly that size is
  // refused; one byte more is needed. A text of 100 characters reports 101, and buffers of 100 and
  // 101 bytes fail where 102 succeed.
  const uint32_t needed = static_cast<uint32_t>(text.size() + 1);
  std::vector<char> buffer(needed + 1, 'x');

  uint32_t length = 0;
  EXPECT_EQ(STS_ENOSPC, getConfig()(server, buffer.data(), needed, &length));
  EXPECT_EQ(needed, length);
  EXPECT_EQ(STS_ENOSPC, getConfig()(server, buffer.data(), needed - 1, &length));
  EXPECT_EQ(needed, length);

  length = 0;
  ASSERT_EQ(0u, getConfig()(server, buffer.data(), needed + 1, &length));
  EXPECT_EQ(needed, length);
  EXPECT_EQ(text, std::string(buffer.data()));
}

TEST_F(Config, NullArgumentsAreRefused) {
  char buffer[64];
  uint32_t length = 0;
  // Each call has one null argument. The 64-byte buffer is too small for the text, so the get
  // calls also show that the null check comes before the size check.
  EXPECT_EQ(STS_EINVAL, getConfig()(nullptr, buffer, sizeof(buffer), &length));
  EXPECT_EQ(STS_EINVAL, getConfig()(server, nullptr, sizeof(buffer), &length));
  EXPECT_EQ(STS_EINVAL, getConfig()(server, buffer, sizeof(buffer), nullptr));
  EXPECT_EQ(STS_EINVAL, setConfig()(nullptr, "#x", buffer, sizeof(buffer)));
  EXPECT_EQ(STS_EINVAL, setConfig()(server, nullptr, buffer, sizeof(buffer)));
  EXPECT_EQ(STS_EINVAL, setConfig()(server, "#x", nullptr, sizeof(buffer)));
  EXPECT_EQ(initial(), loader.readConfig());
}

// --- replacing ---

struct SetCase {
  const char* label;
  std::string text;
  sts_err_t expected;
  std::string inFile;  // a line the new file holds (accepted cases)
  std::vector<std::string> reasons;  // the error text, piece by piece (refused cases)
};

const std::string kLengthMessage = " Please choose a container name between 3 to 255 characters";

std::string forbiddenMessage(const std::string& name) {
  return " Invalid characters in NIMB_CONTAINER_NAME=" + name + " " + kForbidden +
         " are not allowed.";
}

// googletest finds this by argument-dependent lookup and prints the label; without it a failure
// would show the raw bytes of the structure.
void PrintTo(const SetCase& c, std::ostream* os) { *os << c.label; }

class ConfigSet : public Config, public ::testing::WithParamInterface<SetCase> {};

TEST_P(ConfigSet, AppliesOrRefusesTheWholeText) {
  const SetCase& c = GetParam();
  std::string error;
  EXPECT_EQ(c.expected, set(c.text, &error)) << error;
  EXPECT_TRUE(log.contains("enter stspi_set_server_config_v11", 3));
  EXPECT_TRUE(log.contains("leave stspi_set_server_config_v11", 3));
  const std::string file = loader.readConfig();
  if (c.expected == 0) {
    EXPECT_NE(initial(), file) << "the file is rewritten";
    if (!c.inFile.empty()) {
      // The line end closes the value, so "CURL_TIMEOUT=120" is not satisfied by 1200.
      EXPECT_NE(std::string::npos, file.find(c.inFile + "\n")) << file;
    }
  } else {
    EXPECT_EQ(initial(), file) << "a refused text changes nothing";
    std::string joined;
    // A name can break two rules at once: "a " gives the message on characters and then the one on
    // length, joined in that order. The error has to start with the pieces; further text may
    // follow.
    for (const std::string& r : c.reasons) joined += r;
    EXPECT_EQ(0u, error.find(joined)) << "error: " << error;
    EXPECT_FALSE(log.contains("Configuration written"));
  }
}

// Several cases sit on both sides of a limit: names of 2 and 3, 255 and 256 characters, write
// buffer counts of 16 and 17. In LaterRecordRefused the first record is valid, and still nothing
// may be written. The labels become test names, so they must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigSet,
    ::testing::Values(
        SetCase{"CommentsOnly", "#first comment;#second comment", 0, "CURL_TIMEOUT=800", {}},
        SetCase{"ContainerOfTwo", containerRecord("ab"), STS_ESOFTWARE, "", {kLengthMessage}},
        SetCase{"ContainerOfThree", containerRecord("abc"), 0, "NIMB_CONTAINER_NAME=abc", {}},
        SetCase{"ContainerOf255", containerRecord(std::string(255, 'c')), 0,
                "NIMB_CONTAINER_NAME=" + std::string(255, 'c'), {}},
        SetCase{"ContainerOf256", containerRecord(std::string(256, 'c')), STS_ESOFTWARE, "",
                {kLengthMessage}},
        SetCase{"ContainerWithSpace", containerRecord("ab cd"), STS_ESOFTWARE, "",
                {forbiddenMessage("ab cd")}},
        SetCase{"ContainerWithBothFaults", containerRecord("a "), STS_ESOFTWARE, "",
                {forbiddenMessage("a "), kLengthMessage}},
        SetCase{"ContainerWithTab", containerRecord("abc\tdef"), STS_ESOFTWARE, "",
                {" Control characters in NIMB_CONTAINER_NAME are not allowed."}},
        SetCase{"ProxyWithoutAddressAndPort", record("PROXY_TYPE", "HTTP"), STS_ESOFTWARE, "",
                {" Proxy settings are not valid. Type = HTTP IP = <your_proxy_ip> port = 70000."}},
        SetCase{"ProxyWithoutPort",
                record("PROXY_TYPE", "SOCKS5") + ";" + record("PROXY_IP", "127.0.0.1"),
                STS_ESOFTWARE, "",
                {" Proxy settings are not valid. Type = SOCKS5 IP = 127.0.0.1 port = 70000."}},
        SetCase{"ProxyPortZero", record("PROXY_PORT", "0"), STS_ESOFTWARE, "",
                {"Invalid value \"0\" for PROXY_PORT"}},
        SetCase{"ValidProxy",
                record("PROXY_TYPE", "HTTP") + ";" + record("PROXY_IP", "127.0.0.1") + ";" +
                    record("PROXY_PORT", "8888"),
                0, "PROXY_PORT=8888", {}},
        SetCase{"RecordOfThreeFields", "name=CURL_TIMEOUT,kind=int,desc=x", STS_ESOFTWARE, "",
                {" Invalid configuration record \"name=CURL_TIMEOUT,kind=int,desc=x\""}},
        SetCase{"RecordWithoutKeyLabel", "CURL_TIMEOUT,kind=int,desc=x,value=120", STS_ESOFTWARE,
                "", {" Invalid configuration record \"CURL_TIMEOUT,kind=int,desc=x,value=120\""}},
        SetCase{"UnknownKey", record("NO_SUCH_KEY", "1"), STS_ESOFTWARE, "",
                {"Unknown configuration key \"NO_SUCH_KEY\""}},
        SetCase{"ValueOutOfRange", record("CURL_TIMEOUT", "0"), STS_ESOFTWARE, "",
                {"Invalid value \"0\" for CURL_TIMEOUT"}},
        SetCase{"ReadWindows", record("READ_BUFFER_NUM", "8"), 0, "READ_BUFFER_NUM=8", {}},
        SetCase{"ReadWindowsAboveSixteen", record("READ_BUFFER_NUM", "17"), STS_ESOFTWARE, "",
                {"Invalid value \"17\" for READ_BUFFER_NUM"}},
        SetCase{"LaterRecordRefused",
                record("CURL_TIMEOUT", "120") + ";" + record("CURL_CONNECT_TIMEOUT", "10001"),
                STS_ESOFTWARE, "", {"Invalid value \"10001\" for CURL_CONNECT_TIMEOUT"}},
        SetCase{"ValidValue", record("CURL_TIMEOUT", "120"), 0, "CURL_TIMEOUT=120", {}},
        SetCase{"WriteBuffersSixteen", record("WRITE_BUFFER_NUM", "16"), 0,
                "WRITE_BUFFER_NUM=16", {}},
        SetCase{"WriteBuffersSeventeen", record("WRITE_BUFFER_NUM", "17"), STS_ESOFTWARE, "",
                {"Invalid value \"17\" for WRITE_BUFFER_NUM"}},
        SetCase{"RegionAndProtocol", record("REGION", "UK") + ";" + record("CURL_IPPROTO", "ANY"),
                0, "REGION=UK", {}}),
    [](const ::testing::TestParamInfo<SetCase>& info) { return info.param.label; });

TEST_F(Config, EveryForbiddenCharacterIsRefused) {
  // The comma cannot reach the check: it separates the fields of a record.
  for (const char* p = kForbidden; *p; ++p) {
    if (*p == ',') continue;
    // Three letters on each side make seven characters, inside the length limits, so the error is
    // the character message alone and can be compared whole. For '/' the name is "abc/def".
    const std::string name = std::string("abc") + *p + "def";
    std::string error;
    log.clear();
    EXPECT_EQ(STS_ESOFTWARE, set(containerRecord(name), &error)) << name;
    EXPECT_EQ(forbiddenMessage(name), error) << name;
    EXPECT_TRUE(log.contains(forbiddenMessage(name), 4)) << name;
    EXPECT_EQ(initial(), loader.readConfig()) << name;
  }
}

// A file as an administrator may have left it (byte order mark, CRLF, a
// comment, an unknown key, a key twice): a refused text must not touch a
// byte of it, nor replace it by an equal copy (the inode stays).
TEST_F(Config, ARefusedTextLeavesTheFileByteForByte) {
  const std::string file =
      "\xEF\xBB\xBF# kept as written\r\n[NIMB]\r\nCURL_TIMEOUT=800\r\nCURL_TIMEOUT=801\r\n"
      "NO_SUCH_KEY=1\r\nNIMB_CONTAINER_NAME=kept-unit\r\n";
  // The session was opened on kInitial; the file is swapped underneath it, as an edit during a
  // running session would do.
  loader.writeConfig(file);
  struct stat before;
  ASSERT_EQ(0, stat(configPath().c_str(), &before));
  // The texts fail at different points: some do not form a valid record, some carry a bad value,
  // and one has a good record before the bad one. The 1 MiB record gives the log check below its
  // long input.
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"binary junk", std::string("\x01\x02\xff\xfe;\x1b[2J,,,")},
      {"a record of three fields", "name=CURL_TIMEOUT,kind=int,value=5"},
      {"a good record, then a bad value",
       record("CURL_TIMEOUT", "120") + ";" + record("WRITE_BUFFER_SIZE", "0")},
      {"a control byte in a value", record("PROXY_IP", "proxy\x01host")},
      {"a line end in a value", record("PROXY_IP", "a\nCURL_TIMEOUT=1")},
      {"a record of 1 MiB", record("PROXY_IP", std::string(1024 * 1024, 'p') + ".example")},
      {"an unknown key", record("NO_SUCH_KEY", "1")},
      {"a container name with a forbidden character", containerRecord("bad/name")},
      {"a proxy type without an address", record("PROXY_TYPE", "HTTP")},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.first);
    log.clear();
    std::string error;
    EXPECT_EQ(STS_ESOFTWARE, set(c.second, &error));
    EXPECT_FALSE(error.empty());
    // At most the first 40 characters are compared, because long outside text is cut in the log.
    EXPECT_TRUE(log.contains(error.substr(0, 40), 4)) << log.all();
    // writeConfig() may add the store's login lines, so the expected bytes come from
    // withStoreLogin() as well.
    EXPECT_EQ(nimbtest::withStoreLogin(file), loader.readConfig());
    struct stat after;
    // An equal copy renamed over the file would pass the comparison above but have another inode.
    ASSERT_EQ(0, stat(configPath().c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino) << "the file was replaced";
    EXPECT_FALSE(log.contains("Configuration written"));
    for (const nimbtest::LogLine& line : log.lines())
      EXPECT_LT(line.text.size(), 4096u) << "outside text is cut in the log";
  }
}

TEST_F(Config, TheHostsOwnTextCanBeSentBack) {
  // The text the host reads must be accepted as a replacement without any edit, although its
  // records can carry more fields than those of record(), such as default, min and max.
  const std::string text = textOf(server);
  EXPECT_EQ(0u, set(text));
  EXPECT_TRUE(log.contains("Comment:#", 3));
  const std::string file = loader.readConfig();
  EXPECT_NE(std::string::npos, file.find("CURL_TIMEOUT=800\n")) << file;
  EXPECT_NE(std::string::npos, file.find("WRITE_BUFFER_SIZE=2097152\n")) << file;
}

TEST_F(Config, ASetKeepsTheRegionAndIpProtocolOfTheFile) {
  // The text sent below names neither key, so both lines must survive the rewrite without it.
  loader.writeConfig("[NIMB]\nREGION=UK\nCURL_IPPROTO=IPV6\n");
  sts_server_handle_t session = openWithoutLogin();
  ASSERT_NE(nullptr, session);
  const std::string text = textOf(session);
  EXPECT_NE(std::string::npos, text.find("value=UK,")) << text;
  char error[2048] = {0};
  ASSERT_EQ(0u, setConfig()(session, "# nothing else changes", error, sizeof(error))) << error;
  const std::string file = loader.readConfig();
  EXPECT_NE(std::string::npos, file.find("REGION=UK\n")) << file;
  EXPECT_NE(std::string::npos, file.find("CURL_IPPROTO=IPV6\n")) << file;
}

TEST_F(Config, TheReasonIsCutToTheErrorBuffer) {
  char small[16];
  std::memset(small, 0xAB, sizeof(small));
  // Fifteen characters and the terminator fit in 16 bytes, so the expected reason is " Please
  // choose ". Comparing it as a C string also needs the terminator, as the buffer started as junk.
  EXPECT_EQ(STS_ESOFTWARE, setConfig()(server, containerRecord("ab").c_str(), small, sizeof(small)));
  EXPECT_EQ(kLengthMessage.substr(0, 15), std::string(small));
}

TEST_F(Config, RunningSessionKeepsItsValuesAndTheNextOpenReadsTheFile) {
  // A unique name, so that finding it in a text can only come from this set.
  const std::string unit = nimbtest::uniqueName("fe-user-unit");
  ASSERT_EQ(0u, set(record("CURL_TIMEOUT", "120") + ";" + containerRecord(unit)));

  const std::string before = textOf(server);
  EXPECT_NE(std::string::npos, before.find("desc=Specify CURL timeout,value=800,")) << before;
  EXPECT_EQ(std::string::npos, before.find(unit));

  // The first session is still open, so the two sessions show different values of the same key at
  // the same time.
  sts_server_handle_t next = openWithoutLogin();
  ASSERT_NE(nullptr, next);
  const std::string after = textOf(next);
  EXPECT_NE(std::string::npos, after.find("desc=Specify CURL timeout,value=120,")) << after;
  EXPECT_NE(std::string::npos, after.find("name=NIMB_CONTAINER_NAME,")) << after;
  EXPECT_NE(std::string::npos, after.find(",value=" + unit)) << after;
}

// --- the file at the opening of a session ---

using ConfigOpen = PluginTest;

// A value the session cannot use refuses every opening (running with other
// settings than the administrator wrote could, say, leave out a proxy), and
// each refusal names the key, the value and what is allowed.
TEST_F(ConfigOpen, ABadValueKeepsRefusingTheSessionAndTheLogNamesIt) {
  // The line numbers count from 1 with "[NIMB]" as the first. The NUL case passes the length 43,
  // because a plain literal would end at the zero byte. The 1 MiB line has 1048585 bytes: 1048576
  // of value and 9 of "PROXY_IP=".
  const struct {
    const char* label;
    std::string file;
    std::vector<std::string> logged;
  } cases[] = {
      {"WRITE_BUFFER_SIZE=0", "[NIMB]\nWRITE_BUFFER_SIZE=0\n",
       {"Invalid value \"0\" for WRITE_BUFFER_SIZE", "allowed: an integer from 1048576",
        "nimbulon.conf line 2"}},
      {"NUL byte", std::string("[NIMB]\nPROXY_TYPE=HTTP\nPROXY_IP=proxy\0host\n", 43),
       {"Invalid value \"proxy\\x00host\" for PROXY_IP", "allowed: an IPv4 or IPv6 address",
        "nimbulon.conf line 3"}},
      {"a value of 1 MiB", "[NIMB]\nPROXY_IP=" + std::string(1024 * 1024, 'p') + "\n",
       {"Invalid value for PROXY_IP: the line has 1048585 bytes", "nimbulon.conf line 2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The session is refused before any login: the file alone, so that its
    // line numbers are the ones logged.
    loader.writeConfigAsIs(c.file);
    // The second attempt shows that a refusal leaves nothing behind that would let the next
    // opening through.
    for (int attempt = 0; attempt < 2; ++attempt) {
      log.clear();
      sts_server_handle_t server = nullptr;
      EXPECT_EQ(STS_ESOFTWARE, open("nimbulon:nimbulon.cloud", nullptr, &server));
      EXPECT_EQ(nullptr, server);
      for (const std::string& part : c.logged) {
        EXPECT_TRUE(log.contains(part, 4)) << part << "\n" << log.all().substr(0, 4096);
      }
    }
    EXPECT_EQ(c.file, loader.readConfig()) << "the file is left as it is";
  }
}

// The log keys become the process's log settings at the opening and show in
// the text; a set NIMBULON_LOG_* variable takes a key's place for the log,
// while the text (and so a later set) keeps the file's value; an unusable
// one is named in the log and the key is used.
TEST_F(ConfigOpen, TheLogKeysOrTheirVariablesSetTheProcesssLogAtTheOpening) {
  using Nimbulon::Common::Log;
  using Nimbulon::Common::LogLevel;
  // The log is the process's: later tests get the defaults back, also after
  // a failed assertion.
  struct Restore {
    ~Restore() { Log::configure(Log::Settings()); }
  } restore;
  const struct {
    const char* label;
    const char* file;
    std::vector<std::pair<const char*, const char*>> variables;
    // What Log::settings() must report after the opening: the variable where a usable one is set,
    // otherwise the key or its default.
    LogLevel level;
    uint64_t maxSize;
    uint32_t maxFiles;
    // What the text must show: the file's spelling and values, so "warning" stays in lower case
    // and a variable's 65536 does not appear.
    const char* levelText;
    uint64_t textMaxSize;
    uint32_t textMaxFiles;
    const char* warning;  // or nullptr
  } cases[] = {
      {"defaults", "[NIMB]\n", {}, LogLevel::Progress, 0, 1, "PROGRESS", 0, 1, nullptr},
      {"keys", "[NIMB]\nLOG_LEVEL=warning\nLOG_MAX_SIZE=1048576\nLOG_MAX_FILES=4\n", {},
       LogLevel::Warning, 1048576, 4, "warning", 1048576, 4, nullptr},
      {"variables in the keys' place",
       "[NIMB]\nLOG_LEVEL=WARNING\nLOG_MAX_SIZE=1048576\nLOG_MAX_FILES=4\n",
       {{"NIMBULON_LOG_LEVEL", "ERROR"}, {"NIMBULON_LOG_MAX_SIZE", "65536"},
        {"NIMBULON_LOG_MAX_FILES", "2"}},
       LogLevel::Error, 65536, 2, "WARNING", 1048576, 4, nullptr},
      {"an unusable variable", "[NIMB]\nLOG_MAX_SIZE=1048576\n",
       {{"NIMBULON_LOG_MAX_SIZE", "10"}}, LogLevel::Progress, 1048576, 1, "PROGRESS", 1048576, 1,
       "Warning: NIMBULON_LOG_MAX_SIZE=10 is not a value of LOG_MAX_SIZE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    loader.writeConfig(c.file);
    for (const auto& v : c.variables) setenv(v.first, v.second, 1);
    log.clear();
    sts_server_handle_t s = openWithoutLogin();
    // The variables are needed during the opening only. They are removed before the assertion
    // below, which could leave the test and would carry them into later tests.
    for (const auto& v : c.variables) unsetenv(v.first);
    ASSERT_NE(nullptr, s);
    const Log::Settings got = Log::settings();
    EXPECT_EQ(got.level, c.level);
    EXPECT_EQ(got.maxSize, c.maxSize);
    EXPECT_EQ(got.maxFiles, c.maxFiles);
    // This fixture has no textOf(), which belongs to Config, so the call is made directly.
    std::vector<char> buffer(64 * 1024);
    uint32_t length = 0;
    ASSERT_EQ(0u, getConfig()(s, buffer.data(), static_cast<uint32_t>(buffer.size()), &length));
    const std::string text(buffer.data());
    EXPECT_NE(std::string::npos, text.find(std::string("name=LOG_LEVEL,kind=enum")));
    EXPECT_NE(std::string::npos, text.find(std::string(",value=") + c.levelText + ","));
    // The default and minimum behind the value aim the match at the record of LOG_MAX_SIZE; below,
    // "default=1,min=1,max=99" does the same for LOG_MAX_FILES.
    EXPECT_NE(std::string::npos,
              text.find(",value=" + std::to_string(c.textMaxSize) + ",default=0,min=0,"))
        << text;
    EXPECT_NE(std::string::npos,
              text.find(",value=" + std::to_string(c.textMaxFiles) + ",default=1,min=1,max=99"))
        << text;
    if (c.warning != nullptr) {
      EXPECT_TRUE(log.contains(c.warning, 2)) << log.all();
    }
    // The fixture's member, which hides the POSIX close(). It also takes the handle off the list
    // that TearDown() closes.
    close(s);
  }
}

// A FIFO would block the opening and a device would be read without end:
// the opening fails at once instead, with a line that says why.
TEST_F(ConfigOpen, AConfigurationThatIsNotARegularFileRefusesTheSessionAtOnce) {
  const std::string conf = configPath();
  const struct {
    const char* label;
    std::function<int()> make;
  } cases[] = {
      {"FIFO", [&] { return mkfifo(conf.c_str(), 0600); }},
      {"link to /dev/zero", [&] { return symlink("/dev/zero", conf.c_str()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // mkfifo and symlink both fail when the path already exists, so the file has to go first.
    loader.removeConfig();
    ASSERT_EQ(0, c.make());
    log.clear();
    sts_server_handle_t server = nullptr;
    EXPECT_EQ(STS_ESYS, open("nimbulon:nimbulon.cloud", nullptr, &server));
    EXPECT_EQ(nullptr, server);
    EXPECT_TRUE(log.contains(conf + " is not a regular file", 4)) << log.all();
    // Removes the link itself, not what it points to, so that neither the next case nor the
    // cleanup meets it.
    unlink(conf.c_str());
  }
}

// --- control commands ---

TEST_F(Config, Command13FillsTheRequestRecord) {
  const std::string text = textOf(server);
  sts_config_request_t request;
  // The record starts as junk, so the zeros checked below must come from the command. That loop
  // begins at the terminator, right behind the text.
  std::memset(&request, 0xAB, sizeof(request));
  log.clear();
  ASSERT_EQ(0u, ioctl()(server, STS_IOCTL_GET_CONFIG, &request));
  EXPECT_EQ(text, std::string(request.text));
  for (size_t i = text.size(); i < sizeof(request.text); ++i)
    ASSERT_EQ(0, request.text[i]) << "the text area is zeroed, byte " << i;
  EXPECT_EQ(0u, request.length) << "the length is not stored";
  EXPECT_TRUE(log.contains("entry stspi_ioctl cmd=(13)", 3));
  EXPECT_TRUE(log.contains("leave stspi_ioctl", 3));
}

TEST_F(Config, Command13RefusesATextThatFillsTheRecord) {
  // Container names kept in the file make the text long.
  std::string file = "[NIMB]\n";
  // Sixty names of 201 or 202 characters add 12110 characters, more than the 10239 asserted below.
  // The number at the end keeps the names apart, since the letters repeat after 26.
  for (int i = 0; i < 60; ++i)
    file += "NIMB_CONTAINER_NAME=" + std::string(200, 'a' + (i % 26)) + std::to_string(i) + "\n";
  loader.writeConfig(file);
  sts_server_handle_t s = openWithoutLogin();
  ASSERT_NE(nullptr, s);
  ASSERT_GE(textOf(s).size(), 10239u);
  sts_config_request_t request;
  std::memset(&request, 0xAB, sizeof(request));
  EXPECT_EQ(STS_ENOSPC, ioctl()(s, STS_IOCTL_GET_CONFIG, &request));
  // The record was junk, so an empty text and a zero length show that a refusal leaves no part of
  // the text.
  EXPECT_EQ(0, request.text[0]);
  EXPECT_EQ(0u, request.length);
}

TEST_F(Config, Command14ReplacesTheConfiguration) {
  // The argument is the text itself, not a request record as for command 13. The temporary string
  // lives until the end of the full expression and so through the call.
  EXPECT_EQ(0u, ioctl()(server, STS_IOCTL_SET_CONFIG,
                        const_cast<char*>(record("CURL_TIMEOUT", "321").c_str())));
  EXPECT_NE(std::string::npos, loader.readConfig().find("CURL_TIMEOUT=321\n"));
  EXPECT_TRUE(log.contains("entry stspi_ioctl cmd=(14)", 3));

  const std::string refused = containerRecord("x");
  // The first set rewrote the file, so it is put back before the refusal is compared with
  // initial().
  loader.writeConfig(kInitial);
  EXPECT_EQ(STS_ESOFTWARE,
            ioctl()(server, STS_IOCTL_SET_CONFIG, const_cast<char*>(refused.c_str())));
  EXPECT_EQ(initial(), loader.readConfig());
}

struct IoctlCase {
  const char* label;
  // This flag and nullArgument replace the session or the argument by null; otherwise the open
  // session and a zeroed record are passed.
  bool nullServer;
  int command;
  bool nullArgument;
  sts_err_t expected;
};

void PrintTo(const IoctlCase& c, std::ostream* os) { *os << c.label; }

class Ioctl : public Config, public ::testing::WithParamInterface<IoctlCase> {};

TEST_P(Ioctl, RefusesWhatItCannotDo) {
  const IoctlCase& c = GetParam();
  sts_config_request_t request{};
  EXPECT_EQ(c.expected, ioctl()(c.nullServer ? nullptr : server, c.command,
                                c.nullArgument ? nullptr : &request));
  EXPECT_EQ(initial(), loader.readConfig());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Ioctl,
    ::testing::Values(IoctlCase{"UnknownCommand", false, 99, false, STS_ENOTSUP},
                      IoctlCase{"NegativeCommand", false, -1, false, STS_ENOTSUP},
                      IoctlCase{"NullServer", true, STS_IOCTL_GET_CONFIG, false, STS_EINVAL},
                      IoctlCase{"GetWithoutRecord", false, STS_IOCTL_GET_CONFIG, true, STS_EINVAL},
                      IoctlCase{"SetWithoutText", false, STS_IOCTL_SET_CONFIG, true, STS_EINVAL},
                      IoctlCase{"CheckWithoutRecord", false, NIMBULON_IOCTL_CHECK_IMAGE, true,
                                STS_EINVAL},
                      IoctlCase{"UsageWithoutRecord", false, NIMBULON_IOCTL_LSU_USAGE, true,
                                STS_EINVAL},
                      IoctlCase{"CommandBesideTheLast", false, NIMBULON_IOCTL_LSU_USAGE + 1,
                                false, STS_ENOTSUP}),
    [](const ::testing::TestParamInfo<IoctlCase>& info) { return info.param.label; });

// --- against the store ---

// The image check's record with every out field set to junk, so that what
// the plug-in leaves in them shows.
std::unique_ptr<nimbulon_image_check_t> checkRecord(const std::string& lsu,
                                                    const std::string& image) {
  std::unique_ptr<nimbulon_image_check_t> request(new nimbulon_image_check_t);
  std::memset(request.get(), 0xAB, sizeof(*request));
  // Only the two names are cleared, so that they end in a zero byte. std::string::copy adds none,
  // hence the limit of one less than the field, which cuts longer names.
  std::memset(request->lsuName, 0, sizeof(request->lsuName));
  std::memset(request->imageName, 0, sizeof(request->imageName));
  lsu.copy(request->lsuName, sizeof(request->lsuName) - 1);
  image.copy(request->imageName, sizeof(request->imageName) - 1);
  return request;
}

TEST_F(Config, ImageCheckOfWhatDoesNotExistDoesNotRun) {
  NIMB_REQUIRE_STORE();
  sts_server_handle_t s = openStore();
  ASSERT_NE(nullptr, s);
  const std::string unit = newContainer("fe-check");
  sts_lsu_handle_t lsu = nullptr;
  // The container has to exist so that the first case fails for the image and not for the
  // container.
  ASSERT_EQ(0u, createLsu(s, unit, &lsu));
  struct Case {
    const char* label;
    std::string lsu;
    std::string image;
    sts_err_t expected;
    const char* logged;
  };
  // The first two cases name something the store does not hold. The last two are about the names
  // themselves: a slash in the image name and an empty storage-unit name.
  const Case cases[] = {
      {"no such image", unit, "nosuch", STS_ENOENT, "image nosuch does not exist in container"},
      {"no such container", unit + "-gone", "img", STS_ENOENT, "does not exist, HTTP code 404"},
      {"no image name", unit, "a/b", STS_EINVAL, "refused the image name 'a/b'"},
      {"no storage-unit name", "", "img", STS_EINVAL, "needs a storage-unit and an image name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto request = checkRecord(c.lsu, c.image);
    log.clear();
    EXPECT_EQ(c.expected, ioctl()(s, NIMBULON_IOCTL_CHECK_IMAGE, request.get())) << log.all();
    EXPECT_TRUE(log.contains(c.logged, 4)) << log.all();
    // These held junk on entry, so the zeros show that the fields are reset even when the check
    // does not run.
    EXPECT_EQ(0u, request->objectsChecked);
    EXPECT_EQ(0u, request->bytesChecked);
    EXPECT_EQ(0u, request->problemCount);
    EXPECT_EQ(0, request->report[0]);
  }
}

// The store's counts of a unit, through the plug-in's own command: the out
// fields hold the store's answer or zeros, never what the caller left there.
TEST_F(Config, StorageUnitUsageIsWhatTheStoreCounts) {
  NIMB_REQUIRE_STORE();
  sts_server_handle_t s = openStore();
  ASSERT_NE(nullptr, s);
  const std::string unit = newContainer("fe-usage");
  sts_lsu_handle_t lsu = nullptr;
  ASSERT_EQ(0u, createLsu(s, unit, &lsu));
  struct Case {
    const char* label;
    std::string lsu;
    sts_err_t expected;
    // Tells a count of zero from no count: the empty unit and the refused cases all report 0 bytes
    // and 0 objects, and this field is 1 only for the former.
    uint32_t counted;
  };
  const Case cases[] = {
      {"empty unit", unit, 0, 1},
      {"no such unit", unit + "-gone", STS_ENOENT, 0},
      {"no name", "", STS_EINVAL, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    nimbulon_lsu_usage_t request;
    std::memset(&request, 0xAB, sizeof(request));
    std::memset(request.lsuName, 0, sizeof(request.lsuName));
    c.lsu.copy(request.lsuName, sizeof(request.lsuName) - 1);
    log.clear();
    EXPECT_EQ(c.expected, ioctl()(s, NIMBULON_IOCTL_LSU_USAGE, &request)) << log.all();
    EXPECT_EQ(0u, request.bytesUsed);
    EXPECT_EQ(0u, request.objectCount);
    EXPECT_EQ(c.counted, request.counted);
    EXPECT_EQ(0u, request.reserved);
  }
}

// More problems than the report holds: as many lines as fit, then one that
// says how many more; the count has them all.
TEST_F(Config, ImageCheckReportIsCutWithTheCountOfTheRest) {
  NIMB_REQUIRE_STORE();
  sts_server_handle_t s = openStore();
  ASSERT_NE(nullptr, s);
  const std::string unit = newContainer("fe-check");
  sts_lsu_handle_t lsu = nullptr;
  ASSERT_EQ(0u, createLsu(s, unit, &lsu));
  // A block map that names 150 objects of an image the store does not hold,
  // each under a long name: about 77 KB of "missing" lines.
  const std::string source(500, 's');
  // Each missing line is the 500-character name, "/", up to three digits and ": missing", so 150
  // of them overflow the report.
  const size_t entries = 150;
  std::string blockMap;
  for (size_t i = 0; i < entries; ++i)
    blockMap += "#" + source + "/" + std::to_string(i) + ":" + std::to_string(i * 10) + ":0:10\n";
  StoreClient store(*env());
  // Dividing by 100 accepts any 2xx status; a failed transfer gives 0 and fails.
  ASSERT_EQ(2, store.putObject(unit, "img/IMAGE_PROPERTIES", "Unused content") / 100);
  ASSERT_EQ(2, store.putObject(unit, "img/BLOCK_MAP_FILE", blockMap) / 100);

  auto request = checkRecord(unit, "img");
  ASSERT_EQ(0u, ioctl()(s, NIMBULON_IOCTL_CHECK_IMAGE, request.get())) << log.all();
  // The two objects stored above count as checked together with the 150 missing ones, 152 in all.
  // The bytes are those of the two stored objects; "Unused content" has 14.
  EXPECT_EQ(2u + entries, request->objectsChecked);
  EXPECT_EQ(14u + blockMap.size(), request->bytesChecked);
  EXPECT_EQ(entries, request->problemCount);
  // Looked for before the report is read as a C string, which would run past the array without a
  // terminator.
  const void* end = std::memchr(request->report, 0, sizeof(request->report));
  ASSERT_NE(nullptr, end) << "the report is terminated";
  const std::string report(request->report);
  std::vector<std::string> lines;
  std::istringstream text(report);
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(source + "/0: missing", lines.front());
  // The last line is the summary, so the last problem shown is at size() - 2. If 61 lines came
  // back, problems 0 to 59 are shown and the summary has to say 90 more.
  EXPECT_EQ(source + "/" + std::to_string(lines.size() - 2) + ": missing", lines[lines.size() - 2]);
  const size_t shown = lines.size() - 1;
  EXPECT_EQ("... and " + std::to_string(entries - shown) + " more problems", lines.back());
  // Another line would need at most 514 characters with its line end, so with 520 more the report
  // must pass its capacity.
  EXPECT_GT(report.size() + source.size() + 20, sizeof(request->report) - 1)
      << "the report is filled before it is cut";
  EXPECT_TRUE(log.contains("Error: image check of img in " + unit + ": " + source +
                               "/149: missing",
                           4))
      << "every problem is logged, shown or not";
}

TEST_F(Config, ContainersAskedForAreCreatedByTheNextListing) {
  NIMB_REQUIRE_STORE();
  const std::string unit = newContainer("fe-asked");
  // The unit is only written to the file here, through a session without a login; the container is
  // created later, by the listing.
  ASSERT_EQ(0u, set(containerRecord(unit)));

  sts_server_handle_t next = openStore();
  ASSERT_NE(nullptr, next);
  log.clear();
  sts_err_t rv = 1;
  std::vector<std::string> names = listNames(next, &rv);
  ASSERT_EQ(0u, rv) << log.all();
  EXPECT_NE(names.end(), std::find(names.begin(), names.end(), unit));
  EXPECT_TRUE(log.contains("disk volume " + unit + " doesn't exist, creating one...", 3));
  StoreClient store(*env());
  EXPECT_EQ(204, store.headContainer(unit));

  log.clear();
  listNames(next, &rv);
  EXPECT_EQ(0u, rv);
  EXPECT_FALSE(log.contains("doesn't exist, creating one")) << "listed now, not created again";
}

// A log that cannot be read counts as 0. The test compares two counts, since the log may hold
// lines of earlier sessions.
size_t proxyConnects(const nimbtest::StoreEnv& env) {
  return fetest::countOf(fetest::readFile(env.storeDir + "/log/tinyproxy.log"), "CONNECT");
}

TEST_F(Config, AnHttpProxyCarriesTheWholeSession) {
  NIMB_REQUIRE_STORE();
  const std::string proxy = env()->proxy;  // host:port
  const std::string::size_type colon = proxy.rfind(':');
  ASSERT_NE(std::string::npos, colon);
  loader.writeConfig("[NIMB]\nPROXY_TYPE=HTTP\nPROXY_IP=" + proxy.substr(0, colon) +
                     "\nPROXY_PORT=" + proxy.substr(colon + 1) + "\n");
  const size_t before = proxyConnects(*env());

  sts_server_handle_t s = openStore();
  ASSERT_NE(nullptr, s);
  EXPECT_FALSE(log.contains("Disabling proxy"));
  const std::string unit = newContainer("fe-proxy");
  sts_lsu_handle_t lsu = nullptr;
  ASSERT_EQ(0u, createLsu(s, unit, &lsu));
  sts_err_t rv = 1;
  std::vector<std::string> names = listNames(s, &rv);
  EXPECT_EQ(0u, rv) << log.all();
  EXPECT_NE(names.end(), std::find(names.begin(), names.end(), unit));
  // Deletes the container, but the handle stays on the fixture's list and TearDown() still closes
  // it. The later removeContainer() then finds nothing, which it ignores.
  EXPECT_EQ(0u, deleteLsu()(lsu));

  EXPECT_GT(proxyConnects(*env()), before) << "the requests went through the proxy";
}

TEST_F(Config, AProxyWhereNothingListensStopsTheSession) {
  NIMB_REQUIRE_STORE();
  nimbtest::SleepRecorder waits;  // the transport's retries wait through it
  loader.writeConfig("[NIMB]\nPROXY_TYPE=HTTP\nPROXY_IP=127.0.0.1\nPROXY_PORT=1\n");
  sts_server_handle_t s = nullptr;
  // Nothing answered: a network failure, not a refused key.
  EXPECT_EQ(STS_ENET, open(env()->serverName, env()->user, env()->key, &s));
  // The opening fails but still hands back a session, which open() keeps for TearDown() to close.
  EXPECT_NE(nullptr, s);
  EXPECT_FALSE(log.contains("Credential is accepted"));
  // The session must not go on without its proxy when that cannot be reached.
  EXPECT_FALSE(log.contains("Disabling proxy"));
}

}  // namespace
