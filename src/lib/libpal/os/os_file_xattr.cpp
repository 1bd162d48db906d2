#include "libpal/os/os_file_xattr.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <linux/limits.h>
#include <sys/xattr.h>

#include <vector>

#include "libpal/env/pl_alloc.h"
#include "libpal/basic/pl_hash.h"
#include "libpal/pal_log.h"
#include "libpal/string/str_builder.h"

int os_lgetxattr(const char *path, const char *name, void *value, uint32_t size) {
  return (int)lgetxattr(path, name, value, size);
}

int os_lsetxattr(const char *path, const char *name, const void *value, int len, int flag) {
  if (flag < PL_XATTR_CREATE_OR_REPLACE || flag > PL_XATTR_REPLACE) {
    // The translation would turn an unknown flag into create-or-replace and
    // silently overwrite a value the caller meant to protect.
    pl_setxattr_flag_2_os(flag);
    errno = EINVAL;
    return -1;
  }
  // A negative length would reach the system call as a huge size_t.
  if (len < 0) {
    errno = EINVAL;
    return -1;
  }
  return lsetxattr(path, name, value, (size_t)len, pl_setxattr_flag_2_os(flag));
}

int os_lremovexattr(const char *path, const char *name) { return lremovexattr(path, name); }

int os_llistxattr(const char *path, char *list, uint32_t size) {
  return (int)llistxattr(path, list, size);
}

static int xattr_flag_check(int flag) {
  switch (flag) {
    case PL_XATTR_CREATE_OR_REPLACE:
    case PL_XATTR_CREATE:
    case PL_XATTR_REPLACE:
      return flag;
    default:
      PAL_LOG(LOG2_ERR, "flag=%d error: unspport\n", flag);
      return 0;
  }
}

static_assert(XATTR_CREATE == PL_XATTR_CREATE && XATTR_REPLACE == PL_XATTR_REPLACE,
              "set flags are the platform's numbers");

int os_setxattr_flag_2_pl(int flag) { return xattr_flag_check(flag); }
int pl_setxattr_flag_2_os(int flag) { return xattr_flag_check(flag); }

// The attribute names of path: *out = an os_malloc list of *len bytes.
// 1 when names were listed, 0 when there are none, -1 on failure.
static int xattr_list(const char *path, char **out, int *len) {
  *out = NULL;
  *len = 0;
  // Most lists fit on the stack: one call instead of asking the size first.
  char small[1024];
  ssize_t n = llistxattr(path, small, sizeof small);
  if (n >= 0) {
    if (n == 0) return 0;
    char *copy = (char *)os_malloc((unsigned)n);
    if (copy == NULL) return -1;
    memcpy(copy, small, (size_t)n);
    *out = copy;
    *len = (int)n;
    return 1;
  }
  if (errno != ERANGE) return -1;
  n = llistxattr(path, NULL, 0);
  if (n <= 0) return n < 0 ? -1 : 0;
  char *list = (char *)os_malloc((unsigned)n);
  if (list == NULL) return -1;
  // The second listing may return fewer bytes than the first promised (an
  // attribute removed in between): only its own count is valid.
  ssize_t got = llistxattr(path, list, (size_t)n);
  if (got < 0) {
    os_free(list);
    return -1;
  }
  if (got == 0) {
    os_free(list);
    return 0;
  }
  *out = list;
  *len = (int)got;
  return 1;
}

// Calls fn(name) for each NUL-terminated name of list[0..len); a name that
// runs into the end unterminated is not a name.
template <typename Fn>
static void xattr_each_name(const char *list, int len, Fn fn) {
  const char *p = list;
  const char *end = list + len;
  while (p < end) {
    size_t n = strnlen(p, (size_t)(end - p));
    if (n == (size_t)(end - p)) break;
    if (n > 0) fn(p);
    p += n + 1;
  }
}

namespace {

// Values up to this size are read in the call that tells the size.
constexpr size_t kValueOnStack = 1024;

// The size and digest of the value of name: true, or false with errno.
bool value_digest(const char *path, const char *name, int64_t *size, uint64_t *digest) {
  char small[kValueOnStack];
  ssize_t n = lgetxattr(path, name, small, sizeof small);
  if (n >= 0) {
    *size = n;
    *digest = hash_xxh64(small, (int)n);
    return true;
  }
  // A bigger value: asked for its size, then read whole. One that grows
  // between the two calls is asked for again.
  for (int round = 0; round < 4 && errno == ERANGE; round++) {
    const ssize_t want = lgetxattr(path, name, NULL, 0);
    if (want < 0) return false;
    // Values are at most XATTR_SIZE_MAX bytes on this platform.
    if (want > XATTR_SIZE_MAX) {
      errno = E2BIG;
      return false;
    }
    char *buf = (char *)os_malloc((unsigned)want + 1);
    if (buf == NULL) {
      errno = ENOMEM;
      return false;
    }
    n = lgetxattr(path, name, buf, (size_t)want);
    const int e = errno;
    if (n >= 0) {
      *size = n;
      *digest = hash_xxh64(buf, (int)n);
    }
    os_free(buf);
    if (n >= 0) return true;
    errno = e;
  }
  return false;
}

bool xattr_selected(const char *name, uint32_t which) {
  if ((which & OS_XATTR_INFO_NO_TRUSTED) != 0 && strncmp(name, "trusted.", 8) == 0) return false;
  return (which & (os_xattr_is_posix_acl(name) ? OS_XATTR_INFO_ACL : OS_XATTR_INFO_OTHER)) != 0;
}

// The summary of path; messages name the entry as dir/name when dir is
// given (path is then a /proc name of it that tells the reader nothing).
char *summary_of(const char *path, uint32_t which, const char *dir, const char *entry) {
  char *list;
  int len;
  if (xattr_list(path, &list, &len) <= 0) return NULL;
  str_builder_t *sb = str_builder_new();
  if (sb == NULL) {
    os_free(list);
    return NULL;
  }
  bool short_of_memory = false;
  xattr_each_name(list, len, [&](const char *name) {
    if (!xattr_selected(name, which)) return;
    int64_t size = 0;
    uint64_t digest = 0;
    if (!value_digest(path, name, &size, &digest)) {
      // Removed since the names were listed: the summary says what is there
      // now, and that is no failure.
      if (errno == ENODATA) return;
      if (dir != NULL)
        PAL_LOG(LOG2_ERR | LOG2_ERRNO, "getxattr [%s/%s] %s error: ", dir, entry, name);
      else
        PAL_LOG(LOG2_ERR | LOG2_ERRNO, "getxattr [%s] %s error: ", path, name);
      return;
    }
    // Names are at most XATTR_NAME_MAX bytes: the line fits on the stack, so
    // the directory reader's per-entry summary costs no allocation per line.
    char line[XATTR_NAME_MAX + 64];
    int n = snprintf(line, sizeof line, "%s\t%s\t%lld\t%016llx\n", name, "X", (long long)size,
                     (unsigned long long)digest);
    int rc = n >= 0 && (size_t)n < sizeof line
                 ? str_builder_append_n(sb, line, (unsigned)n)
                 : str_builder_printf(sb, "%s\t%s\t%lld\t%016llx\n", name, "X", (long long)size,
                                      (unsigned long long)digest);
    if (rc < 0) short_of_memory = true;
  });
  os_free(list);
  // A summary missing lines would describe the file wrongly.
  if (short_of_memory) {
    str_builder_free(sb);
    return NULL;
  }
  return str_builder_detach(sb);
}

}  // namespace

char *os_get_file_xattr_info_of(const char *path, uint32_t which) { return summary_of(path, which, NULL, NULL); }

char *os_get_file_xattr_info_at(int dirfd, const char *name, const char *dir, uint32_t which) {
  // The l*xattr calls take no directory descriptor: the descriptor's own
  // /proc link stands for the directory, and only name is looked up in it.
  if (strchr(name, '/') != NULL || strcmp(name, "..") == 0) {
    errno = EINVAL;
    return NULL;
  }
  char path[32 + NAME_MAX + 1];
  const int n = snprintf(path, sizeof path, "/proc/self/fd/%d/%s", dirfd, name);
  if (n < 0 || (size_t)n >= sizeof path) {
    errno = ENAMETOOLONG;
    return NULL;
  }
  return summary_of(path, which, dir != NULL ? dir : "", name);
}

char *os_get_file_xattr_info(const char *path) { return os_get_file_xattr_info_of(path, OS_XATTR_INFO_ALL); }

int os_llistxattr2(const char *path) {
  char *list;
  int len;
  int rc = xattr_list(path, &list, &len);
  if (rc <= 0) return rc;
  xattr_each_name(list, len, [&](const char *name) {
    printf("%s: ", name);
    ssize_t size = getxattr(path, name, NULL, 0);
    if (size < 0) {
      PAL_LOG(LOG2_ERR | LOG2_ERRNO, "getxattr");
      return;
    }
    if (size == 0) return;
    char *value = (char *)os_malloc((unsigned)size + 1);
    if (value == NULL) return;
    // The value may have changed since its length was asked: print only
    // what this read returned.
    ssize_t got = getxattr(path, name, value, (size_t)size);
    if (got < 0) {
      PAL_LOG(LOG2_ERR | LOG2_ERRNO, "getxattr");
    } else {
      value[got] = '\0';
      printf("%s", value);
    }
    os_free(value);
  });
  os_free(list);
  return 0;
}

int os_xattr_is_posix_acl(const char *name) {
  return strcmp(name, OS_XATTR_POSIX_ACL_ACCESS) == 0 || strcmp(name, OS_XATTR_POSIX_ACL_DEFAULT) == 0;
}

namespace {

const char *const kPosixAcls[] = {OS_XATTR_POSIX_ACL_ACCESS, OS_XATTR_POSIX_ACL_DEFAULT};

// errno of a removal that found nothing to remove.
bool acl_absent(int e) { return e == ENODATA || e == EOPNOTSUPP; }

}  // namespace

// An ACL that is not there is only looked at: its removal would need the
// entry's owner (a directory another user holds fails with EPERM even
// without one).
int os_ldrop_posix_acls(const char *path) {
  for (const char *name : kPosixAcls) {
    if (lgetxattr(path, name, nullptr, 0) < 0 && acl_absent(errno)) continue;
    if (lremovexattr(path, name) != 0 && !acl_absent(errno)) return -1;
  }
  return 0;
}

int os_fdrop_posix_acls(int fd) {
  for (const char *name : kPosixAcls) {
    if (fgetxattr(fd, name, nullptr, 0) < 0 && acl_absent(errno)) continue;
    if (fremovexattr(fd, name) != 0 && !acl_absent(errno)) return -1;
  }
  return 0;
}

int os_fdrop_user_xattrs(int fd) {
  // The list may grow between the two calls: asked again with the new size.
  for (int tries = 0; tries < 4; tries++) {
    const ssize_t need = flistxattr(fd, nullptr, 0);
    if (need < 0) return acl_absent(errno) ? 0 : -1;
    if (need == 0) return 0;
    std::vector<char> names((size_t)need);
    const ssize_t n = flistxattr(fd, names.data(), names.size());
    if (n < 0 && errno == ERANGE) continue;
    if (n < 0) return -1;
    for (ssize_t at = 0; at < n;) {
      const char *name = names.data() + at;
      const size_t len = strnlen(name, (size_t)(n - at));
      if (strncmp(name, "user.", 5) == 0 && at + (ssize_t)len < n && fremovexattr(fd, name) != 0 &&
          errno != ENODATA)
        return -1;
      at += (ssize_t)len + 1;
    }
    return 0;
  }
  errno = ERANGE;
  return -1;
}
