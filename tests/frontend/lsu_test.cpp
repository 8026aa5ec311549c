// Storage units against the local store: creating (new and existing), listing,
// the information records byte for byte, deleting (empty, not empty,
// missing), and the authorization retry after the store forgot every token.
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/frontend/FakeStore.h"
#include "tests/frontend/FrontendTestSupport.h"

namespace {

using fetest::PluginTest;
using fetest::StoreClient;

// Linear search for an exact match; an empty list gives false.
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
  // This reference has a name but a null server, which separates a missing server inside the
  // record from a missing record.
  sts_lsu_ref_t noServer{};
  std::strcpy(noServer.name, "abc");
  char name[1024];

  auto createV11 = loader.lsuEntry<stspi_create_lsu_v11_fn>(STS_LSU_SLOT_CREATE_LSU);
  auto openV11 = loader.entry<stspi_open_lsu_list_fn>(STS_SLOT_OPEN_LSU_LIST);
  auto propV11 = loader.entry<stspi_get_lsu_prop_byname_v11_fn>(STS_SLOT_GET_LSU_PROP_BYNAME);

  // Each call below leaves out one thing it needs, a handle, a record or an output pointer, and
  // keeps its other arguments usable. A refusal can therefore be traced to that one argument.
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
  // The refused calls that were given an output pointer must leave it as it was, so a caller that
  // starts from null still holds null.
  EXPECT_EQ(nullptr, list);
  EXPECT_EQ(nullptr, lsu);
  (void)def9;
  (void)info9;
}

// Both ways of naming a unit are tried with an empty name: creating it, and describing it through
// a reference whose zeroed name field is the empty string.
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
  // The server was opened without a login, so a request to the store would first have to
  // authenticate and log this text. Its absence shows that the refusal came before that.
  EXPECT_FALSE(log.contains("Authenticating as")) << "nothing was sent";
}

// --- against the store, for both table versions ---

class StorageUnits : public PluginTest, public ::testing::WithParamInterface<uint32_t> {
 protected:
  // The parameter is the table version, 9 or 11, and goes to the base fixture. Tests that call a
  // versioned entry point directly must choose the function type by the same parameter.
  StorageUnits() : PluginTest(GetParam()) {}
  void SetUp() override {
    PluginTest::SetUp();
    if (HasFatalFailure()) return;
    NIMB_REQUIRE_STORE();
    server = openStore();
    ASSERT_NE(nullptr, server);
    // Drops what opening the server logged, so the log checks in the tests see just their own
    // calls.
    log.clear();
  }
  sts_server_handle_t server = nullptr;
};

TEST_P(StorageUnits, CreateMakesTheContainerAndAgainSucceeds) {
  const std::string name = newContainer();
  sts_lsu_handle_t first = nullptr;
  ASSERT_EQ(0u, createLsu(server, name, &first));
  ASSERT_NE(nullptr, first);
  // The two creations differ in the answer of the store, 201 for a new container and 202 for one
  // that exists. Both return 0 to the host, so the log is where the test tells them apart.
  EXPECT_TRUE(log.contains("Successfully created lsu " + name + ", HTTP code 201.")) << log.all();
  EXPECT_TRUE(log.contains(GetParam() == 11 ? "entering stspi_create_lsu_v11" : "entry stspi_create_lsu_v9"));

  StoreClient store(*env());
  EXPECT_EQ(204, store.headContainer(name));

  sts_lsu_handle_t second = nullptr;
  ASSERT_EQ(0u, createLsu(server, name, &second));
  ASSERT_NE(nullptr, second);
  // Creating the same unit twice gives two separate handles, each closed on its own: closing one
  // must not be taken to close the other.
  EXPECT_NE(first, second);
  EXPECT_TRUE(log.contains("Lsu " + name + " already exists, HTTP code 202.")) << log.all();

  // A handle stands where a storage-unit reference is expected.
  const sts_lsu_ref_t* asRef = reinterpret_cast<const sts_lsu_ref_t*>(first);
  // Reading the handle through the reference type works because it begins with the same layout:
  // the server first, then the name. Moving either field would break hosts that pass a handle
  // where a reference is expected.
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
  // The buffer is filled with a nonzero byte, so a name ends correctly only if the call writes its
  // own terminator.
  std::memset(name, 0xAB, sizeof(name));
  while (listLsu()(list, name) == 0) names.emplace_back(name);
  // The loop above has already met the end once. Asking again must give the same answer and not
  // restart the list or fail in another way.
  EXPECT_EQ(STS_ENOENT, listLsu()(list, name)) << "stays at the end";
  EXPECT_EQ(0u, closeLsuList()(list));

  EXPECT_TRUE(contains(names, a));
  EXPECT_TRUE(contains(names, b));
  const char* entry = GetParam() == 11 ? "entry stspi_open_lsu_list_v11()" : "entry stspi_open_lsu_list()";
  // With version 11 the log holds the v11 line and the plain line checked next, since the v11 text
  // does not contain the plain one. With version 9 both checks look for the same line.
  EXPECT_TRUE(log.contains(entry, 3));
  EXPECT_TRUE(log.contains("entry stspi_open_lsu_list()", 3));
  EXPECT_TRUE(log.contains("leave stspi_open_lsu_list()", 3));
  // Every name takes one call, the loop ends on one more that finds the end, and the repeated call
  // adds another. With 2 names that makes 4 entry lines and 4 leave lines.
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
  // The container is looked up through a separate client, so the result does not rest on what the
  // tested code reports about itself.
  EXPECT_EQ(404, store.headContainer(name));
  EXPECT_FALSE(contains(listNames(server), name));
  // The handle is still the host's to close.
  EXPECT_EQ(0u, closeLsuHandle(lsu));
}

// The label becomes the test name. A false create does not skip the creation, because a handle is
// needed to call delete; it means the container is removed again behind that handle.
struct DeleteCase {
  const char* label;
  bool create;
  bool putObject;
  sts_err_t expected;
  const char* message;
};

// GoogleTest finds this overload by argument lookup and prints the label in place of the raw bytes
// of the struct.
void PrintTo(const DeleteCase& c, std::ostream* os) { *os << c.label; }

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
  if (c.putObject) {
    // The object makes the container non-empty, and it is looked up again after the refusal to
    // show that delete did not remove contents first.
    ASSERT_EQ(201, store.putObject(name, "kept-object", "payload"));
  }
  if (!c.create) {
    // The container is deleted directly in the store, so the handle stays valid in the host while
    // its container is gone.
    ASSERT_EQ(204, store.request("DELETE", StoreClient::escape(name)));
  }
  // Creating the unit has logged lines as well; the message searched for below must come from the
  // delete call.
  log.clear();

  EXPECT_EQ(c.expected, deleteLsu()(lsu));
  EXPECT_TRUE(log.contains(c.message)) << log.all();
  if (c.putObject) {
    EXPECT_EQ(204, store.headContainer(name));
    EXPECT_EQ(200, store.headObject(name, "kept-object"));
  }
}

// A container with contents gives STS_EINVAL from a 409 and a missing one gives STS_ENOFILE from a
// 404. A host can tell the two apart by the code alone.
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

// The value is copied in the byte order of the machine, the same way the plug-in's struct holds it
// in memory.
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
// The terminator is part of the field. An empty text thus expects one zero byte at its offset, and
// the bytes after it must still hold the fill value.
Field textAt(size_t offset, const std::string& text) {
  std::vector<unsigned char> b(text.begin(), text.end());
  b.push_back(0);
  return {offset, b};
}

// Bytes that no field covers keep 0xAB, the value the test fills the real record with. Padding and
// the unused tail of a text field are therefore checked to be untouched. Each field must fit
// within size, as the copy does not check it.
std::vector<unsigned char> expectedRecord(size_t size, const std::vector<Field>& fields) {
  std::vector<unsigned char> out(size, 0xAB);
  for (const Field& f : fields) std::memcpy(out.data() + f.offset, f.bytes.data(), f.bytes.size());
  return out;
}

// Stops at the first byte that differs and names its offset. The ASSERT returns from this helper
// only, so the calling test goes on to its log checks.
void expectBytes(const std::vector<unsigned char>& expected, const void* record) {
  const unsigned char* raw = static_cast<const unsigned char*>(record);
  for (size_t i = 0; i < expected.size(); ++i)
    ASSERT_EQ(expected[i], raw[i]) << "byte " << i;
}

// The largest value a signed 64-bit integer can hold, so it stays positive for a host that reads
// the field as signed.
constexpr uint64_t kCapacity = 0x7FFFFFFFFFFFFFFFULL;

TEST_P(StorageUnits, InformationRecordIsWrittenByteForByte) {
  const std::string name = newContainer("fe-info");
  sts_lsu_handle_t lsu = nullptr;
  ASSERT_EQ(0u, createLsu(server, name, &lsu));
  sts_lsu_ref_t ref;
  std::memset(&ref, 0, sizeof(ref));
  ref.server = server;
  // The copy leaves out the terminator; the zeroed record supplies it as long as the name is
  // shorter than the field.
  std::memcpy(ref.name, name.data(), name.size());
  const std::string serverName = env()->serverName;
  log.clear();

  if (GetParam() == 11) {
    auto prop = loader.entry<stspi_get_lsu_prop_byname_v11_fn>(STS_SLOT_GET_LSU_PROP_BYNAME);
    sts_lsu_info_v11_t info;
    std::memset(&info, 0xAB, sizeof(info));
    ASSERT_EQ(0u, prop(&ref, &info));
    // The v11 record opens with the number 11, which the v9 record lacks. The server name moves
    // from offset 0 to 8, the fields from the unit name on sit 16 bytes later (512 becomes 528),
    // and those from the first capacity on sit 24 bytes later (4712 becomes 4736).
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
    // The slot is the same as for version 11, but the function behind it takes the v9 record. The
    // pointer type must follow the table version, or the call would work on the wrong layout.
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
  // The pointer is fetched for both versions but called just for 11, since with version 9 the slot
  // holds a function for the other record.
  if (GetParam() == 11) {
    EXPECT_EQ(0u, propV11(reinterpret_cast<const sts_lsu_ref_t*>(lsu), &viaHandle));
    EXPECT_EQ(name, std::string(viaHandle.lsuName));
  }
}

TEST_P(StorageUnits, InformationOfAMissingUnitFails) {
  // The name is generated but no unit is created under it, so the store has no container to
  // describe.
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
  // Describing a missing unit gives STS_ENOENT, while deleting one gives STS_ENOFILE; the two
  // codes are not interchangeable.
  EXPECT_EQ(STS_ENOENT, rv);
  EXPECT_TRUE(log.contains("Error: failed to get storage properties for container " + name +
                               " (rv = 2060013)",
                           4))
      << log.all();
  const unsigned char* raw = GetParam() == 11 ? reinterpret_cast<unsigned char*>(&info11)
                                              : reinterpret_cast<unsigned char*>(&info9);
  // The first byte is a good witness in both layouts: a written v11 record starts with the number
  // 11 and a v9 record with the server name, and either would replace the fill value.
  EXPECT_EQ(0xAB, raw[0]) << "nothing is written";
}


TEST_P(StorageUnits, ASessionWhoseLoginFailedChangesNothing) {
  // A session whose key is wrong keeps its handle; its calls fail and say so.
  sts_server_handle_t wrong = nullptr;
  nimbtest::SleepRecorder waits;
  // Opening reports the failed login yet still hands out a handle. Callers must therefore not take
  // a non-null handle as proof of success.
  ASSERT_EQ(STS_EAUTH, open(env()->serverName, env()->user, "wrong-key-4d1c", &wrong));
  ASSERT_NE(nullptr, wrong);
  log.clear();

  sts_err_t rv = 0;
  listNames(wrong, &rv);
  EXPECT_EQ(STS_EAUTH, rv) << "a session without a login tries to log in again";
  EXPECT_TRUE(log.contains("Authenticating as: ")) << log.all();
  EXPECT_TRUE(log.contains("Error: failed to get list of containers (rv = 2060029)", 4)) << log.all();

  log.clear();
  sts_lsu_handle_t lsu = nullptr;
  const std::string name = newContainer("fe-noauth");
  // Any failure code is accepted here, and the log text below stops before the number for the same
  // reason. What counts is that no handle and no container result.
  EXPECT_NE(0u, createLsu(wrong, name, &lsu));
  EXPECT_EQ(nullptr, lsu);
  EXPECT_TRUE(log.contains("Error: failed to create disk volume " + name + " (rv = ", 4));
  StoreClient store(*env());
  EXPECT_EQ(404, store.headContainer(name));
  // The key must not show up in the log lines of the refused create call either.
  EXPECT_EQ(std::string::npos, log.all().find("wrong-key-4d1c"));
}

// Runs each StorageUnits test twice, with names ending in V9 and V11.
INSTANTIATE_TEST_SUITE_P(Versions, StorageUnits, ::testing::Values(9u, 11u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           return "V" + std::to_string(info.param);
                         });

}  // namespace

// --- several host threads on one server handle ---

using SharedSession = PluginTest;

TEST_F(SharedSession, EightThreadsUseOneServerHandle) {
  NIMB_REQUIRE_STORE();
  sts_server_handle_t server = openStore();
  ASSERT_NE(nullptr, server);
  constexpr int kThreads = 8;
  std::vector<std::string> names;
  // The names are made on the main thread before any worker starts, so the workers just read the
  // vector.
  for (int i = 0; i < kThreads; ++i) names.push_back(newContainer("fe-thread"));
  auto createV11 = loader.lsuEntry<stspi_create_lsu_v11_fn>(STS_LSU_SLOT_CREATE_LSU);
  auto propV11 = loader.entry<stspi_get_lsu_prop_byname_v11_fn>(STS_SLOT_GET_LSU_PROP_BYNAME);

  struct Outcome {
    // The codes start at 1, so a step that a thread did not reach counts as failed and is not
    // mistaken for success.
    sts_err_t create = 1, list = 1, describe = 1, remove = 1, close = 1;
    bool listed = false;
  };
  // Sized before the threads start and not resized afterwards. Each thread writes its own element,
  // so the outcomes need no lock.
  std::vector<Outcome> outcomes(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop goes on changing it. The rest is captured by
    // reference and stays alive until the join below.
    threads.emplace_back([&, i] {
      Outcome& o = outcomes[i];
      sts_lsu_def_v11_t def;
      std::memset(&def, 0, sizeof(def));
      std::memcpy(def.name, names[i].data(), names[i].size());
      sts_lsu_handle_t lsu = nullptr;
      o.create = createV11(server, &def, &lsu);
      // Without a handle the later steps cannot run; their codes stay at 1 and are reported by the
      // main thread.
      if (o.create != 0) return;
      sts_lsu_list_handle_t list = nullptr;
      o.list = openLsuList()(server, nullptr, &list);
      if (o.list == 0) {
        // The list is read to its end even after the thread's own name is found, so listing
        // overlaps with units that other threads create and delete.
        char name[1024];
        while (listLsu()(list, name) == 0) o.listed = o.listed || names[i] == name;
        closeLsuList()(list);
      }
      sts_lsu_info_v11_t info;
      // The order matters: the unit must still exist to be described, and the handle outlives the
      // delete and is closed last.
      o.describe = propV11(reinterpret_cast<const sts_lsu_ref_t*>(lsu), &info);
      o.remove = deleteLsu()(lsu);
      o.close = closeLsu()(lsu);
    });
  }
  // The join must come before the outcomes are read, as it makes the writes of the workers visible
  // here. The checks then run on the main thread.
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    const Outcome& o = outcomes[i];
    EXPECT_EQ(0u, o.create) << i;
    EXPECT_EQ(0u, o.list) << i;
    EXPECT_TRUE(o.listed) << i;
    EXPECT_EQ(0u, o.describe) << i;
    EXPECT_EQ(0u, o.remove) << i;
    EXPECT_EQ(0u, o.close) << i;
  }
}

// --- answers only a stand-in store gives ---

namespace fakes {

// The members are public because the case lambdas further down reach the server through a
// reference to the fixture.
class FakeStoreUnits : public PluginTest {
 public:
  void SetUp() override {
    PluginTest::SetUp();
    if (HasFatalFailure()) return;
    // The stand-in needs the private network namespace of the store script.
    NIMB_REQUIRE_STORE();
    ASSERT_TRUE(store.running()) << store.error();
    ASSERT_TRUE(loader.installCa(store.caFile()));
    // The stand-in speaks version 1.0 whatever the real store's login.
    loader.removeConfig();
    ASSERT_EQ(0u, open(store.serverName(), fetest::FakeStore::kUser, fetest::FakeStore::kKey, &server))
        << log.all();
    // Setup has logged in once already. Resetting the counts lets each test state the exact number
    // of requests its own calls cause.
    store.resetCounts();
    log.clear();
  }
  fetest::FakeStore store;
  sts_server_handle_t server = nullptr;
};

TEST_F(FakeStoreUnits, ASessionWhoseLoginsFailedLogsInAtItsNextCall) {
  store.refuseLogins(true);
  sts_server_handle_t late = nullptr;
  nimbtest::SleepRecorder waits;
  ASSERT_EQ(STS_EAUTH,
            open(store.serverName(), fetest::FakeStore::kUser, fetest::FakeStore::kKey, &late));
  ASSERT_NE(nullptr, late);
  store.refuseLogins(false);
  store.setContainers({"after-the-outage"});
  // The refused logins of the open above are taken out of the count, which leaves those of the
  // listing call.
  store.resetCounts();

  sts_lsu_list_handle_t list = nullptr;
  ASSERT_EQ(0u, openLsuList()(late, nullptr, &list)) << log.all();
  char name[1024];
  ASSERT_EQ(0u, listLsu()(list, name));
  EXPECT_STREQ("after-the-outage", name);
  EXPECT_EQ(0u, closeLsuList()(list));
  // One login and one storage request mean the session logged in first. Had it tried the list
  // without a token and repeated it after the login, there would be two storage requests.
  EXPECT_EQ(1, store.logins());
  EXPECT_EQ(1, store.storageRequests()) << "nothing is sent before the login";
}

TEST_F(FakeStoreUnits, AnAccountWithoutContainersListsNothing) {
  sts_lsu_list_handle_t list = nullptr;
  ASSERT_EQ(0u, openLsuList()(server, nullptr, &list));
  char name[1024];
  // An empty account is no error when the list is opened; the end shows at the first attempt to
  // read a name.
  EXPECT_EQ(STS_ENOENT, listLsu()(list, name));
  EXPECT_EQ(0u, closeLsuList()(list));
  EXPECT_TRUE(log.contains("The account has no containers or reach end of container list, HTTP code 204."))
      << log.all();
}

TEST_F(FakeStoreUnits, LongNamesAreCutToTheHostsField) {
  // The host's field has 1024 characters including the terminator. The 1100-character name must
  // come back as its first 1023, while the one of exactly 1023 must come back whole.
  const std::string longest(1100, 'n');
  const std::string exact(1023, 'e');
  store.setContainers({longest, exact, "short"});
  sts_lsu_list_handle_t list = nullptr;
  ASSERT_EQ(0u, openLsuList()(server, nullptr, &list));
  struct Expect {
    std::string name;
  } expected[] = {{longest.substr(0, 1023)}, {exact}, {"short"}};
  for (const Expect& e : expected) {
    // The 16 extra bytes act as a guard zone: they lie past the host's field, so a write that ran
    // over would change the fill value there.
    char buffer[1024 + 16];
    std::memset(buffer, 0xAB, sizeof(buffer));
    ASSERT_EQ(0u, listLsu()(list, buffer));
    EXPECT_EQ(e.name, std::string(buffer));
    for (size_t i = 1024; i < sizeof(buffer); ++i)
      ASSERT_EQ(static_cast<char>(0xAB), buffer[i]) << "nothing beyond the 1024 characters";
  }
  char buffer[1024];
  EXPECT_EQ(STS_ENOENT, listLsu()(list, buffer));
  EXPECT_EQ(0u, closeLsuList()(list));
}

TEST_F(FakeStoreUnits, AnUnterminatedNameIsRefusedBeforeTheStoreIsAsked) {
  const std::string name(1024, 'u');  // fills the reference's field without a terminator
  store.setContainers({name});
  sts_lsu_ref_t ref;
  ref.server = server;
  std::memcpy(ref.name, name.data(), sizeof(ref.name));
  sts_lsu_info_v11_t info;
  std::memset(&info, 0xAB, sizeof(info));
  // The count is taken just before the call and compared afterwards, which shows that the refusal
  // was made locally.
  const int before = store.storageRequests();
  auto prop = loader.entry<stspi_get_lsu_prop_byname_v11_fn>(STS_SLOT_GET_LSU_PROP_BYNAME);
  EXPECT_EQ(STS_EINVAL, prop(&ref, &info)) << log.all();
  EXPECT_EQ(before, store.storageRequests()) << "nothing is sent for a cut name";
  EXPECT_TRUE(log.contains("not terminated")) << log.all();
  EXPECT_EQ(static_cast<char>(0xAB), info.lsuName[0]) << "the information record is untouched";
  EXPECT_EQ(static_cast<char>(0xAB), info.hostReserved1[0]);
}

TEST_F(FakeStoreUnits, ANameThatCannotBeAContainerIsRefusedBeforeTheStoreIsAsked) {
  struct Case {
    std::string name;
    const char* says;
  };
  // The cases cover a name below and one above the accepted length and several forbidden
  // characters. Each has its own reason text, so a name refused for the wrong reason also fails.
  const Case cases[] = {
      {"x/y", "it contains '/'"},  // would address object "y" of container "x"
      {"ab", "it has 2 characters"},
      {std::string(256, 'n'), "it has 256 characters"},
      {"with space", "it contains ' '"},
      {"tab\tname", "control character"},
      {"at@name", "it contains '@'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    const int before = store.storageRequests();
    sts_lsu_handle_t lsu = nullptr;
    EXPECT_EQ(STS_EINVAL, createLsu(server, c.name, &lsu)) << log.all();
    EXPECT_EQ(nullptr, lsu);
    EXPECT_EQ(before, store.storageRequests()) << "nothing is sent for such a name";
    EXPECT_TRUE(log.contains("cannot be a container name", 4)) << log.all();
    EXPECT_TRUE(log.contains(c.says, 4)) << log.all();
  }
}

// The call takes the fixture as an argument because the cases are built before any fixture object
// exists; the test passes itself in.
struct RefusedCase {
  const char* label;
  std::function<sts_err_t(FakeStoreUnits&)> call;
  const char* message;
};

class FakeStoreRefusal : public FakeStoreUnits, public ::testing::WithParamInterface<RefusedCase> {};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.label; }

TEST_P(FakeStoreRefusal, TwoAuthorizationFailuresInARowGiveUp) {
  const RefusedCase& c = GetParam();
  store.setContainers({"present"});
  store.refuseTokens(true);
  EXPECT_EQ(STS_EAUTH, c.call(*this)) << log.all();
  // The expected sequence is request, refusal, login, request, refusal, login, and then the error.
  // Logins keep succeeding here while the tokens they give are refused, so a limit on the retries
  // is what ends the call.
  EXPECT_EQ(2, store.storageRequests()) << "the call is made twice";
  EXPECT_EQ(2, store.logins()) << "a login after each refusal";
  // A case may leave its message empty to skip the log check.
  if (*c.message) {
    EXPECT_TRUE(log.contains(c.message, 4)) << log.all();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, FakeStoreRefusal,
    ::testing::Values(
        RefusedCase{"List",
                    [](FakeStoreUnits& t) {
                      sts_err_t rv = 0;
                      // The code comes back through the pointer; the names themselves are of no
                      // interest here.
                      t.listNames(t.server, &rv);
                      return rv;
                    },
                    "Error: failed to get list of containers (rv = 2060029)"},
        RefusedCase{"Create",
                    [](FakeStoreUnits& t) {
                      sts_lsu_handle_t lsu = nullptr;
                      return t.createLsu(t.server, "newone", &lsu);
                    },
                    "Error: failed to create disk volume newone (rv = 2060029)"},
        RefusedCase{"Describe",
                    [](FakeStoreUnits& t) {
                      sts_lsu_ref_t ref{};
                      ref.server = t.server;
                      std::strcpy(ref.name, "present");
                      sts_lsu_info_v11_t info;
                      return t.loader.entry<stspi_get_lsu_prop_byname_v11_fn>(
                          STS_SLOT_GET_LSU_PROP_BYNAME)(&ref, &info);
                    },
                    "Error: failed to get storage properties for container present (rv = 2060029)"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.label; });

// Delete has its own test because it needs a handle, and the handle must be created while tokens
// are still accepted. The counts are reset after that, so both numbers belong to the delete call.
TEST_F(FakeStoreUnits, DeleteGivesUpAfterTwoRefusals) {
  store.setContainers({"present"});
  sts_lsu_handle_t lsu = nullptr;
  ASSERT_EQ(0u, createLsu(server, "present", &lsu));
  store.resetCounts();
  store.refuseTokens(true);
  EXPECT_EQ(STS_EAUTH, deleteLsu()(lsu));
  EXPECT_EQ(2, store.storageRequests());
  EXPECT_EQ(2, store.logins());
}

}  // namespace fakes
