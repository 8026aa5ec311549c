#include "common/ReadCache.h"

#include "common/Codes.h"
#include "common/SizeLimits.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>

namespace Quillon { namespace Plugin { namespace Common {

ReadCache::ReadCache() = default;

ReadCache::~ReadCache() { stop(); }

int ReadCache::enable(uint64_t size, uint32_t windows) {
  if (windows == 0 || windows > kMaxWindows) return Codes::kInvalid;
  stop();
  std::vector<unsigned char>().swap(cache_);
  cacheStart_ = 0;
  cacheFilled_ = 0;
  refillSize_ = 0;
  slots_.clear();
  haveLast_ = false;
  lastEnd_ = 0;
  size_ = size;  // 0: no cache configured
  windows_ = windows;
  if (readsAhead()) {
    try {
      slots_.resize(windows);  // their memory is taken when first needed
    } catch (const std::bad_alloc&) {
      size_ = 0;
      return Codes::kNoMemory;
    }
  }
  return 0;
}

bool ReadCache::isEnabled() const { return size_ > 0; }

uint64_t ReadCache::cacheSize() const { return size_; }

uint32_t ReadCache::windowCount() const { return windows_; }

bool ReadCache::readsAhead() const { return size_ > 0 && windows_ > 1; }

// --- one window ---

int ReadCache::readCached(void* buffer, uint64_t offset, uint64_t length, uint64_t* got) {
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

int ReadCache::initializeBuffer(uint64_t size, uint64_t start) {
  if (!isEnabled()) return Codes::kInvalid;
  cacheStart_ = start;
  cacheFilled_ = 0;
  refillSize_ = 0;
  // The refill cannot reach past the last image offset.
  size = std::min(size, kMaxU64 - start);
  if (!fitsInMemory(size)) return Codes::kNoMemory;
  try {
    // A one-off large refill (a host read bigger than the cache) is not kept
    // beyond the next refill.
    const uint64_t keep = std::max(size, size_);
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

unsigned char* ReadCache::getBuffer(uint64_t position, uint64_t length) {
  // Downloads fill the refill front to back; a hole would let readCached serve
  // bytes that were never written.
  if (position > cacheFilled_ || position > refillSize_ || length > refillSize_ - position) {
    return nullptr;
  }
  cacheFilled_ = position + length;
  return cache_.data() + position;
}

void ReadCache::returnBuffer(uint64_t length) {
  cacheFilled_ -= std::min(length, cacheFilled_);
}

// --- read-ahead ---

void ReadCache::stop() {
  // Only the thread that drives the cache touches the workers; a worker
  // takes mutex_ once, at its end, so none may be held here.
  for (Window& w : slots_) {
    if (w.worker.joinable()) w.worker.join();
  }
}

size_t ReadCache::freeSlot(const std::vector<bool>& keep) {
  size_t oldest = slots_.size();
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (keep[i]) continue;
    if (slots_[i].state == State::Free) return i;
    if (slots_[i].state == State::Ready &&
        (oldest == slots_.size() || slots_[i].lastUse < slots_[oldest].lastUse)) {
      oldest = i;
    }
  }
  return oldest;
}

bool ReadCache::claim(size_t i, uint64_t start, uint64_t imageEnd) {
  Window& w = slots_[i];
  // A Ready window's fetch is over: joining only collects its thread.
  if (w.worker.joinable()) w.worker.join();
  w.state = State::Free;
  if (!w.memory) {
    if (!fitsInMemory(size_)) return false;
    try {
      // Not zeroed: only bytes a fetch wrote are ever served.
      w.memory.reset(new unsigned char[static_cast<size_t>(size_)]);
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  w.start = start;
  w.length = std::min(size_, imageEnd - start);
  w.filled = 0;
  w.result = 0;
  w.lastUse = ++useClock_;
  w.state = State::Fetching;
  return true;
}

void ReadCache::runFetch(size_t i, const Fetch& fetch) {
  Window& w = slots_[i];
  uint64_t filled = 0;
  int rv;
  try {
    rv = fetch(w.start, w.length, w.memory.get(), &filled);
  } catch (const std::bad_alloc&) {
    rv = Codes::kNoMemory;
  } catch (...) {
    rv = Codes::kSystem;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    w.filled = std::min(filled, w.length);
    w.result = rv;
    w.state = State::Ready;
  }
  fetched_.notify_all();
}

void ReadCache::startAhead(size_t i, uint64_t limit, uint64_t imageEnd, const Fetch& fetch) {
  std::vector<bool> keep(slots_.size(), false);
  keep[i] = true;
  // The run of windows that already follows slot i: each holds (or will)
  // the first byte after the one before.
  uint64_t next = slots_[i].end();
  for (bool found = true; found;) {
    found = false;
    for (size_t k = 0; k < slots_.size(); ++k) {
      const Window& w = slots_[k];
      if (keep[k] || w.state == State::Free || next < w.start || next >= w.end()) continue;
      if (w.state == State::Ready && next >= w.start + w.filled) continue;  // failed there
      keep[k] = true;
      next = w.end();
      found = true;
      break;
    }
  }
  while (next < limit && next < imageEnd) {
    const size_t k = freeSlot(keep);
    if (k == slots_.size() || !claim(k, next, imageEnd)) return;
    try {
      slots_[k].worker = std::thread([this, k, fetch] { runFetch(k, fetch); });
    } catch (const std::system_error&) {
      slots_[k].state = State::Free;  // no thread to be had: the reader fetches it later
      return;
    } catch (const std::bad_alloc&) {
      slots_[k].state = State::Free;
      return;
    }
    keep[k] = true;
    next = slots_[k].end();
  }
}

int ReadCache::windowAt(uint64_t pos, uint64_t limit, uint64_t imageEnd, const Fetch& fetch,
                        size_t* index) {
  std::unique_lock<std::mutex> lock(mutex_);
  size_t i = slots_.size();
  bool fetchHere = false;
  for (;;) {
    // A window that holds pos, or will. One whose fetch failed before pos
    // is dropped: the bytes are fetched once more, so a failure is only
    // reported by the fetch that this read waited for.
    for (size_t k = 0; k < slots_.size(); ++k) {
      Window& w = slots_[k];
      if (w.state == State::Free || pos < w.start || pos >= w.end()) continue;
      if (w.state == State::Ready && pos >= w.start + w.filled) {
        if (w.worker.joinable()) w.worker.join();  // its fetch is over
        w.state = State::Free;
        continue;
      }
      i = k;
      break;
    }
    if (i != slots_.size()) break;
    i = freeSlot(std::vector<bool>(slots_.size(), false));
    if (i != slots_.size()) {
      if (!claim(i, pos, imageEnd)) return Codes::kNoMemory;
      fetchHere = true;
      break;
    }
    // Every window is being fetched ahead: wait for one.
    fetched_.wait(lock, [this] {
      for (const Window& w : slots_)
        if (w.state != State::Fetching) return true;
      return false;
    });
  }
  startAhead(i, limit, imageEnd, fetch);
  if (fetchHere) {
    lock.unlock();
    runFetch(i, fetch);
    lock.lock();
  } else {
    fetched_.wait(lock, [this, i] { return slots_[i].state == State::Ready; });
  }
  if (slots_[i].worker.joinable()) slots_[i].worker.join();
  *index = i;
  return 0;
}

int ReadCache::readAhead(unsigned char* buffer, uint64_t offset, uint64_t length,
                         uint64_t imageEnd, const Fetch& fetch, uint64_t* got) {
  if (got == nullptr) return Codes::kInvalid;
  *got = 0;
  if (length == 0) return 0;
  if (buffer == nullptr || !fetch || !readsAhead()) return Codes::kInvalid;
  length = std::min(length, kMaxU64 - offset);
  const uint64_t stopAt = offset < imageEnd ? std::min(imageEnd, offset + length) : offset;
  // Only a read that continues the previous one fetches ahead of itself;
  // any other fetches no window that starts beyond its own range.
  const bool sequential = haveLast_ && offset == lastEnd_;
  const uint64_t limit = sequential ? imageEnd : stopAt;

  uint64_t pos = offset;
  int result = 0;
  while (pos < stopAt) {
    size_t i = 0;
    const int rv = windowAt(pos, limit, imageEnd, fetch, &i);
    if (rv != 0) {
      result = rv;
      break;
    }
    // Ready and without a fetch: only this thread touches it now.
    Window& w = slots_[i];
    const uint64_t held = w.start + w.filled;
    if (pos < held) {
      const uint64_t n = std::min(held, stopAt) - pos;
      std::memcpy(buffer + (pos - offset), w.memory.get() + (pos - w.start),
                  static_cast<size_t>(n));
      pos += n;
      w.lastUse = ++useClock_;
      continue;
    }
    // The fetch this read waited for came back short of pos: it failed
    // there (or the image holds nothing more). The window is dropped, so
    // the next read of these bytes fetches them again.
    result = w.result;
    std::lock_guard<std::mutex> lock(mutex_);
    w.state = State::Free;
    break;
  }
  haveLast_ = true;
  lastEnd_ = pos;
  *got = pos - offset;
  return pos == stopAt ? 0 : result;
}

}}}  // namespace Quillon::Plugin::Common
