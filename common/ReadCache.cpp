#include "common/ReadCache.h"

#include "common/Codes.h"
#include "common/SizeLimits.h"
#include "common/WorkerPool.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

namespace Nimbulon::Common {

ReadCache::Runner ReadCache::sharedWorkers() {
  return [](std::function<void()> job) -> ReadJob {
    ReadJob handle;
    WorkerPool::Handle queued = WorkerPool::shared().submit(std::move(job));
    if (!queued.valid()) return handle;  // not taken: the reader fetches it
    try {
      handle.wait = [queued] { queued.wait(); };
      handle.cancel = [queued] { return queued.cancel(); };
    } catch (const std::bad_alloc&) {
      // Queued but no handle to give: taken back when no worker has it yet,
      // else waited for here (a plain function needs no memory).
      handle = ReadJob();
      if (queued.cancel()) return handle;
      queued.wait();
      handle.wait = +[] {};
    }
    return handle;
  };
}

ReadCache::ReadCache(Runner runner) : runner_(std::move(runner)) {}

ReadCache::~ReadCache() { stop(); }

void ReadCache::setRunner(Runner runner) {
  stop();
  runner_ = std::move(runner);
}

void ReadCache::collect(Window& w) {
  if (!w.job.wait) return;
  const std::function<void()> wait = std::move(w.job.wait);
  w.job = ReadJob();
  wait();
}

int ReadCache::enable(uint64_t size, uint32_t windows) {
  if (windows == 0 || windows > kMaxWindows) return Codes::kInvalid;
  stop();
  slots_.clear();
  haveLast_ = false;
  lastEnd_ = 0;
  plan_.window = size;  // 0: no cache configured
  plan_.ahead = windows - 1;
  windows_ = windows;
  if (isEnabled()) {
    try {
      slots_.resize(windows);  // their memory is taken when first needed
    } catch (const std::bad_alloc&) {
      plan_.window = 0;
      return Codes::kNoMemory;
    }
  }
  return 0;
}

bool ReadCache::isEnabled() const { return plan_.window > 0; }

uint64_t ReadCache::cacheSize() const { return plan_.window; }

uint32_t ReadCache::windowCount() const { return windows_; }

uint32_t ReadCache::windowsAhead() const { return isEnabled() ? plan_.ahead : 0; }

void ReadCache::stop() {
  // Only the thread that drives the cache touches the jobs; a job takes
  // mutex_ once, at its end, so none may be held while waiting for one.
  for (Window& w : slots_) {
    if (!w.job.wait) continue;
    if (w.job.cancel && w.job.cancel()) {
      // Taken back before it began: the window was never fetched.
      w.job = ReadJob();
      std::lock_guard<std::mutex> lock(mutex_);
      w.state = State::Free;
      continue;
    }
    collect(w);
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

bool ReadCache::claim(size_t i, uint64_t start, uint64_t length) {
  Window& w = slots_[i];
  // A Ready window's fetch is over: waiting only collects its job.
  collect(w);
  w.state = State::Free;
  w.filled = 0;
  // A one-off large window (a host read bigger than the cache) is not kept
  // beyond the next fetch into the slot.
  if (w.capacity > std::max(length, plan_.window)) {
    w.memory.reset();
    w.capacity = 0;
  }
  if (w.capacity < length) {
    w.memory.reset();
    w.capacity = 0;
    if (!fitsInMemory(length)) return false;
    try {
      // Not zeroed: only bytes a fetch wrote are ever served.
      w.memory.reset(new unsigned char[static_cast<size_t>(length)]);
    } catch (const std::bad_alloc&) {
      return false;
    }
    w.capacity = length;
  }
  w.start = start;
  w.length = length;
  w.result = 0;
  w.lastUse = ++useClock_;
  w.state = State::Fetching;
  return true;
}

void ReadCache::runFetch(size_t i, const Fetch& fetch) {
  Window& w = slots_[i];
  FetchResult got;
  try {
    got = fetch(w.start, w.length, w.memory.get());
  } catch (const std::bad_alloc&) {
    got = FetchResult{Codes::kNoMemory, 0};
  } catch (...) {
    got = FetchResult{Codes::kSystem, 0};
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    w.filled = std::min(got.filled, w.length);
    w.result = got.rv;
    w.state = State::Ready;
  }
  fetched_.notify_all();
}

std::vector<size_t> ReadCache::claimAhead(size_t i, uint64_t limit, uint64_t imageEnd) {
  std::vector<size_t> claimed;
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
    if (k == slots_.size() || !claim(k, next, plan_.aheadWindow(next, imageEnd))) break;
    claimed.push_back(k);
    keep[k] = true;
    next = slots_[k].end();
  }
  return claimed;
}

void ReadCache::startAhead(const std::vector<size_t>& claimed, const Fetch& fetch) {
  for (size_t n = 0; n < claimed.size(); ++n) {
    const size_t k = claimed[n];
    ReadJob job;
    try {
      job = runner_([this, k, fetch] { runFetch(k, fetch); });
    } catch (...) {
      job = ReadJob();
    }
    if (!job.wait) {
      // Not taken: the reader fetches these windows itself when it gets there.
      std::lock_guard<std::mutex> lock(mutex_);
      for (size_t m = n; m < claimed.size(); ++m) slots_[claimed[m]].state = State::Free;
      return;
    }
    slots_[k].job = std::move(job);
  }
}

ReadCache::Found ReadCache::windowAt(uint64_t pos, uint64_t stopAt, uint64_t served,
                                     uint64_t limit, uint64_t imageEnd, const Fetch& fetch,
                                     ReadOutcome& out) {
  Found found;
  std::unique_lock<std::mutex> lock(mutex_);
  size_t i = slots_.size();
  bool fetchHere = false;
  for (;;) {
    // A window that holds pos, or will. One whose fetch failed before pos
    // is dropped: the bytes are fetched once more, so a failure is only
    // reported by a fetch that this read waited for.
    for (size_t k = 0; k < slots_.size(); ++k) {
      Window& w = slots_[k];
      if (w.state == State::Free || pos < w.start || pos >= w.end()) continue;
      if (w.state == State::Ready && pos >= w.start + w.filled) {
        collect(w);  // its fetch is over
        w.state = State::Free;
        continue;
      }
      i = k;
      break;
    }
    if (i != slots_.size()) break;
    i = freeSlot(std::vector<bool>(slots_.size(), false));
    if (i != slots_.size()) {
      const uint64_t length = plan_.ownWindow(pos, stopAt, served, imageEnd);
      if (!out.fetched) out.window = length;
      if (!claim(i, pos, length)) {
        found.rv = Codes::kNoMemory;
        return found;
      }
      fetchHere = true;
      break;
    }
    // Every window is being fetched ahead. One whose job has not begun is
    // taken back for this read, so it never waits for a queue; else it
    // waits for a fetch to end.
    bool takenBack = false;
    for (Window& w : slots_) {
      if (w.state == State::Fetching && w.job.cancel && w.job.cancel()) {
        w.job = ReadJob();
        w.state = State::Free;
        takenBack = true;
        break;
      }
    }
    if (takenBack) continue;
    fetched_.wait(lock, [this] {
      for (const Window& w : slots_)
        if (w.state != State::Fetching) return true;
      return false;
    });
  }
  // A window still waiting for a worker is taken back and fetched here: the
  // reader never waits for a job queued behind others.
  Window& own = slots_[i];
  if (!fetchHere && own.state == State::Fetching && own.job.cancel && own.job.cancel()) {
    own.job = ReadJob();
    fetchHere = true;
  }
  const std::vector<size_t> claimed = claimAhead(i, limit, imageEnd);
  lock.unlock();
  startAhead(claimed, fetch);
  if (fetchHere) runFetch(i, fetch);
  lock.lock();
  if (fetchHere) {
    if (!out.fetched) {
      out.fetched = true;
      out.servedFirst = served;
      out.fetchedBytes = slots_[i].filled;
      out.fetchRv = slots_[i].result;
    }
    found.waited = true;
  } else if (slots_[i].state == State::Fetching) {
    fetched_.wait(lock, [this, i] { return slots_[i].state == State::Ready; });
    found.waited = true;
  }
  collect(slots_[i]);
  found.index = i;
  return found;
}

ReadOutcome ReadCache::read(unsigned char* buffer, uint64_t offset, uint64_t length,
                            uint64_t imageEnd, const Fetch& fetch) {
  ReadOutcome out;
  if (length == 0) return out;
  if (buffer == nullptr || !fetch || !isEnabled()) {
    out.rv = Codes::kInvalid;
    return out;
  }
  length = std::min(length, kMaxU64 - offset);
  const uint64_t stopAt = offset < imageEnd ? std::min(imageEnd, offset + length) : offset;
  // Only a read that continues the previous one fetches ahead of itself;
  // any other fetches no window that starts beyond its own range.
  const bool sequential = haveLast_ && offset == lastEnd_;
  const uint64_t limit = ReadPlan::aheadLimit(sequential, stopAt, imageEnd);

  uint64_t pos = offset;
  int result = 0;
  while (pos < stopAt) {
    const Found found = windowAt(pos, stopAt, pos - offset, limit, imageEnd, fetch, out);
    if (found.rv != 0) {
      result = found.rv;
      break;
    }
    // Ready and without a fetch: only this thread touches it now.
    Window& w = slots_[found.index];
    const uint64_t held = w.start + w.filled;
    if (pos < held) {
      const uint64_t n = std::min(held, stopAt) - pos;
      std::memcpy(buffer + (pos - offset), w.memory.get() + (pos - w.start),
                  static_cast<size_t>(n));
      pos += n;
      w.lastUse = ++useClock_;
      // A window this read waited for that came back short ends the read
      // with its code; it keeps the bytes it holds.
      if (pos < stopAt && found.waited && held < w.end()) {
        result = w.result;
        break;
      }
      continue;
    }
    // The fetch this read waited for came back short of pos: it failed
    // there (or the image holds nothing more). The window keeps what it
    // holds; the next read of the bytes after it fetches them again.
    result = w.result;
    break;
  }
  haveLast_ = true;
  lastEnd_ = pos;
  out.got = pos - offset;
  out.rv = pos == stopAt ? 0 : result;
  return out;
}

}  // namespace Nimbulon::Common
