// nimbctl end to end: the commands run in this process (so the plug-in's
// waits go through the sleep recorder), against a private copy of the built
// plug-in and, where a store is needed, the local store of with-store.sh.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Commands.h"
#include "Failure.h"
#include "Nimbctl.h"
#include "OpenRc.h"
#include "Output.h"
#include "Progress.h"
#include "System.h"
#include "Preflight.h"
#include "PluginLog.h"
#include "common/Log.h"
#include "tests/support/Capture.h"
#include "tests/support/HostLoader.h"
#include "tests/support/OpensslMd5.h"
#include "tests/support/StoreEnv.h"
#include "tests/support/StoreFront.h"
#include "tests/support/StoreInspector.h"
#include "tests/support/TestCa.h"
#include "tests/support/TestHttpsServer.h"

namespace {

using nimbctl::Io;

// Outcome of one run: the exit code and the text of both streams. The code starts at -1, which no
// test here expects, so a Result that was not filled by a run cannot pass for a success.
struct Result {
  int code = -1;
  std::string out;
  std::string err;
};

// Reads a stream back from its start, so it has to be called after the run has finished writing.
// The rewind is also what C requires between writing to and reading from the same update stream;
// without it the read could miss text or fail.
std::string readAll(FILE* f) {
  std::string text;
  std::rewind(f);
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
  return text;
}

// Gives the bytes unchanged, since the file is opened in binary mode. A file that cannot be opened
// gives an empty string rather than an error, so a comparison with non-empty expected data is what
// reveals a missing file.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the whole content of the file. The stream is closed when the function returns, so the
// data is there for a nimbctl run or a readFile that follows directly.
void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Data that looks random but depends on the seed alone, so a failing transfer can be repeated with
// the same bytes. The tests use different seeds for different images, so that a mix-up of two
// images shows as a difference.
std::string randomBytes(size_t size, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::string data(size, '\0');
  for (size_t i = 0; i < size; i += 8) {
    uint64_t v = gen();
    // Spreads one 64-bit draw over eight bytes, lowest byte first; the second condition stops
    // inside the last draw. For a size of 12345 there are 1544 draws, and the last one, at i =
    // 12344, supplies a single byte.
    for (size_t k = 0; k < 8 && i + k < size; ++k) data[i + k] = static_cast<char>(v >> (8 * k));
  }
  return data;
}

// Runs nimbctl with an environment of its own and captured streams.
using Prompt = std::function<std::optional<std::string>(const std::string&)>;

// Runs the command line in this process through nimbctl::run and returns its exit code and output.
// Variables come from env alone, through io.env, and input becomes the content of standard input.
// The three temporary files live for one run, so nothing written by one run can show up in the
// Result of the next.
Result runNimbctl(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env, const std::string& input = "",
                  Prompt prompt = {}) {
  FILE* in = std::tmpfile();
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  // Written by length, not as a C string, because piped images hold zero bytes. The rewind after
  // it lets nimbctl read from the first byte instead of from the end of what was just written.
  std::fwrite(input.data(), 1, input.size(), in);
  std::rewind(in);
  Io io;
  io.in = in;
  io.out = out;
  io.err = err;
  // Makes the run behave as if standard error went to a file. In that state a transfer shows no
  // progress unless an option asks for it, which keeps r.err free of progress text for the message
  // checks.
  io.errIsTerminal = false;
  // The map is captured by reference, which is sound here because io is not used after this
  // function returns. A name that is absent gives nullopt, while a name with an empty value gives
  // an empty string, so the two cases reach nimbctl as different answers.
  io.env = [&env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  // Without a prompt of the test's own, the question for the key is answered with nothing at once.
  // A run that lacks a key therefore ends with its usage error instead of waiting for a terminal.
  io.promptSecret = prompt ? prompt
                           : [](const std::string&) { return std::optional<std::string>(); };
  // The program name takes the first place as in a real argv; the tests pass just what follows it.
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

// Full picture of a run for failure messages: an assertion on one word of the output would
// otherwise not show the exit code or the other stream.
std::string describe(const Result& r) {
  return "exit " + std::to_string(r.code) + "\n--- stdout\n" + r.out + "\n--- stderr\n" + r.err;
}

// ------------------------------------------------------------ without a store

TEST(NimbctlParsing, IncludeRanges) {
  // One accepted range text and the fields it must be split into. The form is IMAGE:OFFSET:LENGTH
  // with an optional @DESTINATION, and the word "end" in place of the length sets toEnd and leaves
  // length at 0.
  struct Case {
    const char* text;
    const char* image;
    uint64_t offset;
    bool toEnd;
    uint64_t length;
    bool hasDest;
    uint64_t dest;
  };
  // The numbers are split off from the right, so what remains on the left is the name, colons and
  // "@" included. In "mail@host:0:1K@2K" the last "@" gives the destination 2048, the last two
  // colons give offset 0 and length 1024, and "mail@host" is left as the image.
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
  // Texts that must be refused: the length missing, the offset missing too, an empty name, an
  // offset that is no number, a length of zero, an "@" with nothing after it, and a unit letter
  // that does not exist.
  for (const char* bad : {"daily", "daily:0", ":0:10", "daily:x:10", "daily:0:0", "daily:0:10@",
                          "daily:0:10Q"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(nimbctl::parseIncludeRange(bad), nimbctl::UsageError);
  }
}

// Plain numbers, unit suffixes in either case, and the limits. The second argument names the value
// being parsed; the calls here pass the same word since the wording of a refusal is not looked at
// in this test.
TEST(NimbctlParsing, Sizes) {
  EXPECT_EQ(nimbctl::parseSize("0", "size"), 0u);
  EXPECT_EQ(nimbctl::parseSize("1048576", "size"), 1048576u);
  EXPECT_EQ(nimbctl::parseSize("64K", "size"), 65536u);
  EXPECT_EQ(nimbctl::parseSize("1MiB", "size"), 1048576u);
  EXPECT_EQ(nimbctl::parseSize("2g", "size"), 2ull << 30);
  EXPECT_THROW(nimbctl::parseSize("-1", "size"), nimbctl::UsageError);
  EXPECT_THROW(nimbctl::parseSize("99999999999999999999", "size"), nimbctl::UsageError);
  // The digits fit into 64 bits, but the product does not: 20000000 times 2^40 is about 2.2e19,
  // above 2^64 at about 1.84e19. The limit has to be checked on the multiplication, or the size
  // would wrap to a small number.
  EXPECT_THROW(nimbctl::parseSize("20000000T", "size"), nimbctl::UsageError);
  // A piece size has a narrower range than a size in general: parseSize takes "0" and "2g" above,
  // while parsePieceSize refuses both 0 and 2G.
  EXPECT_THROW(nimbctl::parsePieceSize("0"), nimbctl::UsageError);
  EXPECT_THROW(nimbctl::parsePieceSize("2G"), nimbctl::UsageError);
}

// Pins the meaning of the units: a suffix ending in B without an i counts in powers of 1000, while
// K, Ki and KiB count in powers of 1024. So "1KB" is 1000 and "1K" is 1024, and a blank may stand
// between the number and its unit.
TEST(NimbctlParsing, SizeUnitsFollowTheConventions) {
  struct Case {
    const char* text;
    uint64_t value;  // when accepted
    const char* refusal;  // part of the refusal, or nullptr when accepted
  };
  // The border of 64 bits is tested from both sides. 18446744073709551615 is 2^64 - 1 and
  // accepted, the number after it is refused, and "16EiB" is 16 times 2^60, exactly 2^64, hence
  // also one too large.
  const Case cases[] = {
      {"1000", 1000, nullptr},
      {"1KB", 1000, nullptr},
      {"1kb", 1000, nullptr},
      {"1KiB", 1024, nullptr},
      {"1Ki", 1024, nullptr},
      {"1K", 1024, nullptr},
      {"10MB", 10000000, nullptr},
      {"10 MiB", 10485760, nullptr},
      {"1GiB", 1ull << 30, nullptr},
      {"1GB", 1000000000, nullptr},
      {"2TB", 2000000000000ull, nullptr},
      {"16EiB", 0, "is too large"},
      {"18446744073709551615", 18446744073709551615ull, nullptr},
      {"18446744073709551616", 0, "is too large"},
      {"1.5MiB", 0, "a whole number"},
      {"-1", 0, "a whole number"},
      {"0x10", 0, "a whole number"},
      {"junk", 0, "a whole number"},
      {"", 0, "a whole number"},
      {"KB", 0, "a whole number"},
      {"10XB", 0, "is not a size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.refusal == nullptr) {
      EXPECT_EQ(nimbctl::parseSize(c.text, "size"), c.value);
      continue;
    }
    // Caught by hand rather than with EXPECT_THROW, because the words of the refusal are part of
    // what is tested. An exception of another type is not caught here and fails the test.
    try {
      nimbctl::parseSize(c.text, "size");
      // Marks the case as failed and lets the loop go on with the remaining texts.
      ADD_FAILURE() << "accepted";
    } catch (const nimbctl::UsageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
    }
  }
}

// Records are separated by semicolons and their fields by commas. Of the four records two are
// kept: the comment has no name and SHORT has no value field, so both are left out instead of
// coming back half filled.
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
  // A record keeps its own text, so that one value can be exchanged while the name, kind,
  // description and limits stay in their order. The result carries no separator at its end.
  EXPECT_EQ(nimbctl::replaceConfigValue(records[0], "2097152"),
            "name=WRITE_BUFFER_SIZE,kind=1,desc=Size of buffer,value=2097152,min=1048576");
}

TEST(NimbctlOutput, JsonQuotesEverything) {
  EXPECT_EQ(nimbctl::Json::quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u0001\"");
  EXPECT_EQ(nimbctl::Json::quote("\xff"), "\"\xef\xbf\xbd\"");
  EXPECT_EQ(nimbctl::Json::quote("gr\xc3\xbc\xc3\x9f"), "\"gr\xc3\xbc\xc3\x9f\"");
  // The number is 2^64 - 1, which a double cannot hold: a detour through floating point would
  // print 18446744073709551616. The expected text also fixes the member order and that dump(0)
  // puts in no blanks or line breaks.
  nimbctl::Json j = nimbctl::Json::object()
                        .set("n", uint64_t(18446744073709551615ull))
                        .set("list", nimbctl::Json::array().push("x").push(true));
  EXPECT_EQ(j.dump(0), "{\"n\":18446744073709551615,\"list\":[\"x\",true]}");
}

// Whatever bytes a text holds (a file name, a store's answer), the document
// is valid UTF-8 that reads back as the text, bytes that are not UTF-8 as
// U+FFFD; members keep their order, integers stay integers.
TEST(NimbctlOutput, JsonIsValidForAnyText) {
  struct Case {
    std::string text;
    std::string meant;  // what a JSON reader gets back
  };
  // The case with a zero byte is built with an explicit length, as a plain literal would end at
  // the zero and leave "nul". For the malformed sequences the expected count is one U+FFFD per bad
  // byte: one for the cut lead byte, two for the overlong form, three for the surrogate.
  const Case cases[] = {
      {"plain", "plain"},
      {std::string("nul\0in", 6), std::string("nul\0in", 6)},
      {"\b\f\x1f\x7f", "\b\f\x1f\x7f"},
      {"gr\xc3\xbc\xc3\x9f \xf0\x9f\x93\xa6", "gr\xc3\xbc\xc3\x9f \xf0\x9f\x93\xa6"},
      {"cut \xc3", "cut \xef\xbf\xbd"},
      {"\xff\xfe", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"overlong \xc0\xaf", "overlong \xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate \xed\xa0\x80.", "surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd."},
  };
  for (const Case& c : cases) {
    // The same text is used as a member name, as a value and inside an array, so that the escaping
    // is checked in the three places where text can enter a document.
    nimbctl::Json doc = nimbctl::Json::object()
                            .set(c.text, c.text)
                            .set("size", uint64_t(c.text.size()))
                            .set("delta", int64_t(-5))
                            .set("list", nimbctl::Json::array().push(c.text));
    for (int indent : {0, 2}) {
      const std::string text = doc.dump(indent);
      // The ordered variant keeps members as they stand in the text. A plain nlohmann::json sorts
      // them by name, and the checks of the first and the fourth member would then say nothing
      // about the order in which nimbctl wrote them.
      nlohmann::ordered_json back;
      ASSERT_NO_THROW(back = nlohmann::ordered_json::parse(text)) << text;
      ASSERT_EQ(back.size(), 4u) << text;
      EXPECT_EQ(back.begin().key(), c.meant) << text;
      EXPECT_EQ(back[c.meant], c.meant) << text;
      // Checks the type as well as the number: a size written as 5.0 would still compare equal to
      // 5, but it would not be an unsigned integer.
      EXPECT_TRUE(back["size"].is_number_unsigned()) << text;
      EXPECT_EQ(back["size"], c.text.size()) << text;
      EXPECT_TRUE(back["delta"].is_number_integer() && back["delta"] == -5) << text;
      EXPECT_EQ(back["list"][0], c.meant) << text;
      EXPECT_EQ(std::next(back.begin(), 3).key(), "list") << text;
    }
  }
}

// The figures follow from 5 of 10 MiB in 2 seconds: half is done, the rate is 2.50 MiB/s, and the
// remaining 5 MiB at that rate take 2 more seconds, hence "ETA 0:02". The line must stay shorter
// than the given width of 80 columns.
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

// The bar stays where it is and as wide as it is while the numbers change.
TEST(NimbctlOutput, ProgressLineKeepsItsWidth) {
  struct State {
    uint64_t done;
    double seconds;
  };
  const uint64_t total = 5ull << 30;
  // States at which a number is likely to change its width: no time passed yet, 1023 and 1024
  // bytes around the change of unit, more than a minute, more than an hour, and the finished
  // transfer.
  const State states[] = {{0, 0.0},          {1, 0.01},          {900, 0.5},
                          {1023, 1.0},       {1024, 1.0},        {10u << 20, 2.0},
                          {999u << 20, 9.0}, {1023u << 20, 61.0}, {3ull << 30, 3700.0},
                          {total, 4000.0}};
  size_t length = 0;
  size_t barEnd = 0;
  for (const State& st : states) {
    const std::string line = nimbctl::Progress::render("put img", st.done, total, st.seconds, 100);
    // The first state sets the length and the position of the closing bracket, and the later ones
    // are compared with it.
    if (length == 0) {
      length = line.size();
      barEnd = line.find(']');
    }
    EXPECT_EQ(line.size(), length) << line;
    EXPECT_EQ(line.find(']'), barEnd) << line;
    // With a retry note the tail of the line differs, so its total length is not compared; the bar
    // itself still has to end in the same column.
    const std::string retry =
        nimbctl::Progress::render("put img", st.done, total, st.seconds, 100, "retrying: x");
    EXPECT_EQ(retry.find(']'), barEnd) << retry;
  }
  // Without a bracket in the lines, each find above would return npos and the comparisons would
  // agree with one another. This check makes sure there was a bar to compare.
  EXPECT_NE(barEnd, std::string::npos);
}

// Without a terminal: a line every interval of the (replaced) clock and one
// at the end, as text or as JSON objects.
std::chrono::steady_clock::time_point gFakeNow;
// Stands in for the steady clock. It returns a global that the test moves forward by hand, so
// intervals and elapsed times come out exact and the test does not wait.
std::chrono::steady_clock::time_point fakeNow() { return gFakeNow; }

TEST(NimbctlOutput, ProgressLinesComeAtTheIntervalAndAtTheEnd) {
  struct Case {
    nimbctl::ProgressStyle::Mode mode;
    const char* first;   // in every line
    const char* last;    // in the last line only
  };
  // The numbers of the last JSON line are those of 25 MiB in 25 seconds: 26214400 bytes in total
  // and 1048576 bytes per second. The total is in the earlier lines too, so the text for the last
  // line includes the elapsed time, which sets it apart.
  const Case cases[] = {
      {nimbctl::ProgressStyle::Mode::Lines, "get img: ", "100%"},
      {nimbctl::ProgressStyle::Mode::JsonLines, "{\"operation\":\"get img\",\"done\":",
       "\"total\":26214400,\"rate\":1048576,\"elapsed\":25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    gFakeNow = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    // Replaced before the Progress object is made, so that its start is taken from the fake clock
    // as well. With a real start time the elapsed 25 seconds expected below could not come out.
    nimbctl::Progress::setClock(&fakeNow);
    FILE* stream = std::tmpfile();
    ASSERT_NE(stream, nullptr);
    {
      nimbctl::ProgressStyle style;
      style.mode = c.mode;
      style.interval = 10.0;
      nimbctl::Progress progress(stream, style, "get img", 25u << 20);
      // One second and one MiB per step. With an interval of 10 seconds, lines fall due at steps
      // 10 and 20; step 25 ends the transfer before a third interval is over.
      for (int second = 1; second <= 25; ++second) {
        gFakeNow += std::chrono::seconds(1);
        progress.add(1u << 20);
      }
      // Writes the closing line, although only 5 seconds have passed since the one at 20 seconds.
      progress.finish();
    }
    // The clock belongs to the class and not to an object, so a replacement left in place would
    // stand still for later tests. It is taken away after the inner block has destroyed the
    // Progress object.
    nimbctl::Progress::setClock(nullptr);
    std::rewind(stream);
    std::vector<std::string> lines;
    // Larger than the lines to be read. A longer line would be split by fgets into two entries and
    // upset the count of three.
    char buffer[1024];
    while (std::fgets(buffer, sizeof(buffer), stream) != nullptr) lines.push_back(buffer);
    std::fclose(stream);
    ASSERT_EQ(lines.size(), 3u) << "at 10 s, at 20 s and at the end";
    for (const std::string& line : lines) {
      EXPECT_EQ(line.find(c.first), 0u) << line;
      // A carriage return is how a terminal line is drawn over; in a file or a pipe each state has
      // to be a line of its own.
      EXPECT_EQ(line.find('\r'), std::string::npos) << line;
      EXPECT_EQ(line.back(), '\n');
    }
    // The first line belongs to second 10: 10 of 25 MiB are 40 percent, or 10485760 bytes.
    EXPECT_NE(lines[0].find(c.mode == nimbctl::ProgressStyle::Mode::Lines ? " 40%" : "\"done\":10485760,"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[2].find(c.last), std::string::npos) << lines[2];
    EXPECT_EQ(lines[1].find(c.last), std::string::npos) << lines[1];
    if (c.mode == nimbctl::ProgressStyle::Mode::JsonLines) {
      for (const std::string& line : lines) EXPECT_TRUE(nlohmann::json::accept(line)) << line;
      // The last line alone carries "final", so a reader of the JSON lines can tell the end from
      // an interval report without comparing done with total.
      const nlohmann::json last = nlohmann::json::parse(lines[2]);
      EXPECT_EQ(last["elapsed"], 25) << lines[2];
      EXPECT_EQ(last["final"], true) << lines[2];
      EXPECT_FALSE(nlohmann::json::parse(lines[1]).contains("final")) << lines[1];
    }
  }
}

// The empty entry stands for nimbctl without a command. The runs get an empty environment, so help
// has to work with no server, user, key or plug-in set.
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
      {"image", "check"},
      {"meta", "put"},
      {"meta", "get"},
      {"config", "get"},
      {"config", "set"},
      {"verify"},
  };
  // Taken by value, since "--help" is appended to the list. The name for the usage check is put
  // together before that: {"lsu", "list"} gives " lsu list", and the help must contain "Usage:
  // nimbctl lsu list".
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

// Where nimbctl looks for the plug-in without --plugin and NIMBULON_PLUGIN:
// the build tree's lib/, the package's directory, a flat plug-in directory,
// in this order. The candidates are files that are no libraries, so the load
// names the one taken.
TEST(NimbctlCommandLine, DefaultPluginIsTheFirstThatExists) {
  // Single bits, so that a case can say with one number which of the three files exist: Package |
  // Flat is 6 and means both of them without the build tree's.
  enum Where { BuildTree = 1, Package = 2, Flat = 4 };
  const std::string package = std::string(NIMBCTL_TEST_PLUGIN_RELDIR) + "/libnimbulon.so";
  struct Case {
    int present;
    Where taken;
  };
  // The last case has none of the files. The run then fails naming the build tree's place, the
  // first candidate, so the user still gets a path to look at.
  const Case cases[] = {
      {BuildTree, BuildTree},           {Package, Package},     {Flat, Flat},
      {BuildTree | Package | Flat, BuildTree}, {Package | Flat, Package}, {0, BuildTree},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("present " + std::to_string(c.present));
    // A writable array and not a pointer to a literal, because mkdtemp puts the real name in place
    // of the X characters.
    char pattern[] = "/tmp/nimbctl-search-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path root = pattern;
    const std::filesystem::path bin = root / "usr" / "bin";
    const std::map<int, std::filesystem::path> places = {
        {BuildTree, bin / ".." / "lib" / "libnimbulon.so"},
        {Package, bin / package},
        {Flat, bin / ".." / "libnimbulon.so"}};
    std::filesystem::create_directories(bin);
    for (const auto& place : places) {
      if ((c.present & place.first) == 0) continue;
      std::filesystem::create_directories(place.second.parent_path());
      // A file that exists but that the loader must reject. The failed load then names the path,
      // which shows the choice without a real plug-in in three places.
      std::ofstream(place.second) << "not a library\n";
    }
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    std::map<std::string, std::string> env = {
        {"NIMBULON_SERVER", "nimbulon:x/y"}, {"NIMBULON_USER", "u"}, {"NIMBULON_KEY", "k"}};
    // Built by hand instead of through runNimbctl, because this test needs selfPath: the search
    // starts from the directory of the program, here a bin directory that exists just for this
    // case.
    Io io;
    io.in = stdin;
    io.out = out;
    io.err = err;
    io.errIsTerminal = false;
    io.selfPath = (bin / "nimbctl").string();
    io.env = [&env](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    io.promptSecret = [](const std::string&) { return std::optional<std::string>(); };
    Result r;
    r.code = nimbctl::run({"nimbctl", "lsu", "list"}, io);
    r.out = readAll(out);
    r.err = readAll(err);
    std::fclose(out);
    std::fclose(err);
    const std::filesystem::path expected = places.at(c.taken);
    // An existing candidate is reported with its path resolved, so the ".." from the search has to
    // be resolved here too. When no file exists, the message shows the joined path as it stands,
    // ".." included.
    const std::string shown = c.present == 0 ? expected.string()
                                             : std::filesystem::weakly_canonical(expected).string();
    EXPECT_EQ(r.code, 1) << describe(r);
    EXPECT_NE(r.err.find("load plug-in failed"), std::string::npos) << describe(r);
    EXPECT_NE(r.err.find(shown), std::string::npos) << "expected " << shown << "\n" << describe(r);
    std::filesystem::remove_all(root);
  }
}

// Wrong command lines and missing settings end with exit code 2, apart from the 1 of a failed
// operation. The loop also checks the words, so that a case cannot pass because of some other
// usage error.
TEST(NimbctlCommandLine, UsageErrorsExitWithTwo) {
  const std::string plugin = NIMBULON_PLUGIN_PATH;
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    const char* message;
  };
  // Server, user and plug-in, but on purpose no key. The bare "lsu list" thus fails for the
  // missing key, and the cases with other mistakes show that those are reported ahead of it.
  const std::map<std::string, std::string> full = {{"NIMBULON_SERVER", "nimbulon:localhost/x"},
                                                   {"NIMBULON_USER", "u"},
                                                   {"NIMBULON_PLUGIN", plugin}};
  // Two refusals have reasons in the formats: a semicolon separates the records of the
  // configuration text, so a value must not hold one, and an image written to standard output
  // would be mixed with the result that --json prints there.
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

// The failure is reported twice when --json is given: as a sentence on standard error and as an
// object with the numeric code on standard output, so a script need not parse the sentence.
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

TEST(NimbctlPreflight, ServerNameForms) {
  struct Case {
    const char* name;
    const char* host;  // nullptr: refused
    const char* path;
    const char* says;
  };
  // A refused name carries, where one can be made, the corrected form in its message, and the
  // cases check that text. The bare name nimbulon.cloud is a special one: it stands for a login
  // host and path of its own.
  const Case cases[] = {
      {"nimbulon:swift.example.com/auth/v1.0", "swift.example.com", "/auth/v1.0", ""},
      {"nimbulon:127.0.0.1/auth/v1.0", "127.0.0.1", "/auth/v1.0", ""},
      {"nimbulon:nimbulon.cloud", "auth.nimbulon.cloud", "/v1.0", ""},
      {"nimbulon:localhost:443/auth/v1.0", nullptr, "",
       "has a port in it: the plug-in reads the text after the last colon as the host and always "
       "uses port 443; write it as nimbulon:localhost/auth/v1.0"},
      {"nimbulon:host:8080", nullptr, "", "write it as nimbulon:host"},
      {"nimbulon:https://swift.example.com/auth/v1.0", nullptr, "",
       "has a scheme in it: the plug-in always speaks HTTPS and reads only the text after the "
       "last colon; write it as nimbulon:swift.example.com/auth/v1.0"},
      {"nimbulon:https://localhost:443/auth/v1.0", nullptr, "", "nimbulon:localhost/auth/v1.0"},
      {"nimbulon:/auth/v1.0", nullptr, "", "names no host"},
      {"nimbulon:", nullptr, "", "names no host"},
      {"swift.example.com/auth/v1.0", nullptr, "", "does not start with \"nimbulon:\""},
      {"nimbulon:user@host/auth/v1.0", nullptr, "", "\"@\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An accepted name is compared by its parts. For a refused one the exception text is searched,
    // so a wrong reason fails the case even though the name was refused.
    if (c.host != nullptr) {
      nimbctl::Endpoint e = nimbctl::parseServerName(c.name, "US");
      EXPECT_EQ(e.host, c.host);
      EXPECT_EQ(e.path, c.path);
    } else {
      try {
        nimbctl::parseServerName(c.name, "US");
        ADD_FAILURE() << "accepted";
      } catch (const nimbctl::UsageError& e) {
        EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
      }
    }
  }
  // For the bare service name the region picks the login host: "US" above gives
  // auth.nimbulon.cloud, "UK" gives the one with "lon." in front.
  EXPECT_EQ(nimbctl::parseServerName("nimbulon:nimbulon.cloud", "UK").host,
            "lon.auth.nimbulon.cloud");
}

// With AUTH_VERSION=3 the identity service's endpoint is the whole name after
// "nimbulon:", a port included; a scheme stays refused.
TEST(NimbctlPreflight, VersionThreeNamesMayCarryAPort) {
  struct Case {
    const char* name;
    const char* host;  // nullptr: refused
    long port;
    const char* says;
  };
  // The port range is tested at its ends: 65535 is taken while 0 and 65536 are refused, and so are
  // "50a" and an empty port. A name without a port gets 443. In "nimbulon::5000/v3" the port is
  // fine, but the host before it is empty.
  const Case cases[] = {
      {"nimbulon:localhost:5000/v3", "localhost", 5000, ""},
      {"nimbulon:keystone.example.com/identity/v3", "keystone.example.com", 443, ""},
      {"nimbulon:keystone.example.com:65535/v3", "keystone.example.com", 65535, ""},
      {"nimbulon:localhost:0/v3", nullptr, 0, "no port number between 1 and 65535"},
      {"nimbulon:localhost:65536/v3", nullptr, 0, "no port number"},
      {"nimbulon:localhost:50a/v3", nullptr, 0, "no port number"},
      {"nimbulon:localhost:/v3", nullptr, 0, "no port number"},
      {"nimbulon:https://localhost:5000/v3", nullptr, 0, "has a scheme in it"},
      {"nimbulon::5000/v3", nullptr, 0, "names no host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.host != nullptr) {
      // The third argument is the login version. It is what lets the name carry a port; the calls
      // of the test above leave it out and refuse "localhost:443".
      nimbctl::Endpoint e = nimbctl::parseServerName(c.name, "US", 3);
      EXPECT_EQ(e.host, c.host);
      EXPECT_EQ(e.port, c.port);
    } else {
      try {
        nimbctl::parseServerName(c.name, "US", 3);
        ADD_FAILURE() << "accepted";
      } catch (const nimbctl::UsageError& e) {
        EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
      }
    }
  }
  // The version comes from the configuration, and a file that does not mention it means version 1.
  EXPECT_EQ(nimbctl::readReachSettings("[NIMB]\nAUTH_VERSION=3\n").authVersion, 3);
  EXPECT_EQ(nimbctl::readReachSettings("[NIMB]\nREGION=UK\n").authVersion, 1);
}

// Keys count in the [NIMB] section alone, so the address under [OTHER] is passed over. Blanks
// around keys and values are dropped, and the proxy type and the region come back in capitals
// however they were written.
TEST(NimbctlPreflight, ReachSettingsFromTheConfiguration) {
  auto s = nimbctl::readReachSettings(
      "# comment\n[OTHER]\nPROXY_IP=ignored\n[NIMB]\n PROXY_TYPE = http\nPROXY_IP=10.1.2.3\n"
      "PROXY_PORT=3128\nCURL_IPPROTO=ANY\nREGION=uk\n");
  EXPECT_EQ(s.proxyType, "HTTP");
  EXPECT_EQ(s.proxyHost, "10.1.2.3");
  EXPECT_EQ(s.proxyPort, 3128);
  EXPECT_EQ(s.ipProtocol, "ANY");
  EXPECT_EQ(s.region, "UK");
  // An empty configuration gives usable settings: no proxy type, and IPv4 as the protocol.
  auto defaults = nimbctl::readReachSettings("");
  EXPECT_EQ(defaults.proxyType, "");
  EXPECT_EQ(defaults.ipProtocol, "IPV4");
  // 70000000000 does not fit into 32 bits. The port must come out as 0 and not as whatever the low
  // bits of the number happen to be.
  EXPECT_EQ(nimbctl::readReachSettings("[NIMB]\nPROXY_PORT=70000000000\n").proxyPort, 0);
}

// One line in the layout that the log readers parse: time, process number, a second number,
// severity, the name nimbulon and the message. Time and second number are fixed; the tests vary
// the process, the severity and the message.
std::string logLine(unsigned long long pid, const char* severity, const std::string& message) {
  return "2026-01-01T00:00:00.000Z " + std::to_string(pid) + " 77 " + severity + " nimbulon: " +
         message + "\n";
}

// The cause is taken from this process's lines and shown without its lead: "libcurl detail: " and
// "Error: " are cut off, and of a store's refusal the part after the HTTP code remains, without
// its full stop.
TEST(NimbctlPluginLog, CauseOfTheLastFailure) {
  const unsigned long long me = 4242, other = 4343;
  struct Case {
    std::string text;
    std::string cause;
  };
  // Two rules work together. Within one call the most telling line wins over summaries, whatever
  // their order. The entry line of a later call drops the errors before it, except in the case of
  // stspi_close_server, which follows a failed open and logs no error of its own.
  const Case cases[] = {
      {"", ""},
      {logLine(me, "PROGRESS", "entry stspi_open_server") + logLine(me, "PROGRESS", "fine"), ""},
      // libcurl's detail wins over its code text and the plug-in's summary.
      {logLine(me, "PROGRESS", "entry stspi_write_image") +
           logLine(me, "ERROR", "Error returned from libcurl: Couldn't connect to server (7)") +
           logLine(me, "ERROR", "libcurl detail: Failed to connect to 127.0.0.1 port 443: "
                                "Connection refused") +
           logLine(me, "PROGRESS", "Curl socket error, retrying (max: 9) after 2 seconds...") +
           logLine(me, "ERROR", "Error: Curl socket error, max retries reached, operation aborted"),
       "Failed to connect to 127.0.0.1 port 443: Connection refused"},
      // Another process's lines are not ours.
      {logLine(other, "ERROR", "libcurl detail: theirs") +
           logLine(me, "ERROR", "Error: HTTP code 503 from the store, max retries reached"),
       "HTTP code 503 from the store, max retries reached"},
      // A later entry point's error replaces an earlier one's.
      {logLine(me, "PROGRESS", "entry stspi_write_image") +
           logLine(me, "ERROR", "libcurl detail: old") +
           logLine(me, "PROGRESS", "entry stspi_close_image") +
           logLine(me, "ERROR", "Error: the block map could not be stored"),
       "the block map could not be stored"},
      // An error of an earlier call that nimbctl took as a success (an empty
      // listing logged as an error) is not the cause of the call that failed.
      {logLine(me, "PROGRESS", "entry stspi_open_lsu_list") +
           logLine(me, "ERROR", "But server response did not include container list: ''.") +
           logLine(me, "PROGRESS", "entry stspi_list_lsu") +
           logLine(me, "PROGRESS", "leave stspi_list_lsu"),
       ""},
      {logLine(me, "ERROR", "Error: x") + logLine(me, "PROGRESS", "entering stspi_create_lsu_v11"),
       ""},
      // A failed call is followed by the close of what it left: the failed
      // one names the cause.
      {logLine(me, "PROGRESS", "entry stspi_open_server") +
           logLine(me, "ERROR", "Error: the login at u was answered HTTP code 400") +
           logLine(me, "PROGRESS", "leave stspi_open_server") +
           logLine(me, "PROGRESS", "entry stspi_close_server") +
           logLine(me, "PROGRESS", "leave stspi_close_server"),
       "the login at u was answered HTTP code 400"},
      // The call after a failed one is the one that failed last.
      {logLine(me, "PROGRESS", "entry stspi_open_server") +
           logLine(me, "ERROR", "Error: an old one") +
           logLine(me, "PROGRESS", "entry stspi_ioctl cmd=(1) ") +
           logLine(me, "ERROR", "Error: image check failed") +
           logLine(me, "PROGRESS", "leave stspi_ioctl"),
       "image check failed"},
      // A line that is not a log line is skipped.
      {"garbage\n" + logLine(me, "ERROR", "Error: x"), "x"},
      // What the store's refusal means wins over the summaries after it.
      {logLine(me, "PROGRESS", "entry stspi_create_lsu_v11") +
           logLine(me, "ERROR", "The store refused the request (HTTP code 400): the account "
                                "holds as many containers as the store allows.") +
           logLine(me, "ERROR", "LSU creation failed for lsu abcd, HTTP code 400") +
           logLine(me, "ERROR", "Error: failed to create disk volume abcd (rv = 2060001)"),
       "the account holds as many containers as the store allows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(nimbctl::lastFailureCause(c.text, me), c.cause);
  }
}

// The note for the progress line is made from two places in the log: the cause, from libcurl's
// detail, and the waiting time, from the retry line. "Connection refused" and "after 2 seconds"
// become "Connection refused (next try in 2 s)".
TEST(NimbctlPluginLog, RetryInProgress) {
  const unsigned long long me = 11;
  const std::string refused =
      logLine(me, "PROGRESS", "entry stspi_read_image: offset = 0; length = 10") +
      logLine(me, "ERROR", "Error returned from libcurl: Couldn't connect to server (7)") +
      logLine(me, "ERROR", "libcurl detail: Connection refused") +
      logLine(me, "PROGRESS", "Curl socket error, retrying (max: 9) after 2 seconds...");
  EXPECT_EQ(nimbctl::retryCause(refused, me), std::string("Connection refused (next try in 2 s)"));
  // The next try being sent keeps the note; the entry point's return ends it.
  EXPECT_EQ(nimbctl::retryCause(refused + logLine(me, "PROGRESS", "Download: url(x)"), me),
            std::string("Connection refused (next try in 2 s)"));
  // Once the entry point has returned, the retry is over, whatever its result, and the note has to
  // go.
  EXPECT_EQ(nimbctl::retryCause(refused + logLine(me, "PROGRESS", "leave stspi_read_image"), me),
            std::nullopt);
  const std::string busy =
      logLine(me, "PROGRESS", "HTTP code 503 from the store, retrying (max: 8) after 4 seconds...");
  // A retry after an HTTP answer has no libcurl detail before it; the cause is then the first part
  // of the retry line itself.
  EXPECT_EQ(nimbctl::retryCause(busy, me), std::string("HTTP code 503 from the store (next try in 4 s)"));
  EXPECT_EQ(nimbctl::retryCause(busy, me + 1), std::nullopt);
  EXPECT_EQ(nimbctl::retryCause("", me), std::nullopt);
}

// The token's expiry as the plug-in's last login line of this process says
// it; a version-1.0 login knows none, and other processes' lines do not count.
TEST(NimbctlPluginLog, TokenExpiryOfTheLastLogin) {
  // The function has three answers: the time, an empty string for a login that tells no expiry,
  // and nullopt when this process logged no login. The last two must stay apart, since one
  // describes a session and the other says there was none.
  const unsigned long long me = 12;
  const std::string v3 = logLine(me, "PROGRESS", "Auth Token recevied: *HIDDEN* (expires "
                                                 "2027-01-04T08:47:08.000000Z)");
  const std::string later = logLine(me, "PROGRESS", "Auth Token recevied: *HIDDEN* (expires "
                                                    "2027-01-04T09:00:00Z)");
  const std::string v1 = logLine(me, "PROGRESS", "Auth Token recevied: *HIDDEN*");
  const std::string other = logLine(me + 1, "PROGRESS", "Auth Token recevied: *HIDDEN* (expires "
                                                        "2030-01-01T00:00:00Z)");
  EXPECT_EQ(nimbctl::tokenExpiry(v3, me), std::string("2027-01-04T08:47:08.000000Z"));
  // The later of this process's two lines counts, although another process wrote a line after it.
  EXPECT_EQ(nimbctl::tokenExpiry(v3 + later + other, me), std::string("2027-01-04T09:00:00Z"));
  EXPECT_EQ(nimbctl::tokenExpiry(v1, me), std::string());
  EXPECT_EQ(nimbctl::tokenExpiry(other, me), std::nullopt);
  EXPECT_EQ(nimbctl::tokenExpiry(logLine(me, "PROGRESS", "Storage Url recevied: 'x'"), me),
            std::nullopt);
}

TEST(NimbctlPluginLog, ImagesUsingADeletedImage) {
  // The real process number is needed, because imagesUsingDeleted takes no such argument and picks
  // out the lines of the running process itself.
  const unsigned long long me = nimbctl::sys::processId();
  const std::string lead = "Adding reference object from Nimbulon object... (";
  // Of the six lines two names remain. s1 is there twice and counts once, full_DELETED is not an
  // image that uses the data, s9 belongs to "fullx", which merely starts like "full", and s7 comes
  // from another process.
  std::string text = logLine(me, "PROGRESS", lead + "full/REFERENCES/s1)") +
                     logLine(me, "PROGRESS", lead + "full/REFERENCES/full_DELETED)") +
                     logLine(me, "PROGRESS", lead + "full/REFERENCES/s2)") +
                     logLine(me, "PROGRESS", lead + "full/REFERENCES/s1)") +
                     logLine(me, "PROGRESS", lead + "fullx/REFERENCES/s9)") +
                     logLine(me + 1, "PROGRESS", lead + "full/REFERENCES/s7)");
  EXPECT_EQ(nimbctl::imagesUsingDeleted(text, "full"), (std::vector<std::string>{"s1", "s2"}));
  // s1 appears in the text as a user of "full" but has no users of its own, so a search for the
  // bare name would be wrong here.
  EXPECT_TRUE(nimbctl::imagesUsingDeleted(text, "s1").empty());
}

// The lines since nimbctl began are read back also when the log was rotated
// meanwhile (LOG_MAX_SIZE): the rest of the first file, then the new one.
TEST(NimbctlPluginLog, NewTextFollowsARotation) {
  // The process number in the name keeps test programs that run at the same time out of each
  // other's directory.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("nimbctl-rotation-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "plugin.log").string();
  auto append = [](const std::string& file, const std::string& text) {
    std::ofstream(file, std::ios::app | std::ios::binary) << text;
  };
  append(path, "before\n");
  // The end of the file at this moment is where the new text begins, so "before" must not turn up
  // in the results below.
  nimbctl::PluginLog log(path);
  append(path, "first\n");
  EXPECT_EQ(log.newText(), "first\n");
  // Rotates the way the plug-in's log does: the old file gets the suffix .1 and a new one starts
  // under the old name. A reader that kept just a position in the current file would lose "first"
  // and look in the wrong place for "second".
  std::filesystem::rename(path, path + ".1");
  append(path, "second\n");
  // The text begins again with "first", though the earlier call has returned it already: reading
  // does not use it up, the start stays where the object was made.
  EXPECT_EQ(log.newText(), "first\nsecond\n");
  // The limit counts bytes from the end: the full text has 13, and its last 8 are the newline
  // after "first" plus "second" and its newline.
  EXPECT_EQ(log.newText(8), "\nsecond\n") << "the newest bytes are kept";
  std::filesystem::remove_all(dir);
}

// A trailing slash in the directory is not doubled, and an empty directory falls back to /tmp. The
// user number in the name keeps users who share the directory apart.
TEST(NimbctlPluginLog, DefaultLogIsPerUser) {
  EXPECT_EQ(nimbctl::defaultLogPath("/tmp", 1000), "/tmp/nimbulon-1000.log");
  EXPECT_EQ(nimbctl::defaultLogPath("/var/tmp/", 0), "/var/tmp/nimbulon-0.log");
  EXPECT_EQ(nimbctl::defaultLogPath("", 5), "/tmp/nimbulon-5.log");
}

// The dates include 29 February 2000, a leap day in a year divisible by 100 and 400, and the last
// second of the year 9999. One second more, 253402300800, is refused below because the year would
// need a fifth digit.
TEST(NimbctlParsing, DatesAndIncludeLayout) {
  EXPECT_EQ(nimbctl::isoDate(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(nimbctl::isoDate(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(nimbctl::isoDate(1714564800), "2024-05-01T12:00:00Z");
  EXPECT_EQ(nimbctl::isoDate(253402300799LL), "9999-12-31T23:59:59Z");
  // For showing a date out of stored text: digits become ISO time, and text that is no number is
  // passed on as it is instead of failing the listing.
  EXPECT_EQ(nimbctl::showDate("1714564800"), "2024-05-01T12:00:00Z");
  EXPECT_EQ(nimbctl::showDate("not a date"), "not a date");
  for (const char* bad : {"", "-1", "12a", "253402300800", "1e9", " 5"})
    EXPECT_FALSE(nimbctl::parseEpochSeconds(bad)) << bad;

  // Builds a range with an explicit destination. The offset stays at its default, as the layout
  // check is about places in the new image and not in the source.
  auto range = [](uint64_t dest, uint64_t length) {
    nimbctl::IncludeRange r;
    r.image = "a";
    r.destination = dest;
    r.length = length;
    r.hasDestination = true;
    return r;
  };
  // Ranges that touch are fine: 0 to 10 and 10 to 15 leave no gap. The next line gives the same
  // pair in reverse, so the check must not depend on the order on the command line.
  EXPECT_NO_THROW(nimbctl::checkIncludeLayout({range(0, 10), range(10, 5)}));
  EXPECT_NO_THROW(nimbctl::checkIncludeLayout({range(10, 5), range(0, 10)}));
  // Refused layouts: byte 0 left empty, byte 10 left empty between two ranges, and byte 9 written
  // twice.
  EXPECT_THROW(nimbctl::checkIncludeLayout({range(1, 10)}), nimbctl::UsageError);
  EXPECT_THROW(nimbctl::checkIncludeLayout({range(0, 10), range(11, 5)}), nimbctl::UsageError);
  EXPECT_THROW(nimbctl::checkIncludeLayout({range(0, 10), range(9, 5)}), nimbctl::UsageError);
  // The destination is 2^64 - 3, so adding the length 10 wraps around to 7. A check that trusted
  // the sum would take this for a range with a small end.
  EXPECT_THROW(nimbctl::checkIncludeLayout({range(~0ull - 2, 10)}), nimbctl::UsageError);
}

// While a retry is pending, the note takes the place of the time left, which would mean little as
// long as nothing moves. The width of 160 leaves room for the whole note behind the bar.
TEST(NimbctlOutput, ProgressLineShowsTheRetry) {
  std::string line = nimbctl::Progress::render("get img", 29 << 20, 100 << 20, 5.0, 160,
                                               "retrying: Connection refused (next try in 2 s)");
  EXPECT_NE(line.find(" 29%"), std::string::npos) << line;
  EXPECT_NE(line.find("retrying: Connection refused (next try in 2 s)"), std::string::npos) << line;
  EXPECT_EQ(line.find("ETA"), std::string::npos) << line;
}

TEST(NimbctlCommandLine, ImageNamesAreCheckedFirst) {
  // No plug-in, no store: the name alone is refused, with the reason.
  std::map<std::string, std::string> env{{"NIMBULON_PLUGIN", "/nonexistent/libnimbulon.so"},
                                         {"NIMBULON_SERVER", "nimbulon:x/y"},
                                         {"NIMBULON_USER", "u"},
                                         {"NIMBULON_KEY", "k"}};
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  // The name is tried in each place where a command takes one: as the first name, as a later one
  // of several, in a --from range, and together with "-" for the standard streams.
  const Case cases[] = {
      {{"image", "put", "--lsu", "l", "a/b", "-"}, "image name \"a/b\" contains \"/\""},
      {{"image", "get", "--lsu", "l", "", "-"}, "an image name cannot be empty"},
      {{"image", "info", "--lsu", "l", "ok", "x/"}, "image name \"x/\" contains \"/\""},
      {{"image", "delete", "--lsu", "l", "/x"}, "image name \"/x\" contains \"/\""},
      {{"image", "include", "--lsu", "l", "new", "--from", "a/b:0:10"}, "contains \"/\""},
      {{"meta", "get", "--lsu", "l", "a/b", "-"}, "contains \"/\""},
      {{"verify", "--lsu", "l", "a/b"}, "contains \"/\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    Result r = runNimbctl(c.args, env);
    // Exit code 2 is the proof of the order: with this plug-in path, an attempt to load would have
    // ended with 1.
    EXPECT_EQ(r.code, 2) << describe(r);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << describe(r);
  }
}

TEST(NimbctlCommandLine, StorageUnitNamesAreCheckedBeforeAnyRequest) {
  // The endpoint does not answer: a name checked after the first request
  // would fail as "store unavailable", not as a usage error.
  const std::map<std::string, std::string> env{{"NIMBULON_SERVER", "nimbulon:127.0.0.2/auth/v1.0"},
                                               {"NIMBULON_USER", "u"},
                                               {"NIMBULON_KEY", "k"},
                                               {"NIMBULON_PLUGIN", "/nonexistent/libnimbulon.so"}};
  struct Case {
    std::string name;
    const char* says;
  };
  // The lengths sit just outside 3 to 255 on both sides. "a b" and the text with the control
  // character have three characters, so it is the character and not the length that gets them
  // refused. The escape ends before the z, which is no hexadecimal digit.
  const Case cases[] = {
      {"x/y", "it contains '/'"},
      {"ab", "it has 2 characters, a name needs 3 to 255"},
      {std::string(256, 'n'), "it has 256 characters"},
      {"a b", "it contains ' '"},
      {"a\x01z", "control character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = runNimbctl({"lsu", "create", c.name}, env);
    EXPECT_EQ(r.code, nimbctl::EXIT_USAGE) << describe(r);
    EXPECT_NE(r.err.find("cannot be a container name: "), std::string::npos) << describe(r);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << describe(r);
  }
}

TEST(NimbctlCommandLine, CtrlCAtTheKeyPromptExits130) {
  const std::map<std::string, std::string> env{{"NIMBULON_SERVER", "nimbulon:127.0.0.2/auth/v1.0"},
                                               {"NIMBULON_USER", "u"}};
  // Has to come before the signal is raised: with the default action SIGINT would end the whole
  // test program.
  nimbctl::sys::installInterruptHandler();
  bool asked = false;
  // Ctrl-C ends the terminal read: the signal arrives, the read returns nothing.
  Result r = runNimbctl({"lsu", "list"}, env, "", [&asked](const std::string&) {
    // Shows that the run got as far as the prompt. Without this flag an interruption noticed
    // earlier could give the same exit code.
    asked = true;
    std::raise(SIGINT);
    return std::optional<std::string>();
  });
  // The interruption is remembered for the whole process, so it is cleared and both signals get
  // their default action back. Otherwise the next run would end as interrupted too, and a real
  // Ctrl-C would not stop the tests.
  nimbctl::sys::clearInterrupt();
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGINT, SIG_DFL);
  EXPECT_TRUE(asked);
  EXPECT_EQ(r.code, nimbctl::EXIT_INTERRUPTED) << describe(r);
  // Compared as a whole, so nothing else may be printed: no second message about a missing key and
  // no hint.
  EXPECT_EQ(r.err, "nimbctl: ask for the key failed: interrupted\n") << describe(r);
}

// ------------------------------------------------------------ openrc variables

nimbctl::EnvLookup lookupIn(const std::map<std::string, std::string>& env) {
  // The map is copied into the function, unlike in runNimbctl, because the function is returned
  // and callers pass temporary maps. A reference would point to a map that no longer exists when
  // the lookup is used.
  return [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// The variables of base with the changes made: a change to "" removes one.
std::map<std::string, std::string> changedEnv(std::map<std::string, std::string> base,
                                              const std::map<std::string, std::string>& changes) {
  // Works on its own copy, so one base serves many cases. As an empty value removes the variable,
  // a variable that is set but empty cannot be made with this helper; the test for an empty
  // OS_AUTH_URL builds its map directly.
  for (const auto& change : changes) {
    if (change.second.empty())
      base.erase(change.first);
    else
      base[change.first] = change.second;
  }
  return base;
}

// Puts the settings into one string in their order, so that a single comparison covers keys,
// values, order and the absence of further ones.
std::string settingsText(const nimbctl::OpenRc& rc) {
  std::string text;
  for (const auto& s : rc.settings) text += s.key + "=" + s.value + ";";
  return text;
}

// What an openrc file's variables become: the server name, the login's
// version, its user and key variables and the configuration keys, or a
// usage error that names the variable.
TEST(NimbctlOpenRc, VariablesBecomeTheLogin) {
  // A complete password login at version 3, from which the cases add, change or remove variables.
  const std::map<std::string, std::string> base{{"OS_AUTH_URL", "https://id.example.com:5000/v3"},
                                                {"OS_USERNAME", "alice"},
                                                {"OS_PASSWORD", "pw"}};
  struct Case {
    const char* name;
    std::map<std::string, std::string> changes;  // "" removes the variable
    const char* server;                          // nullptr: a usage error
    const char* user;
    const char* keyVariable;
    const char* settings;  // or the words of the usage error
  };
  // The project is named by id or by name, and the other key is written empty so that a value from
  // the user's file cannot join in. An application credential carries its project with it, so
  // OS_PROJECT_NAME is passed over, and at a version 1.0 URL just the version is set.
  const Case cases[] = {
      {"password, project by name", {{"OS_PROJECT_NAME", "p1"}, {"OS_PROJECT_DOMAIN_NAME", "D1"},
        {"OS_USER_DOMAIN_NAME", "D2"}, {"OS_REGION_NAME", "r1"}, {"OS_INTERFACE", "internal"}},
       "nimbulon:id.example.com:5000/v3", "alice", "OS_PASSWORD",
       "AUTH_VERSION=3;AUTH_METHOD=PASSWORD;AUTH_PROJECT_NAME=p1;AUTH_PROJECT_ID=;"
       "AUTH_PROJECT_DOMAIN=D1;AUTH_USER_DOMAIN=D2;CATALOG_REGION=r1;ENDPOINT_INTERFACE=INTERNAL;"},
      {"the project id before its name", {{"OS_PROJECT_ID", "abc"}, {"OS_PROJECT_NAME", "p1"},
        {"OS_PROJECT_DOMAIN_ID", "default"}},
       "nimbulon:id.example.com:5000/v3", "alice", "OS_PASSWORD",
       "AUTH_VERSION=3;AUTH_METHOD=PASSWORD;AUTH_PROJECT_ID=abc;AUTH_PROJECT_NAME=;"},
      {"trailing slashes, no port", {{"OS_AUTH_URL", "https://id.example.com/identity/v3//"}},
       "nimbulon:id.example.com/identity/v3", "alice", "OS_PASSWORD",
       "AUTH_VERSION=3;AUTH_METHOD=PASSWORD;"},
      {"application credential by its id",
       {{"OS_APPLICATION_CREDENTIAL_ID", "cred1"}, {"OS_APPLICATION_CREDENTIAL_SECRET", "s"},
        {"OS_PROJECT_NAME", "ignored"}, {"OS_INTERFACE", "adminURL"}},
       "nimbulon:id.example.com:5000/v3", "cred1", "OS_APPLICATION_CREDENTIAL_SECRET",
       "AUTH_VERSION=3;AUTH_METHOD=APPLICATION_CREDENTIAL;ENDPOINT_INTERFACE=ADMIN;"},
      {"application credential by auth type, no id", {{"OS_AUTH_TYPE", "v3applicationcredential"}},
       "nimbulon:id.example.com:5000/v3", "", "OS_APPLICATION_CREDENTIAL_SECRET",
       "AUTH_VERSION=3;AUTH_METHOD=APPLICATION_CREDENTIAL;"},
      {"the older endpoint type", {{"OS_ENDPOINT_TYPE", "publicURL"}},
       "nimbulon:id.example.com:5000/v3", "alice", "OS_PASSWORD",
       "AUTH_VERSION=3;AUTH_METHOD=PASSWORD;ENDPOINT_INTERFACE=PUBLIC;"},
      {"a version 1.0 endpoint", {{"OS_AUTH_URL", "https://swift.example.com/auth/v1.0"},
        {"OS_PROJECT_NAME", "p1"}, {"OS_REGION_NAME", "r1"}},
       "nimbulon:swift.example.com/auth/v1.0", "alice", "OS_PASSWORD", "AUTH_VERSION=1;"},
      {"no user", {{"OS_USERNAME", ""}}, "nimbulon:id.example.com:5000/v3", "", "OS_PASSWORD",
       "AUTH_VERSION=3;AUTH_METHOD=PASSWORD;"},
      {"http refused", {{"OS_AUTH_URL", "http://id.example.com:5000/v3"}}, nullptr, "", "",
       "plain http"},
      {"HTTP refused in capitals", {{"OS_AUTH_URL", "HTTP://id.example.com/v3"}}, nullptr, "", "",
       "plain http"},
      {"no scheme", {{"OS_AUTH_URL", "id.example.com/v3"}}, nullptr, "", "", "not an https URL"},
      {"no host", {{"OS_AUTH_URL", "https:///v3"}}, nullptr, "", "", "names no host"},
      {"a user in the URL", {{"OS_AUTH_URL", "https://me@id.example.com/v3"}}, nullptr, "", "",
       "holds a user"},
      {"version 2", {{"OS_AUTH_URL", "https://id.example.com:5000/v2.0/"}}, nullptr, "", "",
       "version-2"},
      {"token login", {{"OS_AUTH_TYPE", "v3token"}}, nullptr, "", "", "OS_AUTH_TYPE"},
      {"unknown interface", {{"OS_INTERFACE", "private"}}, nullptr, "", "", "OS_INTERFACE"},
      {"project domain by id only", {{"OS_PROJECT_NAME", "p1"}, {"OS_PROJECT_DOMAIN_ID", "d"}},
       nullptr, "", "", "OS_PROJECT_DOMAIN_NAME"},
      {"user domain by id only", {{"OS_USER_DOMAIN_ID", "d"}}, nullptr, "", "",
       "OS_USER_DOMAIN_NAME"},
      {"a separator in a value", {{"OS_REGION_NAME", "r1;LOG_LEVEL=ERROR"}}, nullptr, "", "",
       "OS_REGION_NAME"},
      {"application credential at version 1.0",
       {{"OS_AUTH_URL", "https://swift.example.com/auth/v1.0"},
        {"OS_APPLICATION_CREDENTIAL_ID", "cred1"}},
       nullptr, "", "", "version 3 only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto env = changedEnv(base, c.changes);
    // In a refused case the settings field holds words of the message instead of settings.
    if (c.server == nullptr) {
      try {
        nimbctl::readOpenRc(lookupIn(env));
        ADD_FAILURE() << "accepted";
      } catch (const nimbctl::UsageError& e) {
        EXPECT_NE(std::string(e.what()).find(c.settings), std::string::npos) << e.what();
        // "pw" is the password in the base variables, and a message about a wrong variable must
        // not give it away.
        EXPECT_EQ(std::string(e.what()).find("pw"), std::string::npos) << e.what();
      }
      continue;
    }
    std::optional<nimbctl::OpenRc> rc = nimbctl::readOpenRc(lookupIn(env));
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(rc->serverName, c.server);
    EXPECT_EQ(rc->user, c.user);
    EXPECT_EQ(rc->keyVariable, c.keyVariable);
    EXPECT_EQ(settingsText(*rc), c.settings);
  }
  // Without OS_AUTH_URL, or with an empty one, there is no openrc login at all. That is an empty
  // result and not an error, so that nimbctl can go by its own variables.
  EXPECT_FALSE(nimbctl::readOpenRc(lookupIn({{"OS_USERNAME", "alice"}})).has_value());
  EXPECT_FALSE(nimbctl::readOpenRc(lookupIn({{"OS_AUTH_URL", ""}})).has_value());
}

// The run's configuration: the user's file with the OS_* keys set where the
// file has them (every repeat: the plug-in takes the last), the others added
// to its [NIMB] section; other lines and sections as they were.
TEST(NimbctlOpenRc, KeysAreSetOverTheUsersConfiguration) {
  // Two settings in a fixed order, each with the variable it came from. The cases show what
  // happens when the file has neither, one or several lines for them.
  const std::vector<nimbctl::OpenRc::Setting> settings{
      {"AUTH_VERSION", "3", "OS_AUTH_URL"}, {"CATALOG_REGION", "r1", "OS_REGION_NAME"}};
  struct Case {
    const char* name;
    const char* text;
    const char* expected;
    const char* overridden;  // "KEY:previous;..."
  };
  // Missing keys go directly below the section header, in the order of the settings; existing ones
  // are rewritten in place and without their blanks. In the "every repeat" case CATALOG_REGION is
  // therefore added first, and the two AUTH_VERSION lines below it change from 1 to 3 and are
  // reported twice.
  const Case cases[] = {
      {"no file", "", "[NIMB]\nAUTH_VERSION=3\nCATALOG_REGION=r1\n", ""},
      {"keys added after the header", "# mine\n[NIMB]\nWRITE_BUFFER_NUM=4\n",
       "# mine\n[NIMB]\nAUTH_VERSION=3\nCATALOG_REGION=r1\nWRITE_BUFFER_NUM=4\n", ""},
      {"a key set where it stands, any case and blanks",
       "[nimb]\n  catalog_region = old \nLOG_LEVEL=ERROR\n",
       "[nimb]\nAUTH_VERSION=3\nCATALOG_REGION=r1\nLOG_LEVEL=ERROR\n", "CATALOG_REGION:old;"},
      {"the same value is no override", "[NIMB]\nCATALOG_REGION=r1\n",
       "[NIMB]\nAUTH_VERSION=3\nCATALOG_REGION=r1\n", ""},
      {"every repeat", "[NIMB]\nAUTH_VERSION=1\nAUTH_VERSION=1\n",
       "[NIMB]\nCATALOG_REGION=r1\nAUTH_VERSION=3\nAUTH_VERSION=3\n",
       "AUTH_VERSION:1;AUTH_VERSION:1;"},
      {"another section keeps its keys", "[OTHER]\nCATALOG_REGION=x\n[NIMB]\n# CATALOG_REGION=y\n",
       "[OTHER]\nCATALOG_REGION=x\n[NIMB]\nAUTH_VERSION=3\nCATALOG_REGION=r1\n# CATALOG_REGION=y\n",
       ""},
      {"no section of its own", "[OTHER]\nA=1", "[OTHER]\nA=1\n[NIMB]\nAUTH_VERSION=3\nCATALOG_REGION=r1\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled by overlayConfig with the settings that replaced a different value, together with
    // that value. A line that already had the wanted value is left out, as there is nothing to
    // tell the user.
    std::vector<nimbctl::Overridden> overridden;
    EXPECT_EQ(nimbctl::overlayConfig(c.text, settings, overridden), c.expected);
    std::string seen;
    for (const auto& o : overridden) seen += o.setting.key + ":" + o.previous + ";";
    EXPECT_EQ(seen, c.overridden);
  }
}

// nimbctl's own options and NIMBULON_* variables come first; the OS_*
// variables stand in where they are missing, and a wrong one is a usage
// error before anything is loaded.
TEST(NimbctlOpenRc, UsageErrorsComeBeforeAnythingLoads) {
  // The plug-in path leads nowhere, so the exit code tells how far a run got: 2 means it was
  // stopped while the settings were checked, 1 that they were complete and the load was tried.
  const std::map<std::string, std::string> rc{{"OS_AUTH_URL", "https://localhost:1/v3"},
                                              {"OS_USERNAME", "alice"},
                                              {"OS_PASSWORD", "secret-pw"},
                                              {"NIMBULON_PLUGIN", "/nonexistent/libnimbulon.so"}};
  struct Case {
    const char* name;
    std::map<std::string, std::string> changes;  // "" removes the variable
    std::vector<std::string> options;
    int code;
    const char* words;
  };
  // When a server name is given as an option or as NIMBULON_SERVER, the OS_* variables are set
  // aside together and not one by one: OS_USERNAME is set to alice, yet the message asks for a
  // user name, and the refused http URL is not even mentioned.
  const Case cases[] = {
      {"http refused", {{"OS_AUTH_URL", "http://localhost:5000/v3"}}, {}, 2, "plain http"},
      {"no user", {{"OS_USERNAME", ""}}, {}, 2, "OS_USERNAME"},
      {"no credential id", {{"OS_AUTH_TYPE", "v3applicationcredential"}}, {}, 2,
       "OS_APPLICATION_CREDENTIAL_ID"},
      {"no password", {{"OS_PASSWORD", ""}}, {}, 2, "OS_PASSWORD"},
      {"--user stands in for the missing user", {{"OS_USERNAME", ""}}, {"--user", "bob"}, 1,
       "load plug-in"},
      {"NIMBULON_SERVER sets the OS_* variables aside",
       {{"OS_AUTH_URL", "http://ignored"}, {"NIMBULON_SERVER", "nimbulon:swift.example.com/auth/v1.0"}},
       {}, 2, "no user name: give --user NAME or set NIMBULON_USER"},
      {"--server sets them aside", {{"OS_AUTH_URL", "http://ignored"}},
       {"--server", "nimbulon:swift.example.com/auth/v1.0", "--user", "u"}, 2,
       "no key: set NIMBULON_KEY"},
      {"a version 1.0 name keeps refusing a port",
       {{"OS_AUTH_URL", "https://swift.example.com:8443/auth/v1.0"}}, {}, 2, "has a port in it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto env = changedEnv(rc, c.changes);
    std::vector<std::string> args = c.options;
    // The options come before the command, where nimbctl takes its general options.
    args.insert(args.end(), {"server", "info"});
    Result r = runNimbctl(args, env);
    EXPECT_EQ(r.code, c.code) << describe(r);
    EXPECT_NE(r.err.find(c.words), std::string::npos) << describe(r);
    // Checked for the successful and the failing settings alike: the password must not appear in
    // the messages.
    EXPECT_EQ(r.err.find("secret-pw"), std::string::npos) << describe(r);
  }
}

// The configuration path may lead to something that is no ordinary file. Each odd case must end
// with a named failure and a local I/O exit code, not with a wait or with memory filling up.
TEST(NimbctlConfigFile, OnlyWhatThePluginReadsIsRead) {
  char pattern[] = "/tmp/nimbctl-conf-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string fifo = dir + "/fifo.conf";
  // Opening a FIFO for reading waits until something opens it for writing, and here nothing does.
  // If the kind of file were not checked first, the test would hang at this case.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string large = dir + "/large.conf";
  {
    // Creates an empty file, which truncate then stretches. Its 300000000 bytes are far above the
    // limit of 4194304.
    std::ofstream out(large, std::ios::binary);
  }
  // Sparse: 300 MB that take no disk and must not be read.
  ASSERT_EQ(truncate(large.c_str(), 300LL * 1000 * 1000), 0);
  const std::string normal = dir + "/nimbulon.conf";
  writeFile(normal, "[NIMB]\nPROXY_TYPE=NONE\n");
  struct Case {
    std::string path;
    bool works;
    const char* says;
  };
  // A missing file is not an error and reads as empty text, because the plug-in has defaults for
  // its settings.
  const Case cases[] = {
      {fifo, false, "not a regular file"},
      {"/dev/zero", false, "not a regular file"},
      {dir, false, "not a regular file"},
      {large, false, "larger than 4194304 bytes"},
      {normal, true, ""},
      {dir + "/missing.conf", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      const std::string text = nimbctl::readPluginConfig(c.path);
      // Reached when nothing was thrown, so a case that should fail is caught here; the handler
      // below has the opposite check.
      EXPECT_TRUE(c.works);
      EXPECT_EQ(text, c.path == normal ? readFile(normal) : std::string());
    } catch (const nimbctl::Failure& f) {
      EXPECT_FALSE(c.works) << f.what();
      EXPECT_EQ(f.exitCode(), nimbctl::EXIT_LOCAL_IO);
      EXPECT_NE(std::string(f.what()).find("read the configuration \"" + c.path + "\" failed: " +
                                           c.says),
                std::string::npos)
          << f.what();
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(NimbctlKeyFile, ReadOnlyAsFarAsAKeyReaches) {
  char pattern[] = "/tmp/nimbctl-key-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  // 70000 bytes without a line end, more than the 65536 that the first line of a key file may
  // have.
  writeFile(dir + "/long", std::string(70000, 'k'));
  // The endpoint does not answer: a key that is read leads to exit 6.
  std::map<std::string, std::string> env{{"NIMBULON_SERVER", "nimbulon:127.0.0.2/auth/v1.0"},
                                         {"NIMBULON_USER", "u"},
                                         {"NIMBULON_PLUGIN", "/nonexistent/libnimbulon.so"}};
  struct Case {
    std::string file;
    int exitCode;
    const char* says;
  };
  // /dev/zero gives zero bytes without end and without a newline, so a reader that waited for the
  // end of the line would not return. A directory can be opened but not read and has its own
  // message.
  const Case cases[] = {
      {dir, nimbctl::EXIT_LOCAL_IO, "failed: it is a directory"},
      {"/dev/zero", nimbctl::EXIT_LOCAL_IO, "its first line is longer than 65536 bytes"},
      {dir + "/long", nimbctl::EXIT_LOCAL_IO, "its first line is longer than 65536 bytes"},
      {dir + "/missing", nimbctl::EXIT_LOCAL_IO, "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Result r = runNimbctl({"--key-file", c.file, "lsu", "list"}, env);
    EXPECT_EQ(r.code, c.exitCode) << describe(r);
    EXPECT_NE(r.err.find("read key file \"" + c.file + "\" failed"), std::string::npos)
        << describe(r);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << describe(r);
  }
  std::filesystem::remove_all(dir);
}

// A TCP listener on port 443 that never accepts: the kernel completes the
// connection, no TLS answer ever comes.
class SilentListener {
 public:
  // Does not throw when the port cannot be had: port 443 may need rights that the test user lacks.
  // The outcome is kept in ok_, and the test skips itself on it.
  explicit SilentListener(const char* address) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(443);
    inet_pton(AF_INET, address, &a.sin_addr);
    const int on = 1;
    // Set before bind, as it has no effect on that call afterwards. It lets the test be run again
    // while connections of an earlier run are still in TIME_WAIT.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    // The steps run from left to right and stop at the first that fails, so listen is not reached
    // on a socket that is not bound.
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
          listen(fd_, 8) == 0;
  }
  ~SilentListener() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

TEST(NimbctlPreflight, AStalledTlsHandshakeIsNamedAsSuch) {
  SilentListener listener("127.0.0.5");
  // Without the listener, the first case would fail at the connection and not in the handshake, so
  // there would be nothing to test.
  if (!listener.ok()) GTEST_SKIP() << "cannot listen on 127.0.0.5:443 here";
  struct Case {
    const char* host;
    const char* step;
    const char* says;
  };
  // The second address has no listener from this test. It shows that the two steps are told apart:
  // a connection that fails is named as such, whatever the system gives as the reason.
  const Case cases[] = {
      {"127.0.0.5", "TLS handshake with 127.0.0.5 port 443 failed: ",
       "no answer within 200 ms (the TCP connection was accepted)"},
      {"127.0.0.6", "connect to 127.0.0.6 port 443 failed: ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    try {
      // The last argument is the limit in milliseconds, which comes back in the message. It is
      // short because the silent listener uses it up in full.
      nimbctl::checkReachable({c.host, "/auth/v1.0"}, nimbtest::TestCa::shared().caFile(),
                              nimbctl::ReachSettings{}, 200);
      ADD_FAILURE() << "the check passed";
    } catch (const nimbctl::Failure& f) {
      const std::string text = f.what();
      // The message has to begin with the step that failed; a search starting at position 0 and
      // finding it there tests exactly that.
      EXPECT_EQ(text.rfind(c.step, 0), 0u) << text;
      EXPECT_NE(text.find(c.says), std::string::npos) << text;
      EXPECT_EQ(f.exitCode(), nimbctl::EXIT_UNAVAILABLE) << text;
    }
  }
}

// ------------------------------------------------------------ against the store

class NimbctlStore : public ::testing::Test {
 protected:
  // Prepares one test: skips without a store, checks the plug-in copy, installs the CA, fills the
  // environment, and makes a unit name and a directory. env_ and dir_ are set once their step has
  // worked, and TearDown relies on that to know what there is to clean up.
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
    // Counts the tests of this process. With the process number it gives unit names such as
    // nimbctl-812-3, so tests that run one after another or side by side against one store do not
    // meet.
    static int counter = 0;
    lsu_ = "nimbctl-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    char pattern[] = "/tmp/nimbctl-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The plug-in's log goes to a file of this test, which nimbctl reads back.
    logPath_ = dir_ + "/nimbulon.log";
    // The name goes into the process environment, and the log is reopened so that it leaves the
    // previous test's file. env_ gets the same name below, because nimbctl looks variables up
    // there and not in the process.
    setenv("NIMBULON_LOG", logPath_.c_str(), 1);
    Nimbulon::Common::Log::reopen();
    env_["NIMBULON_LOG"] = logPath_;
  }

  // Runs after a skipped or failed SetUp as well, hence the checks for empty members. The images
  // go first and the unit last, since a unit that still holds an image is not deleted.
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

  // A run with the environment of the fixture. Tests that change env_, or swap it as the openrc
  // tests do, change what this uses, and TearDown as well.
  Result run(const std::vector<std::string>& args, const std::string& input = "") {
    return runNimbctl(args, env_, input);
  }
  Result runWith(const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& changes) {
    // Changes a copy, so one run can have a wrong key or another server while the clean-up still
    // works with the right ones. An empty value stays a variable that is set but empty; nothing is
    // removed here.
    auto env = env_;
    for (const auto& c : changes) env[c.first] = c.second;
    return runNimbctl(args, env);
  }

  // Not done in SetUp, because several tests need a store without the unit. A failed assertion
  // leaves this helper alone and not the calling test, whose next commands then fail for lack of
  // the unit.
  void createLsu() {
    Result r = run({"lsu", "create", lsu_});
    ASSERT_EQ(r.code, 0) << describe(r);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Stores data under the image name and leaves the source in the test directory as NAME.in, which
  // later steps use for verify or for a second put. Further options go at the end of the command,
  // and the output is returned.
  std::string putFile(const std::string& image, const std::string& data,
                      const std::vector<std::string>& extra = {}) {
    writeFile(path(image + ".in"), data);
    std::vector<std::string> args{"image", "put", "--lsu", lsu_, image, path(image + ".in")};
    args.insert(args.end(), extra.begin(), extra.end());
    Result r = run(args);
    EXPECT_EQ(r.code, 0) << describe(r);
    return r.out;
  }

  // Loads the private copy of the plug-in and owns its directory, so that a configuration or a CA
  // file written for one test does not touch the built plug-in.
  nimbtest::HostLoader loader_;
  // Waits of the plug-in are recorded, not slept (tests of real time drop it).
  std::unique_ptr<nimbtest::SleepRecorder> sleeps_{new nimbtest::SleepRecorder};
  std::map<std::string, std::string> env_;
  std::string lsu_;
  std::string dir_;
  std::string logPath_;
};

TEST_F(NimbctlStore, ServerInfoLogsIn) {
  Result r = run({"server", "info"});
  ASSERT_EQ(r.code, 0) << describe(r);
  EXPECT_NE(r.out.find(env_["NIMBULON_SERVER"]), std::string::npos) << describe(r);
  EXPECT_NE(r.out.find("storage type:      nimbulon"), std::string::npos) << describe(r);
  EXPECT_NE(r.out.find("interface version: 11"), std::string::npos) << describe(r);
  // The login the store's kind makes: version 1.0 unless its configuration
  // lines ask for version 3.
  const char* auth = std::getenv("NIMBULON_TEST_AUTH_CONFIG");
  // Decides what the checks below expect, so the same test serves both kinds of store. Without the
  // variable a version 1.0 login is expected.
  const bool v3 = auth != nullptr && std::string(auth).find("AUTH_VERSION=3") != std::string::npos;
  Result json = run({"--json", "server", "info"});
  ASSERT_EQ(json.code, 0) << describe(json);
  const nlohmann::json login = nlohmann::json::parse(json.out)["authentication"];
  if (v3) {
    EXPECT_NE(r.out.find("authentication:    version 3, "), std::string::npos) << describe(r);
    EXPECT_EQ(login["version"], "3") << json.out;
  } else {
    // The next label is part of the search text, so no project, region or similar line may stand
    // between the two.
    EXPECT_NE(r.out.find("authentication:    version 1.0\nlogin:"), std::string::npos)
        << describe(r);
    EXPECT_EQ(login["version"], "1.0") << json.out;
    // The members must be there with a null value and not be left out: login is const, and
    // operator[] on a const object requires that the key exists.
    for (const char* key : {"project", "region", "interface", "token_expires"})
      EXPECT_TRUE(login[key].is_null()) << key << " in " << json.out;
  }
}

// server info names the transfer settings the session took and the file
// they came from; without a file they are the defaults.
TEST_F(NimbctlStore, ServerInfoShowsTheTransferSettingsAndTheirFile) {
  // nimbctl prints the resolved path, and the temporary directory may be reached through a link,
  // so the expected path is resolved too. With a null second argument realpath allocates the
  // result, which is why it is freed.
  char* real = realpath(loader_.pluginDir().c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  const std::string conf = std::string(real) + "/nimbulon.conf";
  free(real);
  // Written before the run, as a session reads its settings when it starts. The number of buffers
  // is left out on purpose, and the 1 expected below is its default.
  loader_.writeConfig("[NIMB]\nWRITE_BUFFER_SIZE=2097152\nREAD_BUFFER_SIZE=524288\n");
  Result r = run({"server", "info"});
  ASSERT_EQ(r.code, 0) << describe(r);
  EXPECT_NE(r.out.find("transfers:         WRITE_BUFFER_NUM=1 WRITE_BUFFER_SIZE=2097152 "
                       "READ_BUFFER_SIZE=524288"),
            std::string::npos)
      << describe(r);
  EXPECT_NE(r.out.find(" (from " + conf + ")\n"), std::string::npos) << describe(r);

  Result json = run({"--json", "server", "info"});
  ASSERT_EQ(json.code, 0) << describe(json);
  EXPECT_NE(json.out.find("\"WRITE_BUFFER_SIZE\": 2097152"), std::string::npos) << describe(json);
  EXPECT_NE(json.out.find("\"READ_BUFFER_SIZE\": 524288"), std::string::npos) << describe(json);
  EXPECT_NE(json.out.find("\"file\": \"" + conf + "\""), std::string::npos) << describe(json);

  // Without a file a session logs in with version 1.0, which a store behind
  // the identity service does not offer.
  if (nimbtest::StoreEnv::get()->isKeystone()) return;
  // From here on the plug-in has no file beside it, and server info must say so instead of naming
  // one.
  loader_.removeConfig();
  Result defaults = run({"server", "info"});
  ASSERT_EQ(defaults.code, 0) << describe(defaults);
  EXPECT_NE(defaults.out.find("WRITE_BUFFER_SIZE=10485760 READ_BUFFER_SIZE=0"), std::string::npos)
      << describe(defaults);
  EXPECT_NE(defaults.out.find(" (defaults: no nimbulon.conf beside the plug-in)\n"),
            std::string::npos)
      << describe(defaults);
}

TEST_F(NimbctlStore, PutAndGetRoundTrip) {
  // Small write buffers and odd pieces, so the image spans several data
  // objects and pieces straddle their borders.
  loader_.writeConfig("[NIMB]\nWRITE_BUFFER_SIZE=1048576\n");
  createLsu();
  // The image is 3158073 bytes long. With buffers of 1048576 bytes it takes four data objects, the
  // last with 12345 bytes. Pieces of 300K are 307200 bytes, so the fourth piece runs from 921600
  // to 1228800 and crosses the first border.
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

  // Read with a piece size other than the one it was written with, so the borders of the reads
  // fall in other places than those of the writes.
  Result get = run({"image", "get", "--lsu", lsu_, "--piece-size", "700K", "backup_1",
                    path("restored")});
  ASSERT_EQ(get.code, 0) << describe(get);
  // Compared inside EXPECT_TRUE and not with EXPECT_EQ, which would print megabytes of binary data
  // on a difference.
  EXPECT_TRUE(readFile(path("restored")) == data) << "restored file differs";

  // The same through standard output.
  Result toStdout = run({"image", "get", "--lsu", lsu_, "backup_1", "-"});
  ASSERT_EQ(toStdout.code, 0) << toStdout.err;
  EXPECT_TRUE(toStdout.out == data) << "standard output differs";

  // An existing file is replaced only with --force.
  Result again = run({"image", "get", "--lsu", lsu_, "backup_1", path("restored")});
  // Exit code 2: the refusal is about the command line, and the file restored above stays as it
  // is.
  EXPECT_EQ(again.code, 2) << describe(again);
  EXPECT_NE(again.err.find("--force"), std::string::npos) << describe(again);

  Result verified = run({"verify", "--lsu", lsu_, "backup_1", "--file", path("backup_1.in")});
  EXPECT_EQ(verified.code, 0) << describe(verified);
}

// Cuts the digest out of a JSON result. The label with its quotes, colon and blank is 11
// characters long, and 64 hexadecimal digits follow. Without a label the result is empty, so two
// failed look-ups would compare equal; callers check for that separately.
std::string shaOf(const Result& r) {
  const size_t at = r.out.find("\"sha256\": \"");
  return at == std::string::npos ? std::string() : r.out.substr(at + 11, 64);
}

// A restore into a file keeps the source's holes as holes (and a trailing
// one through the file's length); standard output and a file without zero
// blocks get every byte; the digest covers every byte either way.
TEST_F(NimbctlStore, RestoreIntoAFileKeepsHolesAsHoles) {
  createLsu();
  const uint64_t kSize = 64ull << 20;
  struct Island {
    uint64_t offset;
    std::string bytes;
  };
  // About 1 MiB of data in 64 MiB of file. The islands lie at the very start, at an odd offset, on
  // a MiB border, and with two bytes on either side of a 4096-byte border, so that both blocks
  // there have to be written.
  const std::vector<Island> islands = {
      {0, randomBytes(100, 11)},
      {(5ull << 20) + 123, randomBytes(10000, 12)},
      {33ull << 20, randomBytes(1 << 20, 13)},
      {(60ull << 20) + 4095, randomBytes(2, 14)},  // across a block border
  };
  const std::string source = path("sparse.in");
  {
    FILE* f = std::fopen(source.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // Stretching the empty file makes one large hole, into which the islands are then written. The
    // part after the last island stays a hole up to the end.
    ASSERT_EQ(0, ftruncate(fileno(f), static_cast<off_t>(kSize)));
    // Written with pwrite at absolute offsets and past the stdio buffer, so nothing between the
    // islands is touched or filled with zeros.
    for (const Island& i : islands)
      ASSERT_EQ(static_cast<ssize_t>(i.bytes.size()),
                pwrite(fileno(f), i.bytes.data(), i.bytes.size(), static_cast<off_t>(i.offset)));
    std::fclose(f);
  }
  Result put = run({"--json", "image", "put", "--lsu", lsu_, "sparse", source});
  ASSERT_EQ(put.code, 0) << describe(put);

  Result get = run({"--json", "image", "get", "--lsu", lsu_, "sparse", path("sparse.out")});
  ASSERT_EQ(get.code, 0) << describe(get);
  EXPECT_EQ(shaOf(get), shaOf(put)) << "the digest covers the skipped zeros too";
  // Makes sure that the comparison above was not between two empty strings.
  EXPECT_FALSE(shaOf(get).empty()) << describe(get);
  EXPECT_TRUE(readFile(path("sparse.out")) == readFile(source)) << "restored bytes differ";
  struct stat st;
  ASSERT_EQ(0, stat(path("sparse.out").c_str(), &st));
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), kSize) << "the trailing hole is kept";
  // st_blocks counts units of 512 bytes. The data needs a little over 1 MiB, so 4 MiB leaves room
  // for the file system's own rounding while a file written out in full, at 64 MiB, is far beyond
  // it.
  EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 4ull << 20)
      << "allocated " << st.st_blocks * 512 << " bytes of " << kSize;

  Result toStdout = run({"image", "get", "--lsu", lsu_, "sparse", "-"});
  ASSERT_EQ(toStdout.code, 0) << toStdout.err;
  EXPECT_TRUE(toStdout.out == readFile(source)) << "standard output gets every byte";

  const std::string dense = randomBytes((3u << 20) + 77, 15);
  putFile("dense", dense);
  Result getDense = run({"image", "get", "--lsu", lsu_, "dense", path("dense.out")});
  ASSERT_EQ(getDense.code, 0) << describe(getDense);
  EXPECT_TRUE(readFile(path("dense.out")) == dense) << "restored bytes differ";
  ASSERT_EQ(0, stat(path("dense.out").c_str(), &st));
  // The counterpart for a file without zero blocks: as many bytes must be allocated as it is long,
  // so no block of real data was skipped.
  EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, dense.size());
}

// Without a terminal nothing is shown unless asked for; asked for, the last
// line comes on standard error, as text or (--json) as a JSON line, and
// standard output holds the result alone.
TEST_F(NimbctlStore, ProgressLinesWithoutATerminalWhenAskedFor) {
  createLsu();
  putFile("quiet", randomBytes(300000, 21));
  Result plain = run({"image", "get", "--lsu", lsu_, "quiet", path("q0")});
  ASSERT_EQ(plain.code, 0) << describe(plain);
  EXPECT_EQ(plain.err.find("get quiet"), std::string::npos) << describe(plain);

  Result lines = run({"image", "get", "--progress", "lines", "--lsu", lsu_, "quiet", path("q1")});
  ASSERT_EQ(lines.code, 0) << describe(lines);
  EXPECT_NE(lines.err.find("get quiet: 100%"), std::string::npos) << describe(lines);

  // With --json the progress takes JSON form as well. The interval of 30 seconds is longer than
  // the transfer of 300000 bytes should take, which leaves the closing line as the one to find.
  Result json = run({"--json", "--progress-interval", "30", "image", "get", "--lsu", lsu_, "quiet",
                     path("q2")});
  ASSERT_EQ(json.code, 0) << describe(json);
  EXPECT_NE(json.err.find("{\"operation\":\"get quiet\",\"done\":300000,\"total\":300000,"),
            std::string::npos)
      << describe(json);
  EXPECT_EQ(json.out.find("operation"), std::string::npos) << describe(json);
  // The result begins with the first character of standard output, so a script can parse the
  // stream as it comes.
  EXPECT_EQ(json.out.find('{'), 0u) << describe(json);

  Result bad = run({"--progress", "sometimes", "image", "list", "--lsu", lsu_});
  EXPECT_EQ(bad.code, 2) << describe(bad);
}

TEST_F(NimbctlStore, PutFromStandardInputAndVerifyBySha) {
  createLsu();
  const std::string data = randomBytes(2 * 1024 * 1024 + 7, 2);
  // The data comes through standard input, so its length is not known when the image is started.
  Result put = run({"--json", "image", "put", "--lsu", lsu_, "piped", "-"}, data);
  ASSERT_EQ(put.code, 0) << describe(put);
  size_t at = put.out.find("\"sha256\": \"");
  ASSERT_NE(at, std::string::npos) << describe(put);
  std::string sha = put.out.substr(at + 11, 64);

  Result ok = run({"verify", "--lsu", lsu_, "piped", "--sha256", sha});
  EXPECT_EQ(ok.code, 0) << describe(ok);
  std::string wrong = sha;
  // Changes one digit into another that is valid too. The text stays a well-formed digest, and the
  // run has to end with 3 for a difference and not with 2 for a wrong argument.
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  Result bad = run({"verify", "--lsu", lsu_, "piped", "--sha256", wrong});
  EXPECT_EQ(bad.code, 3) << describe(bad);

  // A file that differs in one byte is found, with the offset.
  std::string changed = data;
  // Flipping one bit makes the byte different whatever its value was, so the position reported
  // below is known for certain.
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
  // Ranges without a destination are placed one after the other in the order given: bytes 0 to
  // 100000 of the new image come from offset 1000000 and cross the object border at 1048576, and
  // the 4096 bytes after them come from the start.
  const std::string expected = data.substr(1000000, 100000) + data.substr(0, 4096);

  Result info = run({"--json", "image", "info", "--lsu", lsu_, "synth_1"});
  ASSERT_EQ(info.code, 0) << describe(info);
  EXPECT_NE(info.out.find("\"size\": " + std::to_string(expected.size())), std::string::npos)
      << describe(info);

  Result get = run({"image", "get", "--lsu", lsu_, "synth_1", path("synth")});
  ASSERT_EQ(get.code, 0) << describe(get);
  EXPECT_TRUE(readFile(path("synth")) == expected) << "included data differs";
  // Compares a part of the new image directly with the file it came from: 100000 bytes from the
  // image's start against the source file from offset 1000000.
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
  // The unit has to be empty again, which also means that the data kept for synth_1 did not bring
  // full_1 back into the listing.
  EXPECT_EQ(list.out, "") << describe(list);
}

// The range asks for bytes 4000 to 6000 of an image with 5000. This can be seen only from the
// source's size, so the exit code is 1 for a failed operation and not 2, and the new image must
// not exist afterwards.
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
  EXPECT_EQ(r.code, nimbctl::EXIT_LOCAL_IO) << describe(r);
  EXPECT_NE(r.err.find("nimbctl: read \"" + unreadable + "\" failed: Is a directory"),
            std::string::npos)
      << describe(r);
  EXPECT_NE(r.err.find("removed the incomplete image \"broken\""), std::string::npos)
      << describe(r);
  // An empty listing confirms what the message claims.
  EXPECT_EQ(run({"image", "list", "--lsu", lsu_}).out, "");

  // The same failure with --keep-partial: the exit code stays the same, but the unfinished image
  // remains in the listing.
  Result kept = run({"image", "put", "--lsu", lsu_, "--keep-partial", "broken", unreadable});
  EXPECT_EQ(kept.code, nimbctl::EXIT_LOCAL_IO) << describe(kept);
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
  EXPECT_EQ(info.code, nimbctl::EXIT_NOT_FOUND) << describe(info);

  // A unit that still holds an image is not deleted.
  Result busy = run({"lsu", "delete", lsu_});
  // The refusal must leave the unit and its image usable, which the deletion of "kept" on the next
  // line relies on.
  EXPECT_EQ(busy.code, 1) << describe(busy);
  ASSERT_EQ(run({"image", "delete", "--lsu", lsu_, "kept"}).code, 0);
  Result empty = run({"lsu", "delete", lsu_});
  EXPECT_EQ(empty.code, 0) << describe(empty);
  Result units = run({"lsu", "list"});
  // The line end in the search text keeps the name of this unit from being found inside a longer
  // one, as nimbctl-812-1 is the start of nimbctl-812-12.
  EXPECT_EQ(units.out.find(lsu_ + "\n"), std::string::npos) << describe(units);
}

// The 70000 bytes go in as pieces of 32768, 32768 and 4464 bytes and are read back with the
// default piece size, so the stored metadata must not depend on how it was cut.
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
  // A single key prints the bare value, which is handy in scripts. With several keys, as further
  // down, each line is KEY=value.
  EXPECT_EQ(get.out, "10485760\n");
  // The proxy keys' placeholder defaults are listed as what they mean (the
  // session reports the type it runs with, NONE).
  Result all = run({"config", "get"});
  ASSERT_EQ(all.code, 0) << describe(all);
  for (const char* line : {"PROXY_TYPE=NONE\n", "PROXY_IP=<your_proxy_ip>  # not set: no proxy\n",
                           "PROXY_PORT=70000  # not set: no proxy\n", "CURL_TIMEOUT=900\n"})
    EXPECT_NE(all.out.find(line), std::string::npos) << line << describe(all);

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
  // Compared with the whole text read before the refused command, so a value written first and
  // checked later would be noticed.
  EXPECT_EQ(loader_.readConfig(), file);

  // Settings given together are written together.
  Result region = run({"config", "set", "CURL_TIMEOUT=700", "REGION=UK"});
  ASSERT_EQ(region.code, 0) << describe(region);
  EXPECT_NE(loader_.readConfig().find("REGION=UK"), std::string::npos) << loader_.readConfig();

  // A key that does not exist is a mistake on the command line and ends with 2; the value that the
  // plug-in itself refused above ended with 1.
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
  // The image and the range are valid, as the round trip above has just shown, so the refusal with
  // exit code 2 is due to the interface version alone.
  Result inc = run({"--interface", "9", "image", "include", "--lsu", lsu_, "x", "--from",
                    "v9:0:10"});
  EXPECT_EQ(inc.code, 2) << describe(inc);
}

TEST_F(NimbctlStore, WrongKeyIsAnAuthorizationFailure) {
  // A distinctive text, so that finding it in the output below could not be a coincidence.
  const std::string key = "not-the-key-5a1c";
  Result r = runWith({"--json", "lsu", "list"}, {{"NIMBULON_KEY", key}});
  EXPECT_EQ(r.code, nimbctl::EXIT_REFUSED) << describe(r);
  EXPECT_NE(r.err.find("hint: check the user name"), std::string::npos) << describe(r);
  EXPECT_NE(r.err.find("nimbctl: open server failed: 2060029 authorization failure\n"),
            std::string::npos)
      << describe(r);
  EXPECT_NE(r.out.find("\"code\": 2060029"), std::string::npos) << describe(r);
  EXPECT_EQ(r.out.find(key), std::string::npos);
  EXPECT_EQ(r.err.find(key), std::string::npos);

  // The same key from a file.
  writeFile(path("key"), key + "\n");
  chmod(path("key").c_str(), 0600);
  // runWith cannot remove a variable, so the key from the environment is set to empty and the file
  // has to supply it. The same refusal as before shows that the key was read and sent, without its
  // line end.
  Result fromFile = runWith({"--key-file", path("key"), "lsu", "list"}, {{"NIMBULON_KEY", ""}});
  EXPECT_EQ(fromFile.code, nimbctl::EXIT_REFUSED) << describe(fromFile);
  EXPECT_NE(fromFile.err.find("2060029 authorization failure"), std::string::npos)
      << describe(fromFile);
}

// ------------------------------------------------------------ openrc at the identity service

std::string keystoneVariable(const char* suffix) {
  // An unset variable gives an empty string. SetUp treats an empty URL as a sign that there is no
  // identity service.
  const char* value = std::getenv((std::string("NIMBULON_TEST_KEYSTONE_") + suffix).c_str());
  return value != nullptr ? value : "";
}

// nimbctl with nothing but an openrc file's variables (and where the plug-in
// and its log are), at the keystone kind of the local store. The user's
// nimbulon.conf beside the plug-in says other things; it is only read.
class NimbctlOpenRcStore : public NimbctlStore {
 protected:
  // Looks for the identity service before the base class does its work, so a skip costs nothing.
  // After that it writes a user configuration that contradicts the variables, prepares both sets
  // of variables and starts with the password one.
  void SetUp() override {
    if (keystoneVariable("URL").empty()) {
      const char* kind = std::getenv("NIMBULON_STORE_KIND");
      // Where a keystone store was asked for and a store is required, a missing URL is a failure
      // and not a skip. Otherwise a broken setup would look like a passing test run.
      if (nimbtest::storeRequired() && kind != nullptr &&
          std::string(kind).rfind("keystone", 0) == 0)
        FAIL() << "NIMBULON_STORE_KIND=" << kind << " but NIMBULON_TEST_KEYSTONE_URL is not set";
      GTEST_SKIP() << "no identity service (NIMBULON_STORE_KIND=keystone)";
    }
    NimbctlStore::SetUp();
    // A skip or a failed assertion in the base SetUp ends that function and not this one, so its
    // outcome has to be asked for before dir_ and loader_ are used.
    if (IsSkipped() || HasFatalFailure()) return;
    // The run's own temporary directory goes under this path, where a leftover can be seen at
    // once. The system's /tmp holds files of others and could not be checked for emptiness.
    tmp_ = dir_ + "/tmp";
    ASSERT_EQ(mkdir(tmp_.c_str(), 0700), 0);
    userConfig_ = "# the user's own\n[NIMB]\nWRITE_BUFFER_SIZE=2097152\nAUTH_VERSION=1\n"
                  "CATALOG_REGION=nowhere\nENDPOINT_INTERFACE=ADMIN\nAUTH_PROJECT_NAME=elsewhere\n";
    loader_.writeConfig(userConfig_);
    char* real = realpath(loader_.pluginDir().c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    configPath_ = std::string(real) + "/nimbulon.conf";
    free(real);
    // The later comparisons are byte for byte, so it is first made sure that the file holds
    // exactly this text and nothing that the loader added.
    ASSERT_EQ(readFile(configPath_), userConfig_);
    password_ = {{"OS_AUTH_URL", keystoneVariable("URL")},
                 {"OS_USERNAME", keystoneVariable("USER")},
                 {"OS_PASSWORD", keystoneVariable("PASSWORD")},
                 {"OS_USER_DOMAIN_NAME", keystoneVariable("USER_DOMAIN")},
                 {"OS_PROJECT_NAME", keystoneVariable("PROJECT")},
                 {"OS_PROJECT_DOMAIN_NAME", keystoneVariable("PROJECT_DOMAIN")},
                 {"OS_REGION_NAME", keystoneVariable("REGION")},
                 {"OS_INTERFACE", keystoneVariable("INTERFACE")}};
    // An application credential needs neither a user nor a project. The interface is written in
    // its longer form, with "URL" at the end, so both spellings are covered by the two sets.
    credential_ = {{"OS_AUTH_URL", keystoneVariable("URL")},
                   {"OS_AUTH_TYPE", "v3applicationcredential"},
                   {"OS_APPLICATION_CREDENTIAL_ID", keystoneVariable("APP_CREDENTIAL_ID")},
                   {"OS_APPLICATION_CREDENTIAL_SECRET", keystoneVariable("APP_CREDENTIAL_SECRET")},
                   {"OS_REGION_NAME", keystoneVariable("REGION")},
                   {"OS_INTERFACE", keystoneVariable("INTERFACE") + "URL"}};
    useOnly(password_);
  }

  // The environment nimbctl sees: these variables and nothing of
  // NIMBULON_SERVER, NIMBULON_USER or NIMBULON_KEY.
  void useOnly(const std::map<std::string, std::string>& variables) {
    // Replaces the environment and does not add to it, so variables of an earlier case cannot
    // linger. TearDown cleans up with what the last call has left here.
    env_ = variables;
    env_["NIMBULON_PLUGIN"] = loader_.pluginPath();
    env_["NIMBULON_LOG"] = logPath_;
    env_["TMPDIR"] = tmp_;
  }

  // Neither a secret in what nimbctl printed, the plug-in's log or a file
  // left anywhere in the test's directory, nor a directory of the run left
  // in TMPDIR; the user's nimbulon.conf byte for byte as it was.
  void expectNothingLeaked(const Result& r) {
    // Collects the output and the regular files below the test directory, the plug-in's log among
    // them, and looks for both secrets in each text, whichever of the two logins was used.
    const std::string secrets[] = {keystoneVariable("PASSWORD"),
                                   keystoneVariable("APP_CREDENTIAL_SECRET")};
    std::vector<std::pair<std::string, std::string>> texts{{"stdout", r.out}, {"stderr", r.err}};
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_))
      if (entry.is_regular_file()) texts.emplace_back(entry.path().string(), readFile(entry.path()));
    for (const auto& secret : secrets) {
      // An unset variable would be an empty secret, which is found in any text, and a very short
      // one could turn up by chance. This stops the check with a clear reason instead.
      ASSERT_GE(secret.size(), 8u);
      for (const auto& text : texts)
        EXPECT_EQ(text.second.find(secret), std::string::npos) << "a secret in " << text.first;
    }
    EXPECT_TRUE(std::filesystem::is_empty(tmp_)) << "the run's directory was left in " << tmp_;
    EXPECT_EQ(readFile(configPath_), userConfig_);
  }

  std::map<std::string, std::string> password_;
  std::map<std::string, std::string> credential_;
  std::string tmp_;
  std::string userConfig_;
  std::string configPath_;
};

// With a password and with an application credential: server info names the
// version-3 login the session made (the OS_* keys, not the file's), in text
// and JSON, and an image goes in and comes back whole.
TEST_F(NimbctlOpenRcStore, ServerInfoAndARoundTripFromOsVariablesAlone) {
  struct Case {
    const char* name;
    const std::map<std::string, std::string>* variables;
    const char* method;
    bool scoped;
  };
  // scoped says whether the login names a project: the password variables do, while the
  // application credential does not, and its JSON must then hold null.
  const Case cases[] = {{"password", &password_, "password", true},
                        {"application credential", &credential_, "application_credential", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    useOnly(*c.variables);
    Result info = run({"server", "info"});
    ASSERT_EQ(info.code, 0) << describe(info);
    std::string url = keystoneVariable("URL");
    EXPECT_NE(info.out.find("server:            nimbulon:" + url.substr(8) + "\n"),
              std::string::npos) << describe(info);
    EXPECT_NE(info.out.find("authentication:    version 3, "), std::string::npos) << describe(info);
    EXPECT_NE(info.out.find("region:            " + keystoneVariable("REGION") + "\n"),
              std::string::npos) << describe(info);
    EXPECT_NE(info.out.find("interface:         public\n"), std::string::npos) << describe(info);
    EXPECT_NE(info.out.find("token expires:     20"), std::string::npos) << describe(info);
    // The file's other keys still count.
    EXPECT_NE(info.out.find("WRITE_BUFFER_SIZE=2097152"), std::string::npos) << describe(info);
    // Each key the OS_* variables set over the file is named once.
    EXPECT_NE(info.err.find("CATALOG_REGION=" + keystoneVariable("REGION") +
                            " (from OS_REGION_NAME) is used for this run instead of "
                            "CATALOG_REGION=nowhere of \"" + configPath_ + "\""),
              std::string::npos) << describe(info);
    EXPECT_NE(info.err.find("AUTH_VERSION=3 (from OS_AUTH_URL)"), std::string::npos)
        << describe(info);
    expectNothingLeaked(info);

    Result json = run({"--json", "server", "info"});
    ASSERT_EQ(json.code, 0) << describe(json);
    const nlohmann::json doc = nlohmann::json::parse(json.out);
    const nlohmann::json& login = doc["authentication"];
    EXPECT_EQ(login["version"], "3") << json.out;
    EXPECT_EQ(login["method"], c.method) << json.out;
    if (c.scoped) {
      EXPECT_EQ(login["project"]["name"], keystoneVariable("PROJECT")) << json.out;
      EXPECT_EQ(login["project"]["domain"], keystoneVariable("PROJECT_DOMAIN")) << json.out;
    } else {
      EXPECT_TRUE(login["project"].is_null()) << json.out;
    }
    EXPECT_EQ(login["region"], keystoneVariable("REGION")) << json.out;
    EXPECT_EQ(login["interface"], "public") << json.out;
    ASSERT_TRUE(login["token_expires"].is_string()) << json.out;
    EXPECT_EQ(login["token_expires"].get<std::string>().rfind("20", 0), 0u) << json.out;
    expectNothingLeaked(json);

    // The unit stays when the first round is over, so in the second round this command meets an
    // existing unit and is still expected to succeed.
    Result created = run({"lsu", "create", lsu_});
    ASSERT_EQ(created.code, 0) << describe(created);
    const std::string data = randomBytes(3 * 1024 * 1024 + 11, 25);
    // Each round has its own image name, so the second cannot read back what the first one stored.
    const std::string image = std::string("openrc-") + (c.scoped ? "pw" : "cred");
    writeFile(path(image + ".in"), data);
    Result put = run({"image", "put", "--lsu", lsu_, image, path(image + ".in")});
    ASSERT_EQ(put.code, 0) << describe(put);
    Result get = run({"image", "get", "--lsu", lsu_, image, path(image + ".out")});
    ASSERT_EQ(get.code, 0) << describe(get);
    EXPECT_TRUE(readFile(path(image + ".out")) == data) << "the image came back changed";
    expectNothingLeaked(get);
    Result removed = run({"image", "delete", "--lsu", lsu_, image});
    EXPECT_EQ(removed.code, 0) << describe(removed);
  }
}

// The OS_* keys reach the plug-in (a region the catalogue lacks refuses the
// login), nimbctl's own variables come first (a wrong NIMBULON_KEY is used
// over the right OS_PASSWORD), and config set, whose change would go to the
// run's copy, is refused.
TEST_F(NimbctlOpenRcStore, TheOsKeysReachThePluginAndOwnVariablesComeFirst) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> changes;
    std::vector<std::string> args;
    int code;
    std::string words;
  };
  // The exit codes tell the reasons apart: a region that is not in the catalogue is a failed
  // operation, wrong credentials are a refusal, and config set is a usage error. The two cases
  // with the project id use the same variables; one looks for the project in the result, the other
  // for the notice about the file's name.
  const Case cases[] = {
      {"a region the catalogue lacks", {{"OS_REGION_NAME", "no-such-region"}},
       {"lsu", "list"}, nimbctl::EXIT_FAILED, "no-such-region"},
      {"the internal interface", {{"OS_INTERFACE", "internal"}}, {"server", "info"}, 0,
       "interface:         internal\n"},
      {"NIMBULON_KEY before OS_PASSWORD", {{"NIMBULON_KEY", "not-the-key-0e5d"}},
       {"lsu", "list"}, nimbctl::EXIT_REFUSED, "hint: check OS_USERNAME and OS_PASSWORD"},
      {"--user before OS_USERNAME", {}, {"--user", "nobody-4c1f", "lsu", "list"},
       nimbctl::EXIT_REFUSED, "HTTP code 401"},
      {"the project by id", {{"OS_PROJECT_NAME", ""}, {"OS_PROJECT_ID", keystoneVariable("PROJECT_ID")}},
       {"server", "info"}, 0, "project:           id " + keystoneVariable("PROJECT_ID")},
      {"the project id sets the file's name aside",
       {{"OS_PROJECT_NAME", ""}, {"OS_PROJECT_ID", keystoneVariable("PROJECT_ID")}},
       {"server", "info"}, 0,
       "AUTH_PROJECT_NAME=elsewhere of \"" + configPath_ +
           "\" is set aside for this run: OS_PROJECT_ID names the project"},
      {"config set", {}, {"config", "set", "CATALOG_REGION=x"}, nimbctl::EXIT_USAGE,
       "config set changes nimbulon.conf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto env = changedEnv(password_, c.changes);
    useOnly(env);
    Result r = run(c.args);
    EXPECT_EQ(r.code, c.code) << describe(r);
    // The expected words are part of the result in some cases and of the messages in others, so
    // both streams are searched as one text.
    EXPECT_NE((r.out + r.err).find(c.words), std::string::npos) << describe(r);
    expectNothingLeaked(r);
  }
}

TEST_F(NimbctlStore, UnknownStorageUnit) {
  const std::string missing = lsu_ + "-missing";
  // Commands of both groups, with one that deletes and one that would write. They must fail while
  // looking the unit up, with the same message, before anything is changed.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"lsu", "info", missing},
           {"lsu", "delete", missing},
           {"image", "list", "--lsu", missing},
           {"image", "put", "--lsu", missing, "img", "-"}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    Result r = run(args);
    EXPECT_EQ(r.code, nimbctl::EXIT_NOT_FOUND) << describe(r);
    EXPECT_NE(r.err.find("nimbctl: look up storage unit \"" + missing +
                         "\" failed: 2060013 no more entries\n"),
              std::string::npos)
        << describe(r);
  }
  // Nothing of the above created the unit.
  Result units = run({"lsu", "list"});
  ASSERT_EQ(units.code, 0) << describe(units);
  // put is the command to watch here: it must not create the unit it was given.
  EXPECT_EQ(units.out.find(missing), std::string::npos) << describe(units);
}

TEST_F(NimbctlStore, UnknownImage) {
  createLsu();
  // In the last entry the missing image is the source of an include, not the target, and the
  // failure must still name the source.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"image", "info", "--lsu", lsu_, "nosuch"},
           {"image", "get", "--lsu", lsu_, "nosuch", path("nosuch.out")},
           {"image", "delete", "--lsu", lsu_, "nosuch"},
           {"verify", "--lsu", lsu_, "nosuch"},
           {"image", "check", "--lsu", lsu_, "nosuch"},
           {"image", "include", "--lsu", lsu_, "new", "--from", "nosuch:0:10"}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    Result r = run(args);
    EXPECT_EQ(r.code, nimbctl::EXIT_NOT_FOUND) << describe(r);
    // A cause, where one is quoted, is the look-up's own.
    const size_t cause = r.err.find("nimbctl: cause:");
    if (cause != std::string::npos) {
      EXPECT_NE(r.err.find("nosuch", cause), std::string::npos) << describe(r);
    }
    EXPECT_NE(r.err.find("nimbctl: look up image \"nosuch\" failed: 2060013 no more entries\n"),
              std::string::npos)
        << describe(r);
  }
  EXPECT_FALSE(std::ifstream(path("nosuch.out")).good()) << "a failed get left a file";
  Result list = run({"image", "list", "--lsu", lsu_});
  EXPECT_EQ(list.out, "") << describe(list);
}

// ------------------------------------------------------------ causes named at once

// Logins that cannot succeed are named before the plug-in's retries, in real
// time: this bound is the behaviour itself (the plug-in alone takes about a
// minute of retries and then names no cause).
class NimbctlRealTime : public NimbctlStore {
 protected:
  void SetUp() override {
    NimbctlStore::SetUp();
    // The recorder is dropped after the base SetUp, and from then on waits take their real time.
    // That is what gives the time limit in the test below its meaning.
    sleeps_.reset();  // real waits
  }
};

TEST_F(NimbctlRealTime, UnreachableEndpointIsNamedAtOnce) {
  // Version-1.0 names: a configuration without the store's version-3 login.
  loader_.removeConfig();
  struct Case {
    const char* server;
    int exitCode;
    const char* says;
  };
  // Two names are right in form but cannot be reached, by address and by name look-up, and end as
  // unavailable. The other two are wrong in form and end as usage errors.
  const Case cases[] = {
      {"nimbulon:127.0.0.2/auth/v1.0", nimbctl::EXIT_UNAVAILABLE,
       "nimbctl: connect to 127.0.0.2 port 443 failed: "},
      {"nimbulon:nowhere.invalid/auth/v1.0", nimbctl::EXIT_UNAVAILABLE,
       "nimbctl: resolve host \"nowhere.invalid\" failed: "},
      {"nimbulon:localhost:443/auth/v1.0", 2,
       "has a port in it: the plug-in reads the text after the last colon as the host and always "
       "uses port 443; write it as nimbulon:localhost/auth/v1.0"},
      {"nimbulon:https://localhost/auth/v1.0", 2,
       "has a scheme in it: the plug-in always speaks HTTPS and reads only the text after the "
       "last colon; write it as nimbulon:localhost/auth/v1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    auto start = std::chrono::steady_clock::now();
    Result r = runWith({"lsu", "list"}, {{"NIMBULON_SERVER", c.server}});
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.code, c.exitCode) << describe(r);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << describe(r);
    // An unreachable host must not be reported as a refused login, which would send the user to
    // check a key that is fine.
    EXPECT_EQ(r.err.find("authorization failure"), std::string::npos) << describe(r);
    EXPECT_LT(seconds, 5.0) << describe(r);
  }
}

TEST_F(NimbctlStore, MissingCaBundleIsNamed) {
  // Removes the CA file that SetUp installed beside the plug-in copy; the built plug-in keeps its
  // own.
  ASSERT_EQ(std::remove((loader_.pluginDir() + "/cacert.pem").c_str()), 0);
  Result r = run({"lsu", "list"});
  EXPECT_EQ(r.code, 1) << describe(r);
  EXPECT_NE(r.err.find("nimbctl: find the CA bundle failed: \"" + loader_.pluginDir() +
                       "/cacert.pem\" does not exist"),
            std::string::npos)
      << describe(r);
  EXPECT_NE(r.err.find("hint: put the CA bundle that signs the endpoint's certificate beside "
                       "the plug-in as cacert.pem"),
            std::string::npos)
      << describe(r);
  EXPECT_EQ(r.err.find("authorization failure"), std::string::npos) << describe(r);
}

TEST_F(NimbctlStore, CertificateOfAnotherCaIsNamed) {
  // Replaces the installed file by a valid CA that did not sign the store's certificate, so the
  // bundle can be read and the handshake is what fails.
  ASSERT_TRUE(loader_.installCa(nimbtest::TestCa::unrelated().caFile()));
  Result r = run({"lsu", "list"});
  EXPECT_EQ(r.code, 1) << describe(r);
  EXPECT_NE(r.err.find("TLS handshake with "), std::string::npos) << describe(r);
  // The login's own port: 443, or the identity service's behind it.
  const std::string& authUrl = nimbtest::StoreEnv::get()->authUrl;
  const size_t host = authUrl.find("://") + 3;
  const std::string authority = authUrl.substr(host, authUrl.find('/', host) - host);
  const size_t colon = authority.rfind(':');
  const std::string port = colon == std::string::npos ? "443" : authority.substr(colon + 1);
  EXPECT_NE(r.err.find(" port " + port + " failed: SSL certificate problem"), std::string::npos)
      << describe(r);
  EXPECT_NE(r.err.find("does not sign the server's certificate"), std::string::npos)
      << describe(r);
}

TEST_F(NimbctlStore, CertificateForAnotherHostIsNamed) {
  nimbtest::TestHttpsServer::Options options;
  // The certificate names another host and no address, while the server's own CA is installed
  // below. The signature is thus fine, and the name is the one thing that does not match.
  options.dnsNames = {"elsewhere.example"};
  options.ipAddresses = {};
  options.bindAddress = "127.0.0.3";
  // The port has to be 443, because a version 1.0 server name cannot carry one. An address of its
  // own keeps this server apart from the store on the same machine.
  options.port = 443;
  nimbtest::TestHttpsServer server(options);
  ASSERT_TRUE(loader_.installCa(server.caFile()));
  Result r = runWith({"lsu", "list"}, {{"NIMBULON_SERVER", "nimbulon:127.0.0.3/auth/v1.0"}});
  EXPECT_EQ(r.code, 1) << describe(r);
  EXPECT_NE(r.err.find("nimbctl: TLS handshake with 127.0.0.3 port 443 failed: "),
            std::string::npos)
      << describe(r);
  EXPECT_NE(r.err.find("the server's certificate is not made out to \"127.0.0.3\""),
            std::string::npos)
      << describe(r);
}

TEST_F(NimbctlStore, ChecksGoThroughTheConfiguredProxy) {
  const auto* store = nimbtest::StoreEnv::get();
  if (store == nullptr || store->proxy.empty()) GTEST_SKIP() << "the local store has no proxy";
  // Splits host and port at the last colon, since the two are separate keys in the configuration.
  size_t colon = store->proxy.rfind(':');
  ASSERT_NE(colon, std::string::npos) << store->proxy;
  const std::string host = store->proxy.substr(0, colon);
  const std::string port = store->proxy.substr(colon + 1);
  loader_.writeConfig("[NIMB]\nPROXY_TYPE=HTTP\nPROXY_IP=" + host + "\nPROXY_PORT=" + port +
                      "\n");
  // A plain success proves that the checks made before the login use the proxy settings as well.
  Result ok = run({"lsu", "list"});
  EXPECT_EQ(ok.code, 0) << describe(ok);
  // A proxy that does not answer is named as the proxy, at once.
  loader_.writeConfig("[NIMB]\nPROXY_TYPE=HTTP\nPROXY_IP=127.0.0.2\nPROXY_PORT=" + port + "\n");
  Result bad = run({"lsu", "list"});
  EXPECT_EQ(bad.code, nimbctl::EXIT_UNAVAILABLE) << describe(bad);
  EXPECT_NE(bad.err.find("through the proxy 127.0.0.2:" + port + " failed: "), std::string::npos)
      << describe(bad);
  EXPECT_EQ(bad.err.find("authorization failure"), std::string::npos) << describe(bad);
}

// Logins that the store answers but that cannot succeed, each named for what
// it is; only a refusal of the credentials carries the key hint and exit 5.
TEST_F(NimbctlStore, RefusedLoginsNameTheirCause) {
  nimbtest::TestHttpsServer::Options options;
  options.ipAddresses = {"127.0.0.4"};
  options.bindAddress = "127.0.0.4";
  options.port = 443;
  nimbtest::TestHttpsServer server(options);
  // The scripted server's CA is trusted, so the checks before the login pass and the answers below
  // come from the login itself.
  ASSERT_TRUE(loader_.installCa(server.caFile()));
  // A scripted version-1.0 login: a configuration without the store's
  // version-3 login.
  loader_.removeConfig();
  const std::string keyHint = "hint: check the user name";
  struct Case {
    const char* label;
    nimbtest::HttpReply reply;
    int exitCode;
    const char* cause;
    bool keyHint;
  };
  // Three answers that all end with the same code from the plug-in. The cause line and the exit
  // code tell the user which one it was, and the hint about the key belongs to the 401 alone.
  const Case cases[] = {
      {"wrong path", nimbtest::HttpReply::answer(400, "Bad Request"), nimbctl::EXIT_FAILED,
       "cause: the login at https://127.0.0.4/auth/v1.0 was answered HTTP code 400: not an "
       "authentication endpoint (check the URL and its path)",
       false},
      {"http storage URL",
       nimbtest::HttpReply::answer(200)
           .header("X-Storage-Url", "http://127.0.0.4/v1/AUTH_x")
           .header("X-Auth-Token", "AUTH_tk0123456789"),
       nimbctl::EXIT_FAILED,
       "cause: the storage URL of the login answer uses the scheme 'http', only https is "
       "allowed, login refused",
       false},
      {"wrong key", nimbtest::HttpReply::answer(401, "Unauthorized"), nimbctl::EXIT_REFUSED,
       "cause: Error checking credential, HTTP code 401", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Copied into the handler, which remains set at the server beyond this round of the loop until
    // the next one replaces it.
    const nimbtest::HttpReply reply = c.reply;
    server.setHandler([reply](const nimbtest::ReceivedRequest&) { return reply; });
    Result r = runWith({"lsu", "list"}, {{"NIMBULON_SERVER", "nimbulon:127.0.0.4/auth/v1.0"}});
    EXPECT_EQ(r.code, c.exitCode) << describe(r);
    EXPECT_NE(r.err.find("nimbctl: open server failed: 2060029"), std::string::npos) << describe(r);
    EXPECT_NE(r.err.find(c.cause), std::string::npos) << describe(r);
    // Checked in both directions: the hint must appear for the wrong key and must be absent for
    // the other two.
    EXPECT_EQ(r.err.find(keyHint) != std::string::npos, c.keyHint) << describe(r);
    EXPECT_EQ(r.err.find("no response data"), std::string::npos) << describe(r);
    // The token is part of the answer in the storage URL case, and a message about that answer
    // must not quote it.
    EXPECT_EQ(r.err.find("AUTH_tk0123456789"), std::string::npos) << describe(r);
  }
  // The path case says where to look.
  server.setHandler([](const nimbtest::ReceivedRequest&) {
    return nimbtest::HttpReply::answer(400, "Bad Request");
  });
  Result path = runWith({"lsu", "list"}, {{"NIMBULON_SERVER", "nimbulon:127.0.0.4/auth/v1.0"}});
  EXPECT_NE(path.err.find("must be the host and path of the authentication endpoint"),
            std::string::npos)
      << describe(path);
}

TEST_F(NimbctlStore, LsuInfoShowsWhatTheStoreCounts) {
  createLsu();
  nimbtest::StoreInspector store;
  ASSERT_TRUE(store.ok()) << store.error();
  // Asks the store directly, so that the zeros expected from nimbctl are known to be right.
  ASSERT_EQ(store.list(lsu_).size(), 0u) << "a new storage unit holds no objects";
  Result empty = run({"lsu", "info", lsu_});
  ASSERT_EQ(empty.code, 0) << describe(empty);
  EXPECT_NE(empty.out.find("used:         0 bytes (0 B) in 0 objects, as the store counts them"),
            std::string::npos)
      << describe(empty);
  // Objects of any origin count, as the store counts them.
  ASSERT_EQ(store.put(lsu_, "other-tool-a", std::string(1000, 'a')) / 100, 2);
  // Dividing the HTTP status by 100 accepts each code from 200 to 299. The two objects have 1000
  // and 2345 bytes, which makes the 3345 expected below.
  ASSERT_EQ(store.put(lsu_, "other-tool-b", std::string(2345, 'b')) / 100, 2);
  Result two = run({"--json", "lsu", "info", lsu_});
  ASSERT_EQ(two.code, 0) << describe(two);
  EXPECT_NE(two.out.find("\"bytes_used\": 3345"), std::string::npos) << describe(two);
  EXPECT_NE(two.out.find("\"object_count\": 2"), std::string::npos) << describe(two);
  EXPECT_NE(two.out.find("\"used\": 3345"), std::string::npos) << describe(two);
  // The host's record keeps its own value.
  EXPECT_NE(two.out.find("\"record_used\": 0"), std::string::npos) << describe(two);
  // These objects are not images, so the clean-up through the image listing would not find them
  // and the unit could not be deleted.
  store.remove(lsu_, "other-tool-a");
  store.remove(lsu_, "other-tool-b");
}

// Deleting an image that nothing refers to meets empty listings only: the
// normal answer, which logs no error line.
TEST_F(NimbctlStore, DeletingAPlainImageLogsNoError) {
  createLsu();
  putFile("plain", randomBytes(5000, 31));
  const std::string before = readFile(logPath_);
  Result r = run({"image", "delete", "--lsu", lsu_, "plain"});
  ASSERT_EQ(r.code, 0) << describe(r);
  // Just the part of the log that the deletion added; what the put had logged before does not
  // count.
  const std::string text = readFile(logPath_).substr(before.size());
  std::istringstream lines(text);
  std::string line;
  size_t seen = 0;
  while (std::getline(lines, line)) {
    auto parsed = nimbctl::parseLogLine(line);
    if (!parsed) continue;
    ++seen;
    EXPECT_NE(parsed->severity, "ERROR") << line;
  }
  // Without this, a log that went to another file would leave no lines to check, and the test
  // would pass for nothing.
  EXPECT_GT(seen, 0u) << "the deletion logged nothing";
}

// A text sink whose content a test can wait on while nimbctl runs.
struct WatchedText {
  // Guards text, since nimbctl writes from one thread while the fault handler waits in another.
  std::mutex mutex;
  std::condition_variable changed;
  std::string text;

  // Called by the C library for each write to the stream. The lock is released before the waiters
  // are woken, so they do not run straight into a lock that is still held. Returning the full size
  // tells the library that nothing is left to write.
  static ssize_t write(void* cookie, const char* data, size_t size) {
    auto* self = static_cast<WatchedText*>(cookie);
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->text.append(data, size);
    }
    self->changed.notify_all();
    return static_cast<ssize_t>(size);
  }
  // Gives a FILE* whose writes end up in this object, through glibc's fopencookie. The stream is
  // unbuffered, as a waiting test has to see a line when it is written and not when a buffer is
  // full. The caller closes it, and the object must live until then.
  FILE* open() {
    cookie_io_functions_t functions{};
    functions.write = &WatchedText::write;
    FILE* f = fopencookie(this, "w", functions);
    if (f != nullptr) setvbuf(f, nullptr, _IONBF, 0);
    return f;
  }
  bool waitFor(const std::string& what, std::chrono::seconds limit) {
    // The text is tested before the first wait and after each wake-up, so words that were written
    // before the call count too. The result is false if the limit passes without them.
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, limit, [&] { return text.find(what) != std::string::npos; });
  }
  std::string get() {
    std::lock_guard<std::mutex> lock(mutex);
    return text;
  }
};

class NimbctlFront : public NimbctlStore {
 protected:
  void SetUp() override {
    NimbctlStore::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Puts a server of the test between nimbctl and the store, which can drop requests or answer
    // them itself. The CA and the server name are exchanged below, so that nimbctl talks to it;
    // env_ is changed, so the clean-up does as well.
    front_.reset(new nimbtest::StoreFront(*nimbtest::StoreEnv::get(), {true}));
    ASSERT_EQ(front_->error(), "");
    ASSERT_TRUE(loader_.installCa(front_->caBundle()));
    env_["NIMBULON_SERVER"] = front_->serverName();
  }
  void TearDown() override {
    // The fault goes first, because the base TearDown sends its deletions through this front, and
    // the front itself goes last for the same reason. After a skipped SetUp there is no front,
    // hence the check.
    if (front_) front_->setFault(nullptr);
    NimbctlStore::TearDown();
    front_.reset();
  }
  std::unique_ptr<nimbtest::StoreFront> front_;
};

TEST_F(NimbctlFront, StoreGoneInTheMiddleOfABackupNamesCauseAndCleanUp) {
  loader_.writeConfig("[NIMB]\nWRITE_BUFFER_SIZE=1048576\n");
  createLsu();
  // Atomic because the handler runs while this thread is busy inside the nimbctl run.
  std::atomic<bool> down{false};
  front_->setFault([&](const nimbtest::FrontRequest& r) -> std::optional<nimbtest::HttpReply> {
    // Objects are counted from 0, so the first MiB is stored and the second one starts the outage.
    // From then on each request is dropped, also those with which nimbctl tries to remove the
    // image, so both messages can be tested.
    if (r.request.method == "PUT" && r.object == "broken/1") down = true;
    if (down) return nimbtest::HttpReply::drop();
    return std::nullopt;
  });
  writeFile(path("data"), randomBytes(3 * 1024 * 1024, 11));
  Result r = run({"image", "put", "--lsu", lsu_, "broken", path("data")});
  EXPECT_EQ(r.code, nimbctl::EXIT_UNAVAILABLE) << describe(r);
  // The plug-in's own words for the failure of the write (libcurl's), not
  // those of the clean-up that followed.
  size_t causeAt = r.err.find("nimbctl: cause: ");
  ASSERT_NE(causeAt, std::string::npos) << describe(r);
  // The cause line alone, up to its end, so that words from later messages cannot satisfy the
  // check. A dropped connection may be seen by libcurl in different ways, which is why several
  // wordings are accepted.
  std::string cause = r.err.substr(causeAt, r.err.find('\n', causeAt) - causeAt);
  EXPECT_TRUE(cause.find("Empty reply from server") != std::string::npos ||
              cause.find("reset") != std::string::npos ||
              cause.find("Recv failure") != std::string::npos)
      << cause;
  EXPECT_LT(causeAt, r.err.find("could not remove the incomplete image")) << describe(r);
  EXPECT_NE(r.err.find("(from the plug-in's log " + logPath_ + ")"), std::string::npos)
      << describe(r);
  EXPECT_NE(r.err.find("could not remove the incomplete image \"broken\""), std::string::npos)
      << describe(r);
  const std::string command = "nimbctl image delete --lsu " + lsu_ + " broken";
  size_t at = r.err.find(command);
  ASSERT_NE(at, std::string::npos) << describe(r);
  // The printed command works once the store answers again.
  down = false;
  // Ends the outage, so that the printed clean-up command can be tried against a store that
  // answers.
  front_->setFault(nullptr);
  ASSERT_EQ(run({"image", "list", "--lsu", lsu_}).out, "broken\n");
  Result del = run({"image", "delete", "--lsu", lsu_, "broken"});
  EXPECT_EQ(del.code, 0) << describe(del);
  EXPECT_EQ(run({"image", "list", "--lsu", lsu_}).out, "");
}

TEST_F(NimbctlFront, RestoreShowsTheRetryWhileItWaits) {
  loader_.writeConfig("[NIMB]\nWRITE_BUFFER_SIZE=1048576\n");
  createLsu();
  const std::string data = randomBytes(3 * 1024 * 1024, 12);
  putFile("img", data);

  WatchedText err;
  std::atomic<int> drops{0};
  std::atomic<bool> seen{false};
  front_->setFault([&](const nimbtest::FrontRequest& r) -> std::optional<nimbtest::HttpReply> {
    if (r.request.method != "GET" || r.object != "img/1") return std::nullopt;
    // The first two reads of the second data object get a 503, which the plug-in answers with a
    // retry. Other objects pass untouched, so the restore is already under way when it stalls.
    if (drops < 2) {
      ++drops;
      return nimbtest::HttpReply::answer(503);
    }
    // The third try goes through only once nimbctl has said why it waits.
    seen = err.waitFor("retrying: ", std::chrono::seconds(20));
    return std::nullopt;
  });
  FILE* errStream = err.open();
  ASSERT_NE(errStream, nullptr);
  FILE* out = std::tmpfile();
  // Set up by hand, because runNimbctl hands over standard error after the run, and here it has to
  // be watched during it.
  Io io;
  io.in = stdin;
  io.out = out;
  io.err = errStream;
  auto env = env_;
  io.env = [&env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  int code = nimbctl::run({"nimbctl", "image", "get", "--lsu", lsu_, "img", path("restored")}, io);
  std::fclose(out);
  std::fclose(errStream);
  EXPECT_EQ(code, 0) << err.get();
  EXPECT_TRUE(seen) << err.get();
  EXPECT_NE(err.get().find("nimbctl: retrying: HTTP code 503 from the store"), std::string::npos)
      << err.get();
  EXPECT_TRUE(readFile(path("restored")) == data);
}

// ------------------------------------------------------------ honest results

TEST_F(NimbctlStore, DeleteOfAnImageOthersUseSaysSo) {
  createLsu();
  putFile("full_1", randomBytes(200000, 13));
  ASSERT_EQ(run({"image", "include", "--lsu", lsu_, "synth_1", "--from", "full_1:0:1000"}).code, 0);
  ASSERT_EQ(run({"image", "include", "--lsu", lsu_, "synth_2", "--from", "full_1:5000:end"}).code,
            0);
  Result del = run({"--json", "image", "delete", "--lsu", lsu_, "full_1"});
  ASSERT_EQ(del.code, 0) << describe(del);
  // An image that is marked as deleted but still has its data must look gone to the user, in the
  // info as well as in the listing below.
  Result text = run({"image", "info", "--lsu", lsu_, "full_1"});
  EXPECT_NE(text.code, 0) << "an image marked deleted still described: " << describe(text);
  EXPECT_NE(del.out.find("\"used_by\": ["), std::string::npos) << describe(del);
  Result list = run({"image", "list", "-l", "--lsu", lsu_});
  ASSERT_EQ(list.code, 0) << describe(list);
  EXPECT_EQ(list.out.find("full_1"), std::string::npos) << describe(list);

  // The text form, on an image that two others use.
  putFile("full_2", randomBytes(100000, 14));
  ASSERT_EQ(run({"image", "include", "--lsu", lsu_, "s3", "--from", "full_2:0:10"}).code, 0);
  ASSERT_EQ(run({"image", "include", "--lsu", lsu_, "s4", "--from", "full_2:10:10"}).code, 0);
  Result kept = run({"image", "delete", "--lsu", lsu_, "full_2"});
  ASSERT_EQ(kept.code, 0) << describe(kept);
  EXPECT_NE(kept.out.find("kept until the 2 images that use its data are deleted"),
            std::string::npos)
      << describe(kept);
  // An image nobody uses is simply deleted.
  Result plain = run({"image", "delete", "--lsu", lsu_, "s3"});
  EXPECT_EQ(plain.out, "deleted image \"s3\" from storage unit \"" + lsu_ + "\"\n")
      << describe(plain);
}

TEST_F(NimbctlStore, IncludeRefusesGapsAndOverlaps) {
  createLsu();
  putFile("src", randomBytes(10000, 15));
  struct Case {
    std::vector<std::string> from;
    const char* says;
  };
  // Bytes are counted in the new image, with the end not included. The last case needs the size of
  // the source: "src:0:end" covers 0 to 10000, and the ten bytes at 9990 lie inside it.
  const Case cases[] = {
      {{"src:0:100@200"}, "leave bytes 0..200 of the new image empty"},
      {{"src:0:100", "src:0:100@300"}, "leave bytes 100..300 of the new image empty"},
      {{"src:0:100", "src:0:100@50"}, "overlap at bytes 50..100"},
      {{"src:0:end", "src:0:10@9990"}, "overlap at bytes 9990..10000"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"image", "include", "--lsu", lsu_, "synth"};
    for (const auto& f : c.from) {
      args.push_back("--from");
      args.push_back(f);
    }
    SCOPED_TRACE(c.says);
    Result r = run(args);
    EXPECT_EQ(r.code, 2) << describe(r);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << describe(r);
  }
  // A refused include must not leave a new image, not even an empty one.
  EXPECT_EQ(run({"image", "list", "--lsu", lsu_}).out, "src\n");
  // Ranges placed out of order but without gaps are fine.
  Result ok = run({"image", "include", "--lsu", lsu_, "synth", "--from", "src:100:100@100",
                   "--from", "src:0:100@0"});
  EXPECT_EQ(ok.code, 0) << describe(ok);
}

TEST_F(NimbctlStore, GetOfAnIncompleteImageFailsUnlessAllowed) {
  createLsu();
  const std::string unreadable = path("a-directory");
  ASSERT_EQ(mkdir(unreadable.c_str(), 0700), 0);
  // Makes an incomplete image without a store failure: reading the directory fails after the image
  // was created, and --keep-partial leaves it there.
  ASSERT_EQ(run({"image", "put", "--lsu", lsu_, "--keep-partial", "part", unreadable}).code,
            nimbctl::EXIT_LOCAL_IO);
  Result refused = run({"image", "get", "--lsu", lsu_, "part", path("part.out")});
  EXPECT_EQ(refused.code, 1) << describe(refused);
  EXPECT_NE(refused.err.find("is incomplete (status 32)"), std::string::npos) << describe(refused);
  EXPECT_NE(refused.err.find("--allow-incomplete"), std::string::npos) << describe(refused);
  // The refusal comes before the output file is made.
  EXPECT_FALSE(std::ifstream(path("part.out")).good());
  Result allowed =
      run({"image", "get", "--lsu", lsu_, "--allow-incomplete", "part", path("part.out")});
  EXPECT_EQ(allowed.code, 0) << describe(allowed);

  // A device takes the data as it is: no temporary file beside it, no --force.
  putFile("whole", randomBytes(300000, 16));
  Result null = run({"image", "get", "--lsu", lsu_, "whole", "/dev/null"});
  EXPECT_EQ(null.code, 0) << describe(null);
}

TEST_F(NimbctlStore, ListSkipsObjectsThatAreNoImages) {
  createLsu();
  putFile("real", randomBytes(1000, 17));
  nimbtest::StoreInspector store;
  ASSERT_TRUE(store.ok()) << store.error();
  // Objects that another tool may have put into the container: one that looks nothing like an
  // image, and two that carry the names of an image's own parts but have useless content.
  ASSERT_EQ(store.put(lsu_, "README.txt", "put here by another tool") / 100, 2);
  ASSERT_EQ(store.put(lsu_, "other/IMAGE_PROPERTIES", "not ours") / 100, 2);
  ASSERT_EQ(store.put(lsu_, "other/BLOCK_MAP_FILE", "garbage") / 100, 2);
  // Both forms are tried, because the long one shows details of the images and must not trip over
  // the objects that are none.
  for (bool longList : {false, true}) {
    std::vector<std::string> args{"image", "list", "--lsu", lsu_};
    if (longList) args.push_back("-l");
    Result r = run(args);
    SCOPED_TRACE(longList ? "long" : "short");
    EXPECT_EQ(r.code, 0) << describe(r);
    EXPECT_NE(r.out.find("real"), std::string::npos) << describe(r);
    EXPECT_EQ(r.out.find("README"), std::string::npos) << describe(r);
  }
  store.remove(lsu_, "README.txt");
  store.remove(lsu_, "other/IMAGE_PROPERTIES");
  store.remove(lsu_, "other/BLOCK_MAP_FILE");
}

TEST_F(NimbctlStore, DeleteGoesOnPastAFailedName) {
  createLsu();
  putFile("a", randomBytes(1000, 18));
  putFile("c", randomBytes(1000, 19));
  Result r = run({"image", "delete", "--lsu", lsu_, "a", "missing", "c"});
  // The missing name sits between two good ones. The exit code is that of the failure, although
  // two of the three deletions worked, and the messages say which.
  EXPECT_EQ(r.code, nimbctl::EXIT_NOT_FOUND) << describe(r);
  EXPECT_NE(r.out.find("deleted image \"a\""), std::string::npos) << describe(r);
  EXPECT_NE(r.out.find("deleted image \"c\""), std::string::npos) << describe(r);
  EXPECT_NE(r.err.find("look up image \"missing\" failed: 2060013"), std::string::npos)
      << describe(r);
  EXPECT_NE(r.err.find("delete images failed: 1 of 3 could not be deleted"), std::string::npos)
      << describe(r);
  EXPECT_EQ(run({"image", "list", "--lsu", lsu_}).out, "");
}

TEST_F(NimbctlStore, DatesAreIsoTextInUtc) {
  createLsu();
  // The same two times as in the parsing test, now sent through the store and back, so the date
  // and the full date cannot be mixed up unnoticed.
  putFile("dated", randomBytes(100, 20), {"--date", "1714564800", "--full-date", "951782400"});
  Result info = run({"image", "info", "--lsu", lsu_, "dated"});
  EXPECT_NE(info.out.find("date:         2024-05-01T12:00:00Z\n"), std::string::npos)
      << describe(info);
  EXPECT_NE(info.out.find("full date:    2000-02-29T00:00:00Z\n"), std::string::npos)
      << describe(info);
  Result json = run({"--json", "image", "info", "--lsu", lsu_, "dated"});
  EXPECT_NE(json.out.find("\"date\": \"2024-05-01T12:00:00Z\""), std::string::npos)
      << describe(json);
  EXPECT_NE(json.out.find("\"date_epoch\": 1714564800"), std::string::npos) << describe(json);
  Result list = run({"image", "list", "-l", "--lsu", lsu_});
  EXPECT_NE(list.out.find("2024-05-01T12:00:00Z"), std::string::npos) << describe(list);
  // A word, a negative number, a fraction, and a number beyond the year 9999. The file dated.in
  // exists from the put above, so the date is the one thing wrong with these commands.
  for (const char* bad : {"yesterday", "-5", "1714564800.5", "99999999999999"}) {
    Result r = run({"image", "put", "--lsu", lsu_, "--date", bad, "x", path("dated.in")});
    EXPECT_EQ(r.code, 2) << bad << describe(r);
    EXPECT_NE(r.err.find("is not a date in seconds since 1970"), std::string::npos) << describe(r);
  }
}

TEST_F(NimbctlStore, SigtermEndsWith143AndCleansUp) {
  createLsu();
  nimbctl::sys::installInterruptHandler();
  // Raised before the run begins, which makes the test independent of timing: the pending signal
  // is noticed during the put, after the image was created.
  std::raise(SIGTERM);
  Result r = run({"image", "put", "--lsu", lsu_, "cut", "-"}, randomBytes(100000, 21));
  // Must come before the listing at the end, which would otherwise stop at the same remembered
  // signal.
  nimbctl::sys::clearInterrupt();
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGINT, SIG_DFL);
  // 143 is 128 plus 15, the number of SIGTERM, as 130 in the key prompt test is 128 plus 2 for
  // SIGINT.
  EXPECT_EQ(r.code, 143) << describe(r);
  EXPECT_NE(r.err.find("removed the incomplete image \"cut\""), std::string::npos) << describe(r);
  EXPECT_EQ(run({"image", "list", "--lsu", lsu_}).out, "");
}

// ------------------------------------------------------------ image check

// Lines of an image check's output, the summary left out.
std::vector<std::string> problemLines(const std::string& out) {
  // Leaves the lines that name damaged objects, so that a comparison with the expected list also
  // notices a problem too many.
  std::vector<std::string> lines;
  std::istringstream text(out);
  std::string line;
  while (std::getline(text, line))
    if (!line.empty() && line.rfind("checked ", 0) != 0) lines.push_back(line);
  return lines;
}

// What is done to one data object before the check: nothing, a changed byte on the store's disk,
// removal, or replacement by a shorter object.
enum class Damage { None, Rot, Remove, Shorten };

struct CheckCase {
  const char* label;
  Damage damage;
};

// Found by googletest through the parameter's namespace, so it has to stay in the same one as
// CheckCase. Failures then show the label and not the raw bytes of the struct.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.label; }

class NimbctlCheck : public NimbctlStore, public ::testing::WithParamInterface<CheckCase> {
 protected:
  // full: 3.5 MiB in data objects 0..3 of 1 MiB; synth: 100000 bytes of it
  // from offset 1000000, so it names full/0 (from 1000000) and full/1 (up
  // to 51424).
  void makeImages() {
    loader_.writeConfig("[NIMB]\nWRITE_BUFFER_SIZE=1048576\n");
    createLsu();
    // Bytes of this test alone: the rot is found on disk by its content.
    putFile("full", randomBytes(3 * 1024 * 1024 + 512 * 1024, std::random_device()()));
    Result inc =
        run({"image", "include", "--lsu", lsu_, "synth", "--from", "full:1000000:100000"});
    ASSERT_EQ(inc.code, 0) << describe(inc);
  }

  // What a check of `image` must count: every object under its prefix, and
  // the other images' objects it names.
  void expectedCounts(nimbtest::StoreInspector& store, const std::string& image,
                      const std::vector<std::string>& others, uint64_t& objects,
                      uint64_t& bytes) {
    // Counted through the store itself and not through nimbctl, so the numbers are independent of
    // the code under test. An include names objects of another image, which do not lie under its
    // own prefix and are therefore passed in by the caller.
    std::vector<std::string> names = store.list(lsu_, image + "/");
    names.insert(names.end(), others.begin(), others.end());
    objects = names.size();
    bytes = 0;
    for (const auto& name : names) bytes += store.body(lsu_, name).size();
  }

  Result check(const std::string& image, const std::vector<std::string>& extra = {}) {
    // The extra options come first, since --json and --quiet are given ahead of the command here.
    std::vector<std::string> args = extra;
    for (const char* a : {"image", "check", "--lsu"}) args.push_back(a);
    args.push_back(lsu_);
    args.push_back(image);
    return run(args);
  }
};

TEST_P(NimbctlCheck, NamesEveryDamagedObject) {
  const CheckCase& c = GetParam();
  const nimbtest::StoreEnv* env = nimbtest::StoreEnv::get();
  if (c.damage == Damage::Rot && env != nullptr && env->isGateway())
    GTEST_SKIP() << "the gateway's objects are not plain files to change on disk";
  makeImages();
  if (HasFatalFailure()) return;
  nimbtest::StoreInspector store;
  ASSERT_TRUE(store.ok()) << store.error();
  const std::string victim = "full/1";
  const std::string original = store.body(lsu_, victim);
  ASSERT_EQ(original.size(), 1048576u);

  std::vector<std::string> fullLines;  // what the check of full must say
  std::vector<std::string> synthLines;  // and of synth, when it is run
  switch (c.damage) {
    case Damage::None:
      break;
    case Damage::Rot: {
      // Changes the byte on disk behind the store's back, so the store keeps the checksum of the
      // original. At least one copy must have been found, or there would be no damage to detect.
      ASSERT_GE(store.rotInPlace(lsu_, victim, 4097), 1) << "no copy of " << victim;
      std::string rotted = original;
      // Repeats the change on the test's copy, so that the MD5 in the message can be worked out
      // beforehand. The position and the mask have to match what rotInPlace does.
      rotted[4097] = static_cast<char>(rotted[4097] ^ 0x5A);
      fullLines = {victim + ": rotted (MD5 " + nimbtest::opensslMd5(rotted) +
                   ", store's checksum " + nimbtest::opensslMd5(original) + ")"};
      break;
    }
    case Damage::Remove:
      ASSERT_EQ(store.remove(lsu_, victim) / 100, 2);
      fullLines = {victim + ": missing"};
      // Both images use full/1, so the one missing object must be reported for the source and for
      // the image built from it.
      synthLines = fullLines;
      break;
    case Damage::Shorten:
      ASSERT_EQ(store.put(lsu_, victim, original.substr(0, 1000)) / 100, 2);
      fullLines = {victim + ": short (1000 of 1048576 bytes)"};
      // The same object of 1000 bytes falls short by different measures: full needs its whole
      // 1048576 bytes, synth just the first 51424.
      synthLines = {victim + ": short (1000 of 51424 bytes)"};
      break;
  }

  if (c.damage == Damage::None) {
    for (const auto& image : {std::string("full"), std::string("synth")}) {
      SCOPED_TRACE(image);
      uint64_t objects = 0;
      uint64_t bytes = 0;
      expectedCounts(store, image,
                     image == "synth" ? std::vector<std::string>{"full/0", "full/1"}
                                      : std::vector<std::string>{},
                     objects, bytes);
      Result r = check(image);
      EXPECT_EQ(r.code, 0) << describe(r);
      // The summary is compared in full: the numbers must agree with the store's own, and with no
      // problems there is no other line.
      EXPECT_EQ(r.out, "checked " + std::to_string(objects) + " objects, " +
                           std::to_string(bytes) + " bytes: 0 problems\n")
          << describe(r);
      Result json = check(image, {"--json", "--quiet"});
      EXPECT_EQ(json.code, 0) << describe(json);
      EXPECT_EQ(json.err, "") << describe(json);
      EXPECT_NE(json.out.find("\"objects\": " + std::to_string(objects) + ","), std::string::npos)
          << describe(json);
      EXPECT_NE(json.out.find("\"sound\": true"), std::string::npos) << describe(json);
    }
    // The include has left a reference object under full. If there were none, the counts above
    // would not show that the check reads such objects too.
    EXPECT_GE(store.list(lsu_, "full/REFERENCES/").size(), 1u) << "a reference object was read";
    return;
  }

  // For the rotted object this must be the first read, and no other check of the image may come
  // before it. The JSON form is used for all three kinds of damage, and the text form is run a
  // second time where the damage can be seen again.
  Result r = check("full", {"--json"});
  EXPECT_EQ(r.code, 3) << describe(r);
  EXPECT_NE(r.out.find("\"sound\": false"), std::string::npos) << describe(r);
  EXPECT_NE(r.out.find("\"problem_count\": 1,"), std::string::npos) << describe(r);
  Result text = c.damage == Damage::Rot ? r : check("full");
  if (c.damage != Damage::Rot) {
    EXPECT_EQ(text.code, 3) << describe(text);
    EXPECT_EQ(problemLines(text.out), fullLines) << describe(text);
    EXPECT_NE(text.out.find(": 1 problem\n"), std::string::npos) << describe(text);
    EXPECT_NE(text.err.find("is not sound: 1 problem"), std::string::npos) << describe(text);
  } else {
    // The store takes a changed copy out of service once it has sent it: the
    // first read is the one that sees the rot, here in the JSON form.
    EXPECT_NE(r.out.find(nimbctl::Json::quote(fullLines.front())), std::string::npos)
        << describe(r);
  }
  // The list stays empty for the rotted object, so the check of synth is left out there.
  if (!synthLines.empty()) {
    Result s = check("synth");
    EXPECT_EQ(s.code, 3) << describe(s);
    EXPECT_EQ(problemLines(s.out), synthLines) << describe(s);
  }
}

// One test per kind of damage. The label becomes part of the test's name, so labels must differ
// and may hold letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    ImageCheck, NimbctlCheck,
    ::testing::Values(CheckCase{"Sound", Damage::None}, CheckCase{"Rotted", Damage::Rot},
                      CheckCase{"Missing", Damage::Remove}, CheckCase{"Short", Damage::Shorten}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return info.param.label; });

}  // namespace
