// File-system objects by name: thin wrappers of the POSIX path calls, times,
// modes and owners, directories, and the creation and removal calls that
// understand double-NUL names {path, kind, stream}.
//
// Wrappers forward their arguments and return the call's result with errno
// as the call left it. Errno values set here come from status codes
// (os_verr_set): EEXIST, EACCES, EINVAL (VERR_INVALID_PARAM), EOPNOTSUPP (VERR_NOT_SUPPORTED).
#pragma once

#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "libpal/os/os_stat.h"

struct os_file_s;

// ---- Times ------------------------------------------------------------------

// Sets atime and mtime of t (nanoseconds included, 0 applied like any other
// value); a relative path is taken from the current directory. Follows links.
int os_utime(const char *path, const os_file_times_t *t);
// The same for the link itself.
int os_lutime(const char *path, const os_file_times_t *t);

// ---- Thin wrappers ----------------------------------------------------------

int os_rename(const char *oldpath, const char *newpath);
// With overwrite 0 an existing newpath (a dangling link included) fails with
// EEXIST and nothing is renamed.
int os_rename_ex(const char *oldpath, const char *newpath, int overwrite);
int os_unlink(const char *path);
// remove(3): a file or an empty directory. Two entries of the same call.
int os_remove(const char *path);
int os_remove_path(const char *path);
// remove, then rmdir when remove failed: 0 or rmdir's result.
int os_remove_any(const char *path);
int os_truncate(const char *path, int64_t size);
int os_symlink(const char *target, const char *linkpath);
int os_link(const char *oldpath, const char *newpath);
int os_mknod(const char *path, uint32_t mode, uint64_t dev);
int os_mkfifo(const char *path, uint32_t mode);
int os_chmod(const char *path, uint32_t mode);
// The object itself, never a link's target (fchmodat, AT_SYMLINK_NOFOLLOW).
int os_lchmod(const char *path, uint32_t mode);
int os_chown(const char *path, uint32_t uid, uint32_t gid);
int os_lchown(const char *path, uint32_t uid, uint32_t gid);
uint32_t os_umask(uint32_t mask);
// The resolved path into out (size bytes, 4096 expected); out is empty when
// the path cannot be resolved or the result does not fit. Returns out.
char *os_realpath(const char *path, char *out, uint32_t size);
char *os_realpath_def(const char *path, char *out);  // size 4096
// For a symbolic link, out = its target, joined to the link's directory when
// relative; otherwise (or when the link cannot be read) out = path. out is
// empty when the result does not fit. Returns out.
char *os_link_target_or_path(const char *path, char *out, uint32_t size);

// ---- Directories ------------------------------------------------------------

// An existing directory gives 0 and an existing non-directory fails with
// EACCES. Otherwise mkdir, then chown to uid/gid unless either is -1 (the
// chown's result is then the answer).
int os_mkdir2(const char *path, uint32_t mode, int uid, int gid);
int os_mkdir(const char *path, uint32_t mode);
int os_mkdir_def(const char *path);  // mode 0755
// Creates every missing directory of the path (mode 0755). Only "/"
// separates; a backslash is an ordinary byte of a name and reaches the
// system as it is. A non-directory as the whole path fails with EACCES, one
// in the middle with ENOTDIR; a path of 4096 bytes or more with
// ENAMETOOLONG.
int os_mkdirs(const char *path);
// os_mkdirs of everything before the last "/"; -1 when there is none.
int os_mkdirs_parent(const char *path);
int os_rmdir(const char *path);

// ---- Objects with attributes ------------------------------------------------

// The times of a: atime and mtime with their sub-second parts (a part of a
// second or more reads as 0), ctime in whole seconds.
void os_lstat_times(const os_file_lstat_t *a, os_file_times_t *t);
// Applies owner, mode (mode_alt with OS_FILE_FLAG_MODE_ALT) and atime/mtime
// (with their nanoseconds) to the object itself, never to a link's target. Every
// step runs; each failure is logged at dbg level. When the owner cannot be
// set the mode loses its set-user-ID and set-group-ID bits. -1 when any step
// failed.
int os_set_file_lstat(const char *path, const os_file_lstat_t *a);
// The same through an open handle: owner, then mode (without the set-ID bits
// when the owner failed), then the times as os_lstat_times gives them. -1 when the
// owner or the times could not be set.
int os_file_set_lstat(struct os_file_s *f, const os_file_lstat_t *a);
// The same on a file whose owner and mode the caller knows (now: st_uid,
// st_gid and st_mode as they stand, NULL: not known): a step whose value is
// in place already is left out. For a file the caller just made and alone
// holds.
int os_file_set_lstat_on(struct os_file_s *f, const os_file_lstat_t *a, const struct stat *now);
// symlink; after success with a non-NULL a, os_set_file_lstat on the link
// (its result not returned). is_dir has no use on this platform.
int os_symlink_lstat(const char *target, const char *linkpath, int is_dir, const os_file_lstat_t *a);
// Makes path into what a describes: a directory (with every missing parent),
// a link to a->link (whatever stood at path is removed first; junctions are
// refused with EOPNOTSUPP before anything is removed), or otherwise a file,
// created or truncated to 0 bytes. Then the attributes are applied. The
// path is used byte for byte (never normalised): it is meant for paths
// built from directory entries.
int os_create_file_or_dir(const char *path, const os_file_lstat_t *a);
// Double-NUL form: one part as os_create_file_or_dir; {path, "X", attr}
// creates an empty attribute; kind "S" fails with EOPNOTSUPP; anything else
// with EINVAL.
int os_create_file_or_dir_zz(const char *name, const os_file_lstat_t *a);
// One part: remove(3). {path, "X", attr}: removes the attribute. No part:
// EINVAL; another kind: EOPNOTSUPP.
int os_remove_zz(const char *name);
// As os_remove_zz; plain has no further effect on a one-part name.
int os_remove2(const char *name, int plain);
