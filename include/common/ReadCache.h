// ReadCache: an image's read cache. One cache belongs to one image handle and
// is driven by the one host thread that uses the handle at a time.
//
// With one window (READ_BUFFER_NUM 1) it is a single buffer that covers a run
// of the image from some offset: readCached serves what it holds, and a
// refill (initializeBuffer, then getBuffer for each download in image order)
// replaces it.
//
// With more windows it reads ahead: readAhead serves a host read from up to
// `windows` buffers of `size` bytes each, each covering its own run of the
// image. A read that continues the previous one (a sequential reader) has
// the windows that follow the one it is in fetched on worker threads, one
// fetch per window; any other read fetches only what it needs itself, on the
// calling thread. No window reaches past the image end given by the caller.
// Memory stays at most `windows` buffers; stop() (and the destructor) waits
// for every fetch, so no worker outlives the cache.
#ifndef NIMBULON_COMMON_READCACHE_H
#define NIMBULON_COMMON_READCACHE_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/Export.h"

namespace Quillon { namespace Plugin { namespace Common {

class PLUGIN_COMMON_API ReadCache {
 public:
  // Fills dest with the image bytes [start, start + length) front to back and
  // sets *filled to the bytes written; 0, or the code of the failed download
  // (the bytes before it count). Runs on worker threads, several at once.
  using Fetch = std::function<int(uint64_t start, uint64_t length, unsigned char* dest,
                                  uint64_t* filled)>;

  static constexpr uint32_t kMaxWindows = 16;

  ReadCache();
  ~ReadCache();
  ReadCache(const ReadCache&) = delete;
  ReadCache& operator=(const ReadCache&) = delete;

  // A cache of `windows` windows of size bytes; a zero size leaves it off.
  // Waits for the fetches of an earlier setting and drops what it held. 0, or
  // 2060001 for a window count outside 1 to kMaxWindows.
  int enable(uint64_t size, uint32_t windows = 1);
  bool isEnabled() const;
  // The configured window size (the refill size of a single window).
  uint64_t cacheSize() const;
  uint32_t windowCount() const;
  // Enabled with more than one window: reads go through readAhead.
  bool readsAhead() const;

  // --- one window ---
  // Copies what the cache holds of [offset, offset + length) from its start;
  // *got says how many leading bytes. 0 when all were served, else 2060013.
  int readCached(void* buffer, uint64_t offset, uint64_t length, uint64_t* got);
  // Empties the cache and makes it cover size bytes from image offset start.
  // 0, or 2060001 when the cache is off, or 2060002.
  int initializeBuffer(uint64_t size, uint64_t start);
  // Room for length bytes at position of the current refill; the bytes count
  // as held once written. nullptr when the range does not fit.
  unsigned char* getBuffer(uint64_t position, uint64_t length);
  // Gives back the last length bytes taken with getBuffer (a failed download).
  void returnBuffer(uint64_t length);

  // --- read-ahead ---
  // Serves [offset, offset + length) up to imageEnd into buffer; *got says
  // how many leading bytes were delivered. 0 when every byte below imageEnd
  // was delivered; otherwise the code of the window fetch that failed (0
  // when the fetch only came back short). 2060001 for a missing argument or
  // a cache that does not read ahead; 2060002 when no window memory can be
  // had.
  int readAhead(unsigned char* buffer, uint64_t offset, uint64_t length, uint64_t imageEnd,
                const Fetch& fetch, uint64_t* got);
  // Waits for every window fetch in flight. The windows keep what they hold.
  void stop();

 private:
  enum class State { Free, Fetching, Ready };
  struct Window {
    std::unique_ptr<unsigned char[]> memory;  // size_ bytes once used
    uint64_t start = 0;   // image offset of memory[0]
    uint64_t length = 0;  // bytes the fetch covers
    uint64_t filled = 0;  // bytes held (set when Ready)
    int result = 0;       // the fetch's code (set when Ready)
    State state = State::Free;
    uint64_t lastUse = 0;  // when a read last took bytes from it (or it was claimed)
    std::thread worker;   // the fetch, for windows fetched ahead
    uint64_t end() const { return start + length; }
  };

  uint64_t size_ = 0;
  uint32_t windows_ = 1;

  // one window
  std::vector<unsigned char> cache_;
  uint64_t cacheStart_ = 0;
  uint64_t cacheFilled_ = 0;
  uint64_t refillSize_ = 0;  // bytes the current refill covers (may exceed size_)

  // read-ahead: the fields of a Fetching window belong to its fetch; its
  // state, filled and result change under mutex_.
  std::vector<Window> slots_;
  std::mutex mutex_;
  std::condition_variable fetched_;
  uint64_t useClock_ = 0;
  bool haveLast_ = false;  // a read was served before
  uint64_t lastEnd_ = 0;   // where it ended

  // The Ready window that holds pos, fetched (and the following ones
  // started) as needed. 0, or 2060002.
  int windowAt(uint64_t pos, uint64_t limit, uint64_t imageEnd, const Fetch& fetch,
               size_t* index);
  // A slot for a new window: a free one, else the fetched one not in keep
  // that was used longest ago; slots_.size() when every slot is fetching or
  // kept.
  size_t freeSlot(const std::vector<bool>& keep);
  // Prepares slot i to cover [start, min(start + size_, imageEnd)). False
  // when its memory cannot be had.
  bool claim(size_t i, uint64_t start, uint64_t imageEnd);
  // Starts worker fetches of the windows that follow the run from slot i, up
  // to limit, in the slots that are free or hold nothing needed.
  void startAhead(size_t i, uint64_t limit, uint64_t imageEnd, const Fetch& fetch);
  // Runs the fetch of slot i (on whatever thread) and marks it Ready.
  void runFetch(size_t i, const Fetch& fetch);
};

}}}  // namespace Quillon::Plugin::Common

#endif
