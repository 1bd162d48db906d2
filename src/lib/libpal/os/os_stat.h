// Records that describe a file-system object: the stat record, the time
// record of the set-times control code and the attributes of an object to
// create. The stat record travels field by field between peers and through
// listing lines, so its fields and its 128-byte size are fixed on every ABI.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include "libpal/env/pl_alloc.h"

// ---- Type word ----------------------------------------------------------------
// The low 9 bits hold the object type, higher bits are flags: compare
// (type & OS_FILE_TYPE_MASK) with a type, so a link to a directory is no
// directory.

#define OS_FILE_TYPE_MASK 0x1ffu
#define OS_FILE_TYPE_DIR 1u
#define OS_FILE_TYPE_REG 2u      // also anything the stat conversion does not call a directory
#define OS_FILE_TYPE_SPECIAL 3u  // device, FIFO or socket (given by the directory reader)

#define OS_FILE_FLAG_LINK 0x100u        // symbolic link; low bits: the target's type where known
#define OS_FILE_FLAG_JUNCTION 0x200u    // os_file_lstat_t: a junction (not supported here)
#define OS_FILE_FLAG_SPARSE 0x400u      // fewer bytes allocated than the size
#define OS_FILE_FLAG_MODE_ALT 0x800u    // os_file_lstat_t: apply mode_alt instead of mode
#define OS_FILE_FLAG_HAS_SUBDIR 0x1000u // a directory holding at least one subdirectory

// ---- Stat record --------------------------------------------------------------
// Every 64-bit member is aligned to 8 explicitly: ABIs that align int64_t to
// 4 (i386) would otherwise pack the record tighter than 128 bytes.

typedef struct os_stat_s {
  uint32_t type;  // type word
  uint32_t mode;  // st_mode: permission and file-type bits
  uint32_t uid;
  uint32_t gid;
  alignas(8) int64_t size;
  alignas(8) os_timespec_t atime;
  alignas(8) os_timespec_t mtime;
  alignas(8) os_timespec_t ctime;
  alignas(8) uint64_t nlink;
  alignas(8) uint64_t dev;
  alignas(8) uint64_t rdev;
  alignas(8) uint64_t ino;
  // Never filled by a conversion here; 0 in directory entries; carried
  // unchanged through listing lines.
  alignas(8) uint64_t reserved;
  alignas(8) int64_t blksize;
  alignas(8) uint64_t blocks;  // allocated 512-byte blocks
} os_stat_t;

static_assert(sizeof(os_stat_t) == 128, "the stat record is 128 bytes");
static_assert(offsetof(os_stat_t, atime) == 24 && offsetof(os_stat_t, nlink) == 72 &&
                  offsetof(os_stat_t, blocks) == 120,
              "stat record layout is the same on every ABI");

#define OS_NSEC_PER_SEC 1000000000u

// Times of the set-times control code: local setters apply atime and mtime;
// ctime is carried for other drivers.
typedef struct os_file_times_s {
  alignas(8) os_timespec_t atime;
  alignas(8) os_timespec_t mtime;
  alignas(8) os_timespec_t ctime;
} os_file_times_t;

static_assert(sizeof(os_file_times_t) == 48, "the time record is 48 bytes");

// What an object to create or update should look like.
typedef struct os_file_lstat_s {
  const char *link;   // link target (type has OS_FILE_FLAG_LINK)
  uint32_t type;      // type word with flags
  uint32_t mode;      // permission bits
  uint32_t mode_alt;  // applied instead when type has OS_FILE_FLAG_MODE_ALT
  uint32_t uid;
  uint32_t gid;
  int64_t atime;  // whole seconds
  int64_t mtime;
  int64_t ctime;  // carried, not applied locally
  // The sub-second parts of atime and mtime (0 .. 999999999), applied with
  // them: a copy keeps the time its source had to the nanosecond, so that a
  // later edit within the same second still tells them apart.
  uint32_t atime_ns;
  uint32_t mtime_ns;
} os_file_lstat_t;

// ---- Stat and conversion -------------------------------------------------------

// stat(2) (follows links) converted: 0, or -1 with errno.
int os_stat(const char *path, os_stat_t *st);
// lstat(2) converted: a link reports OS_FILE_TYPE_REG | OS_FILE_FLAG_LINK.
int os_lstat(const char *path, os_stat_t *st);
// Type 1 for a directory, else 2, plus OS_FILE_FLAG_LINK for a link; every
// other field copied (times with nanoseconds). reserved is not written.
void os_stat_from_posix(const struct stat *s, os_stat_t *st);
// The reverse mapping. With OS_FILE_FLAG_MODE_ALT the mode is synthesised:
// 040775 for a directory, 0100775 otherwise.
void os_stat_to_posix(const os_stat_t *st, struct stat *s);
// 1 when both paths stat (following links) to the same device and inode.
int os_is_same_file(const char *path_a, const char *path_b);
