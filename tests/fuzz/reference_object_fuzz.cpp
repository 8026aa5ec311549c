// Reference-object text: both readers on any bytes, and the round trip of
// what referenceText writes through the reader that deletion trusts.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/fuzz/FuzzSupport.h"
#include "layout/StoreLayout.h"

namespace SL = Nimbulon::StoreLayout;

namespace {

bool sameRecords(const std::vector<SL::ReferenceRecord>& a, const std::vector<SL::ReferenceRecord>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].referrer != b[i].referrer || a[i].blockName != b[i].blockName ||
        a[i].objectOffset != b[i].objectOffset || a[i].length != b[i].length)
      return false;
  }
  return true;
}

bool sortedByOffset(const std::vector<SL::ReferenceRecord>& records) {
  for (size_t i = 1; i < records.size(); ++i)
    if (records[i - 1].objectOffset > records[i].objectOffset) return false;
  return true;
}

// A field as a writer could put it into a line: no ':' and no line feed.
std::string field(nimbfuzz::ByteReader& in, size_t max) {
  std::string t = in.text(max);
  for (char& c : t)
    if (c == ':' || c == '\n') c = '_';
  return t;
}

void readAnyBody(const std::string& body) {
  const std::vector<SL::ReferenceRecord> loose = SL::parseReferenceFile(body);
  FUZZ_CHECK(sortedByOffset(loose));
  for (const auto& r : loose) {
    FUZZ_CHECK(r.referrer.find_first_of(":\n") == std::string::npos);
    FUZZ_CHECK(!r.blockName.empty());
    FUZZ_CHECK(r.blockName.find_first_of(":\n") == std::string::npos);
  }
  std::vector<SL::ReferenceRecord> strict{SL::ReferenceRecord{"old", "1", 2, 3}};
  const bool readable = SL::readReferenceObject(body, strict);
  if (!readable) {
    FUZZ_CHECK(strict.empty());
    return;
  }
  // Every line was a record: the loose reader agrees line for line.
  FUZZ_CHECK(!body.empty() && body.back() == '\n');
  FUZZ_CHECK(static_cast<size_t>(std::count(body.begin(), body.end(), '\n')) == strict.size());
  FUZZ_CHECK(sameRecords(strict, loose));
  for (const auto& r : strict) FUZZ_CHECK(!r.referrer.empty());
}

void roundTrip(nimbfuzz::ByteReader& in) {
  std::string referrer = field(in, 64);
  if (referrer.empty()) referrer = "Y";
  std::vector<image_block_desc_s> entries;
  const size_t count = in.byte() % 16;
  for (size_t i = 0; i < count && !in.empty(); ++i) {
    image_block_desc_s e;
    const uint8_t shape = in.byte();
    if (shape < 200) {
      std::string image = field(in, 16);
      std::replace(image.begin(), image.end(), '/', '_');
      e.name = "#" + image + "/" + field(in, 16);  // may be "#/" or "#x/": not written
    } else {
      e.name = field(in, 16);  // an own object: not written
    }
    e.imageOffset = in.number();
    e.objectOffset = in.number();
    e.length = (shape & 1) ? 0 : in.number();
    entries.push_back(e);
  }

  // What the text must hold: the entries of other images with bytes, in name
  // order (stable), then ordered by objectOffset (stable).
  std::vector<SL::ReferenceRecord> expected;
  std::vector<image_block_desc_s> written;
  for (const auto& e : entries) {
    std::string image, leaf;
    if (e.length != 0 && SL::splitReferenceName(e.name, image, leaf)) written.push_back(e);
  }
  std::stable_sort(written.begin(), written.end(),
                   [](const image_block_desc_s& a, const image_block_desc_s& b) { return a.name < b.name; });
  for (const auto& e : written) {
    const size_t slash = e.name.find('/');
    expected.push_back(SL::ReferenceRecord{referrer, e.name.substr(slash + 1), e.objectOffset, e.length});
  }
  std::stable_sort(expected.begin(), expected.end(),
                   [](const SL::ReferenceRecord& a, const SL::ReferenceRecord& b) {
                     return a.objectOffset < b.objectOffset;
                   });

  const std::string text = SL::referenceText(referrer, entries);
  std::vector<SL::ReferenceRecord> records;
  const bool readable = SL::readReferenceObject(text, records);
  FUZZ_CHECK(readable == !expected.empty());
  FUZZ_CHECK(sameRecords(records, expected));
  FUZZ_CHECK(sameRecords(SL::parseReferenceFile(text), expected));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  readAnyBody(std::string(reinterpret_cast<const char*>(data), size));
  nimbfuzz::ByteReader in(data, size);
  roundTrip(in);
  return 0;
}
