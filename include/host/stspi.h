// The plug-in's interface as the host sees it: the exported registration
// functions, the slot numbers of the entry-point tables and the signature of
// every entry point. A host (or nimbctl) casts a table slot to the type given
// here before calling it.
#ifndef NIMBULON_HOST_STSPI_H
#define NIMBULON_HOST_STSPI_H

#include "host/sts_errors.h"
#include "host/sts_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Host interface versions the plug-in answers. */
enum {
  // These values are passed as the version argument of the registration functions. The version
  // matters beyond registration, because it goes with the record layouts that the entry points
  // expect.
  STS_VERSION_9 = 9,
  STS_VERSION_10 = 10,
  STS_VERSION_11 = 11
};

/* Table sizes. */
enum {
  // Slots count from 0, so a version-9 table ends at index 41 and a version-11 table at 57. A
  // caller must know which table it holds before indexing, as the table carries no length of its
  // own.
  STS_ENTRY_TABLE_V9_SLOTS = 42,
  STS_ENTRY_TABLE_V11_SLOTS = 58,
  STS_LSU_TABLE_SLOTS = 22
};

/* Slots of the server/image tables (EntryTableV9 and EntryTableV11). */
enum {
  // Each number is a fixed position in the table, not a running count, and the gaps are slots
  // without a name here. Give a new name its explicit value so that the others keep theirs.
  STS_SLOT_CLAIM = 4,
  STS_SLOT_CLOSE_IMAGE = 6,
  STS_SLOT_CLOSE_IMAGE_LIST = 7,
  STS_SLOT_CLOSE_LSU_LIST = 8,
  STS_SLOT_CLOSE_SERVER = 9,
  STS_SLOT_CREATE_IMAGE = 11,
  STS_SLOT_DELETE_IMAGE = 14,
  STS_SLOT_GET_IMAGE_PROP = 18,
  STS_SLOT_GET_IMAGE_PROP_BYNAME = 19,
  STS_SLOT_GET_LSU_PROP_BYNAME = 20,
  STS_SLOT_GET_SERVER_PROP = 21,
  STS_SLOT_GET_SERVER_PROP_BYNAME = 22,
  STS_SLOT_INCLUDE_IN_IMAGE = 23,
  STS_SLOT_IOCTL = 24,
  STS_SLOT_LIST_IMAGE = 25,
  STS_SLOT_LIST_LSU = 26,
  STS_SLOT_OPEN_LSU_LIST = 28,
  STS_SLOT_OPEN_SERVER = 29,
  STS_SLOT_OPEN_IMAGE = 31,
  STS_SLOT_OPEN_IMAGE_LIST = 33,
  STS_SLOT_READ_IMAGE = 34,
  STS_SLOT_TERMINATE = 35,
  STS_SLOT_WRITE_IMAGE = 36,
  STS_SLOT_NOOP = 38,
  STS_SLOT_READ_IMAGE_META = 39,
  STS_SLOT_WRITE_IMAGE_META = 40,
  // Slots 49 and 50 lie past the 42 entries of a version-9 table; reading them there would go
  // beyond its end.
  STS_SLOT_GET_SERVER_CONFIG = 49,  /* version 11 only */
  STS_SLOT_SET_SERVER_CONFIG = 50   /* version 11 only */
};

/* Slots of the storage-unit tables (LsuEntryTableV9 and LsuEntryTableV11). */
enum {
  // The storage-unit tables are numbered on their own. Slot 4 creates a storage unit here but is
  // STS_SLOT_CLAIM in the server table, so a slot number is only meaningful with its own table.
  STS_LSU_SLOT_CLOSE_LSU = 3,
  STS_LSU_SLOT_CREATE_LSU = 4,
  STS_LSU_SLOT_DELETE_LSU = 9
};

/* Image open modes. */
enum { STS_OPEN_READ = 1, STS_OPEN_WRITE = 2 };

/* Control commands of stspi_ioctl. */
enum { STS_IOCTL_GET_CONFIG = 13, STS_IOCTL_SET_CONFIG = 14 };

/* Exported by the plug-in. */
typedef sts_err_t (*stspi_init_fn)(uint32_t version, const char* libraryFilePath,
                                   sts_registration_t* record);
// Takes no library path, unlike stspi_init_fn, and fills the 16-byte record instead of the
// 592-byte one.
typedef sts_err_t (*stspi_init2_fn)(uint32_t version, sts_lsu_registration_t* record);

/* Entry points, by slot. */
typedef sts_err_t (*stspi_claim_fn)(const char* serverName);
// The unused pointer has to stay in the signature, since it keeps outServer in the fifth argument
// position on both sides of the call.
typedef sts_err_t (*stspi_open_server_fn)(const sts_session_def_v7_t* session,
                                          const char* serverName,
                                          const sts_cred_v7_t* credentials,
                                          const void* unused,
                                          sts_server_handle_t* outServer);
typedef sts_err_t (*stspi_close_server_fn)(sts_server_handle_t server);
typedef sts_err_t (*stspi_get_server_prop_fn)(sts_server_handle_t server,
                                              sts_server_info_t* info);
// Takes the session and the server name because there is no open handle to supply them.
typedef sts_err_t (*stspi_get_server_prop_byname_fn)(const sts_session_def_v7_t* session,
                                                     const char* serverName,
                                                     sts_server_info_t* info);

typedef sts_err_t (*stspi_open_lsu_list_fn)(sts_server_handle_t server, const void* unused,
                                            sts_lsu_list_handle_t* outList);
// The buffer comes without a size argument, so the caller must provide the full 1024 bytes;
// nothing in the call can tell the plug-in of a shorter one.
typedef sts_err_t (*stspi_list_lsu_fn)(sts_lsu_list_handle_t list, char* name /* 1024 */);
typedef sts_err_t (*stspi_close_lsu_list_fn)(sts_lsu_list_handle_t list);
// Both versions of this entry point use the same slot number and differ only in the definition
// record. The cast hides a wrong choice from the compiler: a version-9 record read as version 11
// would have its name read from byte 8 on.
typedef sts_err_t (*stspi_create_lsu_v9_fn)(sts_server_handle_t server,
                                            const sts_lsu_def_v9_t* definition,
                                            sts_lsu_handle_t* outLsu);
typedef sts_err_t (*stspi_create_lsu_v11_fn)(sts_server_handle_t server,
                                             const sts_lsu_def_v11_t* definition,
                                             sts_lsu_handle_t* outLsu);
// In this interface only the create calls return a storage-unit handle, and the image calls that
// take a unit need one. Closing takes the same argument as deleting, so a mix-up of the two slots
// would compile.
typedef sts_err_t (*stspi_close_lsu_fn)(sts_lsu_handle_t lsu);
typedef sts_err_t (*stspi_delete_lsu_fn)(sts_lsu_handle_t lsu);
typedef sts_err_t (*stspi_get_lsu_prop_byname_fn)(const sts_lsu_ref_t* lsu,
                                                  sts_lsu_info_v9_t* info);
// This record ends 24 bytes later than the version-9 one, at 4776 instead of 4752, so the caller's
// buffer must match the version of the function.
typedef sts_err_t (*stspi_get_lsu_prop_byname_v11_fn)(const sts_lsu_ref_t* lsu,
                                                      sts_lsu_info_v11_t* info);

typedef sts_err_t (*stspi_create_image_v9_fn)(sts_lsu_handle_t lsu,
                                              const sts_image_def_v7_t* definition,
                                              uint32_t flags, sts_image_handle_t* outImage);
typedef sts_err_t (*stspi_create_image_v10_fn)(sts_lsu_handle_t lsu,
                                               const sts_image_def_v10_t* definition,
                                               uint32_t flags, sts_image_handle_t* outImage);
// The third argument is a mode, STS_OPEN_READ or STS_OPEN_WRITE, where the create calls have
// flags. Both are uint32_t, so the compiler does not tell them apart.
typedef sts_err_t (*stspi_open_image_v7_fn)(sts_lsu_handle_t lsu,
                                            const sts_image_def_v7_t* definition,
                                            uint32_t mode, sts_image_handle_t* outImage);
typedef sts_err_t (*stspi_open_image_v10_fn)(sts_lsu_handle_t lsu,
                                             const sts_image_def_v10_t* definition,
                                             uint32_t mode, sts_image_handle_t* outImage);
typedef sts_err_t (*stspi_get_image_prop_v7_fn)(sts_image_handle_t image,
                                                sts_image_info_v7_t* info);
// Needs room for 12048 bytes, against 7824 for the version-7 record.
typedef sts_err_t (*stspi_get_image_prop_v10_fn)(sts_image_handle_t image,
                                                 sts_image_info_v10_t* info);
// Looks an image up by its unit and definition, so no image handle has to be opened first.
typedef sts_err_t (*stspi_get_image_prop_byname_v7_fn)(sts_lsu_handle_t lsu,
                                                       const sts_image_def_v7_t* definition,
                                                       sts_image_info_v7_t* info);
typedef sts_err_t (*stspi_get_image_prop_byname_v10_fn)(sts_lsu_handle_t lsu,
                                                        const sts_image_def_v10_t* definition,
                                                        sts_image_info_v10_t* info);
typedef sts_err_t (*stspi_open_image_list_fn)(sts_lsu_handle_t lsu, uint32_t flags,
                                              sts_image_list_handle_t* outList);
// Returns a whole definition rather than a name. Its type is the one that the open, by-name and
// delete calls of the same version take, so an entry of the list can be passed on to them.
typedef sts_err_t (*stspi_list_image_v7_fn)(sts_image_list_handle_t list,
                                            sts_image_def_v7_t* outDefinition);
typedef sts_err_t (*stspi_list_image_v10_fn)(sts_image_list_handle_t list,
                                             sts_image_def_v10_t* outDefinition);
typedef sts_err_t (*stspi_close_image_list_fn)(sts_image_list_handle_t list);
// Length comes before offset, and both are 64-bit, so swapped arguments compile. The number of
// bytes is reported through the pointer, apart from the error code. The unused second argument has
// no counterpart in the read call, whose buffer is therefore one position earlier.
typedef sts_err_t (*stspi_write_image_fn)(sts_image_handle_t image, uint64_t unused,
                                          const void* data, uint64_t length, uint64_t offset,
                                          uint64_t* bytesWritten);
typedef sts_err_t (*stspi_read_image_fn)(sts_image_handle_t image, void* buffer,
                                         uint64_t length, uint64_t offset,
                                         uint64_t* bytesRead);
typedef sts_err_t (*stspi_close_image_fn)(sts_image_handle_t image, uint32_t closeFlag,
                                          uint32_t unused);
// Here each offset follows its image and the length comes last. To include 4096 bytes from the
// start of the source at 8192 in the destination, pass destination, 8192, source, 0, 4096.
typedef sts_err_t (*stspi_include_in_image_fn)(sts_image_handle_t destination,
                                               uint64_t destinationOffset,
                                               sts_image_handle_t source,
                                               uint64_t sourceOffset, uint64_t length,
                                               uint64_t* bytesIncluded);
// Has no unused argument, unlike stspi_write_image_fn. Casting the slot to that type would shift
// the data pointer and everything after it by one position.
typedef sts_err_t (*stspi_write_image_meta_fn)(sts_image_handle_t image, const void* data,
                                               uint64_t length, uint64_t offset,
                                               uint64_t* bytesWritten);
typedef sts_err_t (*stspi_read_image_meta_fn)(sts_image_handle_t image, void* buffer,
                                              uint64_t length, uint64_t offset,
                                              uint64_t* bytesRead);
typedef sts_err_t (*stspi_delete_image_v9_fn)(sts_lsu_handle_t lsu,
                                              const sts_image_def_v7_t* definition,
                                              uint32_t flags);
typedef sts_err_t (*stspi_delete_image_v10_fn)(sts_lsu_handle_t lsu,
                                               const sts_image_def_v10_t* definition,
                                               uint32_t flags);

// The argument is untyped and its real type depends on the command: for STS_IOCTL_GET_CONFIG it is
// an sts_config_request_t.
typedef sts_err_t (*stspi_ioctl_fn)(sts_server_handle_t server, int command, void* argument);
typedef sts_err_t (*stspi_get_server_config_v11_fn)(sts_server_handle_t server, char* buffer,
                                                    uint32_t bufferSize, uint32_t* outLength);
// The configuration text comes without a length, so its end must be marked by a NUL. The error
// buffer is written by the plug-in and does come with its size.
typedef sts_err_t (*stspi_set_server_config_v11_fn)(sts_server_handle_t server,
                                                    const char* configText,
                                                    char* errorBuffer,
                                                    uint32_t errorBufferSize);
// Takes no handle, so it concerns the plug-in as a whole and not one server.
typedef sts_err_t (*stspi_terminate_fn)(void);
typedef sts_err_t (*stspi_noop_fn)(void* a, void* b);

#ifdef __cplusplus
}
#endif

#endif
