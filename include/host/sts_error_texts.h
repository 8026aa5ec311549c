/* The host's table of error codes and their texts: index n is the text of
 * 2060000 + n. The plug-in and every client of its interface (nimbctl) share
 * this one copy. */
#ifndef NIMBULON_HOST_STS_ERROR_TEXTS_H
#define NIMBULON_HOST_STS_ERROR_TEXTS_H

#include <stdint.h>

#include "host/sts_errors.h"

/* "OK" for 0; "" for a code without a text. */
static inline const char* sts_error_text(uint32_t code) {
  /* The array has no stated size and is read by position, so the order of the entries is what ties
     a text to its code: an entry inserted in the middle would shift the text of every later code.
     Counting from 0, "no more entries" is entry 13 and so belongs to 2060013, the value of
     STS_ENOENT. The strings returned are literals, so a caller must neither free nor change them. */
  static const char* const kTexts[] = {
      "OK",
      "one or more invalid arguments",
      "memory allocation",
      "too many async reads/writes queued",
      "too much async read/write data queued",
      "object is busy, cannot be closed",
      "object already exists",
      "app version not <= master lib version",
      "plug-in version not match master version",
      "object not claimed by a plug-in",
      "not initialized",
      "offset invalid for object or context",
      "call should be repeated",
      "no more entries",
      "operation aborted",
      "invalid save as attributes of image",
      "operation not supported",
      "system call failed",
      "file not found",
      "error occurred on network socket",
      "storage server connection limit exceeded",
      "network protocol error",
      "software error",
      "server is shut down",
      "interface to storage server invalid",
      "unauthorized client host",
      "invalid server name",
      "start file invalid syntax",
      "network Domain Name Service error",
      "authorization failure",
      "attempted to overlap creation of related images",
      "out of space",
      "call should be repeated with same stat block",
      "SnapVault secondary is not licensed on NearStore",
      "SnapVault is not turned on on NearStore",
      "Host is not in the SnapVault access list on NearStore",
      "save as specified does not match previous image in backup set",
      "access not allowed",
      "no such device",
      "illegal backup image state, incremental with out full",
      "storage server version doesn't support operation",
      "attempted open for write on a complete image",
      "incremental with out full",
      "no events available",
      "warning error for delete files not completing successfully",
      "plugin busy",
      "plugin error",
      "storage server/plugin version mismatch",
      "dlopen",
      "dlsym",
      "Thread initialize conditional",
      "Corvane database error",
      "Corvane critical database error",
      "LoadLibrary",
      "obtain the address of an exported function",
      "Corvane critical database error",
      "Stream Handler error",
      "Plexstore Proxy Plugin Error",
      "Plexstore Proxy Server Error",
      "plugin crashed and is no longer available within this process",
      "Invalid storage",
  };
  /* Follows the table when texts are appended. With the 61 entries above, the last code found by
     lookup is 2060060. */
  const uint32_t kCount = sizeof(kTexts) / sizeof(kTexts[0]);
  if (code == 0) return kTexts[0];
  /* Both codes lie past the end of the table, so they are answered before the range test, which
     would turn them into "". 2060061 and 2060062 have no such case and do give "". */
  if (code == 2060063 || code == 2061023) return "LARGEST ERROR CODE";
  /* The first comparison is strict so that the bare base 2060000 is not answered with entry 0,
     "OK". It also stops smaller codes, such as 5, before the unsigned subtraction can wrap. */
  if (code > STS_ERR_BASE && code - STS_ERR_BASE < kCount) return kTexts[code - STS_ERR_BASE];
  return "";
}

#endif
