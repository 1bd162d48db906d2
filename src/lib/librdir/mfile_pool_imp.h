// Inside the batch file-operation service: the ring of per-file items that
// the command bodies fill and the workers run, and the reply records both
// put out.
//
// Everything here belongs to the service thread except where a field says
// otherwise: a slot is the service thread's until it is posted, the
// worker's that claimed it until it is marked done, and the service
// thread's again from then on.
#pragma once

#include <stdint.h>

#include <atomic>

#include "libpal/env/cond.h"
#include "libpal/rt/tframe/thread_pool.h"
#include "librdir/mfile.h"
#include "librdir/mfile_imp.h"
#include "librdir/rdir.h"

namespace mfile_svc {

static_assert(MFILE_HASH_LINE_MAX >= MFILE_REPLY_TEXT_SIZE, "a slot's text holds every record it makes");

struct mfile_slot_t {
  std::atomic<int> state;
  bool taken;               // claimed by a thread (under the pool's claim lock once posted)
  int cmd;                  // MFILE_CMD_WRITE_FILE_LIST, _READ_FILE_LIST or _HASH_FILE_LIST
  mfile_dir_t *dir;         // a reference to the request's directory, released when the item is out
  mfile_item_t item;        // the line's name, decoded
  os_file_lstat_t st;       // write: the line's attributes
  bool has_data;            // write: the line carries data (else the file is made empty)
  uint32_t n;               // write: data bytes; read: bytes asked; compare: the listed size
  uint32_t bytes;           // counted against kInflightMax
  char *buf;                // write: the data; read, compare: the frame
  uint32_t cap;
  const char *out;          // the record to put out
  uint32_t out_len;
  char text[MFILE_HASH_LINE_MAX];  // a reply line, a digest line or a failure frame
};


// The next free slot with a buffer of at least bytes, once the ring and the
// data in flight have room for it (records before it are put out
// meanwhile); NULL when the buffer cannot be had: the line then runs on the
// service thread. ctx->pool must be set.
mfile_slot_t *slot_take(libmfile_ctx_t *ctx, uint32_t bytes);
// Hands a filled slot (from slot_take, its item set) to a worker; one that
// cannot be queued runs on the calling thread.
void slot_post(libmfile_ctx_t *ctx, mfile_slot_t *s);
// Gives a slot its line's directory (one more reference) and decoded name.
void slot_set_item(mfile_slot_t *s, mfile_dir_t *d, const mfile_item_t *it);
// true while an item in flight names it in the directory d: a name given
// twice must run in list order.
bool slot_pending(const libmfile_ctx_t *ctx, const mfile_dir_t *d, const mfile_item_t *it);
// Runs or waits for every item in flight and puts their records out.
void slots_drain(libmfile_ctx_t *ctx);
// Ends a read, write or compare list (its end record behind its items).
void list_end(libmfile_ctx_t *ctx);
// The workers of a service (see mfile_pool.cpp), and their end.
mfile_pool_s *pool_new(int32_t workers, int *failed);
void pool_free(mfile_pool_s *p);
// The service's place among the running services of its share (nothing
// without one; service thread only): taken as a read, write or compare list begins,
// given back by the timer call that finds no list begun since the one
// before, and at the close.
void share_list_begins(libmfile_ctx_t *ctx);
void share_tick(libmfile_ctx_t *ctx);
void share_leave(libmfile_ctx_t *ctx);

// Reply records: one formatted line; the end record of a reply.
void reply(libmfile_ctx_t *ctx, const char *fmt, int a);
void reply_end(libmfile_ctx_t *ctx);

}  // namespace mfile_svc

// Workers pull the posted items while there are any, so that a batch costs
// a few wake-ups rather than two per file: a worker starts when the items
// not yet taken outnumber what the running ones are about to take (or the
// service thread is about to wait), and stops when it finds none left. The
// service thread sleeps only when it has to (a full ring, or a request's
// end) and is woken by the item it waits for, not by each one; at a
// request's end it runs items itself until none is left to take.
//
// A worker takes the oldest item of a directory no other thread is working
// in, when the ring holds one: the changes of one directory queue on its
// lock, those of two do not. Items of one directory are taken in list
// order; records still come out in list order whatever the order of work.
struct mfile_pool_s {
  const libmfile_ctx_t *ctx;  // its settings only, which never change after the open
  // The worker threads, started by the service thread when the first
  // worker is needed (NULL until then).
  thread_pool_t *tp;
  pcond_t *done;  // signalled when an item is done while the service thread waits
  int nworkers;
  int nslots;           // a power of two: item number modulo nslots is its slot
  mfile_svc::mfile_slot_t *slots;  // ring, in list order from head
  // Service thread only.
  int head;
  int used;
  uint32_t inflight;
  char *join;  // records of done items put out together (join_cap bytes)
  uint32_t join_cap;
  uint32_t join_len;
  // Shared.
  std::atomic<uint32_t> posted;   // items posted so far
  std::atomic<uint32_t> claimed;  // items taken by a worker so far (written under claim_lock)
  // Under claim_lock: the oldest item not taken, and the directory of the
  // item each thread runs (NULL: none), at most one per worker and the
  // service thread.
  pl_mutex_t *claim_lock;
  uint32_t first_free;
  const mfile_dir_t *running[MFILE_MAX_WORKERS + 1];
  std::atomic<uint32_t> finished;  // items whose work is over (claimed and run)
  std::atomic<int> runners;        // workers pulling items
  // While the service thread sleeps on done: the finished count that wakes
  // it; 0 when it does not sleep.
  std::atomic<uint32_t> wake_at;
};

