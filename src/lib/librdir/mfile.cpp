// Batch file-operation service: the command-server thread, the nine command
// bodies and the reply reader.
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
#include "libpal/os/os_stat.h"
#include "libpal/os/os_sysinfo.h"
#include "libpal/string/path.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_escape.h"
#include "libpal/tframe/thread_pool.h"
#include "librdir/mfile_imp.h"
#include "librdir/rdir.h"
#include "librdir/rdir_log.h"

namespace {

constexpr int kReplyWriteMs = 500;
constexpr int kReplyWaitMs = 500;
constexpr int kPostWaitMs = 1000;

void reply(libmfile_ctx_t *ctx, const char *fmt, int a) {
  char line[32];
  const int n = snprintf(line, sizeof line, fmt, a);
  qbuf_write_timeout_log(ctx->reply_queue, line, static_cast<uint32_t>(n));
}

void reply_end(libmfile_ctx_t *ctx) { qbuf_write_timeout_log(ctx->reply_queue, "\n", 1); }

// The next line of list (cut in place), skipping empty ones; NULL at the end.
char *next_line(char **pos) {
  char *p = *pos;
  while (p != NULL && *p == '\n') ++p;
  if (p == NULL || *p == '\0') {
    *pos = p;
    return NULL;
  }
  char *nl = strchr(p, '\n');
  if (nl != NULL) {
    *nl = '\0';
    *pos = nl + 1;
  } else {
    *pos = p + strlen(p);
  }
  return p;
}

// A relative path below the request's directory: not absolute, no ".."
// component, and at least one component other than "" and ".". Only "/"
// separates: "\\.." is a name like any other. The walk that opens it refuses
// ".." and links again; this check only gives such a path the status of a
// bad name without a look at the disk.
bool rel_path_ok(const char *rel) {
  if (rel[0] == '\0' || rel[0] == '/') return false;
  bool named = false;
  const char *p = rel;
  while (*p != '\0') {
    const char *end = p;
    while (*end != '\0' && *end != '/') ++end;
    const size_t n = static_cast<size_t>(end - p);
    if (n == 2 && p[0] == '.' && p[1] == '.') return false;
    if (n != 0 && !(n == 1 && p[0] == '.')) named = true;
    p = *end != '\0' ? end + 1 : end;
  }
  return named;
}

// Status code of a path below the request's directory that could not be
// resolved: leaving the directory (by "..", or a link in the way) and a path
// too long are bad names, anything else the code of errno e.
int beneath_code(int e) {
  return e == EXDEV || e == ELOOP || e == ENAMETOOLONG ? MFILE_BAD_NAME : mfile_fail_code(e);
}

// The request's directory for the lines of a request: NULL with *code set
// (a bad name when no directory was named, else why it could not be opened).
mfile_dir_t *req_dir(const libmfile_ctx_t *ctx, int *code) {
  if (ctx->dir == NULL) {
    *code = MFILE_BAD_NAME;
    return NULL;
  }
  if (ctx->dir->fd < 0) {
    *code = mfile_fail_code(ctx->dir->err);
    return NULL;
  }
  *code = 0;
  return ctx->dir;
}

// Decodes the name of a line in the request's directory: 0 with it filled,
// or the status code for the line.
int line_item(const libmfile_ctx_t *ctx, const char *ename, mfile_item_t *it, mfile_dir_t **d) {
  int code = 0;
  *d = req_dir(ctx, &code);
  if (*d == NULL) return code;
  return mfile_item_decode((*d)->path, ename, it);
}

// An 8-byte failure frame as one reply record.
void reply_fail_frame(libmfile_ctx_t *ctx, int type, int code) {
  unsigned char f[8];
  libmfile_read_set_data_len_err(f, 4, type);
  const uint32_t c = static_cast<uint32_t>(code);
  f[4] = static_cast<unsigned char>(c >> 24);
  f[5] = static_cast<unsigned char>(c >> 16);
  f[6] = static_cast<unsigned char>(c >> 8);
  f[7] = static_cast<unsigned char>(c);
  qbuf_write_timeout_log(ctx->reply_queue, f, sizeof f);
}

// The decimal byte count of a read line: digits only, 32 bits.
bool parse_count(const char *s, uint32_t *out) {
  if (s[0] == '\0' || strlen(s) > 10 || !str_is_digits(s)) return false;
  const unsigned long long v = strtoull(s, NULL, 10);
  if (v > 0xffffffffull) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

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

// Opens the root for the request unless it is open already (a request
// without a path goes on in the directory of the one before). A directory
// that could not be opened is tried again by the next request.
void open_root(libmfile_ctx_t *ctx, int cmd) {
  if (ctx->root[0] == '\0' || (ctx->dir != NULL && ctx->dir->fd >= 0)) return;
  mfile_dir_release(ctx->dir);
  const int make = cmd == MFILE_CMD_CREATE_DIR_LIST || cmd == MFILE_CMD_WRITE_FILE_LIST;
  ctx->dir = mfile_dir_open(ctx->root, make);
  if (ctx->dir == NULL) RDIR_LOG(LOG2_ERR, "root=[%s] error: no memory", ctx->root);
}

}  // namespace

const char *mfile_cmd_2_name(int cmd) {
  static const char *const kNames[] = {
      "mfile_read_file_list", "mfile_create_dir_list.", "mfile_write_file_list",
      "mfile_del_file_list",  "mfile_del_dir_files",    "mfile_del_dir_list",
      "mfile_del_dir_dirs",   "mfile_init_sync_list",   "mfile_create_hardlink_list",
  };
  if (cmd >= 1 && cmd <= 9) return kNames[cmd - 1];
  static thread_local char unknown[32];
  snprintf(unknown, sizeof unknown, "unkown(%d)", cmd);
  return unknown;
}

int qbuf_write_timeout_log(qbuf_t *q, const void *data, uint32_t len) {
  const int ret = qbuf_write_timeout(q, data, len, kReplyWriteMs);
  if (ret != 0) RDIR_LOG(LOG2_ERR, "qbuf_write_timeout failed\n");
  return ret;
}

// ---- Per-file items and their workers -------------------------------------------
//
// The service thread reads a write or read list, checks each line and decodes
// its data in list order. The system calls of a plain file then run on a
// worker; the results wait in a ring of slots and are put out in list order.

namespace {

// Data of the items in flight; one item alone is always let through.
constexpr uint32_t kInflightMax = 8u << 20;
// A slot keeps a buffer up to this size for the next item; a larger one is
// freed once its item is out.
constexpr uint32_t kSlotKeep = 64u << 10;
constexpr int kDoneWaitMs = 1000;
constexpr int kSlotsMin = 64;

enum slot_state_t : int { kSlotFree, kSlotBusy, kSlotDone };
// A slot's cmd for a list's end record: it keeps the record in order behind
// the list's items still running.
constexpr int kSlotEnd = -1;

struct mfile_slot_t {
  std::atomic<int> state;
  int cmd;                  // MFILE_CMD_WRITE_FILE_LIST or MFILE_CMD_READ_FILE_LIST
  mfile_dir_t *dir;         // a reference to the request's directory, released when the item is out
  mfile_item_t item;        // the line's name, decoded
  os_file_lstat_t st;       // write: the line's attributes
  bool has_data;            // write: the line carries data (else the file is made empty)
  uint32_t n;               // write: data bytes; read: bytes asked
  uint32_t bytes;           // counted against kInflightMax
  char *buf;                // write: the data; read: the frame
  uint32_t cap;
  const char *out;          // the record to put out
  uint32_t out_len;
  char text[MFILE_REPLY_TEXT_SIZE];  // a reply line or a failure frame
};

}  // namespace

// Workers pull the posted items in list order while there are any, so that a
// batch costs a few wake-ups rather than two per file: a worker starts when
// an item is posted while fewer than nworkers run, and stops when it finds
// none left. The service thread sleeps only when it has to (a full ring, or
// a request's end) and is woken by the item it waits for, not by each one;
// at a request's end it runs items itself until none is left to take.
struct mfile_pool_s {
  const libmfile_ctx_t *ctx;  // its settings only, which never change after the open
  thread_pool_t *tp;
  pcond_t *done;  // signalled when an item is done while the service thread waits
  int nworkers;
  int nslots;           // a power of two: item number modulo nslots is its slot
  mfile_slot_t *slots;  // ring, in list order from head
  // Service thread only.
  int head;
  int used;
  uint32_t inflight;
  // Shared.
  std::atomic<uint32_t> posted;   // items posted so far
  std::atomic<uint32_t> claimed;  // items taken by a worker so far
  std::atomic<uint32_t> finished;  // items whose work is over (claimed and run)
  std::atomic<int> runners;        // workers pulling items
  // While the service thread sleeps on done: the finished count that wakes
  // it; 0 when it does not sleep.
  std::atomic<uint32_t> wake_at;
};

namespace {

// The item of a slot, on whichever thread runs it.
void slot_work(mfile_pool_s *p, mfile_slot_t *s) {
  if (s->cmd == kSlotEnd) {
    s->out = "\n";
    s->out_len = 1;
    return;
  }
  if (s->cmd == MFILE_CMD_READ_FILE_LIST) {
    s->out_len = mfile_read_item(p->ctx, s->dir, &s->item, s->n, s->buf, s->text, &s->out);
    return;
  }
  s->out = s->text;
  s->out_len = mfile_write_item(p->ctx, s->dir, &s->item, &s->st, s->has_data, s->buf, s->n, s->text);
}

// Takes the next posted item, or NULL when every posted item is taken.
mfile_slot_t *pool_claim(mfile_pool_s *p) {
  uint32_t seq = p->claimed.load();
  while (seq != p->posted.load()) {
    if (p->claimed.compare_exchange_weak(seq, seq + 1)) return &p->slots[seq % static_cast<uint32_t>(p->nslots)];
  }
  return NULL;
}

// Runs a claimed item and counts it finished, waking the service thread
// when that count is the one it sleeps for.
void pool_run(mfile_pool_s *p, mfile_slot_t *s) {
  slot_work(p, s);
  int busy = kSlotBusy;
  s->state.compare_exchange_strong(busy, kSlotDone);
  const uint32_t f = p->finished.fetch_add(1) + 1;
  const uint32_t w = p->wake_at.load();
  if (w != 0 && static_cast<int32_t>(f - w) >= 0) pcond_signal(p->done);
}

// Sleeps until the finished count reaches at least want (or a second has
// gone: the caller looks again). Service thread only.
void pool_sleep_until(mfile_pool_s *p, uint32_t want) {
  // 0 means "not sleeping": a count that wraps to it wakes at 1 instead.
  p->wake_at.store(want != 0 ? want : 1);
  if (static_cast<int32_t>(p->finished.load() - want) < 0) pcond_wait(p->done, kDoneWaitMs);
  p->wake_at.store(0);
}

// A worker: runs posted items until none is left. A runner that stops looks
// again after it stopped counting, so an item posted meanwhile is never left
// without one.
int pool_runner(void *arg) {
  mfile_pool_s *p = static_cast<mfile_pool_s *>(arg);
  for (;;) {
    for (mfile_slot_t *s; (s = pool_claim(p)) != NULL;) pool_run(p, s);
    p->runners.fetch_sub(1);
    if (p->claimed.load() == p->posted.load()) return 0;
    int r = p->runners.load();
    do {
      if (r >= p->nworkers) return 0;
    } while (!p->runners.compare_exchange_weak(r, r + 1));
  }
}

// Puts out the record of the oldest slot once its item is done (wait: waits
// for it) and frees the slot; false when the ring is empty or, without wait,
// the oldest item is still running.
bool slot_emit(libmfile_ctx_t *ctx, bool wait) {
  mfile_pool_s *p = ctx->pool;
  if (p == NULL || p->used == 0) return false;
  mfile_slot_t *s = &p->slots[p->head];
  int st;
  while ((st = s->state.load()) == kSlotBusy) {
    if (!wait) return false;
    // An item nobody has taken yet runs here rather than be waited for.
    if (mfile_slot_t *c = pool_claim(p)) {
      pool_run(p, c);
      continue;
    }
    // Any item finished after this look may be the oldest one.
    pool_sleep_until(p, p->finished.load() + 1);
  }
  qbuf_write_timeout_log(ctx->reply_queue, s->out, s->out_len);
  s->state.store(kSlotFree, std::memory_order_relaxed);
  mfile_dir_release(s->dir);
  s->dir = NULL;
  if (s->cap > kSlotKeep) {
    os_free(s->buf);
    s->buf = NULL;
    s->cap = 0;
  }
  p->inflight -= s->bytes;
  p->head = (p->head + 1) % p->nslots;
  p->used--;
  return true;
}

// Puts out every result still pending, in order: what a line that runs on
// the service thread waits for. Items not yet taken run here; then one
// sleep covers those still running, rather than one per item.
void slots_drain(libmfile_ctx_t *ctx) {
  mfile_pool_s *p = ctx->pool;
  if (p == NULL || p->used == 0) return;
  for (mfile_slot_t *s; (s = pool_claim(p)) != NULL;) pool_run(p, s);
  const uint32_t all = p->posted.load();
  while (static_cast<int32_t>(p->finished.load() - all) < 0) pool_sleep_until(p, all);
  while (slot_emit(ctx, true)) {
  }
}

// true when an item still pending has the name it in the directory d (a
// name given twice: its lines must run in list order).
bool slot_pending(const libmfile_ctx_t *ctx, const mfile_dir_t *d, const mfile_item_t *it) {
  const mfile_pool_s *p = ctx->pool;
  for (int i = 0; i < p->used; i++) {
    const mfile_slot_t &s = p->slots[(p->head + i) % p->nslots];
    if (s.dir == d && strcmp(s.item.name, it->name) == 0) return true;
  }
  return false;
}

// The next free slot with a buffer of at least bytes, once the ring and the
// in-flight data have room for it (earlier results are put out meanwhile);
// NULL when the buffer cannot be had (the line then runs on the service
// thread).
mfile_slot_t *slot_take(libmfile_ctx_t *ctx, uint32_t bytes) {
  mfile_pool_s *p = ctx->pool;
  while (p->used > 0 && (p->used == p->nslots || p->inflight + bytes > kInflightMax)) slot_emit(ctx, true);
  mfile_slot_t *s = &p->slots[(p->head + p->used) % p->nslots];
  const uint32_t need = bytes != 0 ? bytes : 1;
  if (s->cap < need) {
    os_free(s->buf);
    s->cap = 0;
    s->buf = static_cast<char *>(os_malloc(need));
    if (s->buf == NULL) return NULL;
    s->cap = need;
  }
  s->bytes = bytes;
  return s;
}

// Hands a filled slot (from slot_take, path set) to a worker; one that
// cannot be queued runs here.
void slot_post(libmfile_ctx_t *ctx, mfile_slot_t *s) {
  mfile_pool_s *p = ctx->pool;
  s->state.store(kSlotBusy);
  p->used++;
  p->inflight += s->bytes;
  p->posted.fetch_add(1);
  int r = p->runners.load();
  while (r < p->nworkers) {
    if (p->runners.compare_exchange_weak(r, r + 1)) {
      if (thead_ctx_create(p->tp, pool_runner, p) != 0) pool_runner(p);  // runs what is posted here
      break;
    }
  }
  while (slot_emit(ctx, false)) {
  }
}

// Gives a slot its line's directory (one more reference) and decoded name.
void slot_set_item(mfile_slot_t *s, mfile_dir_t *d, const mfile_item_t *it) {
  s->dir = d;
  s->dir->refs++;
  memcpy(s->item.buf, it->buf, sizeof s->item.buf);
  s->item.name = s->item.buf + (it->name - it->buf);
  s->item.zz = it->zz;
  const bool attr_in_buf = it->attr >= it->buf && it->attr < it->buf + sizeof it->buf;
  s->item.attr = attr_in_buf ? s->item.buf + (it->attr - it->buf) : "";
}

// Ends a read or write list. When the next request is already queued, its
// end record goes in the ring behind its items and the service thread goes
// on with that request while they run: the workers then never idle between
// two lists. Otherwise everything is put out now.
void list_end(libmfile_ctx_t *ctx) {
  if (ctx->pool != NULL && ctx->pool->used > 0 && cmder_get_pending(ctx->cmder) > 1) {
    mfile_slot_t *s = slot_take(ctx, 0);
    if (s != NULL) {
      s->cmd = kSlotEnd;
      s->dir = NULL;
      s->item.name = s->item.buf;
      s->item.buf[0] = '\0';
      slot_post(ctx, s);
      return;
    }
  }
  slots_drain(ctx);
  reply_end(ctx);
}

void pool_free(mfile_pool_s *p) {
  if (p == NULL) return;
  // A worker signals after marking its item done; idle means it has returned.
  if (p->tp != NULL) thread_pool_wait_idle(p->tp, -1);
  thread_ctx_exit(p->tp);
  pcond_free(p->done);
  if (p->slots != NULL) {
    for (int i = 0; i < p->nslots; i++) {
      os_free(p->slots[i].buf);
      p->slots[i].~mfile_slot_t();
    }
    os_free(p->slots);
  }
  p->~mfile_pool_s();
  os_free(p);
}

// workers 0: the usable processors, at most MFILE_AUTO_WORKERS. NULL with
// *failed 0 when one worker is asked for; NULL with *failed 1 when memory
// or a thread is short.
mfile_pool_s *pool_new(int32_t workers, int *failed) {
  *failed = 0;
  int n = workers;
  if (n <= 0) {
    n = os_get_cpu_usable();
    if (n > MFILE_AUTO_WORKERS) n = MFILE_AUTO_WORKERS;
  }
  if (n > MFILE_MAX_WORKERS) n = MFILE_MAX_WORKERS;
  if (n <= 1) return NULL;
  *failed = 1;
  mfile_pool_s *p = static_cast<mfile_pool_s *>(os_malloc0(sizeof(mfile_pool_s)));
  if (p == NULL) return NULL;
  new (p) mfile_pool_s();
  p->nworkers = n;
  // Room for a request's worth of small files, so that the service thread
  // seldom waits for a slot; the data in flight has its own bound.
  p->nslots = kSlotsMin;
  while (p->nslots < 2 * n) p->nslots *= 2;
  p->slots = static_cast<mfile_slot_t *>(os_malloc0(sizeof(mfile_slot_t) * static_cast<size_t>(p->nslots)));
  if (p->slots == NULL) {
    pool_free(p);
    return NULL;
  }
  for (int i = 0; i < p->nslots; i++) new (&p->slots[i]) mfile_slot_t();
  p->done = pcond_malloc();
  thread_pool_param_t tp{};
  tp.num = n;
  tp.name = "mfile_w";
  p->tp = p->done != NULL ? thread_pool_init(&tp) : NULL;
  if (p->tp == NULL) {
    pool_free(p);
    return NULL;
  }
  *failed = 0;
  return p;
}

}  // namespace

// ---- Command bodies ------------------------------------------------------------

int libmfile_read_list(libmfile_ctx_t *ctx, char *list) {
  mfile_item_t it;
  char fail[8];
  char *pos = list;
  for (char *line; (line = next_line(&pos)) != NULL;) {
    char *tab = strchr(line, '\t');
    if (tab == NULL) {
      RDIR_LOG(LOG2_ERR, "invalid name_list\n");
      break;
    }
    *tab = '\0';
    uint32_t count = 0;
    if (!parse_count(tab + 1, &count)) {
      RDIR_LOG(LOG2_ERR, "name=[%s] count=[%s] error: not a number", line, tab + 1);
      break;
    }
    mfile_dir_t *d = NULL;
    const int code = line_item(ctx, line, &it, &d);
    if (code != 0) {
      slots_drain(ctx);
      reply_fail_frame(ctx, MFILE_FRAME_OPEN_ERR, code);
      continue;
    }
    // The frame is built in the buffer: header, then the data.
    if (ctx->max_mfile_size < 4 || count > ctx->max_mfile_size - 4) {
      RDIR_LOG(LOG2_ERR, "[%s/%s] count=%u max_mfile_size=%u error: too big", d->path, it.name, count,
               ctx->max_mfile_size);
      slots_drain(ctx);
      reply_fail_frame(ctx, MFILE_FRAME_READ_ERR, os_verr_get(EFBIG));
      continue;
    }
    mfile_slot_t *s = ctx->pool != NULL && it.zz == 0 ? slot_take(ctx, count + 4) : NULL;
    if (s != NULL) {
      s->cmd = MFILE_CMD_READ_FILE_LIST;
      s->n = count;
      slot_set_item(s, d, &it);
      slot_post(ctx, s);
      continue;
    }
    slots_drain(ctx);
    const char *rec = NULL;
    const uint32_t len = mfile_read_item(ctx, d, &it, count, ctx->buf, fail, &rec);
    qbuf_write_timeout_log(ctx->reply_queue, rec, len);
  }
  list_end(ctx);
  return 0;
}

int libmfile_create_dir(libmfile_ctx_t *ctx, char *list) {
  mfile_item_t it;
  char *pos = list;
  for (char *line; (line = next_line(&pos)) != NULL;) {
    mfile_dir_line_t dl;
    if (libmfile_dir_scanf(line, &dl) != 0) break;
    mfile_dir_t *d = NULL;
    int code = line_item(ctx, dl.name, &it, &d);
    if (code == 0 && mfile_make_entry(ctx, d, &it, &dl.st) != 0) {
      const int e = errno;
      RDIR_LOG(LOG2_ERR | LOG2_ERRNO, "mkdirs %s/%s type=%x eno=%d error: ", d->path, it.name, dl.st.type, e);
      code = mfile_fail_code(e);
    }
    reply(ctx, "%d\t", code);
  }
  reply_end(ctx);
  return 0;
}

int libmfile_write_list(libmfile_ctx_t *ctx, char *list) {
  mfile_item_t it;
  char text[MFILE_REPLY_TEXT_SIZE];
  char *pos = list;
  for (char *line; (line = next_line(&pos)) != NULL;) {
    mfile_write_line_t wl;
    if (libmfile_write_scanf(line, &wl) != 0) break;
    const bool has_data = wl.data[0] != '\0';
    mfile_dir_t *d = NULL;
    const int code = line_item(ctx, wl.name, &it, &d);
    // A plain file (not an attribute item, not a link, not a directory; a
    // given name not in flight already) goes to a worker with its data.
    mfile_slot_t *s = NULL;
    if (ctx->pool != NULL && code == 0 && (wl.st.type & OS_FILE_FLAG_LINK) == 0 &&
        (wl.st.type & OS_FILE_TYPE_MASK) == OS_FILE_TYPE_REG && (has_data || wl.st.link[0] == '\0') && it.zz == 0) {
      if (slot_pending(ctx, d, &it)) slots_drain(ctx);
      // At most the decoded size of the text; a text that decodes to more
      // than max_mfile_size still fails as it would in the service's buffer.
      uint32_t need = 0;
      if (has_data) {
        const size_t est = strlen(wl.data) / 4 * 3 + 3;
        need = est < ctx->max_mfile_size ? static_cast<uint32_t>(est) : ctx->max_mfile_size;
      }
      s = slot_take(ctx, need);
    }
    char *data = s != NULL ? s->buf : ctx->buf;
    int n = 0;
    if (has_data) {
      n = str_base64_decode(wl.data, data, s != NULL ? s->bytes : ctx->max_mfile_size);
      if (n <= 0) {
        RDIR_LOG(LOG2_ERR, "file_data base64 decode error");
        break;
      }
    }
    if (s != NULL) {
      s->cmd = MFILE_CMD_WRITE_FILE_LIST;
      s->st = wl.st;
      s->has_data = has_data;
      s->n = static_cast<uint32_t>(n);
      slot_set_item(s, d, &it);
      slot_post(ctx, s);
      continue;
    }
    slots_drain(ctx);
    if (code != 0) {
      reply(ctx, "1\t%d\n", code);
      continue;
    }
    const uint32_t len = mfile_write_item(ctx, d, &it, &wl.st, has_data, data, static_cast<uint32_t>(n), text);
    qbuf_write_timeout_log(ctx->reply_queue, text, len);
  }
  list_end(ctx);
  return 0;
}

int libmfile_del_list(libmfile_ctx_t *ctx, char *list, int is_dir) {
  mfile_item_t it;
  char *pos = list;
  for (char *line; (line = next_line(&pos)) != NULL;) {
    mfile_dir_t *d = NULL;
    int code = line_item(ctx, line, &it, &d);
    if (code == 0) {
      const int ret = is_dir ? mfile_remove_tree(d, it.name) : mfile_remove_entry(ctx, d, &it);
      if (ret != 0) {
        code = mfile_fail_code(errno);
        RDIR_LOG(LOG2_DBG | LOG2_ERRNO, "remove [%s/%s] error: ", d->path, it.name);
      }
    }
    reply(ctx, "%d\t", code);
  }
  reply_end(ctx);
  return 0;
}

int libmfile_del_dir_entries(libmfile_ctx_t *ctx, int is_dir) {
  int code = 0;
  mfile_dir_t *d = req_dir(ctx, &code);
  // A descriptor of its own: the listing starts at the first entry, and
  // closing the stream leaves the request's descriptor open.
  const int fd = d != NULL ? openat(d->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  DIR *ds = fd >= 0 ? fdopendir(fd) : NULL;
  if (ds == NULL) {
    if (d != NULL) code = mfile_fail_code(errno);
    if (fd >= 0) close(fd);
    reply(ctx, "D\t%d\t$", code);
    reply_end(ctx);
    return 0;
  }
  qbuf_write_timeout_log(ctx->reply_queue, "F\t", 2);
  for (struct dirent *e; (e = readdir(ds)) != NULL;) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    bool dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      dir = fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (dir != (is_dir != 0)) continue;
    int ret;
    if (is_dir) {
      ret = mfile_remove_tree(d, e->d_name);
    } else {
      ret = unlinkat(fd, e->d_name, 0);
      if (ret != 0 && errno == EISDIR) ret = unlinkat(fd, e->d_name, AT_REMOVEDIR);
    }
    reply(ctx, "%d\t", ret == 0 ? 0 : mfile_fail_code(errno));
  }
  closedir(ds);
  qbuf_write_timeout_log(ctx->reply_queue, "$", 1);
  reply_end(ctx);
  return 0;
}

int libmfile_sync_init_list(libmfile_ctx_t *ctx, char *list) {
  mfile_item_t it;
  char *pos = list;
  for (char *line; (line = next_line(&pos)) != NULL;) {
    const char c = line[0];
    if ((c != 'D' && c != 'F' && c != 'C') || line[1] != ' ') {
      RDIR_LOG(LOG2_ERR, "cmd=%c invalid\n", c);
      break;
    }
    mfile_dir_t *d = NULL;
    int code = line_item(ctx, line + 2, &it, &d);
    if (code == 0) {
      int ret;
      if (c == 'D') ret = mfile_remove_tree(d, it.name);
      else if (c == 'F') ret = mfile_remove_entry(ctx, d, &it);
      else ret = mfile_make_sync_dir(ctx, d, it.name);
      code = ret == 0 ? 0 : mfile_fail_code(errno);
    }
    RDIR_LOG(LOG2_DBG, "cmd=%c path=[%s/%s] ret=%d", c, d != NULL ? d->path : "", code == MFILE_BAD_NAME ? "" : it.name,
             code);
    reply(ctx, "%d\t", code);
  }
  reply_end(ctx);
  return 0;
}

namespace {

// The existing file of a hard-link line: its path below the request's
// directory (the leading "/" of a first-link path names that directory),
// decoded into out. 0 or MFILE_BAD_NAME (logged).
int link_target(const mfile_dir_t *d, const char *etarget, char *out, uint32_t size) {
  uint32_t olen = 0;
  const bool decoded = str_unescape_tab_buf(etarget, out, size, &olen) == 0;
  const char *p = out;
  while (*p == '/') ++p;
  if (!decoded || !rel_path_ok(p)) {
    RDIR_LOG(LOG2_ERR, "root=[%s] name=[%.256s] error: outside the directory", d->path, etarget);
    return MFILE_BAD_NAME;
  }
  memmove(out, p, strlen(p) + 1);
  return 0;
}

}  // namespace

int libmfile_create_hardlink_list(libmfile_ctx_t *ctx, const char *link_dir, char *list) {
  char dir[PL_PATH_SIZE];
  uint32_t olen = 0;
  // The pair was decoded once as a whole: the directory in it stands as it
  // is (the engine packs it undecoded), a second decode would rename it.
  olen = (uint32_t)str_safecopy(dir, sizeof dir, link_dir != NULL ? link_dir : "") == 0 ? (uint32_t)strlen(dir) + 1 : 0;
  const bool dir_ok = olen != 0 && olen - 1 == strlen(dir) && (link_dir == NULL || link_dir[0] == '\0' || dir[0] != '\0');
  // The directory of the new links, opened once for the list: every line
  // fails with its code when it cannot be had.
  int dir_code = 0;
  mfile_dir_t *d = req_dir(ctx, &dir_code);
  int link_fd = -1;
  if (d != NULL) {
    if (!dir_ok || (dir[0] != '\0' && !rel_path_ok(dir))) {
      RDIR_LOG(LOG2_ERR, "root=[%s] link_dir=[%.256s] error: outside the directory", d->path, dir);
      dir_code = MFILE_BAD_NAME;
    } else {
      link_fd = os_beneath_open_dir(d->fd, dir, O_PATH);
      if (link_fd < 0) {
        dir_code = beneath_code(errno);
        RDIR_LOG(LOG2_ERR | LOG2_ERRNO, "root=[%s] link_dir=[%.256s] error: ", d->path, dir);
      }
    }
  }
  char target[MFILE_ZZ_SIZE];
  mfile_item_t it;
  char *pos = list;
  for (char *line; (line = next_line(&pos)) != NULL;) {
    char *tab = strchr(line, '\t');
    if (tab == NULL) {
      RDIR_LOG(LOG2_ERR, "invalid name_list\n");
      break;
    }
    *tab = '\0';
    int code = dir_code;
    if (code == 0) code = link_target(d, tab + 1, target, sizeof target);
    if (code == 0) code = mfile_item_decode(d->path, line, &it);
    if (code == 0) {
      RDIR_LOG(LOG2_DBG, "link [%s/%s] <- [%s/%s/%s]", d->path, target, d->path, dir, it.name);
      const int ret = mfile_hardlink(ctx, d, link_fd, it.name, target);
      if (ret != 0) {
        const int e = errno;
        RDIR_LOG(LOG2_ERR | LOG2_ERRNO, "link [%s/%s] <- [%s/%s/%s] eno=%d error: ", d->path, target, d->path, dir,
                 it.name, e);
        code = ret == -2 ? beneath_code(e) : mfile_fail_code(e);
      }
    }
    reply(ctx, "%d\t", code);
  }
  if (link_fd >= 0) close(link_fd);
  reply_end(ctx);
  return 0;
}

// ---- Service thread ------------------------------------------------------------

int cmder_msg_func(int cmd, void *data, cmder_proc_ctx_t *pctx) {
  libmfile_ctx_t *ctx = static_cast<libmfile_ctx_t *>(pctx->user);
  // libmfile_call_cmd always packs two texts, and the server adds a NUL after
  // its copy, so the list part is inside the message.
  static char kEmpty[2] = "";
  char *path = data != NULL ? static_cast<char *>(data) : kEmpty;
  char *list = data != NULL ? path + strlen(path) + 1 : kEmpty;
  const char *link_dir = "";
  char pair[2 * MFILE_ROOT_SIZE + 8];
  if (path[0] != '\0') {
    if (cmd == MFILE_CMD_CREATE_HARDLINK_LIST) {
      uint32_t olen = 0;
      // A pair that does not decode leaves no root: every line then fails.
      if (str_unescape_tab_buf(path, pair, sizeof pair, &olen) != 0) RDIR_LOG(LOG2_ERR, "path pair error: not decodable");
      set_root(ctx, pair);
      const size_t rlen = strlen(pair);
      if (rlen + 1 < olen) link_dir = pair + rlen + 1;
    } else {
      set_root(ctx, path);
    }
  }
  RDIR_LOG(LOG2_DBG, "%s root=[%s]", mfile_cmd_2_name(cmd), ctx->root);
  // Results of the lists before still in the ring go out before this
  // command's; the lists themselves keep them in order.
  if (cmd != MFILE_CMD_READ_FILE_LIST && cmd != MFILE_CMD_WRITE_FILE_LIST) slots_drain(ctx);
  open_root(ctx, cmd);
  switch (cmd) {
    case MFILE_CMD_READ_FILE_LIST: return libmfile_read_list(ctx, list);
    case MFILE_CMD_CREATE_DIR_LIST: return libmfile_create_dir(ctx, list);
    case MFILE_CMD_WRITE_FILE_LIST: return libmfile_write_list(ctx, list);
    case MFILE_CMD_DEL_FILE_LIST: return libmfile_del_list(ctx, list, 0);
    case MFILE_CMD_DEL_DIR_FILES: return libmfile_del_dir_entries(ctx, 0);
    case MFILE_CMD_DEL_DIR_LIST: return libmfile_del_list(ctx, list, 1);
    case MFILE_CMD_DEL_DIR_DIRS: return libmfile_del_dir_entries(ctx, 1);
    case MFILE_CMD_INIT_SYNC_LIST: return libmfile_sync_init_list(ctx, list);
    case MFILE_CMD_CREATE_HARDLINK_LIST: return libmfile_create_hardlink_list(ctx, link_dir, list);
    default: RDIR_LOG(LOG2_ERR, "invalid cmd=%d", cmd); return 0;
  }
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
  ctx->link_uid = param->link_uid;
  ctx->reply_queue = qbuf_init(ctx);
  if (ctx->reply_queue == NULL) {
    RDIR_LOG(LOG2_ERR, "qbuf_init failed\n");
    VPERROR_SET(param->errp, VERR_NO_MEMORY, "qbuf_init failed");
    os_free(ctx->buf);
    os_free(ctx);
    return NULL;
  }
  int pool_failed = 0;
  ctx->pool = pool_new(param->workers, &pool_failed);
  if (ctx->pool != NULL) ctx->pool->ctx = ctx;
  if (pool_failed) {
    RDIR_LOG(LOG2_ERR, "workers=%d start failed\n", static_cast<int>(param->workers));
    VPERROR_SET(param->errp, VERR_NO_MEMORY, "workers=%d start failed", static_cast<int>(param->workers));
    qbuf_exit(ctx->reply_queue);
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
  ctx->cmder = cmder_init(&cp);
  if (ctx->cmder == NULL || cmder_init_check(ctx->cmder) != 0) {
    RDIR_LOG(LOG2_ERR, "cmder_init failed\n");
    VPERROR_SET(param->errp, VERR_NO_MEMORY, "cmder_init failed");
    if (ctx->cmder != NULL) cmder_exit(ctx->cmder);
    pool_free(ctx->pool);
    qbuf_exit(ctx->reply_queue);
    os_free(ctx->buf);
    os_free(ctx);
    return NULL;
  }
  return ctx;
}

void libmfile_close(libmfile_ctx_t *ctx) {
  if (ctx == NULL) return;
  while (cmder_wait_idle(ctx->cmder, 1000) != 0) {
  }
  cmder_exit(ctx->cmder);
  // Every request drained its items before its end record: the workers are
  // idle, and no item holds the directory any more.
  pool_free(ctx->pool);
  mfile_dir_release(ctx->dir);
  qbuf_exit(ctx->reply_queue);
  os_free(ctx->buf);
  os_free(ctx);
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

// A packed request on its way to the service thread.
struct Packed {
  libmfile_ctx_t *ctx;
  int cmd;
  char *buf;
  char *msg;
};

void run_packed(void *arg) {
  Packed *p = static_cast<Packed *>(arg);
  cmder_proc_ctx_t pc;
  memset(&pc, 0, sizeof pc);
  pc.user = p->ctx;
  cmder_msg_func(p->cmd, p->msg, &pc);
  os_free(p->buf);
  os_free(p);
}

}  // namespace

int libmfile_call_packed(libmfile_ctx_t *ctx, int cmd, char *buf, char *msg, uint32_t len) {
  // Two texts, the second one ended inside the message.
  if (ctx == NULL || msg == NULL || len < 2 || msg[len - 1] != '\0' || memchr(msg, '\0', len - 1) == NULL) {
    os_free(buf);
    RDIR_LOG(LOG2_ERR | LOG2_NO_SHELL, "cmder_post_msg3 failed\n");
    return -4;
  }
  Packed *p = static_cast<Packed *>(os_malloc(sizeof(Packed)));
  if (p == NULL) {
    os_free(buf);
    RDIR_LOG(LOG2_ERR | LOG2_NO_SHELL, "cmder_post_msg3 failed\n");
    return -4;
  }
  p->ctx = ctx;
  p->cmd = cmd;
  p->buf = buf;
  p->msg = msg;
  ctx->reply_open = 0;
  // Runs on the service thread in queue order with the posted messages; the
  // closing wait for idle sees it as pending.
  if (cmder_post_func(ctx->cmder, mfile_cmd_2_name(cmd), run_packed, p) != 0) {
    os_free(buf);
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
        RDIR_LOG(LOG2_DBG, "[%s] [%s] readlist timeout=%d\n", ctx->root, name != NULL ? name : "",
                 ctx->timeout);
        return 0;
      }
      // The next pop waits no longer than the caller's timeout has left.
      const uint64_t left = static_cast<uint64_t>(ctx->timeout) - (os_monotonic_ms() - start);
      wait = left < static_cast<uint64_t>(kReplyWaitMs) ? static_cast<int>(left) : kReplyWaitMs;
    }
  }
}
