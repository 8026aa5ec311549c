// Loads libnimbulon.so the way the host does: dlopen, stspi_init and
// stspi_init2 at the chosen interface version, then every call through the
// entry-point tables the plug-in hands back.
#ifndef NIMBCTL_PLUGIN_H
#define NIMBCTL_PLUGIN_H

#include <cstdint>
#include <string>

#include "host/stspi.h"

namespace nimbctl {

class Plugin {
 public:
  // Throws Failure when the library cannot be loaded or registered. The
  // plug-in finds nimbulon.conf and cacert.pem beside the path stspi_init
  // gives it: the library's own, or `registeredPath` (a file name in a
  // directory that holds this run's configuration) when that is not empty.
  Plugin(const std::string& path, uint32_t interfaceVersion,
         const std::string& registeredPath = std::string());
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  const std::string& path() const { return path_; }
  uint32_t requestedVersion() const { return requested_; }
  // The version the plug-in answered with (9 or 11).
  uint64_t version() const { return registration_.version; }
  bool isV11() const { return version() == STS_VERSION_11; }

  std::string typeName() const;
  std::string description() const;
  std::string versionText() const;

  // True when the negotiated table has a function in `slot`.
  bool has(int slot) const;

  // The function in a slot of the server/image table, cast to its type;
  // throws Failure (2060016) when the slot is empty. `name` is the entry
  // point's name for the message.
  template <typename Fn>
  Fn entry(int slot, const char* name) const {
    return reinterpret_cast<Fn>(slot_(slot, name));
  }
  template <typename Fn>
  Fn lsuEntry(int slot, const char* name) const {
    return reinterpret_cast<Fn>(lsuSlot_(slot, name));
  }

 private:
  sts_entry_fn slot_(int slot, const char* name) const;
  sts_entry_fn lsuSlot_(int slot, const char* name) const;
  void release();

  std::string path_;
  uint32_t requested_;
  void* library_ = nullptr;
  sts_registration_t registration_{};
  sts_lsu_registration_t lsuRegistration_{};
};

}  // namespace nimbctl

#endif
