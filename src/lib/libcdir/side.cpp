// Side set-up and start per mode: resolve both sides, refuse overlapping
// trees, derive the run's decisions, complete the listing and batch options,
// open the back-ends the mode needs and start the work thread and the
// progress task.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "cdir_ctx.h"
#include "cdir_log.h"
#include "libpal/os/os_fs.h"
#include "libpal/os/os_sysinfo.h"
#include "libpal/string/path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"

namespace {

struct file_id_s {
  dev_t dev;
  ino_t ino;
};

bool id_of(const char *path, file_id_s *out) {
  struct stat st;
  if (stat(path, &st) != 0) return false;
  out->dev = st.st_dev;
  out->ino = st.st_ino;
  return true;
}

bool same_id(const file_id_s &a, const file_id_s &b) { return a.dev == b.dev && a.ino == b.ino; }

// 1 when path, or any directory above it, is the object id. path need not
// exist: the walk starts at its nearest existing ancestor, resolved.
bool path_at_or_below(const char *path, const file_id_s &id) {
  char exist[CDIR_PATH_SIZE];
  os_get_exist_path(path, exist, sizeof(exist));
  char real[PATH_MAX];
  if (realpath(exist, real) == nullptr) return false;
  for (;;) {
    file_id_s cur;
    if (id_of(real, &cur) && same_id(cur, id)) return true;
    if (strcmp(real, "/") == 0 || real[0] == '\0') return false;
    char *slash = strrchr(real, '/');
    if (slash == nullptr) return false;
    if (slash == real)
      slash[1] = '\0';
    else
      *slash = '\0';
  }
}

int refuse(libcdir_ctx_t *ctx, const char *fmt, const char *a, const char *b) {
  char msg[CDIR_PATH_SIZE * 2 + 128];
  snprintf(msg, sizeof(msg), fmt, a, b);
  CDIR_LOG(LOG2_ERR | LOG2_NO_SHELL, "%s", msg);
  VPERROR_SET(ctx->run.errp, VERR_GENERAL, "%s", msg);
  return -1;
}

// The file a single-file run writes: the destination itself, or the
// source's name inside a destination directory (or a path ending in "/").
void single_target(libcdir_ctx_t *ctx, char *out, int size) {
  const cdir_side_t &src = ctx->sides[CDIR_SRC];
  const cdir_side_t &dst = ctx->sides[CDIR_DST];
  bool into_dir = (!dst.not_exist && dst.is_dir) || cdir_side_names_dir(&dst);
  if (into_dir)
    path_build_name(out, size, dst.path, path_get_name(src.path));
  else
    str_safecopy2(out, (unsigned)size, dst.path);
}

// Both sides on daemons: the refusals of the local form, with the URLs as
// the user wrote them (without their passwords).
int check_remote_overlap(libcdir_ctx_t *ctx) {
  char shown[CDIR_URL_SIZE], shown2[CDIR_URL_SIZE];
  const cdir_side_t &src = ctx->sides[CDIR_SRC];
  const cdir_side_t &dst = ctx->sides[CDIR_DST];
  char target[CDIR_PATH_SIZE];
  if (ctx->cfg.is_file) single_target(ctx, target, sizeof(target));
  const int how = cdir_remote_overlap(&src, &dst, ctx->cfg.is_file ? target : nullptr);
  const char *s = cdir_url_for_log(src.url_as_given, shown);
  const char *d = cdir_url_for_log(dst.url_as_given, shown2);
  switch (how) {
    case CDIR_OVERLAP_SAME_FILE:
      return refuse(ctx, "The source [%s] and destination [%s] are the same file", s, d);
    case CDIR_OVERLAP_SAME:
      return refuse(ctx, "The source url and destination url cannot be the same: [%s] [%s]", s, d);
    case CDIR_OVERLAP_DST_IN_SRC:
      return refuse(ctx, "The destination [%s] is inside the source [%s]", d, s);
    case CDIR_OVERLAP_SRC_IN_DST:
      return refuse(ctx, "The source [%s] is inside the destination [%s]", s, d);
    default:
      return 0;
  }
}

}  // namespace

int cdir_check_overlap(libcdir_ctx_t *ctx) {
  const cdir_side_t &src = ctx->sides[CDIR_SRC];
  const cdir_side_t &dst = ctx->sides[CDIR_DST];
  const bool src_local = src.ops->local_files != 0, dst_local = dst.ops->local_files != 0;
  if (!src_local && !dst_local && !src.not_exist) return check_remote_overlap(ctx);
  if (!src_local || !dst_local || src.not_exist) return 0;
  file_id_s sid;
  if (!id_of(src.path, &sid)) return 0;
  if (ctx->cfg.is_file) {
    char target[CDIR_PATH_SIZE];
    single_target(ctx, target, sizeof(target));
    file_id_s tid;
    if (id_of(target, &tid) && same_id(sid, tid))
      return refuse(ctx, "The source [%s] and destination [%s] are the same file", src.path, target);
    return 0;
  }
  file_id_s did;
  bool dst_exists = !dst.not_exist && id_of(dst.path, &did);
  if (dst_exists && same_id(sid, did))
    return refuse(ctx, "The source url and destination url cannot be the same: [%s] [%s]", src.path, dst.path);
  if (path_at_or_below(dst.path, sid))
    return refuse(ctx, "The destination [%s] is inside the source [%s]", dst.path, src.path);
  if (dst_exists && path_at_or_below(src.path, did))
    return refuse(ctx, "The source [%s] is inside the destination [%s]", src.path, dst.path);
  return 0;
}

namespace {

// Says in one line which of the owner and mode parameters the run cannot
// use: between local trees none (entries keep the source's), and the
// owner names where the destination may not give entries other owners.
void warn_unused_owner_mode(const libcdir_ctx_t *ctx, bool daemon) {
  const cdir_settings_t &c = ctx->cfg;
  const bool user = c.user_name != nullptr && c.user_name[0] != '\0';
  const bool group = c.group_name != nullptr && c.group_name[0] != '\0';
  std::string keys;
  auto add = [&](bool named, const char *key) {
    if (named) keys.append(keys.empty() ? "" : ", ").append(key);
  };
  add(user, "user_name");
  add(group, "group_name");
  if (!daemon) {
    add((c.modes_named & CDIR_PARAM_FILE_MODE) != 0, "file_mode");
    add((c.modes_named & CDIR_PARAM_DIR_MODE) != 0, "dir_mode");
    if (!keys.empty())
      CDIR_LOG(LOG2_WARN, "warning: param %s not used: between local trees entries keep the source's owner and mode",
               keys.c_str());
    return;
  }
  if (keys.empty() || c.may_chown) return;
  CDIR_LOG(LOG2_WARN, "warning: param %s not used: %s", keys.c_str(),
           ctx->sides[CDIR_DST].ops->local_files
               ? "only root gives entries other owners; they become this user's"
               : "the daemon account may not set owners (owners=1); entries become the account's");
}

}  // namespace

void cdir_init_posix_flag(libcdir_ctx_t *ctx) {
  const cdir_side_t &s = ctx->sides[CDIR_SRC];
  const cdir_side_t &d = ctx->sides[CDIR_DST];
  ctx->cfg.need_posix_id = 0;
  ctx->cfg.need_posix_mode = 0;
  ctx->cfg.is_posix_2_win = 0;
  if (!s.posix && d.posix) {
    ctx->cfg.need_posix_id = 1;
    ctx->cfg.need_posix_mode = 1;
  } else if (s.posix && d.posix) {
    // Owner ids mean the same on two sides of this machine's file system.
    ctx->cfg.need_posix_id = (s.ops->local_files && d.ops->local_files) ? 0 : 1;
  } else if (s.posix && !d.posix) {
    ctx->cfg.is_posix_2_win = 1;
  }
  // A mode the user named replaces the source's wherever a daemon is one
  // of the sides, as the owner names do; between local trees neither is
  // used.
  const bool daemon = !s.ops->local_files || !d.ops->local_files;
  ctx->cfg.use_file_mode = daemon && (ctx->cfg.modes_named & CDIR_PARAM_FILE_MODE);
  ctx->cfg.use_dir_mode = daemon && (ctx->cfg.modes_named & CDIR_PARAM_DIR_MODE);
  CDIR_LOG(LOG2_DBG, "need_posix_id=%d need_posix_mode=%d is_posix_2_win=%d", ctx->cfg.need_posix_id,
           ctx->cfg.need_posix_mode, ctx->cfg.is_posix_2_win);
  warn_unused_owner_mode(ctx, daemon);
}

int cdir_sides_init(libcdir_ctx_t *ctx, libcdir_param_t *param) {
  // URLs as the log shows them, without their passwords.
  char shown[CDIR_URL_SIZE], shown2[CDIR_URL_SIZE];
  cdir_side_t &src = ctx->sides[CDIR_SRC];
  cdir_side_t &dst = ctx->sides[CDIR_DST];
  if (cdir_side_init(ctx, param->i_url, param->max_read_timeout, &src, ctx->run.errp) != 0) return -1;
  ctx->cfg.may_chown = geteuid() == 0 ? 1 : 0;
  // statfs too: a misspelt path would report its nearest ancestor's file
  // system as if it were the one asked about.
  if (src.not_exist) {
    const char *in = cdir_url_for_log(param->i_url, shown);
    CDIR_LOG(LOG2_ERR | LOG2_NO_SHELL, "i_dir=[%s] error: not exist", in);
    VPERROR_SET(ctx->run.errp, VERR_PATH_NOT_FOUND, "source [%s] does not exist", in);
    return -1;
  }
  if (!src.not_exist && !src.is_dir) ctx->cfg.is_file = 1;
  cdir_side_set_time_step(&src);
  CDIR_LOG(LOG2_DBG, "i_url=[%s]", cdir_url_for_log(src.url, shown));
  if (param->o_url != nullptr && param->o_url[0] != '\0') {
    if (cdir_side_init(ctx, param->o_url, param->max_read_timeout, &dst, ctx->run.errp) != 0) return -1;
    ctx->cfg.dst_root_made = dst.not_exist;
    cdir_side_set_time_step(&dst);
    CDIR_LOG(LOG2_DBG, "o_url=[%s]", cdir_url_for_log(dst.url, shown));
  }

  switch (ctx->cfg.kind) {
    case CDIR_KIND_LS:
      CDIR_LOG(LOG2_DBG, "list_dir=[%s]", cdir_url_for_log(param->i_url, shown));
      if (param->olist == nullptr || strcmp(param->olist, "stdout") == 0) {
        ctx->walk.olist = stdout;
      } else if (strcmp(param->olist, "none") == 0) {
        ctx->walk.olist = nullptr;
      } else {
        ctx->walk.olist = fopen(param->olist, "w+");
        // A listing asked for and not written is no listing: refused.
        if (ctx->walk.olist == nullptr) {
          const int code = os_verr_get(errno);
          VPERROR_SET(ctx->run.errp, code, "olist [%s]: %s", param->olist, verr2str(code));
          return -1;
        }
      }
      break;
    case CDIR_KIND_COPY:
      CDIR_LOG(LOG2_DBG, "cp if=[%s] of=[%s]\n", cdir_url_for_log(param->i_url, shown),
               cdir_url_for_log(param->o_url, shown2));
      if (ctx->cfg.sub_mode == 0) ctx->cfg.sub_mode = CDIR_SUB_COPY_OVERWRITE;
      cdir_init_posix_flag(ctx);
      break;
    case CDIR_KIND_SYNC:
      CDIR_LOG(LOG2_DBG, "sync if=[%s] of=[%s]\n", cdir_url_for_log(param->i_url, shown),
               cdir_url_for_log(param->o_url, shown2));
      if (ctx->cfg.sub_mode == 0) ctx->cfg.sub_mode = CDIR_SUB_SYNC_DIFF_SIZE_DATE;
      if (ctx->copy.sync != nullptr) {
        ctx->copy.sync->src_remote_flags = src.remote_flags;
        ctx->copy.sync->dst_remote_flags = dst.remote_flags;
      }
      cdir_init_posix_flag(ctx);
      break;
    case CDIR_KIND_RM:
      CDIR_LOG(LOG2_DBG, "rm=[%s]", cdir_url_for_log(param->i_url, shown));
      break;
    default:
      break;
  }

  if (ctx->cfg.kind == CDIR_KIND_COPY || ctx->cfg.kind == CDIR_KIND_SYNC) {
    // Before anything is made or opened on the destination.
    if (cdir_check_overlap(ctx) != 0) return -1;
    ctx->cfg.need_dst_list = !(ctx->cfg.kind == CDIR_KIND_COPY && ctx->cfg.sub_mode == CDIR_SUB_COPY_OVERWRITE);
    if (ctx->cfg.is_posix_2_win) {
      ctx->walk.drop[CDIR_SRC].windows_target = 1;
      ctx->walk.drop[CDIR_SRC].drop_files = &ctx->run.stat.o_drop_unsupport_files;
      ctx->walk.drop[CDIR_SRC].drop_dirs = &ctx->run.stat.o_drop_unsupport_dirs;
    }
    if ((param->i_rdir.flags & RDIR_FLAG_HARDLINK) != 0) {
      ctx->walk.drop[CDIR_SRC].hardlinks = 1;
      ctx->walk.drop[CDIR_SRC].tab = hardlink_tab_new();
      if (ctx->cfg.need_dst_list) {
        ctx->walk.drop[CDIR_DST].hardlinks = 1;
        ctx->walk.drop[CDIR_DST].tab = hardlink_tab_new();
        ctx->walk.rewritten = hardlink_tab_new();
        ctx->walk.rewritten_lost = ctx->walk.rewritten == nullptr ? 1 : 0;
      }
    }
  }

  // A remote source adds 1, a remote destination 2: 0 ll, 1 rl, 2 lr, 3 rr.
  ctx->cfg.side = (src.ops->local_files ? 0 : 1) + (dst.ops->local_files ? 0 : 2);

  param->i_rdir.thread_sigmask = param->thread_sigmask;
  param->o_rdir.thread_sigmask = param->thread_sigmask;
  // A read frame carries its 4-byte header in the same buffer: a file of
  // exactly bs/2 bytes (still small) must fit beside it.
  param->mfile.max_mfile_size = (uint32_t)ctx->cfg.half_bs + 4;
  param->mfile.uid = ctx->cfg.default_uid;
  param->mfile.gid = ctx->cfg.default_gid;
  param->mfile.errp = ctx->run.errp;
  return 0;
}

vrdir_t *vrdir_open(libcdir_ctx_t *ctx, cdir_side_t *side, int is_dst, librdir_param_t *opts) {
  // What an interrupted run left in the destination goes as the listing
  // meets it (a daemon's listing service does it on its side); a dry run
  // changes nothing.
  if (is_dst && !(ctx->cfg.flags & CDIR_FLAG_DRY_RUN)) opts->flags |= RDIR_FLAG_CLEAN_TMP;
  vrdir_t *h = side->ops->dir_open(side, is_dst, opts);
  if (h == nullptr) return nullptr;
  if ((opts->flags & RDIR_FLAG_RECURSIVE) != 0) {
    ctx->sides[is_dst ? CDIR_DST : CDIR_SRC].lister = h;
    cdir_reader_start(&ctx->walk.env, is_dst ? 0 : 1);
  }
  return h;
}

namespace {

int open_lister(libcdir_ctx_t *ctx, int s, const librdir_param_t *param_opts) {
  // Each listing reports into a record of its own: a reader thread never
  // writes the caller's record while the command server may. The options
  // are copied (a lister keeps none of them), so the caller's parameter
  // record never points into the context once it is freed.
  librdir_param_t opts = *param_opts;
  opts.errp = &ctx->walk.list_err[s];
  // A recursive reader may start inside vrdir_open and needs the lister.
  vrdir_t *h = vrdir_open(ctx, &ctx->sides[s], s == CDIR_DST ? 1 : 0, &opts);
  if (h == nullptr) {
    char shown[CDIR_URL_SIZE];
    // Set-up is still the one writer of the caller's record: this side
    // started no reader, and the other side's writes its own record only.
    cdir_walk_take_list_err(&ctx->walk, s, ctx->run.errp);
    CDIR_LOG(LOG2_ERR | LOG2_NO_SHELL, "vrdir_open [%s] error: %s", cdir_url_for_log(ctx->sides[s].url, shown), vperror_str(ctx->run.errp));
    // The run's one line names the tree that could not be listed, as the
    // user gave it, when the lister's reason alone does not.
    vperror_t *e = ctx->run.errp;
    if (e != nullptr) {
      const char *name = cdir_url_for_log(ctx->sides[s].url_as_given, shown);
      if (strstr(e->msg, name) == nullptr) {
        char why[VPERROR_MSG_SIZE];
        snprintf(why, sizeof why, "%s", vperror_str(e));
        VPERROR_SET(e, e->code, "opendir [%s] (listing the %s root): %s", name,
                    s == CDIR_DST ? "destination" : "source", why);
      }
    }
    return -1;
  }
  // A recursive open stored the lister before its reader started, and the
  // reader reads it: storing it again would race with that read.
  if (ctx->sides[s].lister != h) ctx->sides[s].lister = h;
  return 0;
}

int open_mfile(libcdir_ctx_t *ctx, int s, libcdir_param_t *param) {
  ctx->sides[s].batch = vmfile_open(&ctx->sides[s], &param->mfile);
  if (ctx->sides[s].batch == nullptr) {
    char shown[CDIR_URL_SIZE];
    CDIR_LOG(LOG2_ERR | LOG2_NO_SHELL, "vmfile_open [%s] error: %s", cdir_url_for_log(ctx->sides[s].url, shown), vperror_str(ctx->run.errp));
    return -1;
  }
  return 0;
}

// Whether the run's filter leaves out a single-file source, judged as the
// same name at the source root of a tree would be: filter= means the same
// whether the source is the file or its directory. 1 left out, 0 kept, -1
// with the error record set when memory is short.
int single_file_filtered(libcdir_ctx_t *ctx, const librdir_param_t &r) {
  if (r.include == nullptr && r.exclude == nullptr && r.dir_include == nullptr && r.dir_exclude == nullptr) return 0;
  rdir_filter_t *f = rdir_filter_new(r.include, r.exclude, r.dir_include, r.dir_exclude);
  if (f == nullptr) {
    VPERROR_SET(ctx->run.errp, VERR_NO_MEMORY, "filter: %s", verr2str(VERR_NO_MEMORY));
    return -1;
  }
  char fpath[CDIR_PATH_SIZE + 2];
  snprintf(fpath, sizeof(fpath), "/%s", path_get_name(ctx->sides[CDIR_SRC].path));
  const int keep = rdir_filter_check(f, fpath, 0);
  rdir_filter_free(f);
  if (!keep) CDIR_LOG(LOG2_DBG, "filter_drop [%s]: the single-file source is left out", fpath);
  return keep ? 0 : 1;
}

int start_timer(libcdir_ctx_t *ctx) {
  if (ctx->walk.timer != nullptr)
    pl_timer_task_post_after(ctx->walk.timer, "stat_timer", 100, 1000, 1, cdir_stat_timer, &ctx->walk.progress);
  return 0;
}

int start_walk(libcdir_ctx_t *ctx, libcdir_param_t *param) {
  queue_param_t qp;
  memset(&qp, 0, sizeof(qp));
  qp.user = ctx;
  qp.free_proc = cdir_node_release;
  ctx->walk.dir_queue = queue_open(&qp);
  if (ctx->walk.dir_queue == nullptr) {
    CDIR_LOG(LOG2_ERR, "queue_open failed");
    return -1;
  }
  ctx->walk.work_thread = os_thread_init2("cdir_work", cdir_work_thread, &ctx->walk.env, 0, param->thread_sigmask);
  if (ctx->walk.work_thread == nullptr) {
    CDIR_LOG(LOG2_ERR | LOG2_ERRNO, "os_thread_init cdir_work error: ");
    return -1;
  }
  return start_timer(ctx);
}

}  // namespace

int cdir_start_run(libcdir_ctx_t *ctx, libcdir_param_t *param) {
  char shown[CDIR_URL_SIZE];
  CDIR_LOG(LOG2_DBG, "cdir_start_run kind=%d side=%d", ctx->cfg.kind, ctx->cfg.side);
  if (ctx->cfg.kind == CDIR_KIND_STATFS) return 0;
  const int dry = (ctx->cfg.flags & CDIR_FLAG_DRY_RUN) != 0;
  cdir_side_t &dst = ctx->sides[CDIR_DST];

  if (ctx->cfg.is_file) {
    ctx->run.stat.enum_bytes.store((uint64_t)ctx->sides[CDIR_SRC].root.st.size);
    if (ctx->cfg.kind != CDIR_KIND_COPY && ctx->cfg.kind != CDIR_KIND_SYNC) {
      CDIR_LOG(LOG2_ERR | LOG2_NO_SHELL, "Mode=%d not supported", ctx->cfg.kind);
      VPERROR_SET(ctx->run.errp, VERR_NOT_SUPPORTED, "Mode=%d not supported for a single file", ctx->cfg.kind);
      return -1;
    }
    const int filtered = single_file_filtered(ctx, param->i_rdir);
    if (filtered < 0) return -1;
    if (filtered > 0) {
      // Nothing to copy: the run ends as one whose tree held only
      // entries the filter leaves out.
      ctx->run.stat.enum_bytes.store(0);
      return start_timer(ctx);
    }
    // A new file gets the directories above it; a failure shows at the
    // file's open.
    if (!dry && dst.not_exist) {
      char target[CDIR_PATH_SIZE];
      single_target(ctx, target, sizeof(target));
      char *slash = strrchr(target, '/');
      if (slash != nullptr && slash != target) {
        *slash = '\0';
        dst.ops->file_dirs(&dst, target);
      }
    }
    ctx->sides[CDIR_SRC].file = vbfile_open_side(ctx, &ctx->sides[CDIR_SRC], ctx->run.errp);
    ctx->sides[CDIR_DST].file = vbfile_open_side(ctx, &dst, ctx->run.errp);
    if (ctx->sides[CDIR_SRC].file == nullptr || ctx->sides[CDIR_DST].file == nullptr) return -1;
    ctx->walk.work_thread = os_thread_init2("file_work", cdir_file_thread, ctx, 0, param->thread_sigmask);
    if (ctx->walk.work_thread == nullptr) {
      CDIR_LOG(LOG2_ERR | LOG2_ERRNO, "os_thread_init error: ");
      return -1;
    }
    return start_timer(ctx);
  }

  if (ctx->cfg.kind == CDIR_KIND_LS) {
    if (open_lister(ctx, CDIR_SRC, &param->i_rdir) != 0) return -1;
    return start_walk(ctx, param);
  }
  if (ctx->cfg.kind != CDIR_KIND_COPY && ctx->cfg.kind != CDIR_KIND_SYNC) {
    CDIR_LOG(LOG2_ERR | LOG2_NO_SHELL, "Mode=%d not supported", ctx->cfg.kind);
    VPERROR_SET(ctx->run.errp, VERR_NOT_SUPPORTED, "Mode=%d not supported", ctx->cfg.kind);
    return -1;
  }

  if (!dst.not_exist && !dst.is_dir) {
    const char *out = cdir_url_for_log(param->o_url, shown);
    CDIR_LOG(LOG2_ERR | LOG2_NO_SHELL, "out_dir [%s] is_file", out);
    VPERROR_SET(ctx->run.errp, VERR_GENERAL, "destination [%s] is a file: a directory is copied into a directory",
                out);
    return -1;
  }
  if (open_lister(ctx, CDIR_SRC, &param->i_rdir) != 0) return -1;
  // A dry run makes nothing, the destination root included: a root that
  // does not exist lists as empty.
  if (ctx->cfg.need_dst_list && !(dry && dst.not_exist)) {
    if (open_lister(ctx, CDIR_DST, &param->o_rdir) != 0) return -1;
  }
  cdir_side_t &src = ctx->sides[CDIR_SRC];
  if (src.ops->batch_files && open_mfile(ctx, CDIR_SRC, param) != 0) return -1;
  const int made = dst.ops->make_root(&dst, dry);
  if (made < 0) return -1;
  // Should the run end before the root's directory-done step, a root the
  // run made still takes the source root's attributes.
  os_file_lstat_t want;
  if (made > 0 && cdir_root_want(ctx, &want)) cdir_pending_add(ctx, dst.path, &want);
  // Data between two daemons passes through this process.
  if (ctx->cfg.side == CDIR_SIDE_RR) {
    ctx->copy.rr_buf = (char *)os_malloc((unsigned)ctx->cfg.bs + 1);
    if (ctx->copy.rr_buf == nullptr) return -1;
  }
  if (dst.ops->batch_files && open_mfile(ctx, CDIR_DST, param) != 0) return -1;
  ctx->sides[CDIR_SRC].file = vbfile_open_side(ctx, &ctx->sides[CDIR_SRC], ctx->run.errp);
  if (ctx->sides[CDIR_SRC].file == nullptr) {
    CDIR_LOG(LOG2_ERR | LOG2_NO_SHELL, "vbfile_init [%s] error: %s", cdir_url_for_log(ctx->sides[CDIR_SRC].url, shown), vperror_str(ctx->run.errp));
    return -1;
  }
  ctx->sides[CDIR_DST].file = vbfile_open_side(ctx, &dst, ctx->run.errp);
  if (ctx->sides[CDIR_DST].file == nullptr) {
    CDIR_LOG(LOG2_ERR | LOG2_NO_SHELL, "vbfile_init_read [%s] error: %s", cdir_url_for_log(dst.url, shown), vperror_str(ctx->run.errp));
    return -1;
  }
  // Plain copies may run side by side, one lane per processor the run may
  // use (more lanes than that only queue on the same processors, and on the
  // destination directories' locks); a rate limit keeps them serial so that
  // it holds for the run as a whole.
  if (ctx->cfg.side == CDIR_SIDE_LL && ctx->cfg.max_rate == 0) {
    int cpus = os_get_cpu_usable();
    uint32_t n = cpus < 1 ? 1u : (cpus > 8 ? 8u : (uint32_t)cpus);
    ctx->copy.lane_want = n;
  }
  return start_walk(ctx, param);
}
