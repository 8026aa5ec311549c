// Placeholder entry points: not built yet.
#include "host/EntryPoints.h"

extern "C" {

// Gives the same code for each serverName, null included, because the name is not looked at.
sts_err_t stspi_claim(const char* serverName) {
  return STS_ENOTSUP;
}

// No session is made and *outServer is not set, so there is nothing for stspi_close_server to
// release after this return.
sts_err_t stspi_open_server(const sts_session_def_v7_t* session, const char* serverName,
                            const sts_cred_v7_t* credentials, const void* unused,
                            sts_server_handle_t* outServer) {
  return STS_ENOTSUP;
}

sts_err_t stspi_close_server(sts_server_handle_t server) {
  return STS_ENOTSUP;
}

sts_err_t stspi_get_server_prop(sts_server_handle_t server, sts_server_info_t* info) {
  return STS_ENOTSUP;
}

sts_err_t stspi_get_server_prop_byname(const sts_session_def_v7_t* session,
                                       const char* serverName, sts_server_info_t* info) {
  return STS_ENOTSUP;
}

}  // extern "C"
