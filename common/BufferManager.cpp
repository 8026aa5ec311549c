/*
 * Copies incoming pieces into a fixed number of equal-sized buffers and updates an MD5 per buffer
 * as the bytes arrive, so a digest needs no second pass. enable must succeed before append takes
 * data; append fills buffers, getBufList lists them oldest first, and freeBuf or freeBufs gives
 * them back. buffers_, memory_ and digests_ share one index, and order_ holds the indices in use
 * in the order they were started. When no buffer is free, append stops early and sets blocked_,
 * which isFull reports until a buffer is freed or append runs again.
 */
#include "common/BufferManager.h"

#include "common/Codes.h"
#include "host/sts_errors.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace Quillon { namespace Plugin { namespace Common {

namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

bool fitsInMemory(uint64_t size) {
  return size <= static_cast<uint64_t>(std::numeric_limits<size_t>::max());
}

}  // namespace

BufferManager::BufferManager() = default;

BufferManager::~BufferManager() = default;

// Leaves order_ to the caller. The old digest state stays too, since append resets it when the
// slot is used again.
void BufferManager::releaseBuffer(size_t i) {
  memory_[i].reset();
  buffers_[i] = WriteBuffer();
}

int BufferManager::enable(const sts_session_def_v7_t* session, uint32_t num, uint64_t bufferSize,
                          uint64_t /*readSize*/) {
  if (num == 0 || bufferSize == 0) return Codes::kInvalid;
  // Re-enabling must not drop bytes that were never stored.
  if (!order_.empty()) return Codes::kInvalid;
  if (!fitsInMemory(bufferSize)) return Codes::kNoMemory;
  try {
    std::vector<WriteBuffer> buffers(num);
    std::vector<std::unique_ptr<unsigned char[]>> memory(num);
    std::vector<Md5> digests(num);
    std::vector<size_t> order;
    order.reserve(num);  // so append never allocates for the bookkeeping
    buffers_.swap(buffers);
    memory_.swap(memory);
    digests_.swap(digests);
    order_.swap(order);
  } catch (const std::bad_alloc&) {
    // A throw comes before the swaps, so the old vectors remain, but a zero num_ makes
    // isWriteEnabled false and append refuses.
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
  blocked_ = false;
  return 0;
}

bool BufferManager::isWriteEnabled() const { return num_ > 0 && bufferSize_ > 0; }

// --- write pool ---

int BufferManager::isFull() const {
  if (!isWriteEnabled()) return 0;
  if (order_.size() < buffers_.size()) return 0;  // a free buffer takes any piece
  // Every buffer is in use here and num_ is above zero, so order_ has a last entry.
  const WriteBuffer& current = buffers_[order_.back()];
  return (current.length >= current.capacity || blocked_) ? 1 : 0;
}

int BufferManager::append(const void* data, uint64_t offset, uint64_t length,
                           uint64_t* pushed) {
  if (pushed == nullptr) return Codes::kInvalid;
  *pushed = 0;
  if (!isWriteEnabled()) return Codes::kInvalid;
  if (length == 0) return 0;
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
      if (current.imageOffset + current.length == at && current.length < current.capacity) {
        // With capacity 10, length 8 and a piece of 5, this pass takes 2 bytes and a fresh buffer
        // at offset + 2 takes the other 3.
        const uint64_t n = std::min(current.capacity - current.length, length - done);
        std::memcpy(current.data + current.length, src + done, static_cast<size_t>(n));
        digests_[order_.back()].update(src + done, static_cast<size_t>(n));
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
      blocked_ = true;  // the caller stores the buffers and pushes the rest again
      break;
    }
    WriteBuffer& fresh = buffers_[freeIndex];
    try {
      // Not zeroed: every byte is written before it is read.
      memory_[freeIndex].reset(new unsigned char[static_cast<size_t>(bufferSize_)]);
    } catch (const std::bad_alloc&) {
      // Bytes copied in earlier passes stay in the pool and remain counted in *pushed.
      return Codes::kNoMemory;
    }
    fresh.data = memory_[freeIndex].get();
    fresh.capacity = bufferSize_;
    fresh.length = 0;
    fresh.imageOffset = at;
    fresh.inUse = true;
    digests_[freeIndex].reset();
    order_.push_back(freeIndex);  // capacity reserved at enable
  }
  // Also returned when the buffers ran out; *pushed below length is the only sign of it.
  return 0;
}

std::vector<WriteBuffer*> BufferManager::getBufList() {
  std::vector<WriteBuffer*> list;
  list.reserve(order_.size());
  // The pointers aim into buffers_, which only enable replaces, and enable refuses while order_
  // has entries.
  for (size_t i : order_) list.push_back(&buffers_[i]);
  return list;
}

std::string BufferManager::bufferMd5(const WriteBuffer* buffer) const {
  if (buffer == nullptr || buffers_.empty()) return std::string();
  if (buffer < buffers_.data() || buffer >= buffers_.data() + buffers_.size()) return std::string();
  const size_t index = static_cast<size_t>(buffer - buffers_.data());
  if (!buffers_[index].inUse || index >= digests_.size()) return std::string();
  return digests_[index].hex();
}

void BufferManager::freeBuf(WriteBuffer* buffer) {
  if (buffer == nullptr || buffers_.empty()) return;
  if (buffer < buffers_.data() || buffer >= buffers_.data() + buffers_.size()) return;
  const size_t index = static_cast<size_t>(buffer - buffers_.data());
  // A buffer freed before is no longer in order_, so freeing it twice does nothing.
  auto it = std::find(order_.begin(), order_.end(), index);
  if (it == order_.end()) return;
  order_.erase(it);
  releaseBuffer(index);
  blocked_ = false;
}

void BufferManager::freeBufs() {
  for (size_t i : order_) releaseBuffer(i);
  order_.clear();
  blocked_ = false;
}

}}}  // namespace Quillon::Plugin::Common
