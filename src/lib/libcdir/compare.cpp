// Whether a source item must go to the destination: the compare rule of the
// run's sub-mode over two stat items, and its use against the destination's
// listing or a destination path.
#include <string.h>
#include <sys/stat.h>

#include "libcdir/cdir_ctx.h"
#include "libcdir/cdir_log.h"
#include "libpal/basic/pl_sort.h"
#include "libpal/os/os_time.h"
#include "libpal/string/path.h"

namespace {

bool is_reg(uint32_t type) { return (type & OS_FILE_TYPE_MASK) == OS_FILE_TYPE_REG; }

// Link targets and first-link paths are names: compared byte for byte (a
// case-blind compare that also took "\\" for "/" left a changed target in
// place).
bool links_differ(const char *a, const char *b) {
  if (a == NULL || b == NULL) return true;
  return strcmp(a, b) != 0;
}

void log_reason(libcdir_ctx_t *ctx, const char *path, uint32_t state, const mstat_item_t *src,
                const mstat_item_t *dst) {
  switch (state) {
    case CDIR_STATE_TYPE:
      cdir_sync_file_reason(ctx, "[%s] type 0x%x!=0x%x ", path, dst->type, src->type);
      break;
    case CDIR_STATE_LINK:
      cdir_sync_file_reason(ctx, "[%s] link_name [%s] != [%s]", path, dst->link ? dst->link : "",
                            src->link ? src->link : "");
      break;
    case CDIR_STATE_SIZE:
      cdir_sync_file_reason(ctx, "[%s] size=%lld != %lld", path, static_cast<long long>(dst->size),
                            static_cast<long long>(src->size));
      break;
    case CDIR_STATE_TIME: {
      char dt[32], st[32];
      os_get_time_str(dst->mtime, dt, sizeof dt);
      os_get_time_str(src->mtime, st, sizeof st);
      cdir_sync_file_reason(ctx, "[%s] time=%lld.%09u (%s) != %lld.%09u (%s)", path, static_cast<long long>(dst->mtime),
                            dst->mtime_ns, dt, static_cast<long long>(src->mtime), src->mtime_ns, st);
      break;
    }
    case CDIR_STATE_VALUE:
      cdir_sync_file_reason(ctx, "[%s] value digest %016llx != %016llx", path, static_cast<unsigned long long>(dst->digest),
                            static_cast<unsigned long long>(src->digest));
      break;
    case CDIR_STATE_ATTR:
      cdir_sync_file_reason(ctx, "[%s] mode=0%o uid=%u gid=%u != 0%o %u %u", path, dst->mode & 07777u, dst->uid,
                            dst->gid, src->mode & 07777u, src->uid, src->gid);
      break;
    default:
      break;
  }
}

uint32_t want_mode(const os_file_lstat_t *a) { return (a->type & OS_FILE_FLAG_MODE_ALT) ? a->mode_alt : a->mode; }

// What a block-compare mode reads to compare: a regular file's data (a
// hard-link item goes by its own steps, as it always did). A link, a
// special file, an empty file and an attribute item have no blocks: their
// listings tell all there is.
bool compares_blocks(const mstat_item_t *src) {
  if (src->flags & MSTAT_ITEM_HARDLINK) return true;
  return is_reg(src->type) && !(src->type & (OS_FILE_FLAG_LINK | OS_FILE_FLAG_JUNCTION)) && src->size != 0 &&
         !cdir_name_is_attr(src->name);
}

}  // namespace

cdir_cmp_result_t cdir_cmp_rule(uint32_t sub_mode, const mstat_item_t *src, const mstat_item_t *dst, uint32_t time_step) {
  cdir_cmp_result_t r = {1, CDIR_STATE_NONE};
  if (sub_mode != CDIR_SUB_COPY_DIFF_SIZE_DATE && sub_mode != CDIR_SUB_SYNC_DIFF_SIZE_DATE) return r;

  if (src->flags & MSTAT_ITEM_HARDLINK) {
    if ((dst->flags & MSTAT_ITEM_HARDLINK) && !links_differ(src->link, dst->link)) r.copy = 0;
    return r;
  }
  // A destination name that shares its data with other names is not the
  // plain file the source has, whatever its size and time.
  if (dst->flags & MSTAT_ITEM_HARDLINK) return r;

  const bool sreg = is_reg(src->type);
  const bool dreg = is_reg(dst->type);
  if (sreg != dreg) {
    r.state = (src->type & 0xffu) != (dst->type & 0xffu) ? CDIR_STATE_TYPE : CDIR_STATE_LINK;
    return r;
  }
  // A change of kind is a change whatever the sizes and times say: a link
  // is no special file (a link's low type bits are its target's, which do
  // not make it another kind), and a FIFO is no device and a socket no
  // FIFO, though all three are special.
  const bool slink = (src->type & OS_FILE_FLAG_LINK) != 0;
  const bool dlink = (dst->type & OS_FILE_FLAG_LINK) != 0;
  const uint32_t skind = src->type & OS_FILE_TYPE_MASK;
  const uint32_t dkind = dst->type & OS_FILE_TYPE_MASK;
  if (slink != dlink || (!slink && skind != dkind) ||
      (!slink && skind == OS_FILE_TYPE_SPECIAL && (src->mode & S_IFMT) != (dst->mode & S_IFMT))) {
    r.state = CDIR_STATE_TYPE;
    return r;
  }
  // Two links with different targets are different entries whatever their
  // sizes and times say.
  if ((src->type & OS_FILE_FLAG_LINK) && (dst->type & OS_FILE_FLAG_LINK) && links_differ(src->link, dst->link)) {
    r.state = CDIR_STATE_LINK;
    return r;
  }
  if (src->size != dst->size) {
    r.state = CDIR_STATE_SIZE;
    return r;
  }
  // An attribute's value changes without its size or its entry's time
  // moving: the digests of both listings tell. A listing without them (an
  // older peer) leaves size and time to decide.
  if (src->digest != 0 && dst->digest != 0 && src->digest != dst->digest) {
    r.state = CDIR_STATE_VALUE;
    return r;
  }
  // Exact where both sides keep fine times: an edit a second (or less)
  // after the last copy, same size, is still an edit.
  if (!cdir_times_equal(src->mtime, src->mtime_ns, dst->mtime, dst->mtime_ns, time_step)) {
    r.state = CDIR_STATE_TIME;
    return r;
  }
  r.copy = 0;
  return r;
}

bool cdir_block_compare_mode(uint32_t sub_mode) {
  return sub_mode == CDIR_SUB_SYNC_BIN || sub_mode == CDIR_SUB_SYNC_HASH || sub_mode == CDIR_SUB_SYNC_RSYNC ||
         sub_mode == CDIR_SUB_SYNC_AUTO_HASH_RSYNC;
}

int cdir_attr_differs(const os_file_lstat_t *want, uint32_t mode, uint32_t uid, uint32_t gid, int is_link,
                      int may_chown) {
  uint32_t bits = want_mode(want) & 07777u;
  // An entry that cannot be given its owner is given no set-ID bits either
  // (cdir_apply_owner_mode): their absence there is no difference.
  if (!may_chown && (want->uid != uid || want->gid != gid)) bits &= ~06000u;
  if (!is_link && bits != (mode & 07777u)) return 1;
  return may_chown && (want->uid != uid || want->gid != gid) ? 1 : 0;
}

void cdir_item_want_lstat(const cdir_settings_t *cfg, const mstat_item_t *item, os_file_lstat_t *out) {
  cdir_rstat_to_new_lstat(cfg, item, out);
  out->link = nullptr;
  if (cfg->dst_drops_setid) {
    out->mode &= ~06000u;
    out->mode_alt &= ~06000u;
  }
}

int cdir_cmp_file(libcdir_ctx_t *ctx, const char *path, mstat_item_t *src, mstat_item_t *dst) {
  src->dst_size = dst->size;
  const bool block = cdir_block_compare_mode(ctx->cfg.sub_mode);
  const bool attr = cdir_name_is_attr(src->name) != 0;
  const uint32_t rule = block && !compares_blocks(src) ? CDIR_SUB_SYNC_DIFF_SIZE_DATE : ctx->cfg.sub_mode;
  cdir_cmp_result_t r = cdir_cmp_rule(rule, src, dst, cdir_time_step(ctx));
  // Both listings' digests of an attribute's value agree: the value is the
  // same, and an entry that keeps its file needs it set no more.
  if (attr && src->digest != 0 && src->digest == dst->digest && src->size == dst->size)
    src->flags |= CDIR_ITEM_VALUE_SAME;
  // Without both digests a block-compare mode cannot tell an attribute's
  // value by its size and time: it goes.
  if (block && attr && !(src->flags & CDIR_ITEM_VALUE_SAME)) r.copy = 1;
  // Equal data with other permission bits or owner: only those change. A
  // hard-link item's attributes are its first link's, and an attribute item
  // has none of its own.
  if (r.copy == 0 && r.state == CDIR_STATE_NONE && !((src->flags | dst->flags) & MSTAT_ITEM_HARDLINK) &&
      !attr) {
    os_file_lstat_t want;
    cdir_item_want_lstat(&ctx->cfg, src, &want);
    if (cdir_attr_differs(&want, dst->mode, dst->uid, dst->gid, (dst->type & OS_FILE_FLAG_LINK) != 0, ctx->cfg.may_chown))
      r.state = CDIR_STATE_ATTR;
  }
  // A block-compare mode compares every file's data; one whose listings
  // agree in everything else needs nothing more when the data agrees too.
  if (block && !((src->flags | dst->flags) & MSTAT_ITEM_HARDLINK) && compares_blocks(src)) {
    const cdir_cmp_result_t listed = cdir_cmp_rule(CDIR_SUB_SYNC_DIFF_SIZE_DATE, src, dst, cdir_time_step(ctx));
    os_file_lstat_t want;
    cdir_item_want_lstat(&ctx->cfg, src, &want);
    // A first name whose further names the run links again is left to the
    // hard-link steps as it always was.
    const bool linked = (ctx->cfg.i_rdir_flags & RDIR_FLAG_HARDLINK) != 0 && src->nlink > 1;
    if (listed.copy == 0 && dst->nlink <= 1 && !linked &&
        !cdir_attr_differs(&want, dst->mode, dst->uid, dst->gid, 0, ctx->cfg.may_chown))
      src->flags |= CDIR_ITEM_LISTED_SAME;
  }
  if (r.state != CDIR_STATE_NONE) {
    log_reason(ctx, path, r.state, src, dst);
    cdir_item_set_state(src, r.state);
    cdir_item_set_state(dst, r.state);
  }
  return r.copy;
}

int cdir_cmp_item(libcdir_ctx_t *ctx, mstat_item_t *item, const char *dir, mstat_item_t *dst_items,
                  uint32_t dst_count) {
  const int i = dst_items != NULL ? pl_bsearch(item->name, dst_items, dst_count, sizeof(mstat_item_t),
                                               cdir_rstat_cmp_key_name)
                                  : -1;
  if (i < 0) {
    cdir_sync_file_reason(ctx, "+cp name=[%s]", item->name);
    item->dst_size = 0;
    cdir_item_set_state(item, CDIR_STATE_NEW);
    return 1;
  }
  char path[CDIR_PATH_SIZE];
  path_build_child(path, sizeof path, dir, item->name);
  return cdir_cmp_file(ctx, path, item, &dst_items[i]);
}
