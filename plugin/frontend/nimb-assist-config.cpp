// Placeholder entry points: not built yet.
#include "host/EntryPoints.h"

extern "C" {

// Every command gets the same answer, and argument is neither read nor written.
sts_err_t stspi_ioctl(sts_server_handle_t server, int command, void* argument) {
  return STS_ENOTSUP;
}

// Leaves buffer and *outLength untouched, so a caller must look at the returned code before
// reading either.
sts_err_t stspi_get_server_config_v11(sts_server_handle_t server, char* buffer,
                                      uint32_t bufferSize, uint32_t* outLength) {
  return STS_ENOTSUP;
}

sts_err_t stspi_set_server_config_v11(sts_server_handle_t server, const char* configText,
                                      char* errorBuffer, uint32_t errorBufferSize) {
  return STS_ENOTSUP;
}

}  // extern "C"
