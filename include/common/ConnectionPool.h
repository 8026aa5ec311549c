// ConnectionPool: idle libcurl easy handles of one server session. Reusing a
// handle keeps its TCP connection and TLS session alive between requests, so
// a series of requests costs one handshake. Safe to use from several threads.
#ifndef NIMBULON_COMMON_CONNECTIONPOOL_H
#define NIMBULON_COMMON_CONNECTIONPOOL_H

#include <cstddef>
#include <mutex>
#include <vector>

#include <curl/curl.h>

#include "common/Export.h"

namespace Nimbulon::Common {

class PLUGIN_COMMON_API ConnectionPool {
 public:
  explicit ConnectionPool(size_t maxIdle = 16) : maxIdle_(maxIdle) {}
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // An idle handle (reset to libcurl's defaults), or a new one; nullptr when
  // libcurl cannot make one.
  CURL* acquire();
  // Takes a handle back; beyond maxIdle it is cleaned up.
  void release(CURL* handle);
  size_t idleCount() const;

 private:
  mutable std::mutex mutex_;
  std::vector<CURL*> idle_;
  size_t maxIdle_;
};

}  // namespace Nimbulon::Common

#endif
