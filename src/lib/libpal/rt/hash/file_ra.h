// Read-ahead cache: turns small consecutive positioned reads into large
// ones. A read that continues exactly where the previous one stopped is
// served from the buffer; any other read refills the buffer with one read of
// the buffer size at the asked offset. At most one buffer copy and one refill
// happen per call.
//
// A cache belongs to one thread at a time.
#pragma once

#include <stdint.h>

#define FILE_RA_DEFAULT_SIZE 0x200000

// Bytes read into buf (fewer at the end of the data), or a negative value.
typedef int (*file_ra_read_t)(void *handle, void *buf, int len, int64_t offset);

typedef struct file_ra_param_s {
  int buf_size;         // 0 means FILE_RA_DEFAULT_SIZE
  uint64_t size_limit;  // size of the data; 0 for none
  void *handle;         // first argument of read
  file_ra_read_t read;
} file_ra_param_t;

typedef struct file_ra_s {
  int buf_size;
  uint8_t *buf;
  int consumed;  // bytes of buf already handed out
  int valid;     // bytes held in buf; 0 means empty
  uint64_t size_limit;
  uint64_t buf_offset;  // data offset of buf[0]
  void *handle;
  file_ra_read_t read;
} file_ra_t;

// A new empty cache, or NULL (no memory, NULL record or read function, or a
// negative buffer size).
file_ra_t *file_ra_open(const file_ra_param_t *param);
// Bytes copied to dst (fewer than len at the end of the data or the size
// limit, 0 when there is nothing), or -1 when the read function failed (the
// buffer is then empty and errno is the read function's). A len of at least
// the buffer size bypasses the buffer and returns the read function's result.
int file_ra_pread(file_ra_t *ra, void *dst, int len, uint64_t offset);
int file_ra_reset(file_ra_t *ra);  // empties the buffer; 0
int file_ra_close(file_ra_t *ra);  // NULL is fine; 0
