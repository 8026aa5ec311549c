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

// The variable that names the system configuration directory instead of the
// one compiled in (a scratch-root install, a test).
constexpr const char* kConfigDirVariable = "NIMBULON_CONFIG_DIR";
// The system configuration directory, ending in the separator: the value of
// NIMBULON_CONFIG_DIR when set and not empty, else the one compiled in
// (<sysconfdir>/nimbulon of the build; none on Windows: "").
std::string systemConfigDirectory();
// The directory that holds the plug-in's file `fileName` (nimbulon.conf,
// cacert.pem), ending in the separator, in this order: beside the library
// when the file is there; else the system configuration directory when the
// file is there; else beside the library (the file is absent: a
// configuration is then written there). A file read is written back to the
// same directory.
std::string fileDirectory(const std::string& fileName);

}  // namespace Nimbulon

#endif
