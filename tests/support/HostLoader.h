// HostLoader: loads the built plug-in the way the host does (dlopen, then
// stspi_init / stspi_init2 and the entry-point tables). Each loader copies
// libnimbulon.so and libplugin-common.so into a private directory first, so a
// test process has its own nimbulon.conf and cacert.pem beside the library.
#ifndef NIMBULON_TESTS_HOSTLOADER_H
#define NIMBULON_TESTS_HOSTLOADER_H

#include <cstdint>
#include <string>
#include <vector>

#include "host/stspi.h"

namespace nimbtest {

class HostLoader {
 public:
  // privateDir false loads the plug-in from the build tree itself.
  explicit HostLoader(bool privateDir = true);
  ~HostLoader();
  HostLoader(const HostLoader&) = delete;
  HostLoader& operator=(const HostLoader&) = delete;

  bool loaded() const { return handle_ != nullptr; }
  const std::string& error() const { return error_; }
  const std::string& pluginDir() const { return dir_; }
  const std::string& pluginPath() const { return path_; }
  void* symbol(const char* name) const;

  stspi_init_fn init() const;
  stspi_init2_fn init2() const;

  // stspi_init + stspi_init2 at `version` (9, 10 or 11); the tables are kept.
  // Returns the first non-zero code.
  sts_err_t registerAt(uint32_t version);
  const sts_entry_fn* table() const { return table_; }
  const sts_entry_fn* lsuTable() const { return lsuTable_; }
  uint64_t version() const { return version_; }

  // A slot of the registered tables, cast to its entry-point type.
  template <typename Fn>
  Fn entry(int slot) const {
    return reinterpret_cast<Fn>(table_[slot]);
  }
  template <typename Fn>
  Fn lsuEntry(int slot) const {
    return reinterpret_cast<Fn>(lsuTable_[slot]);
  }

  // Files beside the plug-in. A private directory starts with a nimbulon.conf
  // holding the store's login lines when its kind needs them (version 3), and
  // writeConfig merges them into the text (nimbtest::withStoreLogin), so that
  // a session reaches the store whatever its kind; writeConfigAsIs writes the
  // text alone (a scripted server, or a test of the file's exact text).
  void writeConfig(const std::string& text) const;      // nimbulon.conf
  void writeConfigAsIs(const std::string& text) const;  // nimbulon.conf
  std::string readConfig() const;                   // "" when missing
  void removeConfig() const;
  bool installCa(const std::string& caPath) const;  // copies to cacert.pem

 private:
  void* handle_ = nullptr;
  std::string dir_;
  std::string path_;
  std::string error_;
  bool ownDir_ = false;
  const sts_entry_fn* table_ = nullptr;
  const sts_entry_fn* lsuTable_ = nullptr;
  uint64_t version_ = 0;
};

// The host's credential record: user at offset 8, the password behind it.
sts_cred_v7_t makeCredentials(const std::string& user, const std::string& password);

// A host session record (never read by the plug-in; only passed through).
const sts_session_def_v7_t* testSession();

}  // namespace nimbtest

#endif
