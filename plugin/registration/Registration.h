// Registration's helpers: the host's error texts and the directory of the
// plug-in's own libraries.
#ifndef NIMBULON_REGISTRATION_REGISTRATION_H
#define NIMBULON_REGISTRATION_REGISTRATION_H

#include <string>

#include "host/sts_types.h"

namespace Nimbulon {

// The host's text of an error code ("" for codes without one).
const char* errorText(sts_err_t code);

// Sets the directory from which the plug-in's own libraries are loaded: the
// library subdirectory beside the plug-in, else the host's bin directory.
bool setLibraryDirectory(const char* directory, const char* subdirectory);

}  // namespace Nimbulon

#endif
