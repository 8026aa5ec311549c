#include "records/PluginLocation.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "common/ConfigFile.h"
#include "common/Platform.h"

namespace Nimbulon {
namespace {

constexpr size_t kPathBound = 260;

// Written by stspi_init, read by every server opening: guarded, since the
// host may open servers on several threads while registering again.
std::mutex gPathMutex;
char gLibraryPath[kPathBound] = {0};

}  // namespace

void setLibraryPath(const char* path) {
  std::lock_guard<std::mutex> lock(gPathMutex);
  std::snprintf(gLibraryPath, sizeof(gLibraryPath), "%s", path ? path : "");
}

std::string libraryPath() {
  std::lock_guard<std::mutex> lock(gPathMutex);
  return std::string(gLibraryPath);
}

std::string libraryDirectory() {
  return Nimbulon::Common::ConfigUtil::getDir(libraryPath());
}

std::string systemConfigDirectory() {
  namespace Platform = Nimbulon::Common::Platform;
  const char* configured = std::getenv(kConfigDirVariable);
  std::string directory = configured != nullptr ? configured : "";
#if defined(NIMBULON_SYSCONFDIR)
  if (directory.empty()) directory = NIMBULON_SYSCONFDIR;
#endif
  if (directory.empty()) return directory;
  const char last = directory.back();
  if (last != '/' && last != '\\') directory += Platform::pathSeparator();
  return directory;
}

std::string fileDirectory(const std::string& fileName) {
  namespace Platform = Nimbulon::Common::Platform;
  const std::string beside = libraryDirectory();
  if (Platform::pathExists(beside + fileName)) return beside;
  const std::string system = systemConfigDirectory();
  if (!system.empty() && Platform::pathExists(system + fileName)) return system;
  return beside;
}

}  // namespace Nimbulon
