// The file handle: one handle type for local files, devices, the standard
// streams, extended-attribute values and remote files. A handle pairs the
// driver's value with the driver's table of operations; the generic calls
// below dispatch through that table.
//
// Result forms: data transfers give bytes or -1 (errno set); sync, truncate,
// close and most control codes give 1 for done and 0 for failed.
//
// A handle is used by one thread at a time; nothing in it is locked.
#pragma once

#include <stdint.h>
#include <sys/uio.h>

#include "libpal/basic/verr.h"
#include "libpal/os/os_pf_flags.h"

// The stat record and the time record of the stat and set-times control
// codes come from os_stat.h (typedef struct os_stat_s os_stat_t, typedef
// struct os_file_times_s os_file_times_t); only pointers travel here.
struct os_stat_s;
struct os_file_times_s;

// ---- Driver table -----------------------------------------------------------

// Every operation receives the driver's stored value, never the os_file_t.
// A driver value is pointer-sized: some drivers store a record's address.
typedef uintptr_t (*os_file_init_proc_t)(const char *path, uint32_t flags);
typedef uintptr_t (*os_file_init_disp_proc_t)(const char *path, uint32_t access, uint32_t share,
                                              uint32_t disposition);
typedef uintptr_t (*os_file_open_raw_proc_t)(const char *path, int os_flags, int mode);
typedef uintptr_t (*os_file_init_stream_proc_t)(const char *path, const char *kind, const char *stream,
                                                uint32_t flags);
typedef int (*os_file_exit_proc_t)(uintptr_t h);
typedef int (*os_file_read_proc_t)(uintptr_t h, void *buf, uint32_t len);
typedef int (*os_file_writ_proc_t)(uintptr_t h, const void *buf, uint32_t len);
typedef int (*os_file_pread_proc_t)(uintptr_t h, void *buf, uint32_t len, int64_t offset);
typedef int (*os_file_pwrit_proc_t)(uintptr_t h, const void *buf, uint32_t len, int64_t offset);
typedef int (*os_file_readv_proc_t)(uintptr_t h, const struct iovec *iov, int count);
typedef int (*os_file_writv_proc_t)(uintptr_t h, const struct iovec *iov, int count);
typedef int (*os_file_preadv_proc_t)(uintptr_t h, const struct iovec *iov, int count, int64_t offset);
typedef int (*os_file_pwritv_proc_t)(uintptr_t h, const struct iovec *iov, int count, int64_t offset);
typedef int (*os_file_sync_proc_t)(uintptr_t h);
typedef int (*os_file_truncate_proc_t)(uintptr_t h, int64_t size);
typedef int64_t (*os_file_seek_proc_t)(uintptr_t h, int64_t offset, int whence);
typedef int64_t (*os_file_offset_proc_t)(uintptr_t h);
typedef int64_t (*os_file_size_proc_t)(uintptr_t h);
typedef int (*os_file_ioctl_proc_t)(uintptr_t h, int code, void *data, int len);

// Twenty words in this order. A NULL slot: the driver does not offer it.
// init-style slots give the driver value, 0 on failure (errno set).
typedef struct os_file_ops_s {
  const char *name;  // matched against the part of a /dev/ name after the prefix
  os_file_init_proc_t init;
  os_file_init_disp_proc_t init_disp;      // Windows-style creation arguments
  os_file_open_raw_proc_t open_raw;        // platform open(2) flags and mode
  os_file_init_stream_proc_t init_stream;  // named streams of a file
  os_file_exit_proc_t exit;                // 1 closed, 0 failed
  os_file_read_proc_t read;                // bytes, 0 at the end, -1
  os_file_writ_proc_t writ;                // bytes, -1
  os_file_pread_proc_t pread;
  os_file_pwrit_proc_t pwrit;
  os_file_readv_proc_t readv;
  os_file_writv_proc_t writv;
  os_file_preadv_proc_t preadv;
  os_file_pwritv_proc_t pwritv;
  os_file_sync_proc_t sync;          // 1 done, 0 failed
  os_file_truncate_proc_t truncate;  // 1 done, 0 failed
  os_file_seek_proc_t seek;          // new offset, -1 (whence as lseek)
  os_file_offset_proc_t offset;      // current offset, -1
  os_file_size_proc_t size;          // size in bytes, -1
  os_file_ioctl_proc_t ioctl;        // see the control codes
} os_file_ops_t;

static_assert(sizeof(os_file_ops_t) == 20 * sizeof(void *), "driver table is twenty words");

// ---- Handle -------------------------------------------------------------------

typedef struct os_file_s {
  uintptr_t handle;  // driver value; never 0 for an open handle
  const os_file_ops_t *ops;
  char *name;        // prepared name; for a double-NUL name a copy of the whole list
  int64_t size;      // sparse mode only: high-water size (size at open or furthest write end)
  uint8_t delete_on_close;
  uint8_t sparse;    // zero blocks of positioned writes are skipped or punched
  uint8_t punch;     // sparse mode punches zero runs (file not truncated at open)
} os_file_t;

// ---- Control codes ------------------------------------------------------------

#define OS_FILE_GET_INFO 0            // out: os_file_info_t, len 160
#define OS_FILE_GET_LAST_ERROR 1      // out: u32 error class (os_error_type)
#define OS_FILE_GET_STAT 2            // out: os_stat_t, len 128
#define OS_FILE_GET_SPARSE_RANGES 3   // driver-defined, len 0
#define OS_FILE_IS_SPARSE 4           // answer 1: the driver supports sparse writing
#define OS_FILE_PUNCH_HOLE 5          // in: os_file_punch_hole_t, len 0
#define OS_FILE_SET_TIMES 6           // in: os_file_times_t, len 48
#define OS_FILE_LOCK 7                // in: os_file_range_lock_t, len 24; answer 0 / -1
#define OS_FILE_SET_READ_TIMEOUT 8    // in: u32 ms, len 4
#define OS_FILE_SET_WRITE_TIMEOUT 9   // in: u32 ms, len 4
#define OS_FILE_IOCTL10 10            // in: os_file_ioctl10_t, len 8; remote drivers only
#define OS_FILE_IOCTL11 11            // in: a pointer, len 0; remote drivers only
#define OS_FILE_CHMOD 12              // the mode itself in place of the data pointer
#define OS_FILE_CHOWN 13              // in: os_file_chown_t, len 8
// in: os_file_times_t, len 48: atime and mtime applied as they are, a time
// whose seconds are 0 included (OS_FILE_SET_TIMES keeps such a time
// unchanged instead); local driver only
#define OS_FILE_SET_TIMES_EXACT 14

// Kinds of os_file_info_t.
#define OS_FILE_KIND_DIR 1
#define OS_FILE_KIND_FILE 2   // a file or anything else
#define OS_FILE_KIND_VDEV 3   // a virtual device
#define OS_FILE_KIND_BDEV 5   // a block device

#define OS_FILE_MODEL_SIZE 128

// The records' 64-bit members are aligned to 8 explicitly, so that their
// sizes (the lengths the control codes send along) are the same on every ABI.
typedef struct os_file_info_s {
  uint32_t kind;
  alignas(8) int64_t size;
  alignas(8) int64_t offset;
  uint32_t block_size;
  char model[OS_FILE_MODEL_SIZE];  // device or medium description; "" when unknown
} os_file_info_t;

typedef struct os_file_punch_hole_s {
  uint32_t mode;  // not used by the local driver
  alignas(8) int64_t offset;
  alignas(8) int64_t length;
} os_file_punch_hole_t;

// Operation word: low nibble 1 takes a shared lock, any other value an
// exclusive one; bit 0x10 fails at once instead of waiting; 3 releases.
#define OS_FILE_LOCK_SHARED 0x1u
#define OS_FILE_LOCK_EXCL 0x2u
#define OS_FILE_LOCK_UNLOCK 0x3u
#define OS_FILE_LOCK_NOWAIT 0x10u

typedef struct os_file_range_lock_s {
  uint32_t op;
  alignas(8) int64_t offset;
  alignas(8) int64_t length;
} os_file_range_lock_t;

typedef struct os_file_ioctl10_s {
  uint32_t value;
  uint8_t flag;
} os_file_ioctl10_t;

typedef struct os_file_chown_s {
  uint32_t uid;
  uint32_t gid;
} os_file_chown_t;

static_assert(sizeof(os_file_info_t) == 160, "info record is 160 bytes");
static_assert(sizeof(os_file_range_lock_t) == 24, "lock record is 24 bytes");
static_assert(sizeof(os_file_punch_hole_t) == 24, "punch record is 24 bytes");
static_assert(sizeof(os_file_ioctl10_t) == 8, "code 10 record is 8 bytes");
static_assert(sizeof(os_file_chown_t) == 8, "chown record is 8 bytes");

// Error classes of OS_FILE_GET_LAST_ERROR.
#define OS_FILE_ERR_NONE 0
#define OS_FILE_ERR_IO 1        // media or I/O error
#define OS_FILE_ERR_GONE 2      // device gone
#define OS_FILE_ERR_OTHER 3

// Families of os_error_type.
#define OS_ERROR_FAMILY_WIN 1    // Windows error numbers (as a remote server reports them)
#define OS_ERROR_FAMILY_POSIX 2  // errno values (any family but 1)

// ---- Opening and closing -----------------------------------------------------

// Opens a name (see os_file_fmt_name; /dev/<driver> names a built-in device;
// with OS_PF_NAME_ZZ_END the name is a double-NUL list {path, kind, stream}).
// NULL on failure with errno set: the driver's, ENAMETOOLONG for a name of
// 4096 bytes or more, EINVAL for a list without parts, EOPNOTSUPP for stream
// kinds other than "X". With SPARSE_W and WO or RW, positioned writes skip
// (TRUNC) or punch out (no TRUNC) zero blocks of 4 KiB.
os_file_t *os_file_open(const char *name, os_pf_flags_t flags);
// A plain name (always normalised, no double-NUL form, no sparse mode) with
// the Windows-style creation arguments.
os_file_t *os_file_open_disp(const char *name, uint32_t access, uint32_t share, uint32_t disposition);
// A plain name (always normalised) with descriptor-API flags (PL_O_*) and a
// creation mode: the open of the descriptor API.
os_file_t *os_file_open_posix(const char *name, int pl_flags, int mode);
// Ends the data of f as its close would, leaving the close nothing but the
// descriptor: a sparse handle is extended to its high-water size and synced
// (then no longer sparse); any other handle has nothing to end. 1, or 0
// with errno (the data may be short). Lets a caller judge a file whole
// before it gives the file a name. The handle's thread.
int os_file_finish(os_file_t *f);
// Closes and frees f, whether or not the driver's close succeeded (1 / 0).
// A sparse handle is first ended (os_file_finish); a failure there also
// gives 0. delete_on_close removes the file afterwards.
int os_file_close(os_file_t *f);

// ---- Generic calls -------------------------------------------------------------
// A driver without the slot: soft assertion and the failure value.

int os_file_read(os_file_t *ctx, void *buf, uint32_t len);
int os_file_write(os_file_t *ctx, const void *buf, uint32_t len);
int os_file_pread(os_file_t *ctx, void *buf, uint32_t len, int64_t offset);
// Sparse handles (and an offset other than -1) go through the sparse writer.
int os_file_pwrit(os_file_t *ctx, const void *buf, uint32_t len, int64_t offset);
int os_file_readv(os_file_t *ctx, const struct iovec *iov, int count);
int os_file_writv(os_file_t *ctx, const struct iovec *iov, int count);
int os_file_preadv(os_file_t *ctx, const struct iovec *iov, int count, int64_t offset);
int os_file_pwritv(os_file_t *ctx, const struct iovec *iov, int count, int64_t offset);
int os_file_fsync(os_file_t *ctx);
int os_file_ftruncate(os_file_t *ctx, int64_t size);
int64_t os_file_seek(os_file_t *ctx, int64_t offset, int whence);
int64_t os_file_offset(os_file_t *ctx);
int64_t os_file_size(os_file_t *ctx);
// The driver's answer; NULL f gives 0 silently. For OS_FILE_GET_INFO the
// model text is cleared before the driver runs.
int os_file_ioctl(os_file_t *ctx, int code, void *data, int len);

// Writes buf at offset, judged in pieces of 4 KiB aligned to the file's
// offsets: data runs with one driver pwrit each, zero runs punched out
// (punch) or skipped, and counted as written; a zero run the file system
// cannot punch (EOPNOTSUPP, ENOSYS) is written as data. Returns the bytes
// covered contiguously from offset: it stops after the first short data
// write. -1 when a data write or a punch failed (runs before it stay
// written).
int os_file_pwrit_sparse(os_file_t *f, int punch, os_file_pwrit_proc_t pwrit, uintptr_t handle,
                         const void *buf, uint32_t len, int64_t offset);
// The same writer on a bare local descriptor (a server's open files):
// afterwards the file reads back and is as long as after pwrite(2) of buf,
// but its zero runs take no blocks: skipped (punch 0: only for a range
// that holds no data yet, such as the unwritten part of a new file) or
// punched out. A file system that cannot punch gets the zeros written.
// Bytes covered as os_file_pwrit_sparse, or -1 with errno (runs before the
// failure stay written). Any thread that owns fd.
int os_fd_pwrite_sparse(int fd, int punch, const void *buf, uint32_t len, int64_t offset);

// ---- Control-code wrappers (each returns os_file_ioctl's answer) ---------------

int os_file_get_stat(os_file_t *f, struct os_stat_s *out);
int os_file_set_times(os_file_t *f, const struct os_file_times_s *t);
// OS_FILE_SET_TIMES_EXACT: what a copy takes from its source, whose time may
// lie within the first second of 1970.
int os_file_set_times_exact(os_file_t *f, const struct os_file_times_s *t);
int os_file_lock(os_file_t *f, uint32_t op, int64_t offset, int64_t length);
int os_file_ioctl10(os_file_t *f, uint32_t value, uint8_t flag);
int os_file_ioctl11(os_file_t *f, void *p);
int os_file_chmod(os_file_t *f, uint32_t mode);
int os_file_chown(os_file_t *f, uint32_t uid, uint32_t gid);
int os_file_get_sparse_ranges(os_file_t *f, void *p);
int os_file_is_sparse(os_file_t *f);
int os_file_punch_hole(os_file_t *f, uint32_t mode, int64_t offset, int64_t length);
// ms is clamped to 1000..600000 (each clamp logged at warn level), then sent
// with code 8 (is_read) or 9.
int os_file_read_write_timeout(os_file_t *f, int is_read, int ms);
int os_file_set_read_timeout(os_file_t *f, int ms);
int os_file_set_write_timeout(os_file_t *f, int ms);

// ---- Accessors and small calls -------------------------------------------------

// handle - 1: the descriptor of a local file.
int os_file_get_fd(os_file_t *f);
uintptr_t os_file_get_handle(os_file_t *f);  // 0 for a NULL f
const char *os_file_get_name(os_file_t *f);
int os_file_set_delete(os_file_t *f, int on);  // 1
// Opens name read-only and asks OS_FILE_GET_INFO; 0 when the open failed.
int os_file_get_info(const char *name, os_file_info_t *out);
// The descriptor the device-model lookup of OS_FILE_GET_INFO may aim its
// block-device ioctls at: handle - 1 for the local file driver, -1 for every
// other driver, whose values are no descriptors of this process.
int os_file_model_fd(const os_file_t *f);
// Status code of the current errno.
int os_file_last_verr(void);
// e = this place, the status code of errno and its text; returns 0.
int os_file_last_vperror(vperror_t *e);
// Error class (OS_FILE_ERR_*) of a code of the given family.
int os_error_type(int family, int code);

// ---- Device registry ----------------------------------------------------------

// A registered resolver: asked first for every prepared name.
typedef struct os_file_dev_resolver_s {
  const char *name;
  const os_file_ops_t *(*find)(const char *name);  // the driver, or NULL
} os_file_dev_resolver_t;

#define OS_FILE_DEV_RESOLVER_MAX 4

// Stores the resolver in the first empty slot: 0, or -1 when all are taken.
int os_file_dev_register(const os_file_dev_resolver_t *resolver);
// Registered resolvers in slot order; then "/dev/<name>" or "\dev\<name>"
// (prefix matched without case, name exactly) among the built-in devices;
// otherwise the local file driver.
const os_file_ops_t *os_file_dev_find(const char *name);

// Replaces the read and/or writ procedure (each when non-NULL) of f's
// standard-stream device and stores handle as f's driver value. The three
// standard tables are process-wide: the change applies to every handle of
// that device. Any other driver: logged, 0. Meant for start-up and shut-down.
int os_file_set_std_fd_proc(os_file_t *f, uintptr_t handle, os_file_read_proc_t read_proc,
                            os_file_writ_proc_t writ_proc);

// ---- Names -----------------------------------------------------------------

#define OS_FILE_NAME_SIZE 4096

// Prepares a plain name into out (4096 bytes): "\\.\PhysicalMemory" becomes
// "/dev/pmem"; otherwise the name is normalised (path_normalize: "\" turns
// into "/", blanks trimmed, runs of "/" squeezed) unless verbatim, and its
// "file://" and "file:///?/" prefixes stripped. A verbatim name (open flag
// OS_PF_NAME_NO_FMT) keeps every other byte, a backslash included: that is
// how paths built from directory entries reach the system unchanged. NULL
// with errno ENAMETOOLONG (and out empty) when the name does not fit.
char *os_file_fmt_name(const char *name, int verbatim, char *out);
// A leading "file://" is dropped, and a "/?/" right after it as well; every
// other byte is copied unchanged ("\" is a name byte, not a separator). out
// receives at most size bytes and may be path itself.
char *os_path_strip_prefix(const char *path, char *out, uint32_t size);
// Double-NUL name kinds: 0 plain path (one part), 1 "S", 2 "A", 3 "X"
// (extended attribute); -1 for no part or another kind.
int os_pathzz_type(const char *name);

// ---- Built-in devices (os_file_dev.cpp) ---------------------------------------

extern os_file_ops_t g_os_stdin_file_ops;
extern os_file_ops_t g_os_stdout_file_ops;
extern os_file_ops_t g_os_stderr_file_ops;
extern const os_file_ops_t g_os_null_file_ops;
extern const os_file_ops_t g_os_zero_file_ops;
extern const os_file_ops_t g_os_random_file_ops;

// The standard procedures, for putting redirected standard devices back.
int os_stdin_file_read(uintptr_t h, void *buf, uint32_t len);
int os_stdout_file_writ(uintptr_t h, const void *buf, uint32_t len);
int os_stderr_file_writ(uintptr_t h, const void *buf, uint32_t len);

// Operations shared by the virtual devices: sync and truncate give 1, seek,
// offset and size 0; ioctl answers OS_FILE_GET_INFO (kind 3, block size 512)
// and OS_FILE_GET_LAST_ERROR (class 0) with 1, every other code with 0.
int os_comm_file_sync(uintptr_t h);
int os_comm_file_truncate(uintptr_t h, int64_t size);
int64_t os_comm_file_seek(uintptr_t h, int64_t offset, int whence);
int64_t os_comm_file_offset(uintptr_t h);
int64_t os_comm_file_size(uintptr_t h);
int os_comm_file_ioctl(uintptr_t h, int code, void *data, int len);
