// A file's data copied into a new file without passing through the process.
//
// An update of a file's blocks builds the new version beside the old one and
// starts it from the old one's data: that data is already on the disk, so
// it is shared (a clone of the file's blocks) where the file system can,
// else copied inside the kernel (copy_file_range), else read and written.
// Holes stay holes: only the data runs of the source are copied and the
// size is set at the end.
//
// Descriptors are the caller's (neither is closed, positions are not used:
// every transfer is positioned). No call takes a lock; any thread.
#pragma once

#include <stdint.h>

// Called after each piece that was written (a clone writes nothing and
// calls nothing) with its byte count and the offset below which out now
// holds in's data (holes included): a limiter sleeps here, a run checks its
// stop request, a reader waits for its range. Nonzero stops the copy,
// which then fails with ECANCELED. The size is set only when the call
// returns.
typedef int (*os_data_copy_pace_proc_t)(void *user, uint64_t bytes, uint64_t done_to);

// How os_fd_copy_data moved the data (*how, when not NULL).
#define OS_DATA_COPY_CLONED 1  // blocks shared with the source
#define OS_DATA_COPY_KERNEL 2  // copied inside the kernel, the rest (if any) read and written
#define OS_DATA_COPY_RW 3      // read and written by the process

// Copies the whole data of the regular file in into out, an empty file
// open for writing on the same file system (another file system is read
// and written), at the same offsets; out ends at in's size. pace (may be
// NULL) as above, with user. 0, or -1 with errno (ENOSPC for a full disk;
// what was written to out stays, for the caller to remove with the file).
int os_fd_copy_data(int in, int out, os_data_copy_pace_proc_t pace, void *user, int *how);
// os_fd_copy_data moving at most piece bytes between two pace calls (0, or
// more than 8 MiB: 8 MiB): a caller that paces at a low rate asks for
// steps small enough that no second-long window gets much more than it.
int os_fd_copy_data_steps(int in, int out, uint64_t piece, os_data_copy_pace_proc_t pace, void *user, int *how);
