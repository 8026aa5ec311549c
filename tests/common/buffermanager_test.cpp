// BufferManager: the read cache (hits, partial hits, refills).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/BufferManager.h"

using Quillon::Plugin::Common::BufferManager;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Drives BufferManager as a read cache that holds one window of an image. The calls go in order:
// enable sets the size, initializeBuffer starts an empty window at an image offset, getBuffer
// hands out the place to write downloaded bytes, and readCached copies out what is held from the
// front of the asked range. readCached returns 0 when it served everything and 2060013 when it
// served less, with the count in its last argument. kSanitized only skips the test that asks for
// an impossible amount of memory.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// --- read cache ---

struct ReadCache : ::testing::Test {
  BufferManager cache;
  // A refill of `size` bytes at `start` whose byte at image offset x is x & 0xff.
  void refill(uint64_t size, uint64_t start, uint64_t filled) {
    // An ASSERT in a helper ends only the helper; the calling test goes on after a failed refill.
    ASSERT_EQ(cache.initializeBuffer(size, start), 0);
    unsigned char* p = cache.getBuffer(0, filled);
    ASSERT_NE(p, nullptr);
    // The value is the low byte of the image offset, so bytes from a wrong place show: offset 1000
    // holds 1000 - 768 = 232.
    for (uint64_t i = 0; i < filled; ++i) p[i] = static_cast<unsigned char>(start + i);
  }
  static bool holdsImageBytes(const std::vector<unsigned char>& v, uint64_t offset, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i)
      if (v[i] != static_cast<unsigned char>(offset + i)) return false;
    return true;
  }
};

TEST_F(ReadCache, ZeroSizeMeansNoCache) {
  EXPECT_EQ(cache.enable(nullptr, 1, 0, 0), 0);
  EXPECT_FALSE(cache.isReadEnabled());
  // Without a cache a refill is refused with 2060001.
  EXPECT_EQ(cache.initializeBuffer(16, 0), 2060001);
}

TEST_F(ReadCache, HitPartialAndMiss) {
  ASSERT_EQ(cache.enable(nullptr, 1, 16, 16), 0);
  ASSERT_TRUE(cache.isReadEnabled());
  EXPECT_EQ(cache.cacheSize(), 16u);
  std::vector<unsigned char> out(32, 0xee);
  uint64_t got = 99;
  EXPECT_EQ(cache.readCached(out.data(), 0, 4, &got), 2060013);  // nothing held yet
  EXPECT_EQ(got, 0u);

  refill(16, 100, 16);
  // The window holds 100 to 115. A read of 16 bytes at 108 would need bytes up to 123, so it gets
  // 8.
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
    // This holds trivially when got is 0; the next check then shows that the output was not
    // touched.
    EXPECT_TRUE(holdsImageBytes(out, c.offset, got));
    EXPECT_EQ(out[got], 0xee);  // nothing beyond what was served
  }
}

TEST_F(ReadCache, RefillEmptiesTheCache) {
  ASSERT_EQ(cache.enable(nullptr, 1, 16, 16), 0);
  refill(16, 0, 16);
  // Starting a window at 200 drops the old bytes at once, before anything is written to the new
  // one.
  ASSERT_EQ(cache.initializeBuffer(16, 200), 0);
  std::vector<unsigned char> out(16);
  uint64_t got = 1;
  EXPECT_EQ(cache.readCached(out.data(), 0, 16, &got), 2060013);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(cache.readCached(out.data(), 200, 1, &got), 2060013);  // not downloaded yet
}

TEST_F(ReadCache, OversizedRefillForALargeHostRead) {
  ASSERT_EQ(cache.enable(nullptr, 1, 16, 16), 0);
  // The refill may be larger than the 16 bytes given to enable.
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

TEST_F(ReadCache, GetBufferStaysInsideTheRefillWithoutHoles) {
  ASSERT_EQ(cache.enable(nullptr, 1, 16, 16), 0);
  ASSERT_EQ(cache.initializeBuffer(16, 0), 0);
  // Space is handed out from the front without gaps. After 10 bytes, 7 more would end at 17, past
  // the 16 of the refill, while 6 fit.
  EXPECT_EQ(cache.getBuffer(0, 17), nullptr);   // past the refill
  EXPECT_EQ(cache.getBuffer(4, 4), nullptr);    // would leave bytes 0..3 unwritten
  EXPECT_NE(cache.getBuffer(0, 10), nullptr);
  EXPECT_EQ(cache.getBuffer(10, 7), nullptr);
  EXPECT_NE(cache.getBuffer(10, 6), nullptr);
  // UINT64_MAX + 1 wraps to 0, so a check that simply adds offset and length would accept this
  // range.
  EXPECT_EQ(cache.getBuffer(UINT64_MAX, 1), nullptr);
}

TEST_F(ReadCache, ReturnBufferUnmarksAFailedDownload) {
  ASSERT_EQ(cache.enable(nullptr, 1, 16, 16), 0);
  refill(16, 0, 10);
  unsigned char* p = cache.getBuffer(10, 6);
  ASSERT_NE(p, nullptr);
  // getBuffer counts its bytes as held before they are written. Giving back the last 6 leaves 16 -
  // 6 = 10, which is what the next read gets.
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

TEST_F(ReadCache, MemoryFailureIsReported) {
  if (kSanitized) GTEST_SKIP() << "sanitizer allocators abort on impossible sizes";
  ASSERT_EQ(cache.enable(nullptr, 1, 16, 16), 0);
  // After a failed allocation no place to write may be handed out, yet the next normal refill has
  // to work.
  EXPECT_EQ(cache.initializeBuffer(uint64_t(1) << 62, 0), 2060002);
  EXPECT_EQ(cache.getBuffer(0, 1), nullptr);
  refill(16, 0, 16);  // still usable
}
}  // namespace
