// The rule of what a destination entry must make way for before a new one
// is written at its name, and its plain-path form. The back-ends apply it
// each below their own root; the rule itself is one.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libcdir/cdir_side.h"

int cdir_dst_must_go(const struct stat *st, int is_dir) {
  // The source's type wins at a name: a directory makes way for any other
  // type, and its removal refuses it when it still holds entries.
  if (S_ISDIR(st->st_mode)) return is_dir != CDIR_NEW_DIR;
  return is_dir != CDIR_NEW_FILE || S_ISLNK(st->st_mode) || !S_ISREG(st->st_mode) || st->st_nlink > 1;
}

int cdir_dst_prepare(const char *path, int is_dir) {
  struct stat st;
  if (lstat(path, &st) != 0) return errno == ENOENT ? 0 : -1;
  if (cdir_dst_must_go(&st, is_dir)) {
    if ((S_ISDIR(st.st_mode) ? rmdir(path) : unlink(path)) != 0) return -1;
    return 1;
  }
  return 0;
}
