// Opening streams by mode, URL, driver type or existing handle; reopening and
// closing; the byte-order-mark check.
#include <errno.h>
#include <string.h>

#include <utility>

#include "libpal/basic/verr.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_fd.h"
#include "libpal/string/str_number.h"
#include "libpal/string/url.h"
#include "libpal/vfile/vfile_imp.h"

int __kmfile_mode(const char *mode, int share, os_pf_flags_t *pf, uint32_t *vf) {
  if (!mode) return -1;
  os_pf_flags_t p;
  uint32_t v;
  switch (mode[0]) {
    case 'r': p = OS_PF_RO; v = VFILE_F_NOWR; break;
    case 'w': p = OS_PF_WO | OS_PF_CREAT | OS_PF_TRUNC; v = VFILE_F_NORD; break;
    case 'a': p = OS_PF_WO | OS_PF_CREAT | OS_PF_APPEND; v = VFILE_F_NORD | VFILE_F_APPEND; break;
    default: return -1;
  }
  bool seen_b = false, seen_plus = false;
  for (const char *m = mode + 1; *m; ++m) {
    if (*m == 'b') {
      if (seen_b) break;
      seen_b = true;
      v |= VFILE_F_BIN;
    } else if (*m == 't') {
      if (seen_b) break;
    } else if (*m == '+') {
      if (seen_plus) break;
      seen_plus = true;
      p = (p & ~(OS_PF_RO | OS_PF_WO)) | OS_PF_RW;
      v &= ~(VFILE_F_NORD | VFILE_F_NOWR);
    } else {
      break;
    }
  }
  switch (share) {
    case 0x10: break;
    case 0x20: p |= OS_PF_SHREAD | OS_PF_SHDEL; break;
    case 0x30: p |= OS_PF_SHWRIT | OS_PF_SHDEL; break;
    case 0x40: p |= OS_PF_SHREAD | OS_PF_SHWRIT | OS_PF_SHDEL; break;
    case 0x80:
      if (mode[0] == 'r') p |= OS_PF_SHREAD;
      break;
    default: os_verr_set(VERR_INVALID_PARAM); return -1;
  }
  *pf = p;
  *vf = v;
  return 0;
}

void __kmfile_track_writable(VFILE *f) {
  mutex_lock(&g_kmfile_list_lock);
  if (g_write_fp_array) {
    const int i = pl_array_ptr_find(g_write_fp_array, f);
    if (!(f->flags & VFILE_F_NOWR) && i < 0) pl_array_ptr_push(g_write_fp_array, f);
    else if ((f->flags & VFILE_F_NOWR) && i >= 0) pl_array_ptr_del(g_write_fp_array, i);
  }
  mutex_unlock(&g_kmfile_list_lock);
}

VFILE *__kmfile_alloc(uint32_t flags, uint32_t buf_size, int lbf) {
  const uint64_t total = sizeof(VFILE) + VFILE_UNGET_SIZE + static_cast<uint64_t>(buf_size);
  if (total > UINT32_MAX) return nullptr;
  // The record and the push-back room start zeroed; the data buffer is
  // only ever read where it was filled, so its pages (the standard
  // streams' three at start-up among them) are not touched until used.
  auto *f = static_cast<VFILE *>(os_malloc(static_cast<unsigned>(total)));
  if (!f) return nullptr;
  memset(f, 0, sizeof(VFILE) + VFILE_UNGET_SIZE);
  f->lock = mutex_malloc();
  if (!f->lock) {
    os_free(f);
    return nullptr;
  }
  f->magic = VFILE_MAGIC;
  f->flags = flags;
  f->own = 1;
  f->buf = reinterpret_cast<uint8_t *>(f) + sizeof(VFILE) + VFILE_UNGET_SIZE;
  f->buf_size = buf_size;
  f->lbf = lbf;
  __kmfile_track_writable(f);
  return f;
}

void __kmfile_free(VFILE *f) {
  // Off the list first: kmflush(NULL) locks listed streams under the list
  // lock, so no flush can reach the mutex once it is freed. Removed whatever
  // the flags say now, since a reopen may have changed them.
  mutex_lock(&g_kmfile_list_lock);
  if (g_write_fp_array) pl_array_ptr_del_val(g_write_fp_array, f);
  mutex_unlock(&g_kmfile_list_lock);
  kmfile_crypt_close(f);
  mutex_free(f->lock);
  f->lock = nullptr;
  f->magic = 0;
  os_free(f);
}

int __kmfile_skip_bom(VFILE *f) {
  uint8_t b[3];
  const size_t got = kmread(b, 1, 3, f);
  if (got == 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
    kmseeko(f, 3, SEEK_SET);
    f->cp = 65001;
    return 65001;
  }
  const int r = kmseeko(f, 0, SEEK_SET);
  // A stream that cannot seek (a pipe, a terminal) gets the bytes back
  // through the push-back room instead of losing them.
  if (r != 0)
    for (size_t i = got; i > 0; --i) kmungetc(b[i - 1], f);
  return r;
}

static bool wants_bom_check(const VFILE *f) { return !(f->flags & (VFILE_F_NORD | VFILE_F_BIN)); }

VFILE *kmopen_imp(const char *url, const char *mode, int share, const vfile_drv_t *drv) {
  vfile_drv_t *file_drv = kmfile_check_api();
  os_pf_flags_t pf;
  uint32_t vf;
  if (!url || __kmfile_mode(mode, share, &pf, &vf) != 0) return nullptr;
  static_assert(OS_FILE_NAME_SIZE == 4096, "paths are 4096 bytes");
  char path[8192];  // room for the "type" query the driver may receive
  if (url_get_path(url, path, 4096) != 0) return nullptr;
  void *h = nullptr;
  void *vol = nullptr;
  uint32_t cp = 65001;
  if (drv) {
    char type[4096];
    url_get_query(url, "type", "", type, sizeof type);
    if (type[0] && url_set_query_str(path, "type", type) == 0) pf |= OS_PF_ARGS;
    cp = static_cast<uint32_t>(url_get_query_int(url, "cp", 65001));
    if (!drv->open) return nullptr;
    h = drv->open(drv->ctx, path, pf);
  } else {
    drv = file_drv;
    h = kmfile_vfs_open(url, pf, &drv, &vol);
    if (h == KMFILE_VFS_NONE) h = drv->open ? drv->open(drv->ctx, path, pf) : nullptr;
  }
  if (!h) return nullptr;
  VFILE *f = __kmfile_alloc(vf, g_kmfile_rw_bsize, -1);
  if (!f) {
    if (drv->close) drv->close(h);
    if (vol && drv->umount && !url_is_volume_path(url)) drv->umount(vol);
    return nullptr;
  }
  f->handle = h;
  f->drv = drv;
  f->vol = vol;
  f->cp = cp;
  if (url_is_volume_path(url)) f->flags |= VFILE_F_VOLPATH;
  if (kmfile_crypt_open_url(f, url) < 0) {
    kmclose(f);
    return nullptr;
  }
  if (wants_bom_check(f)) __kmfile_skip_bom(f);
  return f;
}

VFILE *kmopen(const char *url, const char *mode) { return kmopen_imp(url, mode, KMFILE_SHARE_DEFAULT, nullptr); }
VFILE *kmopen_share(const char *url, const char *mode, int share) { return kmopen_imp(url, mode, share, nullptr); }
VFILE *kmopen_drv(const char *url, const char *mode, const vfile_drv_t *drv) {
  return kmopen_imp(url, mode, KMFILE_SHARE_DEFAULT, drv);
}

VFILE *kmopen_type(int type, const char *path, const char *mode) {
  kmfile_check_api();
  const vfile_drv_t *drv = kmfile_drv_get(type);
  if (!drv || !drv->open) return nullptr;
  os_pf_flags_t pf;
  uint32_t vf;
  if (__kmfile_mode(mode, KMFILE_SHARE_DEFAULT, &pf, &vf) != 0) return nullptr;
  void *h = drv->open(drv->ctx, path, pf);
  if (!h) return nullptr;
  VFILE *f = __kmfile_alloc(vf, g_kmfile_rw_bsize, -1);
  if (!f) {
    if (drv->close) drv->close(h);
    return nullptr;
  }
  f->handle = h;
  f->drv = drv;
  if (wants_bom_check(f)) __kmfile_skip_bom(f);
  return f;
}

VFILE *kmopen_str(const char *text) { return kmopen_type(KMFILE_DRV_MEM, text, "r"); }

// A temporary file is for writing and reading back: "w+" rather than a mode
// that would refuse writes.
VFILE *kmtmpfile(void) { return kmopen_type(KMFILE_DRV_TMP, "", "w+"); }

VFILE *kmpopen(const char *cmd, const char *mode) { return kmopen_type(KMFILE_DRV_CMD, cmd, mode); }

VFILE *kmopen_handle(void *handle, int type, int own, const char *mode) {
  vfile_drv_t *file_drv = kmfile_check_api();
  const vfile_drv_t *drv = kmfile_drv_get(type);
  if (!drv) return nullptr;
  // A file-driver stream without a handle could do nothing but fail.
  if (drv == file_drv && !handle) return nullptr;
  os_pf_flags_t pf;
  uint32_t vf;
  if (__kmfile_mode(mode, KMFILE_SHARE_DEFAULT, &pf, &vf) != 0) return nullptr;
  VFILE *f = __kmfile_alloc(vf, g_kmfile_rw_bsize, -1);
  if (!f) return nullptr;
  f->own = own ? 1 : 0;
  f->handle = handle;
  f->drv = drv;
  if (wants_bom_check(f) && !(drv == file_drv && handle == pl_get_std_handle(0))) __kmfile_skip_bom(f);
  return f;
}

VFILE *kmfdopen(int fd, const char *mode) {
  if (fd < 0) return nullptr;
  return kmopen_handle(reinterpret_cast<void *>(static_cast<intptr_t>(fd)), KMFILE_DRV_FD, 1, mode);
}

// The list lock is never taken while a stream lock is held (kmflush(NULL)
// takes them the other way round), so the new stream is opened and the old
// handle closed outside f's lock.
VFILE *kmreopen(const char *url, const char *mode, VFILE *f) {
  KMLOCK(f);
  __kmflush_unlocked(f);
  KMUNLOCK(f);
  VFILE *t = url ? kmopen(url, mode) : nullptr;
  if (!t) {
    kmclose(f);
    return nullptr;
  }
  KMLOCK(f);
  KMLOCK(t);
  std::swap(f->handle, t->handle);
  std::swap(f->drv, t->drv);
  std::swap(f->vol, t->vol);
  if (f->handle == t->handle) t->handle = nullptr;
  const uint32_t old_flags = f->flags;
  const uint32_t old_own = f->own;
  f->flags = t->flags;
  f->own = t->own;
  t->own = old_own;
  // The old handle leaves with t: its volume flag must go along.
  t->flags = (t->flags & ~VFILE_F_VOLPATH) | (old_flags & VFILE_F_VOLPATH);
  KMUNLOCK(t);
  KMUNLOCK(f);
  kmclose(t);
  __kmfile_track_writable(f);
  return f;
}

int kmclose(VFILE *f) {
  KMLOCK(f);
  // Pending bytes are written out also for a stream that does not own its
  // handle: only the driver close depends on ownership.
  int r = __kmflush_unlocked(f);
  if (f->own == 1 && f->handle && f->drv && f->drv->close) r |= f->drv->close(f->handle);
  if (f->vol && !(f->flags & VFILE_F_VOLPATH) && f->drv && f->drv->umount) f->drv->umount(f->vol);
  KMUNLOCK(f);
  kmfile_clear_std(f);
  __kmfile_free(f);
  return r;
}

int kmclose2(VFILE *f) { return kmclose(f); }
