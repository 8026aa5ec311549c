#include "records/PluginLocation.h"

#include <cstdio>
#include <mutex>

#include "common/ConfigFile.h"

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
  return Quillon::Plugin::Common::ConfigUtil::getDir(libraryPath());
}

}  // namespace Nimbulon
