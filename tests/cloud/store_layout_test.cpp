// StoreLayout: object names of an image, the reference-object text and its
// reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "layout/StoreLayout.h"

namespace SL = Nimbulon::StoreLayout;

namespace {

// Mind the order of the two offsets: E("#B/10", 100, 50, 10) places 10 bytes, read from byte 50 of
// B's object 10, at byte 100 of the image.
image_block_desc_s E(const std::string& name, uint64_t imageOffset, uint64_t objectOffset,
                     uint64_t length) {
  image_block_desc_s e;
  e.name = name;
  e.imageOffset = imageOffset;
  e.objectOffset = objectOffset;
  e.length = length;
  return e;
}

// Flattens records into one string, such as [Y|3|0|1048576], so a single comparison covers order,
// count and all fields, and a failure prints readably. No records give an empty string.
std::string show(const std::vector<SL::ReferenceRecord>& records) {
  std::string s;
  for (const auto& r : records) {
    s += "[" + r.referrer + "|" + r.blockName + "|" + std::to_string(r.objectOffset) + "|" +
         std::to_string(r.length) + "]";
  }
  return s;
}

// The name functions are also checked in combination: metadataImageName yields something that
// serves as an image name again, so the sub-image's property object lands at
// X/metadata/IMAGE_PROPERTIES. These names are the layout in the store, so a changed expectation
// here means existing objects are no longer found.
TEST(StoreLayoutNames, ObjectsOfAnImage) {
  const struct {
    std::string got, expected;
  } cases[] = {
      {SL::objectName("X", SL::dataObjectLeaf(12)), "X/12"},
      {SL::dataObjectLeaf(0), "0"},
      {SL::dataObjectLeaf(2147483647), "2147483647"},
      {SL::blockMapObjectName("X"), "X/BLOCK_MAP_FILE"},
      {SL::propertyObjectName("X"), "X/IMAGE_PROPERTIES"},
      {SL::referencesPrefix("X"), "X/REFERENCES"},
      {SL::referenceObjectName("X", "Y"), "X/REFERENCES/Y"},
      {SL::referenceObjectName("X", SL::deletionMarkerLeaf("X")), "X/REFERENCES/X_DELETED"},
      {SL::deletionMarkerLeaf("X"), "X_DELETED"},
      {SL::metadataImageName("X"), "X/metadata"},
      {SL::propertyObjectName(SL::metadataImageName("X")), "X/metadata/IMAGE_PROPERTIES"},
      {SL::referenceBlockName("daily_1", "3"), "#daily_1/3"},
      {std::string(SL::kPropertyBody), "Unused content"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
  // Counts the characters alone: no line feed and no terminating zero belong to the body.
  EXPECT_EQ(std::string(SL::kPropertyBody).size(), 14u);
  EXPECT_EQ(SL::deletionMarkerLeaf("X").size(), 9u);
}

// The full name would be 1020 + 9 = 1029 characters. It is cut to 1023, which leaves only "/me" of
// "/metadata"; the cut is silent, with no error to the caller.
TEST(StoreLayoutNames, MetadataImageNameIsCut) {
  const std::string longName(1020, 'a');
  const std::string name = SL::metadataImageName(longName);
  EXPECT_EQ(name.size(), 1023u);
  EXPECT_EQ(name, longName + "/me");
}

// A base name is non-empty and has no slash, because the slash separates image and leaf in object
// names. A colon is allowed, although it is also the field separator in reference objects.
TEST(StoreLayoutNames, BaseNamesAndReferenceNames) {
  EXPECT_TRUE(SL::isValidBaseName("X"));
  EXPECT_TRUE(SL::isValidBaseName("host_1234:full"));
  EXPECT_FALSE(SL::isValidBaseName(""));
  EXPECT_FALSE(SL::isValidBaseName("X/metadata"));

  EXPECT_TRUE(SL::isReferenceName("#B/3"));
  EXPECT_FALSE(SL::isReferenceName("3"));
  EXPECT_FALSE(SL::isReferenceName(""));

  // Both parts must be non-empty, so "#/3" and "#B/" are refused along with names that lack the
  // "#" or the slash.
  const struct {
    const char* name;
    bool ok;
    const char* image;
    const char* leaf;
  } cases[] = {
      {"#B/3", true, "B", "3"},
      {"#daily_1/12", true, "daily_1", "12"},
      {"#B/metadata/0", true, "B", "metadata/0"},  // the first "/" separates
      {"#a:b/7", true, "a:b", "7"},
      {"3", false, "", ""},
      {"#B", false, "", ""},
      {"#/3", false, "", ""},
      {"#B/", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Preset so the checks can tell that a refused name leaves both outputs alone; a caller must
    // go by the return value, not by empty strings.
    std::string image = "untouched", leaf = "untouched";
    EXPECT_EQ(SL::splitReferenceName(c.name, image, leaf), c.ok);
    EXPECT_EQ(image, c.ok ? c.image : "untouched");
    EXPECT_EQ(leaf, c.ok ? c.leaf : "untouched");
  }
}

// A line is referrer, leaf, object offset and length. The "#B/" and the image offset are dropped,
// so the text tells which bytes of B are used but not where they sit in Y. Names compare as text,
// not as numbers, which puts "10" before "2".
TEST(StoreLayoutReferences, TextSortsByNameBytewiseAndSkipsEmptyPieces) {
  const std::vector<image_block_desc_s> entries{
      E("#B/2", 0, 0, 100),      E("#B/10", 100, 50, 10), E("#B/2", 110, 200, 5),
      E("#B/3", 115, 0, 0),      // no bytes: no line
      E("#B/10", 120, 0, 1048576),
  };
  // The two pieces of object 10 show that only the name is a sort key: offset 50 stays ahead of
  // offset 0 because it came first in the block map.
  EXPECT_EQ(SL::referenceText("Y", entries),
            "Y:10:50:10\n"
            "Y:10:0:1048576\n"  // equal names keep their block-map order
            "Y:2:0:100\n"
            "Y:2:200:5\n");
  // Without entries there is not even a line feed.
  EXPECT_EQ(SL::referenceText("Y", {}), "");
  // Bytes compare unsigned: a name with a high byte sorts after plain ASCII.
  EXPECT_EQ(SL::referenceText("Y", {E("#B/\xc3\xa9", 0, 0, 1), E("#B/z", 1, 0, 1)}),
            "Y:z:0:1\nY:\xc3\xa9:0:1\n");
}

// The writer orders by leaf and the reader by object offset. Here both give 3 before 5, as object
// 3 is used from 0 and object 5 from 4096.
TEST(StoreLayoutReferences, TextReadsBackAsRecords) {
  const std::vector<image_block_desc_s> entries{E("#X/5", 0, 4096, 512), E("#X/3", 512, 0, 1048576)};
  const auto records = SL::parseReferenceFile(SL::referenceText("Y", entries));
  EXPECT_EQ(show(records), "[Y|3|0|1048576][Y|5|4096|512]");
}

// One body for parseReferenceFile, with the expected records in the form show() gives.
struct ParseCase {
  const char* label;
  std::string body;
  std::string expected;
};

// This reader is lenient: it drops a line it cannot read and goes on with the next.
// 18446744073709551615 is the largest 64-bit value and must pass; one more must drop the line
// instead of wrapping to 0. Only lines closed by a line feed count, so a body cut short loses its
// last piece without notice.
TEST(StoreLayoutReferences, ParseTable) {
  const ParseCase cases[] = {
      {"example lines, sorted by objectOffset",
       "weekly_1:3:65536:4096\nweekly_1:3:0:65536\n",
       "[weekly_1|3|0|65536][weekly_1|3|65536|4096]"},
      {"whole object", "Y:3:0:1048576\n", "[Y|3|0|1048576]"},
      {"equal offsets keep their order", "A:9:0:1\nB:8:0:2\n", "[A|9|0|1][B|8|0|2]"},
      {"deletion marker body yields nothing", "X_DELETED", ""},
      {"empty body", "", ""},
      {"text after the last line feed is ignored", "Y:3:0:10\nY:4:0:20", "[Y|3|0|10]"},
      {"largest numbers", "Y:1:18446744073709551615:18446744073709551615\n",
       "[Y|1|18446744073709551615|18446744073709551615]"},
      {"malformed lines are skipped",
       "garbage\n"
       "Y:3:0\n"                          // three fields
       "Y:3:x:10\n"                       // not a number
       "Y:3:0:18446744073709551616\n"     // overflow
       "Y:3:-1:10\n"                      // sign
       "Y:3:0:10:5\n"                     // length field is "10:5"
       "Y::0:10\n"                        // no block name
       "\n"
       "Y:7:5:10\n",
       "[Y|7|5|10]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(show(SL::parseReferenceFile(c.body)), c.expected);
  }
}

}  // namespace

namespace {

// The reader deletion trusts: anything but well-formed lines is unreadable,
// since counting it as "no references" would delete data in use.
TEST(StoreLayoutReferences, StrictReaderRefusesWhatNoWriterWrites) {
  // In contrast to parseReferenceFile, one bad line spoils the whole body here.
  // "Y:3:0:10\ngarbage\nY:4:0:20\n" would give the lenient reader two records; this one returns
  // false and none. Accepted bodies come back sorted by object offset in the same way.
  const struct {
    const char* label;
    std::string body;
    bool readable;
    std::string expected;
  } cases[] = {
      {"lines, sorted by objectOffset", "Y:3:65536:4096\nY:3:0:65536\n", true,
       "[Y|3|0|65536][Y|3|65536|4096]"},
      {"what referenceText writes", SL::referenceText("Y", {E("#X/10", 0, 0, 5), E("#X/2", 5, 1, 6)}),
       true, "[Y|10|0|5][Y|2|1|6]"},
      {"empty body", "", false, ""},
      {"the deletion marker's body", "X_DELETED", false, ""},
      {"text after the last line feed", "Y:3:0:10\nY:4:0:20", false, ""},
      {"one malformed line among good ones", "Y:3:0:10\ngarbage\nY:4:0:20\n", false, ""},
      {"an empty line", "Y:3:0:10\n\n", false, ""},
      {"no referrer", ":3:0:10\n", false, ""},
      {"no block name", "Y::0:10\n", false, ""},
      {"random bytes with line feeds", std::string("\x8f\x01:\x7f\n\xff::\n"), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The leftover record shows that the output is replaced on success and emptied on refusal, so
    // a caller cannot mistake old records for the result.
    std::vector<SL::ReferenceRecord> records{SL::ReferenceRecord{"old", "0", 0, 1}};
    EXPECT_EQ(SL::readReferenceObject(c.body, records), c.readable);
    EXPECT_EQ(show(records), c.expected);
  }
}

// Whatever order a listing gives, the block map and the property object go
// after everything else of the image, and the deletion marker last of all.
TEST(StoreLayoutDeletion, BlockMapPropertyObjectAndMarkerGoLast) {
  // The listing starts with the names that must go last, so an unsorted result cannot pass by
  // luck.
  std::vector<std::string> names{"X/REFERENCES/X_DELETED", "X/IMAGE_PROPERTIES",
                                 "X/BLOCK_MAP_FILE",       "X/REFERENCES/Y",
                                 "X/metadata/IMAGE_PROPERTIES", "X/metadata/BLOCK_MAP_FILE",
                                 "X/metadata/0",           "X/10",
                                 "X/2",                    "X/left-over"};
  // deletionRank gives only a class for each name. The stable sort keeps the listing's order
  // within a class, which is why X/10 stays before X/2.
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return SL::deletionRank("X", a) < SL::deletionRank("X", b);
  });
  // The same order holds inside the metadata sub-image: its data object, then its block map, then
  // its property object, all before X's references. Since the marker outlives the property object,
  // a deletion that stops halfway cannot make a marked image show up in an image listing again.
  EXPECT_EQ(names, (std::vector<std::string>{"X/10", "X/2", "X/left-over", "X/metadata/0",
                                             "X/metadata/BLOCK_MAP_FILE",
                                             "X/metadata/IMAGE_PROPERTIES", "X/REFERENCES/Y",
                                             "X/BLOCK_MAP_FILE", "X/IMAGE_PROPERTIES",
                                             "X/REFERENCES/X_DELETED"}));
  // Another image's marker name under X is an ordinary reference object.
  EXPECT_EQ(SL::deletionRank("X", "X/REFERENCES/Y_DELETED"),
            SL::deletionRank("X", "X/REFERENCES/Y"));
}

// add() takes names one by one, and c's marker arrives after its property object, so a name
// already counted must still be able to drop out. Neither a name without a slash nor one with
// nothing before it makes an image.
TEST(StoreLayoutListing, AnImageIsItsPropertyObjectWithoutAMarker) {
  SL::ImageCensus census;
  for (const char* name :
       {"a/0", "a/IMAGE_PROPERTIES", "a/IMAGE_PROPERTIES",  // listed twice (two pages)
        "b/0", "b/BLOCK_MAP_FILE",                           // no property object
        "c/IMAGE_PROPERTIES", "c/REFERENCES/c_DELETED",      // deleted, waiting
        "d/metadata/IMAGE_PROPERTIES",                       // only a metadata sub-image
        "e/IMAGE_PROPERTIES", "e/REFERENCES/f_DELETED",      // f's marker name, not e's
        "notes.txt", "/IMAGE_PROPERTIES", "A/IMAGE_PROPERTIES"})
    census.add(name);
  // The result is in byte order, which puts "A" before "a", and the doubled a appears once.
  EXPECT_EQ(census.images(), (std::vector<std::string>{"A", "a", "e"}));
}

}  // namespace
