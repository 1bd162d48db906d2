// Engine life cycle: open, wait and close of one run, the stop requests
// (the stop test itself is the run state's), and the texts of the error
// classes.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "cdir_ctx.h"
#include "cdir_log.h"
#include "libkmcli/kmcli.h"
#include "libkmsd/kmsd_cli.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_console.h"
#include "libpal/os/os_sysinfo.h"

namespace {

// Leaves a status code in the caller's record when the failing step did
// not: every refused open carries a reason.
void open_failed(libcdir_param_t *param) {
  if (param->err.code == 0) VPERROR_SET(&param->err, VERR_GENERAL, "%s", verr2str(VERR_GENERAL));
}

libcdir_ctx_t *ctx_new(void) {
  void *mem = os_malloc(sizeof(libcdir_ctx_t));
  if (mem == nullptr) return nullptr;
  memset(mem, 0, sizeof(libcdir_ctx_t));
  libcdir_ctx_t *ctx = new (mem) libcdir_ctx_t{};
  // A side without a URL of its own (no destination) stays local; side
  // set-up rebinds the ones it resolves.
  cdir_side_bind(ctx, CDIR_SRC, &cdir_local_side_ops);
  cdir_side_bind(ctx, CDIR_DST, &cdir_local_side_ops);
  cdir_walk_bind(ctx);
  return ctx;
}

// Messages the walk may queue ahead of the command server.
constexpr int k_cmder_queue_max = 16;

char *alloc_buf(int size) { return (char *)os_malloc((size_t)size + 1); }

}  // namespace

int libcdir_init(void) {
  km_conf_init();
  kmsd_cli_init();
  // A run connects up to three times to each daemon side within moments,
  // and starts without waiting for the round-trip measurement.
  kmsd_cli_rtt_cache(1);
  kmsd_cli_rtt_aside(1);
  return 0;
}

void libcdir_exit(void) { kmsd_cli_uninit(); }

namespace {

// Words after a class's fixed text where the text alone misleads: the
// read-only class is as often a daemon user's right as a disk's state.
const char *eno_why(int eno) {
  return eno == CDIR_ENO_READONLY ? ": the destination refuses changes (a read-only file system or daemon user)"
                                  : "";
}

}  // namespace

int libcdir_stop(libcdir_ctx_t *ctx) {
  if (ctx == nullptr) return 0;
  ctx->run.user_stop.store(1);
  for (int s = 0; s < 2; s++) vrdir_cancel(ctx->sides[s].lister);
  for (int s = 0; s < 2; s++) vmfile_cancel(ctx->sides[s].batch);
  for (int s = 0; s < 2; s++) vbfile_cancel(ctx->sides[s].file);
  return 0;
}

// A refusal of open is logged for the log alone: its text goes back in
// param->err, and the caller shows it.
libcdir_ctx_t *libcdir_open(libcdir_param_t *param) {
  CDIR_LOG(LOG2_DBG, "==>");
  memset(&param->err, 0, sizeof(param->err));
  param->o_rdir.include = param->i_rdir.include;
  param->o_rdir.exclude = param->i_rdir.exclude;
  param->o_rdir.dir_include = param->i_rdir.dir_include;
  param->o_rdir.dir_exclude = param->i_rdir.dir_exclude;
  param->o_rdir.misc_exclude = param->i_rdir.misc_exclude;

  if (param->i_url == nullptr || param->i_url[0] == '\0') {
    CDIR_LOG(LOG2_ERR | LOG2_NO_SHELL, "no source url");
    VPERROR_SET(&param->err, VERR_INVALID_PARAM, "no source given (if=)");
    return nullptr;
  }
  if (param->kind == CDIR_KIND_COPY || param->kind == CDIR_KIND_SYNC) {
    if (param->o_url == nullptr || param->o_url[0] == '\0') {
      CDIR_LOG(LOG2_ERR | LOG2_NO_SHELL, "no destination url");
      VPERROR_SET(&param->err, VERR_INVALID_PARAM, "no destination given (of=)");
      return nullptr;
    }
    if (strcmp(param->i_url, param->o_url) == 0) {
      CDIR_LOG(LOG2_ERR | LOG2_NO_SHELL, "The source url and destination url cannot be the same");
      VPERROR_SET(&param->err, VERR_GENERAL, "The source url and destination url cannot be the same");
      return nullptr;
    }
  }
  if (param->bs <= 0) {
    CDIR_LOG(LOG2_ERR | LOG2_NO_SHELL, "bs=%d must > 0", param->bs);
    VPERROR_SET(&param->err, VERR_INVALID_PARAM, "bs=%d must > 0", param->bs);
    return nullptr;
  }
  if (param->kind == CDIR_KIND_SYNC) {
    if (param->sync_bs <= 0) {
      CDIR_LOG(LOG2_ERR | LOG2_NO_SHELL, "sync_bs must > 0");
      VPERROR_SET(&param->err, VERR_INVALID_PARAM, "sync_bs must > 0");
      return nullptr;
    }
    if (param->bs % param->sync_bs != 0) {
      CDIR_LOG(LOG2_ERR | LOG2_NO_SHELL, "sync_bs=%d bs/hash_bs Must be a multiple", param->sync_bs);
      VPERROR_SET(&param->err, VERR_INVALID_PARAM, "sync_bs=%d bs/hash_bs Must be a multiple", param->sync_bs);
      return nullptr;
    }
  }

  libcdir_ctx_t *ctx = ctx_new();
  if (ctx == nullptr) {
    VPERROR_SET(&param->err, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
    return nullptr;
  }
  ctx->cfg.start_ms = cdir_now_ms();
  ctx->cfg.thread_sigmask = param->thread_sigmask;
  ctx->cfg.kind = param->kind;
  ctx->cfg.i_rdir_flags = param->i_rdir.flags;
  ctx->cfg.flags = param->flags;
  ctx->cfg.console = param->console;
  ctx->cfg.sub_mode = param->sub_mode;
  ctx->cfg.del_flag = param->del_flag;
  ctx->cfg.default_uid = -1;
  ctx->cfg.default_gid = -1;
  ctx->cfg.file_mode = param->file_mode;
  ctx->cfg.dir_mode = param->dir_mode;
  ctx->cfg.modes_named = param->modes_named;
  ctx->cfg.user_name = param->user_name;
  ctx->cfg.group_name = param->group_name;
  ctx->cfg.max_rate = param->max_rate > 0 ? (uint64_t)param->max_rate : 0;
  ctx->run.pace_limit = ctx->cfg.max_rate;
  ctx->cfg.max_dir_entries = param->max_dir_entries;
  ctx->cfg.max_dir_bytes = param->max_dir_bytes;
  ctx->cfg.mstat_conf.name = "cdir";
  ctx->cfg.mstat_conf.type = 0;
  ctx->cfg.mstat_conf.held = &ctx->run.list_held;
  ctx->cfg.list_mem = param->list_mem != 0 ? param->list_mem : CDIR_LIST_MEM_DEFAULT;
  ctx->cfg.progress_fp = stderr;
  ctx->cfg.stderr_tty = isatty(fileno(stderr)) == 1 ? 1 : 0;
  ctx->copy.lane_count = 1;

  ctx->cfg.batch_bs = param->bs < CDIR_BATCH_MAX ? param->bs : CDIR_BATCH_MAX;
  ctx->cfg.half_bs = ctx->cfg.batch_bs / 2;
  ctx->cfg.bs = param->bs;
  ctx->cfg.sync_bs = param->sync_bs;
  ctx->cfg.sync_win = (int)((int64_t)param->sync_bs * param->sync_big_bs > 0x40000000 ? 0x40000000
                                                                                   : (int64_t)param->sync_bs * param->sync_big_bs);
  ctx->cfg.sync_cal_timeout = param->sync_cal_timeout * 1000;
  ctx->cfg.max_read_timeout = param->max_read_timeout * 1000;
  CDIR_LOG(LOG2_DBG, "bs=%d", ctx->cfg.bs);
  CDIR_LOG(LOG2_DBG, "sync_bs=%d", ctx->cfg.sync_bs);
  CDIR_LOG(LOG2_DBG, "sync_big_bs=%d", ctx->cfg.sync_win);
  CDIR_LOG(LOG2_DBG, "sync_cal_timeout=%d", param->sync_cal_timeout);
  CDIR_LOG(LOG2_DBG, "max_read_timeout=%d", param->max_read_timeout);

  ctx->run.errp = &param->err;
  for (int s = 0; s < 2; s++) {
    ctx->walk.list_buf[s] = alloc_buf(ctx->cfg.bs);
    ctx->copy.data_buf[s] = alloc_buf(ctx->cfg.bs);
  }
  if (ctx->walk.list_buf[0] == nullptr || ctx->walk.list_buf[1] == nullptr || ctx->copy.data_buf[0] == nullptr ||
      ctx->copy.data_buf[1] == nullptr) {
    CDIR_LOG(LOG2_ERR | LOG2_NO_SHELL, "alloc bs=%d failed", ctx->cfg.bs);
    VPERROR_SET(&param->err, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
    cdir_ctx_free(ctx);
    return nullptr;
  }

  cmder_param_t cp;
  memset(&cp, 0, sizeof(cp));
  cp.user = ctx;
  cp.name = "cdir_cmder";
  // Nodes waiting for the server hold their listings: the bound keeps the
  // walk from running far ahead of the copies.
  cp.max = k_cmder_queue_max;
  cp.msg_proc = cdir_work_msg_proc;
  cp.msg_done = cdir_node_release;
  cp.sigmask = param->thread_sigmask;
  ctx->walk.cmder = cmder_init(&cp);
  if (ctx->walk.cmder == nullptr) {
    CDIR_LOG(LOG2_ERR | LOG2_NO_SHELL, "cmder_init failed");
    VPERROR_SET(&param->err, VERR_GENERAL, "cmder_init failed");
    cdir_ctx_free(ctx);
    return nullptr;
  }

  if (ctx->cfg.kind == CDIR_KIND_SYNC) {
    if (cdir_sync_rec_init(ctx) != 0) {
      open_failed(param);
      cdir_ctx_free(ctx);
      return nullptr;
    }
    thread_pool_param_t tp;
    memset(&tp, 0, sizeof(tp));
    // A window hashes its two sides at once and nothing more runs on this
    // pool; idle workers of the platform pool poll, so two are enough.
    tp.num = os_get_cpu_count() < 2 ? 1 : 2;
    tp.name = "cdir_thread_pool";
    tp.sigmask = param->thread_sigmask;
    ctx->copy.pool = thread_pool_init(&tp);
    if (ctx->copy.pool == nullptr) {
      CDIR_LOG(LOG2_ERR | LOG2_NO_SHELL, "thread_pool_init failed\n");
      VPERROR_SET(&param->err, VERR_GENERAL, "thread_pool_init failed");
      cdir_ctx_free(ctx);
      return nullptr;
    }
  }

  if (cdir_pending_init(ctx) != 0) {
    VPERROR_SET(&param->err, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
    cdir_ctx_free(ctx);
    return nullptr;
  }

  // The timer only redraws the progress line: without one, no thread of
  // its own is started.
  if (cdir_progress_shown(&ctx->cfg)) {
    pl_timer_param_t tmp;
    memset(&tmp, 0, sizeof(tmp));
    tmp.name = "timer";
    tmp.sigmask = param->thread_sigmask;
    ctx->walk.timer = pl_timer_init(&tmp);
  }

  const int sides_rc = cdir_sides_init(ctx, param);
  if (sides_rc == 0) cdir_ctx_assert(ctx, CDIR_CHECK_SET_UP);
  if (sides_rc != 0 || cdir_start_run(ctx, param) != 0) {
    open_failed(param);
    // A daemon that answered and was then lost for good ends the run as a
    // loss during the run does; one that stopped answering keeps the
    // time-out class its code gives.
    if (ctx->run.daemon_lost.load() != 0 && libcdir_verr_2_eno(param->err.code) == 0) param->err_class = CDIR_ENO_IO;
    // Stop the work a partial start may have begun before freeing.
    ctx->run.user_stop.store(1);
    cdir_ctx_free(ctx);
    return nullptr;
  }
  ctx->run.opened.store(1);
  CDIR_LOG(LOG2_DBG, "<==");
  return ctx;
}

int libcdir_wait_stop(libcdir_ctx_t *ctx) {
  CDIR_LOG(LOG2_DBG, "==>");
  if (ctx->cfg.kind == CDIR_KIND_STATFS) {
    cdir_statfs_print(ctx);
    cdir_log_run_end(ctx, 0);
    return 0;
  }
  if (ctx->walk.work_thread != nullptr) {
    int ret = os_thread_wait(ctx->walk.work_thread, -1, nullptr);
    if (ret != 0) CDIR_LOG(LOG2_DBG, "os_thread_wait ret=%d error=%d\n", ret, errno);
  }
  CDIR_LOG(LOG2_DBG, "cmder_wait_idle ...\n");
  while (cmder_wait_idle(ctx->walk.cmder, 1000) != 0) {
  }
  CDIR_LOG(LOG2_DBG, "cmder_wait_idle exit\n");
  pl_timer_clear(ctx->walk.timer);
  // Directories a stopped or failed run made but never finished.
  cdir_pending_finish_all(ctx);

  int eno = 0;
  if (ctx->run.user_stop.load() != 0) {
    eno = CDIR_ENO_CANCEL;
  } else if (ctx->run.err_stop.load() != 0) {
    eno = ctx->run.result.load();
    if (eno == 0) eno = CDIR_ENO_GENERAL;
  } else if (ctx->run.walk_failed.load() != 0) {
    // A walk that ended early was not a complete run, whatever it copied.
    eno = ctx->run.root_failed.load() != 0 ? CDIR_ENO_OPEN_DIR : CDIR_ENO_GENERAL;
  }

  // A run that left entries undone did not complete, whatever it copied:
  // it says so in its result, and on the console in its summary. So does a
  // cancelled one: its entries cut short are not named, the summary says
  // how far it got and that the user stopped it.
  const int failures = cdir_has_failures(ctx);
  if (eno == 0 && failures) eno = CDIR_ENO_WARNING;
  const bool summary = ctx->cfg.console == 1 &&
                       ((ctx->cfg.flags & CDIR_FLAG_SUMMARY) != 0 || failures || eno == CDIR_ENO_CANCEL);
  // A progress line drawn last shows the final counts and is ended; the
  // summary starts below.
  if (ctx->cfg.console == 1 && ctx->walk.progress.len > 0)
    cdir_progress_end(&ctx->walk.progress);
  else if (summary)
    fprintf(stderr, "\n");
  if (summary) {
    cdir_print_summary(ctx);
    const char *log_file = log2_get_file_name(NULL);
    if (log_file != nullptr && log_file[0] != '\0') fprintf(stderr, "Log=%s\n", log_file);
    if (eno != 0)
      os_fprintf_color(stderr, cdir_stderr_colour(ctx, 8), "last_errno=%d err: %s%s\n", -eno, cdir_eno_str(eno),
                       eno_why(eno));
  }
  // The log keeps how the run ended, as the console's summary says it.
  if (eno != 0) CDIR_LOG(LOG2_INFO | LOG2_NO_SHELL, "last_errno=%d err: %s%s", -eno, cdir_eno_str(eno), eno_why(eno));
  cdir_log_run_end(ctx, eno);
  cdir_dump_stat(ctx);
  return -eno;
}

void cdir_ctx_free(libcdir_ctx_t *ctx) {
  vperror_t saved;
  if (ctx->run.errp != nullptr) memcpy(&saved, ctx->run.errp, sizeof(saved));

  // A thread that outlived its cancel may still use anything of the run:
  // from then on nothing more is stopped or freed (the run's memory is
  // left to the process's end), and the caller's record is given back.
  const auto left = [&](const char *what) {
    CDIR_LOG(LOG2_ERR | LOG2_NO_SHELL, "%s still runs: the run's state stays allocated\n", what);
    if (ctx->run.errp != nullptr) memcpy(ctx->run.errp, &saved, sizeof(saved));
  };
  if (ctx->walk.work_thread != nullptr) {
    int ret = os_thread_wait_kill_exit(ctx->walk.work_thread, 2000, nullptr);
    if (ret != 0) CDIR_LOG(LOG2_ERR, "os_thead_wait failed ret=%d\n", ret);
    ctx->walk.work_thread = nullptr;
    if (os_thread_may_run(ret)) return left("the walk thread");
  }
  for (int s = 0; s < 2; s++) {
    if (cdir_reader_close(ctx->walk.reader[s]) != 0) return left("a listing reader");
    ctx->walk.reader[s] = nullptr;
  }

  // The server before the pools: a handler may still be using them.
  if (ctx->walk.cmder != nullptr && cmder_exit(ctx->walk.cmder) == -3) return left("the command server");
  ctx->walk.cmder = nullptr;
  // The server ran it out at the walk's end; what a cut run left goes now,
  // while the pool, lanes and readers its steps use are still there.
  cdir_batch_pipe_free(ctx);
  // No thread of the run is left: what a listing recorded during it joins
  // the caller's record, in a fixed order.
  for (int s = 0; s < 2; s++) cdir_walk_take_list_err(&ctx->walk, s, ctx->run.errp != nullptr ? &saved : nullptr);
  cdir_ctx_assert(ctx, CDIR_CHECK_END);
  if (thread_ctx_exit(ctx->copy.pool) != 0) return left("a copy pool worker");
  ctx->copy.pool = nullptr;
  if (ctx->walk.timer != nullptr) pl_timer_exit(ctx->walk.timer);
  ctx->walk.timer = nullptr;
  if (cdir_lanes_exit(ctx) != 0) return left("a lane thread");
  if (cdir_readers_exit(ctx) != 0) return left("a batch reader");

  for (int s = 0; s < 2; s++) {
    vrdir_close(ctx->sides[s].lister);
    vmfile_close(ctx->sides[s].batch);
    vbfile_exit(ctx->sides[s].file);
    ctx->sides[s].lister = nullptr;
    ctx->sides[s].batch = nullptr;
    ctx->sides[s].file = nullptr;
  }
  if (ctx->walk.dir_queue != nullptr) queue_close(ctx->walk.dir_queue);
  ctx->walk.dir_queue = nullptr;
  if (ctx->copy.sync != nullptr) cdir_sync_rec_exit(ctx);
  for (int s = 0; s < 2; s++) {
    os_free(ctx->walk.list_buf[s]);
    os_free(ctx->copy.data_buf[s]);
  }
  os_free(ctx->copy.rr_buf);
  if (ctx->walk.olist != nullptr && ctx->walk.olist != stdout) fclose(ctx->walk.olist);
  ctx->walk.olist = nullptr;
  hardlink_tab_free(ctx->walk.drop[CDIR_SRC].tab);
  if (ctx->walk.drop[CDIR_DST].tab != ctx->walk.drop[CDIR_SRC].tab) hardlink_tab_free(ctx->walk.drop[CDIR_DST].tab);
  hardlink_tab_free(ctx->walk.rewritten);
  if (ctx->walk.stand_ins != nullptr) pl_map_exit(ctx->walk.stand_ins);

  cdir_pending_free(ctx);
  cdir_sides_close(ctx);
  if (ctx->run.errp != nullptr) memcpy(ctx->run.errp, &saved, sizeof(saved));
  ctx->~libcdir_ctx_s();
  os_free(ctx);
}

void libcdir_close(libcdir_ctx_t *ctx) {
  if (ctx == nullptr) return;
  CDIR_LOG(LOG2_DBG, "==>");
  cdir_ctx_free(ctx);
}
