// Buffered streams over pluggable drivers: the stream record and its buffer
// discipline, the drivers (platform file, memory text, temporary file,
// command output, raw descriptor), opening by mode and URL, the standard
// streams, volumes and cipher hooks.
//
// Every public stream call holds the stream's own (non-recursive) mutex for
// its whole run, so one stream may be shared between threads call by call.
// Results are short counts or -1; the reason is in the stream flags
// (kmerror, kmeof), not in a status code. A NULL stream, or one that is not
// a live stream, ends the process at KMLOCK (hard assertion): pass only
// streams that an open call returned and kmclose has not freed.
//
// The layer's tables (driver registry, writable-stream list, block size,
// volume driver, cipher hooks) have no lock: they are set during platform
// start-up, before other threads use streams.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "libpal/basic/verr.h"
#include "libpal/basic/pl_id_name.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_pf_flags.h"

// ---- Drivers ------------------------------------------------------------------

// A NULL slot: the operation is not supported. Handles are opaque and owned
// by the driver.
typedef struct vfile_drv_s {
  void *(*mount)(const char *path, vperror_t *err);  // volume drivers only
  void (*umount)(void *vol);                         // volume drivers only
  // ctx is the driver's ctx, or for a volume driver the volume handle.
  void *(*open)(void *ctx, const char *path, os_pf_flags_t flags);
  int (*close)(void *h);                                // 0, or -1
  int64_t (*size)(void *h);                             // bytes, -1
  int64_t (*seek)(void *h, int64_t offset, int whence); // new position, negative on failure
  int (*read)(void *h, void *buf, uint32_t n);          // bytes, 0 at the end, negative
  int (*write)(void *h, const void *buf, uint32_t n);   // bytes, negative
  int (*sync)(void *h);                                 // 0, or -1
  void *ctx;
} vfile_drv_t;

#define KMFILE_DRV_FILE 0
#define KMFILE_DRV_MEM 1
#define KMFILE_DRV_TMP 2
#define KMFILE_DRV_CMD 3
#define KMFILE_DRV_FD 4

// Rows {type, driver} for types 0, 2, 1, 3, 4, then the end row -1; the
// drivers are stored by kmfile_init.
extern pl_id_name_t kmfile_drv_table[6];

// The driver registered for the type (KMFILE_DRV_*), or NULL. The record is
// the layer's own; do not free it.
const vfile_drv_t *kmfile_drv_get(int type);
// The file driver, filled on first use.
vfile_drv_t *kmfile_drv_file_get(void);
// Copies open..ctx of drv into the file driver; NULL restores the defaults.
vfile_drv_t *kmfile_drv_file_set(const vfile_drv_t *drv);
// Makes sure the layer is initialised (logging "pl_init must call.." when it
// was not) and returns the file driver.
vfile_drv_t *kmfile_check_api(void);

// Fill and return the layer's static driver records (never NULL).
vfile_drv_t *kmfile_drv_file_init(void);
vfile_drv_t *kmfile_drv_mem_init(void);
vfile_drv_t *kmfile_drv_tmpfile_init(void);
vfile_drv_t *kmfile_drv_cmd_init(void);
vfile_drv_t *kmfile_drv_fd_init(void);

// The driver slots, callable directly. Results as vfile_drv_t; an open gives
// the handle (owned by the caller until the matching close) or NULL.

// File driver (handles are os_file_t *).
void *kmfile_file_open(void *ctx, const char *path, os_pf_flags_t flags);
int kmfile_file_close(void *h);
int64_t kmfile_file_size(void *h);
int64_t kmfile_file_seek(void *h, int64_t offset, int whence);
int kmfile_file_read(void *h, void *buf, uint32_t n);
int kmfile_file_write(void *h, const void *buf, uint32_t n);
int kmfile_file_sync(void *h);

// Memory text (handles are mem_blob_t * referencing the caller's text).
void *kmfile_mem_open(void *ctx, const char *text, os_pf_flags_t flags);
int kmfile_mem_close(void *h);
int64_t kmfile_mem_size(void *h);
// The position is an unsigned 32-bit value and is not bounded.
int64_t kmfile_mem_seek(void *h, int64_t offset, int whence);
int kmfile_mem_read(void *h, void *buf, uint32_t n);

// Temporary file (handles are the system library's FILE *).
void *kmfile_tmp_open(void *ctx, const char *path, os_pf_flags_t flags);
int kmfile_tmp_close(void *h);
int64_t kmfile_tmp_size(void *h);
int64_t kmfile_tmp_seek(void *h, int64_t offset, int whence);
int kmfile_tmp_read(void *h, void *buf, uint32_t n);
int kmfile_tmp_write(void *h, const void *buf, uint32_t n);
int kmfile_tmp_sync(void *h);

// Command output: the command runs through "/bin/sh -c" at open and its whole
// standard output (or, when that is empty, its standard error) is captured.
void *kmfile_cmd_open(void *ctx, const char *cmd, os_pf_flags_t flags);
int kmfile_cmd_close(void *h);
int64_t kmfile_cmd_size(void *h);
int64_t kmfile_cmd_seek(void *h, int64_t offset, int whence);
int kmfile_cmd_read(void *h, void *buf, uint32_t n);

// Raw descriptor: the handle is the descriptor value itself.
int kmfile_fd_close(void *h);
int64_t kmfile_fd_size(void *h);
int64_t kmfile_fd_seek(void *h, int64_t offset, int whence);
int kmfile_fd_read(void *h, void *buf, uint32_t n);
int kmfile_fd_write(void *h, const void *buf, uint32_t n);
int kmfile_fd_sync(void *h);

// ---- Streams --------------------------------------------------------------------

#define VFILE_MAGIC 0x5646494cu

#define VFILE_F_NORD 0x2u
#define VFILE_F_NOWR 0x4u
#define VFILE_F_APPEND 0x8u
#define VFILE_F_BIN 0x10u
#define VFILE_F_CRLF 0x20u
#define VFILE_F_EOF 0x100u
#define VFILE_F_ERR 0x200u
#define VFILE_F_VOLPATH 0x800u

// Push-back room just before the buffer.
#define VFILE_UNGET_SIZE 8
#define VFILE_DEFAULT_BSIZE 0x40000

// Windows: idle (all five NULL), reading (rpos, rend), writing (wbase, wpos,
// wend with buf <= wbase <= wpos <= wend == buf + buf_size; wbase..wpos is
// pending). The buffer follows the record in the same allocation.
typedef struct VFILE_s {
  uint32_t magic;
  uint32_t flags;
  const vfile_drv_t *drv;
  uint8_t *rpos;
  uint8_t *rend;
  uint8_t *wend;
  uint8_t *wpos;
  uint8_t *wbase;
  uint8_t *buf;
  uint32_t buf_size;
  pl_mutex_t *lock;  // NULL: no locking
  int lbf;           // line-buffering character; -1 none
  uint32_t own;      // 1: closing the stream closes the driver handle
  uint32_t cp;       // code page of the text; 65001 is UTF-8
  void *crypt;       // cipher context; NULL none
  void *handle;
  void *vol;         // volume mounted for this stream; NULL none
} VFILE;

extern VFILE *km_stdin;
extern VFILE *km_stdout;
extern VFILE *km_stderr;

// Hard assertions "f!=NULL" and "f->magic==VFILE_MAGIC", then the lock.
void KMLOCK(VFILE *f);
void KMUNLOCK(VFILE *f);

// Items written: count when every byte was taken, else bytes / size; 0 for
// size 0. A product size * count that overflows is refused (0, error flag).
// A failed write drops the pending bytes and sets the error flag; writing to
// a stream opened for reading only gives 0 with the error flag.
size_t kmwrite(const void *data, size_t size, size_t count, VFILE *f);
int kmputc(int c, VFILE *f);             // c & 0xFF, or -1
int kmputs_to(const char *s, VFILE *f);  // s and "\n": kmputc's result, -1 when s was short
int kmputs(const char *s);
int kmputchar(int c);
// The formatted length; the formatter's negative result; -1 when the text was
// not taken whole.
int kmfprintf(VFILE *f, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int kmprintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// 0, or -1 when pending bytes could not be written. NULL flushes every
// writable stream (-1 when any of them failed).
int kmflush(VFILE *f);

// Whole items read; a short count at the end (kmeof) or on error (kmerror).
// Text streams drop every carriage return.
size_t kmread(void *buf, size_t size, size_t count, VFILE *f);
int kmgetc(VFILE *f);                                          // 0..255, or -1
int kmgetchar(void);
// One line of at most n - 1 bytes (a longer line comes in pieces); a final
// "\r\n" becomes "\n" and a lone final "\r" is dropped. NULL at the end, on
// error, or for n 0; "" for n 1.
char *kmgets(char *buf, unsigned n, VFILE *f);
char *kmgets_stdin(char *buf, unsigned n);
// kmgets, then conversion to UTF-8 from code page cp unless cp is 65001.
char *kmgets_to_utf8(char *buf, unsigned n, VFILE *f);
// One line, line feed included, into a buffer grown with os_realloc; *line
// and *cap are always stored back. The length, or -1 when nothing was read
// or the buffer could not grow.
int kmgetline(char **line, int *cap, VFILE *f);
int kmungetc(int c, VFILE *f);  // c & 0xFF, or -1; up to 8 bytes before the buffer

// Seeks write the pending bytes first and drop the read-ahead; the stream
// is idle afterwards. 0, or -1 (error flag set).
int kmseeko(VFILE *f, int64_t offset, int whence);
int kmseek(VFILE *f, int64_t offset, int whence);
int kmsetpos(VFILE *f, int64_t pos);
void kmrewind(VFILE *f);  // seek to 0, clears the error flag
// The position the caller sees (pending bytes and read-ahead counted), or
// the driver's negative result.
int64_t kmtello(VFILE *f);
int64_t kmtell(VFILE *f);
int kmgetpos(VFILE *f, int64_t *pos);  // 0, or -1
// 1 when the end-of-data or error flag is set, else 0; kmclearerr clears
// both.
int kmeof(VFILE *f);
int kmerror(VFILE *f);
void kmclearerr(VFILE *f);
// The descriptor of a file-driver or descriptor-driver stream; 0 without a
// handle; -1 for the other drivers, whose handles are no descriptors.
int kmfileno(VFILE *f);
int64_t kmfile_size(VFILE *f);  // the driver's size; -1 without handle or slot; no lock

// ---- Opening and closing -----------------------------------------------------

// Share modes (or-ed into the open flags): 0x10 none, 0x20 others may read
// (default), 0x30 others may write, 0x40 anything, 0x80 read share for "r".
#define KMFILE_SHARE_DEFAULT 0x20

// Opening. mode is "r", "w" (create, truncate) or "a" (create, append),
// then optional 'b' (binary: no carriage-return handling, no byte-order-mark
// check) and '+' (read and write); letters after an unknown one are ignored.
// url is a local path or a URL whose query may carry "type" and "cp" (with a
// driver) and "alg" and "key" (with cipher hooks). Every open returns a new
// stream that the caller owns and releases with kmclose, or NULL: invalid
// mode, a share outside the table (errno EINVAL), unknown driver type, the
// driver's open failing (errno as it left it), memory short, or a cipher
// that could not be opened. An open before platform start-up runs start-up
// first.
VFILE *kmopen(const char *url, const char *mode);  // share KMFILE_SHARE_DEFAULT
VFILE *kmopen_share(const char *url, const char *mode, int share);
VFILE *kmopen_drv(const char *url, const char *mode, const vfile_drv_t *drv);
VFILE *kmopen_imp(const char *url, const char *mode, int share, const vfile_drv_t *drv);
// Over the registered driver of type (KMFILE_DRV_*).
VFILE *kmopen_type(int type, const char *path, const char *mode);
// The text is referenced and must outlive the stream.
VFILE *kmopen_str(const char *text);
// A temporary file; its mode reads as "r", so the stream refuses writes.
VFILE *kmtmpfile(void);
// The captured output of cmd (see the command driver).
VFILE *kmpopen(const char *cmd, const char *mode);
// Over an open driver handle of type; own 1: kmclose closes the handle too.
VFILE *kmopen_handle(void *handle, int type, int own, const char *mode);
// Over descriptor fd, which the stream then owns.
VFILE *kmfdopen(int fd, const char *mode);
// The same stream over the new file; NULL (and f closed) on failure.
VFILE *kmreopen(const char *url, const char *mode, VFILE *f);
// Writes the pending bytes, closes the driver handle (when the stream owns
// it) and always frees f, also when a step failed. 0, or the flush result
// or-ed with the driver's close result (non-zero: data may be lost).
int kmclose(VFILE *f);
int kmclose2(VFILE *f);  // the same as kmclose

// Layer start-up and shut-down, run by platform start-up and exit on the
// main thread; kmfile_exit writes out what the standard streams still hold.
// Both return 0.
int kmfile_init(void);
int kmfile_exit(void);
// Replaces the handle under stream 0, 1 or 2: 0, or -1 for another which.
int kmfile_set_std_handle(int which, void *handle);
// Re-creates missing standard streams.
void kmfile_init_std_env(void);
// Buffer size of streams opened from now on: a size below
// VFILE_DEFAULT_BSIZE is taken with a warn line, a negative one keeps the
// current size. Returns 0. Start-up only.
int kmfile_set_rw_bsize(int size);

// ---- Volumes -------------------------------------------------------------------

// kmfile_vfs_open's answer when the URL is neither a volume path nor an
// archive path.
#define KMFILE_VFS_NONE ((void *)(intptr_t)-1)
#define KMFILE_VFS_IDX_SIZE 4096

// Installs the volume driver; a NULL driver or one without mount and umount
// ends the process (hard assertion). Start-up only.
void kmfile_vfs_set_drv(const vfile_drv_t *drv);
// 0 with the new volume's index written into idx_text (4096 bytes), or -1.
int kmfile_vfs_mount(const char *path, char *idx_text);
// 0, or -1 for an index out of range.
int kmfile_vfs_umount(const char *idx_text);
int kmfile_vfs_umount_all(void);  // 0
// A handle; NULL when a volume or archive open failed; KMFILE_VFS_NONE when
// the URL is neither.
void *kmfile_vfs_open(const char *url, os_pf_flags_t flags, const vfile_drv_t **drv, void **vol);

// ---- Cipher hooks ----------------------------------------------------------------

typedef void *(*kmfile_crypt_open_proc_t)(const char *alg, const char *key);
typedef void (*kmfile_crypt_close_proc_t)(void *ctx);
// Transforms len bytes in place; offset is the file offset of the first one.
typedef void (*kmfile_crypt_proc_t)(void *ctx, int encrypt, void *bytes, uint32_t len, int64_t offset);

// Installs the three hooks (each must be set: hard assertion); 0. Start-up
// only. No hooks are installed in this program, so streams stay plain.
int kmfile_set_crypt_func(kmfile_crypt_open_proc_t _o, kmfile_crypt_close_proc_t _c, kmfile_crypt_proc_t _d);
// Opens a cipher context for f: 0, or -1 without hooks or when the open hook
// gives NULL.
int kmfile_crypt_open(VFILE *f, const char *alg, const char *key);
// From the URL's "alg" and "key" queries: 0 without hooks or without a key,
// else kmfile_crypt_open's result.
int kmfile_crypt_open_url(VFILE *f, const char *url);
// Closes the context once; crypt becomes NULL so that a second close is
// refused rather than repeated.
int kmfile_crypt_close(VFILE *f);
// Runs the crypt hook over bytes (encrypt 1, decrypt 0): 0, or -1 without a
// context.
int kmfile_crypt(VFILE *f, int encrypt, void *bytes, uint32_t len, int64_t offset);
