/*
 * Passes byte records from writers to a reader through a queue. A write copies the data into a
 * pool block behind a small header and pushes the block; a read pops blocks, copies them out or
 * hands them to a callback, and returns them to the pool. A record too big for the room left is
 * parked in held and goes first next time. held has no lock, so only one thread may read at a
 * time, while the byte total is atomic.
 */
#include "libpal/memory/qbuf.h"

#include <limits.h>
#include <string.h>

#include "libpal/os/os_assert.h"

static_assert(sizeof(void *) != 4 || sizeof(qbuf_rec_t) == 8, "8-byte record header on 32-bit targets");

namespace {

constexpr uint32_t kRecHdr = sizeof(qbuf_rec_t);

// What one record of len data bytes takes of the heap: its header, the
// pool's link and the allocator's own words around the block.
size_t rec_cost(uint32_t len) { return (size_t)len + kRecHdr + 4 * sizeof(void *); }

// The data follows the header in the same block, so freeing the record frees both.
uint8_t *rec_data(qbuf_rec_t *r) { return reinterpret_cast<uint8_t *>(r) + kRecHdr; }

// Bytes of the caller's buffer a record takes for a read type.
uint64_t room_needed(int type, const qbuf_rec_t *r) {
  // A 10-byte record needs 14 bytes raw, because its length goes in front, 10 as plain data, and
  // none for a callback, which therefore never holds a record back for lack of room.
  switch (type) {
    case QBUF_READ_RAW:
      return (uint64_t)r->len + sizeof(uint32_t);
    case QBUF_READ_PROC:
      return 0;
    default:
      return r->len;
  }
}

}  // namespace

qbuf_t *qbuf_init(void *user) {
  qbuf_t *q = static_cast<qbuf_t *>(os_malloc0(sizeof(qbuf_t)));
  if (q == NULL) return NULL;
  q->user = user;
  queue_param_t qp{};
  qp.not_alloc_node = 1;
  q->queue = queue_open(&qp);
  lbuf_param_t lp{};
  q->pool = lbuf_init(&lp);
  // Both parts are tried before the check, so one branch undoes whichever of them was made.
  if (q->queue == NULL || q->pool == NULL) {
    if (q->queue != NULL) queue_free(q->queue);
    lbuf_exit(q->pool);
    os_free(q);
    return NULL;
  }
  return q;
}

int qbuf_exit(qbuf_t *q) {
  PL_CHK_ASSERT_TXT(q != NULL, "h!=NULL", -1);
  // The queue discards nodes it does not own without touching them; the
  // records themselves go with the pool.
  queue_close(q->queue);
  lbuf_exit(q->pool);
  os_free(q);
  return 0;
}

// Must not overlap a read or a write: a record allocated but not yet pushed would lose its memory
// with the pool. held is reset because it points into that pool.
int qbuf_clear(qbuf_t *q) {
  PL_CHK_ASSERT_TXT(q != NULL, "h!=NULL", -1);
  queue_clear(q->queue);
  lbuf_clear(q->pool);
  q->held = NULL;
  __atomic_store_n(&q->bytes, 0, __ATOMIC_RELAXED);
  return 0;
}

// Counts overhead as well as data: on a 32-bit target a 10-byte record adds 10 + 8 + 16 = 34. A
// held record still counts, since its cost is taken off only when it is freed. The relaxed load
// gives a figure and orders no other memory access.
size_t qbuf_bytes(const qbuf_t *q) { return q != NULL ? __atomic_load_n(&q->bytes, __ATOMIC_RELAXED) : 0; }

int qbuf_is_empty(qbuf_t *q) {
  PL_CHK_ASSERT_TXT(q != NULL, "h!=NULL", 1);
  return queue_empty(q->queue) ? 1 : 0;
}

int qbuf_write_timeout(qbuf_t *q, const void *data, uint32_t len, int ms) {
  PL_CHK_ASSERT_TXT(q != NULL, "h!=NULL", -1);
  PL_CHK_ASSERT_TXT(data != NULL || len == 0, "data!=NULL", -1);
  // A length the record header cannot be added to would wrap the item size.
  if (len > UINT32_MAX - kRecHdr) return -1;
  qbuf_rec_t *r = static_cast<qbuf_rec_t *>(lbuf_malloc(q->pool, len + kRecHdr));
  if (r == NULL) return -1;
  r->link = NULL;
  r->len = len;
  if (len != 0) memcpy(rec_data(r), data, len);
  // Counted before the push: the reader may take it at once.
  __atomic_add_fetch(&q->bytes, rec_cost(len), __ATOMIC_RELAXED);
  int rc = queue_push_wait(q->queue, r, ms);
  // A failed push leaves the record with the writer, which takes back the count and the block.
  // After a successful one r must not be touched, as the reader may already have freed it.
  if (rc != 0) {
    __atomic_sub_fetch(&q->bytes, rec_cost(len), __ATOMIC_RELAXED);
    lbuf_free(q->pool, r);
  }
  return rc;
}

int qbuf_write(qbuf_t *q, const void *data, uint32_t len) { return qbuf_write_timeout(q, data, len, 0); }

int qbuf_read_imp(qbuf_t *q, void *buf_or_proc, uint32_t len, int type, int ms, qbuf_stop_proc_t stop_proc,
                  uint8_t *stopped) {
  PL_CHK_ASSERT_TXT(q != NULL, "h!=NULL", -1);
  PL_CHK_ASSERT_TXT(type >= QBUF_READ_RAW && type <= QBUF_READ_DATA, "type>=0 && type<=3", -1);
  PL_CHK_ASSERT_TXT(buf_or_proc != NULL, "buf!=NULL", -1);

  uint8_t *pos = static_cast<uint8_t *>(buf_or_proc);
  // The result is an int: never promise more room than it can count.
  uint64_t room = len > (uint32_t)INT_MAX ? (uint64_t)INT_MAX : len;
  int done = 0;
  int taken = 0;  // records taken by this call, delivered or held back
  // Only the first pop may wait for ms; once a record has been popped, the call takes just what is
  // already queued.
  int wait = ms;
  for (;;) {
    // The held record was popped earlier, so it must go before anything still in the queue.
    qbuf_rec_t *r = q->held;
    if (r != NULL) {
      q->held = NULL;
    } else {
      r = static_cast<qbuf_rec_t *>(queue_pop_wait(q->queue, wait));
      if (r == NULL) return done;
      wait = 0;
    }
    taken++;

    const uint64_t need = room_needed(type, r);
    // With a 20-byte buffer and two 10-byte records read raw, the first takes 14 and leaves 6, so
    // the second is held and the call returns 14. If even the first record does not fit, the
    // result is 0 and the record waits for a larger buffer.
    if (need > room) {
      q->held = r;
      if (taken == 1) PAL_LOG(LOG2_ERR, "len=%u blen=%u len must >= blen", (unsigned)room, (unsigned)need);
      return done;
    }

    int stop = 0;
    switch (type) {
      case QBUF_READ_RAW:
        memcpy(pos, &r->len, sizeof(uint32_t));
        if (r->len != 0) memcpy(pos + sizeof(uint32_t), rec_data(r), r->len);
        break;
      case QBUF_READ_PROC:
        // Both callbacks get the record's own memory, which is freed right after, so neither may
        // keep the pointer.
        reinterpret_cast<qbuf_read_proc_t>(buf_or_proc)(rec_data(r), r->len);
        if (stop_proc != NULL) stop = stop_proc(rec_data(r), r->len);
        break;
      default:
        if (r->len != 0) memcpy(pos, rec_data(r), r->len);
        if (stop_proc != NULL) stop = stop_proc(pos, r->len);
        break;
    }
    // Worked out before the free, because r->len goes away with the record.
    const size_t cost = rec_cost(r->len);
    lbuf_free(q->pool, r);
    __atomic_sub_fetch(&q->bytes, cost, __ATOMIC_RELAXED);

    if (type == QBUF_READ_PROC) {
      // Callback reads go on until the queue is empty or stop_proc ends them; done stays 0
      // throughout.
      if (stop == 0) continue;
      if (stopped != NULL) *stopped = 1;
      return done;
    }
    // Cannot overflow: room started at no more than INT_MAX and each need was checked against it.
    done += (int)need;
    pos += need;
    room -= need;
    if (type == QBUF_READ_ONE) return done;
    if (stop != 0) {
      // The record that caused the stop is already copied and counted in done. *stopped is only
      // ever set to 1, so the caller must clear it first.
      if (stopped != NULL) *stopped = 1;
      return done;
    }
  }
}

int qbuf_read_raw(qbuf_t *q, void *buf, uint32_t len) {
  return qbuf_read_imp(q, buf, len, QBUF_READ_RAW, 0, NULL, NULL);
}

int qbuf_read_one(qbuf_t *q, void *buf, uint32_t len) {
  return qbuf_read_imp(q, buf, len, QBUF_READ_ONE, 0, NULL, NULL);
}

int qbuf_read_one_timeout(qbuf_t *q, void *buf, uint32_t len, int ms) {
  return qbuf_read_imp(q, buf, len, QBUF_READ_ONE, ms, NULL, NULL);
}

int qbuf_read_proc(qbuf_t *q, qbuf_read_proc_t proc) {
  // The function travels in the buffer argument; len 0 does no harm because this type needs no
  // room.
  return qbuf_read_imp(q, reinterpret_cast<void *>(proc), 0, QBUF_READ_PROC, 0, NULL, NULL);
}

int qbuf_read(qbuf_t *q, void *buf, uint32_t len) {
  // Records are packed end to end without their lengths; a caller that needs the boundaries must
  // read raw or one at a time.
  return qbuf_read_imp(q, buf, len, QBUF_READ_DATA, 0, NULL, NULL);
}

int qbuf_read_timeout(qbuf_t *q, void *buf, uint32_t len, int ms) {
  return qbuf_read_imp(q, buf, len, QBUF_READ_DATA, ms, NULL, NULL);
}

int qbuf_read_stop_timeout(qbuf_t *q, void *buf, uint32_t len, qbuf_stop_proc_t stop_proc, uint8_t *stopped,
                           int ms) {
  return qbuf_read_imp(q, buf, len, QBUF_READ_DATA, ms, stop_proc, stopped);
}
