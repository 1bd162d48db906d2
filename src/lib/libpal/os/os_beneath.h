// Paths below a tree's root, resolved without following a symbolic link.
//
// A tree owned by someone else may change while a privileged run works in
// it: any directory on a path can be swapped for a link to elsewhere between
// the moment the path was listed and the moment it is used. The calls here
// take the descriptor of the tree's root directory and a path relative to it
// and refuse every symbolic link on the way, the last component included,
// so a swapped entry can never steer the call outside the tree.
//
// Relative paths are bytes: they are split at "/" only (a backslash is an
// ordinary name byte), empty and "." components are skipped, a leading "/"
// is the root itself. A ".." component is refused with EXDEV.
//
// Resolution uses openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where
// the kernel has it (probed once per process; a kernel without it or a
// sandbox that refuses it falls back), else a walk of openat calls, one per
// component, each with O_NOFOLLOW | O_DIRECTORY. Either way a link in the
// path fails with ELOOP (status VERR_LINK_LOOP through os_verr_get), an
// escape with EXDEV (VERR_NOT_SAME_DEVICE); nothing outside is touched.
//
// Result forms: calls giving a descriptor return it (the caller closes it)
// or -1; the others 0 or -1; errno tells why on every failure. The root
// descriptor is only read: it stays open and its position is untouched.
// No call takes a lock; all may run on any thread at once.
#pragma once

#include <stdint.h>
#include <sys/stat.h>

#include "libpal/os/os_file.h"
#include "libpal/os/os_pf_flags.h"
#include "libpal/os/os_stat.h"

// Longest component the calls accept (bytes, without the NUL).
#define OS_BENEATH_NAME_MAX 255

// Resolution modes of os_beneath_set_mode.
#define OS_BENEATH_AUTO 0  // openat2 where the kernel has it, else the walk
#define OS_BENEATH_WALK 1  // always the per-component walk

// Chooses how paths are resolved; returns the previous mode. For tests that
// must cover the walk on a kernel with openat2; not meant to change while
// calls run.
int os_beneath_set_mode(int mode);
// 1 when this kernel resolves with openat2 (the probe runs on the first
// call), 0 when the walk is used.
int os_beneath_has_openat2(void);

// ---- Descriptors ---------------------------------------------------------------

// Opens a tree's root directory (O_RDONLY | O_DIRECTORY, close-on-exec). The
// path is the caller's own argument and is opened as given, links included.
int os_beneath_root_open(const char *path);
// The directory rel itself, with oflags (O_RDONLY for reading it, O_PATH
// for a descriptor only used as a starting point) plus O_DIRECTORY; "" is
// the root (a new descriptor). A link as rel fails with ELOOP.
int os_beneath_open_dir(int root_fd, const char *rel, int oflags);
// The parent directory of rel's last component, as an O_PATH descriptor,
// and that component copied into leaf (OS_BENEATH_NAME_MAX + 1 bytes). rel
// without a component (the root itself) fails with EINVAL.
int os_beneath_open_parent(int root_fd, const char *rel, char *leaf);
// open(2) of rel with oflags and mode (used with O_CREAT), O_NOFOLLOW and
// O_CLOEXEC added: a link as the last component fails with ELOOP.
int os_beneath_open(int root_fd, const char *rel, int oflags, uint32_t mode);
// The local file driver's handle of rel opened with the open flags of
// os_file_open (RO/WO/RW, CREAT, TRUNC, APPEND, SYNC, DIRECT and SPARSE_W as
// there; new files 0644 less the umask), the name kept for messages. Parents
// are never created. NULL with errno; close with os_file_close.
os_file_t *os_beneath_file_open(int root_fd, const char *rel, os_pf_flags_t flags, const char *name);
// The same handle of the entry leaf, a single name (no "/", not "." nor
// ".."), in the directory dir_fd (one os_beneath_open_dir gave): a link as
// leaf fails with ELOOP, a leaf that is no single name with EINVAL. The
// opens of many entries of one directory resolve one name each, not the
// whole path again.
os_file_t *os_beneath_file_open_in(int dir_fd, const char *leaf, os_pf_flags_t flags, const char *name);
// The local file driver's handle of a new file under a fresh temporary name
// in the directory dir_fd (os_replace_open_tmp: never through a link, mode's
// permission bits less the umask; read and write with OS_PF_RW, else write
// only; OS_PF_SPARSE_W as os_file_open sets it up), the name kept for
// messages. The temporary's name goes to tmp (OS_REPLACE_TMP_SIZE bytes);
// the caller commits or removes it (os_replace.h). NULL with errno, and then
// no temporary is left. Close with os_file_close.
os_file_t *os_beneath_tmp_file_open(int dir_fd, uint32_t mode, os_pf_flags_t flags, const char *name, char *tmp);
// The same handle of the descriptor fd, opened by the caller below a root
// (taken: closed with the handle, or on failure), the name kept for
// messages; flags as for os_beneath_file_open (the access and SPARSE_W
// matter). NULL with errno.
os_file_t *os_beneath_fd_file(int fd, os_pf_flags_t flags, const char *name);
// The same handle of a new file made at rel below root_fd (O_CREAT |
// O_EXCL, never through a link): an entry already there, a link included,
// fails with EEXIST.
os_file_t *os_beneath_file_create(int root_fd, const char *rel, uint32_t mode, os_pf_flags_t flags,
                                  const char *name);

// ---- Entries -------------------------------------------------------------------

// lstat(2) of rel (the root itself for ""): a link is reported as a link.
int os_beneath_lstat(int root_fd, const char *rel, struct stat *st);
// The target of the link rel into buf (NUL-terminated, size bytes): its
// length, or -1 (ENAMETOOLONG when it does not fit, EINVAL for no link).
int os_beneath_readlink(int root_fd, const char *rel, char *buf, uint32_t size);
int os_beneath_mkdir(int root_fd, const char *rel, uint32_t mode);
// mknodat(2): FIFOs (S_IFIFO), devices and sockets by the type bits of mode.
int os_beneath_mknod(int root_fd, const char *rel, uint32_t mode, uint64_t dev);
// A link at rel holding target (stored as given, never resolved here).
int os_beneath_symlink(int root_fd, const char *target, const char *rel);
// A hard link at new_rel to the object old_rel names; a link as old_rel is
// linked itself, never its target.
int os_beneath_link(int root_fd, const char *old_rel, const char *new_rel);
int os_beneath_rename(int root_fd, const char *old_rel, const char *new_rel);
// unlinkat(2) on the parent's descriptor; flags 0 or AT_REMOVEDIR.
int os_beneath_unlink(int root_fd, const char *rel, int flags);
// Removes rel whatever it is, a directory with everything below it
// (children first; links removed as links). Stops at the first failure
// with -1, leaving the rest in place. A missing rel fails with ENOENT.
int os_beneath_rmtree(int root_fd, const char *rel);

// ---- Attributes ------------------------------------------------------------------

// Owner of rel itself (a link's own owner), fchownat AT_SYMLINK_NOFOLLOW.
int os_beneath_chown(int root_fd, const char *rel, uint32_t uid, uint32_t gid);
// Permission bits of rel; a link has none to change here (EOPNOTSUPP).
int os_beneath_chmod(int root_fd, const char *rel, uint32_t mode);
// atime and mtime of rel itself (nanoseconds included); rel naming the root
// ("", "/") sets the root's own.
int os_beneath_utimes(int root_fd, const char *rel, const os_file_times_t *t);
// Extended attribute name of rel itself (a link's own, never its target's;
// the root's own for "", "/"), as os_lgetxattr / os_lsetxattr (PL_XATTR_*
// flag) do by path: the value's length, or 0 / -1 with errno. The call
// reaches the entry through its parent's descriptor (/proc/self/fd/N/leaf),
// so /proc must be mounted; without it the call fails (ENOENT), it never
// falls back to a path.
int os_beneath_lgetxattr(int root_fd, const char *rel, const char *name, void *value, uint32_t size);
int os_beneath_lsetxattr(int root_fd, const char *rel, const char *name, const void *value, int len, int flag);
// os_lremovexattr of rel itself, reached as the calls above reach it.
int os_beneath_lremovexattr(int root_fd, const char *rel, const char *name);
// os_ldrop_posix_acls of rel itself, reached as the calls above reach it.
int os_beneath_drop_posix_acls(int root_fd, const char *rel);
// The attribute summary of rel itself (os_get_file_xattr_info_of with
// which), reached as the calls above reach it: 0 with *out the text
// (os_free it; NULL when the entry has no such attributes or its file
// system keeps none), or -1 with errno and *out NULL (ENOENT for a missing
// entry, ELOOP for a link on the way).
int os_beneath_xattr_summary(int root_fd, const char *rel, uint32_t which, char **out);
// Owner, mode (mode_alt with OS_FILE_FLAG_MODE_ALT; without the set-ID bits
// when the owner could not be set) and whole-second times of rel, as
// os_set_file_lstat does by path. Every step runs; -1 when any failed, with
// the errno of the first failure (a refused link in the path fails them
// all with ELOOP). rel naming the root ("", "/") sets the root's own, through
// its descriptor (O_PATH will do). Below the root every step works on one
// descriptor of the entry, and an entry of another kind than a describes
// (a link, a directory, anything else; a without a type: any) is left
// alone: -1 with EISDIR for a directory, ELOOP else, logged.
int os_beneath_set_lstat(int root_fd, const char *rel, const os_file_lstat_t *a);

// ---- Directories and links of a privileged run ---------------------------------------

// Results of os_beneath_dir_guard.
#define OS_BENEATH_DIR_KEPT 0      // the directory's owner and mode were right: left as it is
#define OS_BENEATH_DIR_TAKEN 1     // taken over: the running user's, mode 0700
#define OS_BENEATH_DIR_NARROWED 2  // the owner was right; group and other bits mode lacks removed

// Readies the directory open at fd (any open mode but O_PATH) before a run
// writes a tree's entries into it, mode being the permission bits it ends
// with. A directory held by a user other than uid (the owner the copy will
// give it) and the running user can be read and changed by that user while
// the run fills it: it is taken over first, through fd, so the
// very directory judged is changed (the running user's owner and group,
// mode 0700), and the caller gives it its wanted owner and mode once done
// with it. A directory with the right owner (or the running user's) loses
// at once the group and other permission bits mode does not grant; the
// rest of its mode changes with the run's other attribute changes, at the
// end. A run that is not root changes nothing: it can give no other
// owner. OS_BENEATH_DIR_KEPT, OS_BENEATH_DIR_TAKEN or
// OS_BENEATH_DIR_NARROWED, or -1 with errno (ENOTDIR for no directory).
// Any thread.
int os_beneath_dir_guard(int fd, uint32_t uid, uint32_t mode);
// A hard link named leaf in dir_fd to the file open at fd (O_PATH will do):
// the very inode the caller judged on fd, whatever stands at its old name
// by now. Goes through /proc/self/fd (ENOENT without /proc). 0 / -1 with
// errno.
int os_beneath_link_fd(int fd, int dir_fd, const char *leaf);
