// Host error codes. 0 is success; a failure is 2060000 + n. The texts are the
// host's wording (see stsErrorText in the plug-in).
#ifndef NIMBULON_HOST_STS_ERRORS_H
#define NIMBULON_HOST_STS_ERRORS_H

#include <stdint.h>

#define STS_EOK 0u
#define STS_ERR_BASE 2060000u
#define STS_EINVAL 2060001u        /* one or more invalid arguments */
#define STS_ENOMEM 2060002u        /* memory allocation */
#define STS_EEXIST 2060006u        /* object already exists */
#define STS_EVERSION 2060008u      /* plug-in version not match master version */
#define STS_ECLAIM 2060009u        /* object not claimed by a plug-in */
#define STS_ENOENT 2060013u        /* no more entries */
#define STS_EABORT 2060014u        /* operation aborted */
#define STS_ENOTSUP 2060016u       /* operation not supported */
#define STS_ESYS 2060017u          /* system call failed */
#define STS_ENOFILE 2060018u       /* file not found */
#define STS_ENET 2060019u          /* error occurred on network socket */
#define STS_ECONNLIMIT 2060020u    /* storage server connection limit exceeded */
#define STS_EPROTO 2060021u        /* network protocol error */
#define STS_ESOFTWARE 2060022u     /* software error */
#define STS_ESHUTDOWN 2060023u     /* server is shut down */
#define STS_EDNS 2060028u          /* network Domain Name Service error */
#define STS_EAUTH 2060029u         /* authorization failure */
#define STS_ENOSPC 2060031u        /* out of space */

#endif
