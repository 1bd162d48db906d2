/*
 * Fills a caller's buffer one 32-bit word at a time from one of two process-wide generators, so
 * the output depends on state shared with their other users.
 */
#include "libpal/memory/random.h"

#include <stdlib.h>
#include <string.h>

#include "libpal/os/os_assert.h"
#include "libpal/basic/pl_random.h"

int memory_random_imp(int type, void *buf, uint32_t len) {
  PL_CHK_ASSERT_TXT(buf != NULL, "buf", -1);
  uint32_t (*next)(void) = type == 0 ? pl_rand_fast : pl_rand32_proc;
  uint8_t *p = static_cast<uint8_t *>(buf);
  const uint32_t whole = len - len % 4;
  for (uint32_t i = 0; i < whole; i += 4) {
    uint32_t w = next();
    memcpy(p + i, &w, 4);
  }
  // With len 7, whole is 4: the loop fills four bytes and one more word supplies the last three.
  if (whole != len) {
    uint32_t w = next();
    memcpy(p + whole, &w, len - whole);
  }
  return (int)len;
}

int memory_random(void *buf, uint32_t len) { return memory_random_imp(0, buf, len); }

int memory_random_srand(void *buf, uint32_t len) {
  srand((unsigned)(os_monotonic_ms() & 0xFFFFFFFFu));
  return memory_random_imp(1, buf, len);
}
