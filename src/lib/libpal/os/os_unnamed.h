// New files that have no name until they are whole.
//
// A file made under a temporary name and renamed into place changes its
// directory twice, and writers of many small files in one directory then
// queue on the directory's lock. An unnamed file (O_TMPFILE) is written,
// given its owner, mode and times, and only then linked at its name: one
// change of the directory, and nobody ever sees it half-written. Where the
// file system or the kernel has no unnamed files, or a link to one is not
// allowed, the calls fail and the caller takes the temporary name's way
// (os_replace.h).
//
// All calls take the descriptor of the directory (opened below the tree's
// root without following links) and single entry names; none follows a
// link at the name. Result forms: a descriptor or -1, 0 or -1; errno tells
// why on every failure. No call takes a lock; any thread.
#pragma once

#include <stdint.h>

// Opens a new unnamed regular file in dir_fd's file system, open for
// writing (close-on-exec), permission bits mode & 0777 less the umask, owned
// by the thread's file-system user. The descriptor, or -1 (EOPNOTSUPP,
// EISDIR or EINVAL where there are no unnamed files).
int os_unnamed_open(int dir_fd, uint32_t mode);
// Gives fd's unnamed file the name `name` in dir_fd where nothing stands
// there yet: 0, or -1 with EEXIST when an entry is there, or another errno
// when the file cannot be linked here at all (no /proc and no privilege for
// a link by descriptor, or the system's hard-link protection).
int os_unnamed_link(int fd, int dir_fd, const char *name);
// The same at a fresh temporary name (os_replace_is_tmp form), written to
// tmp (OS_REPLACE_TMP_SIZE bytes), for a file that replaces an entry.
int os_unnamed_link_tmp(int fd, int dir_fd, char *tmp);
