// The configuration key table handed to ConfigFile, and the names of the
// configuration file.
#ifndef NIMBULON_RECORDS_CONFIGKEYS_H
#define NIMBULON_RECORDS_CONFIGKEYS_H

#include "common/ConfigFile.h"

namespace Nimbulon {

constexpr const char* kConfigFileBase = "nimbulon";
constexpr const char* kConfigSection = "NIMB";
constexpr const char* kCaFileName = "cacert.pem";
constexpr const char* kLibrarySubdirectory = "nimbulon_libs";

// Closed by a record named "END_OF_LIST".
extern const Quillon::Plugin::Common::var_struct_t kConfigKeys[];

}  // namespace Nimbulon

#endif
