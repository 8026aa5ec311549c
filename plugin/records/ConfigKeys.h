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

// The key table, closed by a record named "END_OF_LIST"; defined with the
// Settings member of each key in records/Settings.cpp.
extern const Nimbulon::Common::var_struct_t* const kConfigKeys;

}  // namespace Nimbulon

#endif
