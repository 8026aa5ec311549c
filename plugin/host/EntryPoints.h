// Every entry point of the tables. Each one checks its arguments, catches
// every exception and returns a host error code; none is exported by name
// (the host reaches them through the tables only).
#ifndef NIMBULON_HOST_ENTRYPOINTS_H
#define NIMBULON_HOST_ENTRYPOINTS_H

#include "host/stspi.h"

extern "C" {

// Registration and the table's own entries (host/nimb-core.cpp).
sts_err_t stspi_terminate(void);
sts_err_t stspi_noop(void* a, void* b);

// Server sessions (frontend/nimb-core-server.cpp).
sts_err_t stspi_claim(const char* serverName);
// The new handle comes back through outServer because the return value is taken up by the error
// code.
sts_err_t stspi_open_server(const sts_session_def_v7_t* session, const char* serverName,
                            const sts_cred_v7_t* credentials, const void* unused,
                            sts_server_handle_t* outServer);
sts_err_t stspi_close_server(sts_server_handle_t server);
sts_err_t stspi_get_server_prop(sts_server_handle_t server, sts_server_info_t* info);
// Takes the session and server name in place of the server handle that stspi_get_server_prop
// needs.
sts_err_t stspi_get_server_prop_byname(const sts_session_def_v7_t* session,
                                       const char* serverName, sts_server_info_t* info);

// Storage units (frontend/nimb-core-lsu.cpp).
sts_err_t stspi_open_lsu_list(sts_server_handle_t server, const void* unused,
                              sts_lsu_list_handle_t* outList);
// C linkage allows no overloads, so two versions of one operation need two names, here told apart
// by the _v11 suffix.
sts_err_t stspi_open_lsu_list_v11(sts_server_handle_t server, const void* unused,
                                  sts_lsu_list_handle_t* outList);
// No size travels with name, so this call cannot learn how much room the caller has provided.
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

// Configuration exchange and control (frontend/nimb-assist-config.cpp).
sts_err_t stspi_ioctl(sts_server_handle_t server, int command, void* argument);
// bufferSize and *outLength are 32-bit here, while the image calls below count bytes in 64 bits.
sts_err_t stspi_get_server_config_v11(sts_server_handle_t server, char* buffer,
                                      uint32_t bufferSize, uint32_t* outLength);
sts_err_t stspi_set_server_config_v11(sts_server_handle_t server, const char* configText,
                                      char* errorBuffer, uint32_t errorBufferSize);

// Images (engine/nimb-core-image.cpp).
sts_err_t stspi_create_image_v9(sts_lsu_handle_t lsu, const sts_image_def_v7_t* definition,
                                uint32_t flags, sts_image_handle_t* outImage);
// The suffix belongs to the entry point, not to its record: the _v9 create and delete take
// sts_image_def_v7_t, the _v10 forms take sts_image_def_v10_t.
sts_err_t stspi_create_image_v10(sts_lsu_handle_t lsu, const sts_image_def_v10_t* definition,
                                 uint32_t flags, sts_image_handle_t* outImage);
// The third argument is mode here but flags in the create calls. Both are uint32_t, so the
// compiler does not notice when one is passed for the other.
sts_err_t stspi_open_image_v7(sts_lsu_handle_t lsu, const sts_image_def_v7_t* definition,
                              uint32_t mode, sts_image_handle_t* outImage);
sts_err_t stspi_open_image_v10(sts_lsu_handle_t lsu, const sts_image_def_v10_t* definition,
                               uint32_t mode, sts_image_handle_t* outImage);
sts_err_t stspi_get_image_prop_v7(sts_image_handle_t image, sts_image_info_v7_t* info);
sts_err_t stspi_get_image_prop_v10(sts_image_handle_t image, sts_image_info_v10_t* info);
// Finds its image by storage unit and definition, where stspi_get_image_prop_v7 takes an image
// handle.
sts_err_t stspi_get_image_prop_byname_v7(sts_lsu_handle_t lsu,
                                         const sts_image_def_v7_t* definition,
                                         sts_image_info_v7_t* info);
sts_err_t stspi_get_image_prop_byname_v10(sts_lsu_handle_t lsu,
                                          const sts_image_def_v10_t* definition,
                                          sts_image_info_v10_t* info);
// One list handle type serves both stspi_list_image_v7 and stspi_list_image_v10, so the type of
// the handle does not tell which record version a caller reads with.
sts_err_t stspi_open_image_list(sts_lsu_handle_t lsu, uint32_t flags,
                                sts_image_list_handle_t* outList);
sts_err_t stspi_list_image_v7(sts_image_list_handle_t list, sts_image_def_v7_t* outDefinition);
sts_err_t stspi_list_image_v10(sts_image_list_handle_t list,
                               sts_image_def_v10_t* outDefinition);
sts_err_t stspi_close_image_list(sts_image_list_handle_t list);
// length comes before offset and both are uint64_t, so swapped arguments compile without an error.
// The unused value sits before data, a place that stspi_read_image does not have.
sts_err_t stspi_write_image(sts_image_handle_t image, uint64_t unused, const void* data,
                            uint64_t length, uint64_t offset, uint64_t* bytesWritten);
sts_err_t stspi_read_image(sts_image_handle_t image, void* buffer, uint64_t length,
                           uint64_t offset, uint64_t* bytesRead);
// The last two arguments are both uint32_t; closeFlag is the first of them.
sts_err_t stspi_close_image(sts_image_handle_t image, uint32_t closeFlag, uint32_t unused);
// The destination pair comes first, then the source pair. To include 100 bytes from offset 0 of S
// at offset 4096 of D, the arguments are D, 4096, S, 0, 100 and the address of the count.
sts_err_t stspi_include_in_image(sts_image_handle_t destination, uint64_t destinationOffset,
                                 sts_image_handle_t source, uint64_t sourceOffset,
                                 uint64_t length, uint64_t* bytesIncluded);
// Has no unused argument, so its list differs from that of stspi_write_image right after the image
// handle.
sts_err_t stspi_write_image_meta(sts_image_handle_t image, const void* data, uint64_t length,
                                 uint64_t offset, uint64_t* bytesWritten);
sts_err_t stspi_read_image_meta(sts_image_handle_t image, void* buffer, uint64_t length,
                                uint64_t offset, uint64_t* bytesRead);
// Takes a storage unit and a definition, not an image handle, so the signature does not ask for an
// opened image.
sts_err_t stspi_delete_image_v9(sts_lsu_handle_t lsu, const sts_image_def_v7_t* definition,
                                uint32_t flags);
sts_err_t stspi_delete_image_v10(sts_lsu_handle_t lsu, const sts_image_def_v10_t* definition,
                                 uint32_t flags);

}  // extern "C"

#endif
