/* The plug-in's own control commands on stspi_ioctl. The host never sends
 * them; a host of the plug-in's own (nimbctl) does. Their numbers lie far
 * from the host's (13, 14, ...), so that a command the host adds later cannot
 * reach one of them by chance.
 */
#ifndef NIMBULON_HOST_NIMBULON_CONTROL_H
#define NIMBULON_HOST_NIMBULON_CONTROL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Reads every object of an image whole and checks it against the store's
 * checksum. Result 0 when the check ran (whatever it found), otherwise the
 * code that kept it from running (2060013: no such image; 2060029: the
 * login failed; 2060001: a name that cannot be a storage unit or an image).
 */
enum { NIMBULON_IOCTL_CHECK_IMAGE = 0x4E430001 };

/* Size of the report text, its terminating zero included. */
enum { NIMBULON_CHECK_REPORT_SIZE = 65536 };

/* Argument of NIMBULON_IOCTL_CHECK_IMAGE. */
typedef struct nimbulon_image_check {
  /* in */
  char lsuName[1024];   /* the storage unit (container), zero-terminated */
  char imageName[1024]; /* the image, zero-terminated */
  /* out (zeroed by the plug-in first) */
  uint64_t objectsChecked; /* objects the check read or found missing */
  uint64_t bytesChecked;   /* bytes of them read */
  uint32_t problemCount;   /* lines of problems found, shown or not */
  uint32_t reserved;       /* zero */
  /* One line per problem, zero-terminated:
   *   <object>: missing
   *   <object>: short (<n> of <m> bytes)
   *   <object>: rotted (MD5 <x>, store's checksum <y>)
   *   <object>: unreadable (rv = <code>)
   * When they do not all fit, the last line says how many more there are. */
  char report[NIMBULON_CHECK_REPORT_SIZE];
} nimbulon_image_check_t;

/* What the store counts for a storage unit's container: its bytes and its
 * objects (the answer's X-Container-Bytes-Used and X-Container-Object-Count).
 * The host's storage-unit record keeps its own values; this is for a host
 * of the plug-in's own. Result 0 when the store answered (2060013: no such
 * storage unit; 2060001: a name that cannot be a storage unit).
 */
enum { NIMBULON_IOCTL_LSU_USAGE = 0x4E430002 };

/* Argument of NIMBULON_IOCTL_LSU_USAGE. */
typedef struct nimbulon_lsu_usage {
  /* in */
  char lsuName[1024]; /* the storage unit (container), zero-terminated */
  /* out (zeroed by the plug-in first) */
  uint64_t bytesUsed;   /* bytes the store counts in the container */
  uint64_t objectCount; /* objects the store counts in the container */
  uint32_t counted;     /* 1 when the store's answer carried both counts */
  uint32_t reserved;    /* zero */
} nimbulon_lsu_usage_t;

#ifdef __cplusplus
}  /* extern "C" */

#include <cstddef>

static_assert(offsetof(nimbulon_image_check_t, imageName) == 1024, "imageName at 1024");
static_assert(offsetof(nimbulon_image_check_t, objectsChecked) == 2048,
              "objectsChecked at 2048");
static_assert(offsetof(nimbulon_image_check_t, bytesChecked) == 2056, "bytesChecked at 2056");
static_assert(offsetof(nimbulon_image_check_t, problemCount) == 2064, "problemCount at 2064");
static_assert(offsetof(nimbulon_image_check_t, report) == 2072, "report at 2072");
static_assert(sizeof(nimbulon_image_check_t) == 2072 + 65536, "image check record size");
static_assert(offsetof(nimbulon_lsu_usage_t, bytesUsed) == 1024, "bytesUsed at 1024");
static_assert(offsetof(nimbulon_lsu_usage_t, objectCount) == 1032, "objectCount at 1032");
static_assert(offsetof(nimbulon_lsu_usage_t, counted) == 1040, "counted at 1040");
static_assert(sizeof(nimbulon_lsu_usage_t) == 1048, "storage-unit usage record size");
#endif

#endif
