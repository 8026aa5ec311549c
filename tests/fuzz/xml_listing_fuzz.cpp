// The store's XML listings: any bytes through parseBuffer and the three name
// lists, and listings built from chosen names that must read back as exactly
// those names. The object names also go through the image census.
//
// Input: a document; or 0x01 followed by the bytes that make the names of a
// generated account and container listing.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/fuzz/FuzzSupport.h"
#include "cloud/NimbXmlParser.h"
#include "common/Xml.h"
#include "layout/StoreLayout.h"

using Nimbulon::NimbXmlParser;
using Names = std::vector<std::string>;
namespace SL = Nimbulon::StoreLayout;

namespace {

constexpr int kSoftwareError = 2060022;

void checkCensus(const Names& objects) {
  SL::ImageCensus census;
  for (const auto& name : objects) census.add(name);
  const Names images = census.images();
  FUZZ_CHECK(std::is_sorted(images.begin(), images.end()));
  FUZZ_CHECK(std::adjacent_find(images.begin(), images.end()) == images.end());
  for (const auto& image : images) {
    FUZZ_CHECK(!image.empty() && image.find('/') == std::string::npos);
    FUZZ_CHECK(std::find(objects.begin(), objects.end(), SL::propertyObjectName(image)) != objects.end());
    FUZZ_CHECK(std::find(objects.begin(), objects.end(), SL::deletionMarkerName(image)) == objects.end());
  }
}

void readAny(const uint8_t* data, size_t size) {
  NimbXmlParser parser(nullptr);
  const int rv = parser.parseBuffer(reinterpret_cast<const char*>(data), size);
  if (rv != 0) {
    FUZZ_CHECK(rv == kSoftwareError);
    FUZZ_CHECK(!parser.hasDocument());
    Names none;
    FUZZ_CHECK(parser.getObjectList(none) == kSoftwareError && none.empty());
    return;
  }
  Names containers, objects, images;
  const int rc = parser.getContainerList(containers);
  FUZZ_CHECK(rc == 0 || rc == kSoftwareError);
  const int ro = parser.getObjectList(objects);
  FUZZ_CHECK(ro == 0 || ro == kSoftwareError);
  FUZZ_CHECK(parser.getImageList(images) == 0);
  FUZZ_CHECK(std::is_sorted(images.begin(), images.end()));
  FUZZ_CHECK(std::adjacent_find(images.begin(), images.end()) == images.end());
  for (const auto& image : images) FUZZ_CHECK(image.find('/') == std::string::npos);
  if (ro == 0) checkCensus(objects);
  // The entries name the same objects, in the same order.
  std::vector<Nimbulon::ListedObject> entries;
  const int re = parser.getObjectEntries(entries);
  FUZZ_CHECK(re == ro);
  if (re == 0) {
    FUZZ_CHECK(entries.size() == objects.size());
    for (size_t i = 0; i < entries.size() && i < objects.size(); ++i)
      FUZZ_CHECK(entries[i].name == objects[i]);
  }
}

// Text that XML can carry: printable ASCII, the characters that must be
// escaped, and two- and three-byte UTF-8 characters.
std::string nameFrom(nimbfuzz::ByteReader& in) {
  static const char* const kSpecial[] = {"&", "<", ">", "\"", "'", "\xc3\xa9", "\xe2\x82\xac", "/"};
  std::string name;
  const size_t length = 1 + in.byte() % 40;
  for (size_t i = 0; i < length && !in.empty(); ++i) {
    const uint8_t b = in.byte();
    if (b >= 0x20 && b < 0x7f) {
      name.push_back(static_cast<char>(b));
    } else {
      name += kSpecial[b % 8];
    }
  }
  if (name.empty()) name = "x";
  return name;
}

std::string escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

void readGenerated(nimbfuzz::ByteReader& in) {
  Names names;
  while (!in.empty() && names.size() < 64) names.push_back(nameFrom(in));
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  std::string account = head + "<account name=\"AUTH_test\">\n";
  std::string container = head + "<container name=\"c\">";
  for (const auto& n : names) {
    account += "<container><name>" + escaped(n) + "</name><count>0</count><bytes>0</bytes></container>\n";
    container += "<object><name>" + escaped(n) +
                 "</name><hash>9dd4e461268c8034f5c8564e155c67a6</hash><bytes>1</bytes></object>";
  }
  account += "</account>";
  container += "</container>";

  NimbXmlParser a(nullptr);
  FUZZ_CHECK(a.parseBuffer(account) == 0);
  Names containers{"kept"};
  FUZZ_CHECK(a.getContainerList(containers) == 0);
  FUZZ_CHECK(containers.size() == names.size() + 1 && containers[0] == "kept");
  FUZZ_CHECK(std::equal(names.begin(), names.end(), containers.begin() + 1));

  NimbXmlParser c(nullptr);
  FUZZ_CHECK(c.parseBuffer(container) == 0);
  Names objects, images;
  FUZZ_CHECK(c.getObjectList(objects) == 0);
  FUZZ_CHECK(objects == names);
  FUZZ_CHECK(c.getImageList(images) == 0);
  Names expected;
  for (const auto& n : names) expected.push_back(n.substr(0, n.find('/')));
  std::sort(expected.begin(), expected.end());
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
  // A name that begins with "/" counts as the image "" here; the census
  // below is what decides which images exist.
  FUZZ_CHECK(images == expected);
  checkCensus(objects);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  nimbfuzz::quietLog();
  // Kept up for the whole run, so that each parser does not start and stop
  // the XML library again.
  Nimbulon::Common::Dom::instance()->initialize();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0 && data[0] == 0x01) {
    nimbfuzz::ByteReader in(data + 1, size - 1);
    readGenerated(in);
  } else {
    readAny(data, size);
  }
  return 0;
}
