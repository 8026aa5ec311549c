// The host's error codes as the one code type of every layer: an int, 0 for
// success, 2060000 + n for a failure. The values are those of
// host/sts_errors.h; the entry points hand them to the host as sts_err_t.
#ifndef NIMBULON_COMMON_CODES_H
#define NIMBULON_COMMON_CODES_H

#include "host/sts_errors.h"

namespace Nimbulon::Common::Codes {

using Code = int;

constexpr Code kOk = static_cast<Code>(STS_EOK);
constexpr Code kInvalid = static_cast<Code>(STS_EINVAL);
constexpr Code kNoMemory = static_cast<Code>(STS_ENOMEM);
// "object is busy, cannot be closed"
constexpr Code kBusy = static_cast<Code>(STS_ERR_BASE + 5);
constexpr Code kExists = static_cast<Code>(STS_EEXIST);
constexpr Code kVersion = static_cast<Code>(STS_EVERSION);
constexpr Code kNotClaimed = static_cast<Code>(STS_ECLAIM);
constexpr Code kNotFound = static_cast<Code>(STS_ENOENT);
constexpr Code kAborted = static_cast<Code>(STS_EABORT);
constexpr Code kNotSupported = static_cast<Code>(STS_ENOTSUP);
constexpr Code kSystem = static_cast<Code>(STS_ESYS);
constexpr Code kFileNotFound = static_cast<Code>(STS_ENOFILE);
constexpr Code kNetwork = static_cast<Code>(STS_ENET);
constexpr Code kConnectionLimit = static_cast<Code>(STS_ECONNLIMIT);
constexpr Code kProtocol = static_cast<Code>(STS_EPROTO);
constexpr Code kSoftware = static_cast<Code>(STS_ESOFTWARE);
constexpr Code kShutDown = static_cast<Code>(STS_ESHUTDOWN);
constexpr Code kDns = static_cast<Code>(STS_EDNS);
constexpr Code kAuth = static_cast<Code>(STS_EAUTH);
constexpr Code kNoSpace = static_cast<Code>(STS_ENOSPC);

}  // namespace Nimbulon::Common::Codes

#endif
