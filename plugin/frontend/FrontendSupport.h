// Helpers shared by the front end's entry points: the barrier's context of a
// server call and the configuration file of a call (the host boundary itself
// is boundary/HostBoundary.h). All functions are pure or use
// only what they are given, so any host thread may call them.
#ifndef NIMBULON_FRONTEND_FRONTENDSUPPORT_H
#define NIMBULON_FRONTEND_FRONTENDSUPPORT_H

#include <memory>

#include "boundary/HostBoundary.h"
#include "common/ConfigFile.h"
#include "common/Log.h"
#include "frontend/ConfigText.h"
#include "host/sts_errors.h"
#include "host/sts_types.h"
#include "records/ServerHandle.h"

namespace Nimbulon {

// The barrier's context of a call on a server: its log and host session,
// once there is a server that can log.
inline EntryContext contextOf(const char* entryName, const ServerHandle* server) {
  return server != nullptr ? EntryContext(entryName, server->log.get(), server->hostSession)
                           : EntryContext(entryName);
}

// The plug-in's configuration file as every call opens it (beside the
// library, base name "nimbulon", section "NIMB", the full key table).
std::unique_ptr<Nimbulon::Common::ConfigFile> openConfig(
    Nimbulon::Common::Log* log);

// Makes the session's LOG_LEVEL, LOG_MAX_SIZE and LOG_MAX_FILES the
// process's log settings. The variables NIMBULON_LOG_LEVEL,
// NIMBULON_LOG_MAX_SIZE and NIMBULON_LOG_MAX_FILES, when set, take the place
// of the keys for the process's log only (nimbctl sets them for its own log;
// the session keeps the file's values); an unusable one is logged and left
// out.
void applyLogSettings(const ServerHandle& server);

}  // namespace Nimbulon

#endif
