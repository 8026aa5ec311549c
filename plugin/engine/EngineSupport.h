// Small pieces shared by the image entry points and their working functions:
// the log severities and the log of a server; the host boundary itself
// (barrier, bounded copies, entry/leave lines) is boundary/HostBoundary.h.
// Header-only; no state.
#ifndef NIMBULON_ENGINE_ENGINESUPPORT_H
#define NIMBULON_ENGINE_ENGINESUPPORT_H

#include <cstdint>

#include "boundary/HostBoundary.h"
#include "common/Log.h"
#include "host/sts_errors.h"
#include "host/sts_types.h"
#include "records/ServerHandle.h"

namespace Nimbulon {
namespace Engine {

constexpr int kProgress = Nimbulon::Common::SEV_PROGRESS;
constexpr int kWarning = Nimbulon::Common::SEV_WARNING;
constexpr int kError = Nimbulon::Common::SEV_ERROR;

inline unsigned long long u64(uint64_t v) { return static_cast<unsigned long long>(v); }

// The server's log, or null when the server cannot log (the entry points then
// refuse the call with 2060001).
inline const Nimbulon::Common::Log* serverLog(const ServerHandle* server) {
  return server ? server->log.get() : nullptr;
}

// The barrier's context of a call that logs through a server's log.
inline EntryContext callOn(const char* entryName, const ServerHandle* server,
                           const sts_session_def_v7_t* session) {
  return EntryContext(entryName, serverLog(server), session);
}

}  // namespace Engine
}  // namespace Nimbulon

#endif
