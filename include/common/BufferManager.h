// BufferManager: an image's read cache. One cache belongs to one image handle
// and is used by one thread at a time (the write buffers are WritePool's).
//
// One buffer that covers a run of the image starting at some offset;
// readCached serves what it holds, initializeBuffer/getBuffer refill it.
#ifndef NIMBULON_COMMON_BUFFERMANAGER_H
#define NIMBULON_COMMON_BUFFERMANAGER_H

#include <cstdint>
#include <string>
#include <vector>

#include "common/Export.h"
#include "host/sts_types.h"

namespace Quillon { namespace Plugin { namespace Common {

class PLUGIN_COMMON_API BufferManager {
 public:
  BufferManager();
  ~BufferManager();
  BufferManager(const BufferManager&) = delete;
  BufferManager& operator=(const BufferManager&) = delete;

  // Enables a cache of readSize bytes when readSize > 0 (num and bufferSize
  // unused); a zero readSize leaves the cache off and returns 0 (no cache
  // configured). Memory is taken when first needed.
  int enable(const sts_session_def_v7_t* session, uint32_t num, uint64_t bufferSize,
             uint64_t readSize);
  bool isReadEnabled() const;

  // --- read cache ---
  // Copies what the cache holds of [offset, offset + length) from its start;
  // *got says how many leading bytes. 0 when all were served, else 2060013.
  int readCached(void* buffer, uint64_t offset, uint64_t length, uint64_t* got);
  // The refill size of the cache (its configured size).
  uint64_t cacheSize() const;
  // Empties the cache and makes it cover size bytes from image offset start.
  // 0, or 2060002.
  int initializeBuffer(uint64_t size, uint64_t start);
  // Room for length bytes at position of the current refill; the bytes count
  // as held once written. nullptr when the range does not fit.
  unsigned char* getBuffer(uint64_t position, uint64_t length);
  // Gives back the last length bytes taken with getBuffer (a failed download).
  void returnBuffer(uint64_t length);

 private:
  const sts_session_def_v7_t* session_ = nullptr;
  std::vector<unsigned char> cache_;
  uint64_t cacheStart_ = 0;
  uint64_t cacheFilled_ = 0;
  uint64_t cacheSize_ = 0;
  uint64_t refillSize_ = 0;  // bytes the current refill covers (may exceed cacheSize_)
};

}}}  // namespace Quillon::Plugin::Common

#endif
