/*
 * Serves small sequential reads from one large block, so the read function is called about once
 * per buffer instead of once per request. A request is a hit when its offset equals the position
 * after the last byte handed out. A hit that runs past the buffer takes the remainder and refills
 * once, while any other offset drops the contents. Whenever everything is consumed, the buffer is
 * emptied.
 */
#include "libpal/rt/hash/file_ra.h"

#include <errno.h>
#include <string.h>

#include "libpal/env/pl_alloc.h"

file_ra_t *file_ra_open(const file_ra_param_t *param) {
  if (param == NULL || param->read == NULL || param->buf_size < 0) return NULL;
  file_ra_t *ra = static_cast<file_ra_t *>(os_malloc0(sizeof(file_ra_t)));
  if (ra == NULL) return NULL;
  ra->buf_size = param->buf_size == 0 ? FILE_RA_DEFAULT_SIZE : param->buf_size;
  ra->buf = static_cast<uint8_t *>(os_malloc((unsigned)ra->buf_size));
  if (ra->buf == NULL) {
    os_free(ra);
    return NULL;
  }
  ra->size_limit = param->size_limit;
  ra->handle = param->handle;
  ra->read = param->read;
  return ra;
}

int file_ra_reset(file_ra_t *ra) {
  ra->consumed = 0;
  ra->valid = 0;
  return 0;
}

int file_ra_close(file_ra_t *ra) {
  if (ra == NULL) return 0;
  os_free(ra->buf);
  os_free(ra);
  return 0;
}

int file_ra_pread(file_ra_t *ra, void *dst, int len, uint64_t offset) {
  if (len <= 0) return 0;
  // Copying through the buffer would gain nothing here. The contents are dropped, so the next
  // small read refills.
  if (len >= ra->buf_size) {
    file_ra_reset(ra);
    return ra->read(ra->handle, dst, len, (int64_t)offset);
  }
  uint8_t *out = static_cast<uint8_t *>(dst);
  int copied = 0;
  // With 100 buffered bytes from offset 0 and 90 consumed, 30 bytes at 90 take 10 here and 20 from
  // a refill at 100.
  if (ra->valid > 0 && offset == ra->buf_offset + (uint64_t)ra->consumed) {
    const int avail = ra->valid - ra->consumed;
    const int k = len < avail ? len : avail;
    memcpy(out, ra->buf + ra->consumed, (size_t)k);
    ra->consumed += k;
    if (ra->consumed >= ra->valid) file_ra_reset(ra);
    if (k == len) return len;
    out += k;
    offset += (uint64_t)k;
    copied = k;
  } else {
    file_ra_reset(ra);
  }

  int want = ra->buf_size;
  if (ra->size_limit != 0) {
    if (offset >= ra->size_limit) return copied;
    if (ra->size_limit - offset < (uint64_t)want) want = (int)(ra->size_limit - offset);
  }
  const int got = ra->read(ra->handle, ra->buf, want, (int64_t)offset);
  if (got < 0) {
    // Keeps the read function's errno across the reset.
    const int saved = errno;
    file_ra_reset(ra);
    errno = saved;
    return -1;
  }
  // A read function that claims more than it was given room for is not
  // trusted with the buffer's bounds.
  const int held = got > want ? want : got;
  const int rest = len - copied;
  const int k = rest < held ? rest : held;
  memcpy(out, ra->buf, (size_t)k);
  ra->buf_offset = offset;
  ra->valid = held;
  ra->consumed = k;
  if (ra->consumed >= ra->valid) file_ra_reset(ra);
  return copied + k;
}
