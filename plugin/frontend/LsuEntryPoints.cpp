// Storage units: listing, creating, deleting and describing the containers of
// a server, and the handles the host keeps on them. A token refused again
// right after a fresh login is followed by one more login here, so that the
// session's next call starts with a fresh token.
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "cloud/ContainerOperations.h"
#include "cloud/ObjectTransfer.h"
#include "common/ConfigFile.h"
#include "common/ContainerName.h"
#include "common/Log.h"
#include "frontend/FrontendSupport.h"
#include "frontend/EntryPoints.h"
#include "records/Codes.h"
#include "records/HandleRegistry.h"
#include "records/LsuHandle.h"
#include "records/ServerHandle.h"
#include "transport/MetadataCodec.h"

namespace Nimbulon {
namespace {

using Common::SEV_ERROR;
using Common::SEV_PROGRESS;

// The largest signed 64-bit number, 2^63 - 1. Capacity and use are fixed figures in these records;
// nothing is asked of the store to fill them.
constexpr uint64_t kReportedCapacity = 0x7FFFFFFFFFFFFFFFULL;
constexpr uint64_t kReportedUsed = 0;

// A server handle that a call can log through.
bool usable(const ServerHandle* server) {
  return server != nullptr && server->hostSession != nullptr && server->log != nullptr;
}

// The text is passed as an argument of "%s", so a percent sign in it is not taken as a format.
void logLine(const ServerHandle& server, int severity, const char* text) {
  server.log->logmsg(server.hostSession, severity, "%s", text);
}

// An empty name would address the account itself instead of a container.
sts_err_t refuseEmptyName(const ServerHandle& server, const std::string& name,
                          const char* operation) {
  // As in the two checks that follow, 0 means go on and any other code is returned to the host as
  // it is.
  if (!name.empty()) return 0;
  server.log->logmsg(server.hostSession, SEV_ERROR,
                     "Error: %s needs a storage-unit name, none was given (rv = %u)", operation,
                     static_cast<unsigned>(Codes::kInvalid));
  return Codes::kInvalid;
}

// A new storage unit's name follows the container-name rule: a "/" would
// address an object inside another container, which the store may even
// create.
sts_err_t refuseUnusableName(const ServerHandle& server, const std::string& name,
                             const char* operation) {
  // An empty answer means that the name is acceptable; otherwise it is the reason, which goes into
  // the log line. The refused name itself is made printable first, since it may hold characters
  // that would garble the log.
  const std::string problem = Common::ContainerName::problem(name);
  if (problem.empty()) return 0;
  server.log->logmsg(server.hostSession, SEV_ERROR,
                     "Error: %s: the storage-unit name \"%s\" cannot be a container name: %s "
                     "(rv = %u)",
                     operation, Common::ConfigFile::printable(name, 255).c_str(), problem.c_str(),
                     static_cast<unsigned>(Codes::kInvalid));
  return Codes::kInvalid;
}

// A storage-unit name field must hold its terminating zero: a name cut at
// the field's end would address another container than the host's.
sts_err_t refuseUnterminatedName(const ServerHandle& server, const char* field, size_t width,
                                 const char* operation) {
  // strnlen returns the full width when it finds no zero. In a field of 1024, a name of 1023
  // characters passes and one of 1024 is refused. This has to run before the name is copied out
  // with boundedText, since a string copied from the field no longer shows whether a zero was
  // there.
  if (::strnlen(field, width) < width) return 0;
  server.log->logmsg(server.hostSession, SEV_ERROR,
                     "Error: %s: the storage-unit name is not terminated within its %u "
                     "characters (rv = %u)",
                     operation, static_cast<unsigned>(width),
                     static_cast<unsigned>(Codes::kInvalid));
  return Codes::kInvalid;
}

// Proves that the container exists and is readable.
int fetchContainerProperties(ServerHandle& server, const std::string& container) {
  // Asks with no image name, so the request is about the container itself. The properties are
  // dropped; callers use only the code.
  ObjectTransfer api(&server);
  api.logInAgainAfterSecondRefusal();
  ImageProperties properties;
  return api.fetchImageProperties(container, nullptr, properties, true);
}

template <typename Info>
void writeCapacity(Info& info) {
  info.capacity = kReportedCapacity;
  info.capacityAgain = kReportedCapacity;
  info.used = kReportedUsed;
  info.usedAgain = kReportedUsed;
  // Keeps the used figure at or below the capacity in the record, whatever values the two
  // constants are given.
  if (info.used > info.capacity) info.used = info.capacity;
  if (info.usedAgain > info.capacityAgain) info.usedAgain = info.capacityAgain;
}

// The fields that the version-9 and version-11 records share.
template <typename Info>
void fillSharedInfo(Info& info, const ServerHandle& server, const std::string& name) {
  copyBounded(info.serverName, sizeof(info.serverName), server.serverName);
  copyBounded(info.lsuName, sizeof(info.lsuName), name);
  info.hostConstant1 = 1;
  info.hostText1[0] = '\0';
  info.hostText2[0] = '\0';
  info.hostConstant1Again = 1;
  info.hostConstant7 = 7;
  info.hostConstantFFFFFFFF = 0xFFFFFFFFULL;
  info.hostConstant1024 = 1024;
  info.hostConstant1024Again = 1024;
  writeCapacity(info);
  info.hostConstant0 = 0;
}

// This overload and the next let describeLsu serve both record versions: the type of its `info`
// argument picks one when the code is compiled.
void fillInfo(sts_lsu_info_v9_t& info, const ServerHandle& server, const std::string& name) {
  fillSharedInfo(info, server, name);
}

void fillInfo(sts_lsu_info_v11_t& info, const ServerHandle& server, const std::string& name) {
  // Only the version-11 record carries its version, so this is set here and not among the shared
  // fields.
  info.recordVersion = 11;
  fillSharedInfo(info, server, name);
}

// Both versions of stspi_get_lsu_prop_byname.
template <typename Info>
sts_err_t describeLsu(const char* entryName, const sts_lsu_ref_t* lsu, Info* info) {
  // Tested before the guarded call, because the server handle has to be read from this record to
  // take the lease.
  if (lsu == nullptr) return Codes::kInvalid;
  // The reference is the host's record; the server it names must be open.
  HandleRegistry::Lease serverLease =
      leaseFor(entryName, lsu->server, HandleKind::Server, HandleUse::Shared);
  // The handle is used as a pointer only after the registry has granted the lease. The lease lasts
  // to the end of the function, so the server cannot be closed while the request below is running.
  if (!serverLease) return Codes::kInvalid;
  ServerHandle* server = toServer(lsu->server);
  EntryContext context = contextOf(entryName, server);
  return guarded(context, [&]() -> sts_err_t {
    if (lsu == nullptr || !usable(server) || info == nullptr) return Codes::kInvalid;
    ScopedEntryLog scope(server->log.get(), server->hostSession, entryName, "()");
    sts_err_t refused = refuseUnterminatedName(*server, lsu->name, sizeof(lsu->name), entryName);
    if (refused != 0) return scope.withoutLeave(refused);
    const std::string name = boundedText(lsu->name, sizeof(lsu->name));
    refused = refuseEmptyName(*server, name, entryName);
    if (refused != 0) return scope.withoutLeave(refused);
    // A live request is made although the figures reported are fixed: it is what makes a container
    // that is missing or cannot be read give an error instead of a plausible record.
    int rv = fetchContainerProperties(*server, name);
    if (rv != 0) {
      server->log->logmsg(server->hostSession, SEV_ERROR,
                          "Error: failed to get storage properties for container %s (rv = %d)",
                          name.c_str(), rv);
      return scope.withoutLeave(static_cast<sts_err_t>(rv));
    }
    // Written last, so each refusal or failure above leaves the host's record as it was.
    fillInfo(*info, *server, name);
    return 0;
  });
}

}  // namespace
}  // namespace Nimbulon

using namespace Nimbulon;
namespace Common = Nimbulon::Common;

extern "C" {

// Takes a snapshot: the names are fetched once, completed with the configured containers and kept
// in a list handle, from which stspi_list_lsu hands them out one by one. Containers created later
// do not appear in a list that is already open.
sts_err_t stspi_open_lsu_list(sts_server_handle_t serverHandle, const void* /*unused*/,
                              sts_lsu_list_handle_t* outList) {
  HandleRegistry::Lease serverLease =
      leaseFor("stspi_open_lsu_list", serverHandle, HandleKind::Server, HandleUse::Shared);
  if (!serverLease) return Codes::kInvalid;
  ServerHandle* server = toServer(serverHandle);
  EntryContext context = contextOf("stspi_open_lsu_list", server);
  return guarded(context, [&]() -> sts_err_t {
    if (!usable(server) || outList == nullptr) return Codes::kInvalid;
    ScopedEntryLog scope(server->log.get(), server->hostSession, "stspi_open_lsu_list", "()");

    ContainerOperations api(server);
    api.logInAgainAfterSecondRefusal();
    std::vector<std::string> names;
    int rv = api.listContainers(names);
    if (rv != 0) {
      server->log->logmsg(server->hostSession, Common::SEV_ERROR,
                          "Error: failed to get list of containers (rv = %d)", rv);
      return scope.withoutLeave(static_cast<sts_err_t>(rv));
    }

    // Containers the user asked for are created on first sight.
    std::vector<std::string> listed = names;
    // Names are compared exactly, including case, so a configured name that differs from a listed
    // one only in case counts as missing.
    for (const std::string& wanted : server->settings.containers) {
      bool present = false;
      for (const std::string& name : listed) {
        if (name == wanted) {
          present = true;
          break;
        }
      }
      if (present) continue;
      server->log->logmsg(server->hostSession, Common::SEV_PROGRESS,
                          "disk volume %s doesn't exist, creating one...", wanted.c_str());
      rv = api.createLsu(wanted);
      if (rv != 0) {
        server->log->logmsg(server->hostSession, Common::SEV_ERROR,
                            "Error: failed to create disk volume %s (rv = %d)", wanted.c_str(),
                            rv);
        // One failed creation ends the call without a list. Containers created earlier in the loop
        // are not removed; the next call finds them in the store's listing and passes over them.
        return scope.withoutLeave(static_cast<sts_err_t>(rv));
      }
      // Added to the list being searched as well as returned, so a name configured twice is
      // created once and listed once.
      listed.push_back(wanted);
    }

    // The non-throwing form gives null when memory runs out, which is answered with a code of its
    // own here.
    std::unique_ptr<LsuListHandle> list(new (std::nothrow) LsuListHandle());
    if (list == nullptr) return scope.withoutLeave(Codes::kNoMemory);
    // A plain pointer, with no lease behind it once this call has returned. The server may be
    // closed before the list, so users of the list must acquire the server again before they touch
    // it.
    list->server = server;
    list->names.swap(listed);
    list->cursor = 0;
    *outList = toHost(HandleRegistry::instance().adopt(std::move(list), HandleKind::LsuList));
    return 0;
  });
}

sts_err_t stspi_open_lsu_list_v11(sts_server_handle_t serverHandle, const void* /*unused*/,
                                  sts_lsu_list_handle_t* outList) {
  HandleRegistry::Lease serverLease =
      leaseFor("stspi_open_lsu_list_v11", serverHandle, HandleKind::Server, HandleUse::Shared);
  if (!serverLease) return Codes::kInvalid;
  ServerHandle* server = toServer(serverHandle);
  EntryContext context = contextOf("stspi_open_lsu_list_v11", server);
  return guarded(context, [&]() -> sts_err_t {
    if (!usable(server) || outList == nullptr) return Codes::kInvalid;
    const ScopedEntryLog scope(server->log.get(), server->hostSession, "stspi_open_lsu_list_v11",
                               "()");
    // The inner call takes a second lease on the same server while this one is still held; both
    // are Shared, so they can stand side by side. The null handed on is the parameter that the
    // inner function ignores.
    return stspi_open_lsu_list(serverHandle, nullptr, outList);
  });
}

sts_err_t stspi_list_lsu(sts_lsu_list_handle_t listHandle, char* name) {
  // Exclusive because the call moves the cursor: two threads reading one list at the same time
  // could otherwise get the same name twice or skip one.
  HandleRegistry::Lease listLease =
      leaseFor("stspi_list_lsu", listHandle, HandleKind::LsuList, HandleUse::Exclusive);
  if (!listLease) return Codes::kInvalid;
  LsuListHandle* list = toLsuList(listHandle);
  // The names outlive the server's close; only the log lines need it.
  HandleRegistry::Lease serverLease =
      HandleRegistry::instance().acquire(list->server, HandleKind::Server, HandleUse::Shared);
  // A refused server lease is no error here. The pointer kept in the list may then be stale, so it
  // is replaced by null, and the context and the scope below do without a log.
  ServerHandle* server = serverLease ? list->server : nullptr;
  EntryContext context = contextOf("stspi_list_lsu", server);
  return guarded(context, [&]() -> sts_err_t {
    if (name == nullptr) return Codes::kInvalid;
    const ScopedEntryLog scope(usable(server) ? server->log.get() : nullptr,
                               usable(server) ? server->hostSession : nullptr, "stspi_list_lsu",
                               "()");
    // The answer at the end of the list as well as for an empty one. With two names, the calls at
    // cursor 0 and 1 return them; the third finds cursor 2, leaves the host's buffer alone and
    // returns this code, as does each call after it.
    sts_err_t rv = Codes::kNotFound;
    if (list->cursor < list->names.size()) {
      // The host's buffer holds 1024 characters.
      copyBounded(name, 1024, list->names[static_cast<size_t>(list->cursor)]);
      ++list->cursor;
      rv = 0;
    }
    return rv;
  });
}

sts_err_t stspi_close_lsu_list(sts_lsu_list_handle_t listHandle) {
  // Exclusive, so that no stspi_list_lsu call is still reading the names when the handle is given
  // up.
  HandleRegistry::Lease listLease =
      leaseFor("stspi_close_lsu_list", listHandle, HandleKind::LsuList, HandleUse::Exclusive);
  if (!listLease) return Codes::kInvalid;
  // Made without a server, since a list may be closed after its server.
  EntryContext context("stspi_close_lsu_list");
  return guarded(context, [&]() -> sts_err_t {
    // The registry took ownership when the list was adopted, so the handle is ended through the
    // lease and never deleted directly.
    listLease.retire();
    return 0;
  });
}

// Creates the container first and the handle after it, so a handle exists only for a container
// that the store has accepted. All name checks come before the first request.
sts_err_t stspi_create_lsu_v9(sts_server_handle_t serverHandle, const sts_lsu_def_v9_t* definition,
                              sts_lsu_handle_t* outLsu) {
  HandleRegistry::Lease serverLease =
      leaseFor("stspi_create_lsu_v9", serverHandle, HandleKind::Server, HandleUse::Shared);
  if (!serverLease) return Codes::kInvalid;
  ServerHandle* server = toServer(serverHandle);
  EntryContext context = contextOf("stspi_create_lsu_v9", server);
  return guarded(context, [&]() -> sts_err_t {
    if (!usable(server) || definition == nullptr || outLsu == nullptr) return Codes::kInvalid;
    ScopedEntryLog scope(server->log.get(), server->hostSession,
                         {"entry stspi_create_lsu_v9", "leaving stspi_create_lsu_v9"});
    // The order matters: the field must be known to be terminated before its text is copied, and
    // the empty name gets a message of its own before the general name rule is applied.
    sts_err_t refused = refuseUnterminatedName(*server, definition->name,
                                               sizeof(definition->name), "stspi_create_lsu_v9");
    if (refused != 0) return scope.withoutLeave(refused);
    const std::string name = boundedText(definition->name, sizeof(definition->name));
    refused = refuseEmptyName(*server, name, "stspi_create_lsu_v9");
    if (refused == 0) refused = refuseUnusableName(*server, name, "stspi_create_lsu_v9");
    if (refused != 0) return scope.withoutLeave(refused);

    ContainerOperations api(server);
    api.logInAgainAfterSecondRefusal();
    int rv = api.createLsu(name);
    if (rv != 0) {
      server->log->logmsg(server->hostSession, Common::SEV_ERROR,
                          "Error: failed to create disk volume %s (rv = %d)", name.c_str(), rv);
      return scope.withoutLeave(static_cast<sts_err_t>(rv));
    }

    std::unique_ptr<LsuHandle> lsu(new (std::nothrow) LsuHandle());
    if (lsu == nullptr) return scope.withoutLeave(Codes::kNoMemory);
    lsu->server = server;
    // The host's whole record is copied, so the handle does not depend on the host's memory after
    // the call.
    std::memcpy(&lsu->definition, definition, sizeof(lsu->definition));
    // Kept in the handle itself because stspi_close_lsu needs the session even when the server is
    // already closed.
    lsu->hostSession = server->hostSession;
    *outLsu = toHost(HandleRegistry::instance().adopt(std::move(lsu), HandleKind::Lsu));
    return 0;
  });
}

// Turns the version-11 definition into a version-9 one and lets stspi_create_lsu_v9 do the rest,
// so both versions create containers under the same rules and give the same kind of handle.
sts_err_t stspi_create_lsu_v11(sts_server_handle_t serverHandle,
                               const sts_lsu_def_v11_t* definition, sts_lsu_handle_t* outLsu) {
  HandleRegistry::Lease serverLease =
      leaseFor("stspi_create_lsu_v11", serverHandle, HandleKind::Server, HandleUse::Shared);
  if (!serverLease) return Codes::kInvalid;
  ServerHandle* server = toServer(serverHandle);
  EntryContext context = contextOf("stspi_create_lsu_v11", server);
  return guarded(context, [&]() -> sts_err_t {
    if (!usable(server) || definition == nullptr || outLsu == nullptr) return Codes::kInvalid;
    logLine(*server, Common::SEV_PROGRESS, "entering stspi_create_lsu_v11");
    sts_err_t refused = refuseUnterminatedName(*server, definition->name,
                                               sizeof(definition->name), "stspi_create_lsu_v11");
    // Tested here although version 9 tests it too: the name is copied into a zeroed record below,
    // where a missing terminator in the host's field might no longer show.
    if (refused != 0) return refused;
    sts_lsu_def_v9_t v9;
    // Zeroed first, because the name is copied without its terminating zero and relies on the
    // zeros left behind it. It also gives a defined value to anything in the record that the
    // copies below do not set.
    std::memset(&v9, 0, sizeof(v9));
    const std::string name = boundedText(definition->name, sizeof(definition->name));
    std::memcpy(v9.name, name.data(), name.size());
    // These copies are sized by the version-9 fields, so each version-11 field has to be at least
    // as wide as its counterpart, with the same element layout. A change to either record must
    // keep that true.
    std::memcpy(v9.u32a, definition->u32a, sizeof(v9.u32a));
    std::memcpy(v9.text1, definition->text1, sizeof(v9.text1));
    std::memcpy(v9.text2, definition->text2, sizeof(v9.text2));
    std::memcpy(v9.u32b, definition->u32b, sizeof(v9.u32b));
    std::memcpy(v9.u64, definition->u64, sizeof(v9.u64));
    std::memcpy(v9.text3, definition->text3, sizeof(v9.text3));
    // Empty names and names against the container rule are refused in there, so such a refusal is
    // logged under the version-9 name.
    return stspi_create_lsu_v9(serverHandle, &v9, outLsu);
  });
}

sts_err_t stspi_close_lsu(sts_lsu_handle_t lsuHandle) {
  // Exclusive, so a delete still running on this handle, which holds a Shared lease, cannot lose
  // it halfway.
  HandleRegistry::Lease lsuLease =
      leaseFor("stspi_close_lsu", lsuHandle, HandleKind::Lsu, HandleUse::Exclusive);
  if (!lsuLease) return Codes::kInvalid;
  LsuHandle* lsu = toLsu(lsuHandle);
  // A storage unit may be closed after its server; it then logs nothing.
  HandleRegistry::Lease serverLease =
      HandleRegistry::instance().acquire(lsu->server, HandleKind::Server, HandleUse::Shared);
  // As in stspi_list_lsu, the stored pointer is used only while a lease shows that the server is
  // open; otherwise null takes its place.
  ServerHandle* server = serverLease ? lsu->server : nullptr;
  EntryContext context = contextOf("stspi_close_lsu", server);
  return guarded(context, [&]() -> sts_err_t {
    // Copied out before the handle is retired: the scope below lives longer than the storage unit
    // and must not read the session through it.
    const sts_session_def_v7_t* session = lsu->hostSession;
    const ScopedEntryLog scope(server != nullptr ? server->log.get() : nullptr, session,
                               {"entry stspi_close_lsu", "leaving stspi_close_lsu"});
    lsuLease.retire();
    return 0;
  });
}

// Deletes the container in the store but leaves the handle registered, so the host still has to
// end it with stspi_close_lsu. Unlike the close, this needs an open server, because a request has
// to be sent.
sts_err_t stspi_delete_lsu(sts_lsu_handle_t lsuHandle) {
  HandleRegistry::Lease lsuLease =
      leaseFor("stspi_delete_lsu", lsuHandle, HandleKind::Lsu, HandleUse::Shared);
  if (!lsuLease) return Codes::kInvalid;
  LsuHandle* lsu = toLsu(lsuHandle);
  // The server comes from the handle and not from the caller, and it may have been closed since
  // the storage unit was created, so the pointer is checked with the registry before use.
  HandleRegistry::Lease serverLease =
      leaseFor("stspi_delete_lsu", lsu->server, HandleKind::Server, HandleUse::Shared);
  if (!serverLease) return Codes::kInvalid;
  ServerHandle* server = lsu->server;
  EntryContext context = contextOf("stspi_delete_lsu", server);
  return guarded(context, [&]() -> sts_err_t {
    if (!usable(server)) return Codes::kInvalid;
    ScopedEntryLog scope(server->log.get(), server->hostSession, "stspi_delete_lsu");
    const std::string name = lsu->container();
    // Most important here: a delete with an empty name would be addressed to the account and not
    // to one container.
    sts_err_t refused = refuseEmptyName(*server, name, "stspi_delete_lsu");
    if (refused != 0) return scope.withoutLeave(refused);
    ContainerOperations api(server);
    api.logInAgainAfterSecondRefusal();
    return static_cast<sts_err_t>(api.deleteLsu(name));
  });
}

// This and the version-11 entry point below differ only in the type of `info`, which selects the
// record that describeLsu fills, and in the name written to the log.
sts_err_t stspi_get_lsu_prop_byname(const sts_lsu_ref_t* lsu, sts_lsu_info_v9_t* info) {
  return describeLsu("stspi_get_lsu_prop_byname", lsu, info);
}

sts_err_t stspi_get_lsu_prop_byname_v11(const sts_lsu_ref_t* lsu, sts_lsu_info_v11_t* info) {
  return describeLsu("stspi_get_lsu_prop_byname_v11", lsu, info);
}

}  // extern "C"
