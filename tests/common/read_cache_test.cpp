// ReadCache and ReadPlan: what a read fetches (window boundaries, the image
// end), the single window (hits, partial hits, refills) and the read-ahead
// windows against a fake image whose fetches run on the cache's workers: sequential, backwards and random readers read back exactly, no
// fetch reaches past the image end, only a sequential reader fetches ahead,
// a failed fetch is reported with the bytes before it, and no worker
// outlives the cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/ReadCache.h"
#include "common/WorkerPool.h"
#include "tests/support/Sanitizers.h"

using Nimbulon::Common::ReadCache;
using Nimbulon::Common::ReadJob;
using Nimbulon::Common::ReadOutcome;
using Nimbulon::Common::ReadPlan;

namespace {

using nimbtest::kSanitized;

// Each job at once on a thread of its own, so that the fetches ahead of these
// tests run beside the reader however fast it reads (the shared pool starts
// its workers lazily, and a reader that overtakes a queued job fetches the
// window itself; its own test is at the end).
ReadCache::Runner threadPerJob() {
  return [](std::function<void()> job) -> ReadJob {
    auto thread = std::make_shared<std::thread>(std::move(job));
    ReadJob handle;
    handle.wait = [thread] {
      if (thread->joinable()) thread->join();
    };
    return handle;
  };
}

// --- read-ahead ---

unsigned char imageByte(uint64_t x) { return static_cast<unsigned char>((x >> 8) ^ (x * 7)); }

// A fake image of `size` bytes behind the cache's fetches. It records every
// fetch and checks it against the read that was running when it started.
struct FakeImage {
  explicit FakeImage(uint64_t size) : size(size) {}
  const uint64_t size;

  struct Fetched {
    uint64_t start, length;
    uint64_t readOffset, readEnd;  // the host read running when it began
  };
  std::mutex mutex;
  std::vector<Fetched> fetches;
  uint64_t failAt = UINT64_MAX;  // the fetch that covers it stops there
  int failCode = 2060017;
  std::atomic<int> inFlight{0};
  std::atomic<int> maxInFlight{0};
  std::atomic<uint64_t> readOffset{0}, readEnd{0};

  // Fetches of windows that start at or beyond gateFrom wait for open().
  uint64_t gateFrom = UINT64_MAX;
  bool gateOpen = false;
  std::condition_variable gate;
  std::atomic<int> started{0}, finished{0};
  std::condition_variable arrived;  // a fetch began
  // Fetches run by the cache's own threads rather than the reader's: when
  // they began depends on the scheduler, that they ran there does not.
  const std::thread::id reader = std::this_thread::get_id();
  size_t onWorkers = 0;

  void open() {
    std::lock_guard<std::mutex> lock(mutex);
    gateOpen = true;
    gate.notify_all();
  }

  ReadCache::Fetch fetch() {
    return [this](uint64_t start, uint64_t length, unsigned char* dest) {
      started.fetch_add(1);
      const int now = inFlight.fetch_add(1) + 1;
      int seen = maxInFlight.load();
      while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
      }
      uint64_t fail;
      {
        std::unique_lock<std::mutex> lock(mutex);
        fetches.push_back({start, length, readOffset.load(), readEnd.load()});
        if (std::this_thread::get_id() != reader) ++onWorkers;
        arrived.notify_all();
        fail = failAt;
        if (start >= gateFrom) gate.wait(lock, [this] { return gateOpen; });
      }
      int rv = 0;
      uint64_t i = 0;
      for (; i < length && start + i < size; ++i) {
        if (start + i == fail) {
          rv = failCode;
          break;
        }
        dest[i] = imageByte(start + i);
      }
      inFlight.fetch_sub(1);
      finished.fetch_add(1);
      return Nimbulon::Common::FetchResult{rv, i};
    };
  }

  // One host read through the cache; checks the bytes and the count.
  ::testing::AssertionResult read(ReadCache& cache, const ReadCache::Fetch& f, uint64_t offset,
                                  uint64_t length) {
    readOffset = offset;
    readEnd = offset + length;
    std::vector<unsigned char> out(length + 1, 0xEE);
    const ReadOutcome o = cache.read(out.data(), offset, length, size, f);
    const int rv = o.rv;
    const uint64_t got = o.got;
    const uint64_t expected = offset < size ? std::min(length, size - offset) : 0;
    if (rv != 0 || got != expected)
      return ::testing::AssertionFailure() << "read " << offset << "+" << length << ": rv " << rv
                                           << ", got " << got << " of " << expected;
    for (uint64_t i = 0; i < got; ++i)
      if (out[i] != imageByte(offset + i))
        return ::testing::AssertionFailure() << "byte " << offset + i << " differs";
    if (out[got] != 0xEE) return ::testing::AssertionFailure() << "wrote past what it delivered";
    return ::testing::AssertionSuccess();
  }

  // Waits until n fetches have begun.
  void waitForFetches(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    arrived.wait(lock, [this, n] { return fetches.size() >= n; });
  }

  uint64_t fetchedBytes() {
    std::lock_guard<std::mutex> lock(mutex);
    uint64_t n = 0;
    for (const Fetched& f : fetches) n += f.length;
    return n;
  }
  // Fetches that began beyond the end of the read running then.
  size_t fetchesAhead() {
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    for (const Fetched& f : fetches) n += f.start >= f.readEnd ? 1 : 0;
    return n;
  }
  ::testing::AssertionResult noFetchPastTheEnd() {
    std::lock_guard<std::mutex> lock(mutex);
    for (const Fetched& f : fetches)
      if (f.length == 0 || f.start + f.length > size)
        return ::testing::AssertionFailure() << "fetch " << f.start << "+" << f.length
                                             << " of an image of " << size;
    return ::testing::AssertionSuccess();
  }
};

// --- what a read fetches ---

TEST(ReadPlanTable, TheWindowAReadFetchesItself) {
  constexpr uint64_t kMax = UINT64_MAX;
  struct Case {
    const char* name;
    uint32_t ahead;
    uint64_t pos, stopAt, served, imageEnd;
    uint64_t expected;
  } cases[] = {
      {"one window: a small miss takes a window", 0, 100, 110, 0, 1000, 64},
      {"one window: a large miss takes the whole read", 0, 100, 300, 0, 1000, 200},
      {"one window: partly served looks a window beyond", 0, 100, 110, 5, 1000, 74},
      {"one window: never past the image end", 0, 990, 1100, 0, 1000, 10},
      {"one window: partly served, near the end", 0, 950, 960, 5, 1000, 50},
      {"one window: at the image end", 0, 1000, 1000, 0, 1000, 0},
      {"one window: past the image end", 0, 1200, 1300, 0, 1000, 0},
      {"one window: no overflow at the last offsets", 0, 10, kMax, 1, kMax, kMax - 10},
      {"ahead: one window however large the read", 3, 100, 900, 0, 1000, 64},
      {"ahead: partly served takes one window", 3, 100, 110, 5, 1000, 64},
      {"ahead: the last window is short", 3, 960, 1100, 0, 1000, 40},
      {"ahead: the last byte", 3, 999, 1000, 0, 1000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadPlan plan{64, c.ahead};
    EXPECT_EQ(plan.ownWindow(c.pos, c.stopAt, c.served, c.imageEnd), c.expected);
  }
}

TEST(ReadPlanTable, WindowsAheadStopAtTheImageEnd) {
  const ReadPlan plan{64, 3};
  struct Case {
    uint64_t start, imageEnd, expected;
  } cases[] = {{0, 1000, 64}, {936, 1000, 64}, {937, 1000, 63}, {999, 1000, 1},
               {1000, 1000, 0}, {1064, 1000, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    EXPECT_EQ(plan.aheadWindow(c.start, c.imageEnd), c.expected);
  }
  EXPECT_EQ(ReadPlan::aheadLimit(true, 100, 1000), 1000u);
  EXPECT_EQ(ReadPlan::aheadLimit(false, 100, 1000), 100u);
}

// --- one window: the plain cache ---

// Each read of a one-window cache: what it fetches (nothing, or one window)
// and what the cache served before that fetch.
TEST(SingleWindow, HitsPartialHitsAndMissesFetchWhatThePlanSays) {
  FakeImage image(1000);
  ReadCache cache{threadPerJob()};
  ASSERT_EQ(cache.enable(16, 1), 0);
  const ReadCache::Fetch f = image.fetch();
  struct Step {
    const char* name;
    uint64_t offset, length;
    bool fetches;
    uint64_t start, fetched;  // the fetch, when there is one
    uint64_t servedFirst;
  } steps[] = {
      {"a miss fills a window", 100, 4, true, 100, 16, 0},
      {"inside it", 104, 4, false, 0, 0, 0},
      {"all of it", 100, 16, false, 0, 0, 0},
      {"its last 8 bytes, then a refill", 108, 16, true, 116, 24, 8},
      {"just after it", 140, 4, true, 140, 16, 0},
      {"starting before it", 130, 20, true, 130, 20, 0},
      {"nothing asked", 135, 0, false, 0, 0, 0},
      {"near the end", 990, 50, true, 990, 10, 0},
      {"past the end", 1000, 5, false, 0, 0, 0},
      {"a read larger than the window", 0, 100, true, 0, 100, 0},
      {"back to a window's size", 500, 4, true, 500, 16, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    size_t before;
    {
      std::lock_guard<std::mutex> lock(image.mutex);
      before = image.fetches.size();
    }
    image.readOffset = s.offset;
    image.readEnd = s.offset + s.length;
    std::vector<unsigned char> out(s.length + 1, 0xEE);
    const ReadOutcome o = cache.read(out.data(), s.offset, s.length, image.size, f);
    const uint64_t expected = s.offset < image.size ? std::min(s.length, image.size - s.offset) : 0;
    EXPECT_EQ(o.rv, 0);
    ASSERT_EQ(o.got, expected);
    for (uint64_t i = 0; i < o.got; ++i) ASSERT_EQ(out[i], imageByte(s.offset + i)) << i;
    EXPECT_EQ(out[o.got], 0xEE);  // nothing beyond what was served
    EXPECT_EQ(o.fetched, s.fetches);
    std::lock_guard<std::mutex> lock(image.mutex);
    ASSERT_EQ(image.fetches.size(), before + (s.fetches ? 1 : 0));
    if (!s.fetches) continue;
    EXPECT_EQ(image.fetches.back().start, s.start);
    EXPECT_EQ(image.fetches.back().length, s.fetched);
    EXPECT_EQ(o.servedFirst, s.servedFirst);
    EXPECT_EQ(o.window, s.fetched);
    EXPECT_EQ(o.fetchedBytes, s.fetched);
  }
  EXPECT_EQ(image.onWorkers, 0u);  // nothing is fetched ahead
}

// A refill that fails part way keeps the bytes before the failure: they are
// served without a fetch; the bytes after it are fetched again.
TEST(SingleWindow, AFailedRefillKeepsTheBytesBeforeIt) {
  FakeImage image(1000);
  image.failAt = 110;
  ReadCache cache{threadPerJob()};
  ASSERT_EQ(cache.enable(16, 1), 0);
  const ReadCache::Fetch f = image.fetch();
  std::vector<unsigned char> out(16);
  ReadOutcome o = cache.read(out.data(), 100, 16, image.size, f);
  EXPECT_EQ(o.rv, 2060017);
  EXPECT_EQ(o.got, 10u);
  EXPECT_TRUE(o.fetched);
  EXPECT_EQ(o.fetchedBytes, 10u);
  EXPECT_EQ(o.fetchRv, 2060017);
  {
    std::lock_guard<std::mutex> lock(image.mutex);
    image.failAt = UINT64_MAX;
  }
  ASSERT_TRUE(image.read(cache, f, 100, 10));
  EXPECT_EQ(image.fetches.size(), 1u);
  ASSERT_TRUE(image.read(cache, f, 110, 6));
  ASSERT_EQ(image.fetches.size(), 2u);
  EXPECT_EQ(image.fetches[1].start, 110u);
  EXPECT_EQ(image.fetches[1].length, 16u);
}

TEST(SingleWindow, MemoryFailureIsReported) {
  if (kSanitized) GTEST_SKIP() << "sanitizer allocators abort on impossible sizes";
  FakeImage image(uint64_t(1) << 63);
  ReadCache cache{threadPerJob()};
  ASSERT_EQ(cache.enable(16, 1), 0);
  std::vector<unsigned char> out(16);
  const ReadOutcome o = cache.read(out.data(), 0, uint64_t(1) << 62, image.size, image.fetch());
  EXPECT_EQ(o.rv, 2060002);
  EXPECT_EQ(o.got, 0u);
  EXPECT_FALSE(o.fetched);
  EXPECT_EQ(o.window, uint64_t(1) << 62);
  EXPECT_TRUE(image.read(cache, image.fetch(), 0, 16));  // still usable
}

struct AheadCase {
  uint32_t windows;
  uint64_t window;
  uint64_t piece;
};

std::string aheadName(const ::testing::TestParamInfo<AheadCase>& info) {
  return "N" + std::to_string(info.param.windows) + "_W" + std::to_string(info.param.window) +
         "_P" + std::to_string(info.param.piece);
}

class ReadAhead : public ::testing::TestWithParam<AheadCase> {
 protected:
  static constexpr uint64_t kSize = 2500;  // a multiple of no window or piece size
  void SetUp() override { ASSERT_EQ(cache.enable(GetParam().window, GetParam().windows), 0); }
  FakeImage image{kSize};
  ReadCache cache{threadPerJob()};
};

TEST_P(ReadAhead, SequentialReaderReadsBackExactlyAndFetchesEachByteOnce) {
  const AheadCase c = GetParam();
  const ReadCache::Fetch f = image.fetch();
  for (uint64_t at = 0; at < kSize + c.piece; at += c.piece)  // the last read lies past the end
    ASSERT_TRUE(image.read(cache, f, at, c.piece));
  cache.stop();
  EXPECT_TRUE(image.noFetchPastTheEnd());
  EXPECT_EQ(image.fetchedBytes(), kSize);  // the windows follow one another
  EXPECT_LE(image.maxInFlight.load(), static_cast<int>(c.windows));
  if (c.windows > 1 && c.piece <= c.window) {
    std::lock_guard<std::mutex> lock(image.mutex);
    EXPECT_GT(image.onWorkers, 0u);
  }
}

TEST_P(ReadAhead, BackwardsReaderReadsBackExactlyWithoutFetchingAhead) {
  const AheadCase c = GetParam();
  const ReadCache::Fetch f = image.fetch();
  for (uint64_t end = kSize; end > 0;) {
    const uint64_t at = end > c.piece ? end - c.piece : 0;
    ASSERT_TRUE(image.read(cache, f, at, end - at));
    end = at;
  }
  cache.stop();
  EXPECT_TRUE(image.noFetchPastTheEnd());
  EXPECT_EQ(image.fetchesAhead(), 0u);
}

TEST_P(ReadAhead, RandomReaderReadsBackExactlyAndFetchesOnlyWithinItsReads) {
  const AheadCase c = GetParam();
  const ReadCache::Fetch f = image.fetch();
  std::mt19937 rng(c.windows * 1000 + static_cast<uint32_t>(c.window));
  uint64_t lastEnd = UINT64_MAX;
  for (int i = 0; i < 200; ++i) {
    uint64_t at = rng() % (kSize + 20);
    if (at == lastEnd) ++at;  // never a continuation
    const uint64_t length = 1 + rng() % (2 * c.piece);
    ASSERT_TRUE(image.read(cache, f, at, length)) << "read " << i;
    lastEnd = at + std::min(length, at < kSize ? kSize - at : 0);
  }
  cache.stop();
  EXPECT_TRUE(image.noFetchPastTheEnd());
  std::lock_guard<std::mutex> lock(image.mutex);
  for (const FakeImage::Fetched& x : image.fetches) {
    EXPECT_GE(x.start, x.readOffset);
    EXPECT_LT(x.start, x.readEnd) << "a random read fetched ahead of itself";
  }
}

INSTANTIATE_TEST_SUITE_P(Windows, ReadAhead,
                         ::testing::Values(AheadCase{1, 64, 10}, AheadCase{1, 100, 300},
                                           AheadCase{1, 7, 5}, AheadCase{2, 64, 10},
                                           AheadCase{2, 100, 300},
                                           AheadCase{3, 7, 5}, AheadCase{4, 256, 100},
                                           AheadCase{4, 100, 64}, AheadCase{16, 64, 64},
                                           AheadCase{16, 1000, 1}),
                         aheadName);

TEST(ReadAheadSettings, WindowCountAndMode) {
  ReadCache cache{threadPerJob()};
  EXPECT_EQ(cache.enable(64, 0), 2060001);
  EXPECT_EQ(cache.enable(64, ReadCache::kMaxWindows + 1), 2060001);
  ASSERT_EQ(cache.enable(64, ReadCache::kMaxWindows), 0);
  EXPECT_EQ(cache.windowsAhead(), ReadCache::kMaxWindows - 1);
  ASSERT_EQ(cache.enable(0, 4), 0);  // no cache: nothing reads ahead
  EXPECT_FALSE(cache.isEnabled());
  EXPECT_EQ(cache.windowsAhead(), 0u);
  unsigned char b[4];
  FakeImage image(100);
  ReadOutcome o = cache.read(b, 0, 4, 100, image.fetch());
  EXPECT_EQ(o.rv, 2060001);
  EXPECT_EQ(o.got, 0u);
  ASSERT_EQ(cache.enable(64, 1), 0);  // one window: the same reads, nothing ahead
  EXPECT_TRUE(cache.isEnabled());
  EXPECT_EQ(cache.windowsAhead(), 0u);
  EXPECT_TRUE(image.read(cache, image.fetch(), 0, 4));
  o = cache.read(nullptr, 0, 4, 100, image.fetch());
  EXPECT_EQ(o.rv, 2060001);
  o = cache.read(b, 0, 4, 100, ReadCache::Fetch());
  EXPECT_EQ(o.rv, 2060001);
}

// A fetch that fails part way: the read delivers the bytes before the
// failure and its code; the next read of those bytes fetches them again.
TEST(ReadAheadFailure, FailedWindowReportsTheCodeWithTheBytesBefore) {
  struct Case {
    const char* name;
    uint64_t failAt;
    bool sequential;  // reached by a sequential reader (a window fetched ahead)
    uint32_t windows;
  } cases[] = {
      {"AheadWindowMidway", 300, true, 4},
      {"AheadWindowFirstByte", 320, true, 4},  // 320 = 5 windows of 64
      {"OwnWindow", 700, false, 4},
      {"OneWindowSequential", 300, true, 1},
      {"OneWindowAfterAJump", 700, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeImage image(1000);
    ReadCache cache{threadPerJob()};
    ASSERT_EQ(cache.enable(64, c.windows), 0);
    const ReadCache::Fetch f = image.fetch();
    image.failAt = c.failAt;
    uint64_t at = c.sequential ? 0 : c.failAt - 30;
    if (!c.sequential) {
      ASSERT_TRUE(image.read(cache, f, 650, 10));  // then jump
    }
    std::vector<unsigned char> out(50);
    uint64_t got = 0;
    int rv = 0;
    while (true) {
      image.readOffset = at;
      image.readEnd = at + 50;
      const ReadOutcome o = cache.read(out.data(), at, 50, image.size, f);
      rv = o.rv;
      got = o.got;
      if (rv != 0 || at + 50 > c.failAt) break;
      ASSERT_EQ(got, 50u);
      at += 50;
    }
    EXPECT_EQ(rv, 2060017);
    EXPECT_EQ(at + got, c.failAt);
    for (uint64_t i = 0; i < got; ++i) ASSERT_EQ(out[i], imageByte(at + i));
    // The store answers again: the same bytes arrive, and the reader goes on.
    {
      std::lock_guard<std::mutex> lock(image.mutex);
      image.failAt = UINT64_MAX;
    }
    for (uint64_t from = c.failAt; from < image.size; from += 50)
      ASSERT_TRUE(image.read(cache, f, from, 50));
  }
}

// A fetch ahead that fails where the reader never gets to costs nothing.
TEST(ReadAheadFailure, FailureBeyondWhatIsReadIsNotReported) {
  FakeImage image(1000);
  image.failAt = 900;
  ReadCache cache{threadPerJob()};
  ASSERT_EQ(cache.enable(200, 4), 0);
  const ReadCache::Fetch f = image.fetch();
  for (uint64_t at = 0; at < 600; at += 100) ASSERT_TRUE(image.read(cache, f, at, 100));
  cache.stop();
  EXPECT_GT(image.fetchesAhead(), 0u);
}

// Fetches still running when the cache goes are waited for: after its
// destruction no fetch is left running.
TEST(ReadAheadLifetime, DestructionWaitsForTheFetchesAhead) {
  for (uint32_t windows : {2u, 4u, 16u}) {
    SCOPED_TRACE(windows);
    FakeImage image(100000);
    image.gateFrom = 64;  // every window but the first waits at the gate
    auto cache = std::make_unique<ReadCache>(threadPerJob());
    ASSERT_EQ(cache->enable(64, windows), 0);
    const ReadCache::Fetch f = image.fetch();
    ASSERT_TRUE(image.read(*cache, f, 0, 10));
    ASSERT_TRUE(image.read(*cache, f, 10, 10));  // sequential: the windows ahead start
    std::thread opener([&image] { image.open(); });
    cache.reset();
    EXPECT_EQ(image.finished.load(), image.started.load());
    EXPECT_EQ(image.inFlight.load(), 0);
    opener.join();
    EXPECT_EQ(image.started.load(), static_cast<int>(windows));
  }
}

// --- the runner of the fetches ahead ---

// A bounded pool for the tests: `workers` threads serve one queue in order,
// and a job that has not begun can be taken back.
class TestPool {
 public:
  explicit TestPool(int workers) {
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { serve(); });
  }
  ~TestPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    changed_.notify_all();
    for (auto& t : threads_) t.join();
  }
  ReadCache::Runner runner() {
    return [this](std::function<void()> fn) {
      auto entry = std::make_shared<Entry>();
      entry->fn = std::move(fn);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(entry);
      }
      changed_.notify_all();
      Nimbulon::Common::ReadJob job;
      job.wait = [this, entry] {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&entry] { return entry->done; });
      };
      job.cancel = [this, entry] {
        std::lock_guard<std::mutex> lock(mutex_);
        if (entry->begun || entry->done) return false;
        entry->done = true;  // the worker skips it
        entry->fn = nullptr;  // and what the job holds is let go at once
        ++takenBack_;
        return true;
      };
      return job;
    };
  }
  int takenBack() {
    std::lock_guard<std::mutex> lock(mutex_);
    return takenBack_;
  }

 private:
  struct Entry {
    std::function<void()> fn;
    bool begun = false, done = false;
  };
  void serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return quit_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto entry = queue_.front();
      queue_.erase(queue_.begin());
      if (entry->done) continue;  // taken back
      entry->begun = true;
      lock.unlock();
      entry->fn();
      entry->fn = nullptr;
      lock.lock();
      entry->done = true;
      changed_.notify_all();
    }
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Entry>> queue_;
  std::vector<std::thread> threads_;
  bool quit_ = false;
  int takenBack_ = 0;
};

TEST(ReadRunner, APoolOfOneWorkerServesSequentialReaders) {
  for (uint32_t windows : {2u, 4u, 16u}) {
    SCOPED_TRACE(windows);
    TestPool pool(1);
    FakeImage image(2500);
    ReadCache cache(pool.runner());
    ASSERT_EQ(cache.enable(64, windows), 0);
    const ReadCache::Fetch f = image.fetch();
    for (uint64_t at = 0; at < image.size; at += 10) ASSERT_TRUE(image.read(cache, f, at, 10));
    cache.stop();
    EXPECT_TRUE(image.noFetchPastTheEnd());
    // Which windows the worker fetched and which the reader took back
    // depends on the scheduler; that each byte came once does not.
    EXPECT_EQ(image.fetchedBytes(), image.size);
    EXPECT_EQ(image.inFlight.load(), 0);
  }
}

TEST(ReadRunner, ARunnerThatTakesNoJobLeavesEveryFetchToTheReader) {
  FakeImage image(2500);
  ReadCache cache([](std::function<void()>) { return Nimbulon::Common::ReadJob(); });
  ASSERT_EQ(cache.enable(64, 4), 0);
  const ReadCache::Fetch f = image.fetch();
  for (uint64_t at = 0; at < image.size; at += 10) ASSERT_TRUE(image.read(cache, f, at, 10));
  EXPECT_EQ(image.fetchedBytes(), image.size);
  std::lock_guard<std::mutex> lock(image.mutex);
  EXPECT_EQ(image.onWorkers, 0u);
}

// The pool's one worker is held by another image's fetch: a reader neither
// waits for its own windows queued behind it (it takes them back and fetches
// them itself) nor, at its close, for anything but its own jobs.
TEST(ReadRunner, NoReaderOrCloseWaitsForAnotherImagesJob) {
  TestPool pool(1);
  FakeImage other(100000);
  other.gateFrom = 64;  // its fetches ahead hold the worker until the gate opens
  auto otherCache = std::make_unique<ReadCache>(pool.runner());
  ASSERT_EQ(otherCache->enable(64, 4), 0);
  const ReadCache::Fetch g = other.fetch();
  ASSERT_TRUE(other.read(*otherCache, g, 0, 10));
  ASSERT_TRUE(other.read(*otherCache, g, 10, 10));  // sequential: three windows ahead
  other.waitForFetches(2);                          // the worker is at the gate

  FakeImage image(2500);
  auto cache = std::make_unique<ReadCache>(pool.runner());
  ASSERT_EQ(cache->enable(64, 4), 0);
  const ReadCache::Fetch f = image.fetch();
  for (uint64_t at = 0; at < image.size; at += 10) ASSERT_TRUE(image.read(*cache, f, at, 10));
  EXPECT_EQ(image.fetchedBytes(), image.size);
  {
    std::lock_guard<std::mutex> lock(image.mutex);
    EXPECT_EQ(image.onWorkers, 0u);
  }
  ASSERT_TRUE(image.read(*cache, f, 0, 10));
  ASSERT_TRUE(image.read(*cache, f, 10, 10));  // queues windows ahead once more
  cache.reset();                               // takes them back
  EXPECT_GT(pool.takenBack(), 0);
  EXPECT_EQ(other.finished.load(), 1) << "the other image's fetch ahead still holds the worker";

  other.open();
  otherCache.reset();
  EXPECT_EQ(other.inFlight.load(), 0);
  EXPECT_EQ(other.finished.load(), other.started.load());
}

}  // namespace

namespace {

// The plug-in's runner, the process's WorkerPool: a sequential reader that
// gives the workers time reads back exactly with every byte fetched once,
// part of it by the workers, and closing leaves no fetch running.
TEST(ReadRunner, TheSharedWorkersFetchAheadAndNothingOutlivesTheCache) {
  for (uint32_t windows : {2u, 4u, 16u}) {
    SCOPED_TRACE(windows);
    FakeImage image(64 * 40);
    auto cache = std::make_unique<ReadCache>();
    ASSERT_EQ(cache->enable(64, windows), 0);
    const ReadCache::Fetch f = image.fetch();
    for (uint64_t at = 0; at < image.size; at += 16) {
      ASSERT_TRUE(image.read(*cache, f, at, 16));
      if (at == 16) {
        // The windows after the first are queued now: let them be fetched.
        while (image.fetchesAhead() < windows - 1) std::this_thread::yield();
      }
    }
    cache.reset();
    EXPECT_EQ(image.fetchedBytes(), image.size);
    EXPECT_EQ(image.inFlight.load(), 0);
    EXPECT_EQ(image.finished.load(), image.started.load());
    std::lock_guard<std::mutex> lock(image.mutex);
    EXPECT_GT(image.onWorkers, 0u);
  }
}

}  // namespace
