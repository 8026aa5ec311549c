// ReadCache: an image's read cache. One cache belongs to one image handle and
// is driven by the one host thread that uses the handle at a time.
//
// It holds up to `windows` windows, each covering its own run of the image,
// and serves a host read from them; what it does not hold, the read fetches
// itself (the window's size and what is fetched ahead come from ReadPlan). A
// read that continues the previous one (a sequential reader) has the windows
// that follow the one it is in fetched as jobs of the cache's Runner (by
// default on the shared WorkerPool), one job per window; with one window nothing is
// fetched ahead and the cache is a single buffer that each miss refills. No
// window reaches past the image end given by the caller. Memory stays at most
// `windows` windows; stop() (and the destructor) takes back or waits for each
// of the cache's own jobs, so none outlives it.
#ifndef NIMBULON_COMMON_READCACHE_H
#define NIMBULON_COMMON_READCACHE_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/Export.h"
#include "common/ReadPlan.h"

namespace Nimbulon::Common {

// What a fetch of image bytes did: its code, and the leading bytes it wrote.
struct FetchResult {
  int rv = 0;
  uint64_t filled = 0;
};

// What one read through the cache did: its code and bytes, and what its
// caller's log lines tell about the window the read fetched itself.
struct ReadOutcome {
  int rv = 0;         // 0 when every byte below the image end was delivered
  uint64_t got = 0;   // leading bytes delivered
  bool fetched = false;      // the read fetched a window on its own thread
  uint64_t servedFirst = 0;  // bytes served from the cache before that fetch
  uint64_t window = 0;       // the bytes that window covers (or could not have)
  uint64_t fetchedBytes = 0;  // the bytes that fetch delivered
  int fetchRv = 0;            // and its code
};

// A job handed to a ReadCache::Runner. wait() returns once the job has run;
// cancel (may be empty) takes the job back if it has not begun and says
// whether it did: then it never runs, and what it holds (a lease on the
// server among it) is let go at once. cancel may be called while the cache
// holds its lock, so it must not wait for a job that runs.
struct ReadJob {
  std::function<void()> wait;
  std::function<bool()> cancel;
};

class PLUGIN_COMMON_API ReadCache {
 public:
  // Runs a window's fetch elsewhere. An empty wait: the job was not taken
  // (and never runs); the reader then fetches the window itself when it gets
  // there. A job only fetches and never waits for another job, so a bounded
  // pool of workers can run them in any order.
  using Runner = std::function<ReadJob(std::function<void()> job)>;
  // The default: each job on the process's shared WorkerPool.
  static Runner sharedWorkers();

  // Fills dest with the image bytes [start, start + length) front to back:
  // the bytes written, and 0 or the code of the failed download (the bytes
  // before it count). Runs on worker threads, several at once.
  using Fetch =
      std::function<FetchResult(uint64_t start, uint64_t length, unsigned char* dest)>;

  static constexpr uint32_t kMaxWindows = 16;

  explicit ReadCache(Runner runner = sharedWorkers());
  ~ReadCache();
  ReadCache(const ReadCache&) = delete;
  ReadCache& operator=(const ReadCache&) = delete;

  // A cache of `windows` windows of size bytes; a zero size leaves it off.
  // Waits for the fetches of an earlier setting and drops what it held. 0, or
  // 2060001 for a window count outside 1 to kMaxWindows, or 2060002.
  int enable(uint64_t size, uint32_t windows = 1);
  bool isEnabled() const;
  // The configured window size.
  uint64_t cacheSize() const;
  uint32_t windowCount() const;
  // Windows fetched ahead of a sequential reader (0 when the cache is off).
  uint32_t windowsAhead() const;

  // Serves [offset, offset + length) up to imageEnd into buffer. rv is 0
  // when every byte below imageEnd was delivered; otherwise the code of the
  // fetch that failed (0 when a fetch only came back short). 2060001 for a
  // missing argument or a cache that is off; 2060002 when no window memory
  // can be had.
  ReadOutcome read(unsigned char* buffer, uint64_t offset, uint64_t length, uint64_t imageEnd,
                   const Fetch& fetch);
  // Takes back every fetch ahead that has not begun and waits for the
  // others. The windows keep what they hold.
  void stop();
  // Runs the fetches ahead from now on (after a stop()).
  void setRunner(Runner runner);

 private:
  enum class State { Free, Fetching, Ready };
  struct Window {
    std::unique_ptr<unsigned char[]> memory;
    uint64_t capacity = 0;  // bytes of memory
    uint64_t start = 0;   // image offset of memory[0]
    uint64_t length = 0;  // bytes the fetch covers
    uint64_t filled = 0;  // bytes held (set when Ready)
    int result = 0;       // the fetch's code (set when Ready)
    State state = State::Free;
    uint64_t lastUse = 0;  // when a read last took bytes from it (or it was claimed)
    ReadJob job;          // the fetch, for windows fetched ahead
    uint64_t end() const { return start + length; }
  };
  // The window a read goes on with.
  struct Found {
    int rv = 0;
    size_t index = 0;
    bool waited = false;  // the read fetched it or waited for its fetch
  };

  Runner runner_;
  ReadPlan plan_;
  uint32_t windows_ = 1;

  // The fields of a Fetching window belong to its fetch; its state, filled
  // and result change under mutex_.
  std::vector<Window> slots_;
  std::mutex mutex_;
  std::condition_variable fetched_;
  uint64_t useClock_ = 0;
  bool haveLast_ = false;  // a read was served before
  uint64_t lastEnd_ = 0;   // where it ended

  // The Ready window that holds pos, fetched (and the following ones
  // started) as needed; stopAt and served size a window fetched here.
  Found windowAt(uint64_t pos, uint64_t stopAt, uint64_t served, uint64_t limit,
                 uint64_t imageEnd, const Fetch& fetch, ReadOutcome& out);
  // A slot for a new window: a free one, else the fetched one not in keep
  // that was used longest ago; slots_.size() when every slot is fetching or
  // kept.
  size_t freeSlot(const std::vector<bool>& keep);
  // Prepares slot i to cover [start, start + length). False when its memory
  // cannot be had.
  bool claim(size_t i, uint64_t start, uint64_t length);
  // Claims the windows that follow the run from slot i, up to limit, in the
  // slots that are free or hold nothing needed; their slots, in image order.
  std::vector<size_t> claimAhead(size_t i, uint64_t limit, uint64_t imageEnd);
  // Hands the fetches of the claimed slots to the runner, without mutex_
  // (a runner may wait for room); a slot whose job is refused is freed.
  void startAhead(const std::vector<size_t>& claimed, const Fetch& fetch);
  // Waits for the finished job of slot i, if it had one (the driver only).
  static void collect(Window& w);
  // Runs the fetch of slot i (on whatever thread) and marks it Ready.
  void runFetch(size_t i, const Fetch& fetch);
};

}  // namespace Nimbulon::Common

#endif
