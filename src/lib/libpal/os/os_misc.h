// Thin wrappers of access, fopen, getcwd and chdir, and byte-range locks on
// descriptors. Every call returns the system call's result with its errno.
#pragma once

#include <stdint.h>
#include <stdio.h>

// The operation word (OS_FILE_LOCK_SHARED, OS_FILE_LOCK_NOWAIT) is the file
// handle's lock request word.
#include "libpal/os/os_file.h"

int os_access(const char *path, int mode);
// fopen. Two entries of the same call: os_fopen serves the packed-capture
// writer, os_fopen2 the whole-file readers and writers.
FILE *os_fopen(const char *path, const char *mode);
FILE *os_fopen2(const char *path, const char *mode);
char *os_getcwd(char *buf, int size);
int os_chdir(const char *path);

// fcntl record lock of `length` bytes from `offset` (SEEK_SET; length 0 runs
// to the end of the file): shared when the low nibble of op is
// OS_FILE_LOCK_SHARED, else exclusive; with OS_FILE_LOCK_NOWAIT it fails at
// once when the range is taken instead of waiting. 0 / -1 with errno; EINTR
// is retried.
int os_file_lock_range(int fd, unsigned op, int64_t offset, int64_t length);
// Releases the range, waiting if need be; `op` is ignored. 0 / -1.
int os_file_unlock_range(int fd, unsigned op, int64_t offset, int64_t length);
