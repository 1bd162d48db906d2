/*
 * Finds paths by asking the kernel's link first and falling back to text: the running executable,
 * the target of a symbolic link, or a program named by a command line. Results go into caller
 * buffers, and a path that does not fit counts as a failure rather than being shortened; the
 * display line built from an argument vector is the exception. The executable's directory is cut
 * from its name, and command line resolution relies on the PATH search, which in turn ends in a
 * realpath. Nothing is cached, so each call sees the current working directory, environment and
 * file system.
 */
#include "libpal/os/os_exe.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_file_util.h"
#include "libpal/os/os_fs.h"
#include "libpal/pal_log.h"
#include "libpal/string/path.h"
#include "libpal/string/str_cmdline.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_vector.h"

namespace {

// The first argument of a /proc/<pid>/cmdline image made absolute.
int exe_from_cmdline(const char *cmdline_file, char *out, int size) {
  // The kernel separates the arguments in this image with NUL bytes, so read as a C string args
  // ends after the first one.
  char *args = os_cat(cmdline_file);
  if (args == NULL) {
    PAL_LOG(LOG2_VERB | LOG2_ERRNO, "os_cat %s error: ", cmdline_file);
    return -1;
  }
  int ret = -1;
  if (args[0] == '/') {
    ret = str_safecopy(out, (unsigned)size, args) == 0 ? 0 : -1;
  } else if (args[0] != '\0') {
    char full[PL_PATH_SIZE];
    if (getcwd(full, sizeof full) == NULL) {
      PAL_LOG(LOG2_VERB | LOG2_ERRNO, "getcwd error:");
    } else if (str_safecat(full, sizeof full, "/") == 0 && str_safecat(full, sizeof full, args) == 0) {
      // The "/" appended above guarantees a match. With working directory /srv and argument
      // ./bin/app, full is /srv/./bin/app; realpath turns the part before the last slash into
      // /srv/bin, and out becomes /srv/bin/app. The last component is not resolved, so a program
      // started through a link keeps the link's name.
      char *slash = strrchr(full, '/');
      *slash = '\0';
      const char *name = slash + 1;
      // realpath writes up to PATH_MAX bytes whatever the caller's size.
      char dir[PATH_MAX];
      if (realpath(full[0] != '\0' ? full : "/", dir) == NULL) {
        PAL_LOG(LOG2_VERB | LOG2_ERRNO, "realpath [%s] error:", full);
      } else if (str_safecopy(out, (unsigned)size, dir) == 0 && str_safecat(out, (unsigned)size, "/") == 0 &&
                 str_safecat(out, (unsigned)size, name) == 0) {
        ret = 0;
      }
    }
  }
  os_free(args);
  return ret;
}

}  // namespace

int os_exe_get_name_from(const char *exe_link, const char *cmdline_file, char *out, int size) {
  if (out == NULL || size < 2) {
    errno = EINVAL;
    return -1;
  }
  // readlink adds no NUL, so one byte is held back for it. That is also why size must be at least
  // 2: a length of 0 would be refused.
  ssize_t n = readlink(exe_link, out, (size_t)size - 1);
  if (n >= 0) {
    out[n] = '\0';
    if (n < size - 1) return 0;
    // A full buffer may hold a cut path; a wrong name is worse than none.
    out[0] = '\0';
    errno = ENAMETOOLONG;
    PAL_LOG(LOG2_VERB | LOG2_ERRNO, "readlink %s error: ", exe_link);
    return -1;
  }
  PAL_LOG(LOG2_VERB | LOG2_ERRNO, "readlink %s error: ", exe_link);
  // The fallback leaves out untouched when it cannot read the arguments or finds none, so it is
  // emptied beforehand.
  out[0] = '\0';
  return exe_from_cmdline(cmdline_file, out, size);
}

int os_exe_get_name(char *out, int size) {
  return os_exe_get_name_from("/proc/self/exe", "/proc/self/cmdline", out, size);
}

int os_exe_get_dir(char *out, int size) {
  if (os_exe_get_name(out, size) != 0) {
    PAL_LOG(LOG2_VERB | LOG2_ERRNO, "os_exe_get_name error:");
    return -1;
  }
  char *slash = strrchr(out, '/');
  if (slash != NULL) slash[1] = '\0';
  return 0;
}

char *os_args_to_cmdline(int argc, char **argv, char *out, int size) {
  if (out == NULL || size < 1) return out;
  char line[PL_PATH_SIZE];
  line[0] = '\0';
  // The joined text is for display and the log: a command line longer than
  // the buffer is cut there, quietly, as a long argument is no fault.
  size_t need = 1;
  // Upper bound per word: its length plus two quotes and a blank, with 1 at the start for the NUL.
  // For ls and "a b" that is 1 + 5 + 6 = 12.
  for (int i = 0; i < argc && argv != NULL; i++) need += (argv[i] != NULL ? strlen(argv[i]) : 0) + 3;
  if (need <= sizeof line) {
    str_argv_to_cmdline(argc, argv, line, sizeof line);
  } else {
    // Words are joined here without quotes, so the result cannot be split back into the same
    // arguments.
    for (int i = 0; i < argc && argv != NULL; i++) {
      str_safecat2(line, sizeof line, argv[i] != NULL ? argv[i] : "");
      str_safecat2(line, sizeof line, " ");
    }
  }
  str_safecopy2(out, (unsigned)size, line);
  return out;
}

int os_readlink(const char *path, char *buf, int size) {
  if (buf == NULL || size < 1) {
    errno = EINVAL;
    return -1;
  }
  // A return of size - 1 may mean a cut target; callers that care must compare.
  ssize_t n = readlink(path, buf, (size_t)size - 1);
  if (n < 0) return -1;
  buf[n] = '\0';
  return (int)n;
}

int os_readlink_abs(const char *link, char *out, int size) {
  if (link == NULL || out == NULL || size < 1) {
    errno = EINVAL;
    return -1;
  }
  // A link text never exceeds PATH_MAX - 1 bytes, so this buffer holds it whole.
  char target[PL_PATH_SIZE];
  if (os_readlink(link, target, sizeof target) < 0) return -1;
  const char *sep = strrchr(link, '/');
  const char *bsep = strrchr(link, '\\');
  // Whichever separator stands last ends the directory part.
  if (bsep != NULL && (sep == NULL || bsep > sep)) sep = bsep;
  // Without a directory part the target is already relative to the same place
  // as the link; joining it to "" would root it.
  if (path_is_absolute(target) || sep == NULL) return str_safecopy(out, (unsigned)size, target) == 0 ? 0 : -1;
  char dir[PL_PATH_SIZE];
  // The + 1 keeps the separator: /usr/lib/x.so gives /usr/lib/, and a link directly under the root
  // gives "/" instead of an empty string.
  if (str_safecopy_n(dir, sizeof dir, link, (unsigned)(sep - link + 1)) != 0) return -1;
  path_join(out, size, dir, target);
  return out[0] != '\0' ? 0 : -1;
}

int os_which(const char *name, char *out, int size) {
  if (name == NULL || out == NULL || size < 1) {
    errno = EINVAL;
    return -1;
  }
  if (path_is_absolute(name)) {
    os_realpath(name, out, (uint32_t)size);
    if (out[0] != '\0') return 0;
    str_safecopy(out, (unsigned)size, name);
    return -1;
  }
  const char *path_env = getenv("PATH");
  str_vector_t dirs;
  str_vector_init(&dirs, 0);
  int ret = -1;
  if (path_env != NULL && str_split(path_env, ":", &dirs) == 0) {
    char candidate[PL_PATH_SIZE];
    for (uint32_t i = 0; i < dirs.count && ret != 0; i++) {
      // An empty entry names the working directory, as for execvp; joined as
      // it is, it would search the root instead.
      const char *dir = dirs.items[i][0] != '\0' ? dirs.items[i] : ".";
      if (str_sprintf_s(candidate, sizeof candidate, "%s%s%s%s", dir, "/", name, "") >=
          (int)sizeof candidate)
        continue;
      if (access(candidate, X_OK) != 0) continue;
      // A candidate that cannot be resolved leaves ret at -1, so the search goes on with the next
      // directory.
      os_realpath(candidate, out, (uint32_t)size);
      if (out[0] != '\0') ret = 0;
    }
  }
  str_vector_exit(&dirs);
  if (ret != 0) str_safecopy(out, (unsigned)size, name);
  return ret;
}

int os_cmdline_resolve(const char *cmdline, char *out, int size) {
  if (cmdline == NULL || out == NULL || size < 1) {
    errno = EINVAL;
    return -1;
  }
  char *line = os_strdup(cmdline);
  if (line == NULL) return -1;
  char *cut = str_cmdline_drop_exe(line);
  // The program word now ends at cut, and the arguments start one byte later. For "my tool" -v
  // with the quotes typed, word becomes my tool and rest is -v.
  const char *rest = cut != NULL ? cut + 1 : NULL;
  char *word = line;
  size_t wlen = strlen(word);
  // The length check stops a lone quote from counting as both the opening and the closing one.
  if (wlen >= 2 && word[0] == '"' && word[wlen - 1] == '"') {
    word[wlen - 1] = '\0';
    word++;
  }
  int ret = -1;
  if (path_is_absolute(word)) {
    ret = str_safecopy(out, (unsigned)size, cmdline) == 0 ? 0 : -1;
  } else {
    char found[PL_PATH_SIZE];
    if (os_which(word, found, sizeof found) == 0 && str_safecopy(out, (unsigned)size, found) == 0) {
      // Quoting has to come before the arguments are appended, or the quotes would enclose them
      // too.
      path_add_quote_if_need(out, (uint32_t)size);
      if (out[0] != '\0' && (rest == NULL || strcat_printf(out, (unsigned)size, " %s", rest) >= 0)) ret = 0;
    }
  }
  os_free(line);
  return ret;
}
