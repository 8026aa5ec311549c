// LsuHandle: the record behind the host's storage-unit handle. It begins like
// the host's storage-unit reference (server, then the name), so a handle can
// stand where a reference is expected.
#ifndef NIMBULON_RECORDS_LSUHANDLE_H
#define NIMBULON_RECORDS_LSUHANDLE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/sts_types.h"
#include "records/ServerHandle.h"

namespace Nimbulon {

struct LsuHandle {
  ServerHandle* server = nullptr;  // not owned
  sts_lsu_def_v9_t definition{};   // the container name first
  const sts_session_def_v7_t* hostSession = nullptr;

  // The container name (bounded by its 1024-character field).
  std::string container() const {
    size_t n = 0;
    while (n < sizeof(definition.name) && definition.name[n] != '\0') ++n;
    return std::string(definition.name, n);
  }
};
static_assert(offsetof(LsuHandle, definition) == offsetof(sts_lsu_ref_t, name),
              "an LsuHandle must stand where a storage-unit reference is expected");

struct LsuListHandle {
  ServerHandle* server = nullptr;  // not owned
  std::vector<std::string> names;
  uint64_t cursor = 0;
};

inline LsuHandle* toLsu(sts_lsu_handle_t h) { return reinterpret_cast<LsuHandle*>(h); }
inline sts_lsu_handle_t toHost(LsuHandle* h) { return reinterpret_cast<sts_lsu_handle_t>(h); }
inline LsuListHandle* toLsuList(sts_lsu_list_handle_t h) {
  return reinterpret_cast<LsuListHandle*>(h);
}
inline sts_lsu_list_handle_t toHost(LsuListHandle* h) {
  return reinterpret_cast<sts_lsu_list_handle_t>(h);
}

}  // namespace Nimbulon

#endif
