// The plug-in's name in its log and where the log goes, handed to the
// common library (which has no name of its own).
#ifndef NIMBULON_RECORDS_LOGIDENTITY_H
#define NIMBULON_RECORDS_LOGIDENTITY_H

namespace Nimbulon {

// Begins every line of the plug-in.
extern const char kLogComponent[];   // "nimbulon: "
// The log file in the system's temporary directory.
extern const char kLogFileName[];    // "nimbulon.log"
// Names another log file ("-" for standard error).
extern const char kLogVariable[];    // "NIMBULON_LOG"

// Names the common library's log with the three above. Done when the plug-in
// is loaded and again at every registration; idempotent.
void identifyLog();

}  // namespace Nimbulon

#endif
