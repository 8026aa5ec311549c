// BlockMap: the stored text, reading it back strictly, request lists over
// out-of-order and overlapping entries, and cutting ranges out.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/BlockMap.h"

using Nimbulon::Common::BlockMap;
using Blocks = std::vector<image_block_desc_s>;

namespace {

// The highest offset and the longest length a uint64 can hold; cases near it check that offset
// plus length is never allowed to wrap round to a small number.
constexpr uint64_t kMax = UINT64_MAX;

image_block_desc_s E(const std::string& name, uint64_t imageOffset, uint64_t objectOffset,
                     uint64_t length) {
  image_block_desc_s e;
  e.name = name;
  e.imageOffset = imageOffset;
  e.objectOffset = objectOffset;
  e.length = length;
  return e;
}

// Puts all four fields of each entry into one string in list order, so a single comparison covers
// count, order and contents, and a failure prints both lists readably. E("0", 0, 0, 5) becomes
// "{0,0,0,5}".
std::string show(const Blocks& blocks) {
  std::string s;
  for (const auto& b : blocks) {
    s += "{" + b.name + "," + std::to_string(b.imageOffset) + "," +
         std::to_string(b.objectOffset) + "," + std::to_string(b.length) + "}";
  }
  return s;
}

// Passes the size separately, so a NUL byte inside the text reaches the parser instead of ending
// the input.
int parse(const std::string& text, Blocks& blocks, int32_t& counter, uint32_t& changed) {
  return BlockMap::buildBlockMap(text.data(), text.size(), blocks, counter, changed);
}

// --- text round trips ---

struct RoundTripCase {
  const char* label;
  // Input of toText; entries of length 0 may stand here although they never reach the text.
  Blocks blocks;
  std::string text;
  // The counter expected after reading: one more than the largest plain number among the names, or
  // 0 without one. Names that start with "#" don't count, so "7", "#B/99" and "3" give 8, not 100.
  int32_t counter;
};

TEST(BlockMapText, RoundTrips) {
  const RoundTripCase cases[] = {
      {"empty map is a single space", {}, " ", 0},
      {"three written buffers",
       {E("0", 0, 0, 10485760), E("1", 10485760, 0, 10485760), E("2", 20971520, 0, 4096)},
       "0:0:0:10485760\n1:10485760:0:10485760\n2:20971520:0:4096\n", 3},
      {"included range", {E("#B/3", 1048576, 4096, 65536)}, "#B/3:1048576:4096:65536\n", 0},
      {"counter beyond the largest own number, whatever the order",
       {E("7", 0, 0, 1), E("#B/99", 1, 0, 1), E("3", 2, 0, 1)},
       "7:0:0:1\n#B/99:1:0:1\n3:2:0:1\n", 8},
      {"image name with colons", {E("#a:b:c/12", 5, 6, 7)}, "#a:b:c/12:5:6:7\n", 0},
      {"leaf with a slash", {E("#B/metadata/0", 0, 0, 9)}, "#B/metadata/0:0:0:9\n", 0},
      {"numbers near the top of uint64",
       {E("0", 0, 0, kMax), E("1", kMax - 1, kMax - 1, 1), E("2147483646", kMax, kMax, 0 + 0)},
       // the zero-length entry is not written
       "0:0:0:18446744073709551615\n1:18446744073709551614:18446744073709551614:1\n", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string text = BlockMap::toText(c.blocks);
    EXPECT_EQ(text, c.text);
    // The outputs start with wrong values, so the checks below prove that a successful read
    // replaces the old entries and sets both the counter and the changed flag.
    Blocks back{E("stale", 1, 2, 3)};
    int32_t counter = -5;
    uint32_t changed = 1;
    ASSERT_EQ(parse(text, back, counter, changed), 0);
    Blocks expected;
    // Zero-length entries are left out of the text and so can't come back. Their names don't raise
    // the counter either: with 2147483646 dropped, the last case gives 2.
    for (const auto& b : c.blocks)
      if (b.length != 0) expected.push_back(b);
    EXPECT_EQ(show(back), show(expected));
    EXPECT_EQ(counter, c.counter);
    EXPECT_EQ(changed, 0u);
  }
}

TEST(BlockMapText, OnlyZeroLengthEntriesStillGiveTheEmptyText) {
  // A map whose entries are all dropped must give the same single space as an empty map, not a
  // text of zero bytes.
  EXPECT_EQ(BlockMap::toText({E("0", 5, 0, 0)}), " ");
}

TEST(BlockMapText, AcceptsEmptyBodyAndLastLineWithoutLineFeed) {
  Blocks blocks{E("x", 0, 0, 1)};
  int32_t counter = 9;
  uint32_t changed = 1;
  // A null pointer with size 0 is a valid empty map. It still counts as a successful read, so the
  // entry put in above is removed and the counter goes back to 0.
  ASSERT_EQ(BlockMap::buildBlockMap(nullptr, 0, blocks, counter, changed), 0);
  EXPECT_TRUE(blocks.empty());
  EXPECT_EQ(counter, 0);

  // The numbers may have gaps: the counter follows the largest one, 4, and becomes 5, although 1
  // to 3 are not in use.
  ASSERT_EQ(parse("0:0:0:5\n4:5:0:5", blocks, counter, changed), 0);
  EXPECT_EQ(show(blocks), show({E("0", 0, 0, 5), E("4", 5, 0, 5)}));
  EXPECT_EQ(counter, 5);
}

TEST(BlockMapText, MalformedTextIsRefusedAndOutputsStayUntouched) {
  const std::string cases[] = {
      "0:0:10\n",                       // three fields
      "0:0:0:10:5\n",                   // five fields: name "0:0" is no number
      "garbage\n",
      "0:x:0:10\n",                     // not a number
      "0:0:0:\n",                       // empty number
      "0:+1:0:10\n",                    // sign
      "0: 1:0:10\n",                    // blank
      "0:0:0:10\r\n",                   // carriage return
      "0:0:0:18446744073709551616\n",   // overflow
      "0:18446744073709551615:0:1\n",   // piece runs past the last offset
      "0:0:18446744073709551615:1\n",   // and past the end of its object
      ":0:0:10\n",                      // empty name
      "-1:0:0:10\n",                    // negative own number
      "007:0:0:10\n",                   // own numbers are written without leading zeros
      "2147483648:0:0:10\n",            // not an int32
      "2147483647:0:0:10\n",            // no counter value could lie beyond it
      "abc:0:0:10\n",                   // own name that is no number
      "#:0:0:10\n", "#B:0:0:10\n", "#/3:0:0:10\n", "#B/:0:0:10\n",  // bad "#" names
      "0:0:0:10\n\n1:10:0:5\n",         // blank line
      "0:0:0:10\ngarbage",              // good line, then garbage: no partial map
      "\n", "  ", " \n", "\t",
      std::string("0:0\0:0:1\n", 10),   // embedded NUL
  };
  for (const auto& text : cases) {
    SCOPED_TRACE("text: " + text);
    // Recognisable values in all three outputs show whether a refused text touched them. This
    // matters most where a good first line is followed by garbage, because a parser that filled
    // the list as it went would leave that line's entry behind.
    Blocks blocks{E("5", 1, 2, 3)};
    int32_t counter = 42;
    uint32_t changed = 7;
    EXPECT_EQ(parse(text, blocks, counter, changed), 2060022);
    EXPECT_EQ(show(blocks), show({E("5", 1, 2, 3)}));
    EXPECT_EQ(counter, 42);
    EXPECT_EQ(changed, 7u);
  }
}

// --- request lists ---

struct RequestCase {
  const char* label;
  Blocks blocks;
  uint64_t offset;
  uint64_t length;
  // The pieces in image order, cut to the requested range. The name and objectOffset say where the
  // bytes of each piece lie.
  Blocks expected;
  // 0 when the pieces cover the whole range, also for a range of length 0; 1 when the list ends
  // early.
  uint32_t status;
};

TEST(BlockMapRequests, Table) {
  // A range rewritten after the first store: erase, then append.
  Blocks rewritten{E("0", 0, 0, 100)};
  uint32_t changed = 0;
  // Erasing 30 to 50 leaves {0,0,0,30} and {0,50,50,50}. The new entry is then appended last, so
  // the list is no longer in image order, which the cases using it rely on.
  BlockMap::eraseFromBlockMap(rewritten, 30, 20, changed);
  rewritten.push_back(E("1", 30, 0, 20));

  // Position in the list, not the offset, decides an overlap. Each piece moves its objectOffset by
  // as much as its start: a request at 1050 inside an entry at 1000 with objectOffset 4096 gives
  // 4096 + 50 = 4146. In the last case kMax - 10 plus 20 passes the top of uint64, so the 10 bytes
  // that exist are returned with status 1.
  const RequestCase cases[] = {
      {"out of order entries come back in image order",
       {E("2", 200, 0, 50), E("0", 0, 0, 100), E("1", 100, 0, 100)}, 50, 170,
       {E("0", 50, 50, 50), E("1", 100, 0, 100), E("2", 200, 0, 20)}, 0},
      {"partial first and last entries",
       {E("0", 0, 0, 100), E("1", 100, 0, 100)}, 99, 2,
       {E("0", 99, 99, 1), E("1", 100, 0, 1)}, 0},
      {"offset into an included piece adds to its objectOffset",
       {E("#B/3", 1000, 4096, 100)}, 1050, 10, {E("#B/3", 1050, 4146, 10)}, 0},
      {"stops at the first gap",
       {E("0", 0, 0, 100), E("2", 200, 0, 100)}, 50, 200, {E("0", 50, 50, 50)}, 1},
      {"starts in a gap", {E("0", 0, 0, 100), E("2", 200, 0, 100)}, 150, 20, {}, 1},
      {"past the last block", {E("0", 0, 0, 100)}, 100, 10, {}, 1},
      {"empty map", {}, 0, 10, {}, 1},
      {"zero length", {E("0", 0, 0, 100)}, 10, 0, {}, 0},
      {"a later overlapping entry wins",
       {E("0", 0, 0, 100), E("#B/3", 40, 1000, 20)}, 0, 100,
       {E("0", 0, 0, 40), E("#B/3", 40, 1000, 20), E("0", 60, 60, 40)}, 0},
      {"an earlier entry loses to a later one covering it",
       {E("#B/3", 40, 1000, 20), E("0", 0, 0, 100)}, 0, 100, {E("0", 0, 0, 100)}, 0},
      {"later entry wins across an entry boundary",
       {E("0", 0, 0, 50), E("1", 50, 0, 50), E("#C/1", 40, 7, 20)}, 30, 40,
       {E("0", 30, 30, 10), E("#C/1", 40, 7, 20), E("1", 60, 10, 10)}, 0},
      {"rewritten range (erase, then append)", rewritten, 0, 100,
       {E("0", 0, 0, 30), E("1", 30, 0, 20), E("0", 50, 50, 50)}, 0},
      {"right part of an entry cut in two keeps its object position", rewritten, 60, 20,
       {E("0", 60, 60, 20)}, 0},
      {"zero-length entries hold nothing", {E("9", 0, 0, 0), E("0", 0, 0, 10)}, 0, 10,
       {E("0", 0, 0, 10)}, 0},
      {"a range that would wrap is short",
       {E("0", kMax - 10, 0, 10)}, kMax - 10, 20, {E("0", kMax - 10, 0, 10)}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // 99 is neither of the expected results, so the call has to set the status on success as well.
    uint32_t status = 99;
    const Blocks got = BlockMap::buildRequestList(c.offset, c.length, c.blocks, status);
    EXPECT_EQ(show(got), show(c.expected));
    EXPECT_EQ(status, c.status);
  }
}

// --- last block ---

TEST(BlockMapLastBlock, LargestEndLaterOnTie) {
  // The result is an index into the list, hence -1 for an empty one.
  EXPECT_EQ(BlockMap::findLastBlock({}), -1);
  // The ends are 250, 100 and 200, so the entry at index 0 is last in the image although it comes
  // first in the list.
  EXPECT_EQ(BlockMap::findLastBlock({E("2", 200, 0, 50), E("0", 0, 0, 100), E("1", 100, 0, 100)}),
            0);
  // Both entries end at 100, and the one later in the list is chosen.
  EXPECT_EQ(BlockMap::findLastBlock({E("0", 0, 0, 100), E("1", 50, 0, 50)}), 1);
  // An entry without bytes does not stretch the image...
  EXPECT_EQ(BlockMap::findLastBlock({E("0", 0, 0, 100), E("1", 5000, 0, 0)}), 0);
  // ...but a map of nothing else still names an entry.
  EXPECT_EQ(BlockMap::findLastBlock({E("0", 10, 0, 0)}), 0);
}

// --- erasing ---

struct EraseCase {
  const char* label;
  uint64_t offset;
  uint64_t length;
  Blocks expected;
  // 1 when the map was altered, 0 when the range met no bytes.
  uint32_t changed;
};

TEST(BlockMapErase, Table) {
  // Three entries without gaps, the middle one starting at 500 in its object, so a cut that
  // forgets to move objectOffset shows up. Erasing 120 to 140 leaves 20 bytes at 100 (object 500)
  // and 60 bytes at 140, whose object position is 500 + 40 = 540.
  const Blocks start{E("0", 0, 0, 100), E("#B/1", 100, 500, 100), E("2", 200, 0, 100)};
  const EraseCase cases[] = {
      {"front of an entry", 0, 30,
       {E("0", 30, 30, 70), E("#B/1", 100, 500, 100), E("2", 200, 0, 100)}, 1},
      {"middle of an entry yields two", 120, 20,
       {E("0", 0, 0, 100), E("#B/1", 100, 500, 20), E("#B/1", 140, 540, 60),
        E("2", 200, 0, 100)}, 1},
      {"back of an entry", 80, 20,
       {E("0", 0, 0, 80), E("#B/1", 100, 500, 100), E("2", 200, 0, 100)}, 1},
      {"a whole entry", 100, 100, {E("0", 0, 0, 100), E("2", 200, 0, 100)}, 1},
      {"spanning several entries", 50, 200, {E("0", 0, 0, 50), E("2", 250, 50, 50)}, 1},
      {"everything", 0, kMax, {}, 1},
      {"nothing there", 300, 10, start, 0},
      {"zero length", 50, 0, start, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Erasing works in place, so each case needs its own copy of the start map.
    Blocks blocks = start;
    uint32_t changed = 0;
    BlockMap::eraseFromBlockMap(blocks, c.offset, c.length, changed);
    EXPECT_EQ(show(blocks), show(c.expected));
    EXPECT_EQ(changed, c.changed);
  }
}

}  // namespace
