// Shared set-up of the image-engine tests: the plug-in loaded as the host
// loads it, two server sessions on the local store (one without and one with
// a read cache) and one storage unit (container) per test suite, plus typed
// calls of the image entry points and helpers for data and digests.
#ifndef NIMBULON_TESTS_ENGINE_ENGINEFIXTURE_H
#define NIMBULON_TESTS_ENGINE_ENGINEFIXTURE_H

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "tests/support/Capture.h"
#include "tests/support/HostLoader.h"
#include "tests/support/StoreEnv.h"
#include "tests/support/StoreInspector.h"

namespace enginetest {

// Loads the plug-in once per process and gives tests typed calls into its function tables. Host
// registers the plug-in and keeps the tables; openSession() writes a configuration, opens a server
// and then a storage unit on a container. EngineStore keeps two such sessions per test suite, and
// its member calls pick one of them and go through the calls namespace or Host to a table slot.
// Image handles from create or open are then passed to read, write, include and close. The sizes
// here are repeated as literals in the configuration texts below, so change both together.
constexpr uint64_t kWriteBuffer = 1048576;  // WRITE_BUFFER_SIZE of both sessions
constexpr uint64_t kReadCache = 524288;     // READ_BUFFER_SIZE of the cached session

inline std::string plainConfig() {
  return "[NIMB]\nWRITE_BUFFER_SIZE=1048576\nREAD_BUFFER_SIZE=0\n";
}
inline std::string cachedConfig() {
  return "[NIMB]\nWRITE_BUFFER_SIZE=1048576\nREAD_BUFFER_SIZE=524288\n";
}

// The plug-in, registered once per process at version 9 and then 11; both
// tables stay valid (they are the plug-in's static tables).
class Host {
 public:
  // Built on first use and never again: a failed load or registration stays in error() for the
  // rest of the process and is not retried.
  static Host& get() {
    static Host host;
    return host;
  }
  // Works because each early return in the constructor sets the text first. The tables are null
  // until it succeeds, so check this before using v9(), v11() or lsu().
  bool ready() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  nimbtest::HostLoader& loader() { return loader_; }

  // The slot is not range-checked and Fn must be the type that this version keeps there. The same
  // slot differs by version: STS_SLOT_CREATE_IMAGE is called as stspi_create_image_v9_fn here but
  // as stspi_create_image_v10_fn through v11().
  template <typename Fn>
  Fn v9(int slot) const {
    return reinterpret_cast<Fn>(v9_[slot]);
  }
  template <typename Fn>
  Fn v11(int slot) const {
    return reinterpret_cast<Fn>(v11_[slot]);
  }
  // A separate table with its own numbering: use STS_LSU_SLOT_ constants here, not STS_SLOT_ ones.
  template <typename Fn>
  Fn lsu(int slot) const {
    return reinterpret_cast<Fn>(lsu11_[slot]);
  }

 private:
  Host() {
    if (!loader_.loaded()) {
      error_ = "plug-in not loaded: " + loader_.error();
      return;
    }
    if (loader_.registerAt(9) != 0) {
      error_ = "registration at 9 failed";
      return;
    }
    // Saved before registering again, since table() is asked once more after version 11 to get
    // that version's table.
    v9_ = loader_.table();
    if (loader_.registerAt(11) != 0) {
      error_ = "registration at 11 failed";
      return;
    }
    v11_ = loader_.table();
    lsu11_ = loader_.lsuTable();
  }
  nimbtest::HostLoader loader_;
  const sts_entry_fn* v9_ = nullptr;
  const sts_entry_fn* v11_ = nullptr;
  const sts_entry_fn* lsu11_ = nullptr;
  std::string error_;
};

// One server session with a storage unit on a container.
struct Session {
  // Null means not open, which is how closeSession() knows what to skip.
  sts_server_handle_t server = nullptr;
  sts_lsu_handle_t lsu = nullptr;
};

inline sts_lsu_def_v11_t lsuDefinition(const std::string& container) {
  sts_lsu_def_v11_t def;
  // The copy below stops one byte short of the array, so this zero fill supplies the terminator. A
  // longer name is cut without an error.
  std::memset(&def, 0, sizeof(def));
  std::strncpy(def.name, container.c_str(), sizeof(def.name) - 1);
  return def;
}

// Opens a server with the configuration text and a storage unit on the
// container (created when missing). Empty error text on success.
inline std::string openSession(const std::string& config, const std::string& container,
                               Session& out) {
  Host& host = Host::get();
  // Used without a null check, so callers must first make sure that a store is configured, as
  // SetUpTestSuite() does.
  const nimbtest::StoreEnv* env = nimbtest::StoreEnv::get();
  // Written before the server is opened. Both sessions of a suite go through this one loader and
  // differ only in this text.
  host.loader().writeConfig(config);
  if (!host.loader().installCa(env->caFile)) return "CA not installed";
  const sts_cred_v7_t cred = nimbtest::makeCredentials(env->user, env->key);
  sts_err_t rv = host.v11<stspi_open_server_fn>(STS_SLOT_OPEN_SERVER)(
      nimbtest::testSession(), env->serverName.c_str(), &cred, nullptr, &out.server);
  if (rv != 0) return "stspi_open_server returned " + std::to_string(rv);
  const sts_lsu_def_v11_t def = lsuDefinition(container);
  rv = host.lsu<stspi_create_lsu_v11_fn>(STS_LSU_SLOT_CREATE_LSU)(out.server, &def, &out.lsu);
  // On this path out.server is already open and stays in the session, so the caller still has to
  // pass it to closeSession().
  if (rv != 0) return "stspi_create_lsu_v11 returned " + std::to_string(rv);
  return std::string();
}

inline void closeSession(Session& s) {
  Host& host = Host::get();
  // The storage unit was made on the server handle, so it is closed first. The reset at the end
  // makes a second call do nothing.
  if (s.lsu) host.lsu<stspi_close_lsu_fn>(STS_LSU_SLOT_CLOSE_LSU)(s.lsu);
  if (s.server) host.v11<stspi_close_server_fn>(STS_SLOT_CLOSE_SERVER)(s.server);
  s = Session();
}

// --- data ---

inline std::vector<unsigned char> randomBytes(size_t n, uint32_t seed) {
  // The same seed gives the same bytes on every platform, and a shorter run is a prefix of a
  // longer one: 10 bytes from seed 7 equal the first 10 of 100 bytes from seed 7.
  std::vector<unsigned char> v(n);
  std::mt19937 rng(seed);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(rng() >> 24);
  return v;
}

inline std::string sha256(const unsigned char* data, size_t n) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx.get(), data, n);
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // Two lower-case digits per byte, high half first: 0xAF gives 10 and 15, so "af". The 32 bytes
  // of SHA-256 become 64 characters.
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}
inline std::string sha256(const std::vector<unsigned char>& v) {
  return sha256(v.data(), v.size());
}

// --- image definitions ---

inline sts_image_def_v7_t def7(const std::string& name) {
  sts_image_def_v7_t d;
  // Zero fill plus copies of at most size - 1 keep each text terminated. Only the name varies, so
  // calls for the same image pass identical definitions.
  std::memset(&d, 0, sizeof(d));
  std::strncpy(d.basename, name.c_str(), sizeof(d.basename) - 1);
  std::strncpy(d.date, "1700000000", sizeof(d.date) - 1);
  std::strncpy(d.fulldate, "1700000000123", sizeof(d.fulldate) - 1);
  std::strncpy(d.policy, "daily-policy", sizeof(d.policy) - 1);
  d.saveas = 3;
  d.flags = 0x15;
  std::strncpy(d.format, "tar", sizeof(d.format) - 1);
  return d;
}

inline sts_image_def_v10_t def10(const std::string& name) {
  // Starts from def7() so that both versions describe an image alike, and a test can create it
  // through one table and open it through the other. The copies take the size of the v10 field, so
  // each v7 array must be at least that long.
  const sts_image_def_v7_t v7 = def7(name);
  sts_image_def_v10_t d;
  std::memset(&d, 0, sizeof(d));
  d.hostReserved = 0x1122334455667788ull;
  std::memcpy(d.basename, v7.basename, sizeof(d.basename));
  std::memcpy(d.date, v7.date, sizeof(d.date));
  std::memcpy(d.fulldate, v7.fulldate, sizeof(d.fulldate));
  std::memcpy(d.policy, v7.policy, sizeof(d.policy));
  d.saveas = v7.saveas;
  d.flags = v7.flags;
  std::memcpy(d.format, v7.format, sizeof(d.format));
  return d;
}

// --- typed entry points of the version-11 table, on a storage unit ---

namespace calls {

// Takes the storage unit as an argument, so these calls also work without the fixture. The
// definition is a local, so its pointer is good only until the call returns.
inline sts_err_t create(sts_lsu_handle_t lsu, const std::string& image, sts_image_handle_t* out) {
  const sts_image_def_v10_t d = def10(image);
  return Host::get().v11<stspi_create_image_v10_fn>(STS_SLOT_CREATE_IMAGE)(lsu, &d, 0, out);
}
inline sts_err_t open(sts_lsu_handle_t lsu, const std::string& image, uint32_t mode,
                      sts_image_handle_t* out) {
  const sts_image_def_v10_t d = def10(image);
  return Host::get().v11<stspi_open_image_v10_fn>(STS_SLOT_OPEN_IMAGE)(lsu, &d, mode, out);
}
inline sts_err_t write(sts_image_handle_t image, const void* data, uint64_t length,
                       uint64_t offset, uint64_t* written) {
  // Stands in when the caller passes null, so the entry point gets a valid counter either way.
  // read() and include() hand their counter on as it is.
  uint64_t w = 0;
  return Host::get().v11<stspi_write_image_fn>(STS_SLOT_WRITE_IMAGE)(
      image, 0, data, length, offset, written ? written : &w);
}
inline sts_err_t read(sts_image_handle_t image, void* buffer, uint64_t length, uint64_t offset,
                      uint64_t* got) {
  return Host::get().v11<stspi_read_image_fn>(STS_SLOT_READ_IMAGE)(image, buffer, length, offset,
                                                                   got);
}
inline sts_err_t close(sts_image_handle_t image, uint32_t flag) {
  return Host::get().v11<stspi_close_image_fn>(STS_SLOT_CLOSE_IMAGE)(image, flag, 0);
}
inline sts_err_t include(sts_image_handle_t to, uint64_t toOffset, sts_image_handle_t from,
                         uint64_t fromOffset, uint64_t length, uint64_t* included) {
  return Host::get().v11<stspi_include_in_image_fn>(STS_SLOT_INCLUDE_IN_IMAGE)(
      to, toOffset, from, fromOffset, length, included);
}
inline sts_err_t remove(sts_lsu_handle_t lsu, const std::string& image) {
  const sts_image_def_v10_t d = def10(image);
  return Host::get().v11<stspi_delete_image_v10_fn>(STS_SLOT_DELETE_IMAGE)(lsu, &d, 0);
}

}  // namespace calls

// --- the fixture ---

// One plain session, one cached session and one container per suite.
class EngineStore : public ::testing::Test {
 protected:
  struct Shared {
    std::string container;
    Session plain;
    Session cached;
    std::string error;
  };

  // Returns a reference to the pointer so that set-up and teardown can replace it. Suites derived
  // from this class share this single slot, which works because GoogleTest runs suites one after
  // another and teardown clears it.
  static Shared*& shared() {
    static Shared* s = nullptr;
    return s;
  }

  static void SetUpTestSuite() {
    // Leaves shared() null, which TearDownTestSuite() takes as nothing to clean up.
    if (nimbtest::StoreEnv::get() == nullptr) return;
    auto* s = new Shared();
    // Published before anything can fail, so SetUp() can report the error and teardown can close
    // whatever was opened.
    shared() = s;
    if (!Host::get().ready()) {
      s->error = Host::get().error();
      return;
    }
    s->container = nimbtest::uniqueName("engine");
    s->error = openSession(plainConfig(), s->container, s->plain);
    // Runs only after the plain session succeeded, so the first error is kept. The container
    // exists by now and this session opens the same one.
    if (s->error.empty()) s->error = openSession(cachedConfig(), s->container, s->cached);
  }

  static void TearDownTestSuite() {
    Shared* s = shared();
    if (!s) return;
    // Both sessions are closed before the container they use is removed. Its name is still empty
    // if the plug-in was not ready, and then there is nothing to remove.
    closeSession(s->cached);
    closeSession(s->plain);
    if (!s->container.empty()) {
      nimbtest::StoreInspector inspector;
      if (inspector.ok()) inspector.removeContainer(s->container);
    }
    delete s;
    shared() = nullptr;
  }

  void SetUp() override {
    NIMB_REQUIRE_STORE();
    // Has to come before the next line, which reads through the pointer. A suite set-up error
    // therefore fails each test with its text.
    ASSERT_NE(nullptr, shared());
    ASSERT_EQ("", shared()->error);
    ASSERT_TRUE(inspector.ok()) << inspector.error();
  }

  const std::string& container() const { return shared()->container; }
  sts_lsu_handle_t lsu(bool cached = false) const {
    return cached ? shared()->cached.lsu : shared()->plain.lsu;
  }
  std::string name(const std::string& prefix) const { return nimbtest::uniqueName(prefix); }

  Host& host() const { return Host::get(); }

  // --- typed entry points (version-11 table unless said) ---
  sts_err_t create(const std::string& image, sts_image_handle_t* out, bool cached = false) const {
    return calls::create(lsu(cached), image, out);
  }
  // Sends the v7 definition through the version-9 table, but on the plain session's storage unit,
  // which was opened through version 11.
  sts_err_t create9(const std::string& image, sts_image_handle_t* out) const {
    const sts_image_def_v7_t d = def7(image);
    return host().v9<stspi_create_image_v9_fn>(STS_SLOT_CREATE_IMAGE)(lsu(), &d, 0, out);
  }
  sts_err_t open(const std::string& image, uint32_t mode, sts_image_handle_t* out,
                 bool cached = false) const {
    return calls::open(lsu(cached), image, mode, out);
  }
  sts_err_t open7(const std::string& image, uint32_t mode, sts_image_handle_t* out,
                  bool cached = false) const {
    const sts_image_def_v7_t d = def7(image);
    return host().v9<stspi_open_image_v7_fn>(STS_SLOT_OPEN_IMAGE)(lsu(cached), &d, mode, out);
  }
  sts_err_t write(sts_image_handle_t image, const void* data, uint64_t length, uint64_t offset,
                  uint64_t* written = nullptr) const {
    return calls::write(image, data, length, offset, written);
  }
  sts_err_t read(sts_image_handle_t image, void* buffer, uint64_t length, uint64_t offset,
                 uint64_t* got) const {
    return calls::read(image, buffer, length, offset, got);
  }
  sts_err_t close(sts_image_handle_t image, uint32_t flag = 1) const {
    return calls::close(image, flag);
  }
  sts_err_t include(sts_image_handle_t to, uint64_t toOffset, sts_image_handle_t from,
                    uint64_t fromOffset, uint64_t length, uint64_t* included) const {
    return calls::include(to, toOffset, from, fromOffset, length, included);
  }
  sts_err_t remove(const std::string& image, sts_lsu_handle_t onLsu = nullptr) const {
    // A null storage unit means the plain session's.
    return calls::remove(onLsu ? onLsu : lsu(), image);
  }

  // Writes data as one image in pieces of random sizes (1 byte to 1.5
  // buffers) and closes it with the flag. Empty text on success.
  std::string storeImage(const std::string& image, const std::vector<unsigned char>& data,
                         uint32_t seed, uint32_t closeFlag = 1) const {
    sts_image_handle_t h = nullptr;
    sts_err_t rv = create(image, &h);
    if (rv != 0) return "create returned " + std::to_string(rv);
    // The same seed repeats the same piece sizes with a given standard library, so a failure can
    // be replayed. Sizes run from 1 to 1572864 bytes, so one write may be larger than the write
    // buffer.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<uint64_t> piece(1, kWriteBuffer + kWriteBuffer / 2);
    uint64_t at = 0;
    while (at < data.size()) {
      // The last piece is cut to what is left: with 2000000 bytes and a first piece of 1500000,
      // the next is at most 500000. Offsets follow on without gaps, and empty data skips the loop,
      // leaving an image that is created and closed.
      const uint64_t n = std::min<uint64_t>(piece(rng), data.size() - at);
      uint64_t written = 0;
      rv = write(h, data.data() + at, n, at, &written);
      // A short write is a failure even with code 0, in which case the text ends in "returned 0".
      if (rv != 0 || written != n)
        return "write at " + std::to_string(at) + " returned " + std::to_string(rv);
      at += n;
    }
    rv = close(h, closeFlag);
    if (rv != 0) return "close returned " + std::to_string(rv);
    return std::string();
  }

  // The whole range [offset, offset + length) read through an open handle.
  std::vector<unsigned char> readRange(sts_image_handle_t h, uint64_t offset, uint64_t length,
                                       sts_err_t* rv = nullptr, uint64_t* got = nullptr) const {
    std::vector<unsigned char> out(length);
    // Starts at 0, so a call that fails without setting it gives an empty vector. The result is
    // trimmed to this count: asking for 100 bytes and getting 40 returns 40.
    uint64_t n = 0;
    const sts_err_t r = read(h, out.data(), length, offset, &n);
    if (rv) *rv = r;
    if (got) *got = n;
    out.resize(n);
    return out;
  }

  // Reads a whole stored image back in one call.
  std::vector<unsigned char> readImage(const std::string& image, uint64_t size,
                                       bool cached = false) const {
    sts_image_handle_t h = nullptr;
    // A failed open gives an empty vector, the same as an image of size 0, and the read's code is
    // dropped too. Callers tell success by comparing the bytes.
    if (open(image, STS_OPEN_READ, &h, cached) != 0) return {};
    std::vector<unsigned char> out = readRange(h, 0, size);
    close(h);
    return out;
  }

  std::string blockMapText(const std::string& image) {
    // Reads the object through the inspector, not through the plug-in. For the image "img1" the
    // key is "img1/BLOCK_MAP_FILE".
    return inspector.body(container(), image + "/BLOCK_MAP_FILE");
  }

  // GoogleTest builds a new fixture object for each test, so each has its own inspector, checked
  // in SetUp(). The static teardown has no such object and makes its own.
  nimbtest::StoreInspector inspector;
};

}  // namespace enginetest

#endif
