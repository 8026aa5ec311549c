// nimbctl end to end: the commands run in this process (so the plug-in's
// waits go through the sleep recorder), against a private copy of the built
// plug-in and, where a store is needed, the local store of with-store.sh.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Commands.h"
#include "Failure.h"
#include "Nimbctl.h"
#include "Output.h"
#include "Progress.h"
#include "support/Capture.h"
#include "support/HostLoader.h"

namespace {

using nimbctl::Io;

struct Result {
  int code = -1;
  std::string out;
  std::string err;
};

std::string readAll(FILE* f) {
  std::string text;
  std::rewind(f);
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
  return text;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

std::string randomBytes(size_t size, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::string data(size, '\0');
  for (size_t i = 0; i < size; i += 8) {
    uint64_t v = gen();
    for (size_t k = 0; k < 8 && i + k < size; ++k) data[i + k] = static_cast<char>(v >> (8 * k));
  }
  return data;
}

// Runs nimbctl with an environment of its own and captured streams.
Result runNimbctl(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env, const std::string& input = "") {
  FILE* in = std::tmpfile();
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  std::fwrite(input.data(), 1, input.size(), in);
  std::rewind(in);
  Io io;
  io.in = in;
  io.out = out;
  io.err = err;
  io.errIsTerminal = false;
  io.env = [&env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  io.promptSecret = [](const std::string&) { return std::optional<std::string>(); };
  std::vector<std::string> argv{"nimbctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  Result r;
  r.code = nimbctl::run(argv, io);
  r.out = readAll(out);
  r.err = readAll(err);
  std::fclose(in);
  std::fclose(out);
  std::fclose(err);
  return r;
}

std::string describe(const Result& r) {
  return "exit " + std::to_string(r.code) + "\n--- stdout\n" + r.out + "\n--- stderr\n" + r.err;
}

// ------------------------------------------------------------ without a store

TEST(NimbctlParsing, IncludeRanges) {
  struct Case {
    const char* text;
    const char* image;
    uint64_t offset;
    bool toEnd;
    uint64_t length;
    bool hasDest;
    uint64_t dest;
  };
  const Case cases[] = {
      {"daily:0:4096", "daily", 0, false, 4096, false, 0},
      {"daily:1M:2M@3M", "daily", 1 << 20, false, 2 << 20, true, 3 << 20},
      {"daily:512:end", "daily", 512, true, 0, false, 0},
      {"a:b:10:20", "a:b", 10, false, 20, false, 0},     // colons stay in the name
      {"mail@host:0:1K@2K", "mail@host", 0, false, 1024, true, 2048},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    nimbctl::IncludeRange r = nimbctl::parseIncludeRange(c.text);
    EXPECT_EQ(r.image, c.image);
    EXPECT_EQ(r.offset, c.offset);
    EXPECT_EQ(r.toEnd, c.toEnd);
    EXPECT_EQ(r.length, c.length);
    EXPECT_EQ(r.hasDestination, c.hasDest);
    EXPECT_EQ(r.destination, c.dest);
  }
  for (const char* bad : {"daily", "daily:0", ":0:10", "daily:x:10", "daily:0:0", "daily:0:10@",
                          "daily:0:10Q"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(nimbctl::parseIncludeRange(bad), nimbctl::UsageError);
  }
}

TEST(NimbctlParsing, Sizes) {
  EXPECT_EQ(nimbctl::parseSize("0", "size"), 0u);
  EXPECT_EQ(nimbctl::parseSize("1048576", "size"), 1048576u);
  EXPECT_EQ(nimbctl::parseSize("64K", "size"), 65536u);
  EXPECT_EQ(nimbctl::parseSize("1MiB", "size"), 1048576u);
  EXPECT_EQ(nimbctl::parseSize("2g", "size"), 2ull << 30);
  EXPECT_THROW(nimbctl::parseSize("-1", "size"), nimbctl::UsageError);
  EXPECT_THROW(nimbctl::parseSize("99999999999999999999", "size"), nimbctl::UsageError);
  EXPECT_THROW(nimbctl::parseSize("20000000T", "size"), nimbctl::UsageError);
  EXPECT_THROW(nimbctl::parsePieceSize("0"), nimbctl::UsageError);
  EXPECT_THROW(nimbctl::parsePieceSize("2G"), nimbctl::UsageError);
}

TEST(NimbctlParsing, ConfigTextRecords) {
  const std::string text =
      "#comment=nimbulon settings;"
      "name=WRITE_BUFFER_SIZE,kind=1,desc=Size of buffer,value=10485760,min=1048576;"
      "name=REGION,kind=3,desc=Login server region,value=US;"
      "name=SHORT,kind=1";
  auto records = nimbctl::parseConfigText(text);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].key, "WRITE_BUFFER_SIZE");
  EXPECT_EQ(records[0].value, "10485760");
  EXPECT_EQ(records[1].key, "REGION");
  EXPECT_EQ(nimbctl::replaceConfigValue(records[0], "2097152"),
            "name=WRITE_BUFFER_SIZE,kind=1,desc=Size of buffer,value=2097152,min=1048576");
}

TEST(NimbctlOutput, JsonQuotesEverything) {
  EXPECT_EQ(nimbctl::Json::quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u0001\"");
  EXPECT_EQ(nimbctl::Json::quote("\xff"), "\"\\ufffd\"");
  EXPECT_EQ(nimbctl::Json::quote("gr\xc3\xbc\xc3\x9f"), "\"gr\xc3\xbc\xc3\x9f\"");
  nimbctl::Json j = nimbctl::Json::object()
                        .set("n", uint64_t(18446744073709551615ull))
                        .set("list", nimbctl::Json::array().push("x").push(true));
  EXPECT_EQ(j.dump(0), "{\"n\":18446744073709551615,\"list\":[\"x\",true]}");
}

TEST(NimbctlOutput, ProgressLine) {
  std::string line = nimbctl::Progress::render("put img", 5u << 20, 10u << 20, 2.0, 80);
  EXPECT_NE(line.find("50%"), std::string::npos) << line;
  EXPECT_NE(line.find("5.00 MiB / 10.0 MiB"), std::string::npos) << line;
  EXPECT_NE(line.find("2.50 MiB/s"), std::string::npos) << line;
  EXPECT_NE(line.find("ETA 0:02"), std::string::npos) << line;
  EXPECT_LT(line.size(), 80u);
  // Unknown total (a pipe): no bar, no time left.
  std::string pipe = nimbctl::Progress::render("put img", 1024, 0, 1.0, 80);
  EXPECT_EQ(pipe.find('%'), std::string::npos) << pipe;
  EXPECT_EQ(pipe.find("ETA"), std::string::npos) << pipe;
}

TEST(NimbctlCommandLine, HelpOnEveryCommand) {
  const std::vector<std::vector<std::string>> commands = {
      {},
      {"server", "info"},
      {"lsu", "list"},
      {"lsu", "create"},
      {"lsu", "info"},
      {"lsu", "delete"},
      {"image", "list"},
      {"image", "info"},
      {"image", "put"},
      {"image", "get"},
      {"image", "delete"},
      {"image", "include"},
      {"meta", "put"},
      {"meta", "get"},
      {"config", "get"},
      {"config", "set"},
      {"verify"},
  };
  for (auto args : commands) {
    std::string name;
    for (const auto& a : args) name += " " + a;
    SCOPED_TRACE(name);
    args.push_back("--help");
    Result r = runNimbctl(args, {});
    EXPECT_EQ(r.code, 0) << describe(r);
    EXPECT_NE(r.out.find("Usage: nimbctl" + name), std::string::npos) << describe(r);
  }
}

TEST(NimbctlCommandLine, UsageErrorsExitWithTwo) {
  const std::string plugin = NIMBULON_PLUGIN_PATH;
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    const char* message;
  };
  const std::map<std::string, std::string> full = {{"NIMBULON_SERVER", "nimbulon:localhost/x"},
                                                   {"NIMBULON_USER", "u"},
                                                   {"NIMBULON_PLUGIN", plugin}};
  const Case cases[] = {
      {{"image"}, full, "A subcommand is required"},
      {{"image", "put", "--lsu", "x", "img"}, full, "file is required"},
      {{"lsu", "list", "--bogus"}, full, "--bogus"},
      {{"lsu", "list"}, {{"NIMBULON_USER", "u"}}, "no server name"},
      {{"lsu", "list"}, {{"NIMBULON_SERVER", "nimbulon:x"}}, "no user name"},
      {{"lsu", "list"}, full, "no key"},
      {{"config", "set", "PROXY_IP=a;REGION=UK"}, full, "must not contain"},
      {{"config", "set", "novalue"}, full, "KEY=VALUE"},
      {{"image", "include", "--lsu", "x", "new", "--from", "old"}, full, "invalid range"},
      {{"image", "get", "--lsu", "x", "--json", "img", "-"}, full, "--json"},
      {{"verify", "--lsu", "x", "img", "--sha256", "abc"}, full, "64 hexadecimal"},
      {{"--interface", "12", "lsu", "list"}, full, "12"},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += " " + a;
    SCOPED_TRACE(name);
    Result r = runNimbctl(c.args, c.env);
    EXPECT_EQ(r.code, 2) << describe(r);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << describe(r);
  }
}

TEST(NimbctlCommandLine, MissingPluginIsAFailure) {
  Result r = runNimbctl({"--plugin", "/nonexistent/libnimbulon.so", "--json", "lsu", "list"},
                        {{"NIMBULON_SERVER", "nimbulon:x/y"},
                         {"NIMBULON_USER", "u"},
                         {"NIMBULON_KEY", "k"}});
  EXPECT_EQ(r.code, 1) << describe(r);
  EXPECT_NE(r.err.find("nimbctl: load plug-in failed: 2060018 file not found"),
            std::string::npos)
      << describe(r);
  EXPECT_NE(r.out.find("\"code\": 2060018"), std::string::npos) << describe(r);
}

// ------------------------------------------------------------ against the store

class NimbctlStore : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* server = std::getenv("NIMBULON_TEST_SERVER");
    if (server == nullptr || *server == '\0')
      GTEST_SKIP() << "NIMBULON_TEST_SERVER is not set; run the tests through "
                      "scripts/with-store.sh (scripts/test.sh does)";
    ASSERT_TRUE(loader_.loaded()) << loader_.error();
    const char* ca = std::getenv("NIMBULON_TEST_CA");
    ASSERT_TRUE(ca != nullptr && loader_.installCa(ca)) << "cannot install the store's CA";
    env_ = {{"NIMBULON_SERVER", server},
            {"NIMBULON_USER", std::getenv("NIMBULON_TEST_USER")},
            {"NIMBULON_KEY", std::getenv("NIMBULON_TEST_KEY")},
            {"NIMBULON_PLUGIN", loader_.pluginPath()}};
    static int counter = 0;
    lsu_ = "nimbctl-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    char pattern[] = "/tmp/nimbctl-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }

  void TearDown() override {
    if (!lsu_.empty() && !env_.empty()) {
      // Best effort: whatever a failed test left behind.
      Result list = run({"image", "list", "--lsu", lsu_});
      if (list.code == 0) {
        std::istringstream names(list.out);
        std::string name;
        while (std::getline(names, name))
          if (!name.empty()) run({"image", "delete", "--lsu", lsu_, name});
        run({"lsu", "delete", lsu_});
      }
    }
    if (!dir_.empty()) {
      std::string cmd = "rm -rf '" + dir_ + "'";
      if (system(cmd.c_str()) != 0) {
        // A temporary directory left behind is harmless.
      }
    }
  }

  Result run(const std::vector<std::string>& args, const std::string& input = "") {
    return runNimbctl(args, env_, input);
  }
  Result runWith(const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& changes) {
    auto env = env_;
    for (const auto& c : changes) env[c.first] = c.second;
    return runNimbctl(args, env);
  }

  void createLsu() {
    Result r = run({"lsu", "create", lsu_});
    ASSERT_EQ(r.code, 0) << describe(r);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  std::string putFile(const std::string& image, const std::string& data,
                      const std::vector<std::string>& extra = {}) {
    writeFile(path(image + ".in"), data);
    std::vector<std::string> args{"image", "put", "--lsu", lsu_, image, path(image + ".in")};
    args.insert(args.end(), extra.begin(), extra.end());
    Result r = run(args);
    EXPECT_EQ(r.code, 0) << describe(r);
    return r.out;
  }

  nimbtest::HostLoader loader_;
  nimbtest::SleepRecorder sleeps_;
  std::map<std::string, std::string> env_;
  std::string lsu_;
  std::string dir_;
};

TEST_F(NimbctlStore, ServerInfoLogsIn) {
  Result r = run({"server", "info"});
  ASSERT_EQ(r.code, 0) << describe(r);
  EXPECT_NE(r.out.find(env_["NIMBULON_SERVER"]), std::string::npos) << describe(r);
  EXPECT_NE(r.out.find("storage type:      nimbulon"), std::string::npos) << describe(r);
  EXPECT_NE(r.out.find("interface version: 11"), std::string::npos) << describe(r);
}

TEST_F(NimbctlStore, PutAndGetRoundTrip) {
  // Small write buffers and odd pieces, so the image spans several data
  // objects and pieces straddle their borders.
  loader_.writeConfig("[NIMB]\nWRITE_BUFFER_SIZE=1048576\n");
  createLsu();
  const std::string data = randomBytes(3 * 1024 * 1024 + 12345, 1);
  putFile("backup_1", data, {"--piece-size", "300K"});

  Result list = run({"image", "list", "--lsu", lsu_});
  ASSERT_EQ(list.code, 0) << describe(list);
  EXPECT_EQ(list.out, "backup_1\n");

  Result info = run({"--json", "image", "info", "--lsu", lsu_, "backup_1"});
  ASSERT_EQ(info.code, 0) << describe(info);
  EXPECT_NE(info.out.find("\"size\": " + std::to_string(data.size())), std::string::npos)
      << describe(info);
  EXPECT_NE(info.out.find("\"status\": 4"), std::string::npos) << describe(info);

  Result get = run({"image", "get", "--lsu", lsu_, "--piece-size", "700K", "backup_1",
                    path("restored")});
  ASSERT_EQ(get.code, 0) << describe(get);
  EXPECT_TRUE(readFile(path("restored")) == data) << "restored file differs";

  // The same through standard output.
  Result toStdout = run({"image", "get", "--lsu", lsu_, "backup_1", "-"});
  ASSERT_EQ(toStdout.code, 0) << toStdout.err;
  EXPECT_TRUE(toStdout.out == data) << "standard output differs";

  // An existing file is replaced only with --force.
  Result again = run({"image", "get", "--lsu", lsu_, "backup_1", path("restored")});
  EXPECT_EQ(again.code, 2) << describe(again);
  EXPECT_NE(again.err.find("--force"), std::string::npos) << describe(again);

  Result verified = run({"verify", "--lsu", lsu_, "backup_1", "--file", path("backup_1.in")});
  EXPECT_EQ(verified.code, 0) << describe(verified);
}

TEST_F(NimbctlStore, PutFromStandardInputAndVerifyBySha) {
  createLsu();
  const std::string data = randomBytes(2 * 1024 * 1024 + 7, 2);
  Result put = run({"--json", "image", "put", "--lsu", lsu_, "piped", "-"}, data);
  ASSERT_EQ(put.code, 0) << describe(put);
  size_t at = put.out.find("\"sha256\": \"");
  ASSERT_NE(at, std::string::npos) << describe(put);
  std::string sha = put.out.substr(at + 11, 64);

  Result ok = run({"verify", "--lsu", lsu_, "piped", "--sha256", sha});
  EXPECT_EQ(ok.code, 0) << describe(ok);
  std::string wrong = sha;
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  Result bad = run({"verify", "--lsu", lsu_, "piped", "--sha256", wrong});
  EXPECT_EQ(bad.code, 3) << describe(bad);

  // A file that differs in one byte is found, with the offset.
  std::string changed = data;
  changed[1234567] = static_cast<char>(changed[1234567] ^ 0x40);
  writeFile(path("changed"), changed);
  Result differs = run({"verify", "--lsu", lsu_, "piped", "--file", path("changed")});
  EXPECT_EQ(differs.code, 3) << describe(differs);
  EXPECT_NE(differs.err.find("at image offset 1234567"), std::string::npos) << describe(differs);
}

TEST_F(NimbctlStore, IncludeBuildsAnImageFromRanges) {
  loader_.writeConfig("[NIMB]\nWRITE_BUFFER_SIZE=1048576\n");
  createLsu();
  const std::string data = randomBytes(3 * 1024 * 1024, 3);
  putFile("full_1", data);

  // Two ranges: one straddling the first object border, one from the start.
  Result inc = run({"image", "include", "--lsu", lsu_, "synth_1", "--from",
                    "full_1:1000000:100000", "--from", "full_1:0:4096"});
  ASSERT_EQ(inc.code, 0) << describe(inc);
  const std::string expected = data.substr(1000000, 100000) + data.substr(0, 4096);

  Result info = run({"--json", "image", "info", "--lsu", lsu_, "synth_1"});
  ASSERT_EQ(info.code, 0) << describe(info);
  EXPECT_NE(info.out.find("\"size\": " + std::to_string(expected.size())), std::string::npos)
      << describe(info);

  Result get = run({"image", "get", "--lsu", lsu_, "synth_1", path("synth")});
  ASSERT_EQ(get.code, 0) << describe(get);
  EXPECT_TRUE(readFile(path("synth")) == expected) << "included data differs";
  Result part = run({"verify", "--lsu", lsu_, "synth_1", "--length", "100000", "--file",
                     path("full_1.in"), "--file-offset", "1000000"});
  EXPECT_EQ(part.code, 0) << describe(part);

  // Deleting the source first keeps the data the new image uses; deleting
  // the new image then removes the rest, leaving the unit empty.
  Result del = run({"image", "delete", "--lsu", lsu_, "full_1"});
  ASSERT_EQ(del.code, 0) << describe(del);
  Result still = run({"image", "get", "--lsu", lsu_, "synth_1", path("synth_after")});
  ASSERT_EQ(still.code, 0) << describe(still);
  EXPECT_TRUE(readFile(path("synth_after")) == expected) << "included data lost";
  del = run({"image", "delete", "--lsu", lsu_, "synth_1"});
  ASSERT_EQ(del.code, 0) << describe(del);
  Result list = run({"image", "list", "--lsu", lsu_});
  ASSERT_EQ(list.code, 0) << describe(list);
  EXPECT_EQ(list.out, "") << describe(list);
}

TEST_F(NimbctlStore, IncludeBeyondTheSourceCreatesNothing) {
  createLsu();
  putFile("small", randomBytes(5000, 4));
  Result inc =
      run({"image", "include", "--lsu", lsu_, "synth", "--from", "small:4000:2000"});
  EXPECT_EQ(inc.code, 1) << describe(inc);
  EXPECT_NE(inc.err.find("beyond its end"), std::string::npos) << describe(inc);
  Result list = run({"image", "list", "--lsu", lsu_});
  EXPECT_EQ(list.out, "small\n") << describe(list);
}

TEST_F(NimbctlStore, FailedPutRemovesTheIncompleteImage) {
  createLsu();
  // A directory opens but cannot be read: the failure comes after the image
  // was created.
  const std::string unreadable = path("a-directory");
  ASSERT_EQ(mkdir(unreadable.c_str(), 0700), 0);
  Result r = run({"image", "put", "--lsu", lsu_, "broken", unreadable});
  EXPECT_EQ(r.code, 1) << describe(r);
  EXPECT_NE(r.err.find("nimbctl: read \"" + unreadable + "\" failed: Is a directory"),
            std::string::npos)
      << describe(r);
  EXPECT_NE(r.err.find("removed the incomplete image \"broken\""), std::string::npos)
      << describe(r);
  EXPECT_EQ(run({"image", "list", "--lsu", lsu_}).out, "");

  Result kept = run({"image", "put", "--lsu", lsu_, "--keep-partial", "broken", unreadable});
  EXPECT_EQ(kept.code, 1) << describe(kept);
  EXPECT_EQ(run({"image", "list", "--lsu", lsu_}).out, "broken\n");
}

TEST_F(NimbctlStore, DeleteRemovesTheImage) {
  createLsu();
  putFile("gone", randomBytes(100000, 5));
  putFile("kept", randomBytes(1000, 6));
  Result del = run({"image", "delete", "--lsu", lsu_, "gone"});
  ASSERT_EQ(del.code, 0) << describe(del);
  Result list = run({"image", "list", "--lsu", lsu_});
  EXPECT_EQ(list.out, "kept\n") << describe(list);
  Result info = run({"image", "info", "--lsu", lsu_, "gone"});
  EXPECT_EQ(info.code, 1) << describe(info);

  // A unit that still holds an image is not deleted.
  Result busy = run({"lsu", "delete", lsu_});
  EXPECT_EQ(busy.code, 1) << describe(busy);
  ASSERT_EQ(run({"image", "delete", "--lsu", lsu_, "kept"}).code, 0);
  Result empty = run({"lsu", "delete", lsu_});
  EXPECT_EQ(empty.code, 0) << describe(empty);
  Result units = run({"lsu", "list"});
  EXPECT_EQ(units.out.find(lsu_ + "\n"), std::string::npos) << describe(units);
}

TEST_F(NimbctlStore, MetadataRoundTrip) {
  createLsu();
  putFile("with_meta", randomBytes(10000, 7));
  const std::string meta = randomBytes(70000, 8);
  writeFile(path("meta.in"), meta);
  Result put = run({"meta", "put", "--lsu", lsu_, "--piece-size", "32K", "with_meta",
                    path("meta.in")});
  ASSERT_EQ(put.code, 0) << describe(put);
  Result get = run({"meta", "get", "--lsu", lsu_, "with_meta", path("meta.out")});
  ASSERT_EQ(get.code, 0) << describe(get);
  EXPECT_TRUE(readFile(path("meta.out")) == meta) << "metadata differs";
}

TEST_F(NimbctlStore, ConfigGetAndSet) {
  Result get = run({"config", "get", "WRITE_BUFFER_SIZE"});
  ASSERT_EQ(get.code, 0) << describe(get);
  EXPECT_EQ(get.out, "10485760\n");

  Result set = run({"config", "set", "READ_BUFFER_SIZE=1048576", "CURL_TIMEOUT=600"});
  ASSERT_EQ(set.code, 0) << describe(set);
  std::string file = loader_.readConfig();
  EXPECT_NE(file.find("READ_BUFFER_SIZE=1048576"), std::string::npos) << file;
  EXPECT_NE(file.find("CURL_TIMEOUT=600"), std::string::npos) << file;
  // A new session reads the new file.
  Result after = run({"config", "get", "READ_BUFFER_SIZE", "CURL_TIMEOUT"});
  EXPECT_EQ(after.out, "READ_BUFFER_SIZE=1048576\nCURL_TIMEOUT=600\n") << describe(after);

  // Refused by the plug-in: the reason is shown, the file is unchanged.
  Result refused = run({"config", "set", "WRITE_BUFFER_SIZE=5"});
  EXPECT_EQ(refused.code, 1) << describe(refused);
  EXPECT_NE(refused.err.find("nimbctl: set configuration failed: 2060"), std::string::npos)
      << describe(refused);
  EXPECT_EQ(loader_.readConfig(), file);

  // Settings given together are written together.
  Result region = run({"config", "set", "CURL_TIMEOUT=700", "REGION=UK"});
  ASSERT_EQ(region.code, 0) << describe(region);
  EXPECT_NE(loader_.readConfig().find("REGION=UK"), std::string::npos) << loader_.readConfig();

  Result unknown = run({"config", "set", "NO_SUCH_KEY=1"});
  EXPECT_EQ(unknown.code, 2) << describe(unknown);

  // The version-9 interface reaches the configuration through the control call.
  Result v9 = run({"--interface", "9", "config", "get", "READ_BUFFER_SIZE"});
  EXPECT_EQ(v9.code, 0) << describe(v9);
  EXPECT_EQ(v9.out, "1048576\n") << describe(v9);
}

TEST_F(NimbctlStore, InterfaceVersion9RoundTrip) {
  createLsu();
  const std::string data = randomBytes(200000, 9);
  writeFile(path("v9.in"), data);
  Result put = run({"--interface", "9", "image", "put", "--lsu", lsu_, "v9", path("v9.in")});
  ASSERT_EQ(put.code, 0) << describe(put);
  Result get = run({"--interface", "9", "image", "get", "--lsu", lsu_, "v9", path("v9.out")});
  ASSERT_EQ(get.code, 0) << describe(get);
  EXPECT_TRUE(readFile(path("v9.out")) == data);
  Result inc = run({"--interface", "9", "image", "include", "--lsu", lsu_, "x", "--from",
                    "v9:0:10"});
  EXPECT_EQ(inc.code, 2) << describe(inc);
}

TEST_F(NimbctlStore, WrongKeyIsAnAuthorizationFailure) {
  const std::string key = "not-the-key-5a1c";
  Result r = runWith({"--json", "lsu", "list"}, {{"NIMBULON_KEY", key}});
  EXPECT_EQ(r.code, 1) << describe(r);
  EXPECT_NE(r.err.find("nimbctl: open server failed: 2060029 authorization failure\n"),
            std::string::npos)
      << describe(r);
  EXPECT_NE(r.out.find("\"code\": 2060029"), std::string::npos) << describe(r);
  EXPECT_EQ(r.out.find(key), std::string::npos);
  EXPECT_EQ(r.err.find(key), std::string::npos);

  // The same key from a file.
  writeFile(path("key"), key + "\n");
  chmod(path("key").c_str(), 0600);
  Result fromFile = runWith({"--key-file", path("key"), "lsu", "list"}, {{"NIMBULON_KEY", ""}});
  EXPECT_EQ(fromFile.code, 1) << describe(fromFile);
  EXPECT_NE(fromFile.err.find("2060029 authorization failure"), std::string::npos)
      << describe(fromFile);
}

TEST_F(NimbctlStore, UnknownStorageUnit) {
  const std::string missing = lsu_ + "-missing";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"lsu", "info", missing},
           {"lsu", "delete", missing},
           {"image", "list", "--lsu", missing},
           {"image", "put", "--lsu", missing, "img", "-"}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    Result r = run(args);
    EXPECT_EQ(r.code, 1) << describe(r);
    EXPECT_NE(r.err.find("nimbctl: look up storage unit \"" + missing +
                         "\" failed: 2060013 no more entries\n"),
              std::string::npos)
        << describe(r);
  }
  // Nothing of the above created the unit.
  Result units = run({"lsu", "list"});
  ASSERT_EQ(units.code, 0) << describe(units);
  EXPECT_EQ(units.out.find(missing), std::string::npos) << describe(units);
}

TEST_F(NimbctlStore, UnknownImage) {
  createLsu();
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"image", "info", "--lsu", lsu_, "nosuch"},
           {"image", "get", "--lsu", lsu_, "nosuch", path("nosuch.out")},
           {"image", "delete", "--lsu", lsu_, "nosuch"},
           {"verify", "--lsu", lsu_, "nosuch"},
           {"image", "include", "--lsu", lsu_, "new", "--from", "nosuch:0:10"}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    Result r = run(args);
    EXPECT_EQ(r.code, 1) << describe(r);
    EXPECT_NE(r.err.find("nimbctl: look up image \"nosuch\" failed: 2060013 no more entries\n"),
              std::string::npos)
        << describe(r);
  }
  EXPECT_FALSE(std::ifstream(path("nosuch.out")).good()) << "a failed get left a file";
  Result list = run({"image", "list", "--lsu", lsu_});
  EXPECT_EQ(list.out, "") << describe(list);
}

TEST_F(NimbctlStore, UnreachableServer) {
  // Short time-outs bound the attempt even if a name were to resolve.
  loader_.writeConfig("[NIMB]\nCURL_CONNECT_TIMEOUT=5\nCURL_TIMEOUT=10\n");
  for (const char* server : {"nimbulon:nowhere.invalid/auth/v1.0",
                             "nimbulon:127.0.0.2/auth/v1.0"}) {
    SCOPED_TRACE(server);
    Result r = runWith({"lsu", "list"}, {{"NIMBULON_SERVER", server}});
    // Nothing answered, so the plug-in reports the network failure, not an
    // authorization failure.
    EXPECT_EQ(r.code, 1) << describe(r);
    EXPECT_EQ(r.err.rfind("nimbctl: open server failed: 2060019 ", 0), 0u)
        << describe(r);
    EXPECT_NE(r.err.find("names a reachable authentication endpoint"), std::string::npos)
        << describe(r);
  }
}

}  // namespace
