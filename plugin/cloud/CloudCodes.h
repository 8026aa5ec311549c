// Host error codes and log severities as the cloud operations use them.
#ifndef NIMBULON_CLOUD_CLOUDCODES_H
#define NIMBULON_CLOUD_CLOUDCODES_H

#include "host/sts_errors.h"

namespace Nimbulon {
namespace CloudCodes {

constexpr int kInvalid = static_cast<int>(STS_EINVAL);
constexpr int kNotFound = static_cast<int>(STS_ENOENT);
constexpr int kSystem = static_cast<int>(STS_ESYS);
constexpr int kFileNotFound = static_cast<int>(STS_ENOFILE);
constexpr int kNetwork = static_cast<int>(STS_ENET);
constexpr int kSoftware = static_cast<int>(STS_ESOFTWARE);
constexpr int kAuth = static_cast<int>(STS_EAUTH);

constexpr int kWarning = 2;
constexpr int kProgress = 3;
constexpr int kError = 4;

}  // namespace CloudCodes
}  // namespace Nimbulon

#endif
