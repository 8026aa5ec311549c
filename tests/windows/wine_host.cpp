// A Windows host for the plug-in, run under Wine against the local store:
// loads nimbulon.dll as a host does (LoadLibraryA, GetProcAddress, the
// tables), prints the registration records and the DLL search directory the
// start-up set, then runs one session: a storage unit, an image written in
// pieces and read back, an inclusion from it, both deletions and the storage
// unit's deletion (which only an empty container allows).
//
//   wine_host.exe <nimbulon.dll> <container>          the session
//   wine_host.exe <nimbulon.dll> --registration       the records only
//
// The store is named by NIMBULON_TEST_SERVER, NIMBULON_TEST_USER and
// NIMBULON_TEST_KEY; the CA and nimbulon.conf lie beside the DLL. Prints
// "ok: ..." per step and exits 0 when every step passed. Built for Linux
// (dlopen) it prints the same records of libnimbulon.so, so that the two
// builds can be compared line by line.
#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/sts_errors.h"
#include "host/sts_types.h"
#include "host/stspi.h"

namespace {

int failures = 0;

void check(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
  std::fflush(stdout);
  if (!ok) ++failures;
}

bool checkCode(sts_err_t rv, const std::string& what) {
  check(rv == 0, what + (rv == 0 ? "" : " returned " + std::to_string(rv)));
  return rv == 0;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The bytes of a record as hex, with the pointer fields (which differ between
// builds and runs) left out.
std::string hexWithout(const void* record, size_t size, size_t pointerAt) {
  static const char kHex[] = "0123456789abcdef";
  const auto* bytes = static_cast<const unsigned char*>(record);
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    if (i >= pointerAt && i < pointerAt + sizeof(void*)) continue;
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return out;
}

#if defined(_WIN32)
using Module = HMODULE;
Module openLibrary(const std::string& path) { return ::LoadLibraryA(path.c_str()); }
// GetProcAddress hands out one function type for every symbol.
void* symbolAddress(Module module, const char* name) {
  return reinterpret_cast<void*>(reinterpret_cast<void (*)()>(::GetProcAddress(module, name)));
}
#else
using Module = void*;
Module openLibrary(const std::string& path) { return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }
void* symbolAddress(Module module, const char* name) { return ::dlsym(module, name); }
#endif

template <typename T>
T symbol(Module module, const char* name) {
  return reinterpret_cast<T>(symbolAddress(module, name));
}

struct Plugin {
  Module module = nullptr;
  stspi_init_fn init = nullptr;
  stspi_init2_fn init2 = nullptr;
  const sts_entry_fn* table = nullptr;
  const sts_entry_fn* lsuTable = nullptr;

  template <typename Fn>
  Fn at(int slot) const {
    return reinterpret_cast<Fn>(table[slot]);
  }
  template <typename Fn>
  Fn lsuAt(int slot) const {
    return reinterpret_cast<Fn>(lsuTable[slot]);
  }
};

bool load(const std::string& path, Plugin& p) {
  p.module = openLibrary(path);
  check(p.module != nullptr, "load " + path);
  if (p.module == nullptr) return false;
  p.init = symbol<stspi_init_fn>(p.module, "stspi_init");
  p.init2 = symbol<stspi_init2_fn>(p.module, "stspi_init2");
  const void* ismt = symbolAddress(p.module, "stspi_ismt");
  check(p.init != nullptr && p.init2 != nullptr && ismt != nullptr,
        "stspi_init, stspi_init2 and stspi_ismt are exported");
  if (ismt != nullptr) check(*static_cast<const int*>(ismt) == 0, "stspi_ismt is 0");
  return p.init != nullptr && p.init2 != nullptr;
}

// Registers at both versions, prints the records; leaves the version-11
// tables in p.
bool registration(Plugin& p, const std::string& path) {
  for (uint32_t version : {9u, 11u}) {
    sts_registration_t record;
    std::memset(&record, 0, sizeof(record));
    if (!checkCode(p.init(version, path.c_str(), &record),
                   "stspi_init " + std::to_string(version)))
      return false;
    sts_lsu_registration_t lsu;
    std::memset(&lsu, 0, sizeof(lsu));
    if (!checkCode(p.init2(version, &lsu), "stspi_init2 " + std::to_string(version))) return false;
    std::printf("registration %u: %s\n", version,
                hexWithout(&record, sizeof(record), offsetof(sts_registration_t, entries)).c_str());
    std::printf("lsu registration %u: %s\n", version,
                hexWithout(&lsu, sizeof(lsu), offsetof(sts_lsu_registration_t, entries)).c_str());
    check(record.entries != nullptr && lsu.entries != nullptr, "tables handed out");
    p.table = record.entries;
    p.lsuTable = lsu.entries;
  }
#if defined(_WIN32)
  // Where the start-up told Windows to look for the plug-in's own DLLs.
  char directory[MAX_PATH + 1] = {0};
  const DWORD n = ::GetDllDirectoryA(sizeof(directory), directory);
  std::printf("dll directory: %s\n", n > 0 && n < sizeof(directory) ? directory : "(none)");
#endif
  return true;
}

sts_image_def_v10_t imageDefinition(const std::string& name) {
  sts_image_def_v10_t d;
  std::memset(&d, 0, sizeof(d));
  std::strncpy(d.basename, name.c_str(), sizeof(d.basename) - 1);
  std::strncpy(d.date, "1700000000", sizeof(d.date) - 1);
  std::strncpy(d.fulldate, "1700000000123", sizeof(d.fulldate) - 1);
  std::strncpy(d.policy, "daily-policy", sizeof(d.policy) - 1);
  d.saveas = 3;
  std::strncpy(d.format, "tar", sizeof(d.format) - 1);
  return d;
}

std::vector<unsigned char> pattern(size_t n, uint32_t seed) {
  std::vector<unsigned char> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<unsigned char>(x);
  }
  return v;
}

bool readAll(const Plugin& p, sts_lsu_handle_t lsu, const std::string& name,
             std::vector<unsigned char>& out) {
  const sts_image_def_v10_t d = imageDefinition(name);
  sts_image_handle_t h = nullptr;
  if (!checkCode(p.at<stspi_open_image_v10_fn>(STS_SLOT_OPEN_IMAGE)(lsu, &d, STS_OPEN_READ, &h),
                 "open " + name + " for reading"))
    return false;
  uint64_t got = 0;
  const sts_err_t rv =
      p.at<stspi_read_image_fn>(STS_SLOT_READ_IMAGE)(h, out.data(), out.size(), 0, &got);
  checkCode(rv, "read " + name);
  check(got == out.size(), "read " + name + ": " + std::to_string(got) + " bytes");
  checkCode(p.at<stspi_close_image_fn>(STS_SLOT_CLOSE_IMAGE)(h, 0, 0), "close " + name);
  return rv == 0 && got == out.size();
}

void session(const Plugin& p, const std::string& container) {
  const std::string server = env("NIMBULON_TEST_SERVER");
  const std::string user = env("NIMBULON_TEST_USER");
  const std::string key = env("NIMBULON_TEST_KEY");
  check(!server.empty() && !user.empty() && !key.empty(), "the store is named");
  if (server.empty() || user.empty() || key.empty()) return;

  sts_session_def_v7_t hostSession;
  std::memset(&hostSession, 0, sizeof(hostSession));
  sts_cred_v7_t cred;
  std::memset(&cred, 0, sizeof(cred));
  std::memcpy(cred.text, user.data(), user.size());
  std::memcpy(cred.text + user.size() + 1, key.data(), key.size());
  sts_server_handle_t srv = nullptr;
  if (!checkCode(p.at<stspi_open_server_fn>(STS_SLOT_OPEN_SERVER)(&hostSession, server.c_str(),
                                                                  &cred, nullptr, &srv),
                 "open server " + server))
    return;

  sts_lsu_def_v11_t def;
  std::memset(&def, 0, sizeof(def));
  std::strncpy(def.name, container.c_str(), sizeof(def.name) - 1);
  sts_lsu_handle_t lsu = nullptr;
  if (checkCode(p.lsuAt<stspi_create_lsu_v11_fn>(STS_LSU_SLOT_CREATE_LSU)(srv, &def, &lsu),
                "create storage unit " + container)) {
    // An image of three and a half write buffers (1 MiB each, from
    // nimbulon.conf), written in pieces of 300 000 bytes.
    const std::vector<unsigned char> data = pattern(3 * 1048576 + 524288 + 17, 7);
    const sts_image_def_v10_t a = imageDefinition("wine-a");
    sts_image_handle_t h = nullptr;
    bool written = checkCode(
        p.at<stspi_create_image_v10_fn>(STS_SLOT_CREATE_IMAGE)(lsu, &a, 0, &h), "create wine-a");
    for (size_t at = 0; written && at < data.size(); at += 300000) {
      const size_t n = std::min<size_t>(300000, data.size() - at);
      uint64_t w = 0;
      written = p.at<stspi_write_image_fn>(STS_SLOT_WRITE_IMAGE)(h, 0, data.data() + at, n, at,
                                                                 &w) == 0 &&
                w == n;
    }
    check(written, "write wine-a in pieces");
    if (h != nullptr)
      checkCode(p.at<stspi_close_image_fn>(STS_SLOT_CLOSE_IMAGE)(h, 1, 0), "close wine-a");

    std::vector<unsigned char> back(data.size());
    if (readAll(p, lsu, "wine-a", back)) check(back == data, "wine-a reads back byte for byte");

    // wine-b: the middle of wine-a, included without copying.
    const uint64_t from = 1048576 + 4096;
    const uint64_t length = 2 * 1048576;
    const sts_image_def_v10_t b = imageDefinition("wine-b");
    sts_image_handle_t to = nullptr;
    sts_image_handle_t source = nullptr;
    if (checkCode(p.at<stspi_create_image_v10_fn>(STS_SLOT_CREATE_IMAGE)(lsu, &b, 0, &to),
                  "create wine-b") &&
        checkCode(p.at<stspi_open_image_v10_fn>(STS_SLOT_OPEN_IMAGE)(lsu, &a, STS_OPEN_READ,
                                                                     &source),
                  "open wine-a as the source")) {
      uint64_t included = 0;
      checkCode(p.at<stspi_include_in_image_fn>(STS_SLOT_INCLUDE_IN_IMAGE)(to, 0, source, from,
                                                                           length, &included),
                "include part of wine-a in wine-b");
      check(included == length, "included " + std::to_string(included) + " bytes");
    }
    if (source != nullptr)
      checkCode(p.at<stspi_close_image_fn>(STS_SLOT_CLOSE_IMAGE)(source, 0, 0), "close source");
    if (to != nullptr)
      checkCode(p.at<stspi_close_image_fn>(STS_SLOT_CLOSE_IMAGE)(to, 1, 0), "close wine-b");
    std::vector<unsigned char> part(length);
    if (readAll(p, lsu, "wine-b", part))
      check(std::memcmp(part.data(), data.data() + from, length) == 0,
            "wine-b reads back the included part");

    checkCode(p.at<stspi_delete_image_v10_fn>(STS_SLOT_DELETE_IMAGE)(lsu, &a, 0),
              "delete wine-a (kept for wine-b)");
    checkCode(p.at<stspi_delete_image_v10_fn>(STS_SLOT_DELETE_IMAGE)(lsu, &b, 0),
              "delete wine-b (takes wine-a's data with it)");
    // A container that still holds objects cannot be deleted.
    checkCode(p.lsuAt<stspi_delete_lsu_fn>(STS_LSU_SLOT_DELETE_LSU)(lsu),
              "delete storage unit " + container + " (empty)");
    p.lsuAt<stspi_close_lsu_fn>(STS_LSU_SLOT_CLOSE_LSU)(lsu);
  }
  checkCode(p.at<stspi_close_server_fn>(STS_SLOT_CLOSE_SERVER)(srv), "close server");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <nimbulon.dll> <container> | --registration\n", argv[0]);
    return 2;
  }
  Plugin p;
  if (!load(argv[1], p) || !registration(p, argv[1])) return 1;
  if (std::strcmp(argv[2], "--registration") != 0) session(p, argv[2]);
  std::printf("%d failure(s)\n", failures);
  return failures == 0 ? 0 : 1;
}
