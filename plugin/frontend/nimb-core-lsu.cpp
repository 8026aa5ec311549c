// Placeholder entry points: not built yet.
#include "host/EntryPoints.h"

extern "C" {

// *outList is not written, so after this return the caller's variable still holds whatever it held
// before.
sts_err_t stspi_open_lsu_list(sts_server_handle_t server, const void* unused,
                              sts_lsu_list_handle_t* outList) {
  return STS_ENOTSUP;
}

sts_err_t stspi_open_lsu_list_v11(sts_server_handle_t server, const void* unused,
                                  sts_lsu_list_handle_t* outList) {
  return STS_ENOTSUP;
}

// name stays as it was, so a loop over the list has to end on the returned code, not on the text.
sts_err_t stspi_list_lsu(sts_lsu_list_handle_t list, char* name) {
  return STS_ENOTSUP;
}

sts_err_t stspi_close_lsu_list(sts_lsu_list_handle_t list) {
  return STS_ENOTSUP;
}

// *outLsu is not set, so there is no new handle to pass to stspi_close_lsu.
sts_err_t stspi_create_lsu_v9(sts_server_handle_t server, const sts_lsu_def_v9_t* definition,
                              sts_lsu_handle_t* outLsu) {
  return STS_ENOTSUP;
}

sts_err_t stspi_create_lsu_v11(sts_server_handle_t server, const sts_lsu_def_v11_t* definition,
                               sts_lsu_handle_t* outLsu) {
  return STS_ENOTSUP;
}

sts_err_t stspi_close_lsu(sts_lsu_handle_t lsu) {
  return STS_ENOTSUP;
}

sts_err_t stspi_delete_lsu(sts_lsu_handle_t lsu) {
  return STS_ENOTSUP;
}

// info is left unfilled; its fields mean nothing after this return.
sts_err_t stspi_get_lsu_prop_byname(const sts_lsu_ref_t* lsu, sts_lsu_info_v9_t* info) {
  return STS_ENOTSUP;
}

sts_err_t stspi_get_lsu_prop_byname_v11(const sts_lsu_ref_t* lsu, sts_lsu_info_v11_t* info) {
  return STS_ENOTSUP;
}

}  // extern "C"
