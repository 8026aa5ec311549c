// A gate that a test's job or fault waits at until the test opens it: the
// order of two threads is forced without a timed wait.
#ifndef NIMBULON_TESTS_SUPPORT_GATE_H
#define NIMBULON_TESTS_SUPPORT_GATE_H

#include <condition_variable>
#include <mutex>

namespace nimbtest {

class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

}  // namespace nimbtest

#endif
