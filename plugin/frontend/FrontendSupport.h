// Helpers shared by the front end's entry points: the exception barrier at
// the host boundary, bounded copies into host records, the container-name
// rule and the configuration file of a call. All functions are pure or use
// only what they are given, so any host thread may call them.
#ifndef NIMBULON_FRONTEND_FRONTENDSUPPORT_H
#define NIMBULON_FRONTEND_FRONTENDSUPPORT_H

#include <cstddef>
#include <exception>
#include <memory>
#include <new>
#include <string>

#include "common/ConfigFile.h"
#include "common/Log.h"
#include "frontend/ConfigText.h"
#include "host/sts_errors.h"
#include "host/sts_types.h"
#include "records/ServerHandle.h"

namespace Nimbulon {

// What the exception barrier needs to report a failure: the entry point's
// name and, once there is one, the log and the host session to log with.
struct EntryContext {
  const char* name;
  const Quillon::Plugin::Common::Log* log = nullptr;
  const sts_session_def_v7_t* session = nullptr;

  explicit EntryContext(const char* entryName) : name(entryName) {}
  EntryContext(const char* entryName, const ServerHandle* server) : name(entryName) {
    if (server != nullptr) {
      log = server->log;
      session = server->hostSession;
    }
  }
};

// Logs "Error: <what> in <entry> (rv = <code>)" when the context has a log;
// never throws.
void logUnexpected(const EntryContext& context, const char* what, sts_err_t code) noexcept;

// Runs an entry point's body so that no exception reaches the host: memory
// exhaustion gives 2060002, anything else 2060022, each with a log line.
template <typename Body>
sts_err_t guarded(EntryContext& context, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    logUnexpected(context, "memory allocation failed", STS_ENOMEM);
    return STS_ENOMEM;
  } catch (const std::exception& e) {
    logUnexpected(context, e.what(), STS_ESOFTWARE);
    return STS_ESOFTWARE;
  } catch (...) {
    logUnexpected(context, "unknown exception", STS_ESOFTWARE);
    return STS_ESOFTWARE;
  }
}

// Copies text into a host field of `size` bytes: at most size - 1
// characters, always terminated (nothing is written when size is 0).
void copyBounded(char* destination, size_t size, const std::string& text);

// The text of a host field that may lack its terminating zero.
std::string boundedText(const char* field, size_t size);

// The plug-in's configuration file as every call opens it (beside the
// library, base name "nimbulon", section "NIMB", the full key table).
std::unique_ptr<Quillon::Plugin::Common::ConfigFile> openConfig(
    Quillon::Plugin::Common::Log* log);

// Loads the running session's settings into a configuration that has not
// read the file, so that the text sent to the host shows what the session
// uses and a replacement starts from it.
void seedFromSession(Quillon::Plugin::Common::ConfigFile& config, const ServerHandle& server);

}  // namespace Nimbulon

#endif
