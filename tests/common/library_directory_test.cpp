// Where the plug-in's own libraries are looked for at start-up.
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/common/TempDir.h"
#include "registration/Registration.h"

namespace {

// One directory layout and the result expected for it. installDirHasBin counts only together with
// withInstallDir, because the test looks at it inside that branch.
struct LibraryDirectoryCase {
  const char* name;
  bool withSubdirectory;
  bool withInstallDir;
  bool installDirHasBin;
  bool expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failures instead
// of the raw bytes of the struct.
void PrintTo(const LibraryDirectoryCase& c, std::ostream* os) { *os << c.name; }

class LibraryDirectory : public ::testing::TestWithParam<LibraryDirectoryCase> {
 protected:
  // The environment belongs to the whole process, so a value left here would point later tests at
  // a directory that is already removed.
  void TearDown() override { unsetenv("NIMBULON_HOST_INSTALLDIR"); }
};

TEST_P(LibraryDirectory, PrefersTheSubdirectoryThenTheHostBinDirectory) {
  const auto& c = GetParam();
  // Both directories are removed with the test.
  commontest::TempDir plugin;
  commontest::TempDir host;
  ASSERT_TRUE(plugin.ok() && host.ok());
  const std::string pluginDir = plugin.path() + "/";
  if (c.withSubdirectory) mkdir((pluginDir + "nimbulon_libs").c_str(), 0700);
  // Clears a value inherited from the caller's environment, which could otherwise make the cases
  // without a host directory succeed.
  unsetenv("NIMBULON_HOST_INSTALLDIR");
  if (c.withInstallDir) {
    const std::string install = host.path() + "/";
    if (c.installDirHasBin) {
      // mkdir creates one level only, so the parent has to come before its bin directory.
      mkdir((install + "Corvane").c_str(), 0700);
      mkdir((install + "Corvane/bin").c_str(), 0700);
    }
    setenv("NIMBULON_HOST_INSTALLDIR", install.c_str(), 1);
  }
  EXPECT_EQ(c.expected, Nimbulon::setLibraryDirectory(pluginDir.c_str(), "nimbulon_libs"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LibraryDirectory,
    ::testing::Values(LibraryDirectoryCase{"Subdirectory", true, false, false, true},
                      LibraryDirectoryCase{"HostBinFallback", false, true, true, true},
                      LibraryDirectoryCase{"HostDirWithoutBin", false, true, false, false},
                      LibraryDirectoryCase{"Nothing", false, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LibraryDirectoryArgs, NullArgumentsFallBackToTheHostDirectory) {
  // With the variable unset there is no host directory to fall back to, so a null argument must
  // end in false rather than a crash.
  unsetenv("NIMBULON_HOST_INSTALLDIR");
  EXPECT_FALSE(Nimbulon::setLibraryDirectory(nullptr, "nimbulon_libs"));
  EXPECT_FALSE(Nimbulon::setLibraryDirectory("/tmp/", nullptr));
}

TEST(ErrorTable, CarriesTheHostTexts) {
  EXPECT_STREQ("OK", Nimbulon::errorText(0));
  EXPECT_STREQ("one or more invalid arguments", Nimbulon::errorText(2060001));
  EXPECT_STREQ("authorization failure", Nimbulon::errorText(2060029));
  EXPECT_STREQ("Invalid storage", Nimbulon::errorText(2060060));
  EXPECT_STREQ("", Nimbulon::errorText(2060061));
  EXPECT_STREQ("", Nimbulon::errorText(2060062));
  // Codes from 2060063 upwards share the closing text, as 2061023 shows, while the two codes just
  // below it have empty texts, not null ones.
  EXPECT_STREQ("LARGEST ERROR CODE", Nimbulon::errorText(2060063));
  EXPECT_STREQ("LARGEST ERROR CODE", Nimbulon::errorText(2061023));
}

}  // namespace
