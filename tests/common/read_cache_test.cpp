// ReadCache: the single window (hits, partial hits, refills) and the
// read-ahead windows against a fake image whose fetches run on the cache's
// workers: sequential, backwards and random readers read back exactly, no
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
#include "tests/support/Sanitizers.h"

using Quillon::Plugin::Common::ReadCache;

namespace {

using nimbtest::kSanitized;

struct SingleWindow : ::testing::Test {
  ReadCache cache;
  // A refill of `size` bytes at `start` whose byte at image offset x is x & 0xff.
  void refill(uint64_t size, uint64_t start, uint64_t filled) {
    ASSERT_EQ(cache.initializeBuffer(size, start), 0);
    unsigned char* p = cache.getBuffer(0, filled);
    ASSERT_NE(p, nullptr);
    for (uint64_t i = 0; i < filled; ++i) p[i] = static_cast<unsigned char>(start + i);
  }
  static bool holdsImageBytes(const std::vector<unsigned char>& v, uint64_t offset, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i)
      if (v[i] != static_cast<unsigned char>(offset + i)) return false;
    return true;
  }
};

TEST_F(SingleWindow, ZeroSizeMeansNoCache) {
  EXPECT_EQ(cache.enable(0), 0);
  EXPECT_FALSE(cache.isEnabled());
  EXPECT_FALSE(cache.readsAhead());
  EXPECT_EQ(cache.initializeBuffer(16, 0), 2060001);
}

TEST_F(SingleWindow, HitPartialAndMiss) {
  ASSERT_EQ(cache.enable(16), 0);
  ASSERT_TRUE(cache.isEnabled());
  EXPECT_FALSE(cache.readsAhead());
  EXPECT_EQ(cache.cacheSize(), 16u);
  std::vector<unsigned char> out(32, 0xee);
  uint64_t got = 99;
  EXPECT_EQ(cache.readCached(out.data(), 0, 4, &got), 2060013);  // nothing held yet
  EXPECT_EQ(got, 0u);

  refill(16, 100, 16);
  struct Case {
    uint64_t offset, length, got;
    int rc;
  } cases[] = {
      {100, 16, 16, 0},       // all of it
      {104, 4, 4, 0},         // inside
      {108, 16, 8, 2060013},  // the leading 8 bytes only
      {116, 4, 0, 2060013},   // just past it
      {90, 20, 0, 2060013},   // starts before it: nothing leading is held
      {100, 0, 0, 0},         // nothing asked
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    std::fill(out.begin(), out.end(), 0xee);
    EXPECT_EQ(cache.readCached(out.data(), c.offset, c.length, &got), c.rc);
    EXPECT_EQ(got, c.got);
    EXPECT_TRUE(holdsImageBytes(out, c.offset, got));
    EXPECT_EQ(out[got], 0xee);  // nothing beyond what was served
  }
}

TEST_F(SingleWindow, RefillEmptiesTheCache) {
  ASSERT_EQ(cache.enable(16), 0);
  refill(16, 0, 16);
  ASSERT_EQ(cache.initializeBuffer(16, 200), 0);
  std::vector<unsigned char> out(16);
  uint64_t got = 1;
  EXPECT_EQ(cache.readCached(out.data(), 0, 16, &got), 2060013);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(cache.readCached(out.data(), 200, 1, &got), 2060013);  // not downloaded yet
}

TEST_F(SingleWindow, OversizedRefillForALargeHostRead) {
  ASSERT_EQ(cache.enable(16), 0);
  refill(100, 1000, 100);
  std::vector<unsigned char> out(100);
  uint64_t got = 0;
  EXPECT_EQ(cache.readCached(out.data(), 1000, 100, &got), 0);
  EXPECT_EQ(got, 100u);
  EXPECT_TRUE(holdsImageBytes(out, 1000, 100));
  // Back to the configured size afterwards.
  refill(16, 0, 16);
  EXPECT_EQ(cache.readCached(out.data(), 0, 16, &got), 0);
  EXPECT_TRUE(holdsImageBytes(out, 0, 16));
}

TEST_F(SingleWindow, GetBufferStaysInsideTheRefillWithoutHoles) {
  ASSERT_EQ(cache.enable(16), 0);
  ASSERT_EQ(cache.initializeBuffer(16, 0), 0);
  EXPECT_EQ(cache.getBuffer(0, 17), nullptr);   // past the refill
  EXPECT_EQ(cache.getBuffer(4, 4), nullptr);    // would leave bytes 0..3 unwritten
  EXPECT_NE(cache.getBuffer(0, 10), nullptr);
  EXPECT_EQ(cache.getBuffer(10, 7), nullptr);
  EXPECT_NE(cache.getBuffer(10, 6), nullptr);
  EXPECT_EQ(cache.getBuffer(UINT64_MAX, 1), nullptr);
}

TEST_F(SingleWindow, ReturnBufferUnmarksAFailedDownload) {
  ASSERT_EQ(cache.enable(16), 0);
  refill(16, 0, 10);
  unsigned char* p = cache.getBuffer(10, 6);
  ASSERT_NE(p, nullptr);
  cache.returnBuffer(6);
  std::vector<unsigned char> out(16);
  uint64_t got = 0;
  EXPECT_EQ(cache.readCached(out.data(), 0, 16, &got), 2060013);
  EXPECT_EQ(got, 10u);
  // The same range can be fetched again.
  p = cache.getBuffer(10, 6);
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 6; ++i) p[i] = static_cast<unsigned char>(10 + i);
  EXPECT_EQ(cache.readCached(out.data(), 0, 16, &got), 0);
  EXPECT_TRUE(holdsImageBytes(out, 0, 16));
  cache.returnBuffer(1000);  // more than held: everything
  EXPECT_EQ(cache.readCached(out.data(), 0, 1, &got), 2060013);
}

TEST_F(SingleWindow, MemoryFailureIsReported) {
  if (kSanitized) GTEST_SKIP() << "sanitizer allocators abort on impossible sizes";
  ASSERT_EQ(cache.enable(16), 0);
  EXPECT_EQ(cache.initializeBuffer(uint64_t(1) << 62, 0), 2060002);
  EXPECT_EQ(cache.getBuffer(0, 1), nullptr);
  refill(16, 0, 16);  // still usable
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
    return [this](uint64_t start, uint64_t length, unsigned char* dest, uint64_t* filled) {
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
      *filled = i;
      inFlight.fetch_sub(1);
      finished.fetch_add(1);
      return rv;
    };
  }

  // One host read through the cache; checks the bytes and the count.
  ::testing::AssertionResult read(ReadCache& cache, const ReadCache::Fetch& f, uint64_t offset,
                                  uint64_t length) {
    readOffset = offset;
    readEnd = offset + length;
    std::vector<unsigned char> out(length + 1, 0xEE);
    uint64_t got = 99;
    const int rv = cache.readAhead(out.data(), offset, length, size, f, &got);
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
  ReadCache cache;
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
  if (c.piece <= c.window) {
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
                         ::testing::Values(AheadCase{2, 64, 10}, AheadCase{2, 100, 300},
                                           AheadCase{3, 7, 5}, AheadCase{4, 256, 100},
                                           AheadCase{4, 100, 64}, AheadCase{16, 64, 64},
                                           AheadCase{16, 1000, 1}),
                         aheadName);

TEST(ReadAheadSettings, WindowCountAndMode) {
  ReadCache cache;
  EXPECT_EQ(cache.enable(64, 0), 2060001);
  EXPECT_EQ(cache.enable(64, ReadCache::kMaxWindows + 1), 2060001);
  ASSERT_EQ(cache.enable(64, ReadCache::kMaxWindows), 0);
  EXPECT_TRUE(cache.readsAhead());
  ASSERT_EQ(cache.enable(0, 4), 0);  // no cache: nothing reads ahead
  EXPECT_FALSE(cache.isEnabled());
  EXPECT_FALSE(cache.readsAhead());
  unsigned char b[4];
  uint64_t got = 9;
  FakeImage image(100);
  EXPECT_EQ(cache.readAhead(b, 0, 4, 100, image.fetch(), &got), 2060001);
  EXPECT_EQ(got, 0u);
  ASSERT_EQ(cache.enable(64, 1), 0);  // one window: the single-window calls
  EXPECT_FALSE(cache.readsAhead());
  EXPECT_EQ(cache.readAhead(b, 0, 4, 100, image.fetch(), &got), 2060001);
}

// A fetch that fails part way: the read delivers the bytes before the
// failure and its code; the next read of those bytes fetches them again.
TEST(ReadAheadFailure, FailedWindowReportsTheCodeWithTheBytesBefore) {
  struct Case {
    const char* name;
    uint64_t failAt;
    bool sequential;  // reached by a sequential reader (a window fetched ahead)
  } cases[] = {
      {"AheadWindowMidway", 300, true},
      {"AheadWindowFirstByte", 320, true},  // 320 = 5 windows of 64
      {"OwnWindow", 700, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeImage image(1000);
    ReadCache cache;
    ASSERT_EQ(cache.enable(64, 4), 0);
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
      rv = cache.readAhead(out.data(), at, 50, image.size, f, &got);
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
  ReadCache cache;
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
    auto cache = std::make_unique<ReadCache>();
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

}  // namespace
