// The descriptor API: small integers for file handles, POSIX style. The
// descriptor is the slot of a process-wide table (its own lock guards each
// single table operation); descriptors 0, 1 and 2 are bound at start-up to
// the standard devices. Reads and writes run outside the lock: closing a
// descriptor while another thread uses it is the caller's business.
//
// Every call answers -1 on failure unless said otherwise; errno comes from
// the layer below (EBADF for an empty or unknown descriptor). No call raises
// a soft assertion for a bad descriptor.
#pragma once

#include <stdint.h>

#include "libpal/os/os_file.h"

struct stat;

// Redirection of the buffered standard streams: called with which 0 (stdin),
// 1 (stdout) or 2 (stderr) and the handle the stream is to use from now on,
// whenever pl_open or pl_dup2 puts a handle into descriptor 0, 1 or 2. The
// answer is ignored.
typedef int (*pl_std_redirect_proc_t)(int which, os_file_t *f);
// Installs the buffered-stream layer's redirection (NULL removes it); the
// previous one is returned. Until one is installed, only the descriptor
// table changes.
pl_std_redirect_proc_t pl_set_std_redirect_proc(pl_std_redirect_proc_t proc);

// Opens path (always normalised) with descriptor flags (PL_O_*) and a
// creation mode; the lowest free descriptor takes the handle. Never leaves a
// handle open when it fails. -1 (EBADF) before pl_std_init.
int pl_open(const char *path, int flags, int mode);
// Empties descriptor fd: 0 for an empty slot, -1 beyond the table. A
// standard handle saved at start-up stays open (the table only lets go of
// it); any other handle is closed: 0, or -1 when its close failed.
int pl_close(int fd);
// Bytes, or -1 (any negative answer of the handle becomes -1).
int pl_read(int fd, void *buf, uint32_t len);
int pl_write(int fd, const void *buf, uint32_t len);
int pl_pread(int fd, void *buf, uint32_t len, int64_t offset);
int pl_pwrite(int fd, const void *buf, uint32_t len, int64_t offset);
// The new offset, or -1.
int64_t pl_lseek(int fd, int64_t offset, int whence);
// Moves the handle of oldfd into newfd (oldfd is emptied; the handle is not
// shared) and closes what newfd held unless that is a standard handle saved
// at start-up. Both must hold a handle. oldfd == newfd changes nothing.
// newfd, or -1.
int pl_dup2(int oldfd, int newfd);

// Path calls: 0 or -1 with errno.
int pl_access(const char *path, int mode);
int pl_mkdir(const char *path, int mode);
int pl_unlink(const char *path);
int pl_remove(const char *path);
int pl_rmdir(const char *path);
int pl_rename(const char *oldpath, const char *newpath);
int pl_link(const char *oldpath, const char *newpath);
int pl_symlink(const char *target, const char *linkpath);
// Not offered by this layer: logs "no imp!" and answers -1.
int pl_stat(const char *path, struct stat *st);
int pl_lstat(const char *path, struct stat *st);
// buf = path with the strict bounded copy (emptied when it does not fit);
// nothing is resolved. Returns buf.
char *pl_fullpath(const char *path, char *buf, uint32_t size);

// 1 when fd is 0, 1 or 2 and f is the handle saved at start-up for it.
int pl_is_std_handle(int fd, os_file_t *f);
// The handle opened at start-up for which (0..2), NULL when there is none:
// the handles the buffered standard streams are opened over.
os_file_t *pl_get_std_handle(int which);

// Start-up: creates the table, opens "/dev/stdin" (read-only), "/dev/stdout"
// and "/dev/stderr" (write-only) as descriptors 0, 1 and 2 and saves them.
// A second call while the table exists does nothing. 0.
int pl_std_init(void);
// Shut-down: closes every handle in the table and the saved standard
// handles, each once, and frees the table. 0.
int pl_std_exit(void);
// Puts back the standard handles' values as opened and their standard
// procedures (os_file_set_std_fd_proc); the answer of the last of the three.
int pl_std_restore(void);
