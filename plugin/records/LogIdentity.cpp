#include "records/LogIdentity.h"

#include "common/Log.h"

namespace Nimbulon {

const char kLogComponent[] = "nimbulon: ";
const char kLogFileName[] = "nimbulon.log";
const char kLogVariable[] = "NIMBULON_LOG";

void identifyLog(const std::string& libraryDirectory) {
#if defined(_WIN32)
  // A Windows host keeps its plug-ins' files in the plug-in folder; its
  // temporary directory belongs to whichever account runs the service.
  const std::string directory = libraryDirectory;
#else
  (void)libraryDirectory;
  const std::string directory;
#endif
  Nimbulon::Common::Log::setIdentity(
      {kLogComponent, kLogFileName, kLogVariable, directory});
}

namespace {

// Every part of the plug-in that logs refers to kLogComponent, so this unit
// is part of whatever links the plug-in's layers: the log is named before
// the first line, even by code that never passes through registration.
const bool kNamedAtLoad = (identifyLog(), true);

}  // namespace

}  // namespace Nimbulon
