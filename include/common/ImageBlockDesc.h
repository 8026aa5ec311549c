// One block-map entry: where a piece of an image lies in the store.
#ifndef NIMBULON_COMMON_IMAGEBLOCKDESC_H
#define NIMBULON_COMMON_IMAGEBLOCKDESC_H

#include <cstdint>
#include <string>

struct image_block_desc_s {
  // A decimal data-object number of this image, or "#" + source image name +
  // "/" + object number for a range included from another image.
  std::string name;
  uint64_t imageOffset = 0;   // where the piece lies in the image
  uint64_t objectOffset = 0;  // where it begins inside its object
  uint64_t length = 0;

  bool operator==(const image_block_desc_s& o) const {
    return name == o.name && imageOffset == o.imageOffset && objectOffset == o.objectOffset &&
           length == o.length;
  }
};

#endif
