// Volumes: a volume driver mounts archives or images; a volume path ("0:...")
// opens inside a mounted volume, and a path through "x.zip/" or "x.7z/" mounts
// the archive for the stream. No volume driver is installed by default.
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <initializer_list>

#include "libpal/os/os_assert.h"
#include "libpal/string/path.h"
#include "libpal/string/str_number.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"
#include "libpal/vfile/vfile_imp.h"

namespace {

// Keeps one volume driver and routes opens through it. Mounting puts the driver's handle into a
// shared array, and its position, written as decimal text, is the name that unmounting parses
// back. Opening takes one of two paths: a volume path looks up an array slot, while an archive
// path mounts the archive for that one open and never enters the array. The list lock covers the
// array but not this pointer, so the driver must be installed before any mount.
const vfile_drv_t *g_vfs_drv = nullptr;

// Start of the separator after the first archive extension, or NULL.
char *archive_split(char *s) {
  for (const char *ext : {".zip", ".7z"}) {
    char *p = strcasestr(s, ext);
    if (!p) continue;
    p += strlen(ext);
    // The extension counts only when a separator follows, so "/d/a.zip" alone is not split, while
    // "/d/a.zip/in.txt" gives the slash before "in.txt".
    if (path_is_sep(*p)) return p;
  }
  return nullptr;
}

}  // namespace

void kmfile_vfs_set_drv(const vfile_drv_t *drv) {
  PL_ASSERT_TXT(drv != nullptr, "drv != NULL");
  // Later code calls mount and umount without a null check; open may be NULL and is tested at each
  // use.
  PL_ASSERT_TXT(drv->mount != nullptr, "drv->mount != NULL");
  PL_ASSERT_TXT(drv->umount != nullptr, "drv->umount != NULL");
  g_vfs_drv = drv;
}

int kmfile_vfs_mount(const char *path, char *idx_text) {
  if (!g_vfs_drv) return -1;
  vperror_t e{};
  void *vol = g_vfs_drv->mount(path, &e);
  if (!vol) {
    PAL_LOG(LOG2_ERR, "mount [%s] error: %s", path, vperror_str(&e));
    return -1;
  }
  mutex_lock(&g_kmfile_list_lock);
  const int r = g_vfs_mount_array ? pl_array_ptr_push(g_vfs_mount_array, vol) : -1;
  // Read under the same lock as the push, so a concurrent mount cannot change the count in
  // between.
  const int idx = r == 0 ? static_cast<int>(g_vfs_mount_array->count) - 1 : -1;
  mutex_unlock(&g_kmfile_list_lock);
  if (r != 0) {
    // The volume never reached the array, so nothing else could release it.
    g_vfs_drv->umount(vol);
    return -1;
  }
  snprintf(idx_text, KMFILE_VFS_IDX_SIZE, "%d", idx);
  return 0;
}

int kmfile_vfs_umount(const char *idx_text) {
  const int idx = str_atoi(idx_text);
  void *vol = nullptr;
  mutex_lock(&g_kmfile_list_lock);
  const bool ok = g_vfs_mount_array && idx >= 0 && static_cast<uint32_t>(idx) < g_vfs_mount_array->count;
  if (ok) {
    vol = g_vfs_mount_array->data[idx];
    pl_array_ptr_del(g_vfs_mount_array, idx);
  }
  mutex_unlock(&g_kmfile_list_lock);
  if (!ok) return -1;
  // The entry left the array under the lock; the driver call runs after the unlock.
  if (vol && g_vfs_drv) g_vfs_drv->umount(vol);
  return 0;
}

int kmfile_vfs_umount_all(void) {
  mutex_lock(&g_kmfile_list_lock);
  if (g_vfs_mount_array) {
    for (uint32_t i = 0; i < g_vfs_mount_array->count; ++i) {
      if (g_vfs_mount_array->data[i] && g_vfs_drv) g_vfs_drv->umount(g_vfs_mount_array->data[i]);
      // The count stays as it is, so a second run skips the slot and an open on it gets NULL.
      g_vfs_mount_array->data[i] = nullptr;
    }
  }
  mutex_unlock(&g_kmfile_list_lock);
  return 0;
}

void *kmfile_vfs_open(const char *url, os_pf_flags_t flags, const vfile_drv_t **drv, void **vol) {
  if (url_is_volume_path(url)) {
    // One digit selects the slot: "2:dir/a" means index 2 and hands "dir/a" to the driver.
    const int idx = url[0] - '0';
    mutex_lock(&g_kmfile_list_lock);
    const int count = g_vfs_mount_array ? static_cast<int>(g_vfs_mount_array->count) : 0;
    void *v = idx < count ? g_vfs_mount_array->data[idx] : nullptr;
    mutex_unlock(&g_kmfile_list_lock);
    if (idx >= count) {
      PAL_LOG(LOG2_ERR, "vol_idx=%d > max_vol_count=%d", idx, count);
      return nullptr;
    }
    // An unmounted slot or a driver without open cannot open anything.
    if (!v || !g_vfs_drv || !g_vfs_drv->open) return nullptr;
    void *h = g_vfs_drv->open(v, url + 2, flags);
    if (h) {
      *drv = g_vfs_drv;
      *vol = v;
    }
    return h;
  }
  if (!g_vfs_drv) return KMFILE_VFS_NONE;
  char copy[4096];
  str_safecopy2(copy, sizeof copy, url);
  char *sep = archive_split(copy);
  if (!sep) return KMFILE_VFS_NONE;
  const char *rest = sep + 1;
  *sep = '\0';
  vperror_t e{};
  void *v = g_vfs_drv->mount(copy, &e);
  if (!v) return nullptr;
  void *h = g_vfs_drv->open ? g_vfs_drv->open(v, rest, flags) : nullptr;
  if (!h) {
    // This mount served only the failed open, so it is undone here.
    g_vfs_drv->umount(v);
    return nullptr;
  }
  *drv = g_vfs_drv;
  *vol = v;
  return h;
}
