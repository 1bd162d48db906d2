// The check every reader of listing and batch text applies to a peer's name
// before it is joined to a local directory.
#include <string.h>

#include "librdir/rdir.h"
#include "libpal/string/str_escape.h"

namespace {

// Longer escaped names than this are refused: no entry name comes near it,
// and a decoded text is never longer than its escaped form.
constexpr uint32_t kNameMax = 8192;

}  // namespace

int rdir_name_is_safe(const char *ename, int allow_zz) {
  if (ename == NULL) return 0;
  const size_t elen = strlen(ename);
  if (elen == 0 || elen >= kNameMax) return 0;
  char dec[kNameMax];
  uint32_t olen = 0;
  if (str_unescape_tab_buf(ename, dec, sizeof dec, &olen) != 0) return 0;
  const size_t n = strlen(dec);
  if (n == 0) return 0;
  // A decoded NUL ends the entry name; what follows is the kind and the
  // attribute name of a zz name, which only zz names may carry.
  if (!allow_zz && n + 1 != olen) return 0;
  if (dec[0] == '.' && (n == 1 || (n == 2 && dec[1] == '.'))) return 0;
  return memchr(dec, '/', n) == NULL ? 1 : 0;
}
