// Declarations of the host's records, handles and error codes as this plug-in
// sees them. Every fixed layout is checked against the byte offsets the host
// documents; a change that moves a field fails to compile.
//
// Fields whose meaning is the host's own and that the plug-in always fills
// with the same value are named by that value (hostConstant1024 holds 1024;
// a second field of the same value is ...Again); hostFlags fields get the bit
// noted beside them set, hostText fields are written as empty texts; the
// hostReserved ranges and padding carry nothing of the plug-in's.
#ifndef NIMBULON_HOST_STS_TYPES_H
#define NIMBULON_HOST_STS_TYPES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Fixes the memory layout of the records that the host and the plug-in exchange by pointer, so
// that both sides find each field at the same byte. Where the host's interface versions differ, a
// record comes in two forms, and the entry point called decides which of them the pointer must
// refer to. The image information records embed the matching image definition, so a change in a
// definition moves everything behind it. In C++ the checks at the end compare offsets and sizes
// with fixed numbers at compile time; a C client gets the same records without these checks.
typedef uint32_t sts_err_t;

/* The host's session; passed through to every log call and never read. */
typedef struct sts_session_def_v7 {
  uint64_t opaque[8];
} sts_session_def_v7_t;

/* Opaque handles handed to the host. */
typedef struct sts_server_handle_s* sts_server_handle_t;
// Each handle type points to a struct tag of its own that is never defined here. Passing an image
// handle where a storage-unit handle is expected therefore fails to compile in C++, although both
// are plain pointers at run time.
typedef struct sts_lsu_handle_s* sts_lsu_handle_t;
typedef struct sts_lsu_list_handle_s* sts_lsu_list_handle_t;
typedef struct sts_image_handle_s* sts_image_handle_t;
typedef struct sts_image_list_handle_s* sts_image_list_handle_t;

// A common type for storing entry points of different signatures in one table. A slot must be cast
// back to its real signature before the call, since calling through this type would pass no
// arguments.
typedef void (*sts_entry_fn)(void);

/* Filled by stspi_init. Only the listed fields are written. */
typedef struct sts_registration {
  uint64_t version;              /* 0 */
  // The record holds only the address of the table, so the table must stay valid for as long as
  // the host calls through it.
  const sts_entry_fn* entries;   /* 8 */
  char typeName[32];             /* 16 */
  char description[32];          /* 48 */
  // Fills the gap up to the next field the plug-in writes: 80 + 448 = 528. Its length must change
  // if anything before it grows.
  char hostReserved1[448];       /* 80 .. 528: the host's own fields */
  uint32_t hostConstant1;        /* 528 */
  uint32_t hostConstant1Again;   /* 532 */
  uint64_t hostConstant11;       /* 536 */
  uint64_t hostConstant0;        /* 544 */
  uint64_t versionAgain;         /* 552 */
  char versionText[32];          /* 560 */
} sts_registration_t;

/* Filled by stspi_init2. */
typedef struct sts_lsu_registration {
  uint64_t version;              /* 0 */
  // The record ends here at 16 bytes. It starts with the same two fields as sts_registration_t but
  // has none of the later ones, so code that fills the longer record must not be pointed at this
  // one.
  const sts_entry_fn* entries;   /* 8 */
} sts_lsu_registration_t;

/* Credentials: user name at offset 8, the password right behind its NUL. */
typedef struct sts_cred_v7 {
  uint64_t hostReserved;         /* 0 */
  // The password has no fixed place; it is found by stepping over the user name and its NUL. For
  // "bob" and "pw" the name takes bytes 0 to 2, the NUL byte 3, and the password starts at byte 4.
  // With both terminators, the two texts together can have at most 2046 characters.
  char text[2048];               /* 8: "user\0password\0" */
} sts_cred_v7_t;

/* Server information, cleared in full before it is filled. */
typedef struct sts_server_info {
  char serverName[512];          /* 0 */
  char hostReserved1[512];       /* 512 */
  uint32_t hostConstant22;       /* 1024: 22 */
  // Together with the field before it this covers 1024 to 1056, where hostFlags1 must start: 1024
  // + 4 + 28 = 1056.
  char hostReserved2[28];        /* 1028 */
  uint32_t hostFlags1;           /* 1056: bit 0x100000 set */
  char hostReserved3[32];        /* 1060 */
  uint32_t hostFlags2;           /* 1092: bit 0x400000 set */
} sts_server_info_t;

/* Storage-unit definition, version-9 layout (4200 bytes). */
typedef struct sts_lsu_def_v9 {
  char name[1024];               /* 0 */
  // A pair of 32-bit values takes 8 bytes, which puts text1 at 1032. The second pair, u32b,
  // likewise ends at 4112, a multiple of 8, so the 64-bit values follow without hidden padding.
  uint32_t u32a[2];              /* 1024 */
  char text1[1024];              /* 1032 */
  char text2[2048];              /* 2056 */
  uint32_t u32b[2];              /* 4104 */
  uint64_t u64[3];               /* 4112 */
  char text3[64];                /* 4136 */
} sts_lsu_def_v9_t;

/* Version-11 layout: 8 leading bytes, then the version-9 fields. */
typedef struct sts_lsu_def_v11 {
  // Moves every later field by 8 bytes compared with version 9: name goes from 0 to 8 and text3
  // from 4136 to 4144. Read through the version-9 type, these 8 bytes would be taken for the start
  // of the name.
  uint64_t hostReserved;         /* 0 */
  char name[1024];               /* 8 */
  uint32_t u32a[2];              /* 1032 */
  char text1[1024];              /* 1040 */
  char text2[2048];              /* 2064 */
  uint32_t u32b[2];              /* 4112 */
  uint64_t u64[3];               /* 4120 */
  char text3[64];                /* 4144 */
} sts_lsu_def_v11_t;

/* Storage-unit reference: the server handle, then the unit's name. */
typedef struct sts_lsu_ref {
  // The by-name property calls get no separate server argument, so this handle is their only way
  // to the server and must be set along with the name.
  sts_server_handle_t server;    /* 0 */
  char name[1024];               /* 8 */
} sts_lsu_ref_t;

/* Storage-unit information, version 9. Only the named fields are written. */
typedef struct sts_lsu_info_v9 {
  char serverName[512];          /* 0 */
  char lsuName[1024];            /* 512 */
  uint32_t hostConstant1;        /* 1536 */
  // Must be spelled out: a char array needs no alignment, so without this field hostText1 would
  // start at 1540 instead of 1544.
  uint32_t padding;
  char hostText1[1024];          /* 1544: written empty */
  char hostText2[1024];          /* 2568: written empty */
  char hostReserved1[1024];      /* 3592 */
  uint32_t hostConstant1Again;   /* 4616 */
  uint32_t hostConstant7;        /* 4620 */
  uint64_t hostConstantFFFFFFFF; /* 4624 */
  uint64_t hostConstant1024;     /* 4632 */
  uint64_t hostConstant1024Again; /* 4640 */
  char hostReserved2[64];        /* 4648 */
  // Capacity and used space each occupy two neighbouring fields. Code that sets one field of a
  // pair has to set the other too, or the record contradicts itself.
  uint64_t capacity;             /* 4712 */
  uint64_t capacityAgain;        /* 4720 */
  uint64_t used;                 /* 4728 */
  uint64_t usedAgain;            /* 4736 */
  uint64_t hostConstant0;        /* 4744 */
} sts_lsu_info_v9_t;

/* Storage-unit information, version 11. */
typedef struct sts_lsu_info_v11 {
  uint64_t recordVersion;        /* 0 */
  char serverName[512];          /* 8 */
  // These 8 bytes come on top of the 8 of recordVersion, so from lsuName on the fields lie 16
  // bytes later than in version 9: 512 becomes 528.
  char hostReserved0[8];         /* 520 */
  char lsuName[1024];            /* 528 */
  uint32_t hostConstant1;        /* 1552 */
  uint32_t padding;
  char hostText1[1024];          /* 1560: written empty */
  char hostText2[1024];          /* 2584: written empty */
  char hostReserved1[1024];      /* 3608 */
  uint32_t hostConstant1Again;   /* 4632 */
  uint32_t hostConstant7;        /* 4636 */
  uint64_t hostConstantFFFFFFFF; /* 4640 */
  uint64_t hostConstant1024;     /* 4648 */
  uint64_t hostConstant1024Again; /* 4656 */
  // Is 8 bytes longer than its version-9 counterpart, which widens the shift from 16 to 24 for the
  // fields behind it: capacity moves from 4712 to 4736. One constant shift therefore cannot
  // convert between the two records.
  char hostReserved2[72];        /* 4664 */
  uint64_t capacity;             /* 4736 */
  uint64_t capacityAgain;        /* 4744 */
  uint64_t used;                 /* 4752 */
  uint64_t usedAgain;            /* 4760 */
  uint64_t hostConstant0;        /* 4768 */
} sts_lsu_info_v11_t;

/* Image definition of the version-9 table. */
typedef struct sts_image_def_v7 {
  char basename[1024];           /* 0 */
  char date[32];                 /* 1024 */
  char fulldate[32];             /* 1056 */
  char policy[1024];             /* 1088 */
  uint32_t saveas;               /* 2112 */
  uint32_t flags;                /* 2116 */
  char format[16];               /* 2120 */
} sts_image_def_v7_t;

/* Image-set identifier carried by version-10 definitions (opaque here). */
typedef struct stscorvane_isinfo_v701 {
  // A plain byte array has an alignment of one, so the compiler adds no padding in front of it;
  // the record that contains it has to place it explicitly.
  unsigned char bytes[4200];
} stscorvane_isinfo_v701_t;

/* Image definition of the version-11 table. */
typedef struct sts_image_def_v10 {
  uint64_t hostReserved;         /* 0 */
  char basename[1024];           /* 8 */
  char date[32];                 /* 1032 */
  char fulldate[32];             /* 1064 */
  char policy[1024];             /* 1096 */
  uint32_t saveas;               /* 2120 */
  uint32_t flags;                /* 2124 */
  char format[16];               /* 2128 */
  uint32_t filler;               /* 2144 */
  // Keeps isid at 2152. Without it the byte array would start at 2148, while the size of the
  // record would still be rounded up to 6352, so the size check alone would not notice the move.
  uint32_t padding;
  stscorvane_isinfo_v701_t isid; /* 2152 */
} sts_image_def_v10_t;

/* Image information, version 7 (7824 bytes, zeroed before it is filled). */
typedef struct sts_image_info_v7 {
  // Embedded by value, so its 2136 bytes set the offset of serverName and of everything after it.
  sts_image_def_v7_t def;        /* 0 */
  char serverName[512];          /* 2136 */
  char lsuName[1024];            /* 2648 */
  uint64_t size;                 /* 3672 */
  uint64_t hostConstant1024;     /* 3680: 1024 */
  char hostReserved[4128];       /* 3688 */
  uint32_t status;               /* 7816 */
  // The compiler would round the size up to 7824 anyway because of the 64-bit fields; naming the
  // last 4 bytes makes them an ordinary member.
  uint32_t padding;
} sts_image_info_v7_t;

/* Image information, version 10 (12048 bytes). */
typedef struct sts_image_info_v10 {
  uint64_t recordVersion;        /* 0: 11 */
  // Offsets inside the definition grow by the 8 bytes of recordVersion: basename is at 8 + 8 = 16.
  // The definition ends at 8 + 6352 = 6360, where serverName starts.
  sts_image_def_v10_t def;       /* 8 */
  char serverName[512];          /* 6360 */
  char lsuName[1024];            /* 6872 */
  uint64_t size;                 /* 7896 */
  uint64_t hostConstant1024;     /* 7904: 1024 */
  char hostReserved[4128];       /* 7912 */
  uint32_t status;               /* 12040 */
  uint32_t padding;
} sts_image_info_v10_t;

/* Argument of control command 13. */
typedef struct sts_config_request {
  char text[10240];
  // Lies behind the whole text array, at 10240, however short the text in it is.
  uint32_t length;
} sts_config_request_t;

#ifdef __cplusplus
}  /* extern "C" */

// The # operator puts the arguments into the message, so a failed check names the field and the
// offset expected, for example "sts_cred_v7_t.text must lie at 8". The checks produce no code.
#define NIMB_CHECK_LAYOUT(type, field, offset) \
  static_assert(offsetof(type, field) == (offset), #type "." #field " must lie at " #offset)

// Several records place fields behind a pointer. With 4-byte pointers typeName would lie at 12
// instead of 16.
static_assert(sizeof(void*) == 8, "the host records are laid out for 64-bit pointers");
NIMB_CHECK_LAYOUT(sts_registration_t, version, 0);
NIMB_CHECK_LAYOUT(sts_registration_t, entries, 8);
NIMB_CHECK_LAYOUT(sts_registration_t, typeName, 16);
NIMB_CHECK_LAYOUT(sts_registration_t, description, 48);
NIMB_CHECK_LAYOUT(sts_registration_t, hostConstant1, 528);
NIMB_CHECK_LAYOUT(sts_registration_t, hostConstant1Again, 532);
NIMB_CHECK_LAYOUT(sts_registration_t, hostConstant11, 536);
NIMB_CHECK_LAYOUT(sts_registration_t, hostConstant0, 544);
NIMB_CHECK_LAYOUT(sts_registration_t, versionAgain, 552);
NIMB_CHECK_LAYOUT(sts_registration_t, versionText, 560);
// The size is checked besides the offsets because a field added at the end would move no other
// field.
static_assert(sizeof(sts_registration_t) == 592, "registration record size");
NIMB_CHECK_LAYOUT(sts_lsu_registration_t, entries, 8);
static_assert(sizeof(sts_lsu_registration_t) == 16, "storage-unit registration size");
NIMB_CHECK_LAYOUT(sts_cred_v7_t, text, 8);
NIMB_CHECK_LAYOUT(sts_server_info_t, hostConstant22, 1024);
NIMB_CHECK_LAYOUT(sts_server_info_t, hostFlags1, 1056);
NIMB_CHECK_LAYOUT(sts_server_info_t, hostFlags2, 1092);
static_assert(sizeof(sts_server_info_t) == 1096, "server information size");
NIMB_CHECK_LAYOUT(sts_lsu_def_v9_t, u32a, 1024);
NIMB_CHECK_LAYOUT(sts_lsu_def_v9_t, text1, 1032);
NIMB_CHECK_LAYOUT(sts_lsu_def_v9_t, text2, 2056);
NIMB_CHECK_LAYOUT(sts_lsu_def_v9_t, u32b, 4104);
NIMB_CHECK_LAYOUT(sts_lsu_def_v9_t, u64, 4112);
NIMB_CHECK_LAYOUT(sts_lsu_def_v9_t, text3, 4136);
static_assert(sizeof(sts_lsu_def_v9_t) == 4200, "storage-unit definition v9 size");
NIMB_CHECK_LAYOUT(sts_lsu_def_v11_t, name, 8);
// With name at 8, this leaves the same 4136 bytes between name and text3 as in version 9, whose
// fields in between have the same types.
NIMB_CHECK_LAYOUT(sts_lsu_def_v11_t, text3, 4144);
static_assert(sizeof(sts_lsu_def_v11_t) == 4208, "storage-unit definition v11 size");
NIMB_CHECK_LAYOUT(sts_lsu_ref_t, name, 8);
NIMB_CHECK_LAYOUT(sts_lsu_info_v9_t, lsuName, 512);
NIMB_CHECK_LAYOUT(sts_lsu_info_v9_t, hostConstant1, 1536);
NIMB_CHECK_LAYOUT(sts_lsu_info_v9_t, hostText1, 1544);
NIMB_CHECK_LAYOUT(sts_lsu_info_v9_t, hostText2, 2568);
NIMB_CHECK_LAYOUT(sts_lsu_info_v9_t, hostConstant1Again, 4616);
NIMB_CHECK_LAYOUT(sts_lsu_info_v9_t, hostConstant7, 4620);
NIMB_CHECK_LAYOUT(sts_lsu_info_v9_t, hostConstantFFFFFFFF, 4624);
NIMB_CHECK_LAYOUT(sts_lsu_info_v9_t, hostConstant1024, 4632);
NIMB_CHECK_LAYOUT(sts_lsu_info_v9_t, hostConstant1024Again, 4640);
NIMB_CHECK_LAYOUT(sts_lsu_info_v9_t, capacity, 4712);
NIMB_CHECK_LAYOUT(sts_lsu_info_v9_t, capacityAgain, 4720);
NIMB_CHECK_LAYOUT(sts_lsu_info_v9_t, used, 4728);
NIMB_CHECK_LAYOUT(sts_lsu_info_v9_t, usedAgain, 4736);
NIMB_CHECK_LAYOUT(sts_lsu_info_v9_t, hostConstant0, 4744);
NIMB_CHECK_LAYOUT(sts_lsu_info_v11_t, serverName, 8);
NIMB_CHECK_LAYOUT(sts_lsu_info_v11_t, lsuName, 528);
NIMB_CHECK_LAYOUT(sts_lsu_info_v11_t, hostConstant1, 1552);
NIMB_CHECK_LAYOUT(sts_lsu_info_v11_t, hostText1, 1560);
NIMB_CHECK_LAYOUT(sts_lsu_info_v11_t, hostText2, 2584);
NIMB_CHECK_LAYOUT(sts_lsu_info_v11_t, hostConstant1Again, 4632);
NIMB_CHECK_LAYOUT(sts_lsu_info_v11_t, hostConstant7, 4636);
NIMB_CHECK_LAYOUT(sts_lsu_info_v11_t, hostConstantFFFFFFFF, 4640);
NIMB_CHECK_LAYOUT(sts_lsu_info_v11_t, hostConstant1024, 4648);
NIMB_CHECK_LAYOUT(sts_lsu_info_v11_t, hostConstant1024Again, 4656);
NIMB_CHECK_LAYOUT(sts_lsu_info_v11_t, capacity, 4736);
NIMB_CHECK_LAYOUT(sts_lsu_info_v11_t, capacityAgain, 4744);
NIMB_CHECK_LAYOUT(sts_lsu_info_v11_t, used, 4752);
NIMB_CHECK_LAYOUT(sts_lsu_info_v11_t, usedAgain, 4760);
NIMB_CHECK_LAYOUT(sts_lsu_info_v11_t, hostConstant0, 4768);
NIMB_CHECK_LAYOUT(sts_image_def_v7_t, date, 1024);
NIMB_CHECK_LAYOUT(sts_image_def_v7_t, fulldate, 1056);
NIMB_CHECK_LAYOUT(sts_image_def_v7_t, policy, 1088);
NIMB_CHECK_LAYOUT(sts_image_def_v7_t, saveas, 2112);
NIMB_CHECK_LAYOUT(sts_image_def_v7_t, flags, 2116);
NIMB_CHECK_LAYOUT(sts_image_def_v7_t, format, 2120);
static_assert(sizeof(sts_image_def_v7_t) == 2136, "image definition v7 size");
NIMB_CHECK_LAYOUT(sts_image_def_v10_t, basename, 8);
NIMB_CHECK_LAYOUT(sts_image_def_v10_t, date, 1032);
NIMB_CHECK_LAYOUT(sts_image_def_v10_t, fulldate, 1064);
NIMB_CHECK_LAYOUT(sts_image_def_v10_t, policy, 1096);
NIMB_CHECK_LAYOUT(sts_image_def_v10_t, saveas, 2120);
NIMB_CHECK_LAYOUT(sts_image_def_v10_t, flags, 2124);
NIMB_CHECK_LAYOUT(sts_image_def_v10_t, format, 2128);
static_assert(sizeof(sts_image_def_v10_t) == 6352, "image definition v10 size");
NIMB_CHECK_LAYOUT(sts_image_info_v7_t, serverName, 2136);
NIMB_CHECK_LAYOUT(sts_image_info_v7_t, lsuName, 2648);
NIMB_CHECK_LAYOUT(sts_image_info_v7_t, size, 3672);
NIMB_CHECK_LAYOUT(sts_image_info_v7_t, hostConstant1024, 3680);
NIMB_CHECK_LAYOUT(sts_image_info_v7_t, status, 7816);
static_assert(sizeof(sts_image_info_v7_t) == 7824, "image information v7 size");
NIMB_CHECK_LAYOUT(sts_image_info_v10_t, def, 8);
// offsetof also accepts a member of an embedded record, so this checks the definition's position
// and its inner layout in one number.
NIMB_CHECK_LAYOUT(sts_image_info_v10_t, def.basename, 16);
NIMB_CHECK_LAYOUT(sts_image_info_v10_t, def.format, 2136);
NIMB_CHECK_LAYOUT(sts_image_info_v10_t, serverName, 6360);
NIMB_CHECK_LAYOUT(sts_image_info_v10_t, lsuName, 6872);
NIMB_CHECK_LAYOUT(sts_image_info_v10_t, size, 7896);
NIMB_CHECK_LAYOUT(sts_image_info_v10_t, hostConstant1024, 7904);
NIMB_CHECK_LAYOUT(sts_image_info_v10_t, status, 12040);
static_assert(sizeof(sts_image_info_v10_t) == 12048, "image information v10 size");
NIMB_CHECK_LAYOUT(sts_config_request_t, length, 10240);
#undef NIMB_CHECK_LAYOUT
#endif

#endif
