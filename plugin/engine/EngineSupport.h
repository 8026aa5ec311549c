// Small pieces shared by the image entry points and their working functions:
// the exception barrier at the host boundary, the log of a server, fixed-width
// text fields of host records. Header-only; no state.
#ifndef NIMBULON_ENGINE_ENGINESUPPORT_H
#define NIMBULON_ENGINE_ENGINESUPPORT_H

#include <cstddef>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "common/Log.h"
#include "host/sts_errors.h"
#include "host/sts_types.h"
#include "records/ServerHandle.h"

namespace Nimbulon {
namespace Engine {

constexpr int kProgress = Quillon::Plugin::Common::SEV_PROGRESS;
constexpr int kWarning = Quillon::Plugin::Common::SEV_WARNING;
constexpr int kError = Quillon::Plugin::Common::SEV_ERROR;

inline unsigned long long u64(uint64_t v) { return static_cast<unsigned long long>(v); }

// The server's log, or null when the server cannot log (the entry points then
// refuse the call with 2060001).
inline const Quillon::Plugin::Common::Log* serverLog(const ServerHandle* server) {
  return server ? server->log : nullptr;
}

// Runs an entry point's body so that no exception reaches the host: memory
// exhaustion becomes 2060002, anything else 2060022, each with a log line.
template <typename Body>
sts_err_t guarded(const char* entryName, const ServerHandle* server,
                  const sts_session_def_v7_t* session, Body&& body) noexcept {
  const char* what = nullptr;
  sts_err_t rv = STS_ESOFTWARE;
  try {
    return static_cast<sts_err_t>(body());
  } catch (const std::bad_alloc&) {
    rv = STS_ENOMEM;
    what = "out of memory";
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  try {
    if (const auto* log = serverLog(server))
      log->logmsg(session, kError, "Error: %s stopped: %s (rv = %d)", entryName, what,
                  static_cast<int>(rv));
  } catch (...) {
    // The log itself failed; the code still tells the host what happened.
  }
  return rv;
}

// A text field of a host record that need not be terminated within its width.
inline std::string boundedText(const char* field, size_t width) {
  size_t n = 0;
  while (n < width && field[n] != '\0') ++n;
  return std::string(field, n);
}

// Copies text into a field of `width` bytes, cut to width - 1 and terminated;
// the rest of the field is zeroed.
inline void copyText(char* field, size_t width, const std::string& text) {
  if (width == 0) return;
  const size_t n = text.size() < width - 1 ? text.size() : width - 1;
  std::memcpy(field, text.data(), n);
  std::memset(field + n, 0, width - n);
}

}  // namespace Engine
}  // namespace Nimbulon

#endif
