// Where the plug-in finds nimbulon.conf and cacert.pem: beside the library
// first, then the system configuration directory; and a configuration read
// from either place is written back to the same place.
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/ConfigFile.h"
#include "records/ConfigKeys.h"
#include "records/PluginLocation.h"
#include "tests/common/TempDir.h"

namespace {

using commontest::TempDir;
using Nimbulon::Common::ConfigFile;

// Gives the marker "<absent>" for a file that cannot be opened, so one comparison covers both a
// missing file and its contents. An empty file gives an empty string instead, which keeps the two
// apart.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<absent>";
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The stream is a temporary, so it is flushed and closed when the statement ends, and the code
// under test can read the bytes at once. An existing file is replaced.
void put(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Sets NIMBULON_CONFIG_DIR for one test and puts back what was there.
class ConfigDirVariable {
 public:
  // Copies the old value into a string, because the pointer from getenv may stop being valid once
  // setenv or unsetenv changes the variable.
  ConfigDirVariable() {
    const char* old = getenv(Nimbulon::kConfigDirVariable);
    had_ = old != nullptr;
    if (had_) old_ = old;
  }
  ~ConfigDirVariable() {
    // The flag, not an empty old_, decides here: a variable that was set to the empty string comes
    // back as empty, and one that was unset is unset again.
    if (had_)
      setenv(Nimbulon::kConfigDirVariable, old_.c_str(), 1);
    else
      unsetenv(Nimbulon::kConfigDirVariable);
  }
  void set(const std::string& value) { setenv(Nimbulon::kConfigDirVariable, value.c_str(), 1); }
  void unset() { unsetenv(Nimbulon::kConfigDirVariable); }

 private:
  bool had_ = false;
  std::string old_;
};

enum class Place { Beside, System };

struct SearchCase {
  const char* name;
  bool confBeside;
  bool confInSystem;
  bool caBeside;
  bool caInSystem;
  Place conf;  // where nimbulon.conf is read and written
  Place ca;    // where cacert.pem is taken from
};

// The rows cover each file beside the library, in the system directory, in both and in neither.
// The last two rows split the files, so a search that settled on one directory for both files
// would fail there.
const SearchCase kSearchCases[] = {
    {"OnlyBesideTheLibrary", true, false, true, false, Place::Beside, Place::Beside},
    {"OnlyInTheSystemDirectory", false, true, false, true, Place::System, Place::System},
    {"BothPlacesTheLibraryWins", true, true, true, true, Place::Beside, Place::Beside},
    {"NeitherPlaceWritesBesideTheLibrary", false, false, false, false, Place::Beside, Place::Beside},
    {"EachFileLookedForOnItsOwn", true, false, false, true, Place::Beside, Place::System},
    {"CaBesideConfigurationInTheSystemDirectory", false, true, true, true, Place::System,
     Place::Beside},
};

class PluginLocationSearch : public ::testing::TestWithParam<SearchCase> {};

// Builds the two directories as the row says, checks which one each file is looked for in, then
// reads, changes and writes the configuration and checks that only the expected place changed.
TEST_P(PluginLocationSearch, ReadsAndWritesBackInTheFirstPlaceThatHoldsTheFile) {
  const SearchCase& c = GetParam();
  TempDir library;
  TempDir system;
  ASSERT_TRUE(library.ok() && system.ok());
  ConfigDirVariable variable;
  variable.set(system.path());
  // Only the directory of this path matters. The library file is not created, and the entry counts
  // at the end rely on that.
  Nimbulon::setLibraryPath(library.file("libnimbulon.so").c_str());

  const std::string besideConf = library.file("nimbulon.conf");
  const std::string systemConf = system.file("nimbulon.conf");
  // The two texts differ in their number, so the value read tells which file it came from.
  const std::string besideText = "[NIMB]\nWRITE_BUFFER_NUM=3\n";
  const std::string systemText = "[NIMB]\nWRITE_BUFFER_NUM=5\n";
  if (c.confBeside) put(besideConf, besideText);
  if (c.confInSystem) put(systemConf, systemText);
  if (c.caBeside) put(library.file("cacert.pem"), "beside");
  if (c.caInSystem) put(system.file("cacert.pem"), "system");

  const std::string besideDir = library.path() + "/";
  const std::string systemDir = system.path() + "/";
  const std::string confDir = Nimbulon::fileDirectory("nimbulon.conf");
  EXPECT_EQ(c.conf == Place::Beside ? besideDir : systemDir, confDir);
  EXPECT_EQ(c.ca == Place::Beside ? besideDir : systemDir, Nimbulon::fileDirectory("cacert.pem"));

  // The plug-in's configuration as the server opening makes it.
  ConfigFile config(confDir.c_str(), Nimbulon::kConfigFileBase, Nimbulon::kConfigSection, nullptr,
                    Nimbulon::kConfigKeys);
  // A missing file is no error: the row with neither file must also get 0 here.
  ASSERT_EQ(0, config.readPref());
  // 3 means the file beside the library was read, 5 the one in the system directory, and 1 is the
  // key's default when there is no file.
  const uint64_t expectedRead = c.confBeside ? 3 : (c.confInSystem ? 5 : 1);
  EXPECT_EQ(expectedRead, config.getIntVal("WRITE_BUFFER_NUM"));
  ASSERT_EQ(0, config.setVarValStr("WRITE_BUFFER_NUM", "7", true));
  ASSERT_EQ(0, config.write());

  const std::string written = c.conf == Place::Beside ? besideConf : systemConf;
  const std::string other = c.conf == Place::Beside ? systemConf : besideConf;
  // The line end is part of the search, so a longer number such as 70 would not pass for 7.
  EXPECT_NE(std::string::npos, slurp(written).find("WRITE_BUFFER_NUM=7\n")) << written;
  const bool otherExisted = c.conf == Place::Beside ? c.confInSystem : c.confBeside;
  EXPECT_EQ(otherExisted ? (c.conf == Place::Beside ? systemText : besideText) : "<absent>",
            slurp(other))
      << "the file in the other place is left as it was";
  // Nothing but the files themselves (no temporary file left behind).
  EXPECT_EQ(size_t((c.confBeside || c.conf == Place::Beside) + c.caBeside),
            TempDir::countEntries(library.path()));
  // For the last row the library directory holds only cacert.pem (0 + 1 = 1), and the system
  // directory holds both files (1 + 1 = 2).
  EXPECT_EQ(size_t((c.confInSystem || c.conf == Place::System) + c.caInSystem),
            TempDir::countEntries(system.path()));
}

INSTANTIATE_TEST_SUITE_P(Cases, PluginLocationSearch, ::testing::ValuesIn(kSearchCases),
                         [](const ::testing::TestParamInfo<SearchCase>& info) {
                           // GoogleTest makes this part of the test's name, so the row names must
                           // be unique and hold only letters, digits and underscores.
                           return std::string(info.param.name);
                         });

TEST(PluginLocation, SystemDirectoryComesFromTheVariableElseFromTheBuild) {
  ConfigDirVariable variable;
  struct Case {
    const char* value;  // nullptr: unset
    std::string expected;
  };
  // The result ends in exactly one slash whether or not the variable had one, and an empty
  // variable counts as unset.
  const Case cases[] = {
      {"/srv/nimb", "/srv/nimb/"},
      {"/srv/nimb/", "/srv/nimb/"},
      {"", std::string(NIMBULON_TEST_SYSCONFDIR) + "/"},
      {nullptr, std::string(NIMBULON_TEST_SYSCONFDIR) + "/"},
  };
  for (const Case& c : cases) {
    if (c.value == nullptr)
      variable.unset();
    else
      variable.set(c.value);
    EXPECT_EQ(c.expected, Nimbulon::systemConfigDirectory()) << (c.value ? c.value : "(unset)");
  }
}

TEST(PluginLocation, AFileInAMissingSystemDirectoryIsNotFound) {
  TempDir library;
  ASSERT_TRUE(library.ok());
  ConfigDirVariable variable;
  // This only makes a path; nothing is created there. With the file in neither place, the answer
  // falls back to the library's directory.
  variable.set(library.file("no-such-directory"));
  Nimbulon::setLibraryPath(library.file("libnimbulon.so").c_str());
  EXPECT_EQ(library.path() + "/", Nimbulon::fileDirectory("nimbulon.conf"));
}

}  // namespace
