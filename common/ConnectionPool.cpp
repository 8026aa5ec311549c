#include "common/ConnectionPool.h"

namespace Nimbulon::Common {

ConnectionPool::~ConnectionPool() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (CURL* handle : idle_) curl_easy_cleanup(handle);
  idle_.clear();
}

CURL* ConnectionPool::acquire() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!idle_.empty()) {
      // The most recently used handle has the freshest connection.
      CURL* handle = idle_.back();
      idle_.pop_back();
      return handle;
    }
  }
  return curl_easy_init();
}

void ConnectionPool::release(CURL* handle) {
  if (handle == nullptr) return;
  // An idle handle keeps no pointers into a finished request: only its
  // connection, TLS session and DNS caches survive the reset.
  curl_easy_reset(handle);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (idle_.size() < maxIdle_) {
      idle_.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(handle);
}

size_t ConnectionPool::idleCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_.size();
}

}  // namespace Nimbulon::Common
