// Engine file operations: creating an entry from its attributes, writing a
// small file from memory, reading a small file as Base64, and copying or
// syncing one file from end to end (the data itself moves in lane_copy.cpp).
//
// Destination safety: an entry that is replaced by a regular file is never
// opened through a symbolic link, a device or a FIFO, and a name that shares
// its data with other names is unlinked first so that those names keep their
// data. Attributes (times above all) are applied only after a complete
// transfer, so an interrupted copy never looks up to date.

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "libcdir/cdir_ctx.h"
#include "libcdir/cdir_log.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_fs.h"
#include "libpal/string/path.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_zz.h"
#include "libpal/os/os_file_xattr.h"

namespace {

const char *show(const cdir_settings_t *cfg, const char *path, char *buf) { return cdir_pathzz_real(cfg, path, buf); }

const char *last_text(const cdir_run_state_t *run) { return verr2str(run->last_verr.load()); }

// The status code of errno, recorded with the run.
int report_errno(cdir_run_state_t *run, int e) {
  const int code = os_verr_get(e);
  cdir_verr_check(run, code);
  return code;
}

}  // namespace

// A run that may not give entries other owners makes them its own rather
// than failing on every chown: owner and group become the running user's,
// and a mode with set-ID bits loses them when the owner so changes.
void cdir_own_ids_unless_root(const cdir_settings_t *cfg, os_file_lstat_t *st) {
  if (cfg->may_chown) return;
  const uint32_t uid = static_cast<uint32_t>(geteuid());
  const uint32_t gid = static_cast<uint32_t>(getegid());
  if (st->uid == uid && st->gid == gid) return;
  st->uid = uid;
  st->gid = gid;
  st->mode &= ~06000u;
  st->mode_alt &= ~06000u;
}

namespace {

cdir_side_t *dst_side(libcdir_ctx_t *ctx) { return &ctx->sides[CDIR_DST]; }

}  // namespace

int cdir_create_entry(const cdir_settings_t *cfg, cdir_side_t *dst, mstat_item_t *item, const char *path) {
  os_file_lstat_t st;
  cdir_rstat_to_new_lstat(cfg, item, &st);
  cdir_own_ids_unless_root(cfg, &st);
  char link[CDIR_PATH_SIZE];
  if (item->link != NULL && (item->type & OS_FILE_FLAG_LINK)) {
    uint32_t olen = 0;
    const int rc = str_unescape_tab_buf(item->link, link, sizeof link, &olen);
    // A target with a NUL inside would make a link to its first part.
    if (rc != 0 || olen - 1 != strlen(link)) {
      errno = rc == VERR_NAME_TOO_LONG ? ENAMETOOLONG : EINVAL;
      return -1;
    }
    st.link = link;
  } else {
    st.link = NULL;
  }
  // A plain destination name (not an attribute) must not lead the create
  // through a link or into a shared inode.
  if (!cdir_name_is_attr(item->name)) {
    const int is_dir = (item->type & OS_FILE_TYPE_MASK) == OS_FILE_TYPE_DIR;
    if (dst->ops->dst_prepare(dst, path, is_dir) < 0) return -1;
  }
  return dst->ops->create(dst, path, &st);
}

int cdir_report_create_failed(const cdir_settings_t *cfg, cdir_run_state_t *run, const char *path) {
  const int e = errno;
  char buf[CDIR_PATH_SIZE];
  errno = e;
  CDIR_LOG(LOG2_ERR | LOG2_ERRNO, "o_open [%s] error: ", show(cfg, path, buf));
  cdir_run_stat_o_fail(cfg, run, 0, path);
  report_errno(run, e);
  return -1;
}

int cdir_create_or_fail(const cdir_settings_t *cfg, cdir_run_state_t *run, cdir_side_t *dst, mstat_item_t *item,
                        const char *path) {
  if (cdir_create_entry(cfg, dst, item, path) == 0) return 0;
  return cdir_report_create_failed(cfg, run, path);
}

void cdir_acls_reset(libcdir_ctx_t *ctx, const char *path, bool dir) {
  cdir_side_t *out = dst_side(ctx);
  for (const char *acl : {OS_XATTR_POSIX_ACL_ACCESS, OS_XATTR_POSIX_ACL_DEFAULT}) {
    if (!dir && strcmp(acl, OS_XATTR_POSIX_ACL_DEFAULT) == 0) continue;
    // One request per ACL on a daemon that removes one; an older daemon
    // takes the empty value (an open and a close).
    int r = out->ops->xattr_remove(out, path, acl);
    if (r != 0 && errno == EOPNOTSUPP && !out->ops->local_files) r = out->ops->xattr_set(out, path, acl, "", 0);
    // An entry whose copy failed is not there: its own line said so.
    if (r != 0 && errno != ENOENT && errno != ENODATA)
      CDIR_LOG(LOG2_ERR | LOG2_ERRNO, "[%s] %s kept, err: ", path, acl);
  }
}

void cdir_xattrs_reset(libcdir_ctx_t *ctx, const char *path) {
  if ((ctx->cfg.i_rdir_flags & RDIR_FLAG_XATTR) == 0 || ctx->cfg.need_dst_list || (ctx->cfg.flags & CDIR_FLAG_DRY_RUN))
    return;
  cdir_side_t *out = dst_side(ctx);
  char *there = NULL;
  if (out->ops->xattr_summary(out, path, OS_XATTR_INFO_OTHER, &there) != 0) {
    const int e = errno;
    // An entry whose copy failed is not there: its own line said so.
    if (e != EOPNOTSUPP && e != ENOENT) {
      CDIR_LOG(LOG2_ERR | LOG2_ERRNO, "o_read [%s] attributes error: ", path);
      cdir_stat_o_fail(ctx, 0, path);
      report_errno(&ctx->run, e);
    }
    return;
  }
  for (char *p = there; p != NULL && *p != '\0';) {
    char *nl = strchr(p, '\n');
    if (nl != NULL) *nl = '\0';
    char *tab = strchr(p, '\t');
    if (tab != NULL) *tab = '\0';
    if (strncmp(p, "user.", 5) == 0 && out->ops->xattr_remove(out, path, p) != 0 && errno != ENODATA) {
      const int e = errno;
      CDIR_LOG(LOG2_ERR | LOG2_ERRNO, "remove [%s] %s error: ", path, p);
      cdir_stat_o_fail(ctx, 0, path);
      report_errno(&ctx->run, e);
    }
    p = nl != NULL ? nl + 1 : NULL;
  }
  os_free(there);
}

int cdir_make_dir_entry(libcdir_ctx_t *ctx, mstat_item_t *item, const char *path) {
  // A directory stays the run's own until the run is done with it
  // (cdir_dir_finish): nobody else can rename it or plant links in it
  // while files are written there.
  const bool dir = (item->type & OS_FILE_TYPE_MASK) == OS_FILE_TYPE_DIR && !(item->type & OS_FILE_FLAG_LINK) &&
                   !cdir_name_is_attr(item->name);
  cdir_side_t *out = dst_side(ctx);
  // A directory made now drops what it inherits as it is made (locally,
  // and on a daemon that agreed to it); one that is there already (a run
  // that lists no destination finds it) is reset here, as is every
  // directory a daemon that keeps what it inherits makes (a sync makes
  // only those its listing lacks).
  struct stat cur;
  const bool acls = dir && cdir_has_attr_items(&ctx->cfg) && !(ctx->cfg.flags & CDIR_FLAG_DRY_RUN);
  // Looked at only where a made one needs no reset: a side that keeps
  // what its entries inherit resets each.
  const bool found = acls && !ctx->cfg.need_dst_list && cdir_side_drops_inherited_acls(out) &&
                     out->ops->lstat(out, path, &cur) == 0 && S_ISDIR(cur.st_mode);
  if ((dir ? out->ops->mkdir_private(out, path) : cdir_create_entry(&ctx->cfg, out, item, path)) == 0) {
    if (acls && (found || !cdir_side_drops_inherited_acls(out))) cdir_acls_reset(ctx, path, true);
    // The attributes a directory found there has beyond the source's go
    // too (a made one has none).
    if (acls && (found || !cdir_side_drops_inherited_acls(out))) cdir_xattrs_reset(ctx, path);
    if (dir) {
      os_file_lstat_t want;
      cdir_item_want_lstat(&ctx->cfg, item, &want);
      cdir_pending_add(ctx, path, &want);
    }
    return 0;
  }
  const int e = errno;
  const int code = os_verr_get(e);
  errno = e;
  CDIR_LOG(LOG2_ERR | LOG2_ERRNO, "mkdirs [%s] error: ", path);
  if (code != VERR_EXISTS) cdir_verr_check(&ctx->run, code);
  // Its entries would each fail as "not found" beneath it: this line says
  // it for them (one found there, as a race makes it, is entered as any).
  if (dir && code != VERR_EXISTS) cdir_pending_unmade(ctx, path);
  cdir_stat_o_fail(ctx, 0, path);
  return -1;
}

bool cdir_root_want(const libcdir_ctx_t *ctx, os_file_lstat_t *want) {
  const os_stat_t &r = ctx->sides[CDIR_SRC].root.st;
  if ((r.type & OS_FILE_TYPE_MASK) != OS_FILE_TYPE_DIR) return false;
  mstat_item_t it;
  memset(&it, 0, sizeof it);
  it.type = r.type;
  it.mode = r.mode;
  it.mode_alt = stat_mode_alt(r.type);
  it.uid = r.uid;
  it.gid = r.gid;
  it.atime = r.atime.sec;
  it.mtime = r.mtime.sec;
  it.atime_ns = cdir_ns_part(r.atime);
  it.mtime_ns = cdir_ns_part(r.mtime);
  cdir_item_want_lstat(&ctx->cfg, &it, want);
  return true;
}

namespace {

// The lines of an attribute summary ("name\tX\tsize\tdigest\n" each),
// one per call of each(name, line); NULL holds none.
template <typename Each>
void each_summary_line(char *text, Each each) {
  for (char *p = text; p != NULL && *p != '\0';) {
    char *nl = strchr(p, '\n');
    if (nl != NULL) *nl = '\0';
    char *tab = strchr(p, '\t');
    if (tab != NULL) {
      *tab = '\0';
      each(p, tab + 1);
      *tab = '\t';
    }
    if (nl == NULL) break;
    *nl = '\n';
    p = nl + 1;
  }
}

}  // namespace

int cdir_copy_entry_attrs(libcdir_ctx_t *ctx, const char *src, const char *dir, bool is_dir) {
  return cdir_entry_attrs_copy(&ctx->cfg, &ctx->run, &ctx->sides[CDIR_SRC], dst_side(ctx), src, dir, is_dir);
}

int cdir_entry_attrs_copy(const cdir_settings_t *cfg, cdir_run_state_t *run, cdir_side_t *in, cdir_side_t *out,
                          const char *src, const char *dir, bool is_dir) {
  if (!cdir_has_attr_items(cfg) || (cfg->flags & CDIR_FLAG_DRY_RUN)) return 0;
  const uint32_t which = (cfg->i_rdir_flags & RDIR_FLAG_XATTR) ? OS_XATTR_INFO_ALL : OS_XATTR_INFO_ACL;
  int rc = 0;
  auto fail = [&](const char *what, const char *name) {
    const int e = errno;
    CDIR_LOG(LOG2_ERR | LOG2_ERRNO, "%s [%s] %s error: ", what, dir, name);
    cdir_run_stat_o_fail(cfg, run, CDIR_NAME_DIR, dir);
    report_errno(run, e);
    rc = -1;
  };
  // What an entry has: 1 known (text NULL: nothing), 0 not known from a
  // daemon too old to tell (it answers "not supported"), -1 failed
  // (reported).
  auto summary = [&](cdir_side_t *side, const char *path, char **text) {
    if (side->ops->xattr_summary(side, path, which, text) == 0) return 1;
    const int e = errno;
    if (e == EOPNOTSUPP) {
      CDIR_LOG(LOG2_WARN, "[%s] only the ACLs are copied: the daemon tells no attribute summary of one entry", path);
      return 0;
    }
    CDIR_LOG(LOG2_ERR | LOG2_ERRNO, "%s [%s] attributes error: ", side == in ? "i_read" : "o_read", path);
    if (side == in)
      cdir_run_stat_i_fail(cfg, run, 0, path);
    else
      cdir_run_stat_o_fail(cfg, run, 0, path);
    report_errno(run, e);
    rc = -1;
    return -1;
  };
  char *have = NULL;
  const int have_known = summary(in, src, &have);
  // Nothing is taken away from the copy when the source's side is not
  // known for a failure.
  if (have_known < 0) return rc;
  char *there = NULL;
  const int there_known = summary(out, dir, &there);
  // Sets the source's value of name on dir: 1 set, 0 the source has none,
  // -1 failed (reported).
  auto copy_value = [&](const char *name) {
    const int len = in->ops->xattr_get(in, src, name, NULL, 0);
    if (len < 0 && !in->ops->local_files && (errno == ENODATA || errno == ENOENT)) return 0;
    char *buf = len >= 0 ? static_cast<char *>(os_malloc(static_cast<unsigned>(len) + 1)) : NULL;
    const int n = buf != NULL ? in->ops->xattr_get(in, src, name, buf, static_cast<uint32_t>(len)) : -1;
    int r = 1;
    if (n < 0) {
      const int e = errno;
      CDIR_LOG(LOG2_ERR | LOG2_ERRNO, "i_read [%s] %s error: ", src, name);
      cdir_run_stat_i_fail(cfg, run, 0, src);
      report_errno(run, e);
      rc = r = -1;
    } else if (out->ops->xattr_set(out, dir, name, buf, n) != 0) {
      fail("o_write", name);
      r = -1;
    }
    os_free(buf);
    return r;
  };
  auto remove = [&](const char *name) {
    int r = out->ops->xattr_remove(out, dir, name);
    // A daemon too old to remove one clears an ACL by its empty value;
    // its other attributes it cannot tell either, so none is asked to go.
    if (r != 0 && errno == EOPNOTSUPP && !out->ops->local_files && os_xattr_is_posix_acl(name))
      r = out->ops->xattr_set(out, dir, name, "", 0);
    if (r != 0 && errno != ENODATA) fail("remove", name);
  };
  if (have_known == 0) {
    // Its ACLs, whose names are known, are asked one by one (a value or
    // none); its other attributes stay unknown and are neither set nor
    // removed.
    for (const char *acl : {OS_XATTR_POSIX_ACL_ACCESS, OS_XATTR_POSIX_ACL_DEFAULT}) {
      if (!is_dir && strcmp(acl, OS_XATTR_POSIX_ACL_DEFAULT) == 0) continue;
      if (copy_value(acl) == 0) remove(acl);
    }
    os_free(there);
    return rc;
  }
  each_summary_line(have, [&](const char *name, const char *line) {
    // An equal summary line (size and digest) is an equal value.
    bool same = false;
    each_summary_line(there, [&](const char *n, const char *l) {
      same = same || (strcmp(n, name) == 0 && strcmp(l, line) == 0);
    });
    if (!same) copy_value(name);
  });
  auto drop = [&](const char *name) {
    bool kept = false;
    each_summary_line(have, [&](const char *n, const char *) { kept = kept || strcmp(n, name) == 0; });
    if (!kept) remove(name);
  };
  if (there_known > 0) {
    each_summary_line(there, [&](const char *name, const char *) { drop(name); });
  } else if (there_known == 0) {
    for (const char *acl : {OS_XATTR_POSIX_ACL_ACCESS, OS_XATTR_POSIX_ACL_DEFAULT}) {
      if (is_dir || strcmp(acl, OS_XATTR_POSIX_ACL_DEFAULT) != 0) drop(acl);
    }
  }
  os_free(have);
  os_free(there);
  return rc;
}

namespace {

// The attributes directory dir (node's) ends with, and whether this run
// made it: false when they are not known (nothing to give it).
bool node_want(const libcdir_ctx_t *ctx, const cdir_node_t *node, const char *dir, os_file_lstat_t *want, bool *made) {
  memset(want, 0, sizeof *want);
  if (strlen(dir) <= ctx->sides[CDIR_DST].path_len) {
    // The root takes the source root's attributes as every directory takes
    // its source's, whether the run made it or it was there.
    if (!cdir_root_want(ctx, want)) return false;
    *made = ctx->cfg.dst_root_made != 0;
    return true;
  }
  if (node->attr.mtime == 0 && node->attr.atime == 0 && node->attr.type == 0) return false;
  mstat_item_t it;
  memset(&it, 0, sizeof it);
  it.type = node->attr.type;
  it.mode = node->attr.mode;
  it.mode_alt = node->attr.mode_alt;
  it.uid = node->attr.uid;
  it.gid = node->attr.gid;
  it.atime = node->attr.atime;
  it.mtime = node->attr.mtime;
  it.atime_ns = node->attr.atime_ns;
  it.mtime_ns = node->attr.mtime_ns;
  cdir_item_want_lstat(&ctx->cfg, &it, want);
  *made = !node->dst_exist;
  return true;
}

// A sync that changed none of the entries of node's directory (which it
// did not make) finds it as its parent's listing gave it: where a look
// costs a round trip, one that has what it should (want) is left alone
// without one.
bool listed_attrs_hold(libcdir_ctx_t *ctx, const cdir_node_t *node, const os_file_lstat_t *want) {
  if (!node->dst_listed || ctx->cfg.kind == CDIR_KIND_COPY || !dst_side(ctx)->ops->dir_attrs_at_once ||
      node->src_list_err != 0)
    return false;
  const os_file_lstat_t &d = node->dst_attr;
  return (d.type & OS_FILE_TYPE_MASK) == OS_FILE_TYPE_DIR && (d.type & OS_FILE_FLAG_LINK) == 0 &&
         cdir_attr_differs(want, d.mode, d.uid, d.gid, 0, ctx->cfg.may_chown) == 0 &&
         cdir_times_equal(d.mtime, d.mtime_ns, want->mtime, want->mtime_ns, cdir_time_step(ctx));
}

}  // namespace

int cdir_dir_enter(libcdir_ctx_t *ctx, cdir_node_t *node) {
  cdir_side_t *out = dst_side(ctx);
  if (out->ops->dir_enter == NULL || node->dst_path == NULL || (ctx->cfg.flags & CDIR_FLAG_DRY_RUN) != 0) return 0;
  os_file_lstat_t want;
  bool made = false;
  const bool known = node_want(ctx, node, node->dst_path, &want, &made);
  // The owner the directory ends with: the source's where the run gives
  // owners, else the running user's.
  os_file_lstat_t owner = want;
  if (known) cdir_own_ids_unless_root(&ctx->cfg, &owner);
  // A directory whose source listing is incomplete keeps its mode (its
  // done step leaves it as it is): judged for its owner alone.
  if (known && node->src_list_err != 0) {
    owner.mode |= 0777u;
    owner.mode_alt |= 0777u;
  }
  // A side that takes a directory the run made as entered (a daemon's)
  // looks first where it may not have been made: it or a directory above
  // could not be made or entered, which was said.
  if (made && cdir_pending_missing_said(ctx, node->dst_path)) {
    struct stat cur;
    if (out->ops->lstat(out, node->dst_path, &cur) != 0 || !S_ISDIR(cur.st_mode)) return -1;
  }
  const int r = out->ops->dir_enter(out, node->dst_path, known ? &owner : NULL, made ? 1 : 0);
  if (r == 1) cdir_pending_add(ctx, node->dst_path, &want);
  if (r >= 0) return 0;
  // A missing one fails with its entries, unless it is missing because it,
  // or a directory above it, could not be made or entered: that was said,
  // and its entries would each fail as "not found" beneath it.
  if (errno == ENOENT) return cdir_pending_missing_said(ctx, node->dst_path) ? -1 : 0;
  const int e = errno;
  // Each step of the directory (its deletes, its files, its end) enters
  // it: the refusal is one failure, said by the first step, or already by
  // the listing when that failed for the same reason.
  const bool listed = node->dst_list_err != 0 && node->dst_list_err == os_verr_get(e);
  if (cdir_pending_refused(ctx, node->dst_path) && !listed) {
    errno = e;
    CDIR_LOG(cdir_fail_level(&ctx->run, os_verr_get(e)) | LOG2_ERRNO, "opendir [%s] error: ", node->dst_path);
    cdir_stat_o_fail(ctx, CDIR_NAME_DIR, node->dst_path);
  }
  report_errno(&ctx->run, e);
  return -1;
}

void cdir_dir_leave(libcdir_ctx_t *ctx, cdir_node_t *node) {
  cdir_side_t *out = dst_side(ctx);
  if (out->ops->dir_leave != NULL && node->dst_path != NULL) out->ops->dir_leave(out, node->dst_path);
}

bool cdir_dir_left_as_listed(libcdir_ctx_t *ctx, cdir_node_t *node) {
  if (node->dst_path == NULL || (ctx->cfg.flags & CDIR_FLAG_DRY_RUN) != 0) return false;
  os_file_lstat_t want;
  bool made = false;
  return node_want(ctx, node, node->dst_path, &want, &made) && !made &&
         !cdir_pending_marked(ctx, node->dst_path) && listed_attrs_hold(ctx, node, &want);
}

int cdir_dir_finish(libcdir_ctx_t *ctx, cdir_node_t *node, const char *dir) {
  if (dir == NULL) return 0;
  if (ctx->cfg.flags & CDIR_FLAG_DRY_RUN) return 0;
  // Changed when the run entered it (or made by it): its attributes change
  // now whatever it looks like by this time.
  const bool changed = cdir_pending_done(ctx, dir);
  const bool touched = cdir_pending_touched(ctx, dir);
  cdir_side_t *out = dst_side(ctx);
  os_file_lstat_t want;
  bool made;  // this run made the directory
  if (!node_want(ctx, node, dir, &want, &made)) return 0;
  // Before the mode: an access ACL set now would change it.
  const int root_rc = strlen(dir) <= out->path_len && ctx->sides[CDIR_SRC].is_dir
                          ? cdir_copy_entry_attrs(ctx, ctx->sides[CDIR_SRC].path, dir, true)
                          : 0;
  // What a directory the run made looks like needs no look: the run's,
  // private. Where a look costs a round trip, owner, mode and times go in
  // one call, which refuses anything but a directory at the name; on any
  // failure the steps below run and say what went wrong.
  if (made && out->ops->dir_attrs_at_once && ctx->cfg.may_chown) {
    os_file_lstat_t a = want;
    a.link = NULL;
    a.type = OS_FILE_TYPE_DIR | (want.type & OS_FILE_FLAG_MODE_ALT);
    if (out->ops->set_attrs(out, dir, &a) == 0) return root_rc;
  }
  if (!made && !changed && !touched && listed_attrs_hold(ctx, node, &want)) return root_rc;
  struct stat cur;
  const int st_rc = out->ops->lstat(out, dir, &cur);
  if (st_rc != 0 || !S_ISDIR(cur.st_mode)) {
    const int e = st_rc != 0 ? errno : ENOTDIR;
    errno = e;
    CDIR_LOG(cdir_fail_level(&ctx->run, os_verr_get(e)) | LOG2_ERRNO, "lstat [%s] error: ", dir);
    cdir_stat_o_fail(ctx, CDIR_NAME_DIR, dir);
    report_errno(&ctx->run, e);
    return -1;
  }
  // A sync leaves a directory that already has what it should alone, and
  // one whose source listing is incomplete as it is (what the source holds
  // is not known). A change of permission bits or owner is traced.
  if (!made && !changed && node->src_list_err != 0) return root_rc;
  if (!made && ctx->cfg.kind != CDIR_KIND_COPY) {
    const bool attrs =
        changed || cdir_attr_differs(&want, cur.st_mode, cur.st_uid, cur.st_gid, 0, ctx->cfg.may_chown) != 0;
    if (!attrs && cdir_times_equal(cur.st_mtim.tv_sec, static_cast<uint32_t>(cur.st_mtim.tv_nsec), want.mtime,
                                   want.mtime_ns, cdir_time_step(ctx)))
      return root_rc;
    if (attrs) {
      mstat_item_t shown;
      memset(&shown, 0, sizeof shown);
      shown.name = const_cast<char *>("");
      shown.type = OS_FILE_TYPE_DIR;
      cdir_item_set_state(&shown, CDIR_STATE_ATTR);
      cdir_trace_file_ops(ctx, node, &shown, CDIR_OP_MKDIR, NULL, dir);
    }
  }
  int rc = root_rc;
  if (cdir_apply_owner_mode(&ctx->cfg, &ctx->sides[CDIR_DST], dir, &want, &cur) != 0) {
    const int e = errno;
    CDIR_LOG(cdir_fail_level(&ctx->run, os_verr_get(e)) | LOG2_ERRNO, "set owner/mode [%s] error: ", dir);
    cdir_stat_o_fail(ctx, CDIR_NAME_DIR, dir);
    report_errno(&ctx->run, e);
    rc = -1;
  }
  // Times last: the changes above would move them.
  os_file_times_t t;
  os_lstat_times(&want, &t);
  if (out->ops->set_times(out, dir, &t) != 0) {
    const int e = errno;
    CDIR_LOG(cdir_fail_level(&ctx->run, os_verr_get(e)) | LOG2_ERRNO, "lutime [%s] error: ", dir);
    report_errno(&ctx->run, e);
    return -1;
  }
  return rc;
}

int cdir_attr_value_set(const cdir_settings_t *cfg, cdir_run_state_t *run, cdir_side_t *dst, const char *dst_path,
                        const void *buf, int len) {
  char pbuf[CDIR_PATH_SIZE];
  char *dp[3] = {NULL, NULL, NULL};
  if (str_split_zz(dst_path, dp, 3, NULL) != 3 || strcmp(dp[1], "X") != 0) {
    CDIR_LOG(LOG2_ERR, "[%s] error: not an extended attribute", show(cfg, dst_path, pbuf));
    cdir_run_stat_o_fail(cfg, run, 0, dst_path);
    cdir_verr_check(run, VERR_NOT_SUPPORTED);
    return -1;
  }
  if (dst->ops->xattr_set(dst, dp[0], dp[2], buf, len) != 0) {
    const int e = errno;
    char note[CDIR_ATTR_NOTE_SIZE];
    errno = e;
    CDIR_LOG(LOG2_ERR | LOG2_ERRNO, "o_write [%s]%s error: ", show(cfg, dst_path, pbuf),
             cdir_pathzz_attr_note(dst_path, note));
    report_errno(run, e);
    cdir_run_stat_o_fail(cfg, run, 0, dst_path);
    return -1;
  }
  return 0;
}

// Copies the whole value of an extended attribute in one get and one set:
// an attribute cannot be written in pieces, whatever bs is.
static int copy_attr_value(const cdir_settings_t *cfg, cdir_run_state_t *run, cdir_lane_t *lane,
                           const char *src_path, const char *dst_path) {
  char pbuf[CDIR_PATH_SIZE];
  char *sp[3] = {NULL, NULL, NULL};
  if (str_split_zz(src_path, sp, 3, NULL) != 3 || strcmp(sp[1], "X") != 0) {
    CDIR_LOG(LOG2_ERR, "[%s] error: not an extended attribute", show(cfg, src_path, pbuf));
    cdir_run_stat_i_fail(cfg, run, 0, src_path);
    cdir_verr_check(run, VERR_NOT_SUPPORTED);
    return -1;
  }
  cdir_side_t *in = lane->side[CDIR_SRC];
  const int len = in->ops->xattr_get(in, sp[0], sp[2], NULL, 0);
  if (len < 0) {
    const int e = errno;
    char note[CDIR_ATTR_NOTE_SIZE];
    errno = e;
    CDIR_LOG(LOG2_ERR | LOG2_ERRNO, "i_read [%s]%s error: ", show(cfg, src_path, pbuf),
             cdir_pathzz_attr_note(src_path, note));
    report_errno(run, e);
    cdir_run_stat_i_fail(cfg, run, 0, src_path);
    return -1;
  }
  char *buf = len <= cfg->bs ? lane->buf[CDIR_SRC] : static_cast<char *>(os_malloc(static_cast<unsigned>(len) + 1));
  if (buf == NULL) {
    cdir_run_stat_i_fail(cfg, run, 0, src_path);
    cdir_verr_check(run, VERR_NO_MEMORY);
    return -1;
  }
  int rc = 0;
  const int n = len == 0 ? 0 : in->ops->xattr_get(in, sp[0], sp[2], buf, static_cast<uint32_t>(len));
  if (n < 0) {
    const int e = errno;
    char note[CDIR_ATTR_NOTE_SIZE];
    errno = e;
    CDIR_LOG(LOG2_ERR | LOG2_ERRNO, "i_read [%s]%s error: ", show(cfg, src_path, pbuf),
             cdir_pathzz_attr_note(src_path, note));
    report_errno(run, e);
    cdir_run_stat_i_fail(cfg, run, 0, src_path);
    rc = -1;
  } else {
    run->stat.total_read += static_cast<uint64_t>(n);
    if (cdir_attr_value_set(cfg, run, lane->side[CDIR_DST], dst_path, buf, n) != 0) {
      rc = -1;
    } else {
      run->stat.total_write += static_cast<uint64_t>(n);
    }
  }
  if (buf != lane->buf[CDIR_SRC]) os_free(buf);
  return rc;
}

namespace {

// Recreates a FIFO, socket or device node as what it is, from the source's
// own entry (the listing carries no device number). Where the system
// refuses (devices need root), the entry is counted as failed: never an
// empty regular file in its place. 0 / -1 (reported and counted).
int make_special(const cdir_settings_t *cfg, cdir_run_state_t *run, cdir_lane_t *lane, mstat_item_t *item,
                 const char *src_path, const char *dst_path) {
  char pbuf[CDIR_PATH_SIZE];
  cdir_side_t *in = lane->side[CDIR_SRC];
  cdir_side_t *out = lane->side[CDIR_DST];
  struct stat ss;
  if (in->ops->lstat(in, src_path, &ss) != 0) {
    const int e = errno;
    CDIR_LOG(LOG2_ERR | LOG2_ERRNO, "i_open [%s] error: ", show(cfg, src_path, pbuf));
    report_errno(run, e);
    cdir_run_stat_i_fail(cfg, run, 0, src_path);
    return -1;
  }
  if (!S_ISFIFO(ss.st_mode) && !S_ISSOCK(ss.st_mode) && !S_ISCHR(ss.st_mode) && !S_ISBLK(ss.st_mode)) {
    CDIR_LOG(LOG2_ERR, "i_open [%s] error: changed during the copy (no longer a special file)",
             show(cfg, src_path, pbuf));
    cdir_run_stat_i_fail(cfg, run, 0, src_path);
    return -1;
  }
  int r = out->ops->dst_prepare(out, dst_path, CDIR_NEW_OTHER);
  if (r >= 0) r = out->ops->mknod(out, dst_path, (ss.st_mode & S_IFMT) | 0600u, static_cast<uint64_t>(ss.st_rdev));
  if (r != 0) {
    const int e = errno;
    // A daemon's refusal comes back as EACCES (its access status).
    if (out->ops->local_files == 0 && (e == EPERM || e == EACCES) && (S_ISCHR(ss.st_mode) || S_ISBLK(ss.st_mode))) {
      // A path below a daemon user's root reads like one of this machine
      // ("/dev/null0"): named with the daemon's URL, and why it refused.
      char url[CDIR_URL_SIZE];
      std::string_view daemon = cdir_url_for_log(out->url, url);
      const size_t host = daemon.find("://");
      daemon = daemon.substr(0, host == std::string_view::npos ? 0 : daemon.find('/', host + 3));
      CDIR_LOG(LOG2_ERR,
               "mknod [%.*s%s] error: Operation not permitted: the daemon makes device nodes only for an account "
               "with owners=1 (and only when it runs as root)",
               static_cast<int>(daemon.size()), daemon.data(), show(cfg, dst_path, pbuf));
    } else {
      CDIR_LOG(LOG2_ERR | LOG2_ERRNO, "mknod [%s] error: ", show(cfg, dst_path, pbuf));
    }
    report_errno(run, e);
    cdir_run_stat_o_fail(cfg, run, 0, dst_path);
    return -1;
  }
  os_file_lstat_t st;
  cdir_rstat_to_new_lstat(cfg, item, &st);
  st.link = NULL;
  struct stat cur;
  if (out->ops->lstat(out, dst_path, &cur) != 0 || cdir_apply_owner_mode(cfg, out, dst_path, &st, &cur) != 0)
    CDIR_LOG(LOG2_ERR | LOG2_ERRNO, "set owner/mode [%s] err: ", show(cfg, dst_path, pbuf));
  os_file_times_t t;
  os_lstat_times(&st, &t);
  if (out->ops->set_times(out, dst_path, &t) != 0) CDIR_LOG(LOG2_ERR | LOG2_ERRNO, "lutime [%s] err: ", show(cfg, dst_path, pbuf));
  cdir_run_stat_open(cfg, run, 0, src_path);
  return 0;
}

// An entry whose data is equal takes the wanted permission bits and owner
// only. 0 when it must be copied after all (a name that shares its data
// with other names would change them too), 1 done, -1 failed (reported
// and counted).
int set_attrs_only(const cdir_settings_t *cfg, cdir_run_state_t *run, cdir_lane_t *lane, mstat_item_t *item,
                   const char *item_src_path, const char *dst_path) {
  char pbuf[CDIR_PATH_SIZE];
  cdir_side_t *out = lane->side[CDIR_DST];
  struct stat cur;
  if (out->ops->lstat(out, dst_path, &cur) == 0 && S_ISREG(cur.st_mode) && cur.st_nlink > 1) return 0;
  os_file_lstat_t want;
  cdir_item_want_lstat(cfg, item, &want);
  // The ACL before the mode: an access ACL set after the mode would leave
  // the entry, until then, with the source's mode under the old ACL's
  // group class, and setting it changes the group bits.
  if ((item->flags & CDIR_ITEM_HAS_ATTRS) != 0 && !(cfg->flags & CDIR_FLAG_DRY_RUN)) {
    cdir_entry_attrs_copy(cfg, run, lane->side[CDIR_SRC], out, item_src_path, dst_path, false);
    item->flags |= CDIR_ITEM_ATTRS_SET;
  }
  int e = 0;
  if (out->ops->lstat(out, dst_path, &cur) != 0 || cdir_apply_owner_mode(cfg, out, dst_path, &want, &cur) != 0) e = errno;
  if (e != 0) {
    errno = e;
    CDIR_LOG(LOG2_ERR | LOG2_ERRNO, "set owner/mode [%s] error: ", show(cfg, dst_path, pbuf));
    report_errno(run, e);
    cdir_run_stat_o_fail(cfg, run, 0, dst_path);
    return -1;
  }
  return 1;
}

// Whether item's file takes its attributes (extended attributes, ACLs)
// before its name: it goes as a new file and has some.
bool takes_attrs_first(const cdir_settings_t *cfg, const mstat_item_t *item) {
  return (item->flags & (CDIR_ITEM_HAS_ATTRS | CDIR_ITEM_REWRITTEN)) == (CDIR_ITEM_HAS_ATTRS | CDIR_ITEM_REWRITTEN) &&
         !(cfg->flags & CDIR_FLAG_DRY_RUN);
}

// Puts the source entry's extended attributes and ACLs on the new file out
// writes, before its close gives it its name, so that a run stopped at any
// moment leaves the old file or the whole new one. true when the entry's
// attribute items have nothing left to do: all set, or a failure reported
// here; false when the new file cannot take them (an update that changed
// no block keeps the old file; a daemon without the command): they then
// go by name after the close, as the items.
bool put_attrs_before_name(const cdir_settings_t *cfg, cdir_run_state_t *run, cdir_lane_t *lane, const char *src_path,
                           const char *dst_path) {
  char pbuf[CDIR_PATH_SIZE];
  cdir_side_t *in = lane->side[CDIR_SRC];
  vbfile_t *out = lane->vb[CDIR_DST];
  const uint32_t which = (cfg->i_rdir_flags & RDIR_FLAG_XATTR) ? OS_XATTR_INFO_ALL : OS_XATTR_INFO_ACL;
  char *have = NULL;
  if (in->ops->xattr_summary(in, src_path, which, &have) != 0) return false;
  bool done = true;
  bool first = true;
  // A daemon that keeps what a new file inherits from its directory's
  // default ACL: the inherited access ACL goes first (an empty value).
  if (!cdir_side_drops_inherited_acls(lane->side[CDIR_DST])) {
    if (vbfile_xattr_set(out, OS_XATTR_POSIX_ACL_ACCESS, "", 0) != 0 && errno == EOPNOTSUPP) {
      os_free(have);
      return false;
    }
    first = false;
  }
  each_summary_line(have, [&](const char *name, const char *) {
    if (!done) return;
    const int len = in->ops->xattr_get(in, src_path, name, NULL, 0);
    char *buf = len >= 0 ? static_cast<char *>(os_malloc(static_cast<unsigned>(len) + 1)) : NULL;
    const int n = buf != NULL ? (len == 0 ? 0 : in->ops->xattr_get(in, src_path, name, buf, static_cast<uint32_t>(len))) : -1;
    if (n < 0) {
      // Gone from the source since its listing, or unreadable: the item
      // says so when it goes.
      os_free(buf);
      done = false;
      return;
    }
    run->stat.total_read += static_cast<uint64_t>(n);
    if (vbfile_xattr_set(out, name, buf, n) == 0) {
      run->stat.total_write += static_cast<uint64_t>(n);
      lane->file_written += static_cast<uint64_t>(n);
    } else if (errno == EOPNOTSUPP && first) {
      done = false;
    } else {
      // Said as a refused attribute item is.
      const int code = report_errno(run, errno);
      CDIR_LOG(cdir_fail_level(run, code), "o_write [%s] attribute [%s] error: %s", show(cfg, dst_path, pbuf), name,
               verr2str(code));
      cdir_run_stat_o_fail(cfg, run, 0, dst_path);
    }
    first = false;
    os_free(buf);
  });
  os_free(have);
  return done;
}

// Whether the destination file may be the base of a block update: a
// regular file of one name. An update builds a new file from the old one's
// data (never writing the old one) and puts it at the name; a file with
// other names gets a new file written whole instead, and a name that is a
// link (a target the user named through one) has the data written through
// it, as a whole copy does.
bool may_update_from_old(cdir_lane_t *lane, const char *dst_path) {
  struct stat cur;
  cdir_side_t *out = lane->side[CDIR_DST];
  if (out->ops->lstat(out, dst_path, &cur) != 0) return false;
  return S_ISREG(cur.st_mode) && cur.st_nlink == 1;
}

// A small file of a block-compare mode whose listings agree in all but the
// data (CDIR_ITEM_LISTED_SAME), both sides local: the two copies are read
// whole into the lane's buffers and compared, both only opened for
// reading. 1 when the data is equal (nothing to do: the item is no longer
// one rewritten); 0 when the full path must decide: the data differs, or a
// read fell short, failed or found more than listed (that path reads
// again, judges the source it opened and says what went wrong).
//
// The source is not looked at again after its read: with equal data
// nothing is written, so a source that changed since its listing has a
// new time and size, which the next run sees; one swapped for another
// entry that reads the same leaves the destination as the source reads.
// The look would cost a call per file, as much as a compare's read.
int small_same(const cdir_settings_t *cfg, cdir_run_state_t *run, cdir_lane_t *lane, mstat_item_t *item,
               const char *src_path, const char *dst_path) {
  vbfile_t *in = lane->vb[CDIR_SRC];
  vbfile_t *old = lane->vb[CDIR_DST];
  const uint64_t limit = static_cast<uint64_t>(cfg->half_bs < cfg->bs ? cfg->half_bs : cfg->bs);
  if (!(item->flags & CDIR_ITEM_LISTED_SAME) || item->size == 0 || item->size >= limit || item->dst_size != item->size ||
      !in->ops->local_files || !old->ops->local_files || lane->buf[CDIR_SRC] == NULL || lane->buf[CDIR_DST] == NULL)
    return 0;
  const uint32_t want = static_cast<uint32_t>(item->size);
  // One byte past the listed size tells a file that grew since its
  // listing; a short read of a regular file is its end. The buffers hold
  // bs + 1 bytes.
  auto read_whole = [&](vbfile_t *vb, const char *path, char *buf) {
    if (vbfile_open_read(vb, path) != 0) return false;
    uint32_t got = 0;
    int r = 1;
    while (r > 0 && got < want + 1) {
      const int ask = static_cast<int>(want + 1 - got);
      r = vbfile_pread(vb, buf + got, ask, got);
      if (r > 0) got += static_cast<uint32_t>(r);
      if (r < ask) break;
    }
    vbfile_close(vb, NULL);
    return r >= 0 && got == want;
  };
  if (!read_whole(in, src_path, lane->buf[CDIR_SRC]) || !read_whole(old, dst_path, lane->buf[CDIR_DST]) ||
      memcmp(lane->buf[CDIR_SRC], lane->buf[CDIR_DST], want) != 0)
    return 0;
  cdir_run_stat_open(cfg, run, 0, src_path);
  item->flags &= static_cast<uint16_t>(~CDIR_ITEM_REWRITTEN);
  return 1;
}

// A copy dropped before it took its name kept none of what it wrote: the
// run's total_write says what is in the destination.
void take_back_written(cdir_run_state_t *run, cdir_lane_t *lane) {
  run->stat.total_write -= lane->file_written;
  lane->file_written = 0;
}

// Opens both files of a regular file's copy and moves the data: a whole
// copy, or a block update of the old copy. 0 when done (a source changed
// under the copy is reported and counted, and still 0); -1 when the file
// failed (reported); k_copy_redo when a side's session was started anew
// under it (cdir_files_redo): nothing reported, the destination's old copy
// stays, and the file may be done again from its start.
constexpr int k_copy_redo = 1;

int copy_file_once(const cdir_settings_t *cfg, cdir_run_state_t *run, cdir_lane_t *lane, mstat_item_t *item,
                   const char *src_path, const char *dst_path, int as_given, const os_file_lstat_t &st) {
  char pbuf[CDIR_PATH_SIZE];
  cdir_side_t *dside = lane->side[CDIR_DST];
  vbfile_t *in = lane->vb[CDIR_SRC];
  vbfile_t *out = lane->vb[CDIR_DST];
  lane->file_written = 0;
  if (vbfile_open_read(in, src_path) != 0) {
    CDIR_LOG(cdir_file_fail_level(run), "i_open [%s] error: %s", show(cfg, src_path, pbuf),
             cdir_read_open_reason(run->last_verr.load()));
    cdir_run_stat_i_fail(cfg, run, 0, src_path);
    return -1;
  }
  // What was opened must be what was listed: an entry swapped since is
  // reported, never copied.
  if (vbfile_check_listed(in, item, src_path) != 0) {
    cdir_run_stat_i_fail(cfg, run, 0, src_path);
    vbfile_close(in, NULL);
    return 0;
  }
  int keep = cfg->kind == CDIR_KIND_SYNC && item->dst_size != 0;
  if (keep && !may_update_from_old(lane, dst_path)) keep = 0;
  // A target the user named that is no regular file (a device) takes the
  // data only: its owner, mode and times are not the source file's.
  bool attrs = true;
  if (as_given) {
    struct stat ds;
    if (dside->ops->stat_follow(dside, dst_path, &ds) == 0 && !S_ISREG(ds.st_mode)) {
      attrs = false;
      keep = 0;
    }
  }
  // Below a destination root this run created, every entry is the run's
  // own: nothing there can be a link, a device or a shared name.
  if (!as_given && !dside->not_exist) {
    const int prep = dside->ops->dst_prepare(dside, dst_path, 0);
    if (prep < 0) {
      const int e = errno;
      CDIR_LOG(cdir_fail_level(run, os_verr_get(e)) | LOG2_ERRNO, "remove [%s] not done: ", show(cfg, dst_path, pbuf));
      report_errno(run, e);
      cdir_run_stat_o_fail(cfg, run, 0, dst_path);
      vbfile_close(in, NULL);
      return -1;
    }
    if (prep == 1) keep = 0;  // the old entry is gone: nothing to compare with
  }
  // A whole-file write goes to a new file put in place only once complete;
  // so does an update of blocks, whose new file starts as the old one's
  // data.
  // A sparse file's zeros stay holes: a local source's holes are never read
  // (cdir_lane_copy_holes), but the zero blocks of a block update, and all
  // that a daemon's file sends, must be left out by the writer.
  out->sparse = attrs && (item->type & OS_FILE_FLAG_SPARSE) != 0 && (keep || !in->ops->local_files) ? 1 : 0;
  const int opened = keep ? vbfile_open_write(out, dst_path, 1) : vbfile_open_new(out, dst_path, attrs ? &st : NULL);
  if (opened != 0) {
    CDIR_LOG(cdir_file_fail_level(run), "o_open [%s] error: %s", show(cfg, dst_path, pbuf),
             vbfile_fail_text(out, run));
    cdir_run_stat_o_fail(cfg, run, 0, dst_path);
    vbfile_close(in, NULL);
    return -1;
  }
  int rc;
  if (keep) {
    rc = cdir_sync_file_on(cfg, run, lane, item, src_path, dst_path);
  } else if (attrs) {
    rc = cdir_lane_copy_holes(cfg, run, lane, src_path, dst_path, 0, item->size);
  } else {
    uint64_t copied = 0;
    rc = cdir_lane_copy_data(cfg, run, lane, src_path, dst_path, 0, item->size, &copied);
  }
  // A source written to while it was copied: its listed times would mark a
  // copy of mixed data as up to date, so they are not stamped and the next
  // sync sees the difference.
  // The source's own back-end tells (1 changed, 0 not, -1 failed).
  const int moved = rc == 0 ? vbfile_changed(in, item) : 0;
  if (moved < 0) rc = -1;
  const bool changed = moved > 0;
  if (rc != 0 && cdir_files_redo(in, out)) {
    vbfile_close(in, NULL);
    vbfile_discard(out);
    take_back_written(run, lane);
    return k_copy_redo;
  }
  if (changed) {
    CDIR_LOG(LOG2_ERR, "i_read [%s] error: changed during the copy", show(cfg, src_path, pbuf));
    cdir_run_stat_i_fail(cfg, run, 0, src_path);
  } else if (rc == 0 && !keep) {
    cdir_run_stat_open(cfg, run, 0, src_path);
  }
  vbfile_close(in, NULL);
  // Times, mode and owner mark the file as up to date: only a complete
  // transfer earns them. A failed one is dropped: the old file stays.
  if (rc != 0) {
    vbfile_discard(out);
    take_back_written(run, lane);
    return -1;
  }
  cdir_test_hold(run, "data");
  // An update that wrote nothing to a file whose listings agree in all
  // but the data leaves it as it is: no times or attributes set again, so
  // its change time stays.
  const bool untouched = keep && lane->data_same && (item->flags & CDIR_ITEM_LISTED_SAME) != 0;
  if (untouched) item->flags &= static_cast<uint16_t>(~CDIR_ITEM_REWRITTEN);
  // The attributes before the name (the mode and times come with the
  // close, after them: an access ACL would change the mode).
  if (!changed && attrs && !untouched && takes_attrs_first(cfg, item) &&
      put_attrs_before_name(cfg, run, lane, src_path, dst_path)) {
    item->flags |= CDIR_ITEM_ATTRS_SET;
    cdir_test_hold(run, "attrs");
  }
  if (vbfile_close(out, !changed && attrs && !untouched ? &st : NULL) != 0) {
    // The close puts the new file in place: one cut off by a new session
    // was not, or is put there again.
    take_back_written(run, lane);
    if (out->redo) return k_copy_redo;
    CDIR_LOG(cdir_file_fail_level(run), "o_close [%s] error: %s", show(cfg, dst_path, pbuf), last_text(run));
    cdir_run_stat_o_fail(cfg, run, 0, dst_path);
    return -1;
  }
  if (changed && attrs) {
    // Owner and mode still go on: a private source stays private.
    struct stat cur;
    if (dside->ops->lstat(dside, dst_path, &cur) == 0) cdir_apply_owner_mode(cfg, dside, dst_path, &st, &cur);
    // The copy's own write time may be the source's new one at the step
    // the sides' times hold (a second, or two on FAT): it takes a time no
    // source has, as an unfinished block update does, so that the next
    // sync copies it again.
    os_file_times_t t;
    memset(&t, 0, sizeof t);
    t.atime.sec = st.atime;
    t.atime.nsec = static_cast<int32_t>(st.atime_ns);
    t.mtime.sec = item->mtime == 0 ? 1 : 0;
    if (dside->ops->set_times(dside, dst_path, &t) != 0)
      CDIR_LOG(LOG2_ERR | LOG2_ERRNO, "lutime [%s] err: ", show(cfg, dst_path, pbuf));
  }
  // A changed source was still written (and is counted as failed): its
  // trace line stays.
  return 0;
}

}  // namespace

int cdir_lane_copy_sync_file(const cdir_settings_t *cfg, cdir_run_state_t *run, cdir_lane_t *lane,
                             mstat_item_t *item, const char *src_path, const char *dst_path, int as_given) {
  char pbuf[CDIR_PATH_SIZE];
  cdir_side_t *dside = lane->side[CDIR_DST];
  os_file_lstat_t st;
  cdir_rstat_to_new_lstat(cfg, item, &st);
  st.link = NULL;
  cdir_own_ids_unless_root(cfg, &st);
  const bool attr = cdir_name_is_attr(item->name) != 0;

  if (!attr && cdir_item_state(item) == CDIR_STATE_ATTR) {
    const int done = set_attrs_only(cfg, run, lane, item, src_path, dst_path);
    if (done != 0) return done > 0 ? 0 : -1;
  }
  if (!as_given && !attr && (item->type & OS_FILE_TYPE_MASK) == OS_FILE_TYPE_SPECIAL &&
      !(item->type & OS_FILE_FLAG_LINK)) {
    return make_special(cfg, run, lane, item, src_path, dst_path);
  }
  if (item->size == 0 && !attr && !as_given && !takes_attrs_first(cfg, item)) {
    // Created, never opened for writing: not counted in total_open.
    if (cdir_create_or_fail(cfg, run, dside, item, dst_path) != 0) return -1;
    return 0;
  }
  if (attr) {
    cdir_test_hold(run, "attr_item");
    // Both sides are local here: the value moves in one piece, never
    // through the data loop.
    if (copy_attr_value(cfg, run, lane, src_path, dst_path) != 0) return -1;
    cdir_run_stat_open(cfg, run, 0, src_path);
    return 0;
  }
  if (!as_given && cdir_block_compare_mode(cfg->sub_mode)) {
    if (small_same(cfg, run, lane, item, src_path, dst_path) != 0) return 0;
  }
  // A file whose daemon lost its session under the copy is done again
  // whole on the new one; the back-end bounds how often.
  for (;;) {
    const int rc = copy_file_once(cfg, run, lane, item, src_path, dst_path, as_given, st);
    if (rc != k_copy_redo) return rc;
    if (cdir_need_exit(run)) return -1;
    CDIR_LOG(LOG2_VERB, "[%s] done again on a new session", show(cfg, src_path, pbuf));
  }
}
