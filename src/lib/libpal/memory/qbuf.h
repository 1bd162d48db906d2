// Record queue: an unbounded queue of variable-length records between
// threads. Any number of threads write copies of byte strings; one thread
// reads them in the order written, several per call. A record never splits:
// one that does not fit the reader's buffer is held back whole and comes
// first on the next read.
//
// Every record is one item of the queue's pool and is its own queue node.
// Writers allocate from the pool and the reader frees, both under the pool's
// lock; the held record is touched by the reader only. qbuf_clear and
// qbuf_exit must not run while another thread uses the queue.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "libpal/basic/queue.h"
#include "libpal/memory/lbuf.h"

// A queued record: the link (the queue's next pointer), the length, then
// len data bytes.
typedef struct qbuf_rec_s {
  struct qbuf_rec_s *link;
  uint32_t len;
} qbuf_rec_t;

typedef struct qbuf_s {
  queue_t *queue;          // unbounded, items are their own nodes
  lbuf_t *pool;            // owns every record, queued or held
  qbuf_rec_t *held;        // the record that did not fit the last read
  void *user;
  // Heap bytes of the records queued or held (see qbuf_bytes); changed
  // atomically by writers and the reader.
  size_t bytes;
} qbuf_t;

typedef void (*qbuf_read_proc_t)(const void *data, uint32_t len);
// Non-zero ends a data read after the record it was called on.
typedef int (*qbuf_stop_proc_t)(const void *data, uint32_t len);

#define QBUF_READ_RAW 0   // per record: its u32 length (host order), then its data
#define QBUF_READ_ONE 1   // the data of one record
#define QBUF_READ_PROC 2  // proc(data, len) for every queued record; nothing copied
#define QBUF_READ_DATA 3  // the data of records back to back, while they fit

// A new empty queue, or NULL when memory is short (nothing left allocated).
qbuf_t *qbuf_init(void *user);
// Frees the queue, every record (the held one included) and q; 0.
int qbuf_exit(qbuf_t *q);
// Drops every record, the held one included; 0.
int qbuf_clear(qbuf_t *q);
// 1 when no record is queued; a held record does not count.
int qbuf_is_empty(qbuf_t *q);
// The heap the records queued or held take: their data, headers and the
// pool's and allocator's share of each. Any thread; a writer or the reader
// may change it right after.
size_t qbuf_bytes(const qbuf_t *q);

// Appends a copy of len bytes of data: 0, -1 when memory is short or the
// length cannot be stored, or the push's negative code (nothing queued).
// The queue is unbounded, so ms never makes a writer wait.
int qbuf_write_timeout(qbuf_t *q, const void *data, uint32_t len, int ms);
int qbuf_write(qbuf_t *q, const void *data, uint32_t len);

// The one reader. Takes the held record, then pops, waiting up to ms only
// until the first record is popped. Delivers records by type while they fit
// len bytes (type 2 ignores len; type 1 stops after one); the first record
// that does not fit is held back, logged ("len=%u blen=%u len must >= blen")
// only when it is the call's first. Types 2 and 3 with stop_proc stop after the
// record stop_proc answers non-zero on and sets *stopped to 1. Returns the
// bytes delivered (0 for type 2), or -1 when refused.
int qbuf_read_imp(qbuf_t *q, void *buf_or_proc, uint32_t len, int type, int ms, qbuf_stop_proc_t stop_proc,
                  uint8_t *stopped);
int qbuf_read_raw(qbuf_t *q, void *buf, uint32_t len);
int qbuf_read_one(qbuf_t *q, void *buf, uint32_t len);
int qbuf_read_one_timeout(qbuf_t *q, void *buf, uint32_t len, int ms);
int qbuf_read_proc(qbuf_t *q, qbuf_read_proc_t proc);
int qbuf_read(qbuf_t *q, void *buf, uint32_t len);
int qbuf_read_timeout(qbuf_t *q, void *buf, uint32_t len, int ms);
int qbuf_read_stop_timeout(qbuf_t *q, void *buf, uint32_t len, qbuf_stop_proc_t stop_proc, uint8_t *stopped,
                           int ms);
