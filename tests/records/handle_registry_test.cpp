// The registry of live handles on its own: kinds, leases, and the waits of a
// call on a handle that another call is closing. Waits are observed through
// the registry's count of waiting calls, never through time.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "records/HandleRegistry.h"

namespace {

using Nimbulon::HandleKind;
using Nimbulon::HandleRegistry;
using Nimbulon::HandleUse;

// Spins (yielding) until a call waits on the address.
void untilWaiting(const void* handle, size_t count = 1) {
  while (HandleRegistry::instance().waiting(handle) < count) std::this_thread::yield();
}

// Walks one address through its life: never added, registered, then removed. A refused acquire
// comes back as a lease that tests false.
TEST(HandleRegistry, OnlyRegisteredHandlesOfTheRightKindGetALease) {
  HandleRegistry& r = HandleRegistry::instance();
  int image = 0;
  int other = 0;
  EXPECT_FALSE(r.acquire(nullptr, HandleKind::Image, HandleUse::Shared));
  EXPECT_FALSE(r.acquire(&image, HandleKind::Image, HandleUse::Exclusive)) << "never added";
  r.add(&image, HandleKind::Image);
  // The lease is a temporary that ends with this statement, so the acquires below are refused for
  // their kind or address, not because the handle is busy.
  EXPECT_TRUE(r.acquire(&image, HandleKind::Image, HandleUse::Exclusive));
  EXPECT_FALSE(r.acquire(&image, HandleKind::Server, HandleUse::Shared)) << "another kind";
  EXPECT_FALSE(r.acquire(&other, HandleKind::Image, HandleUse::Shared));
  r.remove(&image);
  EXPECT_FALSE(r.acquire(&image, HandleKind::Image, HandleUse::Exclusive)) << "removed";
}

// Both leases come from one thread, so if the second shared acquire waited for the first, this
// test would hang instead of failing.
TEST(HandleRegistry, SharedLeasesDoNotWaitForEachOther) {
  HandleRegistry& r = HandleRegistry::instance();
  int server = 0;
  r.add(&server, HandleKind::Server);
  HandleRegistry::Lease a = r.acquire(&server, HandleKind::Server, HandleUse::Shared);
  HandleRegistry::Lease b = r.acquire(&server, HandleKind::Server, HandleUse::Shared);
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  r.remove(&server);
}

TEST(HandleRegistry, ACloseWaitsForTheSharedCallsAndThenRetires) {
  HandleRegistry& r = HandleRegistry::instance();
  int server = 0;
  r.add(&server, HandleKind::Server);
  // The shared lease is taken before the closer starts, so the exclusive acquire is bound to find
  // the handle in use.
  HandleRegistry::Lease call = r.acquire(&server, HandleKind::Server, HandleUse::Shared);
  ASSERT_TRUE(call);
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    HandleRegistry::Lease close = r.acquire(&server, HandleKind::Server, HandleUse::Exclusive);
    ASSERT_TRUE(close);
    close.retire();
    closed = true;
  });
  // Without this wait, closed could be false merely because the thread had not yet reached
  // acquire.
  untilWaiting(&server);
  EXPECT_FALSE(closed.load()) << "the close waits while a call runs";
  call.release();
  closer.join();
  EXPECT_TRUE(closed.load());
  EXPECT_FALSE(r.contains(&server, HandleKind::Server));
  EXPECT_FALSE(r.acquire(&server, HandleKind::Server, HandleUse::Shared));
}

TEST(HandleRegistry, ACallWaitingOnAHandleThatIsReleasedIsRefused) {
  HandleRegistry& r = HandleRegistry::instance();
  int image = 0;
  r.add(&image, HandleKind::Image);
  HandleRegistry::Lease close = r.acquire(&image, HandleKind::Image, HandleUse::Exclusive);
  ASSERT_TRUE(close);
  // Starts as true, so a false at the end can only come from the thread's refused acquire.
  bool leased = true;
  std::thread second([&] {
    leased = static_cast<bool>(r.acquire(&image, HandleKind::Image, HandleUse::Exclusive));
  });
  untilWaiting(&image);
  // Retiring ends the lease and the registration together, so the waiter wakes to a handle that is
  // gone and is refused.
  close.retire();
  second.join();
  EXPECT_FALSE(leased);
}

TEST(HandleRegistry, AWaiterDoesNotTakeANewHandleAtTheReusedAddressForTheOldOne) {
  HandleRegistry& r = HandleRegistry::instance();
  int address = 0;
  r.add(&address, HandleKind::Image);
  HandleRegistry::Lease close = r.acquire(&address, HandleKind::Image, HandleUse::Exclusive);
  ASSERT_TRUE(close);
  bool leased = true;
  std::thread late([&] {
    leased = static_cast<bool>(r.acquire(&address, HandleKind::Image, HandleUse::Exclusive));
  });
  untilWaiting(&address);
  // The old handle's memory is given back and a new handle lands there
  // while the late call still waits; then the old close's lease ends.
  r.add(&address, HandleKind::Image);
  // This lease belongs to the first registration, so retiring it must leave the second one in
  // place.
  close.retire();
  late.join();
  EXPECT_FALSE(leased) << "the late call was for the old handle";
  EXPECT_TRUE(r.contains(&address, HandleKind::Image)) << "the new handle stays registered";
  EXPECT_TRUE(r.acquire(&address, HandleKind::Image, HandleUse::Exclusive));
  // The registry outlives the test and address is a stack variable, so an entry left behind could
  // match a later test's handle.
  r.remove(&address);
}

// Three threads take 2000 exclusive leases each, and most keeps the highest number seen inside at
// once.
TEST(HandleRegistry, ExclusiveCallsOnOneHandleTakeTurns) {
  HandleRegistry& r = HandleRegistry::instance();
  int image = 0;
  r.add(&image, HandleKind::Image);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  auto worker = [&] {
    for (int i = 0; i < 2000; ++i) {
      HandleRegistry::Lease lease = r.acquire(&image, HandleKind::Image, HandleUse::Exclusive);
      ASSERT_TRUE(lease);
      // A second holder in this stretch would read 2 here, and the final check for 1 would fail.
      const int now = ++inside;
      if (now > most) most = now;
      --inside;
    }
  };
  std::thread a(worker);
  std::thread b(worker);
  std::thread c(worker);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(1, most.load());
  r.remove(&image);
}

}  // namespace
