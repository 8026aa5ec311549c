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
#include <set>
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
std::string deletionMarkerName(const std::string& image);  // image/REFERENCES/image_DELETED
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
// The reader that deletion trusts: true only when the body is one or more
// well-formed lines, each ending in a line feed (records as above). A body
// that is empty, holds a malformed line or text after the last line feed
// cannot have been written as a reference object, and a deletion that
// counted it as "no references" would delete data that is still in use.
bool readReferenceObject(const std::string& body, std::vector<ReferenceRecord>& records);

// The order in which a deletion removes the objects of an image, so that a
// deletion broken off at any object can be run again and still finds what it
// needs: data and other objects first, then the metadata sub-image (its block
// map and property object last within it), the reference objects, the block
// map, the property object, and the deletion marker at the very end (an image
// whose property object is still there never loses its marker).
int deletionRank(const std::string& image, const std::string& objectName);

// The images that a container listing shows, page after page: a name is an
// image when its property object (name/IMAGE_PROPERTIES) is listed and its
// deletion marker is not. Other objects, a metadata sub-image's objects
// included, name no image.
class ImageCensus {
 public:
  void add(const std::string& objectName);
  // Ascending byte order, each name once.
  std::vector<std::string> images() const;

 private:
  std::set<std::string> withProperties_;
  std::set<std::string> deleted_;
};

}  // namespace StoreLayout
}  // namespace Nimbulon

#endif
