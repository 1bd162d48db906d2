// Batch file-operation service: per-file items and their workers.
//
// The service thread reads a write or read list, checks each line and decodes
// its data in list order. The system calls of a plain file then run on a
// worker; the results wait in a ring of slots and are put out in list order.
//
// The ring is the service thread's: it takes a slot, fills it and posts it;
// a worker claims posted slots in order and marks each done; the service
// thread puts out the done ones from the ring's head, so a slow item holds
// back the records behind it but never reorders them. The data in flight is
// bounded (kInflightMax) as well as the slots.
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
#include "librdir/mfile_pool_imp.h"

namespace mfile_svc {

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

}  // namespace mfile_svc

using namespace mfile_svc;

namespace mfile_svc {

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

}  // namespace mfile_svc
