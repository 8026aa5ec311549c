// The platform layer on POSIX.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/TempDir.h"
#include "common/Platform.h"
#include "tests/support/Capture.h"

namespace {

namespace Platform = Nimbulon::Common::Platform;
using commontest::readFile;
using commontest::TempDir;
using commontest::writeFile;

// Checks the POSIX side of the platform functions: paths, sleep and clock, ids, directories, files
// and the environment. Sleep and clock pass through replaceable functions, so a test can put in
// its own and must put the real one back, as the state is shared by the process. File tests work
// in temporary directories and follow the order create, flush, close, replace. Tests of
// environment variables set a value, ask the platform function and then clear or restore it.
TEST(Platform, JoinPathAddsOneSeparator) {
  const struct {
    const char* a;
    const char* b;
    const char* joined;
  } cases[] = {{"/opt/x", "lib", "/opt/x/lib"}, {"/opt/x/", "lib", "/opt/x/lib"}, {"", "lib", "lib"}, {"/", "tmp", "/tmp"}};
  for (const auto& c : cases) EXPECT_EQ(Platform::joinPath(c.a, c.b), c.joined);
  EXPECT_STREQ(Platform::pathSeparator(), "/");
}

TEST(Platform, SleepGoesThroughTheReplaceableFunction) {
  {
    // The replacement lasts as long as the recorder, so the block must close before the real sleep
    // is tried.
    nimbtest::SleepRecorder recorder;
    Platform::sleepMillis(2000);
    Platform::sleepMillis(1000);
    EXPECT_EQ(recorder.waits(), (std::vector<uint32_t>{2000, 1000}));
  }
  Platform::sleepMillis(1);  // the real one again: returns after a millisecond
}

// A plain function without state, because the clock is handed over as a function pointer.
int64_t frozenClock() { return 1800000000; }

TEST(Platform, NowGoesThroughTheReplaceableClock) {
  Platform::setClockFunction(&frozenClock);
  EXPECT_EQ(Platform::nowSeconds(), 1800000000);
  // Null brings the system clock back; without it later callers in this process would keep seeing
  // the fixed time.
  Platform::setClockFunction(nullptr);
  // The system clock again: the same second as time(), give or take one.
  const int64_t now = Platform::nowSeconds();
  const int64_t system = static_cast<int64_t>(std::time(nullptr));
  // The two clocks are read one after the other, so a second may pass between them. The smaller is
  // subtracted from the larger to accept a difference in either direction.
  EXPECT_LE(now < system ? system - now : now - system, 1);
}

TEST(Platform, ProcessAndThreadIds) {
  EXPECT_EQ(Platform::processId(), static_cast<uint64_t>(getpid()));
  EXPECT_NE(Platform::threadId(), 0u);
}

TEST(Platform, PathsDirectoriesAndHostInstallDirectory) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  writeFile(dir.file("f"), "x");
  EXPECT_TRUE(Platform::pathExists(dir.file("f")));
  EXPECT_FALSE(Platform::isDirectory(dir.file("f")));
  EXPECT_TRUE(Platform::isDirectory(dir.path()));
  EXPECT_FALSE(Platform::pathExists(dir.file("missing")));
  EXPECT_FALSE(Platform::pathExists(""));
  EXPECT_TRUE(Platform::setLibrarySearchDirectory(dir.path()));
  EXPECT_FALSE(Platform::setLibrarySearchDirectory(dir.file("missing")));

  std::string out = "unchanged";
  unsetenv("NIMBULON_HOST_INSTALLDIR");
  EXPECT_FALSE(Platform::hostInstallDirectory(out));
  // A variable that is set but empty counts as not set, so the function must report failure here
  // too.
  setenv("NIMBULON_HOST_INSTALLDIR", "", 1);
  EXPECT_FALSE(Platform::hostInstallDirectory(out));
  setenv("NIMBULON_HOST_INSTALLDIR", dir.path().c_str(), 1);
  EXPECT_TRUE(Platform::hostInstallDirectory(out));
  EXPECT_EQ(out, dir.path());
  unsetenv("NIMBULON_HOST_INSTALLDIR");
}

TEST(Platform, NewFilesAndReplacement) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string temporary = dir.file("t");
  std::FILE* f = Platform::createNewFile(temporary);
  ASSERT_NE(f, nullptr);
  std::fputs("new", f);
  // Flushing needs the open stream, so it comes before fclose, and both come before the file takes
  // the place of another.
  EXPECT_TRUE(Platform::flushToDisk(f));
  std::fclose(f);
  // Cleared first, so that EEXIST below must come from this call and not from an earlier failure.
  errno = 0;
  EXPECT_EQ(Platform::createNewFile(temporary), nullptr) << "an existing file is never reused";
  EXPECT_EQ(errno, EEXIST);

  writeFile(dir.file("target"), "old");
  EXPECT_TRUE(Platform::replaceFile(temporary, dir.file("target")));
  EXPECT_EQ(readFile(dir.file("target")), "new");
  EXPECT_FALSE(Platform::pathExists(temporary));
  // A replacement whose source is missing must fail and leave the target with its text.
  EXPECT_FALSE(Platform::replaceFile(dir.file("missing"), dir.file("target")));
  EXPECT_EQ(readFile(dir.file("target")), "new");
}

TEST(Platform, TemporaryDirectoryAndTexts) {
  const char* old = getenv("TMPDIR");
  // Copied before setenv runs, since the pointer from getenv may not survive the change.
  std::string saved = old ? old : "";
  setenv("TMPDIR", "/var/tmp//", 1);
  EXPECT_EQ(Platform::temporaryDirectory(), "/var/tmp");
  unsetenv("TMPDIR");
  EXPECT_EQ(Platform::temporaryDirectory(), "/tmp");
  if (old) setenv("TMPDIR", saved.c_str(), 1);

  std::tm t{};
  ASSERT_TRUE(Platform::utcTime(0, t));
  // tm_year counts from 1900, so second 0 of the Unix time, in 1970, gives 70.
  EXPECT_EQ(t.tm_year, 70);
  EXPECT_EQ(t.tm_hour, 0);
  EXPECT_FALSE(Platform::errorText(ENOENT).empty());
}

}  // namespace
