// WorkerPool: jobs run once each, on at most the pool's threads; a wait runs a
// job no worker has taken, so a job that waits for one queued behind it ends;
// captures are gone when a wait returns; shutDown joins and leaves the pool
// usable.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/WorkerPool.h"
#include "tests/support/Gate.h"

namespace Common = Nimbulon::Common;
using Common::WorkerPool;
using nimbtest::Gate;

namespace {

TEST(WorkerPool, EveryJobRunsOnceOnAtMostTheLimitOfThreads) {
  WorkerPool pool(3);
  Gate gate;
  std::atomic<int> runs{0};
  std::atomic<int> started{0};
  std::vector<WorkerPool::Handle> jobs;
  for (int i = 0; i < 20; ++i) {
    jobs.push_back(pool.submit([&] {
      ++started;
      gate.wait();
      ++runs;
    }));
    ASSERT_TRUE(jobs.back().valid());
  }
  // Three workers take three jobs and stay at the gate; the rest queue.
  while (started.load() < 3) std::this_thread::yield();
  EXPECT_EQ(pool.workerCount(), 3u);
  EXPECT_EQ(started.load(), 3);
  EXPECT_FALSE(jobs[19].ended());
  gate.open();
  for (const auto& job : jobs) job.wait();
  for (const auto& job : jobs) EXPECT_TRUE(job.ended());
  EXPECT_EQ(runs.load(), 20);
  EXPECT_LE(pool.workerCount(), 3u);
}

// With its only worker taken, a job that no worker has started runs on the
// thread that waits for it; and a job that waits for a job queued behind it
// runs that one itself instead of waiting for ever.
TEST(WorkerPool, AWaitRunsAJobNoWorkerHasTaken) {
  WorkerPool pool(1);
  Gate hold;
  std::atomic<bool> holding{false};
  WorkerPool::Handle blocker = pool.submit([&] {
    holding = true;
    hold.wait();
  });
  while (!holding.load()) std::this_thread::yield();

  std::thread::id ranOn;
  WorkerPool::Handle queued = pool.submit([&] { ranOn = std::this_thread::get_id(); });
  queued.wait();
  EXPECT_TRUE(queued.ended());
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  hold.open();
  blocker.wait();

  // A job that waits for one submitted after it, on a pool of one worker.
  std::atomic<int> inner{0};
  WorkerPool::Handle outer = pool.submit([&] {
    WorkerPool::Handle behind = pool.submit([&] { ++inner; });
    behind.wait();
    ++inner;
  });
  outer.wait();
  EXPECT_EQ(inner.load(), 2);
}

// What a job captured is gone when its wait returns (a lease it held is
// given back), whoever ran it; a job that throws ends as any other.
TEST(WorkerPool, CapturesAreReleasedBeforeTheJobEnds) {
  WorkerPool pool(1);
  // Run by the worker.
  auto lease = std::make_shared<int>(7);
  Gate gate;
  WorkerPool::Handle job = pool.submit([lease, &gate] { gate.wait(); });
  EXPECT_EQ(lease.use_count(), 2);
  gate.open();
  job.wait();
  EXPECT_EQ(lease.use_count(), 1);
  // Run by the waiter, the worker being held.
  Gate hold;
  std::atomic<bool> holding{false};
  WorkerPool::Handle blocker = pool.submit([&] {
    holding = true;
    hold.wait();
  });
  while (!holding.load()) std::this_thread::yield();
  job = pool.submit([lease] {});
  EXPECT_EQ(lease.use_count(), 2);
  job.wait();
  EXPECT_EQ(lease.use_count(), 1);
  hold.open();
  blocker.wait();

  WorkerPool::Handle thrower = pool.submit([] { throw std::runtime_error("job"); });
  thrower.wait();
  EXPECT_TRUE(thrower.ended());
  EXPECT_FALSE(pool.submit(nullptr).valid());
  WorkerPool::Handle none;
  none.wait();  // returns at once
  EXPECT_FALSE(none.ended());
}

// A job taken back before any thread has it never runs and lets go of what
// it captured at once; one that a thread has cannot be taken back, and the
// worker that meets a taken-back job in the queue passes it by.
TEST(WorkerPool, ACancelTakesBackOnlyAJobNoThreadHas) {
  WorkerPool pool(1);
  Gate hold;
  std::atomic<bool> holding{false};
  WorkerPool::Handle running = pool.submit([&] {
    holding = true;
    hold.wait();
  });
  while (!holding.load()) std::this_thread::yield();
  auto lease = std::make_shared<int>(7);
  std::atomic<int> ranQueued{0};
  WorkerPool::Handle queued = pool.submit([lease, &ranQueued] { ++ranQueued; });
  std::atomic<int> ranAfter{0};
  WorkerPool::Handle after = pool.submit([&] { ++ranAfter; });
  ASSERT_TRUE(queued.valid());
  EXPECT_EQ(lease.use_count(), 2);
  EXPECT_FALSE(running.cancel());
  EXPECT_TRUE(queued.cancel());
  EXPECT_EQ(lease.use_count(), 1);
  EXPECT_TRUE(queued.ended());
  EXPECT_FALSE(queued.cancel());
  queued.wait();  // returns at once: the job is over
  hold.open();
  running.wait();
  after.wait();
  EXPECT_EQ(ranQueued.load(), 0);
  EXPECT_EQ(ranAfter.load(), 1);
  EXPECT_FALSE(after.cancel());
}

TEST(WorkerPool, ShutDownRunsWhatIsQueuedJoinsAndLeavesThePoolUsable) {
  WorkerPool pool(2);
  std::atomic<int> runs{0};
  std::vector<WorkerPool::Handle> jobs;
  for (int i = 0; i < 8; ++i) jobs.push_back(pool.submit([&] { ++runs; }));
  pool.shutDown();
  EXPECT_EQ(pool.workerCount(), 0u);
  EXPECT_EQ(runs.load(), 8);
  for (const auto& job : jobs) EXPECT_TRUE(job.ended());

  WorkerPool::Handle again = pool.submit([&] { ++runs; });
  again.wait();
  EXPECT_EQ(runs.load(), 9);
  EXPECT_LE(pool.workerCount(), 1u);
}

// A dropped handle leaves its job to run; the pool's destruction waits for it.
TEST(WorkerPool, DestructionWaitsForJobsWhoseHandlesWereDropped) {
  std::atomic<int> runs{0};
  {
    WorkerPool pool(2);
    for (int i = 0; i < 5; ++i) pool.submit([&] { ++runs; });
  }
  EXPECT_EQ(runs.load(), 5);
}

}  // namespace
