#include "libpal/os/os_file_xattr_dev.h"

#include <errno.h>
#include <limits.h>
#include <string.h>

#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_file_xattr.h"

namespace {

// The most one transfer moves on Linux; keeps every byte count within int.
constexpr uint32_t kIoMax = 0x7ffff000u;

os_xattr_file_t *rec(uintptr_t h) { return reinterpret_cast<os_xattr_file_t *>(h); }

void free_rec(os_xattr_file_t *x) {
  os_free(x->path);
  os_free(x->name);
  os_free(x->data);
  os_free(x);
}

// Reads the whole value into x. False with errno set when it cannot be read.
bool read_value(os_xattr_file_t *x, const char *path, const char *name) {
  const int n = os_lgetxattr(path, name, NULL, 0);
  if (n < 0) return false;
  // An empty value is a valid attribute; there is nothing to fetch.
  if (n == 0) return true;
  x->data = static_cast<uint8_t *>(os_malloc((unsigned)n));
  if (x->data == NULL) {
    errno = ENOMEM;
    return false;
  }
  // The value may have shrunk between the two calls: the second count is
  // the one that describes the buffer.
  const int got = os_lgetxattr(path, name, x->data, (uint32_t)n);
  if (got < 0) return false;
  x->size = (uint32_t)got;
  return true;
}

}  // namespace

uintptr_t os_xattr_file_init_stream(const char *path, const char *, const char *stream, uint32_t flags) {
  PL_CHK_ASSERT_TXT(path && stream, "path && stream", 0);
  os_xattr_file_t *x = static_cast<os_xattr_file_t *>(os_malloc0(sizeof(os_xattr_file_t)));
  if (x == NULL) {
    errno = ENOMEM;
    return 0;
  }
  if ((flags & OS_PF_RO) && !read_value(x, path, stream)) {
    const int saved = errno;
    free_rec(x);
    errno = saved;
    return 0;
  }
  x->path = os_strdup(path);
  x->name = os_strdup(stream);
  if (x->path == NULL || x->name == NULL) {
    free_rec(x);
    errno = ENOMEM;
    return 0;
  }
  return reinterpret_cast<uintptr_t>(x);
}

int os_xattr_file_exit(uintptr_t h) {
  if (h != 0) free_rec(rec(h));
  return 1;
}

int os_xattr_file_read(uintptr_t h, void *buf, uint32_t len) {
  PL_CHK_ASSERT_TXT(h && buf, "h && buf", -1);
  os_xattr_file_t *x = rec(h);
  if (x->pos >= x->size) return 0;
  uint32_t n = x->size - x->pos;
  if (n > len) n = len;
  if (n > kIoMax) n = kIoMax;
  memcpy(buf, x->data + x->pos, n);
  x->pos += n;
  return (int)n;
}

int os_xattr_file_pread(uintptr_t h, void *buf, uint32_t len, int64_t offset) {
  PL_CHK_ASSERT_TXT(h && buf, "h && buf", -1);
  rec(h)->pos = (uint32_t)offset;
  return os_xattr_file_read(h, buf, len);
}

int os_xattr_file_writ(uintptr_t h, const void *buf, uint32_t len) {
  if (len == 0) return 0;
  PL_CHK_ASSERT_TXT(h && buf, "h && buf", -1);
  // A value this large cannot exist; the int length of the set call would
  // turn it negative.
  if (len > (uint32_t)INT_MAX) {
    errno = E2BIG;
    return -1;
  }
  const os_xattr_file_t *x = rec(h);
  return os_lsetxattr(x->path, x->name, buf, (int)len, PL_XATTR_CREATE_OR_REPLACE);
}

int os_xattr_file_pwrit(uintptr_t h, const void *buf, uint32_t len, int64_t offset) {
  PL_CHK_ASSERT_TXT(h && buf, "h && buf", -1);
  rec(h)->pos = (uint32_t)offset;
  return os_xattr_file_writ(h, buf, len);
}

int os_xattr_file_sync(uintptr_t) { return 0; }

int os_xattr_file_truncate(uintptr_t, int64_t) { return 0; }

int64_t os_xattr_file_seek(uintptr_t, int64_t, int) { return -1; }

int64_t os_xattr_file_offset(uintptr_t h) {
  PL_CHK_ASSERT_TXT(h, "h", -1);
  return rec(h)->pos;
}

int64_t os_xattr_file_size(uintptr_t h) {
  PL_CHK_ASSERT_TXT(h, "h", -1);
  return rec(h)->size;
}

int os_xattr_file_ioctl(uintptr_t h, int code, void *data, int) {
  PL_CHK_ASSERT_TXT(h, "h", 0);
  const os_xattr_file_t *x = rec(h);
  switch (code) {
    case OS_FILE_GET_INFO: {
      if (data == NULL) return 0;
      os_file_info_t *info = static_cast<os_file_info_t *>(data);
      info->kind = OS_FILE_KIND_FILE;
      info->size = x->size;
      info->offset = x->pos;
      info->block_size = 512;
      return 1;
    }
    case OS_FILE_GET_LAST_ERROR:
      if (data == NULL) return 0;
      *static_cast<uint32_t *>(data) = (uint32_t)os_error_type(OS_ERROR_FAMILY_POSIX, errno);
      return 1;
    default:
      return 0;
  }
}

// Slots: name init init_disp open_raw init_stream exit read writ pread pwrit
// readv writv preadv pwritv sync truncate seek offset size ioctl.
const os_file_ops_t g_os_xattr_file_ops = {
    "xattr", NULL, NULL, NULL, os_xattr_file_init_stream, os_xattr_file_exit,
    os_xattr_file_read, os_xattr_file_writ, os_xattr_file_pread, os_xattr_file_pwrit,
    NULL, NULL, NULL, NULL, os_xattr_file_sync, os_xattr_file_truncate, os_xattr_file_seek,
    os_xattr_file_offset, os_xattr_file_size, os_xattr_file_ioctl,
};
