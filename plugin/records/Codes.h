// Host error codes as the int results of the cloud and transport layers, and
// the host's log severities. The values are those of host/sts_errors.h and
// common/Log.h; this header only gives the codes the int type those layers
// return and compare.
#ifndef NIMBULON_RECORDS_CODES_H
#define NIMBULON_RECORDS_CODES_H

#include "common/Log.h"
#include "host/sts_errors.h"

namespace Nimbulon {
namespace Codes {

constexpr int kOk = static_cast<int>(STS_EOK);
constexpr int kInvalid = static_cast<int>(STS_EINVAL);
constexpr int kNotFound = static_cast<int>(STS_ENOENT);
constexpr int kAborted = static_cast<int>(STS_EABORT);
constexpr int kSystem = static_cast<int>(STS_ESYS);
constexpr int kFileNotFound = static_cast<int>(STS_ENOFILE);
constexpr int kNetwork = static_cast<int>(STS_ENET);
constexpr int kConnectionLimit = static_cast<int>(STS_ECONNLIMIT);
constexpr int kProtocol = static_cast<int>(STS_EPROTO);
constexpr int kSoftware = static_cast<int>(STS_ESOFTWARE);
constexpr int kShutDown = static_cast<int>(STS_ESHUTDOWN);
constexpr int kAuth = static_cast<int>(STS_EAUTH);
constexpr int kNoSpace = static_cast<int>(STS_ENOSPC);

using Quillon::Plugin::Common::SEV_ERROR;
using Quillon::Plugin::Common::SEV_PROGRESS;
using Quillon::Plugin::Common::SEV_WARNING;

}  // namespace Codes
}  // namespace Nimbulon

#endif
