// The portable part of the platform layer: path joining, the replaceable
// sleeping function and the replaceable clock.
#include "common/Platform.h"

#include <atomic>
#include <chrono>

#include "PlatformInternal.h"

namespace Nimbulon::Common::Platform {

namespace {
// nullptr means "sleep for real"; tests swap in a recorder while other
// threads may be sleeping, hence the atomic.
std::atomic<SleepFunction> gSleepFunction{nullptr};
// nullptr means the system clock; swapped by tests as the sleep is.
std::atomic<ClockFunction> gClockFunction{nullptr};
}  // namespace

std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (detail::isSeparator(a.back())) return a + b;
  return a + pathSeparator() + b;
}

void sleepMillis(uint32_t milliseconds) {
  SleepFunction fn = gSleepFunction.load(std::memory_order_acquire);
  if (fn != nullptr) {
    fn(milliseconds);
    return;
  }
  detail::systemSleepMillis(milliseconds);
}

void setSleepFunction(SleepFunction fn) { gSleepFunction.store(fn, std::memory_order_release); }

int64_t nowSeconds() {
  ClockFunction fn = gClockFunction.load(std::memory_order_acquire);
  if (fn != nullptr) return fn();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void setClockFunction(ClockFunction fn) { gClockFunction.store(fn, std::memory_order_release); }

}  // namespace Nimbulon::Common::Platform
