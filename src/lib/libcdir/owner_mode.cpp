// Giving an existing entry of the destination its wanted owner and mode:
// the one step that both a finished entry and a directory the run made
// private and finishes at its end go through.
#include <errno.h>
#include <sys/stat.h>

#include "cdir_ops.h"

int cdir_apply_owner_mode(const cdir_settings_t *cfg, cdir_side_t *dst, const char *path, const os_file_lstat_t *want,
                          const struct stat *cur) {
  uint32_t mode = ((want->type & OS_FILE_FLAG_MODE_ALT) ? want->mode_alt : want->mode) & 07777u;
  bool owner_ok = cur->st_uid == want->uid && cur->st_gid == want->gid;
  bool owner_set = false;
  int rc = 0;
  if (!owner_ok && cfg->may_chown) {
    if (dst->ops->set_owner(dst, path, want->uid, want->gid) == 0)
      owner_ok = owner_set = true;
    else
      rc = -1;
  }
  // Set-ID bits must not land on an entry owned by someone else.
  if (!owner_ok) mode &= ~06000u;
  // A change of owner clears the set-ID bits (root's too): cur no longer
  // tells the mode, which goes on again after it.
  const bool setid_cleared = owner_set && (mode & 06000u) != 0;
  if (S_ISLNK(cur->st_mode) || ((cur->st_mode & 07777u) == mode && !setid_cleared)) return rc;
  const int e = errno;
  if (dst->ops->set_mode(dst, path, mode) != 0) return -1;
  errno = e;
  return rc;
}
