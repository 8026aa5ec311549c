/*
 * Builds and reads the store's object names and reference text by string work alone, without
 * touching the store. referenceText turns block entries into lines; parseReferenceFile and
 * readReferenceObject turn lines back into records with one shared line parser, the first skipping
 * bad lines, the second refusing the whole body. deletionRank sorts an image's objects for
 * removal, and ImageCensus gathers listed names and then reports the live images.
 */
#include "layout/StoreLayout.h"

#include <algorithm>
#include <limits>

namespace Nimbulon {
namespace StoreLayout {

namespace {

constexpr size_t kMaxImageNameLength = 1023;

// Unsigned decimal digits only, within uint64.
bool parseU64(const std::string& text, size_t from, size_t to, uint64_t& out) {
  // An empty field, as in "A:3::100", is malformed and does not count as zero.
  if (from >= to) return false;
  uint64_t v = 0;
  for (size_t i = from; i < to; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before the multiplication, so v cannot wrap. With v = 1844674407370955161 a last
    // digit 5 passes and gives the largest uint64, while a 6 is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
    v = v * 10 + digit;
  }
  out = v;
  return true;
}

}  // namespace

std::string objectName(const std::string& image, const std::string& leaf) {
  return image + "/" + leaf;
}

std::string dataObjectLeaf(int32_t number) { return std::to_string(number); }

std::string propertyObjectName(const std::string& image) {
  return objectName(image, kImageProperties);
}

std::string blockMapObjectName(const std::string& image) {
  return objectName(image, kBlockMapFile);
}

std::string referencesPrefix(const std::string& image) { return objectName(image, kReferences); }

std::string referenceObjectName(const std::string& image, const std::string& referrer) {
  return objectName(referencesPrefix(image), referrer);
}

std::string deletionMarkerLeaf(const std::string& image) { return image + kDeletedSuffix; }

// The marker is named like a reference object whose referrer is B_DELETED, so a listing under
// B/REFERENCES shows it among the real references.
std::string deletionMarkerName(const std::string& image) {
  return referenceObjectName(image, deletionMarkerLeaf(image));
}

std::string metadataImageName(const std::string& image) {
  std::string name = objectName(image, kMetadata);
  // The cut can shorten the suffix: a 1020-byte image name plus "/metadata" makes 1029 bytes, of
  // which 1023 stay, ending in "/me".
  if (name.size() > kMaxImageNameLength) name.resize(kMaxImageNameLength);
  return name;
}

bool isValidBaseName(const std::string& name) {
  // The first "/" ends the image part when a name is split, so a base name holding one would be
  // read as a shorter image name.
  return !name.empty() && name.find('/') == std::string::npos;
}

bool isReferenceName(const std::string& blockName) {
  return !blockName.empty() && blockName[0] == '#';
}

bool splitReferenceName(const std::string& blockName, std::string& image, std::string& leaf) {
  if (!isReferenceName(blockName)) return false;
  const size_t slash = blockName.find('/', 1);
  // Refuses a missing slash, an empty image ("#/3") and an empty leaf ("#D/"). Only the first
  // slash splits: "#D/metadata/3" gives D and "metadata/3".
  if (slash == std::string::npos || slash == 1 || slash + 1 == blockName.size()) return false;
  image = blockName.substr(1, slash - 1);
  leaf = blockName.substr(slash + 1);
  return true;
}

std::string referenceBlockName(const std::string& image, const std::string& leaf) {
  return "#" + image + "/" + leaf;
}

// entries is taken by value, so the sort leaves the caller's order alone.
std::string referenceText(const std::string& referrer, std::vector<image_block_desc_s> entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const image_block_desc_s& a, const image_block_desc_s& b) {
                     return a.name < b.name;  // std::string compares bytes as char_traits<char>
                   });
  std::string text;
  for (const auto& e : entries) {
    if (e.length == 0) continue;
    std::string image, leaf;
    // A name that is not "#image/leaf" points into no other image's objects.
    if (!splitReferenceName(e.name, image, leaf)) continue;
    // For referrer A, the entry "#D/3" with offset 4096 and length 100 becomes "A:3:4096:100". D
    // is not written, so the text alone does not tell whose leaf it is.
    text += referrer;
    text += ':';
    text += leaf;
    text += ':';
    text += std::to_string(e.objectOffset);
    text += ':';
    text += std::to_string(e.length);
    text += '\n';
  }
  return text;
}

namespace {

// One line body[pos, eol) as "referrer:leaf:offset:length"; false when it is
// not of that form.
bool parseReferenceLine(const std::string& body, size_t pos, size_t eol, ReferenceRecord& r) {
  // npos is the largest size_t, so a missing colon fails the "< eol" test just as a colon on a
  // later line does.
  const size_t c1 = body.find(':', pos);
  const size_t c2 = c1 < eol ? body.find(':', c1 + 1) : std::string::npos;
  const size_t c3 = c2 < eol ? body.find(':', c2 + 1) : std::string::npos;
  // The leaf must not be empty, but an empty referrer passes; readReferenceObject tests for that
  // itself. A fifth field fails because parseU64 accepts no colon.
  if (!(c3 < eol && c2 > c1 + 1 && parseU64(body, c2 + 1, c3, r.objectOffset) &&
        parseU64(body, c3 + 1, eol, r.length)))
    return false;
  r.referrer = body.substr(pos, c1 - pos);
  r.blockName = body.substr(c1 + 1, c2 - c1 - 1);
  return true;
}

void sortByObjectOffset(std::vector<ReferenceRecord>& records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const ReferenceRecord& a, const ReferenceRecord& b) {
                     return a.objectOffset < b.objectOffset;
                   });
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::vector<ReferenceRecord> parseReferenceFile(const std::string& body) {
  std::vector<ReferenceRecord> records;
  size_t pos = 0;
  for (;;) {
    const size_t eol = body.find('\n', pos);
    if (eol == std::string::npos) break;  // an unfinished last line is not a record
    ReferenceRecord r;
    if (parseReferenceLine(body, pos, eol, r)) records.push_back(std::move(r));
    pos = eol + 1;
  }
  sortByObjectOffset(records);
  return records;
}

bool readReferenceObject(const std::string& body, std::vector<ReferenceRecord>& records) {
  records.clear();
  // The last byte being a line feed also means that each find in the loop below succeeds, so eol
  // is never npos.
  if (body.empty() || body.back() != '\n') return false;
  size_t pos = 0;
  while (pos < body.size()) {
    const size_t eol = body.find('\n', pos);
    ReferenceRecord r;
    if (!parseReferenceLine(body, pos, eol, r) || r.referrer.empty()) {
      // Drops the records read so far, so a false return never leaves a partial list.
      records.clear();
      return false;
    }
    records.push_back(std::move(r));
    pos = eol + 1;
  }
  sortByObjectOffset(records);
  return true;
}

// Rank 0 covers data objects and also names outside the image. For image B, B/3 gives 0,
// B/metadata/3 gives 1 and B/REFERENCES/A gives 4.
int deletionRank(const std::string& image, const std::string& objectName) {
  const std::string own = image + "/";
  if (!startsWith(objectName, own)) return 0;
  const std::string leaf = objectName.substr(own.size());
  const std::string metadata = std::string(kMetadata) + "/";
  if (startsWith(leaf, metadata)) {
    const std::string subLeaf = leaf.substr(metadata.size());
    if (subLeaf == kBlockMapFile) return 2;
    if (subLeaf == kImageProperties) return 3;
    return 1;
  }
  // Must come before the general REFERENCES test, which the marker also matches and which would
  // rank it 4, ahead of the property object.
  if (leaf == std::string(kReferences) + "/" + deletionMarkerLeaf(image)) return 7;
  if (startsWith(leaf, std::string(kReferences) + "/")) return 4;
  if (leaf == kBlockMapFile) return 5;
  if (leaf == kImageProperties) return 6;
  return 0;
}

void ImageCensus::add(const std::string& objectName) {
  const size_t slash = objectName.find('/');
  if (slash == std::string::npos || slash == 0) return;
  const std::string image = objectName.substr(0, slash);
  const std::string leaf = objectName.substr(slash + 1);
  // The whole rest of the name is compared, so "B/metadata/IMAGE_PROPERTIES" does not count for B.
  if (leaf == kImageProperties) {
    withProperties_.insert(image);
  } else if (leaf == std::string(kReferences) + "/" + deletionMarkerLeaf(image)) {
    deleted_.insert(image);
  }
}

// Call it after the last page: a marker added later still takes its image out of the result.
std::vector<std::string> ImageCensus::images() const {
  std::vector<std::string> names;
  for (const std::string& image : withProperties_)
    if (deleted_.count(image) == 0) names.push_back(image);
  return names;
}

}  // namespace StoreLayout
}  // namespace Nimbulon
