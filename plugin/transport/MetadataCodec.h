// Image properties as X-Object-Meta- headers, and the container tag that
// marks a container as this plug-in's own.
#ifndef NIMBULON_TRANSPORT_METADATACODEC_H
#define NIMBULON_TRANSPORT_METADATACODEC_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/Log.h"

namespace Nimbulon {

struct ImageProperties {
  uint64_t stsImageVersion = 0;
  uint64_t version = 0;
  uint64_t sizeBytes = 0;
  uint32_t saveAs = 0;
  uint32_t flags = 0;
  uint32_t status = 0;
  std::string pxsDate;
  std::string fullDate;
  std::string policy;
  std::string format;
  std::string containerTag;
  // The random token of the writer that created the image (hex digits).
  // Not one of the masked fields: sent whenever it is set, so every rewrite
  // of the property object by its writer keeps it; readers that do not know
  // the key ignore it.
  std::string writer;
  // A container's answer: what the store counts in it (both headers seen).
  bool containerCounted = false;
  unsigned countsSeen = 0;  // 1: bytes, 2: objects
  uint64_t containerBytes = 0;
  uint64_t containerObjects = 0;
};

// One flag per property, in field order, and `all`.
struct ImagePropertiesMask {
  uint32_t stsImageVersion = 0;
  uint32_t version = 0;
  uint32_t sizeBytes = 0;
  uint32_t saveAs = 0;
  uint32_t flags = 0;
  uint32_t status = 0;
  uint32_t pxsDate = 0;
  uint32_t fullDate = 0;
  uint32_t policy = 0;
  uint32_t format = 0;
  uint32_t containerTag = 0;
  uint32_t all = 0;
};
static_assert(sizeof(ImagePropertiesMask) == 48, "twelve 32-bit flags");

// The 32 lower-case hexadecimal digits of the container tag's name.
extern const char* const kContainerTagName;
constexpr const char* kContainerMetaPrefix = "X-Container-Meta-";
constexpr const char* kObjectMetaPrefix = "X-Object-Meta-";

// False for a value with a control byte (a NUL, a line end that would split
// the header line, an escape that a log viewer or terminal would obey); a tab
// is an ordinary blank. Such a value is neither sent nor taken from an answer.
bool isSafeHeaderValue(const std::string& value);

// The metadata key of ImageProperties::writer.
constexpr const char* kWriterKey = "writer";

// Appends the selected properties as header lines, and the writer token when
// it is set. 0, or 2060001 for a value
// that may not be sent (the lines appended so far stay).
int buildMetadataHeaders(std::vector<std::string>& lines, const ImagePropertiesMask& mask,
                         const ImageProperties& properties);
// Appends "X-Container-Meta-<tag>: 1" and logs it. 0.
int appendContainerTagHeader(std::vector<std::string>& lines,
                             const Nimbulon::Common::Log& log,
                             const sts_session_def_v7_t* session);
// libcurl header callback; userData is an ImageProperties*. Always consumes
// the whole line.
size_t parseMetadataHeader(char* line, size_t size, size_t count, void* userData);

}  // namespace Nimbulon

#endif
