// BlockMap: the block-map text and the operations on lists of entries. Pure
// functions of their arguments (safe from any thread on distinct vectors).
//
// Text form: one line per entry with a non-zero length, in list order,
// "<name>:<imageOffset>:<objectOffset>:<length>\n", numbers as unsigned
// decimal; an empty block map is the single character " ".
#ifndef NIMBULON_COMMON_BLOCKMAP_H
#define NIMBULON_COMMON_BLOCKMAP_H

#include <cstdint>
#include <string>
#include <vector>

#include "common/Export.h"
#include "common/ImageBlockDesc.h"

namespace Nimbulon::Common {

class PLUGIN_COMMON_API BlockMap {
 public:
  // The text of `blocks`.
  static std::string toText(const std::vector<image_block_desc_s>& blocks);

  // Replaces `blocks` with the entries of `text`; sets blockCounter beyond
  // every own data-object number in it (0 when none) and changed to 0.
  // Malformed text (wrong field count, a number that does not parse or
  // overflows, an empty name) returns 2060022 and leaves all three unchanged.
  static int buildBlockMap(const char* text, uint64_t length,
                           std::vector<image_block_desc_s>& blocks, int32_t& blockCounter,
                           uint32_t& changed);

  // The pieces of objects that hold [offset, offset + length), in image
  // order whatever the order of `blocks`; each piece's objectOffset is the
  // entry's objectOffset plus the distance into the entry. Stops at the first
  // byte that no entry holds, so the pieces always cover a contiguous run
  // starting at `offset`. Where entries overlap (inclusion appends without
  // cutting), the later entry in the list holds the bytes. status is set to 0 when the whole range is covered,
  // 1 when it stops short.
  static std::vector<image_block_desc_s> buildRequestList(
      uint64_t offset, uint64_t length, const std::vector<image_block_desc_s>& blocks,
      uint32_t& status);
  // The same pieces, for callers that see where the run stops from the
  // pieces themselves.
  static std::vector<image_block_desc_s> buildRequestList(
      uint64_t offset, uint64_t length, const std::vector<image_block_desc_s>& blocks) {
    uint32_t status = 0;
    return buildRequestList(offset, length, blocks, status);
  }

  // Index of the entry that ends the image (largest imageOffset + length,
  // the later entry on a tie), or -1 for an empty list.
  static int findLastBlock(const std::vector<image_block_desc_s>& blocks);

  // Cuts [offset, offset + length) out of every entry: an entry covered in
  // part keeps its uncovered parts, with objectOffset adjusted. changed is
  // set to 1 when anything was cut.
  static void eraseFromBlockMap(std::vector<image_block_desc_s>& blocks, uint64_t offset,
                                uint64_t length, uint32_t& changed);
};

}  // namespace Nimbulon::Common

#endif
