// Listing service: the per-directory listing and the recursive walk on the
// "rdir_cmder" thread, and the reader that takes their records out of the
// two record queues.
//
// Per entry the service does one lstat (inside the directory layer), writes
// one stat line into the reused line builder and queues it as one record:
// the record is the only allocation an entry costs.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "libpal/basic/verr.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_beneath.h"
#include "libpal/string/path.h"
#include "libpal/string/str_safe.h"
#include "librdir/rdir.h"
#include "librdir/rdir_list.h"
#include "librdir/rdir_log.h"

namespace {

constexpr int kDefaultReadTimeout = 3000;
constexpr int kWriteTimeout = 5000;
constexpr int kReadWaitMs = 500;
constexpr int kPostWaitMs = 1000;
constexpr uint32_t kReadSoftBytes = 64 * 1024;

// The directory the system should open: the file-system root was stripped
// to "" like any other trailing separator.
const char *open_path(const char *path) { return path[0] != '\0' ? path : "/"; }

// path relative to the root: "" for the root itself, else "/..." below it.
const char *rel_dir(const librdir_ctx_t *ctx, const char *path) {
  const size_t n = strlen(path);
  if (n < ctx->root_len) return "";
  const char *rel = path + ctx->root_len;
  // Below the file-system root the walk hands out "/" for the root.
  if (ctx->root_len == 0 && rel[0] == '/' && rel[1] == '\0') return "";
  return rel;
}

// path relative to the root for opening beneath it ("" or "/..." below the
// root), or NULL when path does not lie below the root.
const char *below_root(const librdir_ctx_t *ctx, const char *path) {
  if (strncmp(path, ctx->root, ctx->root_len) != 0) return NULL;
  const char *rest = path + ctx->root_len;
  if (rest[0] != '\0' && rest[0] != '/' && ctx->root_len != 0) return NULL;
  return rest;
}

bool filter_has_patterns(const rdir_filter_t *f) { return f != NULL && (f->file.mode != 0 || f->dir.mode != 0); }

int is_end_record(const void *data, uint32_t len) { return len > 0 && static_cast<const char *>(data)[0] == '\r'; }

uint32_t dir_flags_of(uint32_t flags) {
  uint32_t d = 0;
  if (flags & RDIR_FLAG_ON) d |= 0x1u;
  if (flags & RDIR_FLAG_ACL) d |= OS_DIR_ACL;
  if (flags & RDIR_FLAG_XATTR) d |= OS_DIR_XATTR;
  if (flags & RDIR_FLAG_HARDLINK) d |= 0x10u;
  if (d == 0) d = 0x1u;
  return d | OS_DIR_NO_TMP | ((flags & RDIR_FLAG_CLEAN_TMP) ? OS_DIR_CLEAN_TMP : 0u);
}

int post(librdir_ctx_t *ctx, int id, const char *dir) {
  if (ctx == NULL || ctx->cmder == NULL || dir == NULL) return -1;
  // The server may still be starting right after librdir_open.
  cmder_wait_ready(ctx->cmder, kPostWaitMs);
  int r = cmder_post_msg3(ctx->cmder, id, dir, NULL, kPostWaitMs);
  if (r != 0) RDIR_LOG(LOG2_ERR | LOG2_NO_SHELL, "cmder_post_msg3 failed\n");
  return r;
}

void put_line(librdir_ctx_t *ctx, rdir_stage_t *stage) {
  if (ctx->line->len > 0) rdir_stage_put(ctx, stage, ctx->line->data, ctx->line->len);
}

// The end record of a stream, and with it everything held for that queue.
void put_end(librdir_ctx_t *ctx, rdir_stage_t *stage, int code) {
  char end[32];
  const int n = snprintf(end, sizeof end, "\r%d", code);
  rdir_stage_put(ctx, stage, end, static_cast<uint32_t>(n));
  rdir_stage_flush(ctx, stage);
}

// Cheap enough to read for every record; a few ms of granularity is plenty
// for the batch age.
uint64_t coarse_ms() {
  struct timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) return os_monotonic_ms();
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

bool stage_init(rdir_stage_t *stage, qbuf_t *queue, bool items) {
  stage->queue = queue;
  stage->max_records = items ? RDIR_STAGE_ITEM_RECORDS : RDIR_STAGE_RECORDS;
  stage->max_bytes = items ? RDIR_STAGE_ITEM_BYTES : RDIR_STAGE_BYTES;
  stage->cap = 2 * stage->max_bytes;
  stage->buf = static_cast<char *>(os_malloc(stage->cap));
  stage->len = 0;
  stage->count = 0;
  return stage->buf != NULL;
}

// The pending buffer that qbuf_read_proc fills, on the reader's thread.
thread_local rdir_pending_t *t_sink;
thread_local bool t_sink_failed;

void take_batch(const void *data, uint32_t len) {
  rdir_pending_t *p = t_sink;
  if (t_sink_failed) return;
  if (p->pos > 0) {
    // Handed-out records are dropped from the front first.
    memmove(p->buf, p->buf + p->pos, p->len - p->pos);
    p->len -= p->pos;
    p->pos = 0;
  }
  if (len > p->cap - p->len) {
    uint64_t want = p->cap != 0 ? p->cap : 64 * 1024;
    while (want < static_cast<uint64_t>(p->len) + len) want *= 2;
    char *nb = want <= UINT32_MAX ? static_cast<char *>(os_realloc(p->buf, static_cast<unsigned>(want))) : NULL;
    if (nb == NULL) {
      // The stream now misses records: the reader stops at its time-out, as
      // it does when the service could not queue a record.
      RDIR_LOG(LOG2_ERR, "len=%u error: batch dropped, out of memory", len);
      t_sink_failed = true;
      return;
    }
    p->buf = nb;
    p->cap = static_cast<uint32_t>(want);
  }
  memcpy(p->buf + p->len, data, len);
  p->len += len;
}

// Whole records of one stream into buf (cap bytes) up to and including an
// end record; *done is set when the end record came. Waits up to wait_ms for
// a batch only when none is pending. The count, 0 for none.
// When no record is pending, fetches batches into p, waiting up to wait_ms
// for the first; stop (NULL: none) may end the read after a batch.
void pending_fill(qbuf_t *q, rdir_pending_t *p, int wait_ms, int (*stop)(const void *, uint32_t)) {
  if (p->pos != p->len) return;
  p->pos = p->len = 0;
  t_sink = p;
  t_sink_failed = false;
  qbuf_read_imp(q, reinterpret_cast<void *>(take_batch), 0, QBUF_READ_PROC, wait_ms, stop, NULL);
  t_sink = NULL;
}

// The next pending record of p (not consumed): true with *rec and *rlen;
// false when none is left. A record that runs past the batch drops the rest
// of it (batches written by rdir_stage_flush never hold one).
bool pending_peek(rdir_pending_t *p, char **rec, uint32_t *rlen) {
  if (p->len - p->pos < sizeof(uint32_t)) return false;
  memcpy(rlen, p->buf + p->pos, sizeof *rlen);
  *rec = p->buf + p->pos + sizeof *rlen;
  if (*rlen > p->len - p->pos - sizeof *rlen) {
    RDIR_LOG(LOG2_ERR, "len=%u error: truncated batch dropped", *rlen);
    p->pos = p->len;
    return false;
  }
  return true;
}

// hold_end: the stream's end record stays pending (the records before it
// are handed out).
int read_stream(qbuf_t *q, rdir_pending_t *p, char *buf, int cap, int wait_ms, uint8_t *done, bool hold_end = false) {
  pending_fill(q, p, wait_ms, NULL);
  int n = 0;
  uint32_t rlen;
  char *rec;
  while (pending_peek(p, &rec, &rlen)) {
    if (hold_end && is_end_record(rec, rlen)) break;
    if (rlen > static_cast<uint32_t>(cap - n)) {
      if (n == 0) RDIR_LOG(LOG2_ERR, "len=%u blen=%u len must >= blen", static_cast<unsigned>(cap), rlen);
      break;
    }
    memcpy(buf + n, rec, rlen);
    n += static_cast<int>(rlen);
    p->pos += static_cast<uint32_t>(sizeof rlen) + rlen;
    if (is_end_record(rec, rlen)) {
      *done = 1;
      break;
    }
    // Enough for one call: the reader's buffer is touched only this far,
    // however large it is (a record of any size up to cap still fits).
    if (n >= static_cast<int>(kReadSoftBytes)) break;
  }
  return n;
}

void free_ctx(librdir_ctx_t *ctx) {
  // A server thread that outlived its cancel still lists into the context.
  if (ctx->cmder != NULL && cmder_exit(ctx->cmder) == -3) return;
  os_free(ctx->file_stage.buf);
  os_free(ctx->dir_stage.buf);
  os_free(ctx->file_pending.buf);
  os_free(ctx->dir_pending.buf);
  if (ctx->dir_queue != NULL) qbuf_exit(ctx->dir_queue);
  if (ctx->file_queue != NULL) qbuf_exit(ctx->file_queue);
  rdir_filter_free(ctx->filter);
  os_closedir(ctx->dir);
  if (ctx->root_fd >= 0) close(ctx->root_fd);
  str_builder_free(ctx->line);
  os_free(ctx->root);
  os_free(ctx);
}

// Hands the subdirectory name of dir to the closed_dir hook, pinned.
void hand_closed_dir(librdir_ctx_t *ctx, const char *dir, const char *name) {
  char rel[2 * PL_PATH_SIZE];
  const int n = snprintf(rel, sizeof rel, "%s/%s", rel_dir(ctx, dir), name);
  if (n < 0 || static_cast<size_t>(n) >= sizeof rel) return;
  const int pin = os_beneath_open_dir(ctx->root_fd, rel, O_PATH);
  if (pin >= 0) ctx->closed_dir(ctx->closed_dir_user, pin);
}

}  // namespace

// ---- Opening and closing -------------------------------------------------------------

// Both opens under one name, which their log lines carry.
static librdir_ctx_t *librdir_open(const char *dir, const librdir_param_t *options, int items) {
  static const librdir_param_t kNone = {};
  const librdir_param_t *o = options != NULL ? options : &kNone;
  char path[PL_PATH_SIZE];
  if (dir == NULL || str_safecopy(path, sizeof path, dir) != 0) {
    VPERROR_SET(o->errp, os_verr_get(ENAMETOOLONG), "%s", os_errno2str(ENAMETOOLONG));
    RDIR_LOG(LOG2_ERR, "dir=[%.256s] error: path too long", str_or_empty(dir));
    return NULL;
  }
  size_t len = strlen(path);
  // Only "/": a trailing backslash belongs to the directory's name.
  if (len > 0 && path[len - 1] == '/') path[--len] = '\0';

  RDIR_LOG(LOG2_DBG,
           "dir=[%s] flag=%d include=[%s] exclude=[%s] dir_include=[%s] dir_exclude=[%s] misc_exclude=[%s]", path,
           static_cast<int>(o->flags), str_or_empty(o->include), str_or_empty(o->exclude), str_or_empty(o->dir_include),
           str_or_empty(o->dir_exclude), str_or_empty(o->misc_exclude));

  // The root is the caller's own argument: opened as given, a link included.
  // Opened once and listed through its descriptor from then on: a "/proc/
  // self/fd/N" root of a daemon session stays that directory, never the
  // path text it stands for, whose parents the session may not search.
  const int root_fd = os_beneath_root_open(open_path(path));
  if (root_fd < 0) {
    const int eno = errno;
    VPERROR_SET(o->errp, os_verr_get(eno), "%s", os_errno2str(eno));
    // The failure goes back in errp; the caller shows it.
    RDIR_LOG(LOG2_ERR | LOG2_NO_SHELL, "opendir [%s] veno=%d %s\n", path, os_verr_get(eno), os_errno2str(eno));
    return NULL;
  }

  librdir_ctx_t *ctx = static_cast<librdir_ctx_t *>(os_malloc0(sizeof(librdir_ctx_t)));
  if (ctx != NULL) ctx->root_fd = -1;
  if (ctx == NULL || (ctx->root = os_strdup(path)) == NULL) {
    if (ctx != NULL) os_free(ctx);
    close(root_fd);
    VPERROR_SET(o->errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
    return NULL;
  }
  ctx->root_len = static_cast<uint32_t>(len);
  ctx->root_fd = root_fd;
  ctx->errp = o->errp;
  ctx->flags = o->flags;
  ctx->items = (items & RDIR_ITEMS) != 0 ? 1 : 0;
  ctx->dir_flags = dir_flags_of(o->flags) | (o->no_trusted ? OS_DIR_NO_TRUSTED : 0u);
  ctx->closed_dir = o->closed_dir;
  ctx->closed_dir_user = o->closed_dir_user;
  ctx->read_timeout = o->timeout > 0 ? o->timeout : kDefaultReadTimeout;
  ctx->write_timeout = kWriteTimeout;
  ctx->line = str_builder_new();
  ctx->filter = rdir_filter_new(o->include, o->exclude, o->dir_include, o->dir_exclude);
  if (ctx->line == NULL || ctx->filter == NULL) {
    RDIR_LOG(LOG2_ERR, "filter or line builder: out of memory\n");
    VPERROR_SET(o->errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
    free_ctx(ctx);
    return NULL;
  }
  ctx->dir_queue = qbuf_init(ctx);
  ctx->file_queue = ctx->dir_queue != NULL ? qbuf_init(ctx) : NULL;
  if (ctx->file_queue == NULL) {
    RDIR_LOG(LOG2_ERR, "qbuf_init failed\n");
    VPERROR_SET(o->errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
    free_ctx(ctx);
    return NULL;
  }
  if (!stage_init(&ctx->file_stage, ctx->file_queue, ctx->items) ||
      !stage_init(&ctx->dir_stage, ctx->dir_queue, ctx->items)) {
    RDIR_LOG(LOG2_ERR, "stage buffers: out of memory\n");
    VPERROR_SET(o->errp, -8, "%s", verr2str(-8));
    free_ctx(ctx);
    return NULL;
  }

  cmder_param_t cp = {};
  cp.user = ctx;
  cp.max = 0;
  cp.timer_interval_ms = 1000;
  cp.name = "rdir_cmder";
  cp.msg_proc = librdir_msg_proc;
  ctx->cmder = cmder_init(&cp);
  if (ctx->cmder == NULL) {
    RDIR_LOG(LOG2_ERR, "cmder_init failed\n");
    VPERROR_SET(o->errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
    free_ctx(ctx);
    return NULL;
  }
  // Without the root's listing under way the reader would only time out
  // (a further lister of the same tree waits for its first directory).
  const int r = (items & RDIR_ITEMS_NO_ROOT) != 0 ? 0
                : (ctx->flags & RDIR_FLAG_RECURSIVE) ? librdir_enum_dir2(ctx, ctx->root)
                                                     : librdir_enum_dir(ctx, ctx->root);
  if (r != 0) {
    VPERROR_SET(o->errp, r, "post of the root listing failed");
    free_ctx(ctx);
    return NULL;
  }
  return ctx;
}

librdir_ctx_t *librdir_open(const char *dir, const librdir_param_t *options) { return librdir_open(dir, options, 0); }

librdir_ctx_t *librdir_open_items(const char *dir, const librdir_param_t *options, int items) {
  return librdir_open(dir, options, items);
}

void librdir_close(librdir_ctx_t *ctx) {
  if (ctx == NULL) return;
  if (ctx->cmder != NULL) {
    // A listing is never abandoned half-written; a server that is no longer
    // running will not get idle, so it is not waited for.
    while (cmder_wait_idle(ctx->cmder, 1000) != 0 &&
           __atomic_load_n(&ctx->cmder->status, __ATOMIC_ACQUIRE) != CMDER_EXIT_STATUS) {
    }
  }
  free_ctx(ctx);
}

int librdir_enum_dir(librdir_ctx_t *ctx, const char *dir) { return post(ctx, RDIR_MSG_LSDIR, dir); }

int librdir_enum_dir2(librdir_ctx_t *ctx, const char *dir) { return post(ctx, RDIR_MSG_LSDIR2, dir); }

// ---- Service thread -------------------------------------------------------------------

int librdir_msg_proc(int id, void *data, cmder_proc_ctx_t *pctx) {
  librdir_ctx_t *ctx = static_cast<librdir_ctx_t *>(pctx->user);
  const char *path = static_cast<const char *>(data);
  if (ctx == NULL || path == NULL) return 0;
  switch (id) {
    case RDIR_MSG_LSDIR:
      librdir_cmd_lsdir(ctx, path);
      break;
    case RDIR_MSG_LSDIR2:
      librdir_cmd_lsdir2(ctx, path);
      break;
    default:
      break;
  }
  return 0;
}

int rdir_qbuf_write(librdir_ctx_t *ctx, qbuf_t *queue, const void *data, uint32_t len) {
  const int r = qbuf_write_timeout(queue, data, len, ctx->write_timeout);
  if (r != 0) RDIR_LOG(LOG2_ERR, "qbuf_write_timeout hqbuf_file failed\n");
  return r;
}

int rdir_stage_flush(librdir_ctx_t *ctx, rdir_stage_t *stage) {
  if (stage->len == 0) return 0;
  const int ret = rdir_qbuf_write(ctx, stage->queue, stage->buf, stage->len);
  stage->len = 0;
  stage->count = 0;
  return ret;
}

int rdir_stage_put(librdir_ctx_t *ctx, rdir_stage_t *stage, const void *data, uint32_t len) {
  const uint32_t need = static_cast<uint32_t>(sizeof(uint32_t)) + len;
  if (len > stage->cap - sizeof(uint32_t)) {
    // A record larger than the buffer travels in a batch of its own, after
    // what is held.
    int ret = rdir_stage_flush(ctx, stage);
    if (len > UINT32_MAX - sizeof(uint32_t)) return -1;
    char *one = static_cast<char *>(os_malloc(need));
    if (one == NULL) {
      RDIR_LOG(LOG2_ERR, "len=%u error: record dropped, out of memory", len);
      return -1;
    }
    memcpy(one, &len, sizeof len);
    memcpy(one + sizeof len, data, len);
    const int r = rdir_qbuf_write(ctx, stage->queue, one, need);
    os_free(one);
    return ret != 0 ? ret : r;
  }
  int ret = 0;
  if (stage->len + need > stage->cap) ret = rdir_stage_flush(ctx, stage);
  const uint64_t now = coarse_ms();
  if (stage->count == 0) stage->first_ms = now;
  memcpy(stage->buf + stage->len, &len, sizeof len);
  memcpy(stage->buf + stage->len + sizeof len, data, len);
  stage->len += need;
  stage->count++;
  if (stage->count >= stage->max_records || stage->len >= stage->max_bytes || now - stage->first_ms >= RDIR_STAGE_MS) {
    const int r = rdir_stage_flush(ctx, stage);
    if (ret == 0) ret = r;
  }
  return ret;
}

int rdir_dirent_need_add(librdir_ctx_t *ctx, os_dirent_t *entry, const char *rel_dir) {
  const char *name = entry->name;
  if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) return 0;
  const bool is_dir = (entry->st.type & OS_FILE_TYPE_MASK) == OS_FILE_TYPE_DIR;
  // Without patterns every entry is kept: no filter path is built.
  if (filter_has_patterns(ctx->filter)) {
    char fpath[PL_PATH_SIZE + sizeof entry->name + 2];
    // The entry's own bytes: a backslash in a name is no separator, so "a\b"
    // is never matched as the path "a/b".
    snprintf(fpath, sizeof fpath, "%s/%.*s%s", rel_dir, static_cast<int>(sizeof entry->name), name, is_dir ? "/" : "");
    if (!rdir_filter_check(ctx->filter, fpath, is_dir)) {
      RDIR_LOG(LOG2_DBG, "filter_drop [%s]", fpath);
      return 0;
    }
  }
  if (entry->st.type & OS_FILE_FLAG_LINK) entry->st.size = 0;
  return 1;
}

int librdir_cmd_lsdir(librdir_ctx_t *ctx, const char *path) {
  RDIR_LOG(LOG2_VERB, "dir=%s", path);
  // The root and, below it, a path the system opens from the root's
  // descriptor: the absolute length is no limit.
  char full[2 * PL_PATH_SIZE];
  int code = 0;
  if (str_safecopy(full, sizeof full, path) != 0) {
    code = os_verr_get(ENAMETOOLONG);
    RDIR_LOG(LOG2_ERR, "opendir [%.256s] veno=%d %s\n", path, code, os_errno2str(ENAMETOOLONG));
  } else {
    const char *rel = rel_dir(ctx, full);
    const char *below = below_root(ctx, full);
    if (below == NULL)
      errno = EXDEV;
    else
      ctx->dir = os_opendir_beneath(ctx->root_fd, below, open_path(full), NULL, ctx->dir_flags);
    if (ctx->dir == NULL) {
      const int eno = errno;
      code = os_verr_get(eno);
      // The listing ends with the code; its reader shows the failure.
      RDIR_LOG(LOG2_ERR | LOG2_NO_SHELL, "opendir [%s] veno=%d %s\n", full, code, os_errno2str(eno));
    } else {
      while (os_dirent_t *e = os_readdir(ctx->dir)) {
        if (!rdir_dirent_need_add(ctx, e, rel)) continue;
        if ((ctx->items ? stat_2_rec(e, ctx->line) : stat_2_str(e, 0, ctx->line)) != 0) {
          RDIR_LOG(LOG2_ERR, "dir=[%s] name=[%.256s] error: stat line not written", full, e->name);
          continue;
        }
        const bool is_dir = (e->st.type & OS_FILE_TYPE_MASK) == OS_FILE_TYPE_DIR;
        put_line(ctx, is_dir ? &ctx->dir_stage : &ctx->file_stage);
      }
      const int eno = errno;
      code = os_verr_get(eno);
      if (code != 0) RDIR_LOG(LOG2_ERR, "os_readdir [%s] veno=%d %s\n", full, code, os_errno2str(eno));
    }
  }
  put_end(ctx, &ctx->file_stage, code);
  put_end(ctx, &ctx->dir_stage, code);
  os_closedir(ctx->dir);
  ctx->dir = NULL;
  return 0;
}

int librdir_cmd_lsdir2(librdir_ctx_t *ctx, const char *path) {
  RDIR_LOG(LOG2_DBG, "==>");
  ctx->walk_dropped = 0;
  os_lsdir_iterative_sort(open_path(path), ctx->dir_flags, pl_lsdir_func, ctx);
  rdir_stage_put(ctx, &ctx->file_stage, "\r", 1);
  rdir_stage_flush(ctx, &ctx->file_stage);
  RDIR_LOG(LOG2_DBG, "<==");
  return 0;
}

int pl_lsdir_func(const char *dir, int event, int verr, const void *entry, void *user) {
  librdir_ctx_t *ctx = static_cast<librdir_ctx_t *>(user);
  str_builder_clear(ctx->line);
  switch (event) {
    case OS_LSDIR_ENTER: {
      const char *rel = rel_dir(ctx, dir);
      str_builder_printf(ctx->line, "O %s\n", rel[0] != '\0' ? rel : "/");
      break;
    }
    case OS_LSDIR_OPEN_ERR:
      str_builder_printf(ctx->line, "R %d\r", verr);
      break;
    case OS_LSDIR_ITEM: {
      // The walk hands every item in its own scratch entry, refilled before
      // each call: changing it (a link's size) affects nothing else.
      os_dirent_t *e = const_cast<os_dirent_t *>(static_cast<const os_dirent_t *>(entry));
      const bool is_dir = (e->st.type & OS_FILE_TYPE_MASK) == OS_FILE_TYPE_DIR;
      // A directory's path is written raw on its "O" line, where a CR or LF
      // would split the record: such a directory cannot be listed in this
      // stream, and is counted with the directories the walk left out.
      if (!rdir_dirent_need_add(ctx, e, rel_dir(ctx, dir))) return OS_LSDIR_SKIP;
      if (is_dir && strpbrk(e->name, "\r\n") != NULL) {
        RDIR_LOG(LOG2_ERR, "dir=[%s] name=[%.256s] error: line break in a directory name, left out", dir, e->name);
        ctx->walk_dropped++;
        return OS_LSDIR_SKIP;
      }
      if (stat_2_str(e, 1, ctx->line) != 0) {
        RDIR_LOG(LOG2_ERR, "dir=[%s] name=[%.256s] error: stat line not written", dir, e->name);
        return OS_LSDIR_SKIP;
      }
      // The line keeps the mode as found; the walk enters the directory
      // later, after its parent's other entries.
      if (is_dir && ctx->closed_dir != NULL && (e->st.mode & S_IRWXU) != S_IRWXU) hand_closed_dir(ctx, dir, e->name);
      break;
    }
    case OS_LSDIR_LEAVE:
      str_builder_printf(ctx->line, "E %d\r", verr);
      break;
    case OS_LSDIR_END: {
      const uint64_t dropped = (entry != NULL ? *static_cast<const uint64_t *>(entry) : 0) + ctx->walk_dropped;
      str_builder_printf(ctx->line, "X %lld\r", static_cast<long long>(dropped));
      break;
    }
    default:
      RDIR_LOG(LOG2_ERR, "invalid mode=%d", event);
      return -1;
  }
  put_line(ctx, &ctx->file_stage);
  // A directory's block is complete (or could not be opened): the reader
  // gets it now, whatever the next directory costs to read. The count
  // record waits for the last record, so the two arrive together.
  if (event == OS_LSDIR_LEAVE || event == OS_LSDIR_OPEN_ERR) rdir_stage_flush(ctx, &ctx->file_stage);
  return 0;
}

// ---- Reader ---------------------------------------------------------------------------

namespace {

// How long attempt (from 0) of a read that began at start may wait for a
// batch: 0 for the first, then up to kReadWaitMs within the read time-out;
// -1 once the time-out has passed.
int attempt_wait(const librdir_ctx_t *ctx, uint64_t start, int attempt) {
  if (attempt == 0) return 0;
  const uint64_t spent = os_monotonic_ms() - start;
  if (spent >= static_cast<uint64_t>(ctx->read_timeout)) return -1;
  const uint64_t left = static_cast<uint64_t>(ctx->read_timeout) - spent;
  return left < kReadWaitMs ? static_cast<int>(left) : kReadWaitMs;
}

}  // namespace

int librdir_read_item_list1(librdir_ctx_t *ctx, char *buf, int cap) {
  if (ctx == NULL || buf == NULL || cap < 2) return -1;
  const uint64_t start = os_monotonic_ms();
  if (ctx->dir_done && ctx->file_done) {
    ctx->dir_done = 0;
    ctx->file_done = 0;
  }
  for (int attempt = 0;; attempt++) {
    int wait = attempt_wait(ctx, start, attempt);
    if (wait < 0) break;
    if (!ctx->file_done) {
      const int n = read_stream(ctx->file_queue, &ctx->file_pending, buf + 1, cap - 1, wait, &ctx->file_done);
      if (n < 0) return -1;
      if (n > 0) {
        buf[0] = 'F';
        return n + 1;
      }
      // The file stream's end comes first: it is the one worth waiting for.
      wait = 0;
    }
    if (!ctx->dir_done) {
      // A directory's text ends with its subdirectory stream's end record,
      // after its file stream's: the service queues the file stream's end
      // first, but a read that found the file stream empty may see both
      // ends come in before it looks at the other stream. Held back, the
      // end record goes out once the file stream's has.
      const int n = read_stream(ctx->dir_queue, &ctx->dir_pending, buf + 1, cap - 1, wait, &ctx->dir_done,
                                !ctx->file_done);
      if (n < 0) return -1;
      if (n > 0) {
        buf[0] = 'D';
        return n + 1;
      }
    }
  }
  RDIR_LOG(LOG2_DBG, "readdir data timeout=%d\n", ctx->read_timeout);
  return 0;
}

int librdir_read_item_list2(librdir_ctx_t *ctx, char *buf, int cap) {
  if (ctx == NULL || buf == NULL || cap < 1) return -1;
  const uint64_t start = os_monotonic_ms();
  uint8_t ended = 0;
  for (int attempt = 0;; attempt++) {
    int wait = attempt_wait(ctx, start, attempt);
    if (wait < 0) break;
    const int n = read_stream(ctx->file_queue, &ctx->file_pending, buf, cap, wait, &ended);
    if (n != 0) return n;
  }
  RDIR_LOG(LOG2_DBG, "readdir data timeout=%d\n", ctx->read_timeout);
  return 0;
}

namespace {

int one_batch(const void *, uint32_t) { return 1; }

// Takes the pending records of one stream into m up to and including its
// end record (*done set, *status its non-zero code); fetches the next batch
// first, waiting up to wait_ms, when none is pending. The count taken, or
// -1 for a malformed record.
int take_items(qbuf_t *q, rdir_pending_t *p, int wait_ms, uint8_t *done, mstat_t *m, const stat_drop_ctx_t *drop,
               int32_t *status) {
  // One batch at a time: the records are turned into items before the
  // next batch is copied, so a listing that ran far ahead of its reader
  // is never held twice.
  pending_fill(q, p, wait_ms, one_batch);
  int n = 0;
  uint32_t rlen;
  char *rec;
  while (pending_peek(p, &rec, &rlen)) {
    p->pos += static_cast<uint32_t>(sizeof rlen) + rlen;
    n++;
    if (is_end_record(rec, rlen)) {
      char code[16];
      const uint32_t cl = rlen - 1 < sizeof code - 1 ? rlen - 1 : static_cast<uint32_t>(sizeof code - 1);
      memcpy(code, rec + 1, cl);
      code[cl] = '\0';
      const int c = atoi(code);
      if (c != 0) *status = c;
      *done = 1;
      break;
    }
    if (rec_2_stat(rec, rlen, drop, m) != 0) return -1;
  }
  return n;
}

}  // namespace

int librdir_read_items(librdir_ctx_t *ctx, mstat_t *files, mstat_t *dirs, const stat_drop_ctx_t *drop, int32_t *status,
                       uint8_t *done) {
  if (ctx == NULL || files == NULL || dirs == NULL || status == NULL || done == NULL || !ctx->items) return -1;
  *done = 0;
  const uint64_t start = os_monotonic_ms();
  for (int attempt = 0;; attempt++) {
    int wait = attempt_wait(ctx, start, attempt);
    if (wait < 0) break;
    int n = 0;
    if (!ctx->file_done) {
      n = take_items(ctx->file_queue, &ctx->file_pending, wait, &ctx->file_done, files, drop, status);
      if (n < 0) return -1;
      // The file stream's end comes first: it is the one worth waiting for.
      wait = 0;
    }
    if (ctx->file_done && !ctx->dir_done) {
      const int d = take_items(ctx->dir_queue, &ctx->dir_pending, wait, &ctx->dir_done, dirs, drop, status);
      if (d < 0) return -1;
      n += d;
    }
    if (ctx->file_done && ctx->dir_done) {
      ctx->file_done = 0;
      ctx->dir_done = 0;
      *done = 1;
      return n > 0 ? n : 1;
    }
    if (n > 0) return n;
  }
  RDIR_LOG(LOG2_DBG, "readdir data timeout=%d\n", ctx->read_timeout);
  return 0;
}

int librdir_read_item_list(librdir_ctx_t *ctx, char *buf, int cap) {
  if (ctx == NULL) return -1;
  return (ctx->flags & RDIR_FLAG_RECURSIVE) ? librdir_read_item_list2(ctx, buf, cap)
                                            : librdir_read_item_list1(ctx, buf, cap);
}
