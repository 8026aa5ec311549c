// The image engine's working functions behind the image entry points:
// creating and opening images, describing them to the host and writing the
// reference objects of an image that includes other images' data.
//
// Threads: each call works on the handles it is given and on cloud operation
// objects of its own; nothing here is shared between calls. One image handle
// is used by one host thread at a time.
#ifndef NIMBULON_ENGINE_IMAGEOPERATIONS_H
#define NIMBULON_ENGINE_IMAGEOPERATIONS_H

#include <cstdint>
#include <memory>
#include <vector>

#include "common/ImageBlockDesc.h"
#include "common/ImageDefinition.h"
#include "host/stspi.h"
#include "engine/ImageHandle.h"
#include "records/LsuHandle.h"
#include "transport/MetadataCodec.h"

namespace Nimbulon {

// Image status values kept in the property object.
constexpr uint32_t kImageStatusCreating = 33;
constexpr uint32_t kImageStatusComplete = 4;   // closed with flag 1
constexpr uint32_t kImageStatusClosed = 32;    // closed with any other flag

// The properties of an image with the given size and status: the host's
// definition fields, stsImageVersion 1 and version 11.
ImageProperties imagePropertiesFor(const Nimbulon::Common::ImageDefinition& definition,
                                   uint64_t sizeBytes, uint32_t status);
// The mask of the ten fields that imagePropertiesFor fills (not `all`).
ImagePropertiesMask definitionFieldsMask();

// Creates the image in the storage unit's container: the container must carry
// the tag and the image must not exist yet; stores the property object with
// status 33 and returns a handle with its write pool enabled. The handle
// takes the definition over. 0, 2060006 when the image exists, or the code of
// the failed step (then *out is null).
int create_image(const LsuHandle* lsu,
                 std::unique_ptr<Nimbulon::Common::ImageDefinition> definition,
                 uint32_t flags, std::unique_ptr<ImageHandle>* out);

// Opens a stored image (its block map must exist). mode 1 enables the read
// cache when one is configured; mode 2 enables the write pool while the
// block map is empty (an image with blocks takes every write as an object of
// its own). 0 or the code of the failed step (then *out is null).
int open_image(const LsuHandle* lsu,
               std::unique_ptr<Nimbulon::Common::ImageDefinition> definition,
               uint32_t mode, std::unique_ptr<ImageHandle>* out);

// Fills the host's information record from the image's property object. The
// record is zeroed completely first; on failure it is left untouched. An
// image carrying its deletion marker gives 2060013, as open_image does.
int get_image_prop_byname_v7(const LsuHandle* lsu,
                             const Nimbulon::Common::ImageDefinition& definition,
                             sts_image_info_v7_t* info);
int get_image_prop_byname_v10(const LsuHandle* lsu,
                              const Nimbulon::Common::ImageDefinition& definition,
                              sts_image_info_v10_t* info);

// Writes one reference object under every source image that `references`
// ("#" entries of the destination's block map) point into, named after the
// destination. Every group is tried; the result is 0 only when every upload
// succeeded, otherwise the code of the first failure, since a source without
// its reference object would let its deletion remove data still in use.
int writeReferenceObjects(ImageHandle* destination, std::vector<image_block_desc_s> references);

}  // namespace Nimbulon

#endif
