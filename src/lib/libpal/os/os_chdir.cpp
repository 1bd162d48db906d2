/*
 * Resolves paths against a directory in two ways. One moves the process's own working directory
 * for a moment, under a lock, and puts it back; the other computes on text and keeps the current
 * directory in the caller's buffer, so threads can each have their own. os_chdir_mt_init must run
 * before the locked way is used and os_chdir_mt_exit after its last use.
 */
#include "libpal/os/os_chdir.h"

#include <string.h>

#include "libpal/basic/verr.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_exe.h"
#include "libpal/os/os_fs.h"
#include "libpal/os/os_misc.h"
#include "libpal/pal_log.h"
#include "libpal/string/path.h"
#include "libpal/string/str_safe.h"

// Serializes os_realpath_in_dir: the working directory belongs to the whole process, so two
// overlapping calls would resolve against each other's directory.
static pl_mutex_t *g_chdir_lock;

void os_chdir_mt_init(void) { g_chdir_lock = mutex_malloc(); }

void os_chdir_mt_exit(void) {
  mutex_free(g_chdir_lock);
  g_chdir_lock = NULL;
}

char *os_realpath_in_dir(const char *path, const char *dir, char *out, int size) {
  mutex_lock(g_chdir_lock);
  char saved[4096];
  if (os_getcwd(saved, sizeof saved) == NULL) saved[0] = '\0';
  // A negative size becomes 0, since the plain cast would turn it into a huge length. If dir
  // cannot be entered, out is left as it was.
  if (os_chdir(dir) == 0) os_realpath(path, out, size < 0 ? 0u : (uint32_t)size);
  if (saved[0] != '\0') os_chdir(saved);
  mutex_unlock(g_chdir_lock);
  return out;
}

// Works on copies because normalizing changes the text in place. Input that does not fit a copy
// gives NULL, not a shortened path.
char *realpath_mt(const char *cwd, const char *dir, char *out, int size) {
  if (cwd == NULL || dir == NULL || out == NULL || size <= 0) return NULL;
  char c[4096];
  char d[4096];
  if (str_safecopy(c, sizeof c, cwd) != 0 || str_safecopy(d, sizeof d, dir) != 0) return NULL;
  path_normalize_posix(c, sizeof c);
  path_normalize_posix(d, sizeof d);
  if (strcmp(d, ".") == 0) return str_safecopy(out, (unsigned)size, c) == 0 ? out : NULL;
  if (strcmp(d, "..") == 0) {
    if (strcmp(c, "/") == 0) return str_safecopy(out, (unsigned)size, "/") == 0 ? out : NULL;
    // The parent keeps the separator in front of the last component: both
    // /a/b/ and /a/b give /a/.
    size_t n = strlen(c);
    while (n > 1 && c[n - 1] == '/') --n;
    while (n > 0 && c[n - 1] != '/') --n;
    // For /a, n goes from 2 to 1 and leaves the root.
    c[n] = '\0';
    return str_safecopy(out, (unsigned)size, c) == 0 ? out : NULL;
  }
  return path_get_absolute_posix(d, c, out, (uint32_t)size);
}

int os_chdir_mt(char *cwd, int size, const char *dir) {
  char tmp[4096];
  if (cwd == NULL || size <= 0 || realpath_mt(cwd, dir, tmp, sizeof tmp) == NULL) {
    PAL_LOG(LOG2_ERR, "realpath_mt [%s] failed", cwd != NULL ? cwd : "");
    return -1;
  }
  // The root is known to be a directory and needs no lookup.
  if (strcmp(tmp, "/") != 0) {
    const int is_dir = os_is_dir(tmp);
    if (is_dir < 0) {
      os_verr_set(VERR_PATH_NOT_FOUND);
      return -1;
    }
    if (is_dir == 0) {
      // A file: the current directory becomes the file's directory.
      char *slash = strrchr(tmp, '/');
      if (slash != NULL) slash[1] = '\0';
    }
  }
  // Room for the text, a separator and its NUL, so cwd is never left half
  // changed.
  const size_t len = strlen(tmp);
  if (len + 2 > (size_t)size) {
    PAL_LOG(LOG2_ERR, "realpath_mt [%s] failed", cwd);
    return -1;
  }
  memcpy(cwd, tmp, len + 1);
  // A parent or file's directory already ends in a separator, which must not be doubled.
  if (len == 0 || (cwd[len - 1] != '/' && cwd[len - 1] != '\\')) path_add_sep_not_exist_tail2(cwd, (uint32_t)size, '/');
  return 0;
}

// Moves the whole process, unlike os_chdir_mt, which changes only the caller's text.
int os_chdir_exe_dir(void) {
  char dir[4096];
  if (os_exe_get_dir(dir, sizeof dir) != 0) dir[0] = '\0';
  return os_chdir(dir);
}
