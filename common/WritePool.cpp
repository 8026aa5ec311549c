/*
 * Collects pieces of an image in a fixed number of equally sized memory buffers and hands filled
 * ones to the shared worker pool for storing. A buffer is free, filling (its index is in order_,
 * oldest first) or uploading (held by an entry in uploads_), and moves through these states in
 * that order unless it is freed directly. append() fills, startUpload() passes a buffer to a job,
 * and collectOldest() waits for the job and makes the buffer free again. The bookkeeping here
 * takes no lock, so calls on one pool must not overlap.
 */
#include "common/WritePool.h"

#include "common/Codes.h"
#include "common/SizeLimits.h"
#include "host/sts_errors.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

namespace Nimbulon::Common {

WritePool::WritePool() = default;

// Waits for the uploads still running, because their jobs write into entries this object owns.
WritePool::~WritePool() { abandon(); }

// With Keep the allocation stays in memory_, and the next append() that takes this slot uses it
// again.
void WritePool::releaseBuffer(size_t i, Memory memory) {
  if (memory == Memory::GiveBack) memory_[i].reset();
  buffers_[i] = WriteBuffer();
}

// Returns buffers_.size() for "not a filling buffer". That covers null, pointers from elsewhere,
// free buffers and those already uploading, so neither freeBuf() nor startUpload() can touch a
// buffer a job is using.
size_t WritePool::fillingIndex(const WriteBuffer* buffer) const {
  if (buffer == nullptr || buffers_.empty()) return buffers_.size();
  if (buffer < buffers_.data() || buffer >= buffers_.data() + buffers_.size())
    return buffers_.size();
  const size_t index = static_cast<size_t>(buffer - buffers_.data());
  if (std::find(order_.begin(), order_.end(), index) == order_.end()) return buffers_.size();
  return index;
}

int WritePool::enable(const sts_session_def_v7_t* session, uint32_t num, uint64_t bufferSize,
                      BufferDigest digest) {
  if (num == 0 || bufferSize == 0) return Codes::kInvalid;
  // Re-enabling must not drop bytes that were never stored.
  if (!order_.empty() || !uploads_.empty()) return Codes::kInvalid;
  if (!fitsInMemory(bufferSize)) return Codes::kNoMemory;
  try {
    // Everything is built in locals and swapped in at the end, so a failed allocation leaves the
    // old vectors whole; the handlers then zero the sizes, which turns the pool off. The buffers'
    // own memory is only allocated in append().
    std::vector<WriteBuffer> buffers(num);
    std::vector<std::unique_ptr<unsigned char[]>> memory(num);
    // An empty digests_ is how append() knows not to hash while copying.
    std::vector<Md5> digests(digest == BufferDigest::WhileFilling ? num : 0);
    std::vector<size_t> order;
    order.reserve(num);  // so append never allocates for the bookkeeping
    buffers_.swap(buffers);
    memory_.swap(memory);
    digests_.swap(digests);
    order_.swap(order);
  } catch (const std::bad_alloc&) {
    num_ = 0;
    bufferSize_ = 0;
    return Codes::kNoMemory;
  } catch (const std::length_error&) {
    num_ = 0;
    bufferSize_ = 0;
    return Codes::kNoMemory;
  }
  session_ = session;
  num_ = num;
  bufferSize_ = bufferSize;
  digest_ = digest;
  blocked_ = false;
  return 0;
}

bool WritePool::isEnabled() const { return num_ > 0 && bufferSize_ > 0; }

// --- filling ---

int WritePool::isFull() const {
  if (!isEnabled()) return 0;
  if (order_.size() + uploads_.size() < buffers_.size()) return 0;  // a free buffer takes any piece
  if (order_.empty()) return 1;  // every buffer is uploading
  const WriteBuffer& current = buffers_[order_.back()];
  // A last buffer with room left still counts as full when blocked_ is set: the refused piece did
  // not continue it and no other buffer was free.
  return (current.length >= current.capacity || blocked_) ? 1 : 0;
}

// Returning 0 does not mean that all was taken; the caller must compare *pushed with length. With
// two free buffers of 10 bytes, 25 bytes are taken up to 20, and the remaining 5 must be pushed
// again at offset + 20. After kNoMemory, *pushed likewise counts the bytes already kept.
int WritePool::append(const void* data, uint64_t offset, uint64_t length, uint64_t* pushed) {
  if (pushed == nullptr) return Codes::kInvalid;
  *pushed = 0;
  if (!isEnabled()) return Codes::kInvalid;
  if (length == 0) return 0;
  // Rejects ranges whose end would wrap around, so offset + done below cannot overflow.
  if (data == nullptr || length > kMaxU64 - offset) return Codes::kInvalid;

  const unsigned char* src = static_cast<const unsigned char*>(data);
  blocked_ = false;
  uint64_t done = 0;
  while (done < length) {
    const uint64_t at = offset + done;
    if (!order_.empty()) {
      // Only the buffer started last may grow: an older one would be stored
      // before newer buffers and so let older bytes win over newer ones.
      WriteBuffer& current = buffers_[order_.back()];
      // Only a piece that starts exactly where the buffer ends may join it; a gap or a step back
      // opens a new buffer.
      if (current.imageOffset + current.length == at && current.length < current.capacity) {
        const uint64_t n = std::min(current.capacity - current.length, length - done);
        std::memcpy(current.data + current.length, src + done, static_cast<size_t>(n));
        if (!digests_.empty()) digests_[order_.back()].update(src + done, static_cast<size_t>(n));
        current.length += n;
        done += n;
        *pushed = done;
        continue;
      }
    }
    size_t freeIndex = buffers_.size();
    for (size_t i = 0; i < buffers_.size(); ++i) {
      if (!buffers_[i].inUse) {
        freeIndex = i;
        break;
      }
    }
    if (freeIndex == buffers_.size()) {
      blocked_ = true;  // the caller stores buffers and pushes the rest again
      break;
    }
    WriteBuffer& fresh = buffers_[freeIndex];
    // A slot used before may still have its memory. If the allocation fails, the slot has not yet
    // been marked in use and stays free.
    if (!memory_[freeIndex]) {
      try {
        // Not zeroed: every byte is written before it is read.
        memory_[freeIndex].reset(new unsigned char[static_cast<size_t>(bufferSize_)]);
      } catch (const std::bad_alloc&) {
        return Codes::kNoMemory;
      }
    }
    fresh.data = memory_[freeIndex].get();
    fresh.capacity = bufferSize_;
    fresh.length = 0;
    fresh.imageOffset = at;
    fresh.inUse = true;
    if (!digests_.empty()) digests_[freeIndex].reset();
    // Nothing has been copied yet: the next round finds this buffer last in order_, empty and
    // starting at the wanted offset, and fills it.
    order_.push_back(freeIndex);  // capacity reserved at enable
  }
  return 0;
}

// Lists the filling buffers, oldest first, without those uploading. The pointers lead into
// buffers_ and do not outlast a successful enable().
std::vector<WriteBuffer*> WritePool::getBufList() {
  std::vector<WriteBuffer*> list;
  list.reserve(order_.size());
  for (size_t i : order_) list.push_back(&buffers_[i]);
  return list;
}

// Unlike fillingIndex(), this accepts a buffer that is already uploading.
std::string WritePool::bufferMd5(const WriteBuffer* buffer) const {
  if (buffer == nullptr || buffers_.empty()) return std::string();
  if (buffer < buffers_.data() || buffer >= buffers_.data() + buffers_.size()) return std::string();
  const size_t index = static_cast<size_t>(buffer - buffers_.data());
  const WriteBuffer& b = buffers_[index];
  if (!b.inUse) return std::string();
  if (digest_ == BufferDigest::OnRequest) return Md5::of(b.data, static_cast<size_t>(b.length));
  if (index >= digests_.size()) return std::string();
  return digests_[index].hex();
}

void WritePool::freeBuf(WriteBuffer* buffer) {
  const size_t index = fillingIndex(buffer);
  if (index == buffers_.size()) return;
  order_.erase(std::find(order_.begin(), order_.end(), index));
  releaseBuffer(index, Memory::Keep);
  blocked_ = false;
}

void WritePool::freeBufs() {
  for (size_t i : order_) releaseBuffer(i, Memory::Keep);
  order_.clear();
  blocked_ = false;
  // Nothing is taken now: the memory of every buffer goes back.
  if (uploads_.empty()) {
    for (auto& m : memory_) m.reset();
  }
}

// --- uploads in the background ---

int WritePool::startUpload(WriteBuffer* buffer, int64_t tag, Upload upload) {
  // On failure the buffer remains in order_, so the caller can still store it another way.
  const size_t index = fillingIndex(buffer);
  if (index == buffers_.size() || !upload) return Codes::kInvalid;
  std::unique_ptr<Running> running;
  try {
    running.reset(new Running());
    running->index = index;
    running->tag = tag;
    uploads_.push_back(nullptr);  // room first, so that a queued job is always kept
  } catch (const std::exception&) {
    return Codes::kSystem;
  }
  // The entry lives on the heap, so this pointer stays valid when its owner moves into uploads_.
  // collectOldest() destroys the entry only after waiting for the job.
  Running* slot = running.get();
  slot->job = WorkerPool::shared().submit([slot, job = std::move(upload)]() mutable {
    int result;
    try {
      result = job();
    } catch (...) {
      result = Codes::kSystem;
    }
    // What the job holds (a lease on its server, say) goes before the end
    // is announced.
    try {
      job = nullptr;
    } catch (...) {
    }
    // Written before the pool announces the job's end, so whoever has waited for the job reads it
    // without a lock.
    slot->result = result;
  });
  if (!slot->job.valid()) {
    uploads_.pop_back();
    return Codes::kSystem;
  }
  uploads_.back() = std::move(running);
  order_.erase(std::find(order_.begin(), order_.end(), index));
  blocked_ = false;
  return 0;
}

// Looks at the front only: a later upload that ends first is not reported until the older ones are
// collected.
bool WritePool::oldestUploadEnded() const {
  return !uploads_.empty() && uploads_.front()->job.ended();
}

bool WritePool::collectOldest(FinishedUpload* finished) {
  if (uploads_.empty()) return false;
  std::unique_ptr<Running> running = std::move(uploads_.front());
  uploads_.pop_front();
  // If no worker has taken the job yet, wait() runs the upload on this thread.
  running->job.wait();
  const WriteBuffer& buffer = buffers_[running->index];
  // These values must be copied before releaseBuffer() resets the buffer.
  if (finished != nullptr) {
    finished->result = running->result;
    finished->imageOffset = buffer.imageOffset;
    finished->length = buffer.length;
    finished->tag = running->tag;
  }
  releaseBuffer(running->index, Memory::Keep);
  blocked_ = false;
  return true;
}

// Results of the uploads are dropped. Once none is left, freeBufs() also gives back all buffer
// memory.
void WritePool::abandon() {
  while (collectOldest(nullptr)) {
  }
  freeBufs();
}

}  // namespace Nimbulon::Common
