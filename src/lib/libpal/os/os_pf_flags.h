// Open flags: the 32-bit word every file-opening call takes, its names, and
// the conversions from option text, from the Windows access/disposition pair
// and from and to the descriptor API's POSIX-like word. No state, no I/O.
#pragma once

#include <stdint.h>

typedef uint32_t os_pf_flags_t;

#define OS_PF_RO 0x1u           // read only; wins over WO and RW
#define OS_PF_WO 0x2u           // write only (when RO is clear)
#define OS_PF_RW 0x4u           // read and write (when RO and WO are clear)
#define OS_PF_CREAT 0x8u        // create when missing
#define OS_PF_APPEND 0x10u
#define OS_PF_TRUNC 0x20u       // also decides how sparse writes treat zero blocks
#define OS_PF_DIRECT 0x40u
#define OS_PF_POPEN 0x80u       // set by readers and by the descriptor API
#define OS_PF_SHREAD 0x100u
#define OS_PF_SHWRIT 0x200u
#define OS_PF_SHDEL 0x400u
#define OS_PF_SYNC 0x800u
#define OS_PF_SEQUENTIAL 0x1000u
#define OS_PF_RANDOM_RW 0x2000u
#define OS_PF_FORCE_SYNC 0x4000u
#define OS_PF_BDEV 0x8000u
#define OS_PF_BAK_VSS 0x10000u
#define OS_PF_SPARSE_W 0x20000u
#define OS_PF_FORCE_OPEN 0x40000u
#define OS_PF_NAME_ZZ_END 0x80000u  // the name is a double-NUL list {path, kind, stream}
#define OS_PF_ARGS 0x100000u        // the name carries driver arguments
#define OS_PF_NAME_NO_FMT 0x200000u // the name is not normalised before use

typedef struct os_pf_flag_name_s {
  uint32_t bit;
  const char *name;
} os_pf_flag_name_t;

// The named bits in ascending order, without an end marker.
#define OS_PF_FLAG_NAME_COUNT 22
extern const os_pf_flag_name_t g_os_pf_flag_names[OS_PF_FLAG_NAME_COUNT];

// Descriptor open flags: fixed numbering, independent of the platform's.
// The low two bits are the access value; 3 is invalid.
#define PL_O_ACCMODE 0x3
#define PL_O_RDONLY 0x0
#define PL_O_WRONLY 0x1
#define PL_O_RDWR 0x2
#define PL_O_CREAT 0x4
#define PL_O_APPEND 0x8
#define PL_O_TRUNC 0x10
#define PL_O_DIRECT 0x20
#define PL_O_EXCL 0x40
#define PL_O_NOFOLLOW 0x80
#define PL_O_NONBLOCK 0x100
#define PL_O_SYNC 0x200
#define PL_O_DIRECTORY 0x800
#define PL_O_CLOEXEC 0x1000
#define PL_O_LARGEFILE 0x80000

// Reads option words cut at ",", "." and "-" (text is modified in place):
// "rw" and "readonly" set the access part (the last one wins), "direct",
// "sync" and "vss" add their bits; any other word logs a warning and is
// ignored. Case is ignored. NULL or empty text gives 0.
os_pf_flags_t os_sflag2pf(char *text);

// The names of the set bits in table order joined by "|" (bits outside the
// table are not shown); 0 gives "". A text that does not fit leaves out
// empty (the overflow is logged). Returns out.
char *os_pf_flags_2_str(os_pf_flags_t flags, char *out, unsigned size);

// Windows file-creation access mask and creation disposition to open flags.
os_pf_flags_t os_access_disp_2_pf(uint32_t access, uint32_t disposition);

// Descriptor flags to open flags (always with POPEN added).
os_pf_flags_t pl_oflag_2_pf(int flags);
// Descriptor flags to platform open(2) flags; unlisted bits are dropped.
int pl_oflag_2_os(int flags);
// Platform open(2) flags to descriptor flags (the reverse of pl_oflag_2_os).
int os_oflag_2_pl(int flags);
