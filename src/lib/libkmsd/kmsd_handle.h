// Internal: resolving the typed handles of the file, directory and text
// command calls, and the handle lists of a connection.
#pragma once

#include <stdint.h>

#include "libkmsd/kmsd_cli_imp.h"

// The connection of a file (kind 1) or directory (kind 2) handle and its
// descriptor; NULL (logged by cli_get_ctx) for a handle of another kind.
kmsd_cli_ctx_t *sd_file_ctx(kmsd_cli_file_t *f, uint64_t *fd);
kmsd_cli_ctx_t *sd_dir_ctx(kmsd_cli_dir_ctx_t *d, uint64_t *fd);
// Appends h to *v (made on first use). 0, or -1 when memory is short.
int sd_list_add(ptr_vector_t **v, void *h);
// Drops h from v, keeping the order of the others; nothing when absent.
void sd_list_remove(ptr_vector_t *v, const void *h);
// 1 while the connection's network stream is open.
inline int sd_connected(const kmsd_cli_ctx_t *c) { return c->net.transport != NULL; }
