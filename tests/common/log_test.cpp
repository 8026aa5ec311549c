// The log: line layout, destinations, whole lines from many threads, sink.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/TempDir.h"
#include "common/Log.h"
#include "common/Platform.h"
#include "records/LogIdentity.h"
#include "tests/support/Capture.h"

namespace {

using namespace Nimbulon::Common;
using commontest::readFile;
using commontest::TempDir;

// Points the log somewhere for one test and back afterwards.
class ScopedEnv {
 public:
  // A null value removes the variable for the lifetime of the object, which is how a test asks for
  // the default log place. Changing the variable does not by itself move the log, so the tests
  // call Log::reopen afterwards.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    hadOld_ = old != nullptr;
    // The old value is copied before setenv or unsetenv runs, because the pointer from getenv may
    // not stay valid once the environment changes.
    if (hadOld_) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (hadOld_) {
      setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::string old_;
  // Tells a variable that was not set from one set to an empty text; old_ is empty in both cases,
  // but the destructor must unset the first and set the second.
  bool hadOld_ = false;
};

// The lines of a log text; every line must end with its line break.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::string::size_type start = 0, end;
  while ((end = text.find('\n', start)) != std::string::npos) {
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  // After the last line break start stands at the end of the text. For "a\nb" it stops at 2 while
  // the size is 3, so the unfinished "b" is reported; an empty text gives no lines and passes.
  EXPECT_EQ(start, text.size()) << "a line is not terminated";
  return out;
}

// Log settings, identity and destination are shared by the whole process, so the fixture names the
// log before each test and puts all three back afterwards.
class LogTest : public ::testing::Test {
 protected:
  // The plug-in names the log; these tests see it as the plug-in does.
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    Nimbulon::identifyLog();
  }
  // Runs after the locals of the test body are gone, so each ScopedEnv there has already restored
  // its variable and reopen works with the original environment. Without the reset, a level or
  // size limit set by one test would reach the next.
  void TearDown() override {
    Log::configure(Log::Settings());
    Nimbulon::identifyLog();
    Log::reopen();
  }
  std::vector<std::string> lines(const std::string& path) { return splitLines(readFile(path)); }
  TempDir dir_;
};

// Builds a regular expression for one whole line without its line break: UTC time with
// milliseconds, process id, thread id, severity, then the text. The text is taken as a pattern
// too, so callers must escape parentheses, as in "\\(7\\)".
std::string linePattern(const std::string& severity, const std::string& text) {
  return "\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{3}Z " +
         std::to_string(Platform::processId()) + " \\d+ " + severity + " " + text;
}

TEST_F(LogTest, LineHoldsUtcTimeProcessThreadSeverityComponentAndMessage) {
  std::string path = dir_.file("plugin.log");
  ScopedEnv env("NIMBULON_LOG", path.c_str());
  Log::reopen();
  Log log("nimbulon: ");
  log.logmsg(nullptr, SEV_PROGRESS, "entry %s (%d)", "stspi_open_server", 7);
  log.logmsg(nullptr, SEV_WARNING, "Warning: %s", "careful");
  log.logmsg(nullptr, SEV_ERROR, "Error: failed (rv = %d)", 2060022);
  // Severity 9 has no name of its own, and its line is expected to show the number as SEV9.
  log.logmsg(nullptr, 9, "odd");
  auto got = lines(path);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_TRUE(std::regex_match(got[0], std::regex(linePattern("PROGRESS", "nimbulon: entry stspi_open_server \\(7\\)"))))
      << got[0];
  EXPECT_TRUE(std::regex_match(got[1], std::regex(linePattern("WARNING", "nimbulon: Warning: careful")))) << got[1];
  EXPECT_TRUE(std::regex_match(got[2], std::regex(linePattern("ERROR", "nimbulon: Error: failed \\(rv = 2060022\\)"))))
      << got[2];
  EXPECT_TRUE(std::regex_match(got[3], std::regex(linePattern("SEV9", "nimbulon: odd")))) << got[3];
  // The line was written by this same thread, so the number just before the severity must be its
  // id; the pattern above accepts any digits there.
  std::string tid = std::to_string(Platform::threadId());
  EXPECT_NE(got[0].find(" " + tid + " PROGRESS"), std::string::npos) << got[0];
}

TEST_F(LogTest, OneCallIsOneLineEvenWithLineEndsInTheMessage) {
  std::string path = dir_.file("plugin.log");
  ScopedEnv env("NIMBULON_LOG", path.c_str());
  Log::reopen();
  // The carriage return and line feed must appear as the visible characters \r\n. Written raw, the
  // text after them would look like a log line of its own and splitLines would return more than
  // one.
  Log("c: ").logmsg(nullptr, SEV_PROGRESS, "response :%s", "first\r\nInjected: line\n");
  auto got = lines(path);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("c: response :first\\r\\nInjected: line"), std::string::npos) << got[0];
}

TEST_F(LogTest, LongMessagesAreWrittenWhole) {
  std::string path = dir_.file("plugin.log");
  ScopedEnv env("NIMBULON_LOG", path.c_str());
  Log::reopen();
  std::string big(100000, 'x');
  big += "END";
  Log("c: ").logmsg(nullptr, SEV_PROGRESS, "[%s]", big.c_str());
  auto got = lines(path);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("c: [" + big + "]"), std::string::npos);
}

TEST_F(LogTest, ManyThreadsNeverMixTheirLines) {
  std::string path = dir_.file("plugin.log");
  ScopedEnv env("NIMBULON_LOG", path.c_str());
  Log::reopen();
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, since the loop changes t while earlier threads are
    // still running.
    threads.emplace_back([t] {
      Log log("nimbulon: ");
      // Longer than the formatting buffer, so the long path is exercised too.
      std::string payload(1500 + t, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) log.logmsg(nullptr, SEV_PROGRESS, "t%d i%d %s", t, i, payload.c_str());
    });
  }
  // The file is read only after all writers have ended, so the count of 8 * 300 = 2400 lines is
  // final.
  for (auto& th : threads) th.join();
  auto got = lines(path);
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kLines));
  // std::regex recurses per character: only the short head goes through it.
  std::regex head(linePattern("PROGRESS", "nimbulon: t(\\d) i(\\d+) "));
  std::vector<int> perThread(kThreads, 0);
  for (const auto& line : got) {
    // Finds where the payload starts: the search for " i" lands on the space before the line
    // number, and the next space after that ends the number. In "t3 i12 ddd" the payload begins
    // just behind "i12 ".
    std::string::size_type payloadAt = line.find(' ', line.find(" i") + 1) + 1;
    std::smatch m;
    std::string start = line.substr(0, payloadAt);
    ASSERT_TRUE(std::regex_match(start, m, head)) << start;
    int t = std::stoi(m[1]);
    EXPECT_EQ(line.substr(payloadAt), std::string(1500 + t, static_cast<char>('a' + t)));
    // The expected number is compared first and then advanced, so each thread must deliver 0, 1, 2
    // and so on. A lost, repeated or swapped line breaks the sequence.
    EXPECT_EQ(std::stoi(m[2]), perThread[t]++) << "lines of one thread stay in order";
  }
}

TEST_F(LogTest, DashMeansStandardError) {
  ScopedEnv env("NIMBULON_LOG", "-");
  Log::reopen();
  std::string captured = dir_.file("stderr.txt");
  fflush(stderr);
  // Keeps a second descriptor for the real standard error, so that it can be put back after
  // descriptor 2 has been pointed at the file.
  int saved = dup(2);
  int fd = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  dup2(fd, 2);
  close(fd);
  Log("nimbulon: ").logmsg(nullptr, SEV_ERROR, "to stderr %d", 1);
  // Flushed before descriptor 2 is restored; text still buffered would otherwise go to the real
  // standard error and be absent from the file.
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  EXPECT_NE(readFile(captured).find(" ERROR nimbulon: to stderr 1\n"), std::string::npos);
}

TEST_F(LogTest, DefaultIsNimbulonLogInTheTemporaryDirectory) {
  // With the variable removed the log falls back to its default place, and TMPDIR moves that place
  // into the test's own directory.
  ScopedEnv log("NIMBULON_LOG", nullptr);
  ScopedEnv tmp("TMPDIR", dir_.path().c_str());
  Log::reopen();
  Log("nimbulon: ").logmsg(nullptr, SEV_PROGRESS, "default place");
  EXPECT_NE(readFile(dir_.file("nimbulon.log")).find("nimbulon: default place"), std::string::npos);
}

TEST_F(LogTest, SymbolicLinkAtTheLogPathIsNotFollowed) {
  std::string target = dir_.file("target");
  commontest::writeFile(target, "keep\n");
  std::string link = dir_.file("plugin.log");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ScopedEnv env("NIMBULON_LOG", link.c_str());
  Log::reopen();
  fflush(stderr);
  // Standard error goes to /dev/null during the call, which keeps the log's output there out of
  // the test output. What counts is that the target keeps its text.
  int saved = dup(2);
  int devnull = open("/dev/null", O_WRONLY);
  dup2(devnull, 2);
  close(devnull);
  Log("nimbulon: ").logmsg(nullptr, SEV_PROGRESS, "must not land in the target");
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  EXPECT_EQ(readFile(target), "keep\n");
}

// Moves on by one character after each hit, so overlapping hits count separately: "aa" is found
// twice in "aaa".
size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// What one log call wrote to standard error while the log points at `path`.
std::string stderrOfOneLine(const std::string& path, const std::string& message) {
  ScopedEnv env("NIMBULON_LOG", path.c_str());
  Log::reopen();
  // A writable array, because mkstemp replaces the X characters in place; afterwards pattern holds
  // the real file name that readFile and unlink use.
  char pattern[] = "/tmp/nimbulon-stderr-XXXXXX";
  int fd = mkstemp(pattern);
  // An empty result also stands for "nothing was written", so a caller that expects no output
  // cannot tell the two apart.
  if (fd < 0) return "";
  fflush(stderr);
  int saved = dup(2);
  dup2(fd, 2);
  close(fd);
  // Two calls are made on purpose: the notice about a refused path may appear once for both, while
  // the lines themselves must each arrive. The message is passed through "%s", so a percent sign
  // in it is not taken as a format.
  Log("nimbulon: ").logmsg(nullptr, SEV_PROGRESS, "%s", message.c_str());
  Log("nimbulon: ").logmsg(nullptr, SEV_PROGRESS, "%s again", message.c_str());
  fflush(stderr);
  // Standard error is restored before the file is read, so that later test failures are shown in
  // the usual place.
  dup2(saved, 2);
  close(saved);
  std::string captured = readFile(pattern);
  unlink(pattern);
  Log::reopen();
  return captured;
}

struct RefusedLogPath {
  // Shown in failure messages and also compared by the loop below to skip the case of another
  // user's file, so the text there must change together with this one.
  const char* label;
  const char* reason;  // in the one notice on standard error
  // Prepares the path in dir and returns it; `untouched` runs after the log
  // calls and tells that nothing reached what the path names.
  std::function<std::string(const TempDir& dir)> make;
  std::function<bool(const TempDir& dir)> untouched;
};

TEST_F(LogTest, ALogPathThatIsNotTheUsersOwnRegularFileIsNeverWritten) {
  // Lives outside the table because two lambdas share it by reference: make opens the reading end,
  // and untouched reads from it and closes it.
  int fifoReader = -1;
  const std::vector<RefusedLogPath> cases = {
      {"symbolic link to an own file", "it is a symbolic link",
       [](const TempDir& d) {
         commontest::writeFile(d.file("target"), "keep\n");
         EXPECT_EQ(0, symlink(d.file("target").c_str(), d.file("link.log").c_str()));
         return d.file("link.log");
       },
       [](const TempDir& d) { return readFile(d.file("target")) == "keep\n"; }},
      {"dangling symbolic link", "it is a symbolic link",
       [](const TempDir& d) {
         // The target does not exist. An open that followed the link and was allowed to create
         // files would make it, which the check below would notice.
         EXPECT_EQ(0, symlink(d.file("created").c_str(), d.file("dangling.log").c_str()));
         return d.file("dangling.log");
       },
       [](const TempDir& d) { return access(d.file("created").c_str(), F_OK) != 0; }},
      {"FIFO without a reader (must not hang)", "it is not a regular file",
       [](const TempDir& d) {
         // Opening a FIFO for writing normally waits until a reader appears. There is nothing to
         // inspect afterwards, so the case passes its own check by coming back at all.
         EXPECT_EQ(0, mkfifo(d.file("fifo.log").c_str(), 0600));
         return d.file("fifo.log");
       },
       [](const TempDir&) { return true; }},
      {"FIFO with a reader", "it is not a regular file",
       [&fifoReader](const TempDir& d) {
         EXPECT_EQ(0, mkfifo(d.file("read.log").c_str(), 0600));
         // Non-blocking mode lets the reading end open without a writer, and later lets the read
         // return at once when nothing has arrived.
         fifoReader = open(d.file("read.log").c_str(), O_RDONLY | O_NONBLOCK);
         EXPECT_GE(fifoReader, 0);
         return d.file("read.log");
       },
       [&fifoReader](const TempDir&) {
         char byte;
         ssize_t n = read(fifoReader, &byte, 1);
         close(fifoReader);
         // Zero means that no writer is left and -1 that no data is there or the read failed; a
         // result of 1 would mean a byte of the log came through the FIFO.
         return n <= 0;
       }},
      {"directory", "it is not a regular file",
       [](const TempDir& d) {
         EXPECT_EQ(0, mkdir(d.file("dir.log").c_str(), 0700));
         return d.file("dir.log");
       },
       [](const TempDir& d) { return commontest::TempDir::countEntries(d.file("dir.log")) == 0; }},
      {"another user's file", "it belongs to another user",
       [](const TempDir& d) {
         commontest::writeFile(d.file("other.log"), "theirs\n");
         // Everybody may write the file, so its permissions are no obstacle and the refusal has to
         // come from the owner check.
         chmod(d.file("other.log").c_str(), 0666);
         // Only root can give the file to someone else (the case is skipped otherwise).
         if (geteuid() == 0) {
           EXPECT_EQ(0, chown(d.file("other.log").c_str(), 65534, 65534));
         }
         return d.file("other.log");
       },
       [](const TempDir& d) { return readFile(d.file("other.log")) == "theirs\n"; }},
  };
  for (const RefusedLogPath& c : cases) {
    // Without root rights the file cannot be given away and would stay the user's own, which the
    // log rightly accepts, so the expected refusal could not occur.
    if (std::string(c.label) == "another user's file" && geteuid() != 0) continue;
    SCOPED_TRACE(c.label);
    // A new directory for each case keeps the files and links of one case out of the next.
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = c.make(dir);
    const std::string captured = stderrOfOneLine(path, "secretless line");
    EXPECT_TRUE(c.untouched(dir)) << "the log wrote through " << path;
    EXPECT_EQ(1u, countOf(captured, "log file " + path + " not used: " + c.reason))
        << "one notice names the path and why:\n" << captured;
    EXPECT_NE(std::string::npos, captured.find("nimbulon: secretless line again\n"))
        << "the lines go to standard error instead:\n" << captured;
  }
}

TEST_F(LogTest, AnOwnRegularFileReachedThroughTheLogPathIsAppendedWithOwnerOnlyAccess) {
  const std::string path = dir_.file("fresh.log");
  // An empty capture shows that the path was accepted: neither a notice nor the lines themselves
  // went to standard error.
  EXPECT_EQ("", stderrOfOneLine(path, "first"));
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  // The mask removes the file type bits from st_mode and leaves the permissions, which must be
  // read and write for the owner alone.
  EXPECT_EQ(0600u, st.st_mode & 0777u);
  commontest::writeFile(path, "kept\n");
  EXPECT_EQ("", stderrOfOneLine(path, "second"));
  const std::string text = readFile(path);
  // The old text must still stand at position 0, which proves that the log appended and did not
  // truncate the file.
  EXPECT_EQ(0u, text.find("kept\n")) << text;
  EXPECT_NE(std::string::npos, text.find("nimbulon: second again\n")) << text;
}

TEST_F(LogTest, SinkReceivesSeverityAndComponentWithMessage) {
  std::string path = dir_.file("plugin.log");
  ScopedEnv env("NIMBULON_LOG", path.c_str());
  Log::reopen();
  {
    // The inner block ends the life of the capture, so the line logged after it must not depend on
    // the sink.
    nimbtest::LogCapture capture;
    Log("nimbulon: ").logmsg(nullptr, SEV_WARNING, "Warning: %s", "x");
    auto got = capture.lines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].severity, SEV_WARNING);
    EXPECT_EQ(got[0].text, "nimbulon: Warning: x");
  }
  // Removed with the capture: later lines only reach the file.
  Log("nimbulon: ").logmsg(nullptr, SEV_WARNING, "after");
  // One line was logged during the capture and one after it. Both are in the file, so the sink
  // receives a copy and does not divert the lines.
  EXPECT_EQ(lines(path).size(), 2u);
}

// The common library has no name of its own: the component of its own
// lines, the file and the variable that moves it all come from the identity
// the plug-in hands over, and until a log is named its lines go to standard
// error rather than to a file of some other plug-in's name.
TEST_F(LogTest, TheIdentityNamesTheComponentTheFileAndTheVariable) {
  ScopedEnv tmp("TMPDIR", dir_.path().c_str());
  ScopedEnv ours("NIMBULON_LOG", nullptr);
  ScopedEnv theirs("OTHERPLUG_LOG", nullptr);
  // No reopen follows, so the change of identity alone must send the next line to otherplug.log in
  // the directory named by TMPDIR.
  Log::setIdentity({"otherplug: ", "otherplug.log", "OTHERPLUG_LOG", ""});
  EXPECT_EQ("otherplug: ", Log::component());
  Log("x: ").logmsg(nullptr, SEV_PROGRESS, "by file name");
  const std::string chosen = dir_.file("chosen.log");
  {
    // Set only inside this block, and reopen runs while it is in force, so the next line goes to
    // chosen.log and not to the file of the identity.
    ScopedEnv named("OTHERPLUG_LOG", chosen.c_str());
    Log::reopen();
    Log("x: ").logmsg(nullptr, SEV_PROGRESS, "by variable");
  }
  EXPECT_NE(readFile(dir_.file("otherplug.log")).find("x: by file name\n"), std::string::npos);
  EXPECT_NE(readFile(chosen).find("x: by variable\n"), std::string::npos);
  EXPECT_FALSE(Platform::pathExists(dir_.file("nimbulon.log")));

  // An empty identity takes the name away again, and the component becomes an empty text.
  Log::setIdentity({});
  EXPECT_EQ("", Log::component());
  const std::string captured = dir_.file("stderr.txt");
  fflush(stderr);
  int saved = dup(2);
  int fd = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  dup2(fd, 2);
  close(fd);
  Log("x: ").logmsg(nullptr, SEV_PROGRESS, "not named yet");
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  EXPECT_NE(readFile(captured).find(" PROGRESS x: not named yet\n"), std::string::npos);
  // The captured standard error lies in the same directory and therefore counts as the third
  // entry.
  EXPECT_EQ(3u, commontest::TempDir::countEntries(dir_.path()))
      << "otherplug.log, chosen.log and the captured standard error, no log file besides";

  Nimbulon::identifyLog();
  EXPECT_EQ("nimbulon: ", Log::component());
}

// The lines of the log and its rotated files, oldest first.
std::vector<std::string> allLines(const std::string& path, uint32_t maxFiles) {
  std::string text;
  // Higher numbers are older, so counting down from maxFiles and adding the live file last gives
  // the order of writing. With maxFiles = 3 the order is .3, .2, .1, log. Numbers that do not
  // exist must add nothing to the text.
  for (uint32_t i = maxFiles; i >= 1; --i) text += readFile(path + "." + std::to_string(i));
  text += readFile(path);
  return splitLines(text);
}

// Pairs a level with the severity names that must still reach the log, in the order in which the
// test logs them.
struct LevelCase {
  LogLevel level;
  std::vector<const char*> written;  // of PROGRESS, WARNING, ERROR, SEV9
};

TEST_F(LogTest, TheLevelKeepsItsSeverityAndTheMoreImportantOnes) {
  const std::vector<LevelCase> cases = {
      {LogLevel::Progress, {"PROGRESS", "WARNING", "ERROR", "SEV9"}},
      {LogLevel::Warning, {"WARNING", "ERROR", "SEV9"}},
      {LogLevel::Error, {"ERROR", "SEV9"}},
  };
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(Log::levelName(c.level));
    TempDir dir;
    const std::string path = dir.file("plugin.log");
    ScopedEnv env("NIMBULON_LOG", path.c_str());
    Log::reopen();
    Log::Settings settings;
    settings.level = c.level;
    Log::configure(settings);
    nimbtest::LogCapture capture;
    Log log("nimbulon: ");
    log.logmsg(nullptr, SEV_PROGRESS, "progress line");
    log.logmsg(nullptr, SEV_WARNING, "warning line");
    log.logmsg(nullptr, SEV_ERROR, "error line");
    // A severity without a name passes at each of the three levels, so unknown messages are not
    // lost even when only errors are wanted.
    log.logmsg(nullptr, 9, "unknown line");
    auto got = lines(path);
    // Stops the test when the counts differ, because the loop below uses the same index for both
    // lists.
    ASSERT_EQ(got.size(), c.written.size());
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_NE(got[i].find(std::string(" ") + c.written[i] + " nimbulon: "), std::string::npos)
          << got[i];
    EXPECT_EQ(capture.lines().size(), c.written.size()) << "the sink sees what is written";
  }
}

TEST(LogNames, LevelsParseWithoutRegardToCaseAndRefuseOthers) {
  struct Case {
    const char* text;
    bool ok;
    LogLevel level;
  };
  const Case cases[] = {{"PROGRESS", true, LogLevel::Progress}, {"warning", true, LogLevel::Warning},
                        {"Error", true, LogLevel::Error},       {"", false, LogLevel::Progress},
                        {"WARN", false, LogLevel::Progress},    {"3", false, LogLevel::Progress}};
  for (const Case& c : cases) {
    LogLevel got = LogLevel::Progress;
    EXPECT_EQ(Log::parseLevel(c.text, got), c.ok) << c.text;
    // The level in a refused row is only a filler and is not compared.
    if (c.ok) {
      EXPECT_EQ(got, c.level) << c.text;
    }
  }
  // Zero is valid and means no limit, as the first rotation case shows; other sizes are refused
  // below kMinMaxSize, with the bound itself allowed.
  EXPECT_TRUE(Log::isValidMaxSize(0));
  EXPECT_FALSE(Log::isValidMaxSize(Log::kMinMaxSize - 1));
  EXPECT_TRUE(Log::isValidMaxSize(Log::kMinMaxSize));
}

struct RotationCase {
  const char* label;
  uint64_t maxSize;
  uint32_t maxFiles;
  int lines;               // of 1000 bytes each (line end included)
  int expectLive;          // lines in the log file at the end
  int expectRotated;       // files name.1 ... present
  int expectKept;          // lines over all files
};

// Writes numbered lines of equal length and counts what is left. In "oldest dropped" 260 lines
// make four blocks of 65: one is live, two are rotated, and the first block is gone, which leaves
// 195. In "one file kept" 200 lines leave 5 live and 65 rotated.
TEST_F(LogTest, RotationMovesTheFullFileAndKeepsTheNewestFiles) {
  // 65 lines of 1000 bytes fill 65000 bytes: the 66th starts a new file.
  const std::vector<RotationCase> cases = {
      {"no limit", 0, 3, 200, 200, 0, 200},
      {"under the limit", 65536, 3, 65, 65, 0, 65},
      {"one rotation", 65536, 3, 66, 1, 1, 66},
      {"oldest dropped", 65536, 2, 65 * 4, 65, 2, 65 * 3},
      {"one file kept", 65536, 1, 65 * 3 + 5, 5, 1, 65 + 5},
  };
  for (const RotationCase& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string path = dir.file("plugin.log");
    ScopedEnv env("NIMBULON_LOG", path.c_str());
    Log::reopen();
    Log::Settings settings;
    settings.maxSize = c.maxSize;
    settings.maxFiles = c.maxFiles;
    Log::configure(settings);
    Log log("c: ");
    // The fixed part of a line: time 24, pid, tid, severity with spaces.
    const size_t fixed = 24 + 1 + std::to_string(Platform::processId()).size() + 1 +
                         std::to_string(Platform::threadId()).size() + 1 + 8 + 1 + 3 + 1;
    for (int i = 0; i < c.lines; ++i) {
      char number[16];
      std::snprintf(number, sizeof(number), "%06d ", i);
      // The number and its space take 7 bytes, so the filler brings the line to 1000 whatever the
      // length of the ids. With a fixed part of 50 it is 943 characters.
      std::string filler(1000 - fixed - 7, 'x');
      log.logmsg(nullptr, SEV_PROGRESS, "%s%s", number, filler.c_str());
    }
    EXPECT_EQ(static_cast<int>(lines(path).size()), c.expectLive);
    for (int i = 1; i <= c.expectRotated; ++i) {
      struct stat st;
      ASSERT_EQ(0, stat((path + "." + std::to_string(i)).c_str(), &st)) << i;
      EXPECT_LE(static_cast<uint64_t>(st.st_size), c.maxSize);
      EXPECT_EQ(st.st_mode & 0777u, 0600u);
    }
    // The number after the last expected file must be free. With no rotation expected this checks
    // that name.1 does not exist.
    EXPECT_FALSE(Platform::pathExists(path + "." + std::to_string(c.expectRotated + 1)));
    auto all = allLines(path, c.maxFiles);
    ASSERT_EQ(static_cast<int>(all.size()), c.expectKept);
    // The newest lines, whole and in order.
    for (int i = 0; i < c.expectKept; ++i) {
      char number[16];
      // The first line left has the number c.lines - c.expectKept: 260 - 195 = 65 in "oldest
      // dropped", so the search starts with "c: 000065 x".
      std::snprintf(number, sizeof(number), "c: %06d x", c.lines - c.expectKept + i);
      EXPECT_NE(all[i].find(number), std::string::npos) << i;
      // splitLines removes the line break, so a whole line of 1000 bytes has 999 characters here.
      EXPECT_EQ(all[i].size(), 999u) << i;
    }
  }
}

// Checks that the lines of writers 0..writers-1 are all there, whole, and in
// each writer's order: "w<writer> n<number> <payload of 'a' + writer>".
void expectEveryLineOnceInOrder(const std::vector<std::string>& all,
                                const std::vector<int>& perWriter) {
  const int writers = static_cast<int>(perWriter.size());
  std::vector<int> next(writers, 0);
  std::regex head("^.* (PROGRESS) c: w(\\d+) n(\\d+) $");
  for (const auto& line : all) {
    // The payload is a run of one letter without spaces, so the last space of the line is the one
    // before it. Only the short part up to there goes through the regular expression.
    const size_t payloadAt = line.rfind(' ') + 1;
    std::smatch m;
    const std::string start = line.substr(0, payloadAt);
    ASSERT_TRUE(std::regex_match(start, m, head)) << start;
    const int w = std::stoi(m[2]);
    // Checked before w is used as an index; a writer number outside the list ends the helper.
    ASSERT_LT(w, writers);
    EXPECT_EQ(line.substr(payloadAt), std::string(300 + w, static_cast<char>('a' + w)));
    EXPECT_EQ(std::stoi(m[3]), next[w]++) << "writer " << w << ": a line lost or out of order";
  }
  // The order check cannot see lines missing at the end of a writer's sequence; comparing the
  // final counts does.
  for (int w = 0; w < writers; ++w) EXPECT_EQ(next[w], perWriter[w]) << "writer " << w;
}

// Every rotated file was full: one rotation per full file, never a second
// one by a writer that did not see the first.
void expectRotatedFilesFull(const std::string& path, uint64_t maxSize, uint64_t longestLine) {
  // Walks up from .1 and ends at the first number that does not exist, so the number of files need
  // not be known.
  for (int i = 1;; ++i) {
    struct stat st;
    if (stat((path + "." + std::to_string(i)).c_str(), &st) != 0) break;
    // A file may be rotated only when the next line no longer fits. With a limit of 65536 and 400
    // as the longest line, a rotated file must be larger than 65136 bytes. longestLine must not be
    // below the real maximum, or a properly filled file would fail.
    EXPECT_GT(static_cast<uint64_t>(st.st_size) + longestLine, maxSize) << path << "." << i;
    EXPECT_LE(static_cast<uint64_t>(st.st_size), maxSize) << path << "." << i;
  }
}

// The writer number sets both the letter and the length of the payload, so parts of two writers'
// lines cannot be mistaken for one whole line. expectEveryLineOnceInOrder relies on this same
// layout.
void writeLines(int writer, int count) {
  Log log("c: ");
  const std::string payload(300 + writer, static_cast<char>('a' + writer));
  for (int i = 0; i < count; ++i) log.logmsg(nullptr, SEV_PROGRESS, "w%d n%d %s", writer, i, payload.c_str());
}

TEST_F(LogTest, TwoThreadsWritingAcrossRotationsLoseAndSplitNoLine) {
  const std::string path = dir_.file("plugin.log");
  ScopedEnv env("NIMBULON_LOG", path.c_str());
  Log::reopen();
  Log::Settings settings;
  settings.maxSize = Log::kMinMaxSize;
  settings.maxFiles = 40;  // room for every line: ~1.2 MB in 64 KiB files
  Log::configure(settings);
  constexpr int kLines = 1500;
  std::thread a([] { writeLines(0, kLines); });
  std::thread b([] { writeLines(1, kLines); });
  a.join();
  b.join();
  // A file numbered 10 proves that at least ten rotations took place while the threads were
  // writing.
  EXPECT_TRUE(Platform::pathExists(path + ".10")) << "the writers went across rotations";
  expectRotatedFilesFull(path, settings.maxSize, 400);
  expectEveryLineOnceInOrder(allLines(path, settings.maxFiles), {kLines, kLines});
}

TEST_F(LogTest, TwoProcessesWritingAcrossRotationsLoseAndSplitNoLine) {
  const std::string path = dir_.file("plugin.log");
  ScopedEnv env("NIMBULON_LOG", path.c_str());
  Log::reopen();
  Log::Settings settings;
  settings.maxSize = Log::kMinMaxSize;
  settings.maxFiles = 60;  // room for every line: ~2.2 MB
  Log::configure(settings);
  constexpr int kLines = 3000;
  // The parent opens the file first: the child must not write through the
  // inherited open file (its lock would be the parent's).
  writeLines(2, 1);
  // From here parent and child write to the same path at once, each with its own copy of the log's
  // state in memory, so they have to agree on rotations through the file system.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    writeLines(1, kLines);
    // Ends the child without running exit handlers or the rest of the test program, which belong
    // to the parent.
    _exit(0);
  }
  writeLines(0, kLines);
  int status = 0;
  // The child must have ended before the files are read, or its last lines could still be missing.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(Platform::pathExists(path + ".10")) << "the writers went across rotations";
  expectRotatedFilesFull(path, settings.maxSize, 400);
  // Writer 0 is the parent, writer 1 the child, and writer 2 the single line written before the
  // fork.
  expectEveryLineOnceInOrder(allLines(path, settings.maxFiles), {kLines, kLines, 1});
}

TEST(LogNames, SeverityNames) {
  EXPECT_STREQ(Log::severityName(2), "WARNING");
  EXPECT_STREQ(Log::severityName(3), "PROGRESS");
  EXPECT_STREQ(Log::severityName(4), "ERROR");
  EXPECT_STREQ(Log::severityName(12), "SEV12");
  Log log("name: ");
  EXPECT_EQ(log.name(), "name: ");
  // A null name is accepted and gives an empty component.
  EXPECT_EQ(Log(nullptr).name(), "");
}

}  // namespace
