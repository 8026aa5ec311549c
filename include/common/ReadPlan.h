// ReadPlan: what a read through the read cache fetches, as numbers. The cache
// keeps `ahead + 1` windows of `window` bytes; a read fetches the window it
// needs itself, and a sequential reader has up to `ahead` windows after it
// fetched in the background. With no windows ahead the one window is the
// plain cache: it stretches to take the rest of a read that outgrows it.
#ifndef NIMBULON_COMMON_READPLAN_H
#define NIMBULON_COMMON_READPLAN_H

#include <algorithm>
#include <cstdint>

#include "common/SizeLimits.h"

namespace Nimbulon::Common {

struct ReadPlan {
  uint64_t window = 0;  // READ_BUFFER_SIZE
  uint32_t ahead = 0;   // READ_BUFFER_NUM - 1

  // The bytes of the window a read fetches itself from pos, where it still
  // needs [pos, stopAt) and `served` of its bytes came from the cache. With
  // windows ahead it is one window. Without, no other window can take the
  // rest of the read, so the window covers it (at least a window's worth),
  // and a read that was partly served also looks a window beyond it, as the
  // windows ahead would. Never past imageEnd; 0 when pos is not below it.
  uint64_t ownWindow(uint64_t pos, uint64_t stopAt, uint64_t served, uint64_t imageEnd) const {
    if (pos >= imageEnd) return 0;
    const uint64_t room = imageEnd - pos;
    if (ahead > 0) return std::min(window, room);
    const uint64_t need = stopAt > pos ? stopAt - pos : 0;
    const uint64_t wanted =
        served != 0 ? need + std::min(window, kMaxU64 - need) : std::max(window, need);
    return std::min(wanted, room);
  }

  // One past the last byte windows are fetched ahead for: the image end for a
  // read that continues the previous one, else the read's own end (a random
  // reader fetches nothing it did not ask for).
  static uint64_t aheadLimit(bool sequential, uint64_t stopAt, uint64_t imageEnd) {
    return sequential ? imageEnd : stopAt;
  }

  // The bytes of a window fetched ahead from start.
  uint64_t aheadWindow(uint64_t start, uint64_t imageEnd) const {
    return start < imageEnd ? std::min(window, imageEnd - start) : 0;
  }
};

}  // namespace Nimbulon::Common

#endif
