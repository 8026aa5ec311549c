// The entry points of server sessions, storage units and configuration
// exchange. Each one checks its arguments, catches every exception and
// returns a host error code; none is exported by name (the host reaches them
// through the tables that registration fills).
#ifndef NIMBULON_FRONTEND_ENTRYPOINTS_H
#define NIMBULON_FRONTEND_ENTRYPOINTS_H

#include "host/stspi.h"

extern "C" {

// Server sessions (frontend/ServerEntryPoints.cpp).
sts_err_t stspi_claim(const char* serverName);
sts_err_t stspi_open_server(const sts_session_def_v7_t* session, const char* serverName,
                            const sts_cred_v7_t* credentials, const void* unused,
                            sts_server_handle_t* outServer);
sts_err_t stspi_close_server(sts_server_handle_t server);
sts_err_t stspi_get_server_prop(sts_server_handle_t server, sts_server_info_t* info);
sts_err_t stspi_get_server_prop_byname(const sts_session_def_v7_t* session,
                                       const char* serverName, sts_server_info_t* info);

// Storage units (frontend/LsuEntryPoints.cpp).
sts_err_t stspi_open_lsu_list(sts_server_handle_t server, const void* unused,
                              sts_lsu_list_handle_t* outList);
sts_err_t stspi_open_lsu_list_v11(sts_server_handle_t server, const void* unused,
                                  sts_lsu_list_handle_t* outList);
sts_err_t stspi_list_lsu(sts_lsu_list_handle_t list, char* name);
sts_err_t stspi_close_lsu_list(sts_lsu_list_handle_t list);
sts_err_t stspi_create_lsu_v9(sts_server_handle_t server, const sts_lsu_def_v9_t* definition,
                              sts_lsu_handle_t* outLsu);
sts_err_t stspi_create_lsu_v11(sts_server_handle_t server, const sts_lsu_def_v11_t* definition,
                               sts_lsu_handle_t* outLsu);
sts_err_t stspi_close_lsu(sts_lsu_handle_t lsu);
sts_err_t stspi_delete_lsu(sts_lsu_handle_t lsu);
sts_err_t stspi_get_lsu_prop_byname(const sts_lsu_ref_t* lsu, sts_lsu_info_v9_t* info);
sts_err_t stspi_get_lsu_prop_byname_v11(const sts_lsu_ref_t* lsu, sts_lsu_info_v11_t* info);

// Configuration exchange and control (frontend/ConfigEntryPoints.cpp).
sts_err_t stspi_ioctl(sts_server_handle_t server, int command, void* argument);
sts_err_t stspi_get_server_config_v11(sts_server_handle_t server, char* buffer,
                                      uint32_t bufferSize, uint32_t* outLength);
sts_err_t stspi_set_server_config_v11(sts_server_handle_t server, const char* configText,
                                      char* errorBuffer, uint32_t errorBufferSize);

}  // extern "C"

#endif
