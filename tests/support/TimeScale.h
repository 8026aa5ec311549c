// How much slower the code under test runs in this build. Time limits that a
// test sets on purpose (a transfer time-out that a stalled answer must hit)
// are multiplied by it, so that a sanitizer build reaches the same path as a
// plain build; the waits of the retry logic never sleep either way.
#ifndef NIMBULON_TESTS_SUPPORT_TIMESCALE_H
#define NIMBULON_TESTS_SUPPORT_TIMESCALE_H

#include <cstdint>

namespace nimbtest {

#if defined(__SANITIZE_THREAD__)
constexpr uint64_t kTimeScale = 10;
#elif defined(__SANITIZE_ADDRESS__)
constexpr uint64_t kTimeScale = 4;
#else
constexpr uint64_t kTimeScale = 1;
#endif

// A time limit in milliseconds for this build.
constexpr uint64_t scaledMillis(uint64_t millis) { return millis * kTimeScale; }

}  // namespace nimbtest

#endif
