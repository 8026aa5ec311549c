#include "Plugin.h"

#include <cstring>

#include "Failure.h"
#include "System.h"

namespace nimbctl {
namespace {

std::string fixedText(const char* field, size_t width) {
  // Text may fill the field to its full width without a closing zero, so the width ends the search
  // too.
  size_t n = 0;
  while (n < width && field[n] != '\0') ++n;
  return std::string(field, n);
}

// The table's length depends on the version, and has uses this bound so that a slot of the longer
// table is not looked up in the shorter one.
int tableSlots(uint64_t version) {
  return version == STS_VERSION_11 ? STS_ENTRY_TABLE_V11_SLOTS : STS_ENTRY_TABLE_V9_SLOTS;
}

}  // namespace

Plugin::Plugin(const std::string& path, uint32_t interfaceVersion,
               const std::string& registeredPath)
    : requested_(interfaceVersion) {
  // The plug-in finds nimbulon.conf and cacert.pem beside the path it is
  // given, so it gets the absolute one.
  path_ = sys::realPath(path);
  if (path_.empty() || !sys::isRegularFile(path_))
    throw Failure("load plug-in", STS_ENOFILE, path)
        .withHint("give the plug-in with --plugin PATH or NIMBULON_PLUGIN");
  std::string why;
  library_ = sys::loadLibrary(path_, why);
  if (library_ == nullptr) throw Failure("load plug-in", sys::kLoadLibraryError, why);
  auto init = reinterpret_cast<stspi_init_fn>(sys::findSymbol(library_, "stspi_init"));
  auto init2 = reinterpret_cast<stspi_init2_fn>(sys::findSymbol(library_, "stspi_init2"));
  if (init == nullptr || init2 == nullptr) {
    release();
    throw Failure("load plug-in", sys::kFindSymbolError,
                  std::string(init == nullptr ? "stspi_init" : "stspi_init2") + " not found in " +
                      path_);
  }
  const std::string registered = registeredPath.empty() ? path_ : registeredPath;
  sts_err_t rv = init(interfaceVersion, registered.c_str(), &registration_);
  if (rv != 0) {
    release();
    throw Failure("register plug-in (stspi_init)", rv,
                  "interface version " + std::to_string(interfaceVersion));
  }
  rv = init2(interfaceVersion, &lsuRegistration_);
  if (rv != 0) {
    release();
    throw Failure("register plug-in (stspi_init2)", rv,
                  "interface version " + std::to_string(interfaceVersion));
  }
  if (registration_.entries == nullptr || lsuRegistration_.entries == nullptr ||
      (registration_.version != STS_VERSION_9 && registration_.version != STS_VERSION_11)) {
    release();
    throw Failure("register plug-in", STS_EVERSION,
                  "the plug-in answered interface version " +
                      std::to_string(registration_.version));
  }
}

Plugin::~Plugin() {
  if (library_ == nullptr) return;
  // entry throws for an empty slot, and an exception leaving a destructor would end the program,
  // so the slot is tested first.
  if (has(STS_SLOT_TERMINATE)) {
    auto terminate = entry<stspi_terminate_fn>(STS_SLOT_TERMINATE, "stspi_terminate");
    terminate();
  }
  release();
}

void Plugin::release() {
  if (library_ != nullptr) sys::unloadLibrary(library_);
  // Cleared so that a second call does nothing.
  library_ = nullptr;
}

std::string Plugin::typeName() const {
  return fixedText(registration_.typeName, sizeof(registration_.typeName));
}
std::string Plugin::description() const {
  return fixedText(registration_.description, sizeof(registration_.description));
}
std::string Plugin::versionText() const {
  return fixedText(registration_.versionText, sizeof(registration_.versionText));
}

bool Plugin::has(int slot) const {
  return registration_.entries != nullptr && slot >= 0 && slot < tableSlots(version()) &&
         registration_.entries[slot] != nullptr;
}

sts_entry_fn Plugin::slot_(int slot, const char* name) const {
  if (!has(slot))
    throw Failure(std::string("find entry point ") + name, STS_ENOTSUP,
                  "not in the interface version " + std::to_string(version()) + " table");
  return registration_.entries[slot];
}

sts_entry_fn Plugin::lsuSlot_(int slot, const char* name) const {
  // Unlike the server/image table, this one has the same length whatever the version.
  if (lsuRegistration_.entries == nullptr || slot < 0 || slot >= STS_LSU_TABLE_SLOTS ||
      lsuRegistration_.entries[slot] == nullptr)
    throw Failure(std::string("find entry point ") + name, STS_ENOTSUP,
                  "not in the storage-unit table");
  return lsuRegistration_.entries[slot];
}

}  // namespace nimbctl
