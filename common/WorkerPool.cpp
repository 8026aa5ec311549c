#include "common/WorkerPool.h"

#include <atomic>
#include <cstddef>
#include <exception>
#include <new>
#include <system_error>
#include <utility>

namespace Nimbulon::Common {

struct WorkerPool::Job {
  enum State { Queued, Running, Ended };
  std::function<void()> fn;
  std::atomic<int> state{Queued};
  std::mutex mutex;
  std::condition_variable done;

  // Takes the job for the calling thread; false when another thread has.
  bool claim() {
    int expected = Queued;
    return state.compare_exchange_strong(expected, Running, std::memory_order_acq_rel);
  }
  // Runs a claimed job and announces its end once its captures are gone.
  void run() {
    try {
      fn();
    } catch (...) {
      // A job reports through what it captured; nothing may leave a worker.
    }
    finish();
  }
  // Lets go of what a claimed job captured and announces its end.
  void finish() {
    try {
      fn = nullptr;
    } catch (...) {
    }
    std::lock_guard<std::mutex> lock(mutex);
    state.store(Ended, std::memory_order_release);
    done.notify_all();
  }
};

void WorkerPool::Handle::wait() const {
  if (!job_) return;
  if (job_->claim()) {
    job_->run();
    return;
  }
  std::unique_lock<std::mutex> lock(job_->mutex);
  job_->done.wait(lock, [this] { return job_->state.load(std::memory_order_acquire) == Job::Ended; });
}

bool WorkerPool::Handle::cancel() const {
  if (!job_ || !job_->claim()) return false;
  // Its queue entry stays until a worker meets it and finds it claimed.
  job_->finish();
  return true;
}

bool WorkerPool::Handle::ended() const {
  return job_ && job_->state.load(std::memory_order_acquire) == Job::Ended;
}

WorkerPool::WorkerPool(size_t maxWorkers) : maxWorkers_(maxWorkers == 0 ? 1 : maxWorkers) {}

WorkerPool::~WorkerPool() { shutDown(); }

namespace {

std::atomic<WorkerPool*> sharedPool{nullptr};

// At exit (or unload) no worker retires any more, and the threads of retired
// workers, which have ended or are ending, are let go: nothing on an exit
// path waits for a thread.
struct ExitGuard {
  ~ExitGuard() {
    WorkerPool* pool = sharedPool.load(std::memory_order_acquire);
    if (pool != nullptr) pool->letGoAtExit();
  }
} exitGuard;

}  // namespace

WorkerPool& WorkerPool::shared() {
  // Never destroyed: an exit path must not join threads (see the header).
  static WorkerPool* pool = [] {
    WorkerPool* made = new WorkerPool(kSharedWorkers);
    sharedPool.store(made, std::memory_order_release);
    return made;
  }();
  return *pool;
}

void WorkerPool::letGoAtExit() {
  // A thread the system ended at exit may have held the lock: the lock is
  // tried, never waited for, and without it nothing is done.
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  for (int tries = 0; !lock.owns_lock() && tries < 1000; ++tries) {
    std::this_thread::yield();
    lock.try_lock();
  }
  if (!lock.owns_lock()) return;
  retiring_ = false;
  for (std::thread& worker : retired_) {
    if (worker.joinable()) worker.detach();
  }
  retired_.clear();
}

WorkerPool::Handle WorkerPool::submit(std::function<void()> job) {
  if (!job) return Handle();
  std::shared_ptr<Job> entry;
  try {
    entry = std::make_shared<Job>();
    entry->fn = std::move(job);
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(entry);
    growLocked();
    if (workers_.empty() && !stopping_) {
      // Not one thread to be had: the caller does without the pool rather
      // than leave a job that nothing but its waiter would ever run.
      queue_.pop_back();
      return Handle();
    }
  } catch (const std::exception&) {
    return Handle();
  }
  wake_.notify_one();
  return Handle(std::move(entry));
}

void WorkerPool::growLocked() {
  reapLocked();
  if (stopping_ || idle_ >= queue_.size() || workers_.size() >= maxWorkers_) return;
  try {
    workers_.reserve(workers_.size() + 1);
    workers_.emplace_back([this] { workerLoop(); });
  } catch (const std::exception&) {
    // No thread to be had now: the job waits for a worker or for its waiter.
  }
}

void WorkerPool::workerLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) return;
      ++idle_;
      const bool woken =
          wake_.wait_for(lock, kIdleExit, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (!woken && retiring_) {
        retireLocked();
        return;
      }
      continue;
    }
    std::shared_ptr<Job> job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    // A waiter may have run it already.
    if (job->claim()) job->run();
    job.reset();
    lock.lock();
  }
}

void WorkerPool::retireLocked() {
  const std::thread::id self = std::this_thread::get_id();
  for (size_t i = 0; i < workers_.size(); ++i) {
    if (workers_[i].get_id() != self) continue;
    try {
      retired_.push_back(std::move(workers_[i]));
    } catch (const std::exception&) {
      workers_[i].detach();  // no room to be joined later: it ends on its own
    }
    workers_.erase(workers_.begin() + static_cast<std::ptrdiff_t>(i));
    return;
  }
  // Not listed: shutDown() holds it and joins it.
}

void WorkerPool::reapLocked() {
  // A retired worker only returns once it is listed here; it takes no lock
  // on its way out, so joining it under mutex_ cannot wait for the lock.
  for (std::thread& worker : retired_) {
    try {
      if (worker.joinable()) worker.join();
    } catch (const std::system_error&) {
      worker.detach();
    }
  }
  retired_.clear();
}

void WorkerPool::shutDown() {
  std::lock_guard<std::mutex> one(shutDownMutex_);
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    workers.swap(workers_);
    reapLocked();
  }
  wake_.notify_all();
  for (std::thread& worker : workers) {
    try {
      if (worker.joinable()) worker.join();
    } catch (const std::system_error&) {
      worker.detach();  // a join the system refuses must not end the process
    }
  }
  // Jobs no worker took (none was ever started) run here.
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (queue_.empty()) {
        stopping_ = false;
        break;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    if (job->claim()) job->run();
  }
}

size_t WorkerPool::workerCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return workers_.size();
}

}  // namespace Nimbulon::Common
