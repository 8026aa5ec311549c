// WritePool: the write buffers of one image handle, and the uploads of full
// buffers that run in the background while the host fills the next one. The
// pool's calls are made by one thread at a time (the one the image handle
// serves); each upload runs as a job of the process's WorkerPool and touches
// only the bytes of its buffer and what its job captured.
//
// `num` buffers of `bufferSize` bytes. Each buffer holds one contiguous run
// of image bytes and the MD5 of that run. By default the digest is updated as
// append() copies the bytes in (while they are still in the cache), so the
// upload can carry a checksum of what the host wrote without a second pass.
// A pool whose uploads run in the background is better served by building
// the digest where the upload runs (BufferDigest::OnRequest): the host's
// thread then only copies, and the digests of several buffers are built at
// once on several cores. append() never loses or
// reorders bytes: a piece that does not continue the run of the buffer being
// filled goes to a free buffer; when there is none, nothing is taken and
// isFull() turns non-zero, so the caller stores buffers (or waits for an
// upload) first and pushes again.
//
// A buffer handed to startUpload() leaves the filling order and stays taken
// (its memory counts) until collectOldest() has waited for its upload; uploads
// are collected in the order they were started, whatever order they end in.
// At most `num` buffers exist at any time; the memory of a buffer, once
// taken, serves the later buffers of its place until the pool holds nothing
// (freeBufs() with no upload running, abandon()). The destructor waits for every
// upload still running, so no upload outlives the pool.
#ifndef NIMBULON_COMMON_WRITEPOOL_H
#define NIMBULON_COMMON_WRITEPOOL_H

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/Export.h"
#include "common/Md5.h"
#include "common/WorkerPool.h"
#include "host/sts_types.h"

namespace Nimbulon::Common {

// One write buffer as the pool lends it out; the pool owns the memory that
// data points to.
struct WriteBuffer {
  unsigned char* data = nullptr;
  uint64_t length = 0;       // filled bytes
  uint64_t imageOffset = 0;  // image offset of data[0]
  uint64_t capacity = 0;
  bool inUse = false;
};

// What collectOldest() hands back of an upload that ended.
struct FinishedUpload {
  int result = 0;  // the job's result
  uint64_t imageOffset = 0;
  uint64_t length = 0;
  int64_t tag = 0;  // as given to startUpload
};

// Where a buffer's MD5 is built.
enum class BufferDigest {
  WhileFilling,  // by append(), as the bytes are copied in
  OnRequest,     // by bufferMd5(), or by Md5::of() where the upload runs
};

class PLUGIN_COMMON_API WritePool {
 public:
  WritePool();
  ~WritePool();
  WritePool(const WritePool&) = delete;
  WritePool& operator=(const WritePool&) = delete;

  // Enables num buffers of bufferSize bytes; memory is taken when first
  // needed. 0, or 2060001 for a zero size or count, or for re-enabling a pool
  // that still holds bytes or runs uploads; 2060002 when the bookkeeping
  // cannot be had.
  int enable(const sts_session_def_v7_t* session, uint32_t num, uint64_t bufferSize,
             BufferDigest digest = BufferDigest::WhileFilling);
  bool isEnabled() const;
  BufferDigest digestMode() const { return digest_; }
  uint32_t bufferCount() const { return num_; }

  // --- filling ---
  // Non-zero when no more bytes can be taken without storing or collecting
  // buffers first.
  int isFull() const;
  // Takes as many bytes as fit; *pushed says how many. 0, or 2060002 when
  // memory cannot be had.
  int append(const void* data, uint64_t offset, uint64_t length, uint64_t* pushed);
  // The buffers being filled (not those handed to an upload), in the order
  // they were started.
  std::vector<WriteBuffer*> getBufList();
  // The MD5 of the buffer's filled bytes as 32 lower-case hex digits; empty
  // for a buffer not in use or when no digest can be had. With
  // BufferDigest::OnRequest it is built here, over the buffer's bytes.
  std::string bufferMd5(const WriteBuffer* buffer) const;
  // Gives back a buffer being filled (not one handed to an upload). Its
  // memory stays with the pool for the next buffer started.
  void freeBuf(WriteBuffer* buffer);
  // Gives back every buffer being filled; running uploads keep theirs. When
  // no upload runs either, the memory of every buffer goes back too.
  void freeBufs();

  // --- uploads in the background ---
  // The job of one upload: runs on a worker of the WorkerPool (or on the
  // thread that collects it, when no worker has taken it yet) and returns 0
  // or a host error code. It must not throw (an exception counts as 2060017).
  using Upload = std::function<int()>;
  // Takes a buffer being filled out of the filling order and hands upload to
  // the WorkerPool; the buffer's bytes stay as they are until the upload is
  // collected. 0; 2060001 for a buffer that is not being filled; 2060017 when
  // the job cannot be queued (the buffer then stays in the filling order).
  int startUpload(WriteBuffer* buffer, int64_t tag, Upload upload);
  // Uploads started and not yet collected.
  size_t uploadsRunning() const { return uploads_.size(); }
  // Whether the oldest upload not yet collected has ended (false when none).
  bool oldestUploadEnded() const;
  // Waits for the oldest upload, gives its buffer back and returns what it
  // did. False when no upload is running.
  bool collectOldest(FinishedUpload* finished);
  // Waits for every upload and gives their buffers back, then every buffer
  // being filled: nothing of the pool stays taken.
  void abandon();

 private:
  struct Running {
    size_t index = 0;  // buffer
    int64_t tag = 0;
    int result = 0;  // written by the job before its handle reads as ended
    WorkerPool::Handle job;
  };

  const sts_session_def_v7_t* session_ = nullptr;
  uint32_t num_ = 0;
  uint64_t bufferSize_ = 0;
  BufferDigest digest_ = BufferDigest::WhileFilling;
  std::vector<WriteBuffer> buffers_;
  std::vector<std::unique_ptr<unsigned char[]>> memory_;  // behind buffers_[i].data
  std::vector<Md5> digests_;   // WhileFilling: one per buffer, of its filled bytes
  std::vector<size_t> order_;  // indices of buffers being filled, in start order
  std::deque<std::unique_ptr<Running>> uploads_;  // in start order
  bool blocked_ = false;  // a push stopped short for want of a free buffer

  // A buffer given back keeps its memory for the next one started (a fresh
  // allocation of a buffer's size would be paid again in page faults for
  // every data object), unless the pool is done with it.
  enum class Memory { Keep, GiveBack };
  // Marks buffer i unused, keeping or giving back its memory.
  void releaseBuffer(size_t i, Memory memory);
  // The index of a buffer being filled, or buffers_.size().
  size_t fillingIndex(const WriteBuffer* buffer) const;
};

}  // namespace Nimbulon::Common

#endif
