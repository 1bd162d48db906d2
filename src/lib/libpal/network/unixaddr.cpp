// Unix-domain address values: a path or a name in the abstract namespace.
#include <string.h>

#include "libpal/network/os_ipaddr.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/str_safe.h"

void os_unixaddr_clear(os_unixaddr_t *u) {
  PL_CHK_ASSERT_VOID(u);
  memset(u->path, 0, sizeof(u->path));
}

int os_unixaddr_is_abstract(const os_unixaddr_t *u) {
  PL_CHK_ASSERT(u, 0);
  return u->abstract;
}

int os_unixaddr_is_equal(const os_unixaddr_t *u, const os_unixaddr_t *other) {
  PL_CHK_ASSERT(u && other, 0);
  return strncmp(u->path, other->path, sizeof(u->path)) == 0;
}

char *os_unixaddr_cstr(const os_unixaddr_t *u, char *data, int maxn) {
  // The copy below is bounded by the size of path, not by maxn, so a buffer shorter than
  // OS_UNIXADDR_CSTR_MAXN is refused here with NULL.
  PL_CHK_ASSERT(u && data && maxn >= OS_UNIXADDR_CSTR_MAXN, NULL);
  str_safecopy2_len(data, u->path, sizeof(u->path));
  return data;
}

// A null u ends the process, while a null text is only reported and returns 0 with the address
// unchanged. A nonzero abstract, such as 4, is stored as 1.
int os_unixaddr_cstr_set(os_unixaddr_t *u, const char *text, int abstract) {
  PL_ASSERT(u);
  PL_CHK_ASSERT_TXT(text, "cstr", 0);
  u->abstract = abstract ? 1 : 0;
  str_safecopy2_len(u->path, text, sizeof(u->path));
  return 1;
}
