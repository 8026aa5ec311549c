// Limits of sizes and offsets that the buffers and the block map check
// against: the largest image offset, and whether a size can be held in this
// process's memory at all (size_t is narrower than uint64_t on 32-bit hosts).
#ifndef NIMBULON_COMMON_SIZELIMITS_H
#define NIMBULON_COMMON_SIZELIMITS_H

#include <cstddef>
#include <cstdint>
#include <limits>

namespace Nimbulon::Common {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

inline bool fitsInMemory(uint64_t size) {
  return size <= static_cast<uint64_t>(std::numeric_limits<size_t>::max());
}

}  // namespace Nimbulon::Common

#endif
