// Batch file-operation service: per-file items and their workers.
//
// The service thread reads a write, read or compare list, checks each line
// and decodes its data in list order. The system calls of a plain file (and
// a compare's digest) then run on a worker; the results wait in a ring of slots and are put out in list order.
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
#include <mutex>
#include <new>
#include <vector>

#include "libpal/basic/verr.h"
#include "libpal/env/cond.h"
#include "libpal/env/mutex_guard.h"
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
#include "libpal/rt/tframe/thread_pool.h"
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
// Items waiting per running worker before one more is woken: a worker
// woken for every item costs the service thread (which wakes it, and is
// often put aside for it) more than the item.
constexpr uint32_t kItemsPerWake = 4;
// Records of done items put out together: up to this many bytes go in one
// record of the reply queue (the reader takes bytes, and the end record
// alone ends a reply), so that its reader is woken per few dozen items,
// not per item. The service thread takes them off the ring once this many
// are done, and hands the joined records on once they hold kJoinOut bytes
// (or it is about to wait, or the list ends): a compare's digest lines are
// short, and a record per few dozen of them woke the reader for each. Read
// frames of a few KiB still go a record per three or so, as they fit.
constexpr uint32_t kJoinMax = 16u << 10;
constexpr int kEmitBatch = 16;
constexpr uint32_t kJoinOut = 12u << 10;

// Rings of closed services kept for the next open (their slots' data
// buffers with them): a service per session that each made and zeroed its
// own faulted its pages in anew every time. Bounded in bytes and rings.
constexpr size_t kRingsKeptMax = 16u << 20;
constexpr size_t kRingsKeptCountMax = 32;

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
  if (s->cmd == MFILE_CMD_HASH_FILE_LIST) {
    s->out_len = mfile_hash_item(p->ctx, s->dir, &s->item, s->n, s->buf, s->text);
    return;
  }
  s->out_len = mfile_write_item(p->ctx, s->dir, &s->item, &s->st, s->has_data, s->buf, s->n, s->text);
}

mfile_slot_t *slot_at(const mfile_pool_s *p, uint32_t seq) {
  return &p->slots[seq % static_cast<uint32_t>(p->nslots)];
}

// Threads working in the directory d now (claim_lock held).
int dir_busy(const mfile_pool_s *p, const mfile_dir_t *d) {
  int n = 0;
  for (const mfile_dir_t *r : p->running) n += r != NULL && mfile_dir_same(r, d) ? 1 : 0;
  return n;
}

// Takes a posted item not taken yet, or NULL when there is none: the
// oldest one (oldest), else the oldest of the directory the fewest threads
// work in.
mfile_slot_t *pool_claim(mfile_pool_s *p, bool oldest) {
  if (p->claimed.load() == p->posted.load()) return NULL;
  MutexGuard g(p->claim_lock);
  const uint32_t posted = p->posted.load();
  mfile_slot_t *best = NULL;
  int best_busy = MFILE_MAX_WORKERS + 2;
  const mfile_dir_t *seen = NULL;
  for (uint32_t seq = p->first_free; seq != posted; seq++) {
    mfile_slot_t *s = slot_at(p, seq);
    if (s->taken) continue;
    if (oldest || s->dir == NULL) {
      best = s;
      break;
    }
    // The items of one request follow each other: one look per request.
    if (s->dir == seen) continue;
    seen = s->dir;
    const int busy = dir_busy(p, s->dir);
    if (busy < best_busy) {
      best = s;
      best_busy = busy;
      if (busy == 0) break;
    }
  }
  if (best == NULL) return NULL;
  best->taken = true;
  if (best->dir != NULL) {
    for (const mfile_dir_t *&r : p->running) {
      if (r == NULL) {
        r = best->dir;
        break;
      }
    }
  }
  p->claimed.fetch_add(1);
  while (p->first_free != posted && slot_at(p, p->first_free)->taken) p->first_free++;
  return best;
}

// Runs a claimed item and counts it finished, waking the service thread
// when that count is the one it sleeps for.
void pool_run(mfile_pool_s *p, mfile_slot_t *s) {
  slot_work(p, s);
  if (s->dir != NULL) {
    MutexGuard g(p->claim_lock);
    for (const mfile_dir_t *&r : p->running) {
      if (r == s->dir) {
        r = NULL;
        break;
      }
    }
  }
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
    for (mfile_slot_t *s; (s = pool_claim(p, false)) != NULL;) pool_run(p, s);
    p->runners.fetch_sub(1);
    if (p->claimed.load() == p->posted.load()) return 0;
    int r = p->runners.load();
    do {
      if (r >= p->nworkers) return 0;
    } while (!p->runners.compare_exchange_weak(r, r + 1));
  }
}

// Writes the records joined so far as one record.
void join_flush(libmfile_ctx_t *ctx) {
  mfile_pool_s *p = ctx->pool;
  if (p->join_len == 0) return;
  libmfile_reply_put(ctx, p->join, p->join_len);
  p->join_len = 0;
}

// Puts out one record behind the ones joined so far: joined to them when
// it fits, alone when it is the end record (the reader knows a reply's end
// by it) or large.
void join_put(libmfile_ctx_t *ctx, const char *rec, uint32_t len) {
  mfile_pool_s *p = ctx->pool;
  const bool end = len == 1 && rec[0] == '\n';
  if (end || p->join_len + len > p->join_cap) join_flush(ctx);
  if (end || len > p->join_cap) {
    libmfile_reply_put(ctx, rec, len);
    return;
  }
  memcpy(p->join + p->join_len, rec, len);
  p->join_len += len;
}

// Puts out the record of the oldest slot once its item is done (wait: waits
// for it) and frees the slot; false when the ring is empty or, without wait,
// the oldest item is still running. The record may wait in the join
// buffer: the caller flushes it (join_flush) before the service thread
// writes records of its own or leaves the list.
bool slot_emit(libmfile_ctx_t *ctx, bool wait) {
  mfile_pool_s *p = ctx->pool;
  if (p == NULL || p->used == 0) return false;
  mfile_slot_t *s = &p->slots[p->head];
  for (;;) {
    // The count before the look: an item marked done after it is counted
    // after it too, so the sleep below always has a finish to wake it.
    const uint32_t finished = p->finished.load();
    if (s->state.load() != kSlotBusy) break;
    if (!wait) return false;
    // An item nobody has taken yet runs here rather than be waited for.
    if (mfile_slot_t *c = pool_claim(p, true)) {
      pool_run(p, c);
      continue;
    }
    // What is ready goes out before the wait; any item finished since the
    // count may be the oldest one.
    join_flush(ctx);
    pool_sleep_until(p, finished + 1);
  }
  join_put(ctx, s->out, s->out_len);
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
  if (p == NULL) return;
  if (p->used == 0) {
    join_flush(ctx);
    return;
  }
  for (mfile_slot_t *s; (s = pool_claim(p, true)) != NULL;) pool_run(p, s);
  const uint32_t all = p->posted.load();
  while (static_cast<int32_t>(p->finished.load() - all) < 0) pool_sleep_until(p, all);
  while (slot_emit(ctx, true)) {
  }
  join_flush(ctx);
}

// true when an item still pending has the name it in the directory d (a
// name given twice: its lines must run in list order).
bool slot_pending(const libmfile_ctx_t *ctx, const mfile_dir_t *d, const mfile_item_t *it) {
  const mfile_pool_s *p = ctx->pool;
  for (int i = 0; i < p->used; i++) {
    const mfile_slot_t &s = p->slots[(p->head + i) % p->nslots];
    // Two requests may name one directory: a name is the same entry then.
    if (s.dir != NULL && mfile_dir_same(s.dir, d) && strcmp(s.item.name, it->name) == 0) return true;
  }
  return false;
}

// The next free slot with a buffer of at least bytes, once the ring and the
// in-flight data have room for it (earlier results are put out meanwhile);
// NULL when the buffer cannot be had (the line then runs on the service
// thread).
mfile_slot_t *slot_take(libmfile_ctx_t *ctx, uint32_t bytes) {
  mfile_pool_s *p = ctx->pool;
  if (p->used > 0 && (p->used == p->nslots || p->inflight + bytes > kInflightMax)) {
    while (p->used > 0 && (p->used == p->nslots || p->inflight + bytes > kInflightMax)) slot_emit(ctx, true);
    if (p->join_len >= kJoinOut) join_flush(ctx);
  }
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

// The workers the service may have running now: all of its own, unless
// other services of its share run lists too; then what its part of the
// processors leaves beside its own thread.
int runners_allowed(const mfile_pool_s *p) {
  const libmfile_share_t *sh = p->ctx->share;
  if (sh == NULL) return p->nworkers;
  const int running = __atomic_load_n(&sh->running, __ATOMIC_RELAXED);
  if (running <= 1) return p->nworkers;
  const int left = sh->cpus / running - 1;
  return left <= 0 ? 0 : left < p->nworkers ? left : p->nworkers;
}

// Starts one more worker (the runner count already raised for it); the
// first start makes the threads, on the service thread, so that they act
// with its file-system ids. One that cannot start runs what is posted here.
void runner_start(mfile_pool_s *p) {
  if (p->tp == NULL) {
    thread_pool_param_t tp{};
    tp.num = p->nworkers;
    tp.name = "mfile_w";
    p->tp = thread_pool_init(&tp);
  }
  if (p->tp == NULL || thead_ctx_create(p->tp, pool_runner, p) != 0) pool_runner(p);
}

// Hands a filled slot (from slot_take, path set) to a worker; one that
// cannot be queued, or that no worker may take now, runs here.
void slot_post(libmfile_ctx_t *ctx, mfile_slot_t *s) {
  mfile_pool_s *p = ctx->pool;
  s->state.store(kSlotBusy);
  s->taken = false;
  p->used++;
  p->inflight += s->bytes;
  const uint32_t waiting = p->posted.fetch_add(1) + 1 - p->claimed.load();
  int r = p->runners.load();
  // The first worker at once; one more only when the backlog outgrows the
  // running ones. Whoever waits for an item runs it meanwhile (slot_emit).
  const int allowed = runners_allowed(p);
  while (r < allowed && (r == 0 || waiting > kItemsPerWake * static_cast<uint32_t>(r))) {
    if (p->runners.compare_exchange_weak(r, r + 1)) {
      runner_start(p);
      break;
    }
  }
  // No worker may run: the item runs now, while its data is fresh, rather
  // than wait in the ring.
  if (allowed == 0 && r == 0) {
    if (mfile_slot_t *c = pool_claim(p, true)) pool_run(p, c);
  }
  // Done records go out a batch at a time (or all at the list's end).
  int ready = 0;
  while (ready < p->used && ready < kEmitBatch &&
         p->slots[(p->head + ready) % p->nslots].state.load(std::memory_order_relaxed) == kSlotDone)
    ready++;
  if (ready < kEmitBatch) return;
  while (slot_emit(ctx, false)) {
  }
  if (p->join_len >= kJoinOut) join_flush(ctx);
}

// Gives a slot its line's directory (one more reference) and decoded name.
void slot_set_item(mfile_slot_t *s, mfile_dir_t *d, const mfile_item_t *it) {
  s->dir = d;
  s->dir->refs++;
  // The name, its kind and attribute name (NUL-ended, the decoded text
  // ends with a NUL within buf); not the whole buffer.
  const size_t name_end = strlen(it->buf) + 1;
  size_t used = name_end + strlen(it->buf + name_end) + 1;
  if (it->attr >= it->buf && it->attr < it->buf + sizeof it->buf) {
    const size_t attr_end = static_cast<size_t>(it->attr - it->buf) + strlen(it->attr) + 1;
    if (attr_end > used) used = attr_end;
  }
  memcpy(s->item.buf, it->buf, used < sizeof s->item.buf ? used : sizeof s->item.buf);
  s->item.name = s->item.buf + (it->name - it->buf);
  s->item.zz = it->zz;
  const bool attr_in_buf = it->attr >= it->buf && it->attr < it->buf + sizeof it->buf;
  s->item.attr = attr_in_buf ? s->item.buf + (it->attr - it->buf) : "";
}

// Ends a read, write or compare list. When the next request is already queued, its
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

// A ring with its slots' buffers and a join buffer, as kept between
// services.
struct ring_t {
  mfile_slot_t *slots;
  int nslots;
  char *join;
  size_t bytes;  // all of it
};

struct rings_kept_t {
  std::mutex mu;
  std::vector<ring_t> rings;
  size_t bytes = 0;
};

rings_kept_t &rings_kept() {
  static rings_kept_t *k = new rings_kept_t();  // never destroyed: services may close during exit
  return *k;
}

void ring_free(const ring_t &r) {
  if (r.slots != NULL) {
    for (int i = 0; i < r.nslots; i++) {
      os_free(r.slots[i].buf);
      r.slots[i].~mfile_slot_t();
    }
    os_free(r.slots);
  }
  os_free(r.join);
}

// A kept ring of nslots slots, its slots free and their buffers kept; false
// when there is none.
bool ring_reuse(int nslots, ring_t *out) {
  rings_kept_t &k = rings_kept();
  {
    std::lock_guard<std::mutex> g(k.mu);
    size_t i = 0;
    while (i < k.rings.size() && k.rings[i].nslots != nslots) i++;
    if (i == k.rings.size()) return false;
    *out = k.rings[i];
    k.bytes -= out->bytes;
    k.rings[i] = k.rings.back();
    k.rings.pop_back();
  }
  for (int i = 0; i < nslots; i++) {
    mfile_slot_t &sl = out->slots[i];
    sl.state.store(kSlotFree, std::memory_order_relaxed);
    sl.taken = false;
    sl.cmd = 0;
    sl.dir = NULL;
    sl.has_data = false;
    sl.n = 0;
    sl.bytes = 0;
    sl.out = NULL;
    sl.out_len = 0;
  }
  return true;
}

// Keeps a closed service's ring for the next open, or frees it when the
// kept ones are at their bound.
void ring_keep(const ring_t &r) {
  rings_kept_t &k = rings_kept();
  {
    std::lock_guard<std::mutex> g(k.mu);
    if (r.slots != NULL && r.join != NULL && k.rings.size() < kRingsKeptCountMax &&
        k.bytes + r.bytes <= kRingsKeptMax) {
      k.rings.push_back(r);
      k.bytes += r.bytes;
      return;
    }
  }
  ring_free(r);
}

void pool_free(mfile_pool_s *p) {
  if (p == NULL) return;
  // A worker signals after marking its item done; idle means it has returned.
  if (p->tp != NULL) thread_pool_wait_idle(p->tp, -1);
  // A worker that outlived its cancel still uses the slots.
  if (thread_ctx_exit(p->tp) != 0) return;
  pcond_free(p->done);
  mutex_free(p->claim_lock);
  ring_t r{p->slots, p->nslots, p->join, 0};
  if (r.slots != NULL) {
    r.bytes = sizeof(mfile_slot_t) * static_cast<size_t>(r.nslots) + kJoinMax;
    for (int i = 0; i < r.nslots; i++) r.bytes += r.slots[i].cap;
  }
  // Every item is out (the service drained its ring before its end record).
  ring_keep(r);
  p->~mfile_pool_s();
  os_free(p);
}

// workers 0: the usable processors, at most MFILE_AUTO_WORKERS. NULL with
// *failed 0 when one worker is asked for; NULL with *failed 1 when memory
// is short. The threads start with the first worker needed.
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
  p->join_cap = kJoinMax;
  ring_t r;
  if (ring_reuse(p->nslots, &r)) {
    p->slots = r.slots;
    p->join = r.join;
  } else {
    p->slots = static_cast<mfile_slot_t *>(os_malloc0(sizeof(mfile_slot_t) * static_cast<size_t>(p->nslots)));
    if (p->slots == NULL) {
      pool_free(p);
      return NULL;
    }
    // The ring is zeroed already (calloc: untouched fresh pages), and a
    // value-initialising new would clear all of it again at the open, name
    // buffers included, which are written before they are read.
    for (int i = 0; i < p->nslots; i++) new (&p->slots[i]) mfile_slot_t;
    p->join = static_cast<char *>(os_malloc(p->join_cap));
  }
  p->done = pcond_malloc();
  p->claim_lock = mutex_malloc();
  if (p->done == NULL || p->claim_lock == NULL || p->join == NULL) {
    pool_free(p);
    return NULL;
  }
  *failed = 0;
  return p;
}

void share_list_begins(libmfile_ctx_t *ctx) {
  if (ctx->share == NULL) return;
  ctx->share_lists++;
  if (ctx->share_counted) return;
  ctx->share_counted = 1;
  __atomic_add_fetch(&ctx->share->running, 1, __ATOMIC_RELAXED);
}

void share_tick(libmfile_ctx_t *ctx) {
  if (ctx->share_counted && ctx->share_lists == ctx->share_lists_seen) share_leave(ctx);
  ctx->share_lists_seen = ctx->share_lists;
}

void share_leave(libmfile_ctx_t *ctx) {
  if (!ctx->share_counted) return;
  ctx->share_counted = 0;
  __atomic_sub_fetch(&ctx->share->running, 1, __ATOMIC_RELAXED);
}

}  // namespace mfile_svc

void libmfile_rings_drop(void) {
  std::vector<ring_t> rings;
  {
    rings_kept_t &k = rings_kept();
    std::lock_guard<std::mutex> g(k.mu);
    rings.swap(k.rings);
    k.bytes = 0;
  }
  for (const ring_t &r : rings) ring_free(r);
}
