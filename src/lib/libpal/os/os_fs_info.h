// File-system information: the record of the file system that holds a path
// (sizes, type name, volume label), its mount point, the type-name table, the
// feature-flag text, statvfs widened, and the free-space check before a write.
#pragma once

#include <stdint.h>

// Feature bits of os_statfs_t.flags (0 when filled locally).
#define OS_FS_READONLY 0x1u
#define OS_FS_UNICODE 0x2u
#define OS_FS_CASE_NAME 0x4u
#define OS_FS_CASE_SEARCH 0x8u
#define OS_FS_STREAMS 0x10u
#define OS_FS_XATTR 0x20u
#define OS_FS_ACLS 0x40u
#define OS_FS_HARD_LINKS 0x80u
#define OS_FS_WINDOWS 0x8000u

// Wire-visible: the daemon client fills the same members from its reply.
typedef struct os_statfs_s {
  uint32_t flags;
  uint32_t name_len;       // longest file name; 255 when the system reports 0
  uint8_t reserved[8];     // set by neither filler
  uint64_t avail_bytes;    // f_bsize x f_bavail
  uint64_t free_bytes;     // f_bsize x f_bfree
  uint64_t total_bytes;    // f_bsize x f_blocks
  char fs_name[16];        // os_fs_type of f_type
  char vol_name[256];      // volume label, "" when none was found
} os_statfs_t;
static_assert(sizeof(os_statfs_t) == 312, "os_statfs_t layout");

typedef struct os_statvfs_s {
  uint64_t bsize, frsize, blocks, bfree, bavail, files, ffree, favail, fsid, flag, namemax;
} os_statvfs_t;

// The record of the file system holding path; a path that does not exist yet
// uses its nearest existing ancestor. 0, or -1 when statfs fails (errno kept).
// A missing mount entry or label leaves the fallback (ancestor, empty label).
int os_statfs(const char *path, os_statfs_t *out);
// os_statfs with the volume label only when with_label is set (else
// vol_name is ""): the label costs a scan of the block devices (a child
// process), which only callers that show it should pay. Without it the
// path's nearest existing ancestor is asked directly, with no read of the
// mount table.
int os_statfs_ex(const char *path, os_statfs_t *out, int with_label);
// The sizes, name length and type name of a statfs answer; flags 0, no label.
struct statfs;
void os_statfs_fill(const struct statfs *sf, os_statfs_t *out);
// Mount directory of the file system holding path into out (4096 bytes),
// searched in /etc/mtab, else /proc/mounts. -1 when path's nearest existing
// ancestor cannot be stat'ed or no entry matches; out then holds that ancestor.
int os_get_mount_point(const char *path, char *out);
// The same with the mount table at tab (NULL: the system's tables).
int os_get_mount_point_tab(const char *path, char *out, const char *tab);
// The nearest existing ancestor of path into out (path itself when it
// exists); a walk that runs out of components gives "/" for an absolute path
// and "." for a relative one. Any failure other than ENOENT stops the walk.
// Returns 0.
int os_get_exist_path(const char *path, char *out, int size);
// Name of a statfs f_type; "UNKOWN" (logged at verb) for an unknown one.
const char *os_fs_type(uint32_t f_type);
// Words of the set feature bits joined by ","; "" when none. A text longer
// than out keeps only the whole words that fit. Returns out.
char *os_fs_flags_2_str(uint32_t flags, char *out, int size);
// statvfs widened to 64 bits; statvfs's result.
int os_statvfs(const char *path, os_statvfs_t *out);
// Free space of the directory part of path against need: 1 (msg, 4096
// bytes, says why), 0 when enough, -1 when the file system cannot be asked.
int os_disk_space_check(const char *path, int64_t need, char *msg);
// The volume label of device dev (or of mount directory mnt) in the output
// text of "blkid -s LABEL" into out; "" when neither has a line.
char *os_blkid_label(const char *blkid_out, const char *mnt, const char *dev, char *out, int size);
