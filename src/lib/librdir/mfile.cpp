// Batch file-operation service: the request entry points and the service
// thread that runs them.
//
// Requests (a path and a list, packed as two texts) are posted to one
// command-server thread and run there in the order posted; the command
// bodies (mfile_cmds.cpp) answer per line into the reply queue, and the
// reader (libmfile_get_list_ret) hands the records out in that order, a
// reply's end record closing it. A request that names a path makes it the
// root of that and the following requests; the root's directory is opened
// once and every line is reached from its descriptor. The workers
// (mfile_pool.cpp) are started by the service thread when a list first
// needs one, and so act with its file-system ids, and stopped at the close,
// after the thread has run everything posted.
#include "librdir/mfile.h"
#include "libpal/string/str_safe.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "libpal/basic/verr.h"
#include "libpal/env/cond.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/memory/mem_buf.h"
#include "libpal/os/os_beneath.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_fs.h"
#include "libpal/os/os_pf_flags.h"
#include "libpal/os/os_replace.h"
#include "libpal/os/os_stat.h"
#include "libpal/os/os_sysinfo.h"
#include "libpal/string/path.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_escape.h"
#include "libpal/rt/tframe/thread_pool.h"
#include "librdir/mfile_imp.h"
#include "librdir/rdir.h"
#include "librdir/rdir_log.h"
#include "librdir/mfile_pool_imp.h"

using namespace mfile_svc;

namespace {

constexpr int kReplyWriteMs = 500;
constexpr int kReplyWaitMs = 500;
constexpr int kPostWaitMs = 1000;
// A writer waiting for room for results asks again at least this often:
// the room may come from elsewhere than this service's reader.
constexpr int kRoomSliceMs = 20;

// Keeps a copy of dir as the root and lets go of the directory opened for
// the one before (items of it still in flight keep it open); one that does
// not fit refuses every name of the request rather than working in a
// cut-off directory.
void set_root(libmfile_ctx_t *ctx, const char *dir) {
  mfile_dir_release(ctx->dir);
  ctx->dir = NULL;
  const size_t n = strlen(dir);
  if (n >= sizeof ctx->root) {
    RDIR_LOG(LOG2_ERR, "path len=%u error: too long", static_cast<unsigned>(n));
    ctx->root[0] = '\0';
    return;
  }
  memcpy(ctx->root, dir, n + 1);
}

// The owner text of a hard-link request: a uid, or MFILE_LINK_OWNER_BAD
// (logged) for a text that is none.
int64_t link_owner_of(const char *text) {
  const size_t n = strlen(text);
  if (n == 0 || n > 10 || !str_is_digits(text) || strtoull(text, NULL, 10) >= 0xffffffffull) {
    RDIR_LOG(LOG2_ERR, "link owner=[%.32s] error: not a user id", text);
    return MFILE_LINK_OWNER_BAD;
  }
  return static_cast<int64_t>(strtoull(text, NULL, 10));
}

// Before a run's first write into d: the temporaries there that no writer
// holds go (a write cut off with a run or a daemon killed under it left its
// temporary, which no later run would finish). Once per directory for the
// service's recent ones: the lists of one directory come in several
// requests.
void clear_stale_once(libmfile_ctx_t *ctx, const mfile_dir_t *d) {
  if (d->fd < 0 || d->ino == 0) return;
  constexpr uint32_t kSlots = sizeof ctx->tmp_cleared / sizeof ctx->tmp_cleared[0] / 2;
  for (uint32_t i = 0; i < kSlots; i++)
    if (ctx->tmp_cleared[2 * i] == d->dev && ctx->tmp_cleared[2 * i + 1] == d->ino) return;
  const uint32_t slot = ctx->tmp_cleared_next++ % kSlots;
  ctx->tmp_cleared[2 * slot] = d->dev;
  ctx->tmp_cleared[2 * slot + 1] = d->ino;
  const int n = os_replace_clear_dir(d->fd);
  if (n > 0) RDIR_LOG(LOG2_INFO, "[%s] cleared %d temporar%s left by an unfinished write", d->path, n, n == 1 ? "y" : "ies");
}

// Opens the root for the request unless it is open already (a request
// without a path goes on in the directory of the one before). A directory
// that could not be opened is tried again by the next request.
void open_root(libmfile_ctx_t *ctx, int cmd) {
  if (ctx->root[0] == '\0' || (ctx->dir != NULL && ctx->dir->fd >= 0)) return;
  mfile_dir_release(ctx->dir);
  const int make = cmd == MFILE_CMD_CREATE_DIR_LIST || cmd == MFILE_CMD_WRITE_FILE_LIST;
  ctx->dir = mfile_dir_open(ctx->root, make);
  if (ctx->dir == NULL) RDIR_LOG(LOG2_ERR, "root=[%s] error: no memory", ctx->root);
  else if (cmd == MFILE_CMD_WRITE_FILE_LIST) clear_stale_once(ctx, ctx->dir);
}

}  // namespace

const char *mfile_cmd_2_name(int cmd) {
  static const char *const kNames[] = {
      "mfile_read_file_list", "mfile_create_dir_list.", "mfile_write_file_list",
      "mfile_del_file_list",  "mfile_del_dir_files",    "mfile_del_dir_list",
      "mfile_del_dir_dirs",   "mfile_init_sync_list",   "mfile_create_hardlink_list",
      "mfile_hash_file_list",
  };
  if (cmd >= 1 && cmd <= 10) return kNames[cmd - 1];
  static thread_local char unknown[32];
  snprintf(unknown, sizeof unknown, "unkown(%d)", cmd);
  return unknown;
}

int qbuf_write_timeout_log(qbuf_t *q, const void *data, uint32_t len) {
  const int ret = qbuf_write_timeout(q, data, len, kReplyWriteMs);
  if (ret != 0) RDIR_LOG(LOG2_ERR, "qbuf_write_timeout failed\n");
  return ret;
}

int libmfile_reply_put(libmfile_ctx_t *ctx, const void *data, uint32_t len) {
  for (;;) {
    if (__atomic_load_n(&ctx->reply_closing, __ATOMIC_ACQUIRE)) return 0;
    const size_t queued = qbuf_bytes(ctx->reply_queue);
    if (queued == 0 || ctx->reply_room == NULL || ctx->reply_room(ctx->reply_user, queued, len) != 0) break;
    pcond_wait(ctx->reply_taken, kRoomSliceMs);
  }
  return qbuf_write_timeout_log(ctx->reply_queue, data, len);
}

size_t libmfile_reply_held(const libmfile_ctx_t *ctx) { return ctx != NULL ? qbuf_bytes(ctx->reply_queue) : 0; }

// ---- Service thread ------------------------------------------------------------

namespace {

// Runs one request: the path it works in and its list.
int run_request(libmfile_ctx_t *ctx, int cmd, const char *path, char *list) {
  const char *link_dir = "";
  char pair[2 * MFILE_ROOT_SIZE + 32];
  ctx->link_owner = MFILE_LINK_OWNER_ANY;
  if (path[0] != '\0') {
    if (cmd == MFILE_CMD_CREATE_HARDLINK_LIST) {
      uint32_t olen = 0;
      // A pair that does not decode leaves no root: every line then fails.
      if (str_unescape_tab_buf(path, pair, sizeof pair, &olen) != 0) RDIR_LOG(LOG2_ERR, "path pair error: not decodable");
      set_root(ctx, pair);
      const size_t rlen = strlen(pair);
      if (rlen + 1 < olen) link_dir = pair + rlen + 1;
      const size_t llen = strlen(link_dir);
      // An empty one is none.
      const size_t owner_at = rlen + 1 + llen + 1;
      if (owner_at < olen && pair[owner_at] != '\0') ctx->link_owner = link_owner_of(pair + owner_at);
    } else {
      set_root(ctx, path);
    }
  }
  RDIR_LOG(LOG2_DBG, "%s root=[%s]", mfile_cmd_2_name(cmd), ctx->root);
  if (mfile_cancelled(ctx)) {
    // Nothing of it runs (a request without a list included); the end
    // record keeps the replies whole.
    ctx->lines_not_run += mfile_lines_left(list);
    slots_drain(ctx);
    reply_end(ctx);
    __atomic_store_n(&ctx->requests_done, ctx->requests_done + 1, __ATOMIC_RELEASE);
    return 0;
  }
  // Results of the lists before still in the ring go out before this
  // command's; the lists themselves keep them in order.
  const bool pooled =
      cmd == MFILE_CMD_READ_FILE_LIST || cmd == MFILE_CMD_WRITE_FILE_LIST || cmd == MFILE_CMD_HASH_FILE_LIST;
  if (!pooled) slots_drain(ctx);
  open_root(ctx, cmd);
  if (pooled) share_list_begins(ctx);
  int rc = 0;
  switch (cmd) {
    case MFILE_CMD_READ_FILE_LIST: rc = libmfile_read_list(ctx, list); break;
    case MFILE_CMD_CREATE_DIR_LIST: rc = libmfile_create_dir(ctx, list); break;
    case MFILE_CMD_WRITE_FILE_LIST: rc = libmfile_write_list(ctx, list); break;
    case MFILE_CMD_DEL_FILE_LIST: rc = libmfile_del_list(ctx, list, 0); break;
    case MFILE_CMD_DEL_DIR_FILES: rc = libmfile_del_dir_entries(ctx, 0); break;
    case MFILE_CMD_DEL_DIR_LIST: rc = libmfile_del_list(ctx, list, 1); break;
    case MFILE_CMD_DEL_DIR_DIRS: rc = libmfile_del_dir_entries(ctx, 1); break;
    case MFILE_CMD_INIT_SYNC_LIST: rc = libmfile_sync_init_list(ctx, list); break;
    case MFILE_CMD_CREATE_HARDLINK_LIST: rc = libmfile_create_hardlink_list(ctx, link_dir, list); break;
    case MFILE_CMD_HASH_FILE_LIST: rc = libmfile_hash_list(ctx, list); break;
    default: RDIR_LOG(LOG2_ERR, "invalid cmd=%d", cmd); break;
  }
  __atomic_store_n(&ctx->requests_done, ctx->requests_done + 1, __ATOMIC_RELEASE);
  return rc;
}

}  // namespace

int cmder_msg_func(int cmd, void *data, cmder_proc_ctx_t *pctx) {
  // libmfile_call_cmd always packs two texts, and the server adds a NUL after
  // its copy, so the list part is inside the message.
  static char kEmpty[2] = "";
  char *path = data != NULL ? static_cast<char *>(data) : kEmpty;
  char *list = data != NULL ? path + strlen(path) + 1 : kEmpty;
  return run_request(static_cast<libmfile_ctx_t *>(pctx->user), cmd, path, list);
}

namespace {
int timer_func(cmder_proc_ctx_t *pctx) {
  share_tick(static_cast<libmfile_ctx_t *>(pctx->user));
  return 0;
}
}  // namespace

uint32_t libmfile_requests_done(const libmfile_ctx_t *ctx) {
  return ctx != NULL ? __atomic_load_n(&ctx->requests_done, __ATOMIC_ACQUIRE) : 0;
}

libmfile_ctx_t *libmfile_open(const libmfile_param_t *param) {
  if (param == NULL) return NULL;
  libmfile_ctx_t *ctx = static_cast<libmfile_ctx_t *>(os_malloc0(sizeof(libmfile_ctx_t)));
  if (ctx != NULL) ctx->buf = static_cast<char *>(os_malloc(param->max_mfile_size != 0 ? param->max_mfile_size : 1));
  if (ctx == NULL || ctx->buf == NULL) {
    RDIR_LOG(LOG2_ERR, "max_mfile_size=%u alloc failed\n", param->max_mfile_size);
    VPERROR_SET(param->errp, VERR_NO_MEMORY, "max_mfile_size=%u alloc failed", param->max_mfile_size);
    os_free(ctx);
    return NULL;
  }
  ctx->max_mfile_size = param->max_mfile_size;
  ctx->timeout = param->timeout;
  ctx->uid = param->uid;
  ctx->gid = param->gid;
  ctx->file_mode = param->file_mode;
  ctx->dir_mode = param->dir_mode;
  ctx->del_flag = param->del_flag;
  ctx->deny = param->deny;
  ctx->exact_size = param->exact_size;
  ctx->drop_acls = param->drop_acls;
  ctx->link_uid = param->link_uid;
  ctx->share = param->share;
  ctx->reply_room = param->reply_room;
  ctx->reply_user = param->reply_user;
  ctx->on_fail = param->on_fail;
  ctx->fail_user = param->fail_user;
  ctx->reply_queue = qbuf_init(ctx);
  ctx->reply_taken = pcond_malloc();
  if (ctx->reply_queue == NULL || ctx->reply_taken == NULL) {
    RDIR_LOG(LOG2_ERR, "qbuf_init failed\n");
    VPERROR_SET(param->errp, VERR_NO_MEMORY, "qbuf_init failed");
    if (ctx->reply_queue != NULL) qbuf_exit(ctx->reply_queue);
    pcond_free(ctx->reply_taken);
    os_free(ctx->buf);
    os_free(ctx);
    return NULL;
  }
  int pool_failed = 0;
  ctx->pool = pool_new(param->workers, &pool_failed);
  if (ctx->pool != NULL) {
    ctx->pool->ctx = ctx;
    // A joined record is never larger than the largest single one (a read
    // frame), which every reader's buffer holds.
    if (ctx->pool->join_cap > ctx->max_mfile_size) ctx->pool->join_cap = ctx->max_mfile_size;
  }
  if (pool_failed) {
    RDIR_LOG(LOG2_ERR, "workers=%d start failed\n", static_cast<int>(param->workers));
    VPERROR_SET(param->errp, VERR_NO_MEMORY, "workers=%d start failed", static_cast<int>(param->workers));
    qbuf_exit(ctx->reply_queue);
    pcond_free(ctx->reply_taken);
    os_free(ctx->buf);
    os_free(ctx);
    return NULL;
  }
  cmder_param_t cp{};
  cp.user = ctx;
  cp.max = 0;
  cp.timer_interval_ms = 1000;
  cp.name = "mfile_cmder";
  cp.msg_proc = cmder_msg_func;
  cp.timer_proc = timer_func;
  ctx->cmder = cmder_init(&cp);
  if (ctx->cmder == NULL || cmder_init_check(ctx->cmder) != 0) {
    RDIR_LOG(LOG2_ERR, "cmder_init failed\n");
    VPERROR_SET(param->errp, VERR_NO_MEMORY, "cmder_init failed");
    if (ctx->cmder != NULL) cmder_exit(ctx->cmder);
    pool_free(ctx->pool);
    qbuf_exit(ctx->reply_queue);
    pcond_free(ctx->reply_taken);
    os_free(ctx->buf);
    os_free(ctx);
    return NULL;
  }
  return ctx;
}

void libmfile_cancel(libmfile_ctx_t *ctx) {
  if (ctx != NULL) __atomic_store_n(&ctx->cancelled, 1, __ATOMIC_RELEASE);
}

uint64_t libmfile_close(libmfile_ctx_t *ctx) {
  if (ctx == NULL) return 0;
  // Nobody reads the results any more: a writer waiting for room goes on
  // (dropping them), and so do the requests still posted.
  __atomic_store_n(&ctx->reply_closing, 1, __ATOMIC_RELEASE);
  pcond_signal(ctx->reply_taken);
  while (cmder_wait_idle(ctx->cmder, 1000) != 0) {
  }
  // A server thread that outlived its cancel still uses the context.
  if (cmder_exit(ctx->cmder) == -3) return 0;
  share_leave(ctx);
  // Every request drained its items before its end record: the workers are
  // idle, and no item holds the directory any more.
  pool_free(ctx->pool);
  mfile_dir_release(ctx->dir);
  qbuf_exit(ctx->reply_queue);
  pcond_free(ctx->reply_taken);
  const uint64_t not_run = ctx->lines_not_run;
  os_free(ctx->buf);
  os_free(ctx);
  return not_run;
}

int libmfile_call_cmd(libmfile_ctx_t *ctx, int cmd, const char *path, const char *list) {
  if (ctx == NULL) return -1;
  uint32_t len = 0;
  void *msg = mem_strs_pack(&len, path != NULL ? path : "", list != NULL ? list : "", NULL);
  if (msg == NULL || len > 0x7fffffffu) {
    os_free(msg);
    RDIR_LOG(LOG2_ERR | LOG2_NO_SHELL, "cmder_post_msg3 failed\n");
    return -4;
  }
  // A reply left unfinished by its reader ends here; its end record is then
  // a leftover for the next read.
  ctx->reply_open = 0;
  // The message holds two texts: post it whole, not up to its first NUL.
  const int ret = cmder_post_msg_imp(ctx->cmder, cmd, msg, static_cast<int>(len), NULL, kPostWaitMs);
  os_free(msg);
  if (ret != 0) RDIR_LOG(LOG2_ERR | LOG2_NO_SHELL, "cmder_post_msg3 failed\n");
  return ret;
}

namespace {

// A request on its way to the service thread, its path behind it in the
// same block.
struct Packed {
  libmfile_ctx_t *ctx;
  int cmd;
  char *buf;
  char *list;
  libmfile_release_t release;
  void *user;
  char *path() { return reinterpret_cast<char *>(this + 1); }
};

void release_buf(libmfile_release_t release, void *user, char *buf) {
  if (release != NULL)
    release(user, buf);
  else
    os_free(buf);
}

void run_packed(void *arg) {
  Packed *p = static_cast<Packed *>(arg);
  run_request(p->ctx, p->cmd, p->path(), p->list);
  release_buf(p->release, p->user, p->buf);
  os_free(p);
}

}  // namespace

int libmfile_call_list(libmfile_ctx_t *ctx, int cmd, char *buf, const char *path, char *list,
                       libmfile_release_t release, void *user) {
  const size_t plen = path != NULL ? strlen(path) : 0;
  if (ctx == NULL || list == NULL || plen >= MFILE_ROOT_SIZE * 4) {
    release_buf(release, user, buf);
    RDIR_LOG(LOG2_ERR | LOG2_NO_SHELL, "cmder_post_msg3 failed\n");
    return -4;
  }
  Packed *p = static_cast<Packed *>(os_malloc(static_cast<unsigned>(sizeof(Packed) + plen + 1)));
  if (p == NULL) {
    release_buf(release, user, buf);
    RDIR_LOG(LOG2_ERR | LOG2_NO_SHELL, "cmder_post_msg3 failed\n");
    return -4;
  }
  p->ctx = ctx;
  p->cmd = cmd;
  p->buf = buf;
  p->list = list;
  if (plen > 0) memcpy(p->path(), path, plen);
  p->path()[plen] = '\0';
  p->release = release;
  p->user = user;
  ctx->reply_open = 0;
  // Runs on the service thread in queue order with the posted messages; the
  // closing wait for idle sees it as pending.
  if (cmder_post_func(ctx->cmder, mfile_cmd_2_name(cmd), run_packed, p) != 0) {
    release_buf(release, user, buf);
    os_free(p);
    RDIR_LOG(LOG2_ERR | LOG2_NO_SHELL, "cmder_post_msg3 failed\n");
    return -2;
  }
  return 0;
}

namespace {
int is_end_record(const void *data, uint32_t len) {
  return len == 1 && static_cast<const char *>(data)[0] == '\n';
}
}  // namespace

int libmfile_get_list_ret(libmfile_ctx_t *ctx, char *buf, int cap, const char *name) {
  if (ctx == NULL || buf == NULL || cap <= 0) return 0;
  const uint64_t start = os_monotonic_ms();
  int wait = 0;  // the first attempt does not wait
  for (;;) {
    uint8_t stopped = 0;
    const int n = qbuf_read_stop_timeout(ctx->reply_queue, buf, static_cast<uint32_t>(cap), is_end_record,
                                         &stopped, wait);
    if (n > 0) pcond_signal(ctx->reply_taken);
    if (n > 0 && !stopped) {
      ctx->reply_open = 1;
      return n;
    }
    if (n > 1 || (n == 1 && ctx->reply_open)) {
      // The end record of this reply, possibly alone after the parts already
      // handed out.
      buf[n - 1] = '\0';
      ctx->reply_open = 0;
      return n - 1;
    }
    if (n != 1) {  // nothing read; a lone end record is an earlier reply's leftover
      if (os_monotonic_ms() - start >= static_cast<uint64_t>(ctx->timeout > 0 ? ctx->timeout : 0)) {
        // Not the root: the service thread sets it for each request.
        RDIR_LOG(LOG2_DBG, "[%s] readlist timeout=%d\n", name != NULL ? name : "", ctx->timeout);
        return 0;
      }
      // The next pop waits no longer than the caller's timeout has left.
      const uint64_t left = static_cast<uint64_t>(ctx->timeout) - (os_monotonic_ms() - start);
      wait = left < static_cast<uint64_t>(kReplyWaitMs) ? static_cast<int>(left) : kReplyWaitMs;
    }
  }
}
