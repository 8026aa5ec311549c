// BufferManager: an image's write buffer pool or its read cache. One pool
// belongs to one image handle and is used by one thread at a time.
//
// Write pool: `num` buffers of `bufferSize` bytes. Each buffer holds one
// contiguous run of image bytes and the MD5 of that run, updated as append()
// copies the bytes in (while they are still in the cache), so the upload
// can carry a checksum of what the host wrote without a second pass. append() never loses or reorders bytes: a
// piece that does not continue the run of the buffer being filled goes to a
// free buffer; when there is none, nothing is taken and isFull() turns
// non-zero, so the caller stores the buffers first and pushes again.
//
// Read cache: one buffer that covers a run of the image starting at some
// offset; readCached serves what it holds, initializeBuffer/getBuffer refill it.
#ifndef NIMBULON_COMMON_BUFFERMANAGER_H
#define NIMBULON_COMMON_BUFFERMANAGER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/Export.h"
#include "common/Md5.h"
#include "host/sts_types.h"

namespace Quillon { namespace Plugin { namespace Common {

// One write buffer as the pool lends it out; the pool owns the memory that
// data points to.
struct WriteBuffer {
  unsigned char* data = nullptr;
  uint64_t length = 0;       // filled bytes
  uint64_t imageOffset = 0;  // image offset of data[0]
  uint64_t capacity = 0;
  bool inUse = false;
};

class PLUGIN_COMMON_API BufferManager {
 public:
  enum class Role { Write, Read };
  explicit BufferManager(Role role);
  ~BufferManager();
  BufferManager(const BufferManager&) = delete;
  BufferManager& operator=(const BufferManager&) = delete;

  // Write role: enables num buffers of bufferSize bytes (readSize unused).
  // Read role: enables a cache of readSize bytes when readSize > 0; a zero
  // readSize leaves the cache off and returns 0 (no cache configured).
  // Memory is taken when first needed. 0, or 2060001 for a zero size/count
  // of a write pool, or for re-enabling a write pool that still holds bytes.
  int enable(const sts_session_def_v7_t* session, uint32_t num, uint64_t bufferSize,
             uint64_t readSize);
  bool isWriteEnabled() const;
  bool isReadEnabled() const;

  // --- write pool ---
  // Non-zero when no more bytes can be taken without storing buffers first.
  int isFull() const;
  // Takes as many bytes as fit; *pushed says how many. 0, or 2060002 when
  // memory cannot be had.
  int append(const void* data, uint64_t offset, uint64_t length, uint64_t* pushed);
  // The buffers in use, in the order they were started.
  std::vector<WriteBuffer*> getBufList();
  // The MD5 of the buffer's filled bytes as 32 lower-case hex digits; empty
  // for a buffer not in use or when no digest can be had.
  std::string bufferMd5(const WriteBuffer* buffer) const;
  void freeBuf(WriteBuffer* buffer);
  void freeBufs();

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
  Role role_;
  const sts_session_def_v7_t* session_ = nullptr;
  uint32_t num_ = 0;
  uint64_t bufferSize_ = 0;
  std::vector<WriteBuffer> buffers_;
  std::vector<std::unique_ptr<unsigned char[]>> memory_;  // behind buffers_[i].data
  std::vector<Md5> digests_;   // one per buffer, of its filled bytes
  std::vector<size_t> order_;  // indices of buffers in use, in start order
  // read cache
  std::vector<unsigned char> cache_;
  uint64_t cacheStart_ = 0;
  uint64_t cacheFilled_ = 0;
  uint64_t cacheSize_ = 0;
  uint64_t refillSize_ = 0;  // bytes the current refill covers (may exceed cacheSize_)
  bool blocked_ = false;     // a push stopped short for want of a free buffer

  // Gives buffer i's memory back and marks it unused.
  void releaseBuffer(size_t i);
};

}}}  // namespace Quillon::Plugin::Common

#endif
