// The metadata sub-image of an image: created by the first metadata write,
// reopened by later ones, read back through the read path.
#include <algorithm>
#include <set>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/engine/EngineFixture.h"

namespace enginetest {
namespace {

class Metadata : public EngineStore {
 protected:
  // Sends the whole vector at the given offset; the count of bytes taken comes back through the
  // pointer.
  sts_err_t writeMeta(sts_image_handle_t h, const std::vector<unsigned char>& data,
                      uint64_t offset, uint64_t* written) const {
    return host().v11<stspi_write_image_meta_fn>(STS_SLOT_WRITE_IMAGE_META)(
        h, data.data(), data.size(), offset, written);
  }
  // The buffer's size is the length asked for, so the caller sizes it beforehand. It is not
  // shortened after a short read: only the returned count tells how much of it is valid.
  sts_err_t readMeta(sts_image_handle_t h, std::vector<unsigned char>& buffer, uint64_t offset,
                     uint64_t* got) const {
    return host().v11<stspi_read_image_meta_fn>(STS_SLOT_READ_IMAGE_META)(
        h, buffer.data(), buffer.size(), offset, got);
  }
};

struct MetadataCase {
  const char* name;
  bool cachedRead;
  // gtest finds this friend by argument-dependent lookup and prints the case's name instead of its
  // raw bytes.
  friend void PrintTo(const MetadataCase& c, std::ostream* os) { *os << c.name; }
};

class MetadataRoundTrip : public Metadata, public ::testing::WithParamInterface<MetadataCase> {};

// Writes metadata twice through one image handle, checks the stored objects after each write, then
// reads it all back through a second handle, with or without the read cache.
TEST_P(MetadataRoundTrip, FirstWriteCreatesLaterWritesOpenReadsGetItBack) {
  const std::string image = name("meta");
  const std::string sub = image + "/metadata";
  const auto first = randomBytes(3000, 51);
  const auto second = randomBytes(700, 52);

  sts_image_handle_t h = nullptr;
  ASSERT_EQ(0u, create(image, &h));
  ASSERT_EQ(0u, write(h, "image bytes", 11, 0));
  // Opened before the first metadata write and never cleared: the line is absent after the first
  // write, so finding it later ties it to the second.
  nimbtest::LogCapture log;
  uint64_t written = 0;
  ASSERT_EQ(0u, writeMeta(h, first, 0, &written));
  EXPECT_EQ(first.size(), written);
  EXPECT_FALSE(log.contains("metadata sub-image already created, open image instead"));
  const auto afterFirst = inspector.list(container(), sub + "/");
  EXPECT_EQ((std::set<std::string>{sub + "/0", sub + "/BLOCK_MAP_FILE", sub + "/IMAGE_PROPERTIES"}),
            std::set<std::string>(afterFirst.begin(), afterFirst.end()));
  EXPECT_EQ("0:0:0:3000\n", blockMapText(sub));
  // The image's own handle is still open here, so the metadata write itself must have completed
  // the sub-image.
  EXPECT_EQ("4", inspector.property(container(), sub + "/IMAGE_PROPERTIES", "status"));

  // Starting at first.size() appends: the new block map line shows offset 3000 and length 700, and
  // the size becomes 3000 + 700 = 3700.
  ASSERT_EQ(0u, writeMeta(h, second, first.size(), &written));
  EXPECT_EQ(second.size(), written);
  EXPECT_TRUE(log.contains("metadata sub-image already created, open image instead"));
  EXPECT_EQ("0:0:0:3000\n1:3000:0:700\n", blockMapText(sub));
  EXPECT_EQ("3700", inspector.property(container(), sub + "/IMAGE_PROPERTIES", "sizebytes"));
  ASSERT_EQ(0u, close(h));

  // The image itself is untouched by its metadata and listed once.
  EXPECT_EQ("0:0:0:11\n", blockMapText(image));

  sts_image_handle_t r = nullptr;
  ASSERT_EQ(0u, open(image, STS_OPEN_READ, &r, GetParam().cachedRead));
  // Asks for 50 bytes more than exist: a read of 3750 must return 0 and report 3700.
  std::vector<unsigned char> back(first.size() + second.size() + 50, 0);
  uint64_t got = 0;
  // Writing the object again would change its timestamp, so an equal value after the read shows
  // the block map was not stored anew.
  const std::string stampBefore =
      inspector.head(container(), sub + "/BLOCK_MAP_FILE").at("x-timestamp");
  ASSERT_EQ(0u, readMeta(r, back, 0, &got));
  ASSERT_EQ(first.size() + second.size(), got);
  back.resize(got);
  std::vector<unsigned char> want = first;
  want.insert(want.end(), second.begin(), second.end());
  EXPECT_EQ(sha256(want), sha256(back));
  // A metadata read stores nothing.
  EXPECT_EQ(stampBefore, inspector.head(container(), sub + "/BLOCK_MAP_FILE").at("x-timestamp"));
  // A range inside.
  std::vector<unsigned char> part(100, 0);
  // Bytes 2950 to 3049 take 50 from each write, so this read crosses the border between the two
  // block map entries.
  ASSERT_EQ(0u, readMeta(r, part, 2950, &got));
  EXPECT_EQ(100u, got);
  EXPECT_TRUE(std::equal(part.begin(), part.end(), want.begin() + 2950));
  EXPECT_EQ(0u, close(r));
}

const MetadataCase kMetadataCases[] = {{"plain_read", false}, {"cached_read", true}};

INSTANTIATE_TEST_SUITE_P(Reads, MetadataRoundTrip, ::testing::ValuesIn(kMetadataCases),
                         [](const ::testing::TestParamInfo<MetadataCase>& info) {
                           // The case name becomes part of the test name, so it has to be unique
                           // and made of letters, digits and underscores.
                           return std::string(info.param.name);
                         });

TEST_F(Metadata, ReadingMetadataOfAnImageWithoutAnyFailsInOpening) {
  const std::string image = name("no-meta");
  ASSERT_EQ("", storeImage(image, randomBytes(10, 53), 1));
  sts_image_handle_t r = nullptr;
  ASSERT_EQ(0u, open(image, STS_OPEN_READ, &r));
  nimbtest::LogCapture log;
  std::vector<unsigned char> buffer(10, 0);
  // Starts at 7 so that the 0 expected below proves the failing call set it.
  uint64_t got = 7;
  EXPECT_EQ(STS_ENOENT, readMeta(r, buffer, 0, &got));
  EXPECT_EQ(0u, got);
  EXPECT_TRUE(log.contains("open metadata sub-image failed (2060013)"));
  EXPECT_EQ(0u, close(r));
  // The failed read must not have created the sub-image as a side effect.
  EXPECT_TRUE(inspector.list(container(), image + "/metadata").empty());
}

}  // namespace
}  // namespace enginetest
