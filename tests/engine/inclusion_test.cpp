// Inclusion of ranges of stored images in new images, the reference objects
// written at close, and deletion while other images still use the data.
#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/engine/EngineFixture.h"

namespace enginetest {
namespace {

// The expected values below rest on this size: a source written front to back is cut into objects
// of W bytes named 0, 1, 2 and so on, so image offset x lies in object x / W at offset x % W.
// Offset W + 500, for instance, is byte 500 of object 1.
constexpr uint64_t W = kWriteBuffer;

std::string n(uint64_t v) { return std::to_string(v); }

// One unbroken run of included bytes inside a single source object. A range that crosses an object
// border therefore needs one Piece per object touched.
struct Piece {
  std::string leaf;  // object of the source
  // Offset in the destination image, whereas objectOffset counts from the start of the source
  // object, not of the source image.
  uint64_t destination;
  uint64_t objectOffset;
  uint64_t length;
};

// Keeps the order of `pieces`, since the block map is compared as exact text. The leading "#" and
// image name mark data held by another image; an image's own blocks appear as the bare object
// number, as in "2:200:0:10".
std::string blockMapOf(const std::string& source, const std::vector<Piece>& pieces) {
  // An image that holds no blocks still has a block map, whose body is one space and not an empty
  // string.
  if (pieces.empty()) return " ";
  std::string text;
  for (const auto& p : pieces)
    text += "#" + source + "/" + p.leaf + ":" + n(p.destination) + ":" + n(p.objectOffset) + ":" +
            n(p.length) + "\n";
  return text;
}

// Reference lines in entry-name order (stable for equal names).
std::string referencesOf(const std::string& destination, std::vector<Piece> pieces) {
  // Names compare as text, so "10" would come before "2". Stability matters when one object is
  // used twice: its lines must stay in the order of inclusion. The vector is taken by value, so
  // the caller's order survives for blockMapOf.
  std::stable_sort(pieces.begin(), pieces.end(),
                   [](const Piece& a, const Piece& b) { return a.leaf < b.leaf; });
  std::string text;
  // The destination offset is left out: a reference line tells which bytes of the source are in
  // use, not where they appear in the destination.
  for (const auto& p : pieces)
    text += destination + ":" + p.leaf + ":" + n(p.objectOffset) + ":" + n(p.length) + "\n";
  return text;
}

class Inclusion : public EngineStore {
 protected:
  // A stored source image of `size` bytes, opened for reading.
  std::vector<unsigned char> storeSource(const std::string& image, uint64_t size,
                                         sts_image_handle_t* opened, uint32_t seed = 40) {
    auto data = randomBytes(static_cast<size_t>(size), seed);
    // These are EXPECT checks because ASSERT cannot be used in a function that returns a value.
    // After a failure the function still returns, so `*opened` may be null and a test that depends
    // on it has to check.
    EXPECT_EQ("", storeImage(image, data, seed));
    EXPECT_EQ(0u, open(image, STS_OPEN_READ, opened));
    return data;
  }
  // There is one reference object per pair of images, stored under the source and named after the
  // destination.
  std::string referenceText(const std::string& source, const std::string& destination) {
    return inspector.body(container(), source + "/REFERENCES/" + destination);
  }
  std::vector<unsigned char> slice(const std::vector<unsigned char>& v, uint64_t from,
                                   uint64_t length) {
    // Nothing is clamped here: from + length must not exceed v.size(). Callers pass the length
    // really included, not the length asked for.
    return std::vector<unsigned char>(v.begin() + from, v.begin() + from + length);
  }
};

// `pieces` is the whole expectation: the sum of its lengths is the byte count that the inclusion
// must report and the size the destination must get.
struct RangeCase {
  const char* name;
  uint64_t sourceOffset;
  uint64_t length;
  std::vector<Piece> pieces;
  // Found by GoogleTest through argument lookup, so that a failing case prints its name instead of
  // the raw bytes of the struct.
  friend void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }
};

class IncludedRange : public Inclusion, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(IncludedRange, RecordsPiecesOfTheSourceObjects) {
  const RangeCase& c = GetParam();
  const std::string source = name("src");
  const std::string destination = name("dst");
  sts_image_handle_t from = nullptr;
  const auto data = storeSource(source, 3 * W, &from);
  ASSERT_NE(nullptr, from);

  sts_image_handle_t to = nullptr;
  ASSERT_EQ(0u, create(destination, &to));
  // Starts at a value no case expects, so that the case past the end proves the call wrote 0
  // itself.
  uint64_t included = 99;
  ASSERT_EQ(0u, include(to, 0, from, c.sourceOffset, c.length, &included));
  uint64_t expected = 0;
  for (const auto& p : c.pieces) expected += p.length;
  EXPECT_EQ(expected, included);
  ASSERT_EQ(0u, close(to));
  EXPECT_EQ(0u, close(from));

  // Compared only after close(to), as the close is what writes the reference object and completes
  // the block map.
  EXPECT_EQ(blockMapOf(source, c.pieces), blockMapText(destination));
  // An inclusion that yields no bytes must not leave a reference, which would hold up the source's
  // deletion for nothing.
  if (c.pieces.empty()) {
    EXPECT_TRUE(inspector.list(container(), source + "/REFERENCES").empty());
  } else {
    EXPECT_EQ(referencesOf(destination, c.pieces), referenceText(source, destination));
  }
  EXPECT_EQ(n(expected),
            inspector.property(container(), destination + "/IMAGE_PROPERTIES", "sizebytes"));
  // The slice uses `expected`, not c.length: in partly_past_the_end 100 bytes are asked for but
  // just 50 exist, and slicing 100 would run beyond `data`.
  if (expected > 0) {
    EXPECT_TRUE(readImage(destination, expected) == slice(data, c.sourceOffset, expected));
    EXPECT_TRUE(readImage(destination, expected, true) == slice(data, c.sourceOffset, expected));
  }
}

// Worked case over_three_objects: W + 20 bytes from offset W - 10 take the last 10 bytes of object
// 0, all W of object 1 and the first 10 of object 2. They land at 0, 10 and W + 10. A range that
// starts beyond the end succeeds with zero bytes.
const RangeCase kRanges[] = {
    {"within_one_object", 100, 1000, {{"0", 0, 100, 1000}}},
    {"over_two_objects", W - 100, 200, {{"0", 0, W - 100, 100}, {"1", 100, 0, 100}}},
    {"over_three_objects",
     W - 10,
     W + 20,
     {{"0", 0, W - 10, 10}, {"1", 10, 0, W}, {"2", W + 10, 0, 10}}},
    {"partly_past_the_end", 3 * W - 50, 100, {{"2", 0, W - 50, 50}}},
    {"past_the_end", 3 * W + 10, 100, {}},
};

INSTANTIATE_TEST_SUITE_P(Ranges, IncludedRange, ::testing::ValuesIn(kRanges),
                         [](const ::testing::TestParamInfo<RangeCase>& info) {
                           // GoogleTest accepts only letters, digits and underscores here, and the
                           // names must be unique, which limits what RangeCase::name may hold.
                           return std::string(info.param.name);
                         });

TEST_F(Inclusion, IncludedPiecesAdvanceTheObjectCounter) {
  const std::string source = name("src");
  const std::string destination = name("dst");
  sts_image_handle_t from = nullptr;
  storeSource(source, 2 * W, &from);
  sts_image_handle_t to = nullptr;
  ASSERT_EQ(0u, create(destination, &to));
  uint64_t included = 0;
  ASSERT_EQ(0u, include(to, 0, from, W - 100, 200, &included));
  // Continues right behind the 200 included bytes. The two included pieces have used up numbers 0
  // and 1 although neither made an object in the destination, so these ten bytes go to object 2.
  ASSERT_EQ(0u, write(to, "0123456789", 10, 200));
  ASSERT_EQ(0u, close(to));
  EXPECT_EQ(0u, close(from));
  EXPECT_EQ("#" + source + "/0:0:" + n(W - 100) + ":100\n#" + source + "/1:100:0:100\n" +
                "2:200:0:10\n",
            blockMapText(destination));
}

// The source was reopened and a range inside its object 1 rewritten, so its
// block map holds object 1 in two parts around object 3.
TEST_F(Inclusion, RangeOverARewrittenSourceUsesEachPiecesOwnObjectOffset) {
  const std::string source = name("src");
  const std::string destination = name("dst");
  auto data = randomBytes(3 * W, 41);
  ASSERT_EQ("", storeImage(source, data, 41));
  sts_image_handle_t h = nullptr;
  ASSERT_EQ(0u, open(source, STS_OPEN_WRITE, &h));
  const auto patch = randomBytes(1000, 42);
  // Covers image bytes W + 500 to W + 1499. Objects 0 to 2 exist already, so the patch becomes
  // object 3 and object 1 keeps its old bytes, no longer used in the middle.
  ASSERT_EQ(0u, write(h, patch.data(), patch.size(), W + 500));
  ASSERT_EQ(0u, close(h));
  std::copy(patch.begin(), patch.end(), data.begin() + W + 500);

  sts_image_handle_t from = nullptr;
  ASSERT_EQ(0u, open(source, STS_OPEN_READ, &from));
  sts_image_handle_t to = nullptr;
  ASSERT_EQ(0u, create(destination, &to));
  uint64_t included = 0;
  // The 2000 bytes split at the patch: 500 from the start of object 1, 1000 from object 3, then
  // 500 from object 1 at offset 1500. The last piece resumes at 1500, not 500, because the
  // replaced bytes still take up room in object 1.
  ASSERT_EQ(0u, include(to, 0, from, W, 2000, &included));
  EXPECT_EQ(2000u, included);
  ASSERT_EQ(0u, close(to));
  EXPECT_EQ(0u, close(from));

  const std::vector<Piece> pieces = {{"1", 0, 0, 500}, {"3", 500, 0, 1000}, {"1", 1500, 1500, 500}};
  EXPECT_EQ(blockMapOf(source, pieces), blockMapText(destination));
  EXPECT_EQ(referencesOf(destination, pieces), referenceText(source, destination));
  // Spelled out literally so the check does not rest on referencesOf alone: sorting by name brings
  // both lines of object 1 ahead of object 3, unlike the block map's order.
  EXPECT_EQ(destination + ":1:0:500\n" + destination + ":1:1500:500\n" + destination +
                ":3:0:1000\n",
            referenceText(source, destination));
  EXPECT_TRUE(readImage(destination, 2000) == slice(data, W, 2000));
}

TEST_F(Inclusion, ChainNamesTheImageThatHoldsTheData) {
  const std::string source = name("src");
  const std::string middle = name("mid");
  const std::string last = name("end");
  sts_image_handle_t from = nullptr;
  const auto data = storeSource(source, 2 * W, &from);
  sts_image_handle_t m = nullptr;
  ASSERT_EQ(0u, create(middle, &m));
  uint64_t included = 0;
  // The middle image holds no bytes of its own: its first 100 are the tail of object 0 of the
  // source, its next 100 the head of object 1.
  ASSERT_EQ(0u, include(m, 0, from, W - 100, 200, &included));
  ASSERT_EQ(0u, close(m));
  EXPECT_EQ(0u, close(from));

  ASSERT_EQ(0u, open(middle, STS_OPEN_READ, &m));
  sts_image_handle_t z = nullptr;
  ASSERT_EQ(0u, create(last, &z));
  // Bytes 50 to 149 of the middle image straddle its two pieces. The first starts at W - 100, so
  // its part begins at W - 100 + 50 = W - 50; the second begins at 0. With destination offset 10
  // they land at 10 and 60.
  ASSERT_EQ(0u, include(z, 10, m, 50, 100, &included));
  EXPECT_EQ(100u, included);
  ASSERT_EQ(0u, close(z));
  EXPECT_EQ(0u, close(m));

  const std::vector<Piece> pieces = {{"0", 10, W - 50, 50}, {"1", 60, 0, 50}};
  EXPECT_EQ(blockMapOf(source, pieces), blockMapText(last));
  EXPECT_EQ(referencesOf(last, pieces), referenceText(source, last));
  // The last image depends on the source's objects alone, so the middle image gets no reference
  // and need not outlive its own use.
  EXPECT_TRUE(inspector.list(container(), middle + "/REFERENCES").empty());

  sts_image_handle_t r = nullptr;
  ASSERT_EQ(0u, open(last, STS_OPEN_READ, &r));
  // Reads from offset 10 because bytes 0 to 9 were never written or included.
  EXPECT_TRUE(readRange(r, 10, 100) == slice(data, W - 50, 100));
  EXPECT_EQ(0u, close(r));
}

TEST_F(Inclusion, TwoDestinationsOfOneSourceEachGetAReferenceObject) {
  const std::string source = name("src");
  const std::string first = name("one");
  const std::string second = name("two");
  sts_image_handle_t from = nullptr;
  const auto data = storeSource(source, 2 * W, &from);
  uint64_t included = 0;
  sts_image_handle_t a = nullptr;
  sts_image_handle_t b = nullptr;
  ASSERT_EQ(0u, create(first, &a));
  ASSERT_EQ(0u, create(second, &b));
  ASSERT_EQ(0u, include(a, 0, from, 0, 100, &included));
  // Offset W is the first byte of object 1, hence "1:0:300" in the second reference. Both
  // destinations are open at once on the same source handle, and their references must not mix.
  ASSERT_EQ(0u, include(b, 0, from, W, 300, &included));
  ASSERT_EQ(0u, close(a));
  ASSERT_EQ(0u, close(b));
  EXPECT_EQ(0u, close(from));

  const auto refs = inspector.list(container(), source + "/REFERENCES");
  EXPECT_EQ((std::vector<std::string>{source + "/REFERENCES/" + first,
                                      source + "/REFERENCES/" + second}),
            refs);
  EXPECT_EQ(first + ":0:0:100\n", referenceText(source, first));
  EXPECT_EQ(second + ":1:0:300\n", referenceText(source, second));
  EXPECT_TRUE(readImage(first, 100) == slice(data, 0, 100));
  EXPECT_TRUE(readImage(second, 300) == slice(data, W, 300));
}

// Own bytes still in the write buffer when a range is included behind them:
// the block map is out of image order, and reads still find every byte.
TEST_F(Inclusion, OwnDataBeforeAnIncludedRange) {
  const std::string source = name("src");
  const std::string destination = name("dst");
  sts_image_handle_t from = nullptr;
  const auto data = storeSource(source, W, &from);
  const auto before = randomBytes(1000, 43);
  const auto after = randomBytes(300, 44);
  sts_image_handle_t to = nullptr;
  ASSERT_EQ(0u, create(destination, &to));
  ASSERT_EQ(0u, write(to, before.data(), before.size(), 0));
  uint64_t included = 0;
  ASSERT_EQ(0u, include(to, 1000, from, 0, 500, &included));
  ASSERT_EQ(0u, write(to, after.data(), after.size(), 1500));
  ASSERT_EQ(0u, close(to));
  EXPECT_EQ(0u, close(from));

  // The included range is recorded at once and takes number 0. The 1000 buffered bytes are
  // uploaded later as object 1, although they come first in the image, and the write at 1500
  // becomes object 2.
  EXPECT_EQ("#" + source + "/0:1000:0:500\n1:0:0:1000\n2:1500:0:300\n",
            blockMapText(destination));
  std::vector<unsigned char> want = before;
  want.insert(want.end(), data.begin(), data.begin() + 500);
  want.insert(want.end(), after.begin(), after.end());
  EXPECT_TRUE(readImage(destination, want.size()) == want);
  EXPECT_TRUE(readImage(destination, want.size(), true) == want);
}

// A range included over bytes that wait in the write buffer replaces them,
// as a later write would.
TEST_F(Inclusion, IncludedRangeWinsOverEarlierBufferedBytes) {
  const std::string source = name("src");
  const std::string destination = name("dst");
  sts_image_handle_t from = nullptr;
  const auto data = storeSource(source, W, &from);
  const auto own = randomBytes(1000, 45);
  sts_image_handle_t to = nullptr;
  ASSERT_EQ(0u, create(destination, &to));
  ASSERT_EQ(0u, write(to, own.data(), own.size(), 0));
  uint64_t included = 0;
  ASSERT_EQ(0u, include(to, 200, from, 0, 500, &included));
  ASSERT_EQ(0u, close(to));
  EXPECT_EQ(0u, close(from));

  // Bytes 200 to 699 come from the source, while the own bytes on both sides must survive.
  std::vector<unsigned char> want = own;
  std::copy(data.begin(), data.begin() + 500, want.begin() + 200);
  EXPECT_TRUE(readImage(destination, want.size()) == want);
}

// Including a range of the destination itself keeps it an own block: no
// reference object that would name the image after itself.
TEST_F(Inclusion, RangeOfTheImageItselfStaysAnOwnBlock) {
  const std::string image = name("self");
  auto data = randomBytes(1000, 46);
  ASSERT_EQ("", storeImage(image, data, 46));
  sts_image_handle_t from = nullptr;
  sts_image_handle_t to = nullptr;
  ASSERT_EQ(0u, open(image, STS_OPEN_READ, &from));
  ASSERT_EQ(0u, open(image, STS_OPEN_WRITE, &to));
  uint64_t included = 0;
  // The same image is open twice, once as source and once as destination. The included bytes lie
  // in its object 0 at offset 100.
  ASSERT_EQ(0u, include(to, 5000, from, 100, 200, &included));
  EXPECT_EQ(200u, included);
  ASSERT_EQ(0u, close(to));
  EXPECT_EQ(0u, close(from));
  // Both entries point into object 0 and neither has a "#": the second reuses stored bytes at a
  // new image offset without a new object.
  EXPECT_EQ("0:0:0:1000\n0:5000:100:200\n", blockMapText(image));
  EXPECT_TRUE(inspector.list(container(), image + "/REFERENCES").empty());
  sts_image_handle_t r = nullptr;
  ASSERT_EQ(0u, open(image, STS_OPEN_READ, &r));
  EXPECT_TRUE(readRange(r, 5000, 200) == slice(data, 100, 200));
  EXPECT_EQ(0u, close(r));
}

TEST_F(Inclusion, IntoAnImageOpenForReadingIsRefused) {
  const std::string source = name("src");
  sts_image_handle_t from = nullptr;
  storeSource(source, 1000, &from);
  sts_image_handle_t other = nullptr;
  ASSERT_EQ(0u, open(source, STS_OPEN_READ, &other));
  // A nonzero start shows that a refused call also resets the count to 0.
  uint64_t included = 5;
  EXPECT_EQ(STS_EINVAL, include(other, 0, from, 0, 100, &included));
  EXPECT_EQ(0u, included);
  EXPECT_EQ(0u, close(other));
  EXPECT_EQ(0u, close(from));
}

// When one reference object cannot be stored, the close fails: the source
// would otherwise lose data at its deletion that the destination still uses.
TEST_F(Inclusion, FailedReferenceUploadFailsTheClose) {
  // The store refuses object names over 1024 bytes: the reference object of
  // the long-named source (first in name order) is refused, the other's not.
  const std::string longSource = "a" + std::string(200, 'l') + name("");
  const std::string shortSource = name("b");
  // A reference name is source + "/REFERENCES/" + destination. With the long source that is at
  // least 201 + 12 + 860 = 1073 bytes, over the limit; with the short one it stays below, as do
  // the destination's own object names.
  const std::string destination = name("d") + std::string(860, 'd');
  sts_image_handle_t a = nullptr;
  sts_image_handle_t b = nullptr;
  storeSource(longSource, 1000, &a);
  storeSource(shortSource, 1000, &b);
  sts_image_handle_t to = nullptr;
  ASSERT_EQ(0u, create(destination, &to));
  uint64_t included = 0;
  ASSERT_EQ(0u, include(to, 0, a, 0, 100, &included));
  ASSERT_EQ(0u, include(to, 100, b, 0, 100, &included));
  EXPECT_NE(0u, close(to));
  EXPECT_EQ(0u, close(a));
  EXPECT_EQ(0u, close(b));
  EXPECT_TRUE(inspector.list(container(), longSource + "/REFERENCES").empty());
  // Nor does the other source keep a reference for an image that was not stored.
  EXPECT_TRUE(inspector.list(container(), shortSource + "/REFERENCES").empty());
}

// --- deletion with inclusion, end to end, in a container of its own ---

class DeletionWithInclusion : public Inclusion {
 protected:
  void SetUp() override {
    EngineStore::SetUp();
    // A fatal failure or skip in the base SetUp only returns from that function, so it has to be
    // checked here before the shared server handle is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // Set before the container is created, so that TearDown removes the container even when the
    // creation reports an error.
    own = name("del");
    const sts_lsu_def_v11_t def = lsuDefinition(own);
    ASSERT_EQ(0u, host().lsu<stspi_create_lsu_v11_fn>(STS_LSU_SLOT_CREATE_LSU)(
                      shared()->plain.server, &def, &ownLsu));
  }
  void TearDown() override {
    // The handle is closed before its container is removed. Both guards cover a SetUp that stopped
    // early and left the members empty.
    if (ownLsu) host().lsu<stspi_close_lsu_fn>(STS_LSU_SLOT_CLOSE_LSU)(ownLsu);
    if (!own.empty()) inspector.removeContainer(own);
  }
  // A container of its own lets a test list everything in it and demand that nothing at all is
  // left.
  std::string own;
  sts_lsu_handle_t ownLsu = nullptr;
};

TEST_F(DeletionWithInclusion, SourceDataLivesUntilItsLastUserIsDeleted) {
  const std::string source = "source";
  const std::string destination = "destination";
  // Makes objects 0 and 1 of W bytes and object 2 of 10 bytes. The inclusion below touches only
  // the first two, which leaves object 2 free to go.
  const auto data = randomBytes(2 * W + 10, 47);
  const sts_image_def_v10_t sd = def10(source);
  const sts_image_def_v10_t dd = def10(destination);
  // Called through the function table so that ownLsu can be passed in place of the suite's
  // container.
  auto create10 = host().v11<stspi_create_image_v10_fn>(STS_SLOT_CREATE_IMAGE);
  auto open10 = host().v11<stspi_open_image_v10_fn>(STS_SLOT_OPEN_IMAGE);

  sts_image_handle_t h = nullptr;
  ASSERT_EQ(0u, create10(ownLsu, &sd, 0, &h));
  ASSERT_EQ(0u, write(h, data.data(), data.size(), 0));
  ASSERT_EQ(0u, close(h));
  sts_image_handle_t from = nullptr;
  ASSERT_EQ(0u, open10(ownLsu, &sd, STS_OPEN_READ, &from));
  sts_image_handle_t to = nullptr;
  ASSERT_EQ(0u, create10(ownLsu, &dd, 0, &to));
  uint64_t included = 0;
  ASSERT_EQ(0u, include(to, 0, from, W - 10, 20, &included));
  ASSERT_EQ(0u, write(to, "own", 3, 20));
  ASSERT_EQ(0u, close(to));
  EXPECT_EQ(0u, close(from));

  // The source goes while the destination lives: what it still uses stays.
  ASSERT_EQ(0u, remove(source, ownLsu));
  EXPECT_EQ("source_DELETED", inspector.body(own, "source/REFERENCES/source_DELETED"));
  const auto left = inspector.list(own, "source/");
  EXPECT_NE(left.end(), std::find(left.begin(), left.end(), "source/0"));
  EXPECT_NE(left.end(), std::find(left.begin(), left.end(), "source/1"));
  // No reference names object 2, so it is deleted at once, while the marker records that the rest
  // waits for the destination.
  EXPECT_EQ(left.end(), std::find(left.begin(), left.end(), "source/2"));

  sts_image_handle_t r = nullptr;
  ASSERT_EQ(0u, open10(ownLsu, &dd, STS_OPEN_READ, &r));
  std::vector<unsigned char> want(data.begin() + W - 10, data.begin() + W + 10);
  want.insert(want.end(), {'o', 'w', 'n'});
  EXPECT_TRUE(readRange(r, 0, 23) == want);
  EXPECT_EQ(0u, close(r));

  // The last user goes: nothing of either image is left.
  ASSERT_EQ(0u, remove(destination, ownLsu));
  // Deleting the destination also has to finish the source's pending deletion: its objects 0 and
  // 1, the reference and the marker.
  EXPECT_EQ(std::vector<std::string>(), inspector.list(own));
}

TEST_F(DeletionWithInclusion, ImageWithoutReferencesGoesWhole) {
  const sts_image_def_v7_t d = def7("plain");
  sts_image_handle_t h = nullptr;
  ASSERT_EQ(0u, host().v9<stspi_create_image_v9_fn>(STS_SLOT_CREATE_IMAGE)(ownLsu, &d, 0, &h));
  const auto data = randomBytes(W + 1, 48);
  ASSERT_EQ(0u, write(h, data.data(), data.size(), 0));
  // Hides the helper n() within this test.
  uint64_t n = 0;
  ASSERT_EQ(0u, host().v11<stspi_write_image_meta_fn>(STS_SLOT_WRITE_IMAGE_META)(h, "meta", 4, 0,
                                                                                 &n));
  ASSERT_EQ(0u, close(h));
  // Confirms there is metadata to delete; without it the empty listing at the end would say
  // nothing about metadata.
  ASSERT_FALSE(inspector.list(own, "plain/metadata/").empty());
  ASSERT_EQ(0u, host().v9<stspi_delete_image_v9_fn>(STS_SLOT_DELETE_IMAGE)(ownLsu, &d, 0));
  EXPECT_EQ(std::vector<std::string>(), inspector.list(own));
}

TEST_F(DeletionWithInclusion, ImageOfAnotherContainerCannotBeIncluded) {
  const std::string source = name("src");
  sts_image_handle_t from = nullptr;
  storeSource(source, 1000, &from);  // in the suite's container
  const sts_image_def_v10_t dd = def10("elsewhere");
  sts_image_handle_t to = nullptr;
  ASSERT_EQ(0u, host().v11<stspi_create_image_v10_fn>(STS_SLOT_CREATE_IMAGE)(ownLsu, &dd, 0, &to));
  uint64_t included = 9;
  EXPECT_EQ(STS_EINVAL, include(to, 0, from, 0, 100, &included));
  EXPECT_EQ(0u, included);
  // The refusal leaves the destination handle usable: it closes without error, with nothing
  // included.
  EXPECT_EQ(0u, close(to));
  EXPECT_EQ(0u, close(from));
}

}  // namespace
}  // namespace enginetest
