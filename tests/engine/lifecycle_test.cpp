// Image records and lifecycle as the host sees them: creation and its
// refusals, the information records byte for byte, listings, closes that
// store nothing, and images reopened for writing.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/engine/EngineFixture.h"
#include "tests/engine/FrontFixture.h"
#include "tests/support/Capture.h"
#include "tests/support/StoreFront.h"

namespace enginetest {
namespace {

// Drives the engine through the host's slot tables, in both the version 9 and the version 11 form,
// and judges each call twice: by its return code and out parameters, and by what the inspector
// then finds in the store. Tests that need no store share a small fixture; the others build on
// EngineStore, or on FrontStore where requests must fail on demand. Out parameters are filled with
// junk first, so that a value the engine never wrote cannot pass for a right one. Sizes are given
// in units of W, but the literal block map lines hold only while W is 1048576.
constexpr uint64_t W = kWriteBuffer;

// --- arguments (no store needed) ---

class EngineArguments : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no slot is looked up on a host
  // that did not come up.
  void SetUp() override { ASSERT_TRUE(Host::get().ready()) << Host::get().error(); }
  Host& host() { return Host::get(); }
};

// Each row passes a null handle. The calls run in row order while the table is being initialised,
// so all of them are over before the first code is compared.
TEST_F(EngineArguments, NullHandlesAndPointersAreRefused) {
  unsigned char buffer[16] = {0};
  uint64_t n = 0;
  sts_image_handle_t image = nullptr;
  sts_image_list_handle_t list = nullptr;
  const sts_image_def_v7_t d7 = def7("x");
  const sts_image_def_v10_t d10 = def10("x");
  // Left uninitialised on purpose of the check: only the return codes are looked at, not the
  // records.
  sts_image_info_v7_t i7;
  sts_image_info_v10_t i10;
  struct Call {
    const char* name;
    sts_err_t rv;
  };
  Host& h = host();
  const Call calls[] = {
      {"create_v9", h.v9<stspi_create_image_v9_fn>(STS_SLOT_CREATE_IMAGE)(nullptr, &d7, 0, &image)},
      {"create_v10",
       h.v11<stspi_create_image_v10_fn>(STS_SLOT_CREATE_IMAGE)(nullptr, &d10, 0, &image)},
      {"open_v7", h.v9<stspi_open_image_v7_fn>(STS_SLOT_OPEN_IMAGE)(nullptr, &d7, 1, &image)},
      {"open_v10", h.v11<stspi_open_image_v10_fn>(STS_SLOT_OPEN_IMAGE)(nullptr, &d10, 1, &image)},
      {"prop_v7", h.v9<stspi_get_image_prop_v7_fn>(STS_SLOT_GET_IMAGE_PROP)(nullptr, &i7)},
      {"prop_v10", h.v11<stspi_get_image_prop_v10_fn>(STS_SLOT_GET_IMAGE_PROP)(nullptr, &i10)},
      {"prop_byname_v7", h.v9<stspi_get_image_prop_byname_v7_fn>(STS_SLOT_GET_IMAGE_PROP_BYNAME)(
                             nullptr, &d7, &i7)},
      {"prop_byname_v10",
       h.v11<stspi_get_image_prop_byname_v10_fn>(STS_SLOT_GET_IMAGE_PROP_BYNAME)(nullptr, &d10,
                                                                                 &i10)},
      {"open_list", h.v11<stspi_open_image_list_fn>(STS_SLOT_OPEN_IMAGE_LIST)(nullptr, 0, &list)},
      {"list_v7", h.v9<stspi_list_image_v7_fn>(STS_SLOT_LIST_IMAGE)(nullptr, nullptr)},
      {"list_v10", h.v11<stspi_list_image_v10_fn>(STS_SLOT_LIST_IMAGE)(nullptr, nullptr)},
      {"close_list", h.v11<stspi_close_image_list_fn>(STS_SLOT_CLOSE_IMAGE_LIST)(nullptr)},
      {"write", h.v11<stspi_write_image_fn>(STS_SLOT_WRITE_IMAGE)(nullptr, 0, buffer, 1, 0, &n)},
      {"read", h.v11<stspi_read_image_fn>(STS_SLOT_READ_IMAGE)(nullptr, buffer, 1, 0, &n)},
      {"close", h.v11<stspi_close_image_fn>(STS_SLOT_CLOSE_IMAGE)(nullptr, 1, 0)},
      {"include", h.v11<stspi_include_in_image_fn>(STS_SLOT_INCLUDE_IN_IMAGE)(nullptr, 0, nullptr,
                                                                             0, 1, &n)},
      {"write_meta",
       h.v11<stspi_write_image_meta_fn>(STS_SLOT_WRITE_IMAGE_META)(nullptr, buffer, 1, 0, &n)},
      {"read_meta",
       h.v11<stspi_read_image_meta_fn>(STS_SLOT_READ_IMAGE_META)(nullptr, buffer, 1, 0, &n)},
      {"delete_v9", h.v9<stspi_delete_image_v9_fn>(STS_SLOT_DELETE_IMAGE)(nullptr, &d7, 0)},
      {"delete_v10", h.v11<stspi_delete_image_v10_fn>(STS_SLOT_DELETE_IMAGE)(nullptr, &d10, 0)},
  };
  // EXPECT rather than ASSERT, so one run reports every row with a wrong code by its name.
  for (const Call& c : calls) EXPECT_EQ(STS_EINVAL, c.rv) << c.name;
}

// --- with the store ---

class Lifecycle : public EngineStore {};

// The name counts as taken from the moment the first create succeeds, not only once its close has
// stored the image.
TEST_F(Lifecycle, CreatingAnExistingImageIsRefused) {
  const std::string image = name("twice");
  sts_image_handle_t first = nullptr;
  ASSERT_EQ(0u, create(image, &first));
  // Constructed after the successful create, so that only the two refused ones can add to the
  // count at the end.
  nimbtest::LogCapture log;
  // A non-null junk value: finding nullptr afterwards proves that the refused create cleared the
  // out parameter. It is only compared, never used as a handle.
  sts_image_handle_t second = reinterpret_cast<sts_image_handle_t>(&log);
  // Already while the first handle is open, and after its close.
  EXPECT_EQ(STS_EEXIST, create(image, &second));
  EXPECT_EQ(nullptr, second);
  ASSERT_EQ(0u, close(first));
  // The second refusal goes through the version 9 entry point, so both forms of create are
  // covered.
  EXPECT_EQ(STS_EEXIST, create9(image, &second));
  EXPECT_EQ(nullptr, second);
  // One line for each of the two refusals; a third would mean that a single create reports the
  // same fault twice.
  EXPECT_EQ(2u, log.count("Error: Metadata already exists for image " + image + " (rv = 0)", 4));
}

// Only the store's "not found" proves an image name free. When the
// existence check fails every try, the image may be there: the create fails
// with the check's code and stores nothing, so a stored image is never
// overwritten by a new one of its name.
class CreationCheck : public FrontStore {};

// Stores an image, records its status and object names, then repeats the create under one fault
// after another and compares with that record. The last part runs without a fault and shows that
// the data is still whole.
TEST_F(CreationCheck, AFailedExistenceCheckLeavesTheStoredImageAsItWas) {
  const std::string image = nimbtest::uniqueName("checked");
  // Two and a half buffers: 1048576 + 1048576 + 524288 bytes, so the image has two full data
  // objects and a partial one.
  const auto data = randomBytes(static_cast<size_t>(2 * W + W / 2), 11);
  sts_image_handle_t h = nullptr;
  ASSERT_EQ(0u, create(image, &h));
  ASSERT_EQ(0u, calls::write(h, data.data(), data.size(), 0, nullptr));
  ASSERT_EQ(0u, calls::close(h, 1));
  const std::string properties = image + "/IMAGE_PROPERTIES";
  // This status and the object list are the baseline that every faulty create is measured against.
  const std::string status = inspector.property(container(), properties, "status");
  const std::vector<std::string> objects = inspector.list(container(), image + "/");
  // Were the baseline empty, the comparison inside the loop could pass without proving anything.
  ASSERT_FALSE(status.empty());
  ASSERT_EQ(5u, objects.size());  // three data objects, block map, properties

  struct Case {
    const char* name;
    std::optional<int> status;  // nothing: the connection is dropped
    // What the create must return. None of the codes in the table is STS_EEXIST: a check that
    // failed must not be reported as a name that is taken.
    sts_err_t code;
  };
  const Case cases[] = {
      {"503 on every try", 503, STS_ESHUTDOWN},
      {"dropped on every try", std::nullopt, STS_ENET},
      {"403", 403, STS_EAUTH},
      {"500 on every try", 500, STS_ESYS},
  };
  nimbtest::SleepRecorder sleeps;  // retries wait without sleeping
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so each case counts from zero, and atomic, so the handler may
    // count from a thread other than the test's.
    std::atomic<size_t> writes{0};
    // The handler holds references to this iteration's locals, so it has to be removed before the
    // iteration ends. An ASSERT between here and the reset would return with it still installed,
    // which is why the checks below are all EXPECTs.
    front().setFault([&](const nimbtest::FrontRequest& r) -> std::optional<nimbtest::HttpReply> {
      // rfind with position 0 matches only at the start of the string. The slash keeps out images
      // whose names merely begin with this one.
      if (r.request.method == "PUT" && r.object.rfind(image + "/", 0) == 0) ++writes;
      // Requests that are not PUTs fail whatever their method, but only for the property object;
      // all other objects get no fault. The PUTs get none either, so a create that went ahead
      // would be seen by the counter.
      if (r.request.method == "PUT" || r.object != properties) return std::nullopt;
      return c.status ? nimbtest::HttpReply::answer(*c.status) : nimbtest::HttpReply::drop();
    });
    nimbtest::LogCapture log;
    sts_image_handle_t again = reinterpret_cast<sts_image_handle_t>(&log);
    EXPECT_EQ(c.code, create(image, &again)) << log.all();
    EXPECT_EQ(nullptr, again);
    EXPECT_EQ(0u, writes.load());
    EXPECT_TRUE(log.contains("Error: could not learn whether image " + image + " exists", 4))
        << log.all();
    // Stating that the name is free would be wrong here even if the create failed later on.
    EXPECT_FALSE(log.contains("good to create the image")) << log.all();
    // Ends the fault before the handler's captured locals go out of scope, and lets the create
    // after the loop get a real answer.
    front().setFault(nullptr);
    EXPECT_EQ(status, inspector.property(container(), properties, "status"));
    // Equal lists mean that no object was added and none was removed.
    EXPECT_EQ(objects, inspector.list(container(), image + "/"));
  }
  // Once the store answers, the name is found taken, and the image reads back.
  sts_image_handle_t again = nullptr;
  EXPECT_EQ(STS_EEXIST, create(image, &again));
  std::vector<unsigned char> back(data.size());
  ASSERT_EQ(0u, open(image, STS_OPEN_READ, &h));
  uint64_t got = 0;
  EXPECT_EQ(0u, calls::read(h, back.data(), back.size(), 0, &got));
  EXPECT_EQ(data.size(), got);
  EXPECT_TRUE(back == data);
  EXPECT_EQ(0u, calls::close(h, 1));
  EXPECT_EQ(0u, remove(image));
}

// GoogleTest finds PrintTo by argument-dependent lookup and prints the case's name instead of the
// raw bytes of the struct.
struct BadNameCase {
  const char* name;
  const char* image;
  friend void PrintTo(const BadNameCase& c, std::ostream* os) { *os << c.name; }
};

class BadName : public EngineStore, public ::testing::WithParamInterface<BadNameCase> {};

// Sends one bad name through create, open, property look-up and delete in both record versions.
// The storage unit is a real one, so the name is the only thing left to refuse.
TEST_P(BadName, IsRefusedBeforeAnythingIsStored) {
  const std::string image = GetParam().image;
  const sts_image_def_v7_t d7 = def7(image);
  const sts_image_def_v10_t d10 = def10(image);
  sts_image_handle_t h = nullptr;
  sts_image_info_v7_t i7;
  sts_image_info_v10_t i10;
  EXPECT_EQ(STS_EINVAL, create(image, &h));
  EXPECT_EQ(STS_EINVAL, create9(image, &h));
  EXPECT_EQ(STS_EINVAL, open(image, STS_OPEN_READ, &h));
  EXPECT_EQ(STS_EINVAL, open7(image, STS_OPEN_WRITE, &h));
  EXPECT_EQ(STS_EINVAL, host().v9<stspi_get_image_prop_byname_v7_fn>(
                            STS_SLOT_GET_IMAGE_PROP_BYNAME)(lsu(), &d7, &i7));
  EXPECT_EQ(STS_EINVAL, host().v11<stspi_get_image_prop_byname_v10_fn>(
                            STS_SLOT_GET_IMAGE_PROP_BYNAME)(lsu(), &d10, &i10));
  EXPECT_EQ(STS_EINVAL,
            host().v9<stspi_delete_image_v9_fn>(STS_SLOT_DELETE_IMAGE)(lsu(), &d7, 0));
  EXPECT_EQ(STS_EINVAL, remove(image));
  // The handle starts as null and none of the four calls that take it may set it.
  EXPECT_EQ(nullptr, h);
  // An empty prefix would list the whole container, including objects that belong to other tests.
  if (!image.empty()) {
    EXPECT_TRUE(inspector.list(container(), image).empty());
  }
}

// A slash separates an image's name from its objects' names. An image called "a/b" would keep its
// properties at a/b/IMAGE_PROPERTIES, among the objects listed under the prefix a/ of image "a".
const BadNameCase kBadNames[] = {
    {"empty", ""},
    {"slash", "a/b"},
    {"metadata_sub_image", "lifecycle-parent/metadata"},
    {"leading_slash", "/x"},
};

// The names become part of the test names, where GoogleTest accepts only letters, digits and
// underscores and no duplicates.
INSTANTIATE_TEST_SUITE_P(Names, BadName, ::testing::ValuesIn(kBadNames),
                         [](const ::testing::TestParamInfo<BadNameCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(Lifecycle, OpeningAMissingImageFails) {
  // Any non-null address will do: the failed open must replace it with nullptr.
  sts_image_handle_t h = reinterpret_cast<sts_image_handle_t>(this);
  EXPECT_EQ(STS_ENOENT, open(name("missing"), STS_OPEN_READ, &h));
  EXPECT_EQ(nullptr, h);
}

// The information records, filled from the property object.
class InfoRecords : public EngineStore {
 protected:
  void SetUp() override {
    EngineStore::SetUp();
    // A skip or an ASSERT in the base SetUp returns from that function only, so without this test
    // the set-up would go on without a store.
    if (IsSkipped() || HasFatalFailure()) return;
    image = name("info");
    const auto data = randomBytes(1234, 8);
    ASSERT_EQ("", storeImage(image, data, 1, 0));  // close flag 0: status 32
  }

  // The record is zeroed before its fields are set, so the fields not named here and the rest of
  // each name field are expected to be zero too.
  sts_image_info_v7_t expected7() const {
    sts_image_info_v7_t e;
    std::memset(&e, 0, sizeof(e));
    e.def = def7(image);
    std::strcpy(e.serverName, nimbtest::StoreEnv::get()->serverName.c_str());
    std::strcpy(e.lsuName, container().c_str());
    // The length of the data stored in SetUp; both expected records depend on it.
    e.size = 1234;
    e.hostConstant1024 = 1024;
    e.status = 32;
    return e;
  }
  sts_image_info_v10_t expected10() const {
    sts_image_info_v10_t e;
    std::memset(&e, 0, sizeof(e));
    e.recordVersion = 11;
    // This assignment replaces the whole definition, so the reserved field can be cleared only
    // after it.
    e.def = def10(image);
    e.def.hostReserved = 0;  // not part of the described fields
    std::strcpy(e.serverName, nimbtest::StoreEnv::get()->serverName.c_str());
    std::strcpy(e.lsuName, container().c_str());
    e.size = 1234;
    e.hostConstant1024 = 1024;
    e.status = 32;
    return e;
  }

  std::string image;
};

// The look-up by name and the one by handle must give the same bytes, so both are compared with
// one expected record.
TEST_F(InfoRecords, Version7ByteForByte) {
  const sts_image_def_v7_t d = def7(image);
  sts_image_info_v7_t info;
  // The expected record is zero wherever no field is set, so a byte the engine skips stays 0xAB
  // and fails the comparison.
  std::memset(&info, 0xAB, sizeof(info));
  ASSERT_EQ(0u, host().v9<stspi_get_image_prop_byname_v7_fn>(STS_SLOT_GET_IMAGE_PROP_BYNAME)(
                    lsu(), &d, &info));
  const sts_image_info_v7_t want = expected7();
  EXPECT_EQ(0, std::memcmp(&want, &info, sizeof(info)));

  // An open image is described by the same look-up.
  sts_image_handle_t h = nullptr;
  ASSERT_EQ(0u, open7(image, STS_OPEN_READ, &h));
  // Filled anew with another pattern; otherwise the result of the look-up by name would still be
  // there and a call that wrote nothing would pass.
  std::memset(&info, 0xCD, sizeof(info));
  ASSERT_EQ(0u, host().v9<stspi_get_image_prop_v7_fn>(STS_SLOT_GET_IMAGE_PROP)(h, &info));
  EXPECT_EQ(0, std::memcmp(&want, &info, sizeof(info)));
  EXPECT_EQ(0u, close(h));
}

TEST_F(InfoRecords, Version10ByteForByte) {
  const sts_image_def_v10_t d = def10(image);
  sts_image_info_v10_t info;
  std::memset(&info, 0xAB, sizeof(info));
  ASSERT_EQ(0u, host().v11<stspi_get_image_prop_byname_v10_fn>(STS_SLOT_GET_IMAGE_PROP_BYNAME)(
                    lsu(), &d, &info));
  const sts_image_info_v10_t want = expected10();
  EXPECT_EQ(0, std::memcmp(&want, &info, sizeof(info)));

  sts_image_handle_t h = nullptr;
  ASSERT_EQ(0u, open(image, STS_OPEN_READ, &h));
  // Wipes out the first result, so that the look-up by handle has to fill the whole record itself.
  std::memset(&info, 0xCD, sizeof(info));
  ASSERT_EQ(0u, host().v11<stspi_get_image_prop_v10_fn>(STS_SLOT_GET_IMAGE_PROP)(h, &info));
  EXPECT_EQ(0, std::memcmp(&want, &info, sizeof(info)));
  EXPECT_EQ(0u, close(h));
}

// The counterpart of the two tests above: success writes the whole record, while a failure must
// not write a single byte of it.
TEST_F(InfoRecords, MissingImageLeavesTheRecordUntouched) {
  const sts_image_def_v10_t d = def10(name("no-such-image"));
  sts_image_info_v10_t info;
  std::memset(&info, 0x5A, sizeof(info));
  sts_image_info_v10_t before = info;
  EXPECT_EQ(STS_ENOENT, host().v11<stspi_get_image_prop_byname_v10_fn>(
                            STS_SLOT_GET_IMAGE_PROP_BYNAME)(lsu(), &d, &info));
  EXPECT_EQ(0, std::memcmp(&before, &info, sizeof(info)));
}

// --- listing ---

class Listing : public EngineStore {
 protected:
  // A storage unit of its own, so the listing is exactly known.
  void SetUp() override {
    EngineStore::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Set before the storage unit is created, so TearDown removes the container even if the
    // creation fails half-way.
    own = name("list");
    const sts_lsu_def_v11_t def = lsuDefinition(own);
    ASSERT_EQ(0u, host().lsu<stspi_create_lsu_v11_fn>(STS_LSU_SLOT_CREATE_LSU)(
                      shared()->plain.server, &def, &ownLsu));
  }
  // Runs after a skipped or failed SetUp as well, when the handle or the name may still be unset,
  // hence the two tests. The unit is closed before its container goes away.
  void TearDown() override {
    if (ownLsu) host().lsu<stspi_close_lsu_fn>(STS_LSU_SLOT_CLOSE_LSU)(ownLsu);
    if (!own.empty()) inspector.removeContainer(own);
  }
  sts_err_t openList(sts_image_list_handle_t* out) {
    return host().v11<stspi_open_image_list_fn>(STS_SLOT_OPEN_IMAGE_LIST)(ownLsu, 0, out);
  }
  std::string own;
  sts_lsu_handle_t ownLsu = nullptr;
};

// Opening a list of nothing succeeds and yields a handle that must be closed; the end shows only
// at the first request for a name.
TEST_F(Listing, EmptyContainerListsNothing) {
  nimbtest::LogCapture log;
  sts_image_list_handle_t list = nullptr;
  ASSERT_EQ(0u, openList(&list));
  ASSERT_NE(nullptr, list);
  EXPECT_TRUE(log.contains("Image count on lsu (" + own + ") is 0"));
  sts_image_def_v10_t d;
  std::memset(&d, 0x11, sizeof(d));
  const sts_image_def_v10_t before = d;
  EXPECT_EQ(STS_ENOENT, host().v11<stspi_list_image_v10_fn>(STS_SLOT_LIST_IMAGE)(list, &d));
  EXPECT_EQ(0, std::memcmp(&before, &d, sizeof(d)));
  EXPECT_EQ(0u, host().v11<stspi_close_image_list_fn>(STS_SLOT_CLOSE_IMAGE_LIST)(list));
}

// One list handle serves both record versions: the first name is fetched as version 10, the second
// as version 7, and the third call finds the end. This works only if the position belongs to the
// list and not to the entry point.
TEST_F(Listing, NamesGoIntoTheBaseNameFieldOfEitherRecord) {
  // Two images, one of them with a metadata sub-image (which is not listed).
  const std::vector<std::string> images = {"alpha", "beta"};
  for (const auto& image : images) {
    const sts_image_def_v10_t d = def10(image);
    sts_image_handle_t h = nullptr;
    ASSERT_EQ(0u, host().v11<stspi_create_image_v10_fn>(STS_SLOT_CREATE_IMAGE)(ownLsu, &d, 0, &h));
    ASSERT_EQ(0u, write(h, "data", 4, 0));
    // Only "alpha" gets metadata. If its sub-image were listed, it would turn up in place of
    // "beta" or of the end of the list.
    if (image == "alpha") {
      uint64_t n = 0;
      ASSERT_EQ(0u, host().v11<stspi_write_image_meta_fn>(STS_SLOT_WRITE_IMAGE_META)(h, "meta", 4,
                                                                                     0, &n));
    }
    ASSERT_EQ(0u, close(h));
  }

  sts_image_list_handle_t list = nullptr;
  ASSERT_EQ(0u, openList(&list));
  // Version 10: the name lies 8 bytes into the record; nothing else changes.
  sts_image_def_v10_t d10;
  // The pattern shows which bytes the call wrote, since every byte outside the name field must
  // still be 0xCD.
  std::memset(&d10, 0xCD, sizeof(d10));
  ASSERT_EQ(0u, host().v11<stspi_list_image_v10_fn>(STS_SLOT_LIST_IMAGE)(list, &d10));
  const unsigned char* raw = reinterpret_cast<const unsigned char*>(&d10);
  EXPECT_TRUE(std::all_of(raw, raw + 8, [](unsigned char b) { return b == 0xCD; }));
  EXPECT_STREQ("alpha", reinterpret_cast<const char*>(raw + 8));
  // 1032 is the 8 bytes before the name plus the 1024 bytes of the name field, so this covers
  // everything behind it.
  EXPECT_TRUE(std::all_of(raw + 1032, raw + sizeof(d10), [](unsigned char b) { return b == 0xCD; }));
  // Version 7: at the start of the record.
  sts_image_def_v7_t d7;
  std::memset(&d7, 0xCD, sizeof(d7));
  ASSERT_EQ(0u, host().v9<stspi_list_image_v7_fn>(STS_SLOT_LIST_IMAGE)(list, &d7));
  raw = reinterpret_cast<const unsigned char*>(&d7);
  EXPECT_STREQ("beta", reinterpret_cast<const char*>(raw));
  // Here the name field starts at 0, so the untouched part begins at 1024.
  EXPECT_TRUE(std::all_of(raw + 1024, raw + sizeof(d7), [](unsigned char b) { return b == 0xCD; }));
  // Past the last name.
  const sts_image_def_v7_t before = d7;
  EXPECT_EQ(STS_ENOENT, host().v9<stspi_list_image_v7_fn>(STS_SLOT_LIST_IMAGE)(list, &d7));
  EXPECT_EQ(0, std::memcmp(&before, &d7, sizeof(d7)));
  EXPECT_EQ(0u, host().v11<stspi_close_image_list_fn>(STS_SLOT_CLOSE_IMAGE_LIST)(list));
}

// --- closes that store nothing ---

struct QuietCloseCase {
  const char* name;
  uint64_t size;
  uint32_t mode;
  friend void PrintTo(const QuietCloseCase& c, std::ostream* os) { *os << c.name; }
};

class QuietClose : public EngineStore, public ::testing::WithParamInterface<QuietCloseCase> {};

// Records each object's name, time stamp and etag, opens and closes the image without changing it,
// and compares all three again.
TEST_P(QuietClose, LeavesTheStoredObjectsAsTheyWere) {
  const QuietCloseCase& c = GetParam();
  const std::string image = name("quiet");
  const auto data = randomBytes(static_cast<size_t>(c.size), 21);
  ASSERT_EQ("", storeImage(image, data, 2));

  const std::vector<std::string> before = inspector.list(container(), image + "/");
  std::map<std::string, std::string> stamps;
  for (const auto& object : before) {
    const auto h = inspector.head(container(), object);
    // Must be an ASSERT: at() below throws when the header is missing.
    ASSERT_NE(h.end(), h.find("x-timestamp")) << object;
    // Both are needed: storing the same bytes again leaves the etag alone but gives the object a
    // new time stamp.
    stamps[object] = h.at("x-timestamp") + " " + h.at("etag");
  }

  sts_image_handle_t h = nullptr;
  ASSERT_EQ(0u, open(image, c.mode, &h));
  // The comparison takes the first 10 bytes of the data, which the empty image does not have.
  if (c.mode == STS_OPEN_READ && c.size > 0) {
    EXPECT_TRUE(readRange(h, 0, 10) == std::vector<unsigned char>(data.begin(), data.begin() + 10));
  }
  // Flag 0 gives a newly written image status 32. The status still being 4 at the end shows that
  // this close did not store the properties.
  ASSERT_EQ(0u, close(h, 0));

  EXPECT_EQ(before, inspector.list(container(), image + "/"));
  for (const auto& object : before) {
    const auto hd = inspector.head(container(), object);
    EXPECT_EQ(stamps[object], hd.at("x-timestamp") + " " + hd.at("etag")) << object;
  }
  EXPECT_EQ("4", inspector.property(container(), image + "/IMAGE_PROPERTIES", "status"));
}

// The sizes give an image of two blocks (1048576 and 5 bytes), one of no blocks and one of a
// single small block.
const QuietCloseCase kQuietCloses[] = {
    {"read_with_blocks", W + 5, STS_OPEN_READ},
    {"read_empty_image", 0, STS_OPEN_READ},
    {"write_without_writes", 100, STS_OPEN_WRITE},
};

INSTANTIATE_TEST_SUITE_P(Modes, QuietClose, ::testing::ValuesIn(kQuietCloses),
                         [](const ::testing::TestParamInfo<QuietCloseCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(Lifecycle, ImageOpenForReadingRefusesWrites) {
  const std::string image = name("read-only");
  ASSERT_EQ("", storeImage(image, randomBytes(100, 1), 1));
  sts_image_handle_t h = nullptr;
  ASSERT_EQ(0u, open(image, STS_OPEN_READ, &h));
  // Starts at 7 so that the zero below must come from the refused call.
  uint64_t written = 7;
  EXPECT_EQ(STS_EINVAL, write(h, "x", 1, 0, &written));
  EXPECT_EQ(0u, written);
  ASSERT_EQ(0u, close(h));
  // A line reads object number, offset in the image, offset in the object, length: object 0 still
  // supplies all 100 bytes from offset 0.
  EXPECT_EQ("0:0:0:100\n", blockMapText(image));
}

// The length decides, not the pointer: with data given but length 0, the write succeeds, reports 0
// bytes and leaves no block behind.
TEST_F(Lifecycle, ZeroLengthWriteIsANoOp) {
  const std::string image = name("zero");
  sts_image_handle_t h = nullptr;
  ASSERT_EQ(0u, create(image, &h));
  uint64_t written = 5;
  EXPECT_EQ(0u, write(h, "abc", 0, 0, &written));
  EXPECT_EQ(0u, written);
  ASSERT_EQ(0u, close(h, 0));
  // The map of an image without blocks is a single space, not an empty text.
  EXPECT_EQ(" ", blockMapText(image));
  // The empty image's close stores every property, not only the version.
  const auto props = inspector.head(container(), image + "/IMAGE_PROPERTIES");
  EXPECT_EQ("32", props.at("x-object-meta-status"));
  EXPECT_EQ("0", props.at("x-object-meta-sizebytes"));
  EXPECT_EQ("1", props.at("x-object-meta-sts-image-version"));
  EXPECT_EQ("daily-policy", props.at("x-object-meta-policy"));
  EXPECT_EQ("1700000000", props.at("x-object-meta-pxsdate"));
}

// An image with blocks, reopened for writing: every write is stored at once
// as an object of its own, and later writes win over earlier ones.
TEST_F(Lifecycle, ReopenedImageTakesWritesAsDirectUploads) {
  const std::string image = name("rewrite");
  auto data = randomBytes(2 * W + 100, 31);
  ASSERT_EQ("", storeImage(image, data, 3));
  // 2 * W + 100 is 2097252 bytes: objects 0 and 1 hold a full buffer each, and object 2 the last
  // 100 bytes from offset 2097152 on.
  EXPECT_EQ("0:0:0:1048576\n1:1048576:0:1048576\n2:2097152:0:100\n", blockMapText(image));

  sts_image_handle_t h = nullptr;
  ASSERT_EQ(0u, open(image, STS_OPEN_WRITE, &h));
  const auto patch = randomBytes(1000, 32);
  uint64_t written = 0;
  // W / 2 is 524288, so the patch lies wholly inside the range of object 0. Objects 0 to 2 exist
  // already, which makes 3 the next number.
  ASSERT_EQ(0u, write(h, patch.data(), patch.size(), W / 2, &written));
  EXPECT_EQ(1000u, written);
  // Stored before the close.
  std::string body;
  ASSERT_EQ(200, inspector.get(container(), image + "/3", body));
  EXPECT_EQ(std::string(patch.begin(), patch.end()), body);
  // An extension past the old end.
  const auto tail = randomBytes(500, 33);
  // Starts exactly at the old size, 2097252, so no hole arises, and becomes object 4.
  ASSERT_EQ(0u, write(h, tail.data(), tail.size(), 2 * W + 100, &written));
  EXPECT_EQ(500u, written);
  ASSERT_EQ(0u, close(h, 0));

  // Applies both writes to the local copy, which is then what the image must read back as.
  std::copy(patch.begin(), patch.end(), data.begin() + W / 2);
  data.insert(data.end(), tail.begin(), tail.end());
  const std::string map = blockMapText(image);
  // The patch splits the first block in the map: object 0 supplies bytes 0 to 524287, object 3 the
  // next 1000, and object 0 again the rest from 525288 on, which is 1048576 - 525288 = 523288
  // bytes. Object 0 keeps its old bytes under the patch; the map merely passes over them.
  EXPECT_NE(std::string::npos, map.find("0:0:0:524288\n")) << map;
  EXPECT_NE(std::string::npos, map.find("0:525288:525288:523288\n")) << map;
  EXPECT_NE(std::string::npos, map.find("3:524288:0:1000\n")) << map;
  EXPECT_NE(std::string::npos, map.find("4:2097252:0:500\n")) << map;
  EXPECT_EQ("32", inspector.property(container(), image + "/IMAGE_PROPERTIES", "status"));
  // Only the tail adds to the size: 2097252 + 500 = 2097752. The patch replaces bytes that were
  // counted before.
  EXPECT_EQ(std::to_string(data.size()),
            inspector.property(container(), image + "/IMAGE_PROPERTIES", "sizebytes"));
  EXPECT_TRUE(readImage(image, data.size()) == data);
  EXPECT_TRUE(readImage(image, data.size(), true) == data);
}

}  // namespace
}  // namespace enginetest
