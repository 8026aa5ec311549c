// How the plug-in's data lies in the store: object names of an image, the
// reference-object text and the deletion marker. The one home of these rules;
// pure functions.
//
//   B/IMAGE_PROPERTIES        property object (body "Unused content")
//   B/BLOCK_MAP_FILE          block-map text
//   B/<n>                     data object n
//   B/REFERENCES/A            lines "A:<leaf>:<objectOffset>:<length>\n"
//   B/REFERENCES/B_DELETED    deletion marker, body "B_DELETED"
#ifndef NIMBULON_LAYOUT_STORELAYOUT_H
#define NIMBULON_LAYOUT_STORELAYOUT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/ImageBlockDesc.h"

namespace Nimbulon {
namespace StoreLayout {

constexpr const char* kImageProperties = "IMAGE_PROPERTIES";
constexpr const char* kBlockMapFile = "BLOCK_MAP_FILE";
constexpr const char* kReferences = "REFERENCES";
constexpr const char* kDeletedSuffix = "_DELETED";
constexpr const char* kMetadata = "metadata";
constexpr const char* kPropertyBody = "Unused content";  // 14 bytes
constexpr size_t kListingPageSize = 10000;
constexpr size_t kMaxReferences = 250;  // this many or more: too heavily referenced

std::string objectName(const std::string& image, const std::string& leaf);  // image/leaf
std::string dataObjectLeaf(int32_t number);  // decimal, classic locale
std::string propertyObjectName(const std::string& image);
std::string blockMapObjectName(const std::string& image);
std::string referencesPrefix(const std::string& image);  // image/REFERENCES
std::string referenceObjectName(const std::string& image, const std::string& referrer);
std::string deletionMarkerLeaf(const std::string& image);  // image_DELETED
std::string metadataImageName(const std::string& image);   // image/metadata, cut to 1023

// A base name the host may use: not empty and without "/".
bool isValidBaseName(const std::string& name);

// "#" names: an included range of another image's data object.
bool isReferenceName(const std::string& blockName);
// "#D/leaf" -> D, leaf. False when the name is not of that form.
bool splitReferenceName(const std::string& blockName, std::string& image, std::string& leaf);
std::string referenceBlockName(const std::string& image, const std::string& leaf);

struct ReferenceRecord {
  std::string referrer;
  std::string blockName;
  uint64_t objectOffset = 0;
  uint64_t length = 0;
};

// The text of one reference object: one line per entry, sorted by entry name
// (byte-wise, stable), for entries of non-zero length.
std::string referenceText(const std::string& referrer,
                          std::vector<image_block_desc_s> entries);
// Records of every complete line, sorted by objectOffset; text after the last
// line feed and malformed lines are ignored.
std::vector<ReferenceRecord> parseReferenceFile(const std::string& body);

}  // namespace StoreLayout
}  // namespace Nimbulon

#endif
