// The entry points of images. Each one checks its arguments, catches every
// exception and returns a host error code; none is exported by name (the
// host reaches them through the tables that registration fills).
#ifndef NIMBULON_ENGINE_ENTRYPOINTS_H
#define NIMBULON_ENGINE_ENTRYPOINTS_H

#include "host/stspi.h"

extern "C" {

// Images (engine/ImageEntryPoints.cpp).
sts_err_t stspi_create_image_v9(sts_lsu_handle_t lsu, const sts_image_def_v7_t* definition,
                                uint32_t flags, sts_image_handle_t* outImage);
// Differs from the v9 call only in the definition record; both run through the same template.
sts_err_t stspi_create_image_v10(sts_lsu_handle_t lsu, const sts_image_def_v10_t* definition,
                                 uint32_t flags, sts_image_handle_t* outImage);
sts_err_t stspi_open_image_v7(sts_lsu_handle_t lsu, const sts_image_def_v7_t* definition,
                              uint32_t mode, sts_image_handle_t* outImage);
sts_err_t stspi_open_image_v10(sts_lsu_handle_t lsu, const sts_image_def_v10_t* definition,
                               uint32_t mode, sts_image_handle_t* outImage);
// Describes an image that is already open, from the definition it was opened or created with.
sts_err_t stspi_get_image_prop_v7(sts_image_handle_t image, sts_image_info_v7_t* info);
sts_err_t stspi_get_image_prop_v10(sts_image_handle_t image, sts_image_info_v10_t* info);
sts_err_t stspi_get_image_prop_byname_v7(sts_lsu_handle_t lsu,
                                         const sts_image_def_v7_t* definition,
                                         sts_image_info_v7_t* info);
sts_err_t stspi_get_image_prop_byname_v10(sts_lsu_handle_t lsu,
                                          const sts_image_def_v10_t* definition,
                                          sts_image_info_v10_t* info);
// Fetches all names at once, so the list does not follow images created or deleted afterwards.
sts_err_t stspi_open_image_list(sts_lsu_handle_t lsu, uint32_t flags,
                                sts_image_list_handle_t* outList);
// Hands out one name per call and moves on; after the last one it returns Codes::kNotFound. Only
// the base name of the record is filled in.
sts_err_t stspi_list_image_v7(sts_image_list_handle_t list, sts_image_def_v7_t* outDefinition);
sts_err_t stspi_list_image_v10(sts_image_list_handle_t list,
                               sts_image_def_v10_t* outDefinition);
sts_err_t stspi_close_image_list(sts_image_list_handle_t list);
// data may be null only when length is 0; unused is ignored.
sts_err_t stspi_write_image(sts_image_handle_t image, uint64_t unused, const void* data,
                            uint64_t length, uint64_t offset, uint64_t* bytesWritten);
sts_err_t stspi_read_image(sts_image_handle_t image, void* buffer, uint64_t length,
                           uint64_t offset, uint64_t* bytesRead);
// A failed close can leave the handle open for another try, so only a released handle is gone.
sts_err_t stspi_close_image(sts_image_handle_t image, uint32_t closeFlag, uint32_t unused);
// Destination and source may be the same handle.
sts_err_t stspi_include_in_image(sts_image_handle_t destination, uint64_t destinationOffset,
                                 sts_image_handle_t source, uint64_t sourceOffset,
                                 uint64_t length, uint64_t* bytesIncluded);
// Creates the metadata sub-image when it is absent and opens it otherwise; bytesWritten is either
// length or 0.
sts_err_t stspi_write_image_meta(sts_image_handle_t image, const void* data, uint64_t length,
                                 uint64_t offset, uint64_t* bytesWritten);
// A short count is passed on as read, unlike the all-or-nothing count of the metadata write.
sts_err_t stspi_read_image_meta(sts_image_handle_t image, void* buffer, uint64_t length,
                                uint64_t offset, uint64_t* bytesRead);
// Refused while an open image of this process includes the image's data; flags is ignored.
sts_err_t stspi_delete_image_v9(sts_lsu_handle_t lsu, const sts_image_def_v7_t* definition,
                                uint32_t flags);
sts_err_t stspi_delete_image_v10(sts_lsu_handle_t lsu, const sts_image_def_v10_t* definition,
                                 uint32_t flags);

}  // extern "C"

#endif
