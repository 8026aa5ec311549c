// Host error codes and log severities as the transport uses them.
#ifndef NIMBULON_TRANSPORT_TRANSPORTCODES_H
#define NIMBULON_TRANSPORT_TRANSPORTCODES_H

#include "host/sts_errors.h"

namespace Nimbulon {
namespace TransportCodes {

constexpr int kOk = 0;
constexpr int kInvalid = static_cast<int>(STS_EINVAL);
constexpr int kAborted = static_cast<int>(STS_EABORT);
constexpr int kSystem = static_cast<int>(STS_ESYS);
constexpr int kNetwork = static_cast<int>(STS_ENET);
constexpr int kAuth = static_cast<int>(STS_EAUTH);

constexpr int kWarning = 2;
constexpr int kProgress = 3;
constexpr int kError = 4;

}  // namespace TransportCodes
}  // namespace Nimbulon

#endif
