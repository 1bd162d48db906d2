// The local file driver ("file"): regular files, directories opened for
// inspection, and block and character devices. Its driver value is the
// descriptor plus 1, so 0 never names an open file. Reached through the
// generic calls of os_file.h for every name that is not a built-in device.
#pragma once

#include <stdint.h>

#include "libpal/os/os_file.h"

struct stat;
struct timeval;

extern const os_file_ops_t g_os_local_file_ops;

// Smallest of 512, 1024, 2048 and 4096 bytes that reads in full from the
// start of the file (what a descriptor opened with O_DIRECT accepts); 0 when
// none does or the descriptor cannot seek. The position is restored.
int os_local_file_probe_block_size(uintptr_t handle);
// Size in whole 4096-byte blocks found by reading, for files that report 0
// bytes but can be read (kernel files, character devices). An endless source
// gives 0. A descriptor that cannot seek reads nothing and gives 0. The
// position is restored.
int64_t os_local_file_size_probe(int fd);
// The microsecond pair of the set-times retry (the interface of last
// resort cannot leave a time alone): a time with 0 seconds takes the file's
// current value from now, so it stays as it was instead of becoming 1970.
void os_local_file_times_to_timeval(const struct os_file_times_s *t, const struct stat *now,
                                    struct timeval tv[2]);
// Sets a handle opened for writing with OS_PF_SPARSE_W on a sparse file up
// for sparse writes (its size, the punch mode), as every open does. f, or
// NULL with errno after closing f when its size cannot be read. Other flags
// leave f as it is.
os_file_t *os_local_file_sparse_setup(os_file_t *f, os_pf_flags_t flags);
