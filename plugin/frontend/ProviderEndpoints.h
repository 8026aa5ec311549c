// The provider's own endpoints. A server part equal to kProviderDomain picks
// one of the two authentication hosts; any other server part is itself the
// authentication host (optionally with a path).
#ifndef NIMBULON_FRONTEND_PROVIDERENDPOINTS_H
#define NIMBULON_FRONTEND_PROVIDERENDPOINTS_H

namespace Nimbulon {

// Compared exactly (case-sensitive) with the server part of a server name.
constexpr const char* kProviderDomain = "nimbulon.cloud";
constexpr const char* kDefaultAuthHost = "auth.nimbulon.cloud";
// Used when REGION is exactly "UK".
constexpr const char* kLondonAuthHost = "lon.auth.nimbulon.cloud";
constexpr const char* kAuthVersionPath = "v1.0";
constexpr const char* kLondonRegion = "UK";

}  // namespace Nimbulon

#endif
