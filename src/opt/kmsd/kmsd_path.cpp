// Confinement of wire paths to the session's root. The kernel resolves
// below the root's descriptor (openat2 with RESOLVE_BENEATH) where it can;
// older kernels get a walk that opens one component at a time and follows
// no link at all. String checks only turn away what no resolver needs to
// see (NUL bytes, "..", overlong texts).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "kmsd.h"
#include "libpal/basic/verr.h"

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#define KMSD_HAVE_OPENAT2 1
#endif

namespace {

// Components of a clean path, "" and "." dropped; false for "..".
bool split(const char *path, std::vector<std::string> *out) {
  const char *p = path;
  while (*p != '\0') {
    const char *slash = strchr(p, '/');
    const size_t n = slash != nullptr ? (size_t)(slash - p) : strlen(p);
    std::string c(p, n);
    if (c == "..") return false;
    if (!c.empty() && c != ".") out->push_back(std::move(c));
    p += n;
    if (*p == '/') p++;
  }
  return true;
}

int errno_status(int e) {
  if (e == ENOENT) return VERR_FILE_NOT_FOUND;
  const int code = os_verr_get(e);
  return code < 0 ? code : VERR_INVALID_PARAM;
}

std::atomic<bool> g_no_openat2{false};

// Tries of a confined lookup the kernel asked to make again.
constexpr int kOpenat2Tries = 128;

#ifdef KMSD_HAVE_OPENAT2
// -2 when the kernel lacks the call; else the descriptor or -1 with errno.
int try_openat2(int dir_fd, const std::string &rel, int flags) {
  if (g_no_openat2.load()) return -2;
  struct open_how how;
  memset(&how, 0, sizeof(how));
  how.flags = (uint64_t)(unsigned)(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // The kernel answers EAGAIN when any rename or mount anywhere on the
  // system may have disturbed a confined lookup: that is no answer about
  // this path, so the lookup is made again. A system renaming so often that
  // every try is disturbed gets the component walk, which needs no retry.
  long fd = -1;
  for (int tries = 0; tries < kOpenat2Tries; tries++) {
    fd = syscall(SYS_openat2, dir_fd, rel.c_str(), &how, sizeof(how));
    if (fd >= 0 || errno != EAGAIN) break;
  }
  if (fd < 0 && errno == EAGAIN) return -2;
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
    // EPERM: a seccomp filter that does not know the call.
    g_no_openat2.store(true);
    return -2;
  }
  return (int)fd;
}
#endif

// After a failed open of name below dir_fd: a link where the walk needed
// something to descend into or to open without following counts as a
// refusal, since following it could leave the tree.
int walk_failure(int dir_fd, const char *name, int e, bool *refused) {
  struct stat st;
  if ((e == ENOTDIR || e == ELOOP) && fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    *refused = true;
    return VERR_FILE_NOT_FOUND;
  }
  return errno_status(e);
}

// Walks the components below dir_fd without following any link.
int walk_open(int dir_fd, const std::vector<std::string> &comps, int flags, bool *refused) {
  int cur = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (cur < 0) return errno_status(errno);
  const size_t last = comps.empty() ? 0 : comps.size() - 1;
  for (size_t i = 0; i < comps.size(); i++) {
    const bool final = i == last;
    const int next = openat(cur, comps[i].c_str(),
                            final ? (flags | O_NOFOLLOW | O_CLOEXEC) : (O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next < 0) {
      const int rc = walk_failure(cur, comps[i].c_str(), errno, refused);
      close(cur);
      return rc;
    }
    close(cur);
    cur = next;
  }
  if (!comps.empty()) return cur;
  const int fd = openat(cur, ".", flags | O_CLOEXEC);
  const int e = errno;
  close(cur);
  return fd >= 0 ? fd : errno_status(e);
}

std::string join(const std::vector<std::string> &comps, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; i++) {
    if (i != 0) s += '/';
    s += comps[i];
  }
  return s.empty() ? "." : s;
}

int open_comps(int root_fd, const std::vector<std::string> &comps, size_t n, int flags, bool *refused) {
#ifdef KMSD_HAVE_OPENAT2
  const int fd = try_openat2(root_fd, join(comps, n), flags);
  if (fd >= 0) return fd;
  if (fd == -1) {
    if (errno == EXDEV) {  // the resolution would have left the root
      *refused = true;
      return VERR_FILE_NOT_FOUND;
    }
    return errno_status(errno);
  }
#endif
  return walk_open(root_fd, std::vector<std::string>(comps.begin(), comps.begin() + (long)n), flags, refused);
}

// Whether the directory fd names carries an access ACL: its group
// permission bits then show the ACL's mask, which may grant named users and
// groups what the mode does not say. An ACL that cannot be read counts as
// one.
bool has_access_acl(int fd) {
  char proc[40];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  if (getxattr(proc, "system.posix_acl_access", nullptr, 0) >= 0) return true;
  return errno != ENODATA && errno != ENOTSUP;
}

// "." for the export root, else the components up to n joined.
std::string shown(const std::vector<std::string> &comps, size_t n) { return n == 0 ? "." : join(comps, n); }

}  // namespace

int kmsd_path_open_user_root(int root_fd, const std::string &path, std::vector<KmsdRootStep> *steps,
                             std::string *why) {
  steps->clear();
  std::vector<std::string> comps;
  if (!split(path.c_str(), &comps)) {
    *why = "it leaves the export root";
    return VERR_ACCESS_DENIED;
  }
  int cur = fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
  if (cur < 0) {
    *why = strerror(errno);
    return errno_status(errno);
  }
  for (size_t i = 0; i < comps.size(); i++) {
    struct stat st;
    if (fstat(cur, &st) != 0) {
      const int e = errno;
      close(cur);
      *why = shown(comps, i) + ": " + strerror(e);
      return errno_status(e);
    }
    steps->push_back(KmsdRootStep{shown(comps, i), st.st_uid, st.st_gid, st.st_mode, has_access_acl(cur)});
    const int next = openat(cur, comps[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      const int e = errno;
      const bool link = fstatat(cur, comps[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      close(cur);
      *why = shown(comps, i + 1) + (link ? " is a symbolic link" : std::string(": ") + strerror(e));
      return link ? VERR_ACCESS_DENIED : errno_status(e);
    }
    close(cur);
    cur = next;
  }
  return cur;
}

void kmsd_path_force_walk(bool on) { g_no_openat2.store(on); }

int kmsd_path_is_clean(const char *path, int len) {
  if (path == nullptr || len < 0 || len >= KMSD_PATH_MAX) return 0;
  if (memchr(path, '\0', (size_t)len) != nullptr) return 0;
  std::vector<std::string> comps;
  return split(std::string(path, (size_t)len).c_str(), &comps) ? 1 : 0;
}

int kmsd_path_open(int root_fd, const char *path, int flags, bool *refused) {
  *refused = false;
  std::vector<std::string> comps;
  if (path == nullptr || strlen(path) >= KMSD_PATH_MAX || !split(path, &comps)) {
    *refused = true;
    return VERR_FILE_NOT_FOUND;
  }
  return open_comps(root_fd, comps, comps.size(), flags, refused);
}

int kmsd_path_open_parent(int root_fd, const char *path, char *name, int cap, bool *refused) {
  *refused = false;
  name[0] = '\0';
  std::vector<std::string> comps;
  if (path == nullptr || strlen(path) >= KMSD_PATH_MAX || !split(path, &comps)) {
    *refused = true;
    return VERR_FILE_NOT_FOUND;
  }
  if (comps.empty()) {
    const int fd = fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
    return fd >= 0 ? fd : errno_status(errno);
  }
  if (comps.back().size() >= (size_t)cap) return VERR_INVALID_PARAM;
  memcpy(name, comps.back().c_str(), comps.back().size() + 1);
  return open_comps(root_fd, comps, comps.size() - 1, O_PATH | O_DIRECTORY, refused);
}
