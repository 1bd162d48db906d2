// CRC-32 of a file's content, read in 2 MiB pieces through the file layer.
// Kept apart from the checksums, which the platform base uses below the file
// layer.
#include <stdint.h>

#include "libpal/env/pl_alloc.h"
#include "libpal/basic/pl_hash.h"
#include "libpal/rt/hash/crc_file.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_file.h"

int hash_crc32_file(const char *path, uint32_t *crc) {
  PL_CHK_ASSERT(crc != NULL, -1);
  os_file_t *f = os_file_open(path, OS_PF_RO | OS_PF_POPEN | OS_PF_SEQUENTIAL);
  if (f == NULL) return -1;
  const uint32_t piece = 2u << 20;
  uint8_t *buf = static_cast<uint8_t *>(os_malloc(piece));
  int ret = buf != NULL ? 0 : -1;
  *crc = 0;
  while (buf != NULL) {
    const int n = os_file_read(f, buf, piece);
    if (n < 0) {
      ret = -1;
      break;
    }
    *crc = hash_crc32(buf, n, *crc);
    if ((uint32_t)n < piece) break;
  }
  os_free(buf);
  os_file_close(f);
  return ret;
}
