// Registration as the host sees it: dlopen the built plug-in, call the
// exported functions, check the records byte for byte and the tables slot by
// slot.
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/HostLoader.h"

namespace {

using nimbtest::HostLoader;

// Loads the built library through HostLoader for each test and drives its two registration calls.
// The parameterised tests go through the asked versions 9, 10 and 11 and compare the filled
// records and function tables with expectedSlots; the plain tests cover refusals, repeated
// registration and terminate. Records are prefilled with a byte pattern where it matters which
// bytes the plug-in writes. The last two tests call no registration function: they inspect the
// library file itself with nm and readelf.
const std::set<int> kSharedSlots = {
    STS_SLOT_CLAIM,          STS_SLOT_CLOSE_IMAGE,      STS_SLOT_CLOSE_IMAGE_LIST,
    STS_SLOT_CLOSE_LSU_LIST, STS_SLOT_CLOSE_SERVER,     STS_SLOT_CREATE_IMAGE,
    STS_SLOT_DELETE_IMAGE,   STS_SLOT_GET_IMAGE_PROP,   STS_SLOT_GET_IMAGE_PROP_BYNAME,
    STS_SLOT_GET_LSU_PROP_BYNAME, STS_SLOT_GET_SERVER_PROP, STS_SLOT_GET_SERVER_PROP_BYNAME,
    STS_SLOT_IOCTL,          STS_SLOT_LIST_IMAGE,       STS_SLOT_LIST_LSU,
    STS_SLOT_OPEN_LSU_LIST,  STS_SLOT_OPEN_SERVER,      STS_SLOT_OPEN_IMAGE,
    STS_SLOT_OPEN_IMAGE_LIST, STS_SLOT_READ_IMAGE,      STS_SLOT_TERMINATE,
    STS_SLOT_WRITE_IMAGE,    STS_SLOT_NOOP,             STS_SLOT_READ_IMAGE_META,
    STS_SLOT_WRITE_IMAGE_META};

// Takes the negotiated version, not the asked one: 9 gives the 25 shared slots, 11 gives those and
// three more, 28 in all. A slot added to the plug-in must be added here or in kSharedSlots, or the
// table test fails.
std::set<int> expectedSlots(uint64_t version) {
  std::set<int> slots = kSharedSlots;
  if (version == 11) {
    slots.insert(STS_SLOT_INCLUDE_IN_IMAGE);
    slots.insert(STS_SLOT_GET_SERVER_CONFIG);
    slots.insert(STS_SLOT_SET_SERVER_CONFIG);
  }
  return slots;
}

class Registration : public ::testing::Test {
 protected:
  // A fatal failure here makes googletest skip the test body, so no test calls through a library
  // that did not load.
  void SetUp() override { ASSERT_TRUE(loader.loaded()) << loader.error(); }
  HostLoader loader;
};

// What the host asks for and what it gets can differ: asking for 10 negotiates 9, and tableSlots
// then has to be the length of the version 9 table.
struct VersionCase {
  uint32_t asked;
  uint64_t negotiated;
  int tableSlots;
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << "asks " << c.asked; }

class RegistrationVersion : public Registration,
                            public ::testing::WithParamInterface<VersionCase> {};

TEST_P(RegistrationVersion, FillsTheRecordByteForByte) {
  const VersionCase& c = GetParam();
  sts_registration_t record;
  // The fill is neither zero nor a valid value, so a field the plug-in forgets to set shows up,
  // even one whose expected value is 0, like the eight bytes at offset 544.
  std::memset(&record, 0xAB, sizeof(record));
  ASSERT_EQ(0u, loader.init()(c.asked, loader.pluginPath().c_str(), &record));

  const unsigned char* raw = reinterpret_cast<const unsigned char*>(&record);
  uint64_t u64;
  uint32_t u32;
  // Fields are copied out at fixed offsets instead of being read through the struct's members, so
  // a change of the struct's layout fails here even if plug-in and test are built from the same
  // header.
  std::memcpy(&u64, raw + 0, 8);
  EXPECT_EQ(c.negotiated, u64);
  std::memcpy(&u64, raw + 552, 8);
  EXPECT_EQ(c.negotiated, u64);
  std::memcpy(&u32, raw + 528, 4);
  EXPECT_EQ(1u, u32);
  std::memcpy(&u32, raw + 532, 4);
  EXPECT_EQ(1u, u32);
  std::memcpy(&u64, raw + 536, 8);
  EXPECT_EQ(11u, u64);
  std::memcpy(&u64, raw + 544, 8);
  EXPECT_EQ(0u, u64);

  // The type name is zero-filled up to its 32 characters.
  char typeName[32];
  std::memset(typeName, 0, sizeof(typeName));
  std::memcpy(typeName, "nimbulon", 8);
  // All 32 bytes are compared: 8 letters and 24 zeros. A string comparison would stop at the first
  // zero and miss leftover 0xAB bytes behind it.
  EXPECT_EQ(0, std::memcmp(raw + 16, typeName, 32));
  EXPECT_STREQ("Nimbulon Plugin", reinterpret_cast<const char*>(raw + 48));
  EXPECT_STREQ("v1.1.2.75000_2013.0320", reinterpret_cast<const char*>(raw + 560));

  // Fields the plug-in does not own stay as the host left them.
  for (size_t i = 80; i < 528; ++i) ASSERT_EQ(0xAB, raw[i]) << "byte " << i;

  // The table: exactly the listed slots are filled.
  const sts_entry_fn* table = record.entries;
  ASSERT_NE(nullptr, table);
  std::set<int> filled = expectedSlots(c.negotiated);
  // The bound follows the negotiated version, as a shorter table must not be read past its end.
  // Both directions count: a listed slot that is null fails, and so does an unlisted one that is
  // filled.
  for (int i = 0; i < c.tableSlots; ++i) {
    EXPECT_EQ(filled.count(i) == 1, table[i] != nullptr) << "slot " << i;
  }
}

TEST_P(RegistrationVersion, HandsOutTheStorageUnitTable) {
  const VersionCase& c = GetParam();
  sts_lsu_registration_t record;
  std::memset(&record, 0xAB, sizeof(record));
  ASSERT_EQ(0u, loader.init2()(c.asked, &record));
  EXPECT_EQ(c.negotiated, record.version);
  ASSERT_NE(nullptr, record.entries);
  // The expected slots do not depend on the version: the same three are filled for each version
  // asked.
  for (int i = 0; i < STS_LSU_TABLE_SLOTS; ++i) {
    bool listed = i == STS_LSU_SLOT_CLOSE_LSU || i == STS_LSU_SLOT_CREATE_LSU ||
                  i == STS_LSU_SLOT_DELETE_LSU;
    EXPECT_EQ(listed, record.entries[i] != nullptr) << "slot " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, RegistrationVersion,
                         ::testing::Values(VersionCase{9, 9, STS_ENTRY_TABLE_V9_SLOTS},
                                           VersionCase{10, 9, STS_ENTRY_TABLE_V9_SLOTS},
                                           VersionCase{11, 11, STS_ENTRY_TABLE_V11_SLOTS}),
                         [](const ::testing::TestParamInfo<VersionCase>& info) {
                           // Named after the asked version, since test names must be unique and 9
                           // and 10 both negotiate 9.
                           return "Asks" + std::to_string(info.param.asked);
                         });

TEST_F(Registration, VersionTenGetsTheVersionNineTables) {
  sts_registration_t r9{}, r10{};
  ASSERT_EQ(0u, loader.init()(9, loader.pluginPath().c_str(), &r9));
  ASSERT_EQ(0u, loader.init()(10, loader.pluginPath().c_str(), &r10));
  // Compares addresses, not contents: both versions must be given the very same table, so one
  // built anew for each call would fail.
  EXPECT_EQ(r9.entries, r10.entries);
  sts_registration_t r11{};
  ASSERT_EQ(0u, loader.init()(11, loader.pluginPath().c_str(), &r11));
  EXPECT_NE(r9.entries, r11.entries);
  // A version-9 host gets no include entry point.
  EXPECT_EQ(nullptr, r9.entries[STS_SLOT_INCLUDE_IN_IMAGE]);
}

TEST_F(Registration, RefusesUnknownVersionsAndLeavesTheRecordUntouched) {
  // Both sides of the accepted range 9 to 11, and the two ends of the 32-bit range.
  for (uint32_t version : {0u, 8u, 12u, 0xFFFFFFFFu}) {
    sts_registration_t record;
    std::memset(&record, 0x5A, sizeof(record));
    sts_registration_t before = record;
    EXPECT_EQ(2060008u, loader.init()(version, loader.pluginPath().c_str(), &record))
        << version;
    EXPECT_EQ(0, std::memcmp(&before, &record, sizeof(record))) << version;

    sts_lsu_registration_t lsu;
    std::memset(&lsu, 0x5A, sizeof(lsu));
    sts_lsu_registration_t lsuBefore = lsu;
    EXPECT_EQ(2060008u, loader.init2()(version, &lsu)) << version;
    EXPECT_EQ(0, std::memcmp(&lsuBefore, &lsu, sizeof(lsu))) << version;
  }
}

TEST_F(Registration, RefusesNullRecords) {
  // Version 11 is accepted elsewhere, so the null record is the only ground for refusal, and its
  // code differs from the 2060008 of an unknown version.
  EXPECT_EQ(2060001u, loader.init()(11, loader.pluginPath().c_str(), nullptr));
  EXPECT_EQ(2060001u, loader.init2()(11, nullptr));
}

TEST_F(Registration, RegistersAgainWithAnotherPath) {
  sts_registration_t record{};
  ASSERT_EQ(0u, loader.init()(11, loader.pluginPath().c_str(), &record));
  // This directory need not exist: registration has to succeed without finding the file at the
  // path it is given.
  ASSERT_EQ(0u, loader.init()(11, "/nonexistent/dir/libnimbulon.so", &record));
  EXPECT_EQ(11u, record.version);
  ASSERT_EQ(0u, loader.init()(11, loader.pluginPath().c_str(), &record));
}

TEST_F(Registration, TerminateAndNoopSucceed) {
  ASSERT_EQ(0u, loader.registerAt(11));
  auto noop = loader.entry<stspi_noop_fn>(STS_SLOT_NOOP);
  EXPECT_EQ(0u, noop(nullptr, nullptr));
  auto terminate = loader.entry<stspi_terminate_fn>(STS_SLOT_TERMINATE);
  EXPECT_EQ(0u, terminate());
  // Registration starts the XML parser again.
  ASSERT_EQ(0u, loader.registerAt(11));
}

TEST_F(Registration, ExportsOnlyTheRegistrationSymbols) {
  std::string cmd = "nm -D --defined-only '" + std::string(NIMBULON_PLUGIN_PATH) + "'";
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(nullptr, pipe);
  std::set<std::string> names;
  char line[1024];
  while (fgets(line, sizeof(line), pipe)) {
    std::string text(line);
    size_t space = text.rfind(' ');
    // The name is the last column of nm's output. Without a space, rfind gives npos, and npos + 1
    // wraps to 0, so the whole line is taken.
    std::string name = text.substr(space + 1);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    // Version-script nodes show up as absolute symbols of no interest.
    if (text.find(" A ") != std::string::npos) continue;
    names.insert(name);
  }
  // A missing or failing nm gives a non-zero status and is reported as such, not as a wrong set of
  // symbols.
  ASSERT_EQ(0, pclose(pipe));
  // Equality of the sets catches an extra export as well as a lost one.
  EXPECT_EQ((std::set<std::string>{"stspi_init", "stspi_init2", "stspi_ismt"}), names);
  ASSERT_NE(nullptr, loader.symbol("stspi_ismt"));
  // This symbol is a variable, not a function: the lookup gives its address, and the int is read
  // through it.
  EXPECT_EQ(0, *static_cast<int*>(loader.symbol("stspi_ismt")));
}

TEST_F(Registration, FindsTheCommonLibraryBesideItself) {
  std::string cmd = "readelf -d '" + std::string(NIMBULON_PLUGIN_PATH) + "'";
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(nullptr, pipe);
  std::string out;
  char line[1024];
  while (fgets(line, sizeof(line), pipe)) out += line;
  pclose(pipe);
  EXPECT_NE(std::string::npos, out.find("RUNPATH")) << out;
  // readelf prints the value in brackets, so matching them too pins the whole search path and its
  // order. The dynamic loader replaces $ORIGIN with the directory of the library that holds the
  // entry.
  EXPECT_NE(std::string::npos, out.find("[$ORIGIN:$ORIGIN/nimbulon_libs]")) << out;
  EXPECT_NE(std::string::npos, out.find("libplugin-common.so")) << out;
}

}  // namespace
