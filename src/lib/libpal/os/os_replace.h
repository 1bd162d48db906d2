// Replacing a file whole without ever exposing a half-written one.
//
// A file that is rewritten in place is neither the old nor the new version
// while the write runs: a run that is stopped then leaves a corrupt copy,
// and whoever holds the old file open (or put it there for the run to fill)
// reads the new data. A whole-file write therefore goes to a new inode under
// a temporary name in the destination directory, gets its owner and mode
// before any data, and is renamed over the old name only once complete; a
// failed or interrupted write leaves the old copy as it was.
//
// Temporary names have one fixed form, ".kmcp~" followed by twelve
// lowercase hexadecimal digits and "~" (19 bytes): listings never show such
// a name as an entry of the tree, and a later run removes the ones an
// interrupted run left (os_replace_is_tmp tells them apart). Its writer
// holds an exclusive flock on a temporary from the moment it has the name
// until it closes the file: one nobody holds a lock on was left by a writer
// that is gone, and os_replace_clear_stale removes only those (a daemon
// does so before it writes into a directory, while sessions of its own may
// be writing there too).
//
// All calls take the descriptor of the directory the file lives in (opened
// below the tree's root without following links) and single entry names;
// none follows a link at the name. Result forms: a descriptor or -1, 0 or
// -1; errno tells why on every failure. No call takes a lock.
#pragma once

#include <stdint.h>

// Bytes of a temporary name, NUL included.
#define OS_REPLACE_TMP_SIZE 20

// 1 when name has the temporary form, else 0.
int os_replace_is_tmp(const char *name);
// A fresh temporary name into tmp (OS_REPLACE_TMP_SIZE bytes); nothing is
// made. Unlikely to clash, never sure not to: the caller's create or link
// that refuses an existing entry retries with another.
void os_replace_tmp_name(char *tmp);
// Creates a new empty file under a fresh temporary name in dir_fd
// (O_CREAT | O_EXCL, never through a link), open for writing (with
// O_RDWR when rdwr), permission bits mode & 0777 less the umask, locked as
// a live writer's. The name goes to tmp (OS_REPLACE_TMP_SIZE bytes). The
// descriptor (close-on-exec), or -1.
int os_replace_open_tmp(int dir_fd, uint32_t mode, int rdwr, char *tmp);
// Renames tmp over name in dir_fd (an existing entry there is replaced
// atomically). 0 or -1; on failure tmp stays for the caller to remove.
int os_replace_commit(int dir_fd, const char *tmp, const char *name);
// Renames tmp to name in dir_fd only where nothing stands at name: 0, or -1
// with errno EEXIST when an entry is there (also where the file system
// cannot rename without replacing: the caller then looks at the entry and
// decides, as it would for one that exists). Either way tmp stays on
// failure. Lets a writer of new files skip the look before every one.
int os_replace_commit_new(int dir_fd, const char *tmp, const char *name);
// Removes tmp from dir_fd, keeping errno. Used on every way out of a write
// that does not commit.
void os_replace_abort(int dir_fd, const char *tmp);
// Removes the entry name of dir_fd when it is a temporary (the form and a
// regular file) that no writer holds (its lock can be taken; see above):
// 1 removed; 0 left (a live writer's, not of the form, not a regular file,
// gone meanwhile or unreadable; errno as it was); -1 with errno when the
// removal failed. One the caller owns but may not read gets its owner's
// read bit first, so that its lock can be tried.
int os_replace_clear_stale(int dir_fd, const char *name);
// Removes every temporary of dir_fd that no writer holds
// (os_replace_clear_stale on each entry of the temporary form): the
// count removed, or -1 with errno when the directory could not be read
// (what was removed before stays removed). Done once by a writer before
// its first file in a directory that nothing of its run has cleared yet
// (a listing with OS_DIR_CLEAN_TMP clears as it reads), whatever its mode,
// so that a temporary an interrupted run left does not outlive the next
// run.
int os_replace_clear_dir(int dir_fd);
