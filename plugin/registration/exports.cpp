// The plug-in's only exported symbols. Everything else is reached through the
// tables that registration hands out.
#include "boundary/HostBoundary.h"
#include "registration/Registration.h"
#include "host/stspi.h"

#if defined(_WIN32)
#  define NIMB_EXPORT __declspec(dllexport)
#else
#  define NIMB_EXPORT __attribute__((visibility("default")))
#endif

namespace Nimbulon {
sts_err_t registerPlugin(uint32_t version, const char* libraryFilePath,
                         sts_registration_t* record);
sts_err_t registerLsuTables(uint32_t version, sts_lsu_registration_t* record);
}  // namespace Nimbulon

extern "C" {

// Read by the host only; the plug-in never changes it.
NIMB_EXPORT int stspi_ismt = 0;

NIMB_EXPORT sts_err_t stspi_init(uint32_t version, const char* libraryFilePath,
                                 sts_registration_t* record) {
  return Nimbulon::guarded(Nimbulon::EntryContext("stspi_init"), [&] {
    return Nimbulon::registerPlugin(version, libraryFilePath, record);
  });
}

NIMB_EXPORT sts_err_t stspi_init2(uint32_t version, sts_lsu_registration_t* record) {
  return Nimbulon::guarded(Nimbulon::EntryContext("stspi_init2"),
                           [&] { return Nimbulon::registerLsuTables(version, record); });
}

}  // extern "C"
