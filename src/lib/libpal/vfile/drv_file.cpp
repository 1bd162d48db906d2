// The file driver: streams over platform file handles.
#include "libpal/os/os_file.h"
#include "libpal/vfile/vfile.h"

namespace {

// Adapts the platform file calls to the table of function pointers that streams call through. One
// static table serves the whole process: the first get fills it, an explicit init refills it, and
// kmfile_drv_file_set overwrites its entries in place. Because the address never changes, streams
// already open on this driver follow a replacement at once.
vfile_drv_t g_drv_file;
bool g_drv_file_filled = false;

os_file_t *as_file(void *h) { return static_cast<os_file_t *>(h); }

void fill_defaults(vfile_drv_t *d) {
  d->open = kmfile_file_open;
  d->close = kmfile_file_close;
  d->size = kmfile_file_size;
  d->seek = kmfile_file_seek;
  d->read = kmfile_file_read;
  d->write = kmfile_file_write;
  d->sync = kmfile_file_sync;
  d->ctx = nullptr;
}

}  // namespace

void *kmfile_file_open(void *ctx, const char *path, os_pf_flags_t flags) {
  (void)ctx;
  return os_file_open(path, flags);
}

// The platform calls for close and sync report success as 1, while streams expect 0 for success
// and -1 for failure.
int kmfile_file_close(void *h) { return os_file_close(as_file(h)) == 1 ? 0 : -1; }

// A stream may hold no handle (a missing standard handle): fail, never
// dereference.
int64_t kmfile_file_size(void *h) { return h ? os_file_size(as_file(h)) : -1; }
int64_t kmfile_file_seek(void *h, int64_t offset, int whence) {
  return h ? os_file_seek(as_file(h), offset, whence) : -1;
}
int kmfile_file_read(void *h, void *buf, uint32_t n) { return h ? os_file_read(as_file(h), buf, n) : -1; }
int kmfile_file_write(void *h, const void *buf, uint32_t n) {
  return h ? os_file_write(as_file(h), buf, n) : -1;
}
int kmfile_file_sync(void *h) { return h && os_file_fsync(as_file(h)) == 1 ? 0 : -1; }

vfile_drv_t *kmfile_drv_file_init(void) {
  fill_defaults(&g_drv_file);
  g_drv_file_filled = true;
  return &g_drv_file;
}

vfile_drv_t *kmfile_drv_file_get(void) {
  if (!g_drv_file_filled) kmfile_drv_file_init();
  return &g_drv_file;
}

// Null restores the built-in functions. Fetching the table first marks it as filled, so a later
// get keeps the replacement.
vfile_drv_t *kmfile_drv_file_set(const vfile_drv_t *drv) {
  vfile_drv_t *d = kmfile_drv_file_get();
  if (!drv) {
    fill_defaults(d);
    return d;
  }
  d->open = drv->open;
  d->close = drv->close;
  d->size = drv->size;
  d->seek = drv->seek;
  d->read = drv->read;
  d->write = drv->write;
  d->sync = drv->sync;
  d->ctx = drv->ctx;
  return d;
}
