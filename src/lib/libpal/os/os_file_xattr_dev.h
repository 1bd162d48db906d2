// The "xattr" driver: the value of one extended attribute of a file seen as
// a small file, so that attribute values are read and written with the same
// calls as file data. Reached only through double-NUL names
// {path, "X", attribute name} opened with OS_PF_NAME_ZZ_END.
//
// A read-only open reads the whole value at once; reads then serve that
// copy. A write replaces the whole value, so a value written in several
// pieces keeps only the last piece, and a write answers 0 (stored) or -1,
// never a byte count. Attribute calls never follow symbolic links.
#pragma once

#include <stdint.h>

#include "libpal/os/os_file.h"

// The driver value: a pointer to this record.
typedef struct os_xattr_file_s {
  char *path;     // owned copy of the file's path
  char *name;     // owned copy of the attribute name
  uint8_t *data;  // the value read at a read-only open; NULL otherwise
  uint32_t size;  // bytes in data
  uint32_t pos;   // read position
} os_xattr_file_t;

extern const os_file_ops_t g_os_xattr_file_ops;

// With OS_PF_RO the value is read whole (a missing attribute fails with
// ENODATA); otherwise the value starts empty. kind is not kept. 0 on
// failure with errno set; nothing stays allocated.
uintptr_t os_xattr_file_init_stream(const char *path, const char *kind, const char *stream, uint32_t flags);
// Frees the record: 1.
int os_xattr_file_exit(uintptr_t h);
// min(len, size - pos) bytes from pos onwards; 0 at the end.
int os_xattr_file_read(uintptr_t h, void *buf, uint32_t len);
// pos = the low 32 bits of offset, then read.
int os_xattr_file_pread(uintptr_t h, void *buf, uint32_t len, int64_t offset);
// Replaces the whole value by buf[0..len): 0, or -1 with errno. len 0
// stores nothing and gives 0.
int os_xattr_file_writ(uintptr_t h, const void *buf, uint32_t len);
// pos = the low 32 bits of offset, then writ; the offset does not change
// what is stored.
int os_xattr_file_pwrit(uintptr_t h, const void *buf, uint32_t len, int64_t offset);
// Nothing to do: 0.
int os_xattr_file_sync(uintptr_t h);
int os_xattr_file_truncate(uintptr_t h, int64_t size);
// Not supported: -1.
int64_t os_xattr_file_seek(uintptr_t h, int64_t offset, int whence);
int64_t os_xattr_file_offset(uintptr_t h);  // pos
int64_t os_xattr_file_size(uintptr_t h);    // size
// OS_FILE_GET_INFO: kind 2, size, offset = pos, block size 512, answer 1.
// OS_FILE_GET_LAST_ERROR: the error class of errno, answer 1. Others: 0.
int os_xattr_file_ioctl(uintptr_t h, int code, void *data, int len);
