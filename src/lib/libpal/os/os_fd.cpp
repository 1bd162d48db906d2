#include "libpal/os/os_fd.h"

#include <errno.h>

#include <atomic>

#include "libpal/memory/mem_slot.h"
#include "libpal/os/os_fs.h"
#include "libpal/os/os_misc.h"
#include "libpal/pal_log.h"
#include "libpal/string/str_safe.h"

namespace {

// Slot index = descriptor; each slot holds an os_file_t *. The table exists
// between pl_std_init and pl_std_exit; g_ready says so without touching the
// table's fields, which the slot calls change under the table's lock.
mem_slot_table_t g_fds;
std::atomic<bool> g_ready{false};

// The handles opened at start-up for stdin, stdout and stderr, and their
// driver values as opened. Invariant: a saved handle is closed only by
// pl_std_exit, wherever the table holds it, so these never dangle.
os_file_t *g_std[3];
uintptr_t g_std_value[3];

std::atomic<pl_std_redirect_proc_t> g_redirect{NULL};

bool table_ready() { return g_ready.load(std::memory_order_acquire); }

bool is_saved_std(const os_file_t *f) { return f != NULL && (f == g_std[0] || f == g_std[1] || f == g_std[2]); }

os_file_t *fd_file(int fd) {
  os_file_t *f = fd < 0 ? NULL : static_cast<os_file_t *>(mem_slot_get(&g_fds, (uint32_t)fd));
  if (f == NULL) errno = EBADF;
  return f;
}

void redirect_std(int fd, os_file_t *f) {
  if (fd < 0 || fd > 2) return;
  const pl_std_redirect_proc_t proc = g_redirect.load(std::memory_order_acquire);
  if (proc != NULL) proc(fd, f);
}

// Closes a handle the table let go of; a saved standard handle stays open.
// 0, or -1 when the close failed.
int release(os_file_t *f) {
  if (f == NULL || is_saved_std(f)) return 0;
  return os_file_close(f) == 1 ? 0 : -1;
}

int neg_to_minus1(int r) { return r < 0 ? -1 : r; }

}  // namespace

pl_std_redirect_proc_t pl_set_std_redirect_proc(pl_std_redirect_proc_t proc) {
  return g_redirect.exchange(proc, std::memory_order_acq_rel);
}

// ---- Descriptors -----------------------------------------------------------------

int pl_open(const char *path, int flags, int mode) {
  if (!table_ready()) {
    errno = EBADF;
    return -1;
  }
  os_file_t *f = os_file_open_posix(path, flags, mode);
  if (f == NULL) return -1;
  int fd = -1;
  if (mem_slot_add_index(&g_fds, f, &fd) != 0) {
    os_file_close(f);
    errno = EMFILE;
    return -1;
  }
  redirect_std(fd, f);
  return fd;
}

int pl_close(int fd) {
  void *p = NULL;
  if (fd < 0 || mem_slot_del_at_get(&g_fds, (uint32_t)fd, &p) != 0) {
    errno = EBADF;
    return -1;
  }
  return release(static_cast<os_file_t *>(p));
}

int pl_read(int fd, void *buf, uint32_t len) {
  os_file_t *f = fd_file(fd);
  return f == NULL ? -1 : neg_to_minus1(os_file_read(f, buf, len));
}

int pl_write(int fd, const void *buf, uint32_t len) {
  os_file_t *f = fd_file(fd);
  return f == NULL ? -1 : neg_to_minus1(os_file_write(f, buf, len));
}

int pl_pread(int fd, void *buf, uint32_t len, int64_t offset) {
  os_file_t *f = fd_file(fd);
  return f == NULL ? -1 : neg_to_minus1(os_file_pread(f, buf, len, offset));
}

int pl_pwrite(int fd, const void *buf, uint32_t len, int64_t offset) {
  os_file_t *f = fd_file(fd);
  return f == NULL ? -1 : neg_to_minus1(os_file_pwrit(f, buf, len, offset));
}

int64_t pl_lseek(int fd, int64_t offset, int whence) {
  os_file_t *f = fd_file(fd);
  if (f == NULL) return -1;
  const int64_t r = os_file_seek(f, offset, whence);
  return r < 0 ? -1 : r;
}

int pl_dup2(int oldfd, int newfd) {
  os_file_t *from = fd_file(oldfd);
  os_file_t *was = fd_file(newfd);
  if (from == NULL || was == NULL) return -1;
  // Moving a handle onto its own slot would empty the slot and then close
  // the handle it had just received.
  if (oldfd == newfd) return newfd;
  if (mem_slot_set(&g_fds, (uint32_t)newfd, from) != 0) {
    errno = EBADF;
    return -1;
  }
  redirect_std(newfd, from);
  mem_slot_del_at(&g_fds, (uint32_t)oldfd);
  release(was);
  return newfd;
}

// ---- Path calls --------------------------------------------------------------------

int pl_access(const char *path, int mode) { return neg_to_minus1(os_access(path, mode)); }
int pl_mkdir(const char *path, int mode) { return neg_to_minus1(os_mkdir2(path, (uint32_t)mode, -1, -1)); }
int pl_unlink(const char *path) { return neg_to_minus1(os_unlink(path)); }
int pl_remove(const char *path) { return neg_to_minus1(os_remove(path)); }
int pl_rmdir(const char *path) { return neg_to_minus1(os_rmdir(path)); }
int pl_rename(const char *oldpath, const char *newpath) { return neg_to_minus1(os_rename(oldpath, newpath)); }
int pl_link(const char *oldpath, const char *newpath) { return neg_to_minus1(os_link(oldpath, newpath)); }
int pl_symlink(const char *target, const char *linkpath) { return neg_to_minus1(os_symlink(target, linkpath)); }

int pl_stat(const char *, struct stat *) {
  PAL_LOG(LOG2_ERR, "no imp!\n");
  return -1;
}

int pl_lstat(const char *, struct stat *) {
  PAL_LOG(LOG2_ERR, "no imp!\n");
  return -1;
}

char *pl_fullpath(const char *path, char *buf, uint32_t size) {
  str_safecopy(buf, size, path);
  return buf;
}

// ---- Standard descriptors ------------------------------------------------------------

int pl_is_std_handle(int fd, os_file_t *f) { return fd >= 0 && fd <= 2 && f != NULL && g_std[fd] == f ? 1 : 0; }

os_file_t *pl_get_std_handle(int which) { return which >= 0 && which <= 2 ? g_std[which] : NULL; }

int pl_std_init(void) {
  if (table_ready()) return 0;
  g_fds = mem_slot_table_t{};
  g_fds.locked = 1;
  if (mem_slot_init(&g_fds) != 0) {
    PAL_LOG(LOG2_ERR, "error: no descriptor table\n");
    return 0;
  }
  g_ready.store(true, std::memory_order_release);
  static const struct {
    const char *name;
    os_pf_flags_t flags;
  } k_std[3] = {{"/dev/stdin", OS_PF_RO}, {"/dev/stdout", OS_PF_WO}, {"/dev/stderr", OS_PF_WO}};
  // A standard handle that failed to open leaves the later ones out of the
  // table, so that none of them takes another stream's number.
  bool in_order = true;
  for (int i = 0; i < 3; i++) {
    os_file_t *f = os_file_open(k_std[i].name, k_std[i].flags);
    g_std[i] = f;
    g_std_value[i] = os_file_get_handle(f);
    if (f == NULL) {
      PAL_LOG(LOG2_ERR | LOG2_ERRNO, "open [%s] error: ", k_std[i].name);
      in_order = false;
    } else if (in_order && mem_slot_add(&g_fds, f) != 0) {
      in_order = false;
    }
  }
  return 0;
}

int pl_std_exit(void) {
  if (g_ready.exchange(false, std::memory_order_acq_rel)) {
    for (uint32_t i = 0; i < g_fds.used; i++) {
      void *p = NULL;
      mem_slot_del_at_get(&g_fds, i, &p);
      release(static_cast<os_file_t *>(p));
    }
  }
  for (int i = 0; i < 3; i++) {
    if (g_std[i] != NULL) os_file_close(g_std[i]);
    g_std[i] = NULL;
    g_std_value[i] = 0;
  }
  mem_slot_exit(&g_fds);
  g_fds.locked = 0;
  return 0;
}

int pl_std_restore(void) {
  os_file_set_std_fd_proc(g_std[0], g_std_value[0], os_stdin_file_read, NULL);
  os_file_set_std_fd_proc(g_std[1], g_std_value[1], NULL, os_stdout_file_writ);
  return os_file_set_std_fd_proc(g_std[2], g_std_value[2], NULL, os_stderr_file_writ);
}
