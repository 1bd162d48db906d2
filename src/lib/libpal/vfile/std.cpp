// Start-up and shut-down of the layer, the three standard streams, and the
// block size of new streams.
#include "libpal/os/os_assert.h"
#include "libpal/os/os_fd.h"
#include "libpal/vfile/vfile_imp.h"

VFILE *km_stdin = nullptr;
VFILE *km_stdout = nullptr;
VFILE *km_stderr = nullptr;

namespace {

VFILE **std_slot(int which) {
  switch (which) {
    case 0: return &km_stdin;
    case 1: return &km_stdout;
    case 2: return &km_stderr;
    default: return nullptr;
  }
}

VFILE *open_std(int which) {
  return kmopen_handle(pl_get_std_handle(which), KMFILE_DRV_FILE, 0, which == 0 ? "r" : "w");
}

// The descriptor layer calls this when a handle lands in descriptor 0..2.
int std_redirect(int which, os_file_t *f) { return kmfile_set_std_handle(which, f); }

}  // namespace

void kmfile_clear_std(VFILE *f) {
  for (int i = 0; i < 3; ++i) {
    VFILE **s = std_slot(i);
    if (*s == f) *s = nullptr;
  }
}

int kmfile_init(void) {
  mutex_lock(&g_kmfile_list_lock);
  const bool again = g_write_fp_array != nullptr;
  if (!again) {
    g_write_fp_array = pl_array_ptr_new(8);
    g_vfs_mount_array = pl_array_ptr_new(8);
  }
  mutex_unlock(&g_kmfile_list_lock);
  if (again) return 0;  // a second start-up would leak the first one's streams
  PL_ASSERT_TXT(g_write_fp_array != nullptr, "g_write_fp_array!=NULL");
  PL_ASSERT_TXT(g_vfs_mount_array != nullptr, "g_vfs_mount_array!=NULL");
  pl_id_set_name(KMFILE_DRV_FILE, kmfile_drv_table, 6, kmfile_drv_file_get());
  pl_id_set_name(KMFILE_DRV_TMP, kmfile_drv_table, 6, kmfile_drv_tmpfile_init());
  pl_id_set_name(KMFILE_DRV_MEM, kmfile_drv_table, 6, kmfile_drv_mem_init());
  pl_id_set_name(KMFILE_DRV_CMD, kmfile_drv_table, 6, kmfile_drv_cmd_init());
  pl_id_set_name(KMFILE_DRV_FD, kmfile_drv_table, 6, kmfile_drv_fd_init());
  km_stdin = open_std(0);
  km_stdout = open_std(1);
  km_stderr = open_std(2);
  pl_set_std_redirect_proc(std_redirect);
  return 0;
}

int kmfile_exit(void) {
  kmflush(nullptr);
  pl_set_std_redirect_proc(nullptr);
  for (int i = 0; i < 3; ++i) {
    VFILE **s = std_slot(i);
    if (*s) kmclose(*s);
    *s = nullptr;
  }
  mutex_lock(&g_kmfile_list_lock);
  pl_array_ptr_free(g_write_fp_array);
  pl_array_ptr_free(g_vfs_mount_array);
  g_write_fp_array = nullptr;
  g_vfs_mount_array = nullptr;
  mutex_unlock(&g_kmfile_list_lock);
  return 0;
}

// Bytes still pending go to the handle they were written for before the
// stream moves to the new one.
int kmfile_set_std_handle(int which, void *handle) {
  VFILE **s = std_slot(which);
  if (!s) return -1;
  if (*s) {
    KMLOCK(*s);
    __kmflush_unlocked(*s);
    (*s)->handle = handle;
    KMUNLOCK(*s);
  }
  return 0;
}

void kmfile_init_std_env(void) {
  if (!km_stdin) km_stdin = open_std(0);
  PL_ASSERT_TXT(km_stdin != nullptr, "km_stdin!=NULL");
  kmseeko(km_stdin, 0, SEEK_SET);
  if (!km_stdout) km_stdout = open_std(1);
  PL_ASSERT_TXT(km_stdout != nullptr, "km_stdout!=NULL");
  if (!km_stderr) km_stderr = open_std(2);
  PL_ASSERT_TXT(km_stderr != nullptr, "km_stderr!=NULL");
}

int kmfile_set_rw_bsize(int size) {
  if (size < VFILE_DEFAULT_BSIZE) PAL_LOG(LOG2_WARN, "bs=%d error: may too small", size);
  // A negative size is no byte count: the current one stays.
  if (size >= 0) g_kmfile_rw_bsize = static_cast<uint32_t>(size);
  return 0;
}
