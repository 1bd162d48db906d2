// Double-NUL lists.
#include "libpal/string/str_zz.h"

#include <string.h>

#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_assert.h"

int str_split_zz(const char *zz, char **array, uint32_t max, uint32_t *size) {
  PL_ASSERT_TXT(zz != NULL, "str!=NULL");
  const char *p = zz;
  uint32_t count = 0;
  while (*p != '\0') {
    if (count >= max) {
      PAL_LOG(LOG2_ERR, "[%s] error: more '0' sep, max_sep=%d\n", zz, (int)max);
      pl_dump_stack();
      return -1;
    }
    if (array != NULL) array[count] = const_cast<char *>(p);
    ++count;
    p += strlen(p) + 1;
  }
  if (size != NULL) *size = (uint32_t)(p - zz) + 1;
  return (int)count;
}

int str_zz_end(const char *zz, uint32_t bound) {
  if (zz == NULL) return -1;
  if (bound == 0) bound = 65536;
  // Both NULs must lie within bound, so the last candidate is bound - 2.
  for (uint32_t i = 0; i + 1 < bound; ++i) {
    if (zz[i] == '\0' && zz[i + 1] == '\0') return (int)i;
  }
  return -1;
}

char *str_zz_dup(const char *zz, uint32_t max) {
  uint32_t size = 0;
  if (str_split_zz(zz, NULL, max, &size) < 0) return NULL;
  return static_cast<char *>(os_memdup(zz, size));
}

int str_is_space(int c) { return c == ' ' || (c >= 9 && c <= 13); }

int str_is_quote(int c) { return c == '\'' || c == '"'; }
