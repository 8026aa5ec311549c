#include "tests/support/HostLoader.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "tests/support/StoreEnv.h"

namespace nimbtest {
namespace {

bool copyFile(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  if (!in || !out) return false;
  out << in.rdbuf();
  return static_cast<bool>(out);
}

std::string dirOf(const std::string& path) {
  // "build/lib/x.so" gives "build/lib"; a bare "x.so" has no slash and gives ".", the current
  // directory.
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

HostLoader::HostLoader(bool privateDir) {
  std::string built = NIMBULON_PLUGIN_PATH;
  if (privateDir) {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                          "/nimbulon-host-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) {
      error_ = "mkdtemp failed";
      return;
    }
    dir_ = pattern;
    ownDir_ = true;
    path_ = dir_ + "/libnimbulon.so";
    if (!copyFile(built, path_) ||
        !copyFile(NIMBULON_COMMON_PATH, dir_ + "/libplugin-common.so")) {
      error_ = "cannot copy the plug-in into " + dir_;
      return;
    }
    // A version-3 store needs its login lines from the first session on.
    const StoreEnv* env = StoreEnv::get();
    if (env != nullptr && !env->authConfig.empty()) writeConfigAsIs(env->withAuthConfig(""));
  } else {
    dir_ = dirOf(built);
    path_ = built;
  }
  handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) error_ = dlerror();
}

#if defined(__SANITIZE_ADDRESS__)
// The leak check runs after static destructors: the plug-in stays mapped
// (and its file in place) so that its frames in a report have names.
constexpr bool kKeepLoaded = true;
#else
constexpr bool kKeepLoaded = false;
#endif

HostLoader::~HostLoader() {
  if (handle_ != nullptr) {
    // table_ is null unless registerAt succeeded, and then there is nothing to terminate. The call
    // must come before dlclose, which may unmap the code it runs.
    auto terminate = table_ ? reinterpret_cast<stspi_terminate_fn>(table_[STS_SLOT_TERMINATE])
                            : nullptr;
    if (terminate) terminate();
    if (kKeepLoaded) {
      // The private copies stay mapped; in their place the directory gets
      // links to the built libraries (the same bytes, for the report's
      // names), so that a whole suite does not leave a copy per test.
      if (ownDir_) {
        const std::pair<const char*, std::string> libraries[] = {
            {NIMBULON_PLUGIN_PATH, path_}, {NIMBULON_COMMON_PATH, dir_ + "/libplugin-common.so"}};
        // unlink comes first because symlink fails on an existing name. The mapped library
        // survives this: removing a name does not remove a file that is still in use.
        for (const auto& library : libraries) {
          if (unlink(library.second.c_str()) == 0 &&
              symlink(library.first, library.second.c_str()) != 0) {
            // Without the link a report names fewer frames; nothing else.
          }
        }
      }
      return;
    }
    dlclose(handle_);
  }
  if (ownDir_) {
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0) {
      // Leaving a temporary directory behind is harmless.
    }
  }
}

void* HostLoader::symbol(const char* name) const {
  return handle_ ? dlsym(handle_, name) : nullptr;
}

stspi_init_fn HostLoader::init() const {
  return reinterpret_cast<stspi_init_fn>(symbol("stspi_init"));
}

stspi_init2_fn HostLoader::init2() const {
  return reinterpret_cast<stspi_init2_fn>(symbol("stspi_init2"));
}

// The members are set only once both init calls have returned 0. After a failure on a fresh loader
// the tables therefore stay null, and entry() and lsuEntry(), which index them unchecked, must not
// be used.
sts_err_t HostLoader::registerAt(uint32_t version) {
  if (!init() || !init2()) return STS_ESYS;
  sts_registration_t record;
  std::memset(&record, 0, sizeof(record));
  sts_err_t rv = init()(version, path_.c_str(), &record);
  if (rv != 0) return rv;
  sts_lsu_registration_t lsu;
  std::memset(&lsu, 0, sizeof(lsu));
  rv = init2()(version, &lsu);
  if (rv != 0) return rv;
  table_ = record.entries;
  lsuTable_ = lsu.entries;
  version_ = record.version;
  return 0;
}

void HostLoader::writeConfig(const std::string& text) const {
  writeConfigAsIs(withStoreLogin(text));
}

void HostLoader::writeConfigAsIs(const std::string& text) const {
  std::ofstream out(dir_ + "/nimbulon.conf", std::ios::trunc);
  out << text;
}

std::string HostLoader::readConfig() const {
  std::ifstream in(dir_ + "/nimbulon.conf");
  if (!in) return "";
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void HostLoader::removeConfig() const { unlink((dir_ + "/nimbulon.conf").c_str()); }

bool HostLoader::installCa(const std::string& caPath) const {
  return copyFile(caPath, dir_ + "/cacert.pem");
}

sts_cred_v7_t makeCredentials(const std::string& user, const std::string& password) {
  sts_cred_v7_t cred;
  std::memset(&cred, 0, sizeof(cred));
  // The text is the user, a NUL, the password and a NUL: "joe" and "pw" fill bytes 0-2 and 4-5,
  // with zeros at 3 and 6. The 2 reserves room for both terminators, so over-long input is cut,
  // the password first giving way to the user. The terminators come from the memset.
  size_t n = std::min(user.size(), sizeof(cred.text) - 2);
  std::memcpy(cred.text, user.data(), n);
  size_t m = std::min(password.size(), sizeof(cred.text) - n - 2);
  std::memcpy(cred.text + n + 1, password.data(), m);
  return cred;
}

const sts_session_def_v7_t* testSession() {
  static sts_session_def_v7_t session{};
  return &session;
}

}  // namespace nimbtest
