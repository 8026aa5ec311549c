// Where the host loaded the plug-in from: set by registration at every
// stspi_init, read by the server opening (configuration file, CA bundle).
// Safe from several threads.
#ifndef NIMBULON_RECORDS_PLUGINLOCATION_H
#define NIMBULON_RECORDS_PLUGINLOCATION_H

#include <string>

namespace Nimbulon {

// Keeps the path as the host passed it (nullptr: empty), cut to the bound of
// a host path (259 bytes).
void setLibraryPath(const char* path);
// The plug-in library's path as the host passed it to the latest stspi_init.
std::string libraryPath();
// Its directory (ending in the separator).
std::string libraryDirectory();

}  // namespace Nimbulon

#endif
