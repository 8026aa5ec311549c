// Registration with the host: version negotiation, the entry-point tables,
// the plug-in's description and the process-wide start-up that every later
// call relies on (library directory, libcurl, XML parser).
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "common/ConfigFile.h"
#include "common/CurlSupport.h"
#include "common/WorkerPool.h"
#include "common/Xml.h"
#include "records/Codes.h"
#include "records/ConfigKeys.h"
#include "records/HandleRegistry.h"
#include "records/LogIdentity.h"
#include "records/PluginLocation.h"
#include "registration/EntryPoints.h"
#include "registration/Registration.h"

namespace Nimbulon {
namespace {

constexpr const char* kTypeName = "nimbulon";
constexpr const char* kDescription = "Nimbulon Plugin";
constexpr const char* kVersionText = "1.1.2.75000_2013.0320";

// Atomic because startUp reads it before taking its mutex. It is never set back to false, so it
// outlives stspi_terminate.
std::atomic<bool> gStartupDone{false};

// The configuration entry points, behind the check that their server handle
// is open: an unknown or closed handle is refused before it is read, and a
// close of the server waits for the call to end.
sts_err_t checkedIoctl(sts_server_handle_t server, int command, void* argument) {
  // The lease must stay a named local: it is held until the return, so the forwarded call runs
  // entirely under it. A temporary would be given back before that call began.
  HandleRegistry::Lease lease =
      leaseFor("stspi_ioctl", server, HandleKind::Server, HandleUse::Shared);
  if (!lease) return Codes::kInvalid;
  return stspi_ioctl(server, command, argument);
}

sts_err_t checkedGetServerConfig(sts_server_handle_t server, char* buffer, uint32_t bufferSize,
                                 uint32_t* outLength) {
  // A refused handle returns before buffer and outLength are written, so the caller has to go by
  // the return code.
  HandleRegistry::Lease lease =
      leaseFor("stspi_get_server_config_v11", server, HandleKind::Server, HandleUse::Shared);
  if (!lease) return Codes::kInvalid;
  return stspi_get_server_config_v11(server, buffer, bufferSize, outLength);
}

sts_err_t checkedSetServerConfig(sts_server_handle_t server, const char* configText,
                                 char* errorBuffer, uint32_t errorBufferSize) {
  HandleRegistry::Lease lease =
      leaseFor("stspi_set_server_config_v11", server, HandleKind::Server, HandleUse::Shared);
  if (!lease) return Codes::kInvalid;
  return stspi_set_server_config_v11(server, configText, errorBuffer, errorBufferSize);
}

// Stores entry points of differing signatures as one generic function pointer type. The cast
// switches off the compiler's signature check: a function put into the wrong slot still builds,
// and each pointer must be called through its real signature.
template <typename Fn>
sts_entry_fn slot(Fn fn) {
  return reinterpret_cast<sts_entry_fn>(fn);
}

// The initialisers make every slot null first, so a slot without an assignment below stays null.
// Inclusion and the two server configuration entries are assigned in v11 only.
struct Tables {
  sts_entry_fn v9[STS_ENTRY_TABLE_V9_SLOTS] = {};
  sts_entry_fn v11[STS_ENTRY_TABLE_V11_SLOTS] = {};
  sts_entry_fn lsuV9[STS_LSU_TABLE_SLOTS] = {};
  sts_entry_fn lsuV11[STS_LSU_TABLE_SLOTS] = {};

  // The loop sees both arrays as bare pointers and knows neither length, so an index used in it
  // must lie within the v9 and the v11 table alike.
  Tables() {
    // Slots shared by both tables.
    for (sts_entry_fn* t : {v9, v11}) {
      t[STS_SLOT_CLAIM] = slot(&stspi_claim);
      t[STS_SLOT_CLOSE_IMAGE] = slot(&stspi_close_image);
      t[STS_SLOT_CLOSE_IMAGE_LIST] = slot(&stspi_close_image_list);
      t[STS_SLOT_CLOSE_LSU_LIST] = slot(&stspi_close_lsu_list);
      t[STS_SLOT_CLOSE_SERVER] = slot(&stspi_close_server);
      t[STS_SLOT_GET_SERVER_PROP] = slot(&stspi_get_server_prop);
      t[STS_SLOT_GET_SERVER_PROP_BYNAME] = slot(&stspi_get_server_prop_byname);
      // The table gets the checked wrapper, not stspi_ioctl itself; otherwise the host's calls
      // would go round the lease.
      t[STS_SLOT_IOCTL] = slot(&checkedIoctl);
      t[STS_SLOT_LIST_LSU] = slot(&stspi_list_lsu);
      t[STS_SLOT_OPEN_SERVER] = slot(&stspi_open_server);
      t[STS_SLOT_OPEN_IMAGE_LIST] = slot(&stspi_open_image_list);
      t[STS_SLOT_READ_IMAGE] = slot(&stspi_read_image);
      t[STS_SLOT_TERMINATE] = slot(&stspi_terminate);
      t[STS_SLOT_WRITE_IMAGE] = slot(&stspi_write_image);
      t[STS_SLOT_NOOP] = slot(&stspi_noop);
      t[STS_SLOT_READ_IMAGE_META] = slot(&stspi_read_image_meta);
      t[STS_SLOT_WRITE_IMAGE_META] = slot(&stspi_write_image_meta);
    }
    // Versions 9 and 10.
    v9[STS_SLOT_CREATE_IMAGE] = slot(&stspi_create_image_v9);
    v9[STS_SLOT_DELETE_IMAGE] = slot(&stspi_delete_image_v9);
    v9[STS_SLOT_GET_IMAGE_PROP] = slot(&stspi_get_image_prop_v7);
    v9[STS_SLOT_GET_IMAGE_PROP_BYNAME] = slot(&stspi_get_image_prop_byname_v7);
    v9[STS_SLOT_GET_LSU_PROP_BYNAME] = slot(&stspi_get_lsu_prop_byname);
    v9[STS_SLOT_LIST_IMAGE] = slot(&stspi_list_image_v7);
    v9[STS_SLOT_OPEN_LSU_LIST] = slot(&stspi_open_lsu_list);
    v9[STS_SLOT_OPEN_IMAGE] = slot(&stspi_open_image_v7);
    // Version 11.
    v11[STS_SLOT_CREATE_IMAGE] = slot(&stspi_create_image_v10);
    v11[STS_SLOT_DELETE_IMAGE] = slot(&stspi_delete_image_v10);
    v11[STS_SLOT_GET_IMAGE_PROP] = slot(&stspi_get_image_prop_v10);
    v11[STS_SLOT_GET_IMAGE_PROP_BYNAME] = slot(&stspi_get_image_prop_byname_v10);
    v11[STS_SLOT_GET_LSU_PROP_BYNAME] = slot(&stspi_get_lsu_prop_byname_v11);
    v11[STS_SLOT_INCLUDE_IN_IMAGE] = slot(&stspi_include_in_image);
    v11[STS_SLOT_LIST_IMAGE] = slot(&stspi_list_image_v10);
    v11[STS_SLOT_OPEN_LSU_LIST] = slot(&stspi_open_lsu_list_v11);
    v11[STS_SLOT_OPEN_IMAGE] = slot(&stspi_open_image_v10);
    v11[STS_SLOT_GET_SERVER_CONFIG] = slot(&checkedGetServerConfig);
    v11[STS_SLOT_SET_SERVER_CONFIG] = slot(&checkedSetServerConfig);
    // Storage-unit tables.
    lsuV9[STS_LSU_SLOT_CLOSE_LSU] = slot(&stspi_close_lsu);
    lsuV9[STS_LSU_SLOT_CREATE_LSU] = slot(&stspi_create_lsu_v9);
    lsuV9[STS_LSU_SLOT_DELETE_LSU] = slot(&stspi_delete_lsu);
    lsuV11[STS_LSU_SLOT_CLOSE_LSU] = slot(&stspi_close_lsu);
    lsuV11[STS_LSU_SLOT_CREATE_LSU] = slot(&stspi_create_lsu_v11);
    lsuV11[STS_LSU_SLOT_DELETE_LSU] = slot(&stspi_delete_lsu);
  }
};

// Built on the first call, which C++ makes thread-safe for a local static, and kept for the life
// of the process. The registration records point straight into these arrays, so they must not move
// or change afterwards.
const Tables& tables() {
  static const Tables t;
  return t;
}

// 9 and 10 speak the version-9 tables, 11 its own; 0 for anything else.
uint64_t negotiate(uint32_t version) {
  if (version == STS_VERSION_9 || version == STS_VERSION_10) return STS_VERSION_9;
  if (version == STS_VERSION_11) return STS_VERSION_11;
  return 0;
}

// The first-call start-up; repeated until it has once succeeded.
sts_err_t startUp(const std::string& path) {
  if (gStartupDone.load()) return 0;
  static std::mutex startupMutex;
  std::lock_guard<std::mutex> lock(startupMutex);
  // Checked again under the lock: of two threads that both saw false above, the second waits here
  // and then finds the work done.
  if (gStartupDone.load()) return 0;
  std::string directory = Common::ConfigUtil::getDir(path);
  // Done before libcurl starts, so that the directory already applies to libraries loaded from
  // then on. The result is not looked at: start-up goes on without the directory.
  setLibraryDirectory(directory.c_str(), kLibrarySubdirectory);
  if (Common::CurlSentry::instance()->initialize() != 0) return Codes::kSystem;
  // Set last, since other threads skip the lock once they see it. The failure return above leaves
  // it false, so the next registration runs all the steps again.
  gStartupDone.store(true);
  return 0;
}

}  // namespace

// A null record is refused before any state changes. The version is judged only after start-up, so
// an unsupported one returns kVersion with the process started and the record unwritten.
sts_err_t registerPlugin(uint32_t version, const char* libraryFilePath,
                         sts_registration_t* record) {
  if (record == nullptr) return Codes::kInvalid;
  setLibraryPath(libraryFilePath);
  // Read back rather than taken from the argument, so that a null path arrives as an empty string
  // and a long one already cut.
  const std::string path = libraryPath();
  identifyLog(libraryDirectory());
  sts_err_t rv = startUp(path);
  if (rv != 0) return rv;
  // Kept outside startUp and its done flag: stspi_terminate ends the parser, and a later
  // registration has to start it again although startUp then returns at once.
  Common::Dom::instance()->initialize();

  uint64_t negotiated = negotiate(version);
  if (negotiated == 0) return Codes::kVersion;

  // The record carries the table version, not the one asked for: a host that asks for 10 is told
  // STS_VERSION_9 and gets the v9 table.
  record->version = negotiated;
  record->versionAgain = negotiated;
  record->entries = negotiated == STS_VERSION_9 ? tables().v9 : tables().v11;
  record->hostConstant1 = 1;
  record->hostConstant1Again = 1;
  record->hostConstant11 = 11;
  record->hostConstant0 = 0;
  std::snprintf(record->versionText, sizeof(record->versionText), "v%s", kVersionText);
  // Unlike snprintf, strncpy also fills the rest of the field with zeros.
  std::strncpy(record->typeName, kTypeName, sizeof(record->typeName));
  std::snprintf(record->description, sizeof(record->description), "%s", kDescription);
  return 0;
}

// Does no start-up of its own. It negotiates by the same rule as registerPlugin, so one version
// number gives matching main and storage-unit tables.
sts_err_t registerLsuTables(uint32_t version, sts_lsu_registration_t* record) {
  if (record == nullptr) return Codes::kInvalid;
  uint64_t negotiated = negotiate(version);
  if (negotiated == 0) return Codes::kVersion;
  record->version = negotiated;
  record->entries = negotiated == STS_VERSION_9 ? tables().lsuV9 : tables().lsuV11;
  return 0;
}

}  // namespace Nimbulon

extern "C" {

sts_err_t stspi_terminate(void) {
  Nimbulon::Common::Dom::instance()->terminate();
  // The library may be unloaded next: no worker may be left in its code.
  Nimbulon::Common::WorkerPool::shared().shutDown();
  return 0;
}

sts_err_t stspi_noop(void* a, void* b) {
  (void)a;
  (void)b;
  return 0;
}

}  // extern "C"
