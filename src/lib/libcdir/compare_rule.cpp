// The compare rule of copy and sync over two stat items.
#include "libcdir/compare_rule.h"

#include <string.h>

#include "libcdir/libcdir.h"
#include "libpal/os/os_stat.h"
#include "libpal/string/path.h"

namespace {

bool is_reg(uint32_t type) { return (type & OS_FILE_TYPE_MASK) == OS_FILE_TYPE_REG && !(type & OS_FILE_FLAG_LINK); }

bool links_differ(const char *a, const char *b) {
  if (a == NULL || b == NULL) return true;
  return path_icmp(a, b) != 0;
}

}  // namespace

int cdir_name_is_attr(const char *zz_name) {
  if (zz_name == NULL) return 0;
  for (const char *p = zz_name; *p != '\0'; p++) {
    if (*p != '\\') continue;
    if (p[1] == '\0') return 0;
    if (p[1] == '0') return (p[2] == '\\' && p[3] == '0') ? 0 : 1;
    p++;  // any other escape pair is part of the name
  }
  return 0;
}

cdir_cmp_result_t cdir_cmp_rule(uint32_t sub_mode, const mstat_item_t *src, const mstat_item_t *dst) {
  cdir_cmp_result_t r = {1, CDIR_STATE_NONE};
  if (sub_mode != CDIR_SUB_COPY_DIFF_SIZE_DATE && sub_mode != CDIR_SUB_SYNC_DIFF_SIZE_DATE) return r;

  if (src->flags & MSTAT_ITEM_HARDLINK) {
    if ((dst->flags & MSTAT_ITEM_HARDLINK) && !links_differ(src->link, dst->link)) r.copy = 0;
    return r;
  }
  // A destination hard link of other names is not the same file as a plain
  // source file: its siblings would change with it.
  if (dst->flags & MSTAT_ITEM_HARDLINK) return r;

  // The listing reports a symbolic link as a regular type with the link
  // flag, so both the type code and the link flag decide "regular file".
  const bool sreg = is_reg(src->type);
  const bool dreg = is_reg(dst->type);
  if (sreg != dreg) {
    if ((src->type & 0xffu) != (dst->type & 0xffu)) {
      r.state = CDIR_STATE_TYPE;
      return r;
    }
    r.state = CDIR_STATE_LINK;
    return r;
  }
  // Two links: a different target is a different entry, whatever sizes
  // and times say.
  if ((src->type & OS_FILE_FLAG_LINK) && (dst->type & OS_FILE_FLAG_LINK) && links_differ(src->link, dst->link)) {
    r.state = CDIR_STATE_LINK;
    return r;
  }
  if (src->size != dst->size) {
    r.state = CDIR_STATE_SIZE;
    return r;
  }
  const int64_t d = dst->mtime - src->mtime;
  if (d >= CDIR_TIME_SLACK_SEC || d <= -CDIR_TIME_SLACK_SEC) {
    r.state = CDIR_STATE_TIME;
    return r;
  }
  r.copy = 0;
  return r;
}
