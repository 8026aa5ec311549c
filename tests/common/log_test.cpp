// The log: line layout, destinations, whole lines from many threads, sink.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "common/Log.h"
#include "common/Platform.h"
#include "support/Capture.h"

namespace {

using namespace Quillon::Plugin::Common;
using commontest::readFile;
using commontest::TempDir;

// Points the log somewhere for one test and back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    hadOld_ = old != nullptr;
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
  bool hadOld_ = false;
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  void TearDown() override { Log::reopen(); }
  std::vector<std::string> lines(const std::string& path) {
    std::vector<std::string> out;
    std::string text = readFile(path);
    std::string::size_type start = 0, end;
    while ((end = text.find('\n', start)) != std::string::npos) {
      out.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    EXPECT_EQ(start, text.size()) << "the last line is not terminated";
    return out;
  }
  TempDir dir_;
};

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
  log.logmsg(nullptr, 9, "odd");
  auto got = lines(path);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_TRUE(std::regex_match(got[0], std::regex(linePattern("PROGRESS", "nimbulon: entry stspi_open_server \\(7\\)"))))
      << got[0];
  EXPECT_TRUE(std::regex_match(got[1], std::regex(linePattern("WARNING", "nimbulon: Warning: careful")))) << got[1];
  EXPECT_TRUE(std::regex_match(got[2], std::regex(linePattern("ERROR", "nimbulon: Error: failed \\(rv = 2060022\\)"))))
      << got[2];
  EXPECT_TRUE(std::regex_match(got[3], std::regex(linePattern("SEV9", "nimbulon: odd")))) << got[3];
  std::string tid = std::to_string(Platform::threadId());
  EXPECT_NE(got[0].find(" " + tid + " PROGRESS"), std::string::npos) << got[0];
}

TEST_F(LogTest, OneCallIsOneLineEvenWithLineEndsInTheMessage) {
  std::string path = dir_.file("plugin.log");
  ScopedEnv env("NIMBULON_LOG", path.c_str());
  Log::reopen();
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
    threads.emplace_back([t] {
      Log log("nimbulon: ");
      // Longer than the formatting buffer, so the long path is exercised too.
      std::string payload(1500 + t, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) log.logmsg(nullptr, SEV_PROGRESS, "t%d i%d %s", t, i, payload.c_str());
    });
  }
  for (auto& th : threads) th.join();
  auto got = lines(path);
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kLines));
  // std::regex recurses per character: only the short head goes through it.
  std::regex head(linePattern("PROGRESS", "nimbulon: t(\\d) i(\\d+) "));
  std::vector<int> perThread(kThreads, 0);
  for (const auto& line : got) {
    std::string::size_type payloadAt = line.find(' ', line.find(" i") + 1) + 1;
    std::smatch m;
    std::string start = line.substr(0, payloadAt);
    ASSERT_TRUE(std::regex_match(start, m, head)) << start;
    int t = std::stoi(m[1]);
    EXPECT_EQ(line.substr(payloadAt), std::string(1500 + t, static_cast<char>('a' + t)));
    EXPECT_EQ(std::stoi(m[2]), perThread[t]++) << "lines of one thread stay in order";
  }
}

TEST_F(LogTest, DashMeansStandardError) {
  ScopedEnv env("NIMBULON_LOG", "-");
  Log::reopen();
  std::string captured = dir_.file("stderr.txt");
  fflush(stderr);
  int saved = dup(2);
  int fd = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  dup2(fd, 2);
  close(fd);
  Log("nimbulon: ").logmsg(nullptr, SEV_ERROR, "to stderr %d", 1);
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  EXPECT_NE(readFile(captured).find(" ERROR nimbulon: to stderr 1\n"), std::string::npos);
}

TEST_F(LogTest, DefaultIsNimbulonLogInTheTemporaryDirectory) {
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

TEST_F(LogTest, SinkReceivesSeverityAndComponentWithMessage) {
  std::string path = dir_.file("plugin.log");
  ScopedEnv env("NIMBULON_LOG", path.c_str());
  Log::reopen();
  {
    nimbtest::LogCapture capture;
    Log("nimbulon: ").logmsg(nullptr, SEV_WARNING, "Warning: %s", "x");
    auto got = capture.lines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].severity, SEV_WARNING);
    EXPECT_EQ(got[0].text, "nimbulon: Warning: x");
  }
  // Removed with the capture: later lines only reach the file.
  Log("nimbulon: ").logmsg(nullptr, SEV_WARNING, "after");
  EXPECT_EQ(lines(path).size(), 2u);
}

TEST(LogNames, SeverityNames) {
  EXPECT_STREQ(Log::severityName(2), "WARNING");
  EXPECT_STREQ(Log::severityName(3), "PROGRESS");
  EXPECT_STREQ(Log::severityName(4), "ERROR");
  EXPECT_STREQ(Log::severityName(12), "SEV12");
  Log log("name: ");
  EXPECT_EQ(log.name(), "name: ");
  EXPECT_EQ(Log(nullptr).name(), "");
}

}  // namespace
