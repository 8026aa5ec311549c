// Process-wide state set by registration and read by later calls.
#ifndef NIMBULON_HOST_REGISTRATION_H
#define NIMBULON_HOST_REGISTRATION_H

#include <string>

#include "host/sts_types.h"

namespace Nimbulon {

// The plug-in library's path as the host passed it to the latest stspi_init.
std::string libraryPath();
// Its directory (ending in the separator).
std::string libraryDirectory();

// The host's text of an error code ("" for codes without one).
const char* errorText(sts_err_t code);

// Sets the directory from which the plug-in's own libraries are loaded: the
// library subdirectory beside the plug-in, else the host's bin directory.
bool setLibraryDirectory(const char* directory, const char* subdirectory);

}  // namespace Nimbulon

#endif
