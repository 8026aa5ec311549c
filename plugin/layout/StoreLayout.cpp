#include "layout/StoreLayout.h"

#include <algorithm>
#include <limits>

namespace Nimbulon {
namespace StoreLayout {

namespace {

constexpr size_t kMaxImageNameLength = 1023;

// Unsigned decimal digits only, within uint64.
bool parseU64(const std::string& text, size_t from, size_t to, uint64_t& out) {
  if (from >= to) return false;
  uint64_t v = 0;
  for (size_t i = from; i < to; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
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

std::string metadataImageName(const std::string& image) {
  std::string name = objectName(image, kMetadata);
  if (name.size() > kMaxImageNameLength) name.resize(kMaxImageNameLength);
  return name;
}

bool isValidBaseName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos;
}

bool isReferenceName(const std::string& blockName) {
  return !blockName.empty() && blockName[0] == '#';
}

bool splitReferenceName(const std::string& blockName, std::string& image, std::string& leaf) {
  if (!isReferenceName(blockName)) return false;
  const size_t slash = blockName.find('/', 1);
  if (slash == std::string::npos || slash == 1 || slash + 1 == blockName.size()) return false;
  image = blockName.substr(1, slash - 1);
  leaf = blockName.substr(slash + 1);
  return true;
}

std::string referenceBlockName(const std::string& image, const std::string& leaf) {
  return "#" + image + "/" + leaf;
}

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

std::vector<ReferenceRecord> parseReferenceFile(const std::string& body) {
  std::vector<ReferenceRecord> records;
  size_t pos = 0;
  for (;;) {
    const size_t eol = body.find('\n', pos);
    if (eol == std::string::npos) break;  // an unfinished last line is not a record
    const size_t c1 = body.find(':', pos);
    const size_t c2 = c1 < eol ? body.find(':', c1 + 1) : std::string::npos;
    const size_t c3 = c2 < eol ? body.find(':', c2 + 1) : std::string::npos;
    ReferenceRecord r;
    if (c3 < eol && c2 > c1 + 1 && parseU64(body, c2 + 1, c3, r.objectOffset) &&
        parseU64(body, c3 + 1, eol, r.length)) {
      r.referrer = body.substr(pos, c1 - pos);
      r.blockName = body.substr(c1 + 1, c2 - c1 - 1);
      records.push_back(std::move(r));
    }
    pos = eol + 1;
  }
  std::stable_sort(records.begin(), records.end(),
                   [](const ReferenceRecord& a, const ReferenceRecord& b) {
                     return a.objectOffset < b.objectOffset;
                   });
  return records;
}

}  // namespace StoreLayout
}  // namespace Nimbulon
