// The plug-in's name in its log and where the log goes, handed to the
// common library (which has no name of its own).
#ifndef NIMBULON_RECORDS_LOGIDENTITY_H
#define NIMBULON_RECORDS_LOGIDENTITY_H

#include <string>

namespace Nimbulon {

// Begins every line of the plug-in.
extern const char kLogComponent[];   // "nimbulon: "
// The log file: in the system's temporary directory, and on Windows beside
// the plug-in's DLL once its path is known.
extern const char kLogFileName[];    // "nimbulon.log"
// Names another log file ("-" for standard error).
extern const char kLogVariable[];    // "NIMBULON_LOG"

// Names the common library's log with the three above. Done when the plug-in
// is loaded and again at every registration (with the library's directory,
// ending in a separator, once the host has named it); idempotent.
void identifyLog(const std::string& libraryDirectory = std::string());

}  // namespace Nimbulon

#endif
