// Block maps and reference objects in the store that the plug-in did not
// write: junk, cut short, numbers past 2^64. Opening fails with a code;
// deleting never removes data that another image may still need, nor
// anything of an image whose block map cannot be read.
#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/engine/EngineFixture.h"

namespace enginetest {
namespace {

constexpr uint64_t W = kWriteBuffer;

// Three images in the shared container: `source` (two data objects and a
// bit), `user`, which includes 20 bytes across the source's first object
// boundary and writes 3 bytes of its own, and `bystander`, unrelated.
class JunkRecords : public EngineStore {
 protected:
  void SetUp() override {
    EngineStore::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    source = name("src");
    user = name("usr");
    bystander = name("bys");
    data = randomBytes(2 * W + 10, 71);
    ASSERT_EQ("", storeImage(source, data, 71));
    ASSERT_EQ("", storeImage(bystander, randomBytes(100, 72), 72));
    sts_image_handle_t from = nullptr;
    ASSERT_EQ(0u, open(source, STS_OPEN_READ, &from));
    sts_image_handle_t to = nullptr;
    ASSERT_EQ(0u, create(user, &to));
    uint64_t included = 0;
    ASSERT_EQ(0u, include(to, 0, from, W - 10, 20, &included));
    ASSERT_EQ(0u, write(to, "own", 3, 20));
    ASSERT_EQ(0u, close(to));
    ASSERT_EQ(0u, close(from));
    expected.assign(data.begin() + W - 10, data.begin() + W + 10);
    expected.insert(expected.end(), {'o', 'w', 'n'});
  }
  void TearDown() override {
    // Without a store there is no shared container, and nothing was stored.
    if (shared() == nullptr) return;
    for (const std::string& image : {source, user, bystander})
      for (const std::string& object : inspector.list(container(), image + "/"))
        inspector.remove(container(), object);
  }

  std::vector<std::string> everything() {
    std::vector<std::string> all;
    for (const std::string& image : {source, user, bystander}) {
      const auto objects = inspector.list(container(), image + "/");
      all.insert(all.end(), objects.begin(), objects.end());
    }
    return all;
  }

  // The user image still opens and reads what it holds.
  void expectUserReadsRight() {
    sts_image_handle_t r = nullptr;
    ASSERT_EQ(0u, open(user, STS_OPEN_READ, &r));
    EXPECT_TRUE(readRange(r, 0, 23) == expected);
    EXPECT_EQ(0u, close(r));
  }

  std::string source, user, bystander;
  std::vector<unsigned char> data, expected;
};

struct Junk {
  const char* name;
  std::string text;
};

void PrintTo(const Junk& j, std::ostream* os) { *os << j.name; }

class JunkBlockMap : public JunkRecords, public ::testing::WithParamInterface<Junk> {};

// `text` replaces the user's block map; "{S}" stands for the source's name.
std::string expand(std::string text, const std::string& source) {
  for (size_t at = text.find("{S}"); at != std::string::npos; at = text.find("{S}"))
    text.replace(at, 3, source);
  return text;
}

TEST_P(JunkBlockMap, OpenAndDeleteFailAndNothingIsDeleted) {
  const std::string map = user + "/BLOCK_MAP_FILE";
  ASSERT_EQ(201, inspector.put(container(), map, expand(GetParam().text, source)));
  const auto before = everything();
  const auto bystanderObjects = inspector.list(container(), bystander + "/");

  sts_image_handle_t r = nullptr;
  const sts_err_t opened = open(user, STS_OPEN_READ, &r);
  EXPECT_NE(0u, opened);
  if (opened == 0) close(r);
  EXPECT_NE(0u, remove(user));
  EXPECT_EQ(before, everything());

  // The source still has a user on record: its deletion keeps what the
  // user reads, and the bystander is never touched.
  ASSERT_EQ(0u, remove(source));
  const auto left = inspector.list(container(), source + "/");
  EXPECT_NE(left.end(), std::find(left.begin(), left.end(), source + "/0"));
  EXPECT_NE(left.end(), std::find(left.begin(), left.end(), source + "/1"));
  EXPECT_EQ(bystanderObjects, inspector.list(container(), bystander + "/"));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, JunkBlockMap,
    ::testing::Values(
        Junk{"Junk", "this is not a block map\n\x01\x02\xff"},
        Junk{"CutInsideAName", "#{S}/"},
        Junk{"CutBeforeItsNumbers", "#{S}/0:0:"},
        Junk{"OffsetPastTwoToTheSixtyFour", "#{S}/0:0:18446744073709551616:10\n20:3:0:3\n"},
        Junk{"LengthPastTwoToTheSixtyFour", "#{S}/0:0:1048566:18446744073709551616\n"},
        Junk{"HundredDigitNumber", "0:" + std::string(100, '9') + ":0:3\n"}),
    [](const ::testing::TestParamInfo<Junk>& info) { return std::string(info.param.name); });

class JunkReference : public JunkRecords, public ::testing::WithParamInterface<Junk> {};

// The source's record of its user is replaced: the source's deletion can no
// longer tell which of its data the user needs, so it keeps all of it (the
// source is marked deleted and no longer listed); the user reads as before,
// and its own deletion then takes both images away.
TEST_P(JunkReference, DeletionKeepsEveryDataObjectTheUserMayNeed) {
  const std::string reference = source + "/REFERENCES/" + user;
  ASSERT_EQ(201, inspector.put(container(), reference, expand(GetParam().text, user)));
  const auto sourceObjects = inspector.list(container(), source + "/");
  const auto bystanderObjects = inspector.list(container(), bystander + "/");

  EXPECT_EQ(0u, remove(source));
  auto left = inspector.list(container(), source + "/");
  for (const std::string& object : sourceObjects) {
    if (object == source + "/BLOCK_MAP_FILE" || object == source + "/IMAGE_PROPERTIES") continue;
    EXPECT_NE(left.end(), std::find(left.begin(), left.end(), object)) << object;
  }
  EXPECT_NE(left.end(),
            std::find(left.begin(), left.end(), source + "/REFERENCES/" + source + "_DELETED"));
  expectUserReadsRight();
  EXPECT_EQ(bystanderObjects, inspector.list(container(), bystander + "/"));

  EXPECT_EQ(0u, remove(user));
  EXPECT_EQ(std::vector<std::string>(), inspector.list(container(), user + "/"));
  EXPECT_EQ(bystanderObjects, inspector.list(container(), bystander + "/"));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, JunkReference,
    ::testing::Values(
        Junk{"Junk", "not a reference\n\x01\xfe"},
        Junk{"CutShort", "{S}:0:104"},
        Junk{"OffsetPastTwoToTheSixtyFour", "{S}:0:18446744073709551616:10\n"},
        Junk{"LengthPastTwoToTheSixtyFour", "{S}:0:1048566:18446744073709551616\n"}),
    [](const ::testing::TestParamInfo<Junk>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace enginetest
