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

int BufferManager::enable(const sts_session_def_v7_t* session, uint32_t /*num*/,
                          uint64_t /*bufferSize*/, uint64_t readSize) {
  session_ = session;
  std::vector<unsigned char>().swap(cache_);
  cacheStart_ = 0;
  cacheFilled_ = 0;
  refillSize_ = 0;
  cacheSize_ = readSize;  // 0: no cache configured
  return 0;
}

bool BufferManager::isReadEnabled() const { return cacheSize_ > 0; }

// --- read cache ---

int BufferManager::readCached(void* buffer, uint64_t offset, uint64_t length, uint64_t* got) {
  if (got == nullptr) return Codes::kInvalid;
  *got = 0;
  if (length == 0) return 0;
  if (buffer == nullptr) return Codes::kInvalid;
  if (cacheFilled_ == 0) return Codes::kNotFound;
  if (offset < cacheStart_ || offset - cacheStart_ >= cacheFilled_) return Codes::kNotFound;
  const uint64_t from = offset - cacheStart_;
  const uint64_t n = std::min(cacheFilled_ - from, length);
  std::memcpy(buffer, cache_.data() + from, static_cast<size_t>(n));
  *got = n;
  return n == length ? 0 : Codes::kNotFound;
}

uint64_t BufferManager::cacheSize() const { return cacheSize_; }

int BufferManager::initializeBuffer(uint64_t size, uint64_t start) {
  if (!isReadEnabled()) return Codes::kInvalid;
  cacheStart_ = start;
  cacheFilled_ = 0;
  refillSize_ = 0;
  // The refill cannot reach past the last image offset.
  size = std::min(size, kMaxU64 - start);
  if (!fitsInMemory(size)) return Codes::kNoMemory;
  try {
    // A one-off large refill (a host read bigger than the cache) is not kept
    // beyond the next refill.
    const uint64_t keep = std::max(size, cacheSize_);
    if (cache_.size() > keep) std::vector<unsigned char>().swap(cache_);
    if (cache_.size() < size) cache_.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    std::vector<unsigned char>().swap(cache_);
    return Codes::kNoMemory;
  } catch (const std::length_error&) {
    std::vector<unsigned char>().swap(cache_);
    return Codes::kNoMemory;
  }
  refillSize_ = size;
  return 0;
}

unsigned char* BufferManager::getBuffer(uint64_t position, uint64_t length) {
  // Downloads fill the refill front to back; a hole would let readCached serve
  // bytes that were never written.
  if (position > cacheFilled_ || position > refillSize_ || length > refillSize_ - position) {
    return nullptr;
  }
  cacheFilled_ = position + length;
  return cache_.data() + position;
}

void BufferManager::returnBuffer(uint64_t length) {
  cacheFilled_ -= std::min(length, cacheFilled_);
}

}}}  // namespace Quillon::Plugin::Common
