/*
 * Handles paths as C strings: normal forms, questions, cutting and joining, and absolute paths.
 * Many functions edit the caller's buffer in place; others go through a work copy of PL_PATH_SIZE
 * bytes on the stack. The absolute forms build one text from the path and the home or base
 * directory, normalize it, then let path_resolve_dots fold "." and "..". That folding is purely
 * textual and follows no symbolic links, which path_realpath does. A text that does not fit may
 * give an empty result, NULL or an unfinished path, depending on the function.
 */
#include "libpal/string/path.h"

#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "libpal/basic/verr.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/env/pl_env.h"
#include "libpal/os/os_assert.h"
#include "libpal/pal_log.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"
#include "libpal/basic/pl_random.h"

namespace {

constexpr uint32_t kWork = PL_PATH_SIZE;
// Component starts of path_resolve_dots; one entry stands for the root.
constexpr uint32_t kMaxComponents = 4095;

// Directory entries are joined on "/" alone: a backslash belongs to the name.
bool ends_with_slash(const char *path) {
  const size_t n = strlen(path);
  return n > 0 && path[n - 1] == '/';
}
bool is_letter(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
int fold(int c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// Appends n bytes at out + *w, keeping room for the terminator.
bool put(char *out, uint32_t size, uint32_t *w, const char *s, uint32_t n) {
  // Needs *w below size on entry, because the subtraction is unsigned. With size 8 and *w 5, two
  // bytes fit and three are refused, which leaves one for the terminator.
  if (n >= size - *w) return false;
  memcpy(out + *w, s, n);
  *w += n;
  return true;
}

// The result may point into buf through the password entry, so buf has to live as long as the
// result is used. The entry is looked up only when HOME gives NULL.
const char *home_dir(char *buf, size_t len) {
  const char *home = os_getenv("HOME");
  if (home != NULL) return home;
  struct passwd pw;
  struct passwd *found = NULL;
  if (getpwuid_r(getuid(), &pw, buf, len, &found) == 0 && found != NULL && found->pw_dir != NULL)
    return found->pw_dir;
  return "";
}

// The strict format's result: the length, or >= size when it did not fit.
int expand_home(const char *path, char *out, unsigned size) {
  char pwbuf[kWork];
  const char *home = home_dir(pwbuf, sizeof(pwbuf));
  // The first character gives way to the home directory: with "/home/u", "~/src" becomes
  // "/home/u/src". The test on path[0] keeps an empty path from being read past its terminator.
  return str_sprintf_s(out, size, "%s%s", home, path[0] ? path + 1 : path);
}

}  // namespace

// ---- Normal forms and separators -------------------------------------------

char *path_normalize(char *path) {
  str_trim(path);
  // Backslashes turn first, so that the tests and the squeeze below have one separator to deal
  // with.
  str_replace_chr(path, '\\', '/');
  if (str_is_all_chr(path, '/')) {
    path[1] = '\0';
    return path;
  }
  if (str_begin_with(path, "file://")) str_erase(path, 0, 7);
  str_squeeze_chr(path, '/');
  return path;
}

char *path_normalize_buf(const char *src, char *out, uint32_t size) {
  if (str_safecopy(out, size, src) != 0) return out;
  return path_normalize(out);
}

char *path_normalize_posix(char *path, int size) {
  str_trim(path);
  str_replace_chr(path, '\\', '/');
  str_squeeze_chr(path, '/');
  // A drive becomes an ordinary directory. "/c:/x" is changed in place to "/c_/x", while "c:/x"
  // grows by one character to the same text and therefore needs the buffer size.
  if (pl_glob_match("/?:*", path, 1, 0)) {
    path[2] = '_';
  } else if (pl_glob_match("?:*", path, 1, 0)) {
    path_drive_to_dir(path, size);
  }
  return path;
}

char *path_normalize_posix_buf(const char *src, char *out, int size) {
  if (size <= 0) return out;
  if (str_safecopy(out, static_cast<unsigned>(size), src) != 0) return out;
  return path_normalize_posix(out, size);
}

char *path_drive_to_dir(char *path, int size) {
  if (size <= 0 || path[0] == '\0' || path[1] == '\0') return path;
  // The text moves right by one within the same buffer, so the formatting has to read from a copy.
  char work[kWork];
  if (str_safecopy(work, sizeof(work), path) != 0) {
    path[0] = '\0';
    return path;
  }
  // The second character is dropped unseen, so the caller tests for the colon first.
  str_sprintf_s(path, static_cast<unsigned>(size), "/%c_%s", work[0], work + 2);
  return path;
}

char *path_conv_sep(char *path, int sep) {
  str_replace_chr(path, sep == '/' ? '\\' : '/', sep);
  str_squeeze_chr(path, sep);
  return path;
}

char *path_conv_sep_posix(char *path) { return path_conv_sep(path, '/'); }

uint32_t *path_wconv_sep_win(uint32_t *text) {
  str_replace_chr32(text, '/', '\\');
  uint32_t *w = text;
  for (const uint32_t *r = text; *r; r++) {
    // Comparing with the last written character leaves one separator of a run of any length. The
    // test w > text keeps w[-1] inside the buffer, and w never passes r, so compacting in place
    // loses nothing.
    if (*r == '\\' && w > text && w[-1] == '\\') continue;
    *w++ = *r;
  }
  *w = 0;
  return text;
}

// ---- Questions -----------------------------------------------------------------

int path_is_absolute(const char *path) {
  PL_CHK_ASSERT(path, 0);
  if (path_is_sep(path[0])) return 1;
  // Letter and colon are enough: "c:x" counts as well, without a separator after the colon.
  if (is_letter(static_cast<unsigned char>(path[0])) && path[1] == ':') return 1;
  // Texts with a scheme count as absolute, so path_get_absolute_imp puts no base directory in
  // front of them.
  if (strstr(path, "://") != NULL) return 1;
  if (strstr(path, ":\\\\") != NULL) return 1;
  return 0;
}

int path_is_dos_path(const char *path) {
  return pl_glob_match("?:*", path, 1, 0) || path[0] == '\\';
}

int path_is_root(const char *path) {
  static const char *const kRoots[] = {"\\", "\\\\", "\\\\\\", "\\\\.\\", "\\\\?\\"};
  char work[kWork];
  if (str_safecopy(work, sizeof(work), path) != 0) return 0;
  // With one separator in the copy the table serves both spellings: "/", "//" and "//?/" match
  // too.
  str_replace_chr(work, '/', '\\');
  for (const char *root : kRoots)
    if (strcmp(work, root) == 0) return 1;
  return 0;
}

int path_is_name_only(const char *text) { return strpbrk(text, "\\/") == NULL; }

int path_end_with_sep(const char *path) {
  size_t n = strlen(path);
  return n > 0 && path_is_sep(path[n - 1]);
}

int path_begin_with_sep(const char *path) { return path_is_sep(path[0]); }

int path_count_sep(const char *path) {
  int n = 0;
  for (; *path; path++)
    if (path_is_sep(*path)) n++;
  return n;
}

int path_cmp_imp(const char *a, const char *b, int icase) {
  char wa[kWork];
  char wb[kWork];
  path_normalize_buf(a, wa, sizeof(wa));
  path_normalize_buf(b, wb, sizeof(wb));
  if (!icase) return strcmp(wa, wb);
  const unsigned char *x = reinterpret_cast<const unsigned char *>(wa);
  const unsigned char *y = reinterpret_cast<const unsigned char *>(wb);
  for (;; x++, y++) {
    // Folding covers A to Z only. A terminator on one side alone already gives a difference, so
    // neither pointer runs past its text.
    int d = fold(*x) - fold(*y);
    if (d != 0 || *x == 0) return d;
  }
}

int path_cmp(const char *a, const char *b) { return path_cmp_imp(a, b, 0); }
int path_icmp(const char *a, const char *b) { return path_cmp_imp(a, b, 1); }

int path_same_dir(const char *a, const char *b) {
  char wa[kWork];
  char wb[kWork];
  if (str_safecopy(wa, sizeof(wa), a) != 0 || str_safecopy(wb, sizeof(wb), b) != 0) return 0;
  // Keeping the separator tells the root from no directory: "/a" leaves "/" and "a" leaves an
  // empty text, so these two differ.
  path_normalize(path_dirname_sep(wa));
  path_normalize(path_dirname_sep(wb));
  return strcmp(wa, wb) == 0;
}

// ---- Cutting and joining ----------------------------------------------------------

char *path_get_name(const char *path) {
  const char *sep = str_rpbrk(path, "/\\");
  return const_cast<char *>(sep != NULL ? sep + 1 : path);
}

// Cuts the separator as well, so "/a" leaves an empty text, and a path without a separator stays
// whole. path_dirname_sep gives "/" and an empty text for these two cases.
char *path_dirname(char *path) {
  char *sep = str_rpbrk(path, "/\\");
  if (sep != NULL) *sep = '\0';
  return path;
}

char *path_dirname_sep(char *path) {
  char *sep = str_rpbrk(path, "/\\");
  if (sep != NULL) {
    sep[1] = '\0';
  } else {
    path[0] = '\0';
  }
  return path;
}

char *path_dirname_sep_static(const char *path) {
  // One buffer serves all calls: the next call overwrites the result, and threads must not call
  // this at the same time.
  static char buf[kWork];
  str_safecopy(buf, sizeof(buf), path);
  return path_dirname_sep(buf);
}

char *path_del_ext(char *path) {
  // Searching from the name on leaves dots in directories alone: "a.d/b" stays as it is. A leading
  // dot counts, so ".rc" becomes empty.
  char *dot = strrchr(path_get_name(path), '.');
  if (dot != NULL) *dot = '\0';
  return path;
}

void path_del_sep_exist_tail(char *path) {
  size_t n = strlen(path);
  // The length test keeps a lone "/" from becoming an empty path. One separator is removed, not a
  // whole run.
  if (n > 1 && path_is_sep(path[n - 1])) path[n - 1] = '\0';
}

char *path_add_sep_not_exist_tail2(char *path, uint32_t size, int sep) {
  size_t len = strlen(path);
  size_t olen = size;
  if (len > 0 && path_is_sep(path[len - 1])) return path;
  // A full buffer is refused: the path stays as it was.
  PL_CHK_ASSERT(len+2<=olen, NULL);
  path[len] = static_cast<char>(sep);
  path[len + 1] = '\0';
  return path;
}

char *path_add_sep_not_exist_tail(char *path, uint32_t size) {
  return path_add_sep_not_exist_tail2(path, size, '/');
}

char *path_cat_name(char *path, int size, const char *name) {
  if (size <= 0) return path;
  unsigned usize = static_cast<unsigned>(size);
  if (!path_end_with_sep(path) && str_safecat(path, usize, "/") != 0) return path;
  // One separator is dropped from name, so "a/" and "/b" give "a/b". An empty path has received a
  // separator above, so with "b" it gives "/b".
  if (path_is_sep(name[0])) name++;
  str_safecat(path, usize, name);
  return path;
}

char *path_build_name(char *out, int size, const char *dir, const char *name) {
  if (size <= 0) return out;
  if (str_safecopy(out, static_cast<unsigned>(size), dir) != 0) return out;
  return path_cat_name(out, size, name);
}

char *path_join(char *out, int size, const char *dir, const char *name) {
  return path_build_name(out, size, dir, name);
}

char *path_build_unescape_name(char *out, uint32_t size, const char *dir, const char *ename) {
  if (str_safecopy(out, size, dir) != 0) return out;
  if (ename[0] == '\0') return out;
  if (!ends_with_slash(out) && str_safecat(out, size, "/") != 0) return out;

  char name[kWork];
  uint32_t olen = 0;
  const int rc = str_unescape_tab_buf(ename, name, sizeof(name), &olen);
  // A decoded NUL ends the name; the text before it is what can be used.
  size_t nlen = strlen(name);
  if (rc == VERR_INVALID_NAME || nlen == 0) {
    // Not a name the listing writes: nothing of it is joined.
    out[0] = '\0';
    return out;
  }
  size_t used = strlen(out);
  // used already includes the slash. The test asks for one byte beyond text and terminator: with
  // used 5 and nlen 3 the smallest accepted size is 10.
  if (size < used + nlen + 2) {
    // A path too long is input, not a broken call: the caller reports it.
    PAL_LOG(LOG2_DBG, "path=[%s] escape_name=[%s] error: too long!!", dir, ename);
    out[0] = '\0';
    return out;
  }
  // out ends in a slash by now, so one at the start of the name would double it.
  const char *from = name[0] == '/' ? name + 1 : name;
  memcpy(out + used, from, strlen(from) + 1);
  return out;
}

char *path_build_child(char *out, uint32_t size, const char *dir, const char *name) {
  if (size == 0) return out;
  const size_t dlen = strlen(dir);
  const size_t nlen = strlen(name);
  const size_t sep = ends_with_slash(dir) ? 0 : 1;
  // The length is checked before anything is written, so out receives the whole path or an empty
  // text. "/a" and "b" sum to 4 and need a size of 5.
  if (dlen + sep + nlen >= size) {
    PAL_LOG(LOG2_ERR, "dir=[%.256s] name=[%.256s] error: path too long", dir, name);
    out[0] = '\0';
    return out;
  }
  memcpy(out, dir, dlen);
  if (sep != 0) out[dlen] = '/';
  memcpy(out + dlen + sep, name, nlen + 1);
  return out;
}

char *path_add_quote_if_need(char *path, uint32_t size) {
  char work[kWork];
  // Source and result of the quoting would be the same buffer, so the copy serves as source. A
  // path too long for it is emptied.
  if (str_safecopy(work, sizeof(work), path) != 0) {
    path[0] = '\0';
    return path;
  }
  str_dquote_if_need(work, path, size);
  return path;
}

char *path_dquote_if_need(const char *path, char *out, int size) {
  if (size <= 0) return out;
  return str_dquote_if_need(path, out, static_cast<unsigned>(size));
}

// No size is passed, so out has to hold PL_PATH_SIZE bytes. The GUID text takes the place of the
// extension, with no dot put before it.
char *path_build_guid_name(const char *path, char *out) {
  char guid[40];
  if (str_safecopy(out, kWork, path) != 0) return out;
  path_del_ext(out);
  guid_get_str(guid, sizeof(guid));
  str_safecat(out, kWork, guid);
  return out;
}

// ---- Absolute paths --------------------------------------------------------------

char *path_resolve_dots(char *out, uint32_t size, const char *path) {
  if (size == 0) return NULL;
  // Holds the offset in out where each kept component begins, so ".." only has to set w back to
  // the last entry. For "/a/b/../c" the entries are 1 and 3; ".." returns w to 3 and the result is
  // "/a/c". The table takes 16 KiB of stack.
  uint32_t starts[kMaxComponents + 1];
  uint32_t depth = 0;
  uint32_t w = 0;
  bool absolute = path[0] == '/';
  if (absolute && !put(out, size, &w, "/", 1)) {
    out[0] = '\0';
    return NULL;
  }
  const uint32_t root = w;
  const char *p = path;
  for (;;) {
    while (*p == '/') p++;
    if (*p == '\0') break;
    const char *end = strchr(p, '/');
    if (end == NULL) end = p + strlen(p);
    size_t n = static_cast<size_t>(end - p);
    if (n == 1 && p[0] == '.') {
      p = end;
      continue;
    }
    if (n == 2 && p[0] == '.' && p[1] == '.') {
      if (depth > 0) {
        w = starts[--depth];
      } else if (absolute) {
        // Nothing lies above the root, so "/../a" gives "/a".
        w = root;
      } else if (!put(out, size, &w, "../", 3)) {
        // Not pushed: a later ".." cannot climb back over it.
        out[w] = '\0';
        return NULL;
      }
      p = end;
      continue;
    }
    if (depth + 1 >= size || depth >= kMaxComponents) {
      out[w] = '\0';
      return NULL;
    }
    uint32_t start = w;
    // The slash behind a component is copied with it, so "a/b/" keeps its last slash and "a/b/.."
    // leaves "a/".
    uint32_t take = static_cast<uint32_t>(n) + (*end == '/' ? 1 : 0);
    if (n > UINT32_MAX - 1 || !put(out, size, &w, p, take)) {
      out[start] = '\0';
      return NULL;
    }
    starts[depth++] = start;
    p = end;
  }
  out[w] = '\0';
  // Everything cancelled out, as in "a/..", or the path was empty. "./" names the current
  // directory and takes three bytes with its terminator.
  if (w == 0) {
    if (size < 3) return NULL;
    memcpy(out, "./", 3);
  }
  return out;
}

char *path_expand_home(const char *path, char *out, int size) {
  if (size > 0) expand_home(path, out, static_cast<unsigned>(size));
  return out;
}

char *path_get_absolute_imp(int posix, const char *path, const char *base, char *out,
                            uint32_t size) {
  if (path == NULL || size == 0) return NULL;
  char work[kWork];
  bool built;
  if (path_is_absolute(path)) {
    built = str_safecopy(work, sizeof(work), path) == 0;
  } else if (path[0] == '~') {
    int n = expand_home(path, work, sizeof(work));
    // A length at or above the buffer size means that the expansion was cut.
    built = n >= 0 && static_cast<uint32_t>(n) < sizeof(work);
  } else {
    char cwd[kWork];
    if (base == NULL) {
      if (getcwd(cwd, sizeof(cwd)) == NULL) {
        PAL_LOG(LOG2_ERR | LOG2_ERRNO, "getcwd failed");
        out[0] = '\0';
        return NULL;
      }
      base = cwd;
    }
    path_join(work, sizeof(work), base, path);
    // A successful join is never empty ("" and a name give "/name").
    built = work[0] != '\0';
  }
  if (!built) {
    // Resolving the emptied work copy would give "./", a different place.
    out[0] = '\0';
    return NULL;
  }
  if (posix) {
    bool had_text = work[0] != '\0';
    // The drive turns into a directory before the dots are resolved: "c:/a/../b" gives "/c_/b".
    path_normalize_posix(work, sizeof(work));
    if (had_text && work[0] == '\0') {
      // The drive-to-directory rewrite did not fit the work copy.
      out[0] = '\0';
      return NULL;
    }
    return path_resolve_dots(out, size, work);
  }
  path_normalize(work);
  // The drive is kept out of the resolution, so ".." cannot remove it: "c:/../x" gives "c:/x". The
  // three bytes are the drive and a terminator.
  if (is_letter(static_cast<unsigned char>(work[0])) && work[1] == ':') {
    if (size < 3) {
      out[0] = '\0';
      return NULL;
    }
    out[0] = work[0];
    out[1] = ':';
    return path_resolve_dots(out + 2, size - 2, work + 2) != NULL ? out : NULL;
  }
  return path_resolve_dots(out, size, work);
}

char *path_get_absolute(const char *path, const char *base, char *out, uint32_t size) {
  return path_get_absolute_imp(0, path, base, out, size);
}

char *path_get_absolute_posix(const char *path, const char *base, char *out, uint32_t size) {
  return path_get_absolute_imp(1, path, base, out, size);
}

char *path_realpath(const char *path, char *out) {
  // A buffer passed in has to hold PATH_MAX bytes, as realpath is told no size.
  if (out != NULL) return realpath(path, out);
  char buf[PATH_MAX];
  if (realpath(path, buf) == NULL) return NULL;
  // The caller owns this copy, which comes from os_strdup and not from realpath's own allocation.
  return os_strdup(buf);
}
