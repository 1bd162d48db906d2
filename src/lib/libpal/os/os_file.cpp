// The file handle: opening names through the driver registry, the generic
// calls, the sparse writer and the control-code wrappers.
#include "libpal/os/os_file.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "libpal/basic/verr.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/memory/mem_diff.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_blkdev.h"
#include "libpal/os/os_file_xattr_dev.h"
#include "libpal/os/posix/os_file_local.h"
#include "libpal/pal_log.h"
#include "libpal/string/path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_zz.h"

namespace {

// Sparse writes test the buffer for zeros in pieces of the file system's
// block, aligned to the file's offsets: a zero run that ends a file's data
// inside a larger piece takes no blocks either, as in the source it came
// from. Runs of pieces alike go in one call.
constexpr uint32_t kSparsePiece = 4096;

// Bytes of the piece that holds file offset at, from at to its end or to
// the end of the range (left bytes).
uint32_t sparse_piece(int64_t at, uint32_t left) {
  const uint32_t to_end = kSparsePiece - (at > 0 ? (uint32_t)(at % kSparsePiece) : 0u);
  return left < to_end ? left : to_end;
}
// The most one transfer moves on Linux; keeps every byte count within int.
constexpr uint32_t kIoMax = 0x7ffff000u;

// Searched in this order after the registered resolvers.
const os_file_ops_t *const k_devs[] = {
    &g_os_local_file_ops, &g_os_stdin_file_ops, &g_os_stdout_file_ops, &g_os_stderr_file_ops,
    &g_os_null_file_ops,  &g_os_zero_file_ops,  &g_os_random_file_ops, NULL,
};

// Filled only; the search stops at the first empty slot.
std::atomic<const os_file_dev_resolver_t *> g_resolvers[OS_FILE_DEV_RESOLVER_MAX];

// The extended-attribute driver is reached only through double-NUL names,
// never through the device list.
const os_file_ops_t *xattr_ops() { return &g_os_xattr_file_ops; }

os_file_t *file_alloc() { return static_cast<os_file_t *>(os_malloc0(sizeof(os_file_t))); }

// Takes the driver value into f with an owned copy of the name (name_len
// bytes, its NUL included); when the copy fails the driver is closed again
// and f freed.
os_file_t *file_attach(os_file_t *f, const os_file_ops_t *ops, uintptr_t h, const char *name, uint32_t name_len) {
  f->ops = ops;
  f->handle = h;
  f->name = static_cast<char *>(os_memdup(name, name_len));
  if (f->name == NULL) {
    if (ops->exit != NULL) ops->exit(h);
    os_free(f);
    errno = ENOMEM;
    return NULL;
  }
  return f;
}

// Opens a plain name, always normalised, through open(ops, prepared name).
template <typename Open>
os_file_t *open_plain(const char *name, Open open) {
  char prepared[OS_FILE_NAME_SIZE];
  if (os_file_fmt_name(name, 0, prepared) == NULL) return NULL;
  const os_file_ops_t *ops = os_file_dev_find(prepared);
  os_file_t *f = file_alloc();
  if (f == NULL) return NULL;
  const uintptr_t h = open(ops, prepared);
  if (h == 0) {
    os_free(f);
    return NULL;
  }
  return file_attach(f, ops, h, prepared, (uint32_t)strlen(prepared) + 1);
}

}  // namespace

// ---- Names ---------------------------------------------------------------------

char *os_path_strip_prefix(const char *path, char *out, uint32_t size) {
  // A backslash is a name byte on this system: only "/" makes the prefix,
  // and the rest is copied as it is, so that a directory entry such as
  // "..\x" never turns into a path of two components.
  size_t skip = 0;
  if (strncmp(path, "file://", 7) == 0) {
    skip = 7;
    if (strncmp(path + 7, "/?/", 3) == 0) skip = 10;
  }
  if (size == 0) return out;
  // Copying forward is safe when out is path itself: only a prefix is dropped.
  const char *s = path + skip;
  uint32_t i = 0;
  for (; i + 1 < size && s[i] != '\0'; ++i) out[i] = s[i];
  out[i] = '\0';
  return out;
}

char *os_file_fmt_name(const char *name, int verbatim, char *out) {
  if (strcmp(name, "\\\\.\\PhysicalMemory") == 0) {
    memcpy(out, "/dev/pmem", sizeof("/dev/pmem"));
    return out;
  }
  if (str_safecopy(out, OS_FILE_NAME_SIZE, name) != 0) {
    errno = ENAMETOOLONG;
    return NULL;
  }
  if (!verbatim) path_normalize(out);
  return os_path_strip_prefix(out, out, OS_FILE_NAME_SIZE);
}

int os_pathzz_type(const char *name) {
  char *parts[3];
  const int n = str_split_zz(name, parts, 3, NULL);
  if (n <= 0) return -1;
  if (n == 1) return 0;
  if (strcmp(parts[1], "S") == 0) return 1;
  if (strcmp(parts[1], "A") == 0) return 2;
  if (strcmp(parts[1], "X") == 0) return 3;
  return -1;
}

// ---- Registry --------------------------------------------------------------------

int os_file_dev_register(const os_file_dev_resolver_t *resolver) {
  for (auto &slot : g_resolvers) {
    const os_file_dev_resolver_t *empty = NULL;
    if (slot.compare_exchange_strong(empty, resolver)) return 0;
  }
  return -1;
}

const os_file_ops_t *os_file_dev_find(const char *name) {
  for (auto &slot : g_resolvers) {
    const os_file_dev_resolver_t *r = slot.load(std::memory_order_acquire);
    if (r == NULL) break;
    const os_file_ops_t *ops = r->find(name);
    if (ops != NULL) return ops;
  }
  if (strncasecmp(name, "/dev/", 5) == 0 || strncasecmp(name, "\\dev\\", 5) == 0) {
    for (const os_file_ops_t *const *d = k_devs; *d != NULL; ++d) {
      if (strcmp(name + 5, (*d)->name) == 0) return *d;
    }
  }
  return &g_os_local_file_ops;
}

int os_file_set_std_fd_proc(os_file_t *f, uintptr_t handle, os_file_read_proc_t read_proc,
                            os_file_writ_proc_t writ_proc) {
  // The tables are found by identity: only the three built-in standard
  // tables may be changed, whatever another driver calls itself.
  os_file_ops_t *table = NULL;
  if (f != NULL) {
    if (f->ops == &g_os_stdin_file_ops) table = &g_os_stdin_file_ops;
    if (f->ops == &g_os_stdout_file_ops) table = &g_os_stdout_file_ops;
    if (f->ops == &g_os_stderr_file_ops) table = &g_os_stderr_file_ops;
  }
  if (table == NULL) {
    PAL_LOG(LOG2_ERR, "error: only support stdin|stdout|stderr");
    return 0;
  }
  f->handle = handle;
  if (read_proc != NULL) table->read = read_proc;
  if (writ_proc != NULL) table->writ = writ_proc;
  return 1;
}

// ---- Opening and closing -----------------------------------------------------------

os_file_t *os_file_open(const char *name, os_pf_flags_t flags) {
  PL_CHK_ASSERT_TXT(name != NULL, "name", NULL);
  os_file_t *f = file_alloc();
  if (f == NULL) return NULL;
  const char *plain = name;
  if (flags & OS_PF_NAME_ZZ_END) {
    char *parts[3];
    uint32_t zz_size = 0;
    const int n = str_split_zz(name, parts, 3, &zz_size);
    if (n <= 0) {
      os_free(f);
      os_verr_set(VERR_INVALID_PARAM);
      return NULL;
    }
    if (n > 1) {
      if (strcmp(parts[1], "X") != 0) {
        os_free(f);
        os_verr_set(VERR_NOT_SUPPORTED);
        return NULL;
      }
      const os_file_ops_t *ops = xattr_ops();
      if (ops == NULL || ops->init_stream == NULL) {
        PAL_LOG(LOG2_ERR, "open [%s] error: no extended-attribute device\n", parts[0]);
        os_free(f);
        os_verr_set(VERR_NOT_SUPPORTED);
        return NULL;
      }
      const uintptr_t h = ops->init_stream(parts[0], parts[1], n > 2 ? parts[2] : "", flags);
      if (h == 0) {
        os_free(f);
        return NULL;
      }
      if (file_attach(f, ops, h, name, zz_size) == NULL) return NULL;
    } else {
      plain = parts[0];
    }
  }
  if (f->ops == NULL) {
    char prepared[OS_FILE_NAME_SIZE];
    if (os_file_fmt_name(plain, (flags & OS_PF_NAME_NO_FMT) != 0, prepared) == NULL) {
      os_free(f);
      return NULL;
    }
    const os_file_ops_t *ops = os_file_dev_find(prepared);
    if (ops->init == NULL) {
      os_free(f);
      os_verr_set(VERR_NOT_SUPPORTED);
      return NULL;
    }
    const uintptr_t h = ops->init(prepared, flags);
    if (h == 0) {
      os_free(f);
      return NULL;
    }
    if (file_attach(f, ops, h, prepared, (uint32_t)strlen(prepared) + 1) == NULL) return NULL;
  }
  return os_local_file_sparse_setup(f, flags);
}

os_file_t *os_local_file_sparse_setup(os_file_t *f, os_pf_flags_t flags) {
  if ((flags & OS_PF_SPARSE_W) && (flags & (OS_PF_WO | OS_PF_RW)) && os_file_is_sparse(f)) {
    const int64_t size = os_file_size(f);
    if (size < 0) {
      const int saved = errno;
      os_file_close(f);
      errno = saved;
      return NULL;
    }
    f->size = size;
    f->sparse = 1;
    f->punch = (flags & OS_PF_TRUNC) == 0;
  }
  return f;
}

os_file_t *os_file_open_disp(const char *name, uint32_t access, uint32_t share, uint32_t disposition) {
  PL_CHK_ASSERT_TXT(name != NULL, "name", NULL);
  return open_plain(name, [&](const os_file_ops_t *ops, const char *path) -> uintptr_t {
    if (ops->init_disp != NULL) return ops->init_disp(path, access, share, disposition);
    if (ops->init != NULL) return ops->init(path, os_access_disp_2_pf(access, disposition));
    os_verr_set(VERR_NOT_SUPPORTED);
    return 0;
  });
}

os_file_t *os_file_open_posix(const char *name, int pl_flags, int mode) {
  PL_CHK_ASSERT_TXT(name != NULL, "name", NULL);
  return open_plain(name, [&](const os_file_ops_t *ops, const char *path) -> uintptr_t {
    if (ops->open_raw != NULL) return ops->open_raw(path, pl_oflag_2_os(pl_flags), mode);
    if (ops->init != NULL) return ops->init(path, pl_oflag_2_pf(pl_flags));
    os_verr_set(VERR_NOT_SUPPORTED);
    return 0;
  });
}

int os_file_finish(os_file_t *ctx) {
  PL_CHK_ASSERT_TXT(ctx, "ctx", 0);
  if (!ctx->sparse) return 1;
  // Once: the close has nothing of it left to do.
  ctx->sparse = 0;
  // A file ending in a skipped zero run is still short of its high-water
  // size. Extend only: bytes appended by plain writes are not tracked.
  // A failure here loses data just as a failed close does.
  bool failed = false;
  int e = 0;
  const int64_t now = os_file_size(ctx);
  if ((now < 0 || now < ctx->size) && !os_file_ftruncate(ctx, ctx->size)) {
    failed = true;
    e = errno;
  }
  if (!os_file_fsync(ctx) && !failed) {
    failed = true;
    e = errno;
  }
  if (!failed) return 1;
  errno = e;
  return 0;
}

int os_file_close(os_file_t *ctx) {
  PL_CHK_ASSERT_TXT(ctx && ctx->ops->exit, "ctx->ops->exit", 0);
  const bool tail_failed = os_file_finish(ctx) == 0;
  const int tail_errno = errno;
  int result = ctx->ops->exit(ctx->handle);
  if (result != 0 && tail_failed) {
    errno = tail_errno;
    result = 0;
  }
  if (ctx->delete_on_close) {
    const int saved = errno;
    remove(ctx->name);
    errno = saved;
  }
  if (result == 0) PAL_LOG(LOG2_ERR | LOG2_ERRNO, "close [%s] error: ", ctx->name);
  os_free(ctx->name);
  os_free(ctx);
  return result;
}

// ---- Generic calls ---------------------------------------------------------------

int os_file_read(os_file_t *ctx, void *buf, uint32_t len) {
  PL_CHK_ASSERT_TXT(ctx && ctx->ops->read, "ctx->ops->read", -1);
  return ctx->ops->read(ctx->handle, buf, len);
}

int os_file_write(os_file_t *ctx, const void *buf, uint32_t len) {
  PL_CHK_ASSERT_TXT(ctx && ctx->ops->writ, "ctx->ops->writ", -1);
  return ctx->ops->writ(ctx->handle, buf, len);
}

int os_file_pread(os_file_t *ctx, void *buf, uint32_t len, int64_t offset) {
  PL_CHK_ASSERT_TXT(ctx && ctx->ops->pread, "ctx->ops->pread", -1);
  return ctx->ops->pread(ctx->handle, buf, len, offset);
}

int os_file_pwrit(os_file_t *ctx, const void *buf, uint32_t len, int64_t offset) {
  PL_CHK_ASSERT_TXT(ctx && ctx->ops->pwrit, "ctx->ops->pwrit", -1);
  if (offset == -1 || !ctx->sparse) return ctx->ops->pwrit(ctx->handle, buf, len, offset);
  const int n = os_file_pwrit_sparse(ctx, ctx->punch, ctx->ops->pwrit, ctx->handle, buf, len, offset);
  if (n < 0) return -1;
  if (offset + n > ctx->size) ctx->size = offset + n;
  return n;
}

int os_file_readv(os_file_t *ctx, const struct iovec *iov, int count) {
  PL_CHK_ASSERT_TXT(ctx && ctx->ops->readv, "ctx->ops->readv", -1);
  return ctx->ops->readv(ctx->handle, iov, count);
}

int os_file_writv(os_file_t *ctx, const struct iovec *iov, int count) {
  PL_CHK_ASSERT_TXT(ctx && ctx->ops->writv, "ctx->ops->writv", -1);
  return ctx->ops->writv(ctx->handle, iov, count);
}

int os_file_preadv(os_file_t *ctx, const struct iovec *iov, int count, int64_t offset) {
  PL_CHK_ASSERT_TXT(ctx && ctx->ops->preadv, "ctx->ops->preadv", -1);
  return ctx->ops->preadv(ctx->handle, iov, count, offset);
}

int os_file_pwritv(os_file_t *ctx, const struct iovec *iov, int count, int64_t offset) {
  PL_CHK_ASSERT_TXT(ctx && ctx->ops->pwritv, "ctx->ops->pwritv", -1);
  return ctx->ops->pwritv(ctx->handle, iov, count, offset);
}

int os_file_fsync(os_file_t *ctx) {
  PL_CHK_ASSERT_TXT(ctx && ctx->ops->sync, "ctx->ops->sync", 0);
  return ctx->ops->sync(ctx->handle);
}

int os_file_ftruncate(os_file_t *ctx, int64_t size) {
  PL_CHK_ASSERT_TXT(ctx && ctx->ops->truncate, "ctx->ops->truncate", 0);
  const int r = ctx->ops->truncate(ctx->handle, size);
  // The high-water size follows an explicit truncation, so that closing does
  // not grow again a file the caller has just cut back.
  if (r && ctx->sparse) ctx->size = size;
  return r;
}

int64_t os_file_seek(os_file_t *ctx, int64_t offset, int whence) {
  PL_CHK_ASSERT_TXT(ctx && ctx->ops->seek, "ctx->ops->seek", -1);
  return ctx->ops->seek(ctx->handle, offset, whence);
}

int64_t os_file_offset(os_file_t *ctx) {
  PL_CHK_ASSERT_TXT(ctx && ctx->ops->offset, "ctx->ops->offset", -1);
  return ctx->ops->offset(ctx->handle);
}

int64_t os_file_size(os_file_t *ctx) {
  PL_CHK_ASSERT_TXT(ctx && ctx->ops->size, "ctx->ops->size", -1);
  return ctx->ops->size(ctx->handle);
}

int os_file_ioctl(os_file_t *ctx, int code, void *data, int len) {
  if (ctx == NULL) return 0;
  PL_CHK_ASSERT_TXT(ctx->ops->ioctl, "ctx->ops->ioctl", 0);
  os_file_info_t *info = code == OS_FILE_GET_INFO ? static_cast<os_file_info_t *>(data) : NULL;
  if (info != NULL) info->model[0] = '\0';
  const int r = ctx->ops->ioctl(ctx->handle, code, data, len);
  if (info != NULL) {
    // The lookup's failed probes must not replace the driver's errno.
    const int saved = errno;
    os_dev_get_model(os_file_model_fd(ctx), info->model, OS_FILE_MODEL_SIZE, ctx->name);
    errno = saved;
  }
  return r;
}

// ---- Sparse writer -----------------------------------------------------------------

int os_file_pwrit_sparse(os_file_t *f, int punch, os_file_pwrit_proc_t pwrit, uintptr_t handle,
                         const void *buf, uint32_t len, int64_t offset) {
  PL_CHK_ASSERT_TXT(buf != NULL || len == 0, "buf", -1);
  if (len > kIoMax) len = kIoMax;
  const uint8_t *p = static_cast<const uint8_t *>(buf);
  uint32_t total = 0;
  uint32_t run = 0;  // start of the pending run
  bool run_zero = false;
  // Writes, punches or skips [run, end). 1 goes on, 0 stops after a short
  // write, -1 stops after a failure.
  auto flush = [&](uint32_t end) -> int {
    const uint32_t n = end - run;
    if (n == 0) return 1;
    if (run_zero) {
      errno = 0;
      if (!punch || os_file_punch_hole(f, 0, offset + run, n)) {
        total += n;
        return 1;
      }
      // A file system that cannot punch still gets the zeros, written: the
      // old data there must not survive.
      if (errno != EOPNOTSUPP && errno != ENOSYS) return -1;
    }
    const int w = pwrit(handle, p + run, n, offset + run);
    if (w < 0) return -1;
    total += (uint32_t)w;
    // Bytes after a short write were not written: the total must describe a
    // contiguous prefix of the buffer.
    return (uint32_t)w < n ? 0 : 1;
  };
  for (uint32_t pos = 0; pos < len;) {
    const uint32_t n = sparse_piece(offset + pos, len - pos);
    const bool zero = mem_is_all(p + pos, 0, n) != 0;
    if (pos != 0 && zero != run_zero) {
      const int go = flush(pos);
      if (go <= 0) return go < 0 ? -1 : (int)total;
      run = pos;
    }
    run_zero = zero;
    pos += n;
  }
  if (flush(len) < 0) return -1;
  return (int)total;
}

int os_fd_pwrite_sparse(int fd, int punch, const void *buf, uint32_t len, int64_t offset) {
  if (fd < 0 || offset < 0 || offset > INT64_MAX - (int64_t)len) {
    errno = fd < 0 ? EBADF : EINVAL;
    return -1;
  }
  // The local driver's handle on the caller's descriptor, for the punches:
  // borrowed, never closed here.
  os_file_t f;
  memset(&f, 0, sizeof f);
  f.handle = (uintptr_t)fd + 1;
  f.ops = &g_os_local_file_ops;
  f.name = const_cast<char *>("");
  const int n = os_file_pwrit_sparse(&f, punch, g_os_local_file_ops.pwrit, f.handle, buf, len, offset);
  if (n <= 0) return n;
  // A zero run at the end was not written: the file must still end where
  // pwrite would have left it. Only a covered range whose last piece is
  // zeros can end in one (a short write stops after data), so a range
  // ending in data costs no stat.
  const int64_t end = offset + n;
  const uint32_t tail = (uint32_t)(end % kSparsePiece) != 0 ? (uint32_t)(end % kSparsePiece) : kSparsePiece;
  const uint32_t last = (uint32_t)n > tail ? (uint32_t)n - tail : 0;
  if (mem_is_all(static_cast<const uint8_t *>(buf) + last, 0, (uint32_t)n - last) == 0) return n;
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  if ((int64_t)st.st_size < offset + n && ftruncate(fd, (off_t)(offset + n)) != 0) return -1;
  return n;
}

// ---- Control-code wrappers -----------------------------------------------------------

int os_file_get_stat(os_file_t *f, struct os_stat_s *out) { return os_file_ioctl(f, OS_FILE_GET_STAT, out, 128); }

int os_file_set_times(os_file_t *f, const struct os_file_times_s *t) {
  return os_file_ioctl(f, OS_FILE_SET_TIMES, const_cast<struct os_file_times_s *>(t), 48);
}

int os_file_set_times_exact(os_file_t *f, const struct os_file_times_s *t) {
  return os_file_ioctl(f, OS_FILE_SET_TIMES_EXACT, const_cast<struct os_file_times_s *>(t), 48);
}

int os_file_lock(os_file_t *f, uint32_t op, int64_t offset, int64_t length) {
  os_file_range_lock_t r = {op, offset, length};
  return os_file_ioctl(f, OS_FILE_LOCK, &r, (int)sizeof(r));
}

int os_file_ioctl10(os_file_t *f, uint32_t value, uint8_t flag) {
  os_file_ioctl10_t r = {value, flag};
  return os_file_ioctl(f, OS_FILE_IOCTL10, &r, (int)sizeof(r));
}

int os_file_ioctl11(os_file_t *f, void *p) { return os_file_ioctl(f, OS_FILE_IOCTL11, p, 0); }

int os_file_chmod(os_file_t *f, uint32_t mode) {
  return os_file_ioctl(f, OS_FILE_CHMOD, reinterpret_cast<void *>((uintptr_t)mode), 0);
}

int os_file_chown(os_file_t *f, uint32_t uid, uint32_t gid) {
  os_file_chown_t r = {uid, gid};
  return os_file_ioctl(f, OS_FILE_CHOWN, &r, (int)sizeof(r));
}

int os_file_get_sparse_ranges(os_file_t *f, void *p) { return os_file_ioctl(f, OS_FILE_GET_SPARSE_RANGES, p, 0); }

int os_file_is_sparse(os_file_t *f) { return os_file_ioctl(f, OS_FILE_IS_SPARSE, NULL, 0); }

int os_file_punch_hole(os_file_t *f, uint32_t mode, int64_t offset, int64_t length) {
  os_file_punch_hole_t r = {mode, offset, length};
  return os_file_ioctl(f, OS_FILE_PUNCH_HOLE, &r, 0);
}

int os_file_read_write_timeout(os_file_t *f, int is_read, int ms) {
  if (ms < 1000) {
    PAL_LOG(LOG2_WARN, "timeout=%ds fix=%ds error: too short\n", ms / 1000, 1);
    ms = 1000;
  } else if (ms > 600000) {
    PAL_LOG(LOG2_WARN, "timeout=%ds fix=%ds error: too long\n", ms / 1000, 600);
    ms = 600000;
  }
  uint32_t v = (uint32_t)ms;
  return os_file_ioctl(f, is_read ? OS_FILE_SET_READ_TIMEOUT : OS_FILE_SET_WRITE_TIMEOUT, &v, 4);
}

int os_file_set_read_timeout(os_file_t *f, int ms) { return os_file_read_write_timeout(f, 1, ms); }

int os_file_set_write_timeout(os_file_t *f, int ms) { return os_file_read_write_timeout(f, 0, ms); }

// ---- Accessors and small calls -------------------------------------------------------

int os_file_get_fd(os_file_t *f) { return (int)(f->handle - 1); }

uintptr_t os_file_get_handle(os_file_t *f) { return f != NULL ? f->handle : 0; }

const char *os_file_get_name(os_file_t *f) { return f->name; }

int os_file_set_delete(os_file_t *f, int on) {
  f->delete_on_close = (uint8_t)(on != 0);
  return 1;
}

int os_file_get_info(const char *name, os_file_info_t *out) {
  os_file_t *f = os_file_open(name, OS_PF_RO);
  if (f == NULL) return 0;
  const int r = os_file_ioctl(f, OS_FILE_GET_INFO, out, (int)sizeof(*out));
  os_file_close(f);
  return r;
}

int os_file_model_fd(const os_file_t *f) {
  // Handing any other driver's value to the block-device lookups would aim
  // their ioctls at an unrelated descriptor.
  return f != NULL && f->ops == &g_os_local_file_ops ? (int)(f->handle - 1) : -1;
}

int os_file_last_verr(void) { return os_verr_get(errno); }

int os_file_last_vperror(vperror_t *e) {
  const int saved = errno;
  const int code = os_verr_get(saved);
  errno = saved;
  vperror_set(e, __FILE__, __LINE__, "os_file_last_vperror", code, "%s", os_last_errno_str());
  return 0;
}

int os_error_type(int family, int code) {
  if (code == 0) return OS_FILE_ERR_NONE;
  if (family == OS_ERROR_FAMILY_WIN) {
    if (code == 23 || code == 1117) return OS_FILE_ERR_IO;
    if (code == 2 || code == 55) return OS_FILE_ERR_GONE;
    return OS_FILE_ERR_OTHER;
  }
  if (code == EIO) return OS_FILE_ERR_IO;
  if (code == ENXIO) return OS_FILE_ERR_GONE;
  return OS_FILE_ERR_OTHER;
}
