// Images written through the plug-in and read back: byte for byte and by
// digest, with and without the read cache, and their stored form in the
// container (data objects, block-map text, property headers).
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/engine/EngineFixture.h"

namespace enginetest {
namespace {

// Stores images through the host calls that EngineStore wraps, then judges them from two sides:
// the inspector looks at the objects, block map and property headers in the container, and a fresh
// read handle must return the same bytes. The round trips vary size, host table, cache and close
// flag. The later tests cover cache refills, holes, pieces written out of order and a deleted data
// object. In each test the writing handle is closed before the stored form is compared or the
// image is opened for reading.
constexpr uint64_t W = kWriteBuffer;

// The block-map text of an image written front to back in full buffers.
std::string sequentialBlockMap(uint64_t size) {
  // The loop below would give no text at all for an empty image, but its stored block map holds a
  // single space.
  if (size == 0) return " ";
  std::string text;
  uint64_t n = 0;
  for (uint64_t at = 0; at < size; at += W, ++n) {
    // One line per data object: its number, its offset in the image, 0, and its length. A size of
    // W + 1 gives object 0 at offset 0 with W bytes and object 1 at offset W with 1 byte.
    text += std::to_string(n) + ":" + std::to_string(at) + ":0:" +
            std::to_string(std::min(W, size - at)) + "\n";
  }
  return text;
}

struct RoundTripCase {
  const char* name;
  uint64_t size;
  bool cached;
  int hostVersion;  // 9: version-9 table (v7 records), 11: version-11 table
  // 1 must leave the stored status at 4, and the 0 used by the other cases at 32.
  uint32_t closeFlag;
  // GoogleTest finds this overload by argument lookup and prints the case's name instead of the
  // raw bytes of the struct.
  friend void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }
};

class RoundTrip : public EngineStore, public ::testing::WithParamInterface<RoundTripCase> {};

// Writes one image in random pieces, checks what the container holds, then reads it back in three
// ways. The seeds come from the case's size, so a failing case repeats with the same bytes and
// pieces.
TEST_P(RoundTrip, StoresTheImageAndReadsEveryRangeBack) {
  const RoundTripCase& c = GetParam();
  const std::string image = name(std::string("rt-") + c.name);
  const std::vector<unsigned char> data =
      randomBytes(static_cast<size_t>(c.size), static_cast<uint32_t>(c.size) + 7);

  // Creation stores the property object with status 33 and size 0.
  sts_image_handle_t h = nullptr;
  ASSERT_EQ(0u, c.hostVersion == 9 ? create9(image, &h) : create(image, &h));
  ASSERT_NE(nullptr, h);
  const std::string props = image + "/IMAGE_PROPERTIES";
  EXPECT_EQ("33", inspector.property(container(), props, "status"));
  EXPECT_EQ("0", inspector.property(container(), props, "sizebytes"));
  EXPECT_EQ("Unused content", inspector.body(container(), props));

  std::mt19937 rng(static_cast<uint32_t>(c.size) * 31 + 1);
  // Pieces run from one byte to one and a half buffers, so writes can end inside a buffer or cross
  // its border. They still follow each other without a gap, which sequentialBlockMap relies on:
  // the stored objects must not depend on how the host cut its writes.
  std::uniform_int_distribution<uint64_t> piece(1, W + W / 2);
  for (uint64_t at = 0; at < c.size;) {
    const uint64_t n = std::min<uint64_t>(piece(rng), c.size - at);
    uint64_t written = 0;
    ASSERT_EQ(0u, write(h, data.data() + at, n, at, &written)) << "at " << at;
    ASSERT_EQ(n, written);
    at += n;
  }
  // Closing has to come before the checks below: it is what moves the status on from 33 and the
  // recorded size on from 0.
  ASSERT_EQ(0u, close(h, c.closeFlag));

  // Stored form: one object per buffer, the block map and the properties.
  std::set<std::string> expected = {image + "/BLOCK_MAP_FILE", props};
  // The strict comparison keeps an exact multiple from expecting an empty last object: size W
  // gives object 0 alone, W + 1 gives objects 0 and 1, and size 0 gives none.
  for (uint64_t n = 0; n * W < c.size; ++n) expected.insert(image + "/" + std::to_string(n));
  const std::vector<std::string> listed = inspector.list(container(), image + "/");
  // Compared as sets, so the listing's order is irrelevant, while a leftover or missing object
  // fails the test.
  EXPECT_EQ(expected, std::set<std::string>(listed.begin(), listed.end()));
  EXPECT_EQ(sequentialBlockMap(c.size), blockMapText(image));
  for (uint64_t n = 0; n * W < c.size; ++n) {
    std::string body;
    ASSERT_EQ(200, inspector.get(container(), image + "/" + std::to_string(n), body));
    EXPECT_EQ(std::min(W, c.size - n * W), body.size());
  }
  const auto headers = inspector.head(container(), props);
  // Only status and size depend on the case. The rest must be the same whichever host table
  // created the image, including version 11 for the version-9 host. Headers not named here are
  // ignored.
  const std::map<std::string, std::string> want = {
      {"x-object-meta-status", c.closeFlag == 1 ? "4" : "32"},
      {"x-object-meta-sizebytes", std::to_string(c.size)},
      {"x-object-meta-sts-image-version", "1"},
      {"x-object-meta-version", "11"},
      {"x-object-meta-saveas", "3"},
      {"x-object-meta-flags", "21"},
      {"x-object-meta-pxsdate", "1700000000"},
      {"x-object-meta-fulldate", "1700000000123"},
      {"x-object-meta-policy", "daily-policy"},
      {"x-object-meta-format", "tar"}};
  for (const auto& kv : want) {
    const auto it = headers.find(kv.first);
    ASSERT_NE(headers.end(), it) << kv.first;
    EXPECT_EQ(kv.second, it->second) << kv.first;
  }

  // Read back: the whole image, random ranges, then front to back in small
  // pieces (cache hits when the cache is on).
  sts_image_handle_t r = nullptr;
  ASSERT_EQ(0u, c.hostVersion == 9 ? open7(image, STS_OPEN_READ, &r, c.cached)
                                   : open(image, STS_OPEN_READ, &r, c.cached));
  // Asks for 100 bytes more than the image holds; the comparisons below then also prove that the
  // read stops at the image's end.
  const std::vector<unsigned char> whole = readRange(r, 0, c.size + 100);
  EXPECT_EQ(sha256(data), sha256(whole));
  // Compared inside EXPECT_TRUE so that a mismatch does not print both buffers.
  EXPECT_TRUE(whole == data);

  std::uniform_int_distribution<uint64_t> offsetOf(0, c.size + 10);
  for (int i = 0; i < 12; ++i) {
    const uint64_t offset = offsetOf(rng);
    std::uniform_int_distribution<uint64_t> lengthOf(1, 2 * W + W / 2);
    const uint64_t length = lengthOf(rng);
    // Starts as a failure code, so the check for 0 passes only if the read really reported
    // success.
    sts_err_t rv = 1;
    uint64_t got = 0;
    const std::vector<unsigned char> part = readRange(r, offset, length, &rv, &got);
    EXPECT_EQ(0u, rv) << "offset " << offset << " length " << length;
    // The offset is tested first because the sizes are unsigned: with size 1 and offset 5 the
    // subtraction would wrap to a huge count instead of giving 0.
    const uint64_t held = offset >= c.size ? 0 : std::min(length, c.size - offset);
    ASSERT_EQ(held, got) << "offset " << offset << " length " << length;
    EXPECT_TRUE(std::equal(part.begin(), part.end(), data.begin() + offset))
        << "offset " << offset << " length " << length;
  }

  std::vector<unsigned char> sequential;
  for (uint64_t at = 0; at < c.size; at += 65536) {
    const std::vector<unsigned char> part = readRange(r, at, 65536);
    sequential.insert(sequential.end(), part.begin(), part.end());
  }
  EXPECT_EQ(sha256(data), sha256(sequential));
  EXPECT_EQ(0u, close(r));
}

// Sizes sit around the buffer border, where the object count changes: W - 1 and W need one object,
// W + 1 needs two, and 3 * W + 12345 needs four, the last with 12345 bytes.
const RoundTripCase kRoundTrips[] = {
    {"empty", 0, false, 11, 1},
    {"empty-v9-cached", 0, true, 9, 0},
    {"one-byte-v9-cached", 1, true, 9, 0},
    {"buffer-minus-one", W - 1, false, 11, 1},
    {"exactly-one-buffer-cached", W, true, 11, 1},
    {"buffer-plus-one-v9", W + 1, false, 9, 0},
    {"several-buffers", 3 * W + 12345, false, 11, 0},
    {"several-buffers-cached", 3 * W + 12345, true, 11, 1},
};

INSTANTIATE_TEST_SUITE_P(Sizes, RoundTrip, ::testing::ValuesIn(kRoundTrips),
                         [](const ::testing::TestParamInfo<RoundTripCase>& info) {
                           std::string n = info.param.name;
                           // GoogleTest allows only letters, digits and underscores in test names,
                           // so "empty-v9-cached" is listed as "empty_v9_cached"; the image's own
                           // name keeps the dashes.
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

// --- the read path beyond plain round trips ---

class ReadPath : public EngineStore {};

TEST_F(ReadPath, CachedReadLargerThanTheCacheDeliversTheWholeRange) {
  const std::string image = name("big-read");
  const auto data = randomBytes(4 * W + 77, 11);
  ASSERT_EQ("", storeImage(image, data, 5));

  sts_image_handle_t h = nullptr;
  ASSERT_EQ(0u, open(image, STS_OPEN_READ, &h, true));
  // A miss that needs four times the cache size.
  sts_err_t rv = 1;
  uint64_t got = 0;
  auto part = readRange(h, 100, 2 * W, &rv, &got);
  EXPECT_EQ(0u, rv);
  ASSERT_EQ(2 * W, got);
  EXPECT_TRUE(std::equal(part.begin(), part.end(), data.begin() + 100));
  // A partial hit whose rest is larger than the cache.
  part = readRange(h, 100 + 2 * W - 10, W + 50, &rv, &got);
  EXPECT_EQ(0u, rv);
  ASSERT_EQ(W + 50, got);
  EXPECT_TRUE(std::equal(part.begin(), part.end(), data.begin() + 100 + 2 * W - 10));
  EXPECT_EQ(0u, close(h));
}

TEST_F(ReadPath, PartialHitLogsAndServesTheRestAfterTheRefill) {
  const std::string image = name("partial-hit");
  const auto data = randomBytes(2 * W, 12);
  ASSERT_EQ("", storeImage(image, data, 6));
  sts_image_handle_t h = nullptr;
  ASSERT_EQ(0u, open(image, STS_OPEN_READ, &h, true));
  auto part = readRange(h, 0, 1000);  // fills the cache with [0, 512 KiB)
  ASSERT_EQ(1000u, part.size());
  // Created after the filling read, so the message looked for below can only come from the second
  // read.
  nimbtest::LogCapture log;
  sts_err_t rv = 1;
  uint64_t got = 0;
  // The first 100 bytes lie in the cached range and the other 200 behind it, hence the "only 100
  // bytes" in the log; the caller must still get all 300.
  part = readRange(h, kReadCache - 100, 300, &rv, &got);
  EXPECT_EQ(0u, rv);
  ASSERT_EQ(300u, got);
  EXPECT_TRUE(std::equal(part.begin(), part.end(), data.begin() + kReadCache - 100));
  EXPECT_TRUE(log.contains(
      "complete buffer not present in existing read buffer, read only 100 bytes"));
  EXPECT_EQ(0u, close(h));
}

// An image with a hole: the pieces [0, 1000) and [5000, 6000).
struct GapCase {
  const char* name;
  bool cached;
  uint64_t offset;
  uint64_t length;
  // Bytes up to the first hole or the image's end. Stopping short this way is not an error: the
  // read still returns 0.
  uint64_t delivered;
  friend void PrintTo(const GapCase& c, std::ostream* os) { *os << c.name; }
};

class GapRead : public EngineStore, public ::testing::WithParamInterface<GapCase> {};

// Stores two pieces with a hole between them and reads across, into, inside and behind the hole.
// The count must end at the hole, since closing it up would put the second piece's bytes at offset
// 1000.
TEST_P(GapRead, NeverPutsBytesAtAWrongOffset) {
  const GapCase& c = GetParam();
  const std::string image = name("gap");
  const auto first = randomBytes(1000, 1);
  const auto second = randomBytes(1000, 2);
  sts_image_handle_t h = nullptr;
  ASSERT_EQ(0u, create(image, &h));
  ASSERT_EQ(0u, write(h, first.data(), 1000, 0));
  // Not a continuation of the buffer's run: the buffer is stored first.
  ASSERT_EQ(0u, write(h, second.data(), 1000, 5000));
  ASSERT_EQ(0u, close(h));
  EXPECT_EQ("0:0:0:1000\n1:5000:0:1000\n", blockMapText(image));
  // The size is the end of the furthest piece, 5000 + 1000, not the 2000 bytes written.
  EXPECT_EQ("6000", inspector.property(container(), image + "/IMAGE_PROPERTIES", "sizebytes"));

  // The zeros only keep both pieces at their offsets; no case expects bytes from the hole to be
  // delivered.
  std::vector<unsigned char> image6000(6000, 0);
  std::copy(first.begin(), first.end(), image6000.begin());
  std::copy(second.begin(), second.end(), image6000.begin() + 5000);

  ASSERT_EQ(0u, open(image, STS_OPEN_READ, &h, c.cached));
  // The filler shows up any byte written behind the delivered count, and the 99 below shows
  // whether the count is set when nothing is delivered.
  std::vector<unsigned char> buffer(c.length, 0xEE);
  uint64_t got = 99;
  EXPECT_EQ(0u, read(h, buffer.data(), c.length, c.offset, &got));
  EXPECT_EQ(c.delivered, got);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + got, image6000.begin() + c.offset));
  EXPECT_TRUE(std::all_of(buffer.begin() + got, buffer.end(),
                          [](unsigned char b) { return b == 0xEE; }))
      << "bytes written past the delivered count";
  EXPECT_EQ(0u, close(h));
}

const GapCase kGapCases[] = {
    {"whole_plain", false, 0, 6000, 1000},       {"whole_cached", true, 0, 6000, 1000},
    {"into_gap_plain", false, 500, 5000, 500},   {"into_gap_cached", true, 500, 5000, 500},
    {"inside_gap_plain", false, 2000, 100, 0},   {"inside_gap_cached", true, 2000, 100, 0},
    {"second_plain", false, 5000, 1000, 1000},   {"second_cached", true, 5000, 1000, 1000},
    {"past_end_plain", false, 7000, 100, 0},     {"past_end_cached", true, 7000, 100, 0},
};

INSTANTIATE_TEST_SUITE_P(Holes, GapRead, ::testing::ValuesIn(kGapCases),
                         [](const ::testing::TestParamInfo<GapCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(ReadPath, PiecesOutOfOrderAreAllStored) {
  const std::string image = name("out-of-order");
  const auto data = randomBytes(3000, 3);
  sts_image_handle_t h = nullptr;
  ASSERT_EQ(0u, create(image, &h));
  uint64_t written = 0;
  ASSERT_EQ(0u, write(h, data.data() + 1000, 2000, 1000, &written));
  EXPECT_EQ(2000u, written);
  ASSERT_EQ(0u, write(h, data.data(), 1000, 0, &written));
  EXPECT_EQ(1000u, written);
  ASSERT_EQ(0u, close(h));
  // Objects are numbered and listed in the order written, not by offset, so a reader starting at
  // offset 0 has to find its bytes in the second line.
  EXPECT_EQ("0:1000:0:2000\n1:0:0:1000\n", blockMapText(image));
  EXPECT_TRUE(readImage(image, 3000) == data);
  EXPECT_TRUE(readImage(image, 3000, true) == data);
}

// A data object that vanished under the image: the read reports the failure
// with the bytes delivered before it.
struct LostObjectCase {
  const char* name;
  bool cached;
  uint64_t offset;
  uint64_t length;
  sts_err_t result;
  // Counted from the case's offset up to the lost object, and expected even when the result is an
  // error.
  uint64_t delivered;
  friend void PrintTo(const LostObjectCase& c, std::ostream* os) { *os << c.name; }
};

class LostObject : public EngineStore, public ::testing::WithParamInterface<LostObjectCase> {};

// Deletes object 1, which holds the bytes from W to 2 * W, behind the plug-in's back. The block
// map still names it, so opening works and the loss appears only when a read needs the object.
TEST_P(LostObject, ReportsTheFailureWithTheBytesDelivered) {
  const LostObjectCase& c = GetParam();
  const std::string image = name("lost");
  const auto data = randomBytes(2 * W + 10, 4);
  ASSERT_EQ("", storeImage(image, data, 9));
  ASSERT_EQ(204, inspector.remove(container(), image + "/1"));

  sts_image_handle_t h = nullptr;
  ASSERT_EQ(0u, open(image, STS_OPEN_READ, &h, c.cached));
  sts_err_t rv = 0;
  uint64_t got = 0;
  const auto part = readRange(h, c.offset, c.length, &rv, &got);
  EXPECT_EQ(c.result, rv);
  EXPECT_EQ(c.delivered, got);
  EXPECT_TRUE(std::equal(part.begin(), part.end(), data.begin() + c.offset));
  EXPECT_EQ(0u, close(h));
}

// From W - 100, a 200-byte read gets 100 bytes out of object 0 and then fails; from W + 10 it
// fails with none. Results must match with and without the cache.
const LostObjectCase kLostObjects[] = {
    {"across_plain", false, W - 100, 200, STS_ENOENT, 100},
    {"across_cached", true, W - 100, 200, STS_ENOENT, 100},
    {"inside_plain", false, W + 10, 10, STS_ENOENT, 0},
    {"inside_cached", true, W + 10, 10, STS_ENOENT, 0},
    // Only the look-ahead reaches the lost object: the read itself is whole.
    {"lookahead_only_cached", true, W - 1000, 500, 0, 500},
};

INSTANTIATE_TEST_SUITE_P(Objects, LostObject, ::testing::ValuesIn(kLostObjects),
                         [](const ::testing::TestParamInfo<LostObjectCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace enginetest
