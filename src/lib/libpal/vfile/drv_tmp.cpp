// The temporary-file driver: the system library's anonymous temporary file,
// removed by the system when closed.
#include <stdio.h>
#include <sys/stat.h>

#include "libpal/vfile/vfile.h"

namespace {

vfile_drv_t g_drv_tmp;

FILE *as_fp(void *h) { return static_cast<FILE *>(h); }

}  // namespace

void *kmfile_tmp_open(void *ctx, const char *path, os_pf_flags_t flags) {
  (void)ctx;
  (void)path;
  (void)flags;
  return tmpfile();
}

int kmfile_tmp_close(void *h) { return fclose(as_fp(h)) == 0 ? 0 : -1; }

// The real size of the file, pending library output included.
int64_t kmfile_tmp_size(void *h) {
  struct stat st;
  if (fflush(as_fp(h)) != 0 || fstat(fileno(as_fp(h)), &st) != 0) return -1;
  return st.st_size;
}

int64_t kmfile_tmp_seek(void *h, int64_t offset, int whence) {
  if (fseeko(as_fp(h), offset, whence) != 0) return -1;
  return ftello(as_fp(h));
}

// The system library requires a positioning call between output and input
// on the same FILE; a seek by 0 is one in both directions.
int kmfile_tmp_read(void *h, void *buf, uint32_t n) {
  if (n > INT32_MAX) n = INT32_MAX;
  if (fseeko(as_fp(h), 0, SEEK_CUR) != 0) return -1;
  const size_t got = fread(buf, 1, n, as_fp(h));
  if (got == 0 && ferror(as_fp(h))) return -1;
  return static_cast<int>(got);
}

int kmfile_tmp_write(void *h, const void *buf, uint32_t n) {
  if (n > INT32_MAX) n = INT32_MAX;
  if (fseeko(as_fp(h), 0, SEEK_CUR) != 0) return -1;
  const size_t put = fwrite(buf, 1, n, as_fp(h));
  if (put == 0 && n > 0) return -1;
  return static_cast<int>(put);
}

int kmfile_tmp_sync(void *h) { return fflush(as_fp(h)) == 0 ? 0 : -1; }

vfile_drv_t *kmfile_drv_tmpfile_init(void) {
  g_drv_tmp = vfile_drv_t{};
  g_drv_tmp.open = kmfile_tmp_open;
  g_drv_tmp.close = kmfile_tmp_close;
  g_drv_tmp.size = kmfile_tmp_size;
  g_drv_tmp.seek = kmfile_tmp_seek;
  g_drv_tmp.read = kmfile_tmp_read;
  g_drv_tmp.write = kmfile_tmp_write;
  g_drv_tmp.sync = kmfile_tmp_sync;
  return &g_drv_tmp;
}
