// Whole-file helpers over stdio streams (4096-byte chunks). Results are
// os_malloc'ed and freed by the caller with os_free; every failure frees what
// the call allocated. A read error is a failure, never a short result.
#pragma once

#include <stdint.h>
#include <stdio.h>

// The file as text: each 4096-byte chunk is appended as a C string (a NUL
// byte ends that chunk's text); reading stops after the first short chunk.
// NULL when the file cannot be opened or read, or nothing was appended.
char *os_cat(const char *path);
// The whole file; *len (when len is given) receives the byte count. NULL for
// an empty file.
void *os_cat_bin(const char *path, uint32_t *len);
// The whole file with one NUL byte appended (an empty file gives "").
char *os_cat_str(const char *path);

// Creates the parent directories, then writes the text without its
// terminator ("w") or len bytes ("wb"), replacing the file. 0, or -1 when
// the open, the write or the close failed.
int os_file_save_str(const char *path, const char *text);
int os_file_save(const char *path, const void *buf, uint32_t len);
// Copies src to dst (a dst ending in a separator receives src's base name),
// creating dst's parent directories. -1 when a read, a write or the close of
// dst failed.
int os_file_copy(const char *src, const char *dst);

// -1 when stat (following links) fails, 0 for a directory, 1 otherwise.
int os_is_file(const char *path);
// An existing non-directory: 0, untouched. A directory: EACCES, -1. A missing
// path is created empty (mode 0644) with its parent directories.
int os_file_touch(const char *path);
// Sets atime, mtime and ctime of an existing file to now in whole seconds.
int os_file_set_time_now(const char *path);
// Makes sure path (created when missing, mode 0644) can be extended to size
// bytes: extended and cut back to its current size. 0 or -1.
int os_file_save_space_check(const char *path, int64_t size);

// Positions fp after a UTF-8 byte-order mark, or at 0 when there is none;
// fseek's result.
int os_fskip_bom(FILE *fp);
// Writes the UTF-8 byte-order mark: items written (1 or 0).
int os_fwrite_bom(FILE *fp);
