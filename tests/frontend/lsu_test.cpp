// Storage units against the local store: creating (new and existing), listing,
// the information records byte for byte, deleting (empty, not empty,
// missing), and the authorization retry after the store forgot every token.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/FrontendTestSupport.h"

namespace {

using fetest::PluginTest;
using fetest::StoreClient;

bool contains(const std::vector<std::string>& names, const std::string& name) {
  for (const std::string& n : names)
    if (n == name) return true;
  return false;
}

// --- argument checks (no store needed) ---

using LsuArguments = PluginTest;

TEST_F(LsuArguments, NullHandlesAndRecordsAreRefused) {
  sts_server_handle_t server = openWithoutLogin();
  ASSERT_NE(nullptr, server);
  sts_lsu_list_handle_t list = nullptr;
  sts_lsu_handle_t lsu = nullptr;
  sts_lsu_def_v11_t def11{};
  sts_lsu_def_v9_t def9{};
  sts_lsu_info_v9_t info9;
  sts_lsu_info_v11_t info11;
  sts_lsu_ref_t ref{};
  ref.server = server;
  std::strcpy(ref.name, "abc");
  sts_lsu_ref_t noServer{};
  std::strcpy(noServer.name, "abc");
  char name[1024];

  auto createV11 = loader.lsuEntry<stspi_create_lsu_v11_fn>(STS_LSU_SLOT_CREATE_LSU);
  auto openV11 = loader.entry<stspi_open_lsu_list_fn>(STS_SLOT_OPEN_LSU_LIST);
  auto propV11 = loader.entry<stspi_get_lsu_prop_byname_v11_fn>(STS_SLOT_GET_LSU_PROP_BYNAME);

  EXPECT_EQ(STS_EINVAL, openV11(nullptr, nullptr, &list));
  EXPECT_EQ(STS_EINVAL, openV11(server, nullptr, nullptr));
  EXPECT_EQ(STS_EINVAL, listLsu()(nullptr, name));
  EXPECT_EQ(STS_EINVAL, closeLsuList()(nullptr));
  EXPECT_EQ(STS_EINVAL, createV11(nullptr, &def11, &lsu));
  EXPECT_EQ(STS_EINVAL, createV11(server, nullptr, &lsu));
  EXPECT_EQ(STS_EINVAL, createV11(server, &def11, nullptr));
  EXPECT_EQ(STS_EINVAL, closeLsu()(nullptr));
  EXPECT_EQ(STS_EINVAL, deleteLsu()(nullptr));
  EXPECT_EQ(STS_EINVAL, propV11(nullptr, &info11));
  EXPECT_EQ(STS_EINVAL, propV11(&ref, nullptr));
  EXPECT_EQ(STS_EINVAL, propV11(&noServer, &info11));
  EXPECT_EQ(nullptr, list);
  EXPECT_EQ(nullptr, lsu);
  (void)def9;
  (void)info9;
}

TEST_F(LsuArguments, AnEmptyNameNeverAddressesTheAccount) {
  sts_server_handle_t server = openWithoutLogin();
  ASSERT_NE(nullptr, server);
  sts_lsu_handle_t lsu = nullptr;
  EXPECT_EQ(STS_EINVAL, createLsu(server, "", &lsu));
  EXPECT_EQ(nullptr, lsu);
  sts_lsu_ref_t ref{};
  ref.server = server;
  sts_lsu_info_v11_t info;
  auto propV11 = loader.entry<stspi_get_lsu_prop_byname_v11_fn>(STS_SLOT_GET_LSU_PROP_BYNAME);
  EXPECT_EQ(STS_EINVAL, propV11(&ref, &info));
  EXPECT_FALSE(log.contains("Authenticating as")) << "nothing was sent";
}

// --- against the store, for both table versions ---

class StorageUnits : public PluginTest, public ::testing::WithParamInterface<uint32_t> {
 protected:
  StorageUnits() : PluginTest(GetParam()) {}
  void SetUp() override {
    PluginTest::SetUp();
    if (HasFatalFailure()) return;
    if (env() == nullptr) GTEST_SKIP() << "no local object store";
    server = openStore();
    ASSERT_NE(nullptr, server);
    log.clear();
  }
  sts_server_handle_t server = nullptr;
};

TEST_P(StorageUnits, CreateMakesTheContainerAndAgainSucceeds) {
  const std::string name = newContainer();
  sts_lsu_handle_t first = nullptr;
  ASSERT_EQ(0u, createLsu(server, name, &first));
  ASSERT_NE(nullptr, first);
  EXPECT_TRUE(log.contains("Successfully created lsu " + name + ", HTTP code 201.")) << log.all();
  EXPECT_TRUE(log.contains(GetParam() == 11 ? "entering stspi_create_lsu_v11" : "entry stspi_create_lsu_v9"));

  StoreClient store(*env());
  EXPECT_EQ(204, store.headContainer(name));

  sts_lsu_handle_t second = nullptr;
  ASSERT_EQ(0u, createLsu(server, name, &second));
  ASSERT_NE(nullptr, second);
  EXPECT_NE(first, second);
  EXPECT_TRUE(log.contains("Lsu " + name + " already exists, HTTP code 202.")) << log.all();

  // A handle stands where a storage-unit reference is expected.
  const sts_lsu_ref_t* asRef = reinterpret_cast<const sts_lsu_ref_t*>(first);
  EXPECT_EQ(server, asRef->server);
  EXPECT_EQ(name, std::string(asRef->name));

  EXPECT_EQ(0u, closeLsuHandle(second));
  EXPECT_TRUE(log.contains("entry stspi_close_lsu", 3));
  EXPECT_TRUE(log.contains("leaving stspi_close_lsu", 3));
  EXPECT_EQ(204, store.headContainer(name)) << "closing sends nothing";
}

TEST_P(StorageUnits, ListHandsOutEveryNameThenNoMoreEntries) {
  const std::string a = newContainer("fe-list-a");
  const std::string b = newContainer("fe-list-b");
  sts_lsu_handle_t lsu = nullptr;
  ASSERT_EQ(0u, createLsu(server, a, &lsu));
  ASSERT_EQ(0u, createLsu(server, b, &lsu));
  log.clear();

  sts_lsu_list_handle_t list = nullptr;
  ASSERT_EQ(0u, openLsuList()(server, nullptr, &list));
  ASSERT_NE(nullptr, list);
  std::vector<std::string> names;
  char name[1024];
  std::memset(name, 0xAB, sizeof(name));
  while (listLsu()(list, name) == 0) names.emplace_back(name);
  EXPECT_EQ(STS_ENOENT, listLsu()(list, name)) << "stays at the end";
  EXPECT_EQ(0u, closeLsuList()(list));

  EXPECT_TRUE(contains(names, a));
  EXPECT_TRUE(contains(names, b));
  const char* entry = GetParam() == 11 ? "entry stspi_open_lsu_list_v11()" : "entry stspi_open_lsu_list()";
  EXPECT_TRUE(log.contains(entry, 3));
  EXPECT_TRUE(log.contains("entry stspi_open_lsu_list()", 3));
  EXPECT_TRUE(log.contains("leave stspi_open_lsu_list()", 3));
  EXPECT_EQ(names.size() + 2, log.count("entry stspi_list_lsu()", 3));
  EXPECT_EQ(names.size() + 2, log.count("leave stspi_list_lsu()", 3));
}

TEST_P(StorageUnits, DeleteRemovesAnEmptyUnitAndKeepsTheHandle) {
  const std::string name = newContainer();
  sts_lsu_handle_t lsu = nullptr;
  ASSERT_EQ(0u, createLsu(server, name, &lsu));
  EXPECT_EQ(0u, deleteLsu()(lsu));
  EXPECT_TRUE(log.contains("entry stspi_delete_lsu", 3));
  EXPECT_TRUE(log.contains("leave stspi_delete_lsu", 3));
  StoreClient store(*env());
  EXPECT_EQ(404, store.headContainer(name));
  EXPECT_FALSE(contains(listNames(server), name));
  // The handle is still the host's to close.
  EXPECT_EQ(0u, closeLsuHandle(lsu));
}

struct DeleteCase {
  const char* label;
  bool create;
  bool putObject;
  sts_err_t expected;
  const char* message;
};

class DeleteRefusal : public PluginTest, public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(DeleteRefusal, LeavesTheStoreAsItWas) {
  NIMB_REQUIRE_STORE();
  const DeleteCase& c = GetParam();
  sts_server_handle_t server = openStore();
  ASSERT_NE(nullptr, server);
  StoreClient store(*env());
  const std::string name = newContainer("fe-del");
  sts_lsu_handle_t lsu = nullptr;
  ASSERT_EQ(0u, createLsu(server, name, &lsu));
  if (c.putObject) ASSERT_EQ(201, store.putObject(name, "kept-object", "payload"));
  if (!c.create) ASSERT_EQ(204, store.request("DELETE", StoreClient::escape(name)));
  log.clear();

  EXPECT_EQ(c.expected, deleteLsu()(lsu));
  EXPECT_TRUE(log.contains(c.message)) << log.all();
  if (c.putObject) {
    EXPECT_EQ(204, store.headContainer(name));
    EXPECT_EQ(200, store.headObject(name, "kept-object"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeleteRefusal,
    ::testing::Values(DeleteCase{"NotEmpty", true, true, STS_EINVAL, "is not empty, HTTP code 409."},
                      DeleteCase{"Missing", false, false, STS_ENOFILE,
                                 "Container was not found, HTTP code 404."}),
    [](const ::testing::TestParamInfo<DeleteCase>& info) { return info.param.label; });

// The information records, built here from the byte offsets the host uses.
struct Field {
  size_t offset;
  std::vector<unsigned char> bytes;
};

Field u32At(size_t offset, uint32_t v) {
  std::vector<unsigned char> b(4);
  std::memcpy(b.data(), &v, 4);
  return {offset, b};
}
Field u64At(size_t offset, uint64_t v) {
  std::vector<unsigned char> b(8);
  std::memcpy(b.data(), &v, 8);
  return {offset, b};
}
Field textAt(size_t offset, const std::string& text) {
  std::vector<unsigned char> b(text.begin(), text.end());
  b.push_back(0);
  return {offset, b};
}

std::vector<unsigned char> expectedRecord(size_t size, const std::vector<Field>& fields) {
  std::vector<unsigned char> out(size, 0xAB);
  for (const Field& f : fields) std::memcpy(out.data() + f.offset, f.bytes.data(), f.bytes.size());
  return out;
}

void expectBytes(const std::vector<unsigned char>& expected, const void* record) {
  const unsigned char* raw = static_cast<const unsigned char*>(record);
  for (size_t i = 0; i < expected.size(); ++i)
    ASSERT_EQ(expected[i], raw[i]) << "byte " << i;
}

constexpr uint64_t kCapacity = 0x7FFFFFFFFFFFFFFFULL;

TEST_P(StorageUnits, InformationRecordIsWrittenByteForByte) {
  const std::string name = newContainer("fe-info");
  sts_lsu_handle_t lsu = nullptr;
  ASSERT_EQ(0u, createLsu(server, name, &lsu));
  sts_lsu_ref_t ref;
  std::memset(&ref, 0, sizeof(ref));
  ref.server = server;
  std::memcpy(ref.name, name.data(), name.size());
  const std::string serverName = env()->serverName;
  log.clear();

  if (GetParam() == 11) {
    auto prop = loader.entry<stspi_get_lsu_prop_byname_v11_fn>(STS_SLOT_GET_LSU_PROP_BYNAME);
    sts_lsu_info_v11_t info;
    std::memset(&info, 0xAB, sizeof(info));
    ASSERT_EQ(0u, prop(&ref, &info));
    expectBytes(expectedRecord(sizeof(info),
                               {u64At(0, 11), textAt(8, serverName), textAt(528, name),
                                u32At(1552, 1), textAt(1560, ""), textAt(2584, ""),
                                u32At(4632, 1), u32At(4636, 7), u64At(4640, 0xFFFFFFFFULL),
                                u64At(4648, 1024), u64At(4656, 1024), u64At(4736, kCapacity),
                                u64At(4744, kCapacity), u64At(4752, 0), u64At(4760, 0),
                                u64At(4768, 0)}),
                &info);
    EXPECT_TRUE(log.contains("entry stspi_get_lsu_prop_byname_v11()", 3));
    EXPECT_TRUE(log.contains("leave stspi_get_lsu_prop_byname_v11()", 3));
  } else {
    auto prop = loader.entry<stspi_get_lsu_prop_byname_fn>(STS_SLOT_GET_LSU_PROP_BYNAME);
    sts_lsu_info_v9_t info;
    std::memset(&info, 0xAB, sizeof(info));
    ASSERT_EQ(0u, prop(&ref, &info));
    expectBytes(expectedRecord(sizeof(info),
                               {textAt(0, serverName), textAt(512, name), u32At(1536, 1),
                                textAt(1544, ""), textAt(2568, ""), u32At(4616, 1),
                                u32At(4620, 7), u64At(4624, 0xFFFFFFFFULL), u64At(4632, 1024),
                                u64At(4640, 1024), u64At(4712, kCapacity),
                                u64At(4720, kCapacity), u64At(4728, 0), u64At(4736, 0),
                                u64At(4744, 0)}),
                &info);
    EXPECT_TRUE(log.contains("entry stspi_get_lsu_prop_byname()", 3));
    EXPECT_TRUE(log.contains("leave stspi_get_lsu_prop_byname()", 3));
  }

  // The handle itself stands in for the reference.
  sts_lsu_info_v11_t viaHandle;
  auto propV11 = loader.entry<stspi_get_lsu_prop_byname_v11_fn>(STS_SLOT_GET_LSU_PROP_BYNAME);
  if (GetParam() == 11) {
    EXPECT_EQ(0u, propV11(reinterpret_cast<const sts_lsu_ref_t*>(lsu), &viaHandle));
    EXPECT_EQ(name, std::string(viaHandle.lsuName));
  }
}

TEST_P(StorageUnits, InformationOfAMissingUnitFails) {
  const std::string name = nimbtest::uniqueName("fe-never-made");
  sts_lsu_ref_t ref;
  std::memset(&ref, 0, sizeof(ref));
  ref.server = server;
  std::memcpy(ref.name, name.data(), name.size());
  sts_lsu_info_v11_t info11;
  sts_lsu_info_v9_t info9;
  std::memset(&info11, 0xAB, sizeof(info11));
  std::memset(&info9, 0xAB, sizeof(info9));
  sts_err_t rv = GetParam() == 11
                     ? loader.entry<stspi_get_lsu_prop_byname_v11_fn>(STS_SLOT_GET_LSU_PROP_BYNAME)(
                           &ref, &info11)
                     : loader.entry<stspi_get_lsu_prop_byname_fn>(STS_SLOT_GET_LSU_PROP_BYNAME)(
                           &ref, &info9);
  EXPECT_EQ(STS_ENOENT, rv);
  EXPECT_TRUE(log.contains("Error: failed to get storage properties for container " + name +
                               " (rv = 2060013)",
                           4))
      << log.all();
  const unsigned char* raw = GetParam() == 11 ? reinterpret_cast<unsigned char*>(&info11)
                                              : reinterpret_cast<unsigned char*>(&info9);
  EXPECT_EQ(0xAB, raw[0]) << "nothing is written";
}

// --- the authorization retry ---

TEST_P(StorageUnits, LogsInOnceMoreAfterTheStoreForgotTheToken) {
  const std::string name = newContainer("fe-reauth");
  sts_lsu_handle_t lsu = nullptr;

  struct Step {
    const char* label;
    std::function<sts_err_t()> call;
  };
  sts_lsu_ref_t ref;
  std::memset(&ref, 0, sizeof(ref));
  ref.server = server;
  std::memcpy(ref.name, name.data(), name.size());
  std::vector<Step> steps = {
      {"create", [&] { return createLsu(server, name, &lsu); }},
      {"list",
       [&] {
         sts_err_t rv = 1;
         std::vector<std::string> names = listNames(server, &rv);
         EXPECT_TRUE(contains(names, name));
         return rv;
       }},
      {"describe",
       [&] {
         sts_lsu_info_v11_t info11;
         sts_lsu_info_v9_t info9;
         return GetParam() == 11
                    ? loader.entry<stspi_get_lsu_prop_byname_v11_fn>(STS_SLOT_GET_LSU_PROP_BYNAME)(
                          &ref, &info11)
                    : loader.entry<stspi_get_lsu_prop_byname_fn>(STS_SLOT_GET_LSU_PROP_BYNAME)(
                          &ref, &info9);
       }},
      {"delete", [&] { return deleteLsu()(lsu); }},
  };
  for (const Step& step : steps) {
    ASSERT_TRUE(nimbtest::flushTokens()) << "memcached did not flush";
    log.clear();
    EXPECT_EQ(0u, step.call()) << step.label << "\n" << log.all();
    EXPECT_EQ(1u, log.count("Authenticating as: ")) << step.label << ": one re-login";
    EXPECT_EQ(1u, log.count("Credential is accepted by server")) << step.label;
  }
  StoreClient store(*env());
  EXPECT_EQ(404, store.headContainer(name)) << "the delete was repeated after the re-login";
}

TEST_P(StorageUnits, ASessionWhoseLoginFailedChangesNothing) {
  // A session whose key is wrong keeps its handle; its calls fail and say so.
  sts_server_handle_t wrong = nullptr;
  nimbtest::SleepRecorder waits;
  ASSERT_EQ(STS_EAUTH, open(env()->serverName, env()->user, "wrong-key-4d1c", &wrong));
  ASSERT_NE(nullptr, wrong);
  log.clear();

  sts_err_t rv = 0;
  listNames(wrong, &rv);
  EXPECT_NE(0u, rv);
  EXPECT_TRUE(log.contains("Error: failed to get list of containers (rv = ", 4)) << log.all();

  log.clear();
  sts_lsu_handle_t lsu = nullptr;
  const std::string name = newContainer("fe-noauth");
  EXPECT_NE(0u, createLsu(wrong, name, &lsu));
  EXPECT_EQ(nullptr, lsu);
  EXPECT_TRUE(log.contains("Error: failed to create disk volume " + name + " (rv = ", 4));
  StoreClient store(*env());
  EXPECT_EQ(404, store.headContainer(name));
  EXPECT_EQ(std::string::npos, log.all().find("wrong-key-4d1c"));
}

INSTANTIATE_TEST_SUITE_P(Versions, StorageUnits, ::testing::Values(9u, 11u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           return "V" + std::to_string(info.param);
                         });

}  // namespace
