// Pieces of the platform layer that each platform file provides to the
// portable part (Platform.cpp). Not part of the library's interface.
#ifndef NIMBULON_COMMON_PLATFORMINTERNAL_H
#define NIMBULON_COMMON_PLATFORMINTERNAL_H

#include <cstdint>

namespace Nimbulon::Common::Platform::detail {

// The real wait, used whenever no test replacement is installed.
void systemSleepMillis(uint32_t milliseconds);

// True for every character that separates directories on this platform.
bool isSeparator(char c);

}  // namespace Nimbulon::Common::Platform::detail

#endif
