// BufferManager: an image's write buffer pool. One pool belongs to one image
// handle and is used by one thread at a time (the read cache is ReadCache).
//
// Write pool: `num` buffers of `bufferSize` bytes. Each buffer holds one
// contiguous run of image bytes and the MD5 of that run, updated as append()
// copies the bytes in (while they are still in the cache), so the upload
// can carry a checksum of what the host wrote without a second pass. append() never loses or reorders bytes: a
// piece that does not continue the run of the buffer being filled goes to a
// free buffer; when there is none, nothing is taken and isFull() turns
// non-zero, so the caller stores the buffers first and pushes again.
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
  BufferManager();
  ~BufferManager();
  BufferManager(const BufferManager&) = delete;
  BufferManager& operator=(const BufferManager&) = delete;

  // Enables num buffers of bufferSize bytes (readSize unused). Memory is
  // taken when first needed. 0, or 2060001 for a zero size/count, or for
  // re-enabling a pool that still holds bytes.
  int enable(const sts_session_def_v7_t* session, uint32_t num, uint64_t bufferSize,
             uint64_t readSize);
  bool isWriteEnabled() const;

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

 private:
  const sts_session_def_v7_t* session_ = nullptr;
  uint32_t num_ = 0;
  uint64_t bufferSize_ = 0;
  std::vector<WriteBuffer> buffers_;
  std::vector<std::unique_ptr<unsigned char[]>> memory_;  // behind buffers_[i].data
  std::vector<Md5> digests_;   // one per buffer, of its filled bytes
  std::vector<size_t> order_;  // indices of buffers in use, in start order
  bool blocked_ = false;     // a push stopped short for want of a free buffer

  // Gives buffer i's memory back and marks it unused.
  void releaseBuffer(size_t i);
};

}}}  // namespace Quillon::Plugin::Common

#endif
