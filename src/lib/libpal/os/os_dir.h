// Directories: the directory handle and its entries, single-object entries,
// whole-tree removal, and the tree walks that feed the listing service.
//
// An entry describes the object itself (lstat): a link is a link, with the
// type of its target in the low bits where the target can be stat'ed. Code
// compares (type & OS_FILE_TYPE_MASK) with a type, so a link to a directory
// (0x101) is no directory and is never descended into.
#pragma once

#include <dirent.h>
#include <stdint.h>

#include "libpal/os/os_stat.h"

// Open flags of a directory handle (and the walk's dir_flags).
#define OS_DIR_LINK_REL 0x2u       // a relative link target is joined to the link's directory
#define OS_DIR_XATTR 0x4u          // entries carry the attribute summary text in extra
#define OS_DIR_ACL 0x8u            // ... holding the POSIX ACLs (with OS_DIR_XATTR: every attribute;
                                   // alone: only the ACLs)
#define OS_DIR_NO_TRUSTED 0x100u   // ... leaving out "trusted.*" ones (a reader who may not read them)
#define OS_DIR_HAS_SUBDIR 0x20u    // directories holding a subdirectory get OS_FILE_FLAG_HAS_SUBDIR
#define OS_DIR_ONE_FS 0x10000u     // a subdirectory on another device is a link to "."
// Temporary names of unfinished whole-file writes (os_replace_is_tmp) are
// no entries of the tree: NO_TMP leaves them out, CLEAN_TMP also removes
// the ones no writer holds (os_replace_clear_stale on the directory's
// descriptor; a failure is ignored, the name stays left out). Other names
// cost nothing more.
#define OS_DIR_NO_TMP 0x40u
#define OS_DIR_CLEAN_TMP 0x80u

typedef struct os_dirent_s {
  os_stat_t st;     // lstat of the entry, type as described above
  char *extra;      // attribute summary text (OS_DIR_XATTR, OS_DIR_ACL) or NULL; owned by the handle
  char link[4096];  // link target; "." for a mount point under OS_DIR_ONE_FS; else ""
  char name[512];
} os_dirent_t;

typedef struct os_dir_s {
  DIR *dir;
  uint32_t flags;
  int fd;             // descriptor of the open directory (the stream's own)
  char *pattern;      // "|"-separated globs the names must match, or NULL for all
  os_dirent_t entry;  // the entry returned by the last os_readdir
  char *path;         // the path actually opened (a link's target for a link)
  uint64_t dev;       // st_dev of the directory
  uint64_t index;     // entries taken from the system stream, filtered or not
  uint8_t beneath;    // opened below a root descriptor: a seek back reopens the
                      // directory through fd, never by path
} os_dir_t;

// ---- Directory handle -------------------------------------------------------

// Opens path (a symbolic link is replaced by its target first). NULL when the
// directory cannot be opened, with errno.
os_dir_t *os_opendir_ex(const char *path, const char *pattern, uint32_t flags);
// Opens the directory rel below the tree root root_fd without following a
// symbolic link in any component, rel's last included (os_beneath.h: split
// at "/" only; a link fails with ELOOP, a ".." with EXDEV). path is what the
// handle reports as its path and joins entry names to (messages, link
// targets made absolute, attribute summaries); the directory is never
// reopened by it. NULL with errno.
os_dir_t *os_opendir_beneath(int root_fd, const char *rel, const char *path, const char *pattern, uint32_t flags);
os_dir_t *os_opendir(const char *path);
os_dir_t *os_opendir_match(const char *path, const char *pattern);
// The next entry ("." and ".." included), valid until the next call, or NULL
// at the end. errno is 0 at a clean end. An entry that cannot be lstat'ed is
// still returned, with only its name set (type 0) and errno telling why.
os_dirent_t *os_readdir(os_dir_t *d);
uint64_t os_telldir(os_dir_t *d);
// Moves so that `index` entries have been taken: forward by reading, backward
// by reopening the path. The pattern is not applied while seeking. -1 when
// the reopen fails.
int os_seekdir(os_dir_t *d, uint64_t index);
// Closes and frees everything of the handle; NULL is allowed. 0.
int os_closedir(os_dir_t *d);
const char *os_dir_get_path(os_dir_t *d);
// Devices, sockets and FIFOs give OS_FILE_TYPE_SPECIAL, directories
// OS_FILE_TYPE_DIR, everything else OS_FILE_TYPE_REG (a mode that is none of
// the known kinds is logged with d's current entry name).
uint32_t get_file_type(os_dir_t *d, uint32_t mode);
// strcmp of the entries' names: the order of the sorted walk.
int os_dirent_cmp_name(const void *a, const void *b);

// ---- Single objects -------------------------------------------------------

// The entry of one object (a trailing "/" is ignored; a backslash is a name
// byte): lstat record, base name, link target (the type stays 0x102: the target is not examined)
// and, with OS_DIR_HAS_SUBDIR, the subdirectory flag. extra is not touched.
// -1 when lstat fails.
int os_ldirent(const char *path, uint32_t flags, os_dirent_t *e);
// 1 when the directory holds a subdirectory (a link to one does not count),
// 0 when not, -1 when it cannot be opened.
int os_dir_is_has_subdir(const char *path);
// Following links: 1 for a directory, 0 for anything else, -1 when stat fails.
int os_is_dir(const char *path);

// ---- Removing trees and old files --------------------------------------------

// Removes the tree at path, children before parents. Symbolic links are
// removed as links and never followed, the path itself included. Stops at
// the first failure with -1, leaving the rest in place.
int os_rmdir2(const char *path);
// Keeps the `keep` files (regular files and links to them) matching pattern
// whose names sort last and removes the others: with time-stamped names, the
// newest. -1 when dir cannot be opened.
int os_dir_clean_old(const char *dir, const char *pattern, uint32_t keep);

// ---- Walks -----------------------------------------------------------------

#define OS_LSDIR_ENTER 0     // dir is about to be read
#define OS_LSDIR_OPEN_ERR 1  // dir could not be opened; verr = status of errno; no LEAVE follows
#define OS_LSDIR_ITEM 2      // entry (os_dirent_t *) of dir
#define OS_LSDIR_LEAVE 3     // dir finished; verr = status of errno after the last read
#define OS_LSDIR_END 4       // dir NULL; entry = uint64_t * count of directories dropped
#define OS_LSDIR_SKIP (-3)   // answer to an ITEM that is a directory: do not walk it

// The entry passed with OS_LSDIR_ITEM is valid only during the call.
typedef int (*os_lsdir_func_t)(const char *dir, int event, int verr, const void *entry, void *user);

// Breadth-first walk from root. Per directory: ENTER, the subdirectories
// sorted by name, the other entries sorted by name, LEAVE; directories are
// visited level by level in the order their parents listed them. Links are
// never followed: root is opened as given, and every directory below it is
// opened from root's descriptor refusing a link in any component, so a
// directory swapped for a link after it was listed gives OPEN_ERR
// (VERR_LINK_LOOP) instead of a listing of the link's target. A subdirectory whose path would exceed 4095 characters is
// logged and counted as dropped; END reports the count once at the end. 0.
int os_lsdir_iterative_sort(const char *root, uint32_t dir_flags, os_lsdir_func_t fn, void *user);
// Depth-first and unsorted: entries in the system's order, no END event, and
// too-long paths are dropped silently. 0.
int os_lsdir_iterative(const char *root, os_lsdir_func_t fn, void *user);
