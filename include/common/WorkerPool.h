// WorkerPool: a bounded set of threads that run the process's background
// transfers (the uploads of the write pools, the writer checks beside them,
// the digests of upload bodies), in place of a thread started for each.
//
//   WorkerPool::Handle job = WorkerPool::shared().submit([&] { ... });
//   ...                      // the caller works on beside the job
//   job.wait();              // the job has run, whoever ran it
//
// Threads are started lazily, one when a job is queued and no worker is idle,
// up to the pool's limit; an idle worker waits for the next job and ends
// after kIdleExit without one, so that a process holds the threads (and their
// stacks' memory) of its transfers only while they keep coming. Jobs are taken
// in the order they were submitted. A job that no worker has taken yet when
// its handle is waited for is run by the waiting thread itself: a wait never
// depends on a job queued behind it (a job may submit and wait for another),
// and a pool that cannot start more threads slows its callers down but never
// stops them.
//
// A job must not throw: what it throws is dropped (a job reports its outcome
// through what it captured). What the job captured is destroyed before the
// job counts as ended, so a lease it holds is given back when wait() returns.
// A handle that is dropped without a wait leaves the job to run anyway.
//
// shutDown() runs what is queued, joins every worker and leaves the pool
// usable (the next submit starts a worker again); the plug-in calls it when
// the host terminates it, before the library can be unloaded. The shared pool
// is never destroyed: a process that exits without shutDown() has its idle
// workers ended by the system, and no exit path joins a thread.
#ifndef NIMBULON_COMMON_WORKERPOOL_H
#define NIMBULON_COMMON_WORKERPOOL_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/Export.h"

namespace Nimbulon::Common {

class PLUGIN_COMMON_API WorkerPool {
 public:
  struct Job;  // one submitted job and its state

  // What submit() hands back: a way to wait for the job and to ask whether
  // it has ended. Copies share the job.
  class PLUGIN_COMMON_API Handle {
   public:
    Handle() = default;
    // False for a default handle, or when submit() could not queue the job.
    bool valid() const { return job_ != nullptr; }
    // Returns once the job has run; runs it on this thread when no worker
    // has taken it yet. Returns at once for an invalid handle.
    void wait() const;
    // Takes the job back when no thread has taken it yet: it never runs,
    // what it captured is let go before this returns, and the handle counts
    // as ended. False (and nothing done) once a thread has it; never waits.
    bool cancel() const;
    // Whether the job has run or was cancelled (false for an invalid handle).
    bool ended() const;

   private:
    friend class WorkerPool;
    explicit Handle(std::shared_ptr<Job> job) : job_(std::move(job)) {}
    std::shared_ptr<Job> job_;
  };

  // The limit of the shared pool. WRITE_BUFFER_NUM allows 16 uploads per
  // image; eight images writing with four buffers each run 32 uploads, and
  // each upload's body digest runs beside it: 64 lets that much run at once
  // without letting a process hold threads without bound. Uploads beyond it
  // wait in the queue (their buffers and connections are bounded by the
  // write pools and the connection pools, not by the workers). The read
  // caches' windows fetched ahead share it: a window still queued when its
  // reader gets there is taken back and fetched by the reader.
  static constexpr size_t kSharedWorkers = 64;
  // How long a worker waits for a job before it ends: longer than the gap
  // between the uploads of a running backup, short beside a backup's length.
  static constexpr std::chrono::milliseconds kIdleExit{200};

  explicit WorkerPool(size_t maxWorkers);
  // shutDown(): no worker outlives the pool.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The process's pool (kSharedWorkers threads at most), made at first use.
  static WorkerPool& shared();

  // Queues job. An invalid handle (and the job not run) when no memory can
  // be had for it or the pool has no thread and none can be started; a
  // further worker that cannot be started is not a failure (the job runs on
  // a worker already there, or on the thread that waits for it).
  Handle submit(std::function<void()> job);

  // Runs every queued job, waits for the running ones and joins the workers.
  // Must not be called from a job.
  void shutDown();

  // Workers started and not yet joined.
  size_t workerCount() const;

  // For the library's exit: idle workers stop ending, and retired ones are
  // detached instead of joined.
  void letGoAtExit();

 private:
  void workerLoop();
  // Starts a worker when a job waits and none is idle; called with mutex_ held.
  void growLocked();
  // A worker that idled for kIdleExit hands its thread to retired_; called
  // with mutex_ held, by the worker itself.
  void retireLocked();
  // Joins the retired workers; called with mutex_ held.
  void reapLocked();

  const size_t maxWorkers_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> queue_;
  std::vector<std::thread> workers_;
  std::vector<std::thread> retired_;  // ended or ending, not yet joined
  size_t idle_ = 0;
  bool stopping_ = false;
  bool retiring_ = true;  // idle workers end after kIdleExit
  std::mutex shutDownMutex_;  // one shutDown() at a time
};

}  // namespace Nimbulon::Common

#endif
