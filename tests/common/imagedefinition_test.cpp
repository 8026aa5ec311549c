// Image definitions: copies of the host's records, texts always bounded.
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/ImageDefinition.h"

namespace {

using namespace Nimbulon::Common;

// Checks that an image definition object copies a host record, hands its texts out bounded and can
// produce a record again. The helper here builds a filled v7 record; the tests pass records to a
// constructor, read or change the object through getters and setters, and compare what toV7 or
// toV10 gives back. A text field of width n holds n - 1 characters and a terminator, so 32 bytes
// give at most 31 characters. The v10 test drives the derived class through a base pointer.
sts_image_def_v7_t sampleV7() {
  sts_image_def_v7_t d;
  std::memset(&d, 0, sizeof(d));
  std::strcpy(d.basename, "client_1363780000");
  std::strcpy(d.date, "1363780000");
  std::strcpy(d.fulldate, "1363700000");
  std::strcpy(d.policy, "daily");
  d.saveas = 3;
  d.flags = 0x11;
  std::strcpy(d.format, "tar");
  return d;
}

TEST(ImageDefinition, AccessorsReadTheCopiedRecord) {
  sts_image_def_v7_t host = sampleV7();
  ImageDefinition def(host);
  std::memset(&host, 'Z', sizeof(host));  // the object keeps its own copy
  EXPECT_EQ(def.getBaseName(), "client_1363780000");
  EXPECT_EQ(def.getDate(), "1363780000");
  EXPECT_EQ(def.getFullDate(), "1363700000");
  EXPECT_EQ(def.getPolicy(), "daily");
  EXPECT_EQ(def.getSaveAs(), 3u);
  EXPECT_EQ(def.getFlags(), 0x11u);
  EXPECT_EQ(def.getFormat(), "tar");
}

TEST(ImageDefinition, UnterminatedHostTextsAreCutInsideTheirFields) {
  sts_image_def_v7_t host;
  // No byte of the record is zero, so a getter that looked for a terminator without a bound would
  // run from one field into the next.
  std::memset(&host, 'x', sizeof(host));
  ImageDefinition def(host);
  EXPECT_EQ(def.getBaseName(), std::string(1023, 'x'));
  EXPECT_EQ(def.getDate(), std::string(31, 'x'));
  EXPECT_EQ(def.getFullDate(), std::string(31, 'x'));
  EXPECT_EQ(def.getPolicy(), std::string(1023, 'x'));
  EXPECT_EQ(def.getFormat(), std::string(15, 'x'));
  sts_image_def_v7_t out = def.toV7();
  EXPECT_EQ(out.basename[1023], '\0');
  EXPECT_EQ(out.date[31], '\0');
  EXPECT_EQ(out.fulldate[31], '\0');
  EXPECT_EQ(out.policy[1023], '\0');
  EXPECT_EQ(out.format[15], '\0');
}

TEST(ImageDefinition, SettersCutToTheFieldAndClearTheRest) {
  ImageDefinition def(sampleV7());
  const struct {
    void (ImageDefinition::*set)(const std::string&);
    std::string (ImageDefinition::*get)() const;
    size_t width;
  } fields[] = {
      {&ImageDefinition::setBaseName, &ImageDefinition::getBaseName, 1024},
      {&ImageDefinition::setDate, &ImageDefinition::getDate, 32},
      {&ImageDefinition::setFullDate, &ImageDefinition::getFullDate, 32},
      {&ImageDefinition::setPolicy, &ImageDefinition::getPolicy, 1024},
      {&ImageDefinition::setFormat, &ImageDefinition::getFormat, 16},
  };
  // Twice the width forces a cut: for the 32-byte date, 64 characters go in and 31 come back. The
  // one-letter text that follows must not show a remainder of the long one.
  for (const auto& f : fields) {
    (def.*f.set)(std::string(f.width * 2, 'y'));
    EXPECT_EQ((def.*f.get)(), std::string(f.width - 1, 'y'));
    (def.*f.set)("s");
    EXPECT_EQ((def.*f.get)(), "s");
  }
  sts_image_def_v7_t out = def.toV7();
  // The last name set was "s", so index 1 is its terminator. Index 1022 held the last of the 1023
  // 'y' kept before and is zero only if the setter clears the rest of the field.
  EXPECT_EQ(out.basename[1], '\0');
  EXPECT_EQ(out.basename[1022], '\0') << "the longer old text is cleared";
  def.setSaveAs(9);
  def.setFlags(7);
  EXPECT_EQ(def.toV7().saveas, 9u);
  EXPECT_EQ(def.toV7().flags, 7u);
}

TEST(ImageDefinitionV10, RoundTripsTheWholeRecordThroughTheCommonInterface) {
  std::unique_ptr<sts_image_def_v10_t> host(new sts_image_def_v10_t);
  std::memset(host.get(), 0, sizeof(*host));
  host->hostReserved = 0x1122334455667788ULL;
  std::strcpy(host->basename, "image-v10");
  std::strcpy(host->date, "1");
  std::strcpy(host->fulldate, "2");
  std::strcpy(host->policy, "weekly");
  host->saveas = 5;
  host->flags = 6;
  std::memset(host->format, 'f', sizeof(host->format));  // unterminated
  host->filler = 42;
  // Seven times the index, cut to a byte, makes neighbours differ, so a shifted or partly copied
  // identifier fails the comparisons below.
  for (size_t i = 0; i < sizeof(host->isid.bytes); ++i) host->isid.bytes[i] = static_cast<unsigned char>(i * 7);

  std::unique_ptr<ImageDefinition> def(new ImageDefinitionV10(*host));
  EXPECT_EQ(def->getBaseName(), "image-v10");
  EXPECT_EQ(def->getPolicy(), "weekly");
  EXPECT_EQ(def->getFormat(), std::string(15, 'f'));
  def->setBaseName("renamed");

  // The cast is valid because def was created as an ImageDefinitionV10; toV10, getFiller and
  // getIsid are called through that type.
  auto* v10 = static_cast<ImageDefinitionV10*>(def.get());
  EXPECT_EQ(v10->getFiller(), 42u);
  sts_image_def_v10_t out = v10->toV10();
  EXPECT_EQ(out.hostReserved, host->hostReserved);
  EXPECT_STREQ(out.basename, "renamed");
  EXPECT_STREQ(out.date, "1");
  EXPECT_STREQ(out.fulldate, "2");
  EXPECT_EQ(out.saveas, 5u);
  EXPECT_EQ(out.flags, 6u);
  EXPECT_EQ(std::string(out.format), std::string(15, 'f'));
  EXPECT_EQ(out.filler, 42u);
  EXPECT_EQ(std::memcmp(out.isid.bytes, host->isid.bytes, sizeof(out.isid.bytes)), 0);
  EXPECT_EQ(std::memcmp(v10->getIsid().info().bytes, host->isid.bytes, sizeof(host->isid.bytes)), 0);
  EXPECT_STREQ(def->toV7().basename, "renamed");
}

}  // namespace
