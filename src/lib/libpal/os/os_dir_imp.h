// Internal to the directory layer: the pieces of the handle that the tree
// walks and the tree removal use directly, so that they read names without
// building a full entry and stat through the directory's descriptor.
#pragma once

#include <dirent.h>
#include <stdint.h>

#include "libpal/os/os_dir.h"

namespace os_dir_imp {

// Opens a handle. With `nofollow` the path is opened as it is and a symbolic
// link as its last component fails (ELOOP); without it a link is replaced by
// its target first, as os_opendir_ex does.
os_dir_t *open(const char *path, const char *pattern, uint32_t flags, bool nofollow);

// The next system entry that passes the pattern, counting every entry taken;
// NULL at the end with errno as readdir left it (the caller clears errno).
struct dirent *next(os_dir_t *d);

inline bool is_dot_or_dotdot(const char *name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Fills the zeroed record st, link (4096 bytes) and *extra for the entry
// `name` of d as the handle's reader does. -1 with errno when the entry
// cannot be lstat'ed (st stays zero, type 0).
int fill(os_dir_t *d, const char *name, os_stat_t *st, char *link, char **extra);

}  // namespace os_dir_imp
