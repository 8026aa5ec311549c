// Runs a bound cpp-httplib server on a thread of its own. The server's stop()
// does nothing until listening has begun, so a test that stops it early would
// hang in join(); start() therefore returns only once the server listens.
#ifndef NIMBULON_TESTS_SERVETHREAD_H
#define NIMBULON_TESTS_SERVETHREAD_H

#include <thread>

#include <httplib.h>

namespace nimbtest {

inline std::thread serveInBackground(httplib::Server& server) {
  std::thread serving([&server] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();
  return serving;
}

}  // namespace nimbtest

#endif
