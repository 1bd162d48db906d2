// Layer state, the driver registry, and the start-up check every open runs.
#include <pthread.h>

#include "libpal/env/mutex_guard.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_fd.h"
#include "libpal/pal.h"
#include "libpal/vfile/vfile_imp.h"

pl_array_ptr_t *g_write_fp_array = nullptr;
pl_array_ptr_t *g_vfs_mount_array = nullptr;
pl_mutex_t g_kmfile_list_lock = PTHREAD_MUTEX_INITIALIZER;
uint32_t g_kmfile_rw_bsize = VFILE_DEFAULT_BSIZE;

pl_id_name_t kmfile_drv_table[6] = {
    {KMFILE_DRV_FILE, nullptr}, {KMFILE_DRV_TMP, nullptr}, {KMFILE_DRV_MEM, nullptr},
    {KMFILE_DRV_CMD, nullptr},  {KMFILE_DRV_FD, nullptr},  {-1, nullptr},
};

namespace {
pthread_mutex_t g_check_lock = PTHREAD_MUTEX_INITIALIZER;
}

const vfile_drv_t *kmfile_drv_get(int type) {
  if (type < 0) return nullptr;  // the end row is no driver
  const int i = pl_id_name_index(type, kmfile_drv_table, 6, 0);
  if (i < 0) return nullptr;
  return static_cast<const vfile_drv_t *>(kmfile_drv_table[i].name);
}

// Platform start-up runs kmfile_init among its steps. A stream opened before
// start-up ran starts the platform from here, once, whichever thread comes
// first; when start-up already began (this check reached from one of its
// earlier steps) or the layer was closed without a platform shut-down, only
// the descriptors and the layer are brought up, and kmfile_init later finds
// the layer ready and does nothing.
vfile_drv_t *kmfile_check_api(void) {
  // kmfile_init opens the standard streams through this check: the layer
  // counts as ready as soon as its list exists, before the check lock.
  auto ready = [] {
    pthread_mutex_lock(&g_kmfile_list_lock);
    const bool r = g_write_fp_array != nullptr;
    pthread_mutex_unlock(&g_kmfile_list_lock);
    return r;
  };
  if (!ready()) {
    // Start-up opens files: a cancel there must not leave the lock held.
    CancelOffGuard no_cancel;
    pthread_mutex_lock(&g_check_lock);
    if (!ready()) {
      PAL_LOG(LOG2_WARN, "pl_init must call..");
      if (!pl_is_inited()) {
        pl_init();
      } else {
        pl_std_init();
        kmfile_init();
      }
    }
    pthread_mutex_unlock(&g_check_lock);
  }
  return kmfile_drv_file_get();
}
