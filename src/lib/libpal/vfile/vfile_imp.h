// Internals shared by the stream, opening and driver files.
#pragma once

#include "libpal/basic/pl_array.h"
#include "libpal/vfile/vfile.h"

// Layer state. The two lists are guarded by g_kmfile_list_lock; a stream's
// lock may be taken while holding it, never the other way round.
extern pl_array_ptr_t *g_write_fp_array;
extern pl_array_ptr_t *g_vfs_mount_array;
extern pl_mutex_t g_kmfile_list_lock;
extern uint32_t g_kmfile_rw_bsize;

// Largest byte count handed to one driver call (results are ints).
#define KMFILE_IO_CHUNK 0x40000000u

// Stream internals; the caller holds the stream's lock.
int64_t __kmfwritex(const uint8_t *data, size_t len, VFILE *f);
int __kmoverflow(int c, VFILE *f);
int __kmflush_unlocked(VFILE *f);
int __kmseeko_unlocked(VFILE *f, int64_t offset, int whence);
int64_t __kmtello_unlocked(VFILE *f);
int __kmtoread(VFILE *f);
int __kmuflow(VFILE *f);
int __kmgetc_unlocked(VFILE *f);
int64_t __kmfile_writv(VFILE *f, const uint8_t *data, size_t len);
int64_t __kmfile_read(VFILE *f, uint8_t *dst, size_t len);
int __kmfile_write_crypt(VFILE *f, const uint8_t *bytes, uint32_t n);
int __kmfile_write_crlf(VFILE *f, const uint8_t *data, uint32_t len);
int __kmfile_read_crypt(VFILE *f, void *buf, uint32_t n);

// Opening internals.
int __kmfile_mode(const char *mode, int share, os_pf_flags_t *pf, uint32_t *vf);
VFILE *__kmfile_alloc(uint32_t flags, uint32_t buf_size, int lbf);
void __kmfile_free(VFILE *f);
int __kmfile_skip_bom(VFILE *f);
void kmfile_clear_std(VFILE *f);
// Adds f to / removes it from the list of writable streams as its flags say.
void __kmfile_track_writable(VFILE *f);
