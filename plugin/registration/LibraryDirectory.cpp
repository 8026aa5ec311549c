// Start-up help for the plug-in's own libraries: the library subdirectory
// beside the plug-in, else the host's bin directory.
#include <cstring>
#include <string>

#include "common/Platform.h"
#include "registration/Registration.h"

namespace Nimbulon {

namespace Platform = Nimbulon::Common::Platform;

bool setLibraryDirectory(const char* directory, const char* subdirectory) {
  constexpr size_t kBound = 260;
  if (directory != nullptr && subdirectory != nullptr) {
    // The directory text ends in a separator, so plain concatenation joins.
    std::string candidate = std::string(directory) + subdirectory;
    if (candidate.size() < kBound && Platform::isDirectory(candidate) &&
        Platform::setLibrarySearchDirectory(candidate)) {
      return true;
    }
  }
  std::string install;
  if (!Platform::hostInstallDirectory(install)) return false;
  std::string fallback =
      install + "Corvane" + Platform::pathSeparator() + "bin";
  if (fallback.size() >= kBound) return false;
  return Platform::setLibrarySearchDirectory(fallback);
}

}  // namespace Nimbulon
