// Seal-behind writer of a TLS connection: its queue, its thread, and the
// user's side of it.
#include "libssl/ssl_tx.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "libpal/basic/verr.h"
#include "libpal/env/pl_alloc.h"
#include "libssl/ssl_crew.h"
#include "libssl/ssl_rec.h"
#include "libssl/ssl_rx.h"
#include "mbedtls/ssl.h"

namespace {

// Room one record may take sealed: its plain bytes and more than any
// suite's header, nonce, tag and padding.
constexpr uint32_t kRecordRoom = MBEDTLS_SSL_OUT_CONTENT_LEN + 1024;
// Records sealed per send and per thread sealing: a few, so that a send
// costs a fraction of a record's sealing and the bytes of the queue are
// given back soon.
constexpr uint32_t kBatchRecords = 4;
// A write this short into an empty queue of an idle writer is sealed and
// sent by the user's thread itself: one record, no thread hop.
constexpr uint32_t kInlineMax = MBEDTLS_SSL_OUT_CONTENT_LEN;
// The queue starts small: an idle connection keeps little.
constexpr uint32_t kFirstCap = 64 * 1024;

}  // namespace

// The queued plain bytes are a ring: [head, head + used) modulo cap.
struct ssl_tx_s {
  ssl_tls_t *tls = nullptr;
  std::mutex mu;
  std::condition_variable work;  // bytes queued or sealed bytes left over, or stop
  std::condition_variable space;  // room in the queue, an idle writer, or a failure
  unsigned char *buf = nullptr;
  uint32_t cap = 0, max = 0, head = 0, used = 0;
  // busy: someone seals or sends, and owns sealed[]; sealing: the writer
  // seals from the ring's front, which then may not move.
  bool busy = false, sealing = false;
  bool grow = false;  // a full queue waits to grow once the writer's sealing ends
  bool stop = false;
  // The last write gave up before all its bytes were queued: the stream
  // ends inside a message, and a close does not wait to send its start.
  bool gave_up = false;
  int failed = VERR_OK;  // the code every later write returns
  char why[160] = "";
  int sock = -1;
  int wake_fd = -1;  // readable once the writer must stop
  std::thread thread;
  // Sealing by this layer (tls->keys): the helpers, the next record's
  // sequence number (the library's counter is behind it until the stop
  // gives it back), and the most plain bytes of one record. NULL crew: the
  // library seals.
  ssl_crew_t *crew = nullptr;
  uint64_t seq = 0;
  uint32_t payload = 0;
  // Plain bytes taken from the queue per batch: full records.
  uint32_t chunk = kBatchRecords * MBEDTLS_SSL_OUT_CONTENT_LEN;
  // Sealed bytes not yet on the socket: [sealed_pos, sealed_end) of
  // sealed_cap.
  uint32_t sealed_pos = 0, sealed_end = 0, sealed_cap = 0;
  unsigned char *sealed = nullptr;
  // With a crew, the next batch is sealed here (sealed_cap bytes) while
  // sealed[] goes out; the two swap once both are done.
  unsigned char *spare = nullptr;
};

namespace {

bool idle_locked(const ssl_tx_t *tx) { return !tx->busy && tx->used == 0 && tx->sealed_pos == tx->sealed_end; }

void fail_locked(ssl_tx_t *tx, int code, const char *why) {
  if (tx->failed != VERR_OK) return;
  tx->failed = code;
  snprintf(tx->why, sizeof(tx->why), "%s", why);
  tx->space.notify_all();
}

void fail_errno_locked(ssl_tx_t *tx, int err) {
  if (err == EPIPE || err == ECONNRESET) {
    fail_locked(tx, VERR_NET_RESET, "the peer closed the connection");
    return;
  }
  char text[96];
  fail_locked(tx, VERR_GENERAL, os_errno2str_r(err, text, (unsigned)sizeof(text)));
}

void fail_lib_locked(ssl_tx_t *tx, int rc) {
  char text[128];
  ssl_strerror(rc, text, sizeof(text));
  fail_locked(tx, VERR_GENERAL, text);
}

// A batch of records sealed by the crew: record i holds the plain bytes
// from i * payload on, is numbered seq + i and lands at out + i * (payload
// + overhead).
struct SealJob {
  ssl_tx_t *tx;
  const unsigned char *p;
  uint32_t n, over, count;
  uint64_t seq;
  unsigned char *out;
  std::atomic<int> rc{0};
};

void seal_one(void *job, ssl_aead_t *a, uint32_t i) {
  SealJob *j = (SealJob *)job;
  const uint32_t from = i * j->tx->payload;
  const uint32_t len = j->n - from < j->tx->payload ? j->n - from : j->tx->payload;
  const int r = ssl_rec_seal(a, j->tx->tls->keys, j->seq + i, SSL_REC_APPDATA, j->p + from, len,
                             j->out + i * (j->tx->payload + j->over));
  if (r < 0) j->rc.store(r);
}

// Starts the crew on as many whole records of p[0, n) as room bytes at out
// hold, numbered from the next sequence number; false (nothing started)
// when not one fits.
bool seal_start(ssl_tx_t *tx, SealJob *job, const unsigned char *p, uint32_t n, unsigned char *out, uint32_t room) {
  job->tx = tx;
  job->over = ssl_rec_overhead(tx->tls->keys);
  uint32_t count = (n + tx->payload - 1) / tx->payload;
  const uint32_t fit = room / (tx->payload + job->over);
  if (count > fit) count = fit;
  if (count == 0) return false;
  job->count = count;
  job->n = count * tx->payload < n ? count * tx->payload : n;
  job->p = p;
  job->out = out;
  job->seq = tx->seq;
  ssl_crew_start(tx->crew, count, seal_one, job);
  return true;
}

// Waits for the batch seal_start began: its plain bytes count, or the
// library's negative code; *len the sealed bytes. keep: the records count
// as sent from now on (the sequence number goes past them); else they are
// dropped and their numbers stay free.
int seal_finish(ssl_tx_t *tx, SealJob *job, bool keep, uint32_t *len) {
  ssl_crew_finish(tx->crew);
  if (job->rc.load() != 0) return job->rc.load();
  // Only the last record may be short.
  *len = (job->count - 1) * (tx->payload + job->over) + (job->n - (job->count - 1) * tx->payload) + job->over;
  if (keep) tx->seq += job->count;
  return (int)job->n;
}

// seal() of this layer's own records: as many whole records as sealed[]
// has room for, on the crew.
int seal_own(ssl_tx_t *tx, const unsigned char *p, uint32_t n) {
  SealJob job;
  if (!seal_start(tx, &job, p, n, tx->sealed + tx->sealed_end, tx->sealed_cap - tx->sealed_end)) return 0;
  uint32_t len = 0;
  const int r = seal_finish(tx, &job, true, &len);
  if (r > 0) tx->sealed_end += len;
  return r;
}

// Seals up to n bytes at p into sealed[], as whole records while they fit;
// the caller owns sealed[] (busy). The count sealed, or the library's
// negative code.
int seal(ssl_tx_t *tx, const unsigned char *p, uint32_t n) {
  if (tx->crew != nullptr) return seal_own(tx, p, n);
  std::lock_guard<std::mutex> g(ssl_rx_lock(tx->tls->rx));
  uint32_t done = 0;
  while (done < n && tx->sealed_cap - tx->sealed_end >= kRecordRoom) {
    const int r = mbedtls_ssl_write(&tx->tls->ssl, p + done, n - done);
    if (r < 0) return r;
    if (r == 0) break;
    done += (uint32_t)r;
  }
  return (int)done;
}

// Puts sealed[pos, end) on the socket; the caller owns it (busy). With wait,
// waits for the socket as long as it takes. 0 when all went, 1 when the
// socket is full and wait is false, -1 on a socket error (errno kept), -2
// when asked to stop.
int send_sealed(ssl_tx_t *tx, bool wait) {
  while (tx->sealed_pos < tx->sealed_end) {
    const ssize_t n = send(tx->sock, tx->sealed + tx->sealed_pos, tx->sealed_end - tx->sealed_pos,
                           MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      tx->sealed_pos += (uint32_t)n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!wait) return 1;
    pollfd p[2] = {{tx->sock, POLLOUT, 0}, {tx->wake_fd, POLLIN, 0}};
    const int rc = poll(p, 2, -1);
    if (rc < 0 && errno != EINTR) return -1;
    if (rc > 0 && p[1].revents != 0) return -2;
  }
  tx->sealed_pos = tx->sealed_end = 0;
  return 0;
}

// Doubles the ring up to max, keeping its bytes in order; false when it is
// at max, the writer seals from it (grow then asks the writer to do it once
// done), or memory is short.
bool grow_locked(ssl_tx_t *tx) {
  tx->grow = tx->sealing && tx->cap < tx->max;
  if (tx->sealing) return false;
  return ssl_ring_grow(&tx->buf, &tx->cap, &tx->head, tx->used, tx->max);
}

// The ring's front run, up to one batch.
uint32_t front_run_locked(const ssl_tx_t *tx) {
  const uint32_t run = tx->cap - tx->head < tx->used ? tx->cap - tx->head : tx->used;
  return run < tx->chunk ? run : tx->chunk;
}

// After r bytes at the ring's front were sealed: they leave the ring, and
// a grow the user asked for meanwhile happens now.
void consumed_locked(ssl_tx_t *tx, uint32_t r) {
  tx->sealing = false;
  tx->used -= r;
  tx->head = tx->used == 0 ? 0 : (tx->head + r) % tx->cap;
  if (tx->grow) grow_locked(tx);
  tx->space.notify_all();
}

void writer_main(ssl_tx_t *tx) {
  std::unique_lock<std::mutex> lk(tx->mu);
  for (;;) {
    tx->work.wait(lk, [tx] {
      return tx->stop ||
             (tx->failed == VERR_OK && !tx->busy && (tx->used > 0 || tx->sealed_pos < tx->sealed_end));
    });
    if (tx->stop) return;
    tx->busy = true;
    if (tx->sealed_pos == tx->sealed_end) {
      // The user appends behind the front run meanwhile and never moves it
      // (sealing).
      tx->sealed_pos = tx->sealed_end = 0;
      const uint32_t run = front_run_locked(tx);
      const unsigned char *p = tx->buf + tx->head;
      tx->sealing = true;
      lk.unlock();
      const int r = seal(tx, p, run);
      lk.lock();
      if (r < 0) {
        tx->sealing = false;
        fail_lib_locked(tx, r);
        tx->busy = false;
        continue;
      }
      consumed_locked(tx, (uint32_t)r);
    }
    // The helpers seal the next run into spare[] while this thread sends:
    // the socket's copy and waits overlap the cipher.
    SealJob job;
    bool ahead = false;
    if (tx->spare != nullptr && tx->used > 0) {
      tx->sealing = true;
      ahead = seal_start(tx, &job, tx->buf + tx->head, front_run_locked(tx), tx->spare, tx->sealed_cap);
      if (!ahead) tx->sealing = false;
    }
    lk.unlock();
    const int s = send_sealed(tx, true);
    const int err = errno;
    uint32_t len = 0;
    const int r = ahead ? seal_finish(tx, &job, s == 0, &len) : 0;
    lk.lock();
    if (ahead) {
      // Sealed ahead of a send that failed or stopped: dropped with the
      // stream, the ring left as it was.
      if (r > 0 && s == 0) {
        unsigned char *t = tx->sealed;
        tx->sealed = tx->spare;
        tx->spare = t;
        tx->sealed_pos = 0;
        tx->sealed_end = len;
        consumed_locked(tx, (uint32_t)r);
      } else {
        tx->sealing = false;
        if (r < 0) fail_lib_locked(tx, r);
      }
    }
    tx->busy = false;
    if (s == -2) return;
    if (s == -1) fail_errno_locked(tx, err);
    tx->space.notify_all();
  }
}

// Copies as much of in[0, len) as there is room for behind the queued
// bytes; the count.
uint32_t append_locked(ssl_tx_t *tx, const unsigned char *in, uint32_t len) {
  uint32_t put = 0;
  while (put < len && tx->used < tx->cap) {
    const uint32_t tail = (tx->head + tx->used) % tx->cap;
    const uint32_t room = tail >= tx->head ? tx->cap - tail : tx->head - tail;
    const uint32_t n = room < len - put ? room : len - put;
    memcpy(tx->buf + tail, in + put, n);
    tx->used += n;
    put += n;
  }
  return put;
}

int report_failure(const ssl_tx_t *tx, int *code, char *why, unsigned why_size) {
  *code = tx->failed;
  if (why != nullptr && why_size > 0) snprintf(why, why_size, "%s", tx->why);
  return -1;
}

void tx_free(ssl_tx_t *tx) {
  if (tx->wake_fd >= 0) close(tx->wake_fd);
  ssl_crew_free(tx->crew);
  os_free(tx->buf);
  os_free(tx->sealed);
  os_free(tx->spare);
  delete tx;
}

// Takes the application records over from the library when it has the
// keys and nothing of its own waits to be sent: the sequence numbers go on
// from its counter. Without (a library record half sent, no memory) the
// library seals, as before.
void own_records(ssl_tls_t *tls, ssl_tx_t *tx) {
  std::lock_guard<std::mutex> g(ssl_rx_lock(tls->rx));
  uint64_t seq = 0;
  uint32_t payload = 0;
  if (!ssl_rec_out_idle(tls, &seq, &payload)) return;
  const uint32_t width = ssl_crew_width();
  const uint32_t records = kBatchRecords * width;
  const uint32_t over = ssl_rec_overhead(tls->keys);
  unsigned char *sealed = (unsigned char *)os_malloc(records * (payload + over));
  // A crew of one has nobody to seal ahead while the writer sends.
  unsigned char *spare = width > 1 ? (unsigned char *)os_malloc(records * (payload + over)) : nullptr;
  if (sealed == nullptr || (width > 1 && spare == nullptr)) {
    os_free(sealed);
    os_free(spare);
    return;
  }
  tx->crew = ssl_crew_new(tls->keys, 1, width);
  if (tx->crew == nullptr) {
    os_free(sealed);
    os_free(spare);
    return;
  }
  os_free(tx->sealed);
  tx->sealed = sealed;
  tx->spare = spare;
  tx->sealed_cap = records * (payload + over);
  tx->payload = payload;
  tx->chunk = records * payload;
  tx->seq = seq;
}

}  // namespace

int ssl_tx_start(ssl_tls_t *tls, int fd, uint32_t max) {
  if (tls == nullptr || tls->rx == nullptr || tls->tx != nullptr || fd < 0 || max == 0) return -1;
  ssl_tx_t *tx = new (std::nothrow) ssl_tx_t;
  if (tx == nullptr) return -1;
  tx->tls = tls;
  tx->sock = fd;
  tx->max = max;
  tx->cap = max < kFirstCap ? max : kFirstCap;
  tx->buf = (unsigned char *)os_malloc(tx->cap);
  tx->sealed_cap = kBatchRecords * kRecordRoom;
  tx->sealed = (unsigned char *)os_malloc(tx->sealed_cap);
  tx->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (tx->buf == nullptr || tx->sealed == nullptr || tx->wake_fd < 0) {
    tx_free(tx);
    return -1;
  }
  own_records(tls, tx);
  // The user's thread makes no library call while the thread starts: the
  // context is not in use until this returns.
  tls->tx = tx;
  try {
    tx->thread = std::thread(writer_main, tx);
  } catch (...) {
    tls->tx = nullptr;
    tx_free(tx);
    return -1;
  }
  return 0;
}

int ssl_tx_stop(ssl_tls_t *tls, int drain_ms) {
  if (tls == nullptr || tls->tx == nullptr) return 0;
  ssl_tx_t *tx = tls->tx;
  int cut = 0;
  {
    std::unique_lock<std::mutex> lk(tx->mu);
    if (drain_ms > 0 && !tx->gave_up)
      tx->space.wait_for(lk, std::chrono::milliseconds(drain_ms),
                         [tx] { return tx->failed != VERR_OK || idle_locked(tx); });
    cut = tx->gave_up || tx->failed != VERR_OK || !idle_locked(tx) ? 1 : 0;
    tx->stop = true;
    tx->work.notify_all();
  }
  const uint64_t v = 1;
  if (write(tx->wake_fd, &v, sizeof(v)) != (ssize_t)sizeof(v)) {
    // An eventfd write fails only on overflow, and the stop flag is seen
    // before the next wait anyway.
  }
  tx->thread.join();
  if (tx->crew != nullptr) {
    std::lock_guard<std::mutex> g(ssl_rx_lock(tls->rx));
    ssl_rec_out_resume(tls, tx->seq);
  }
  tls->tx = nullptr;
  tx_free(tx);
  return cut;
}

int ssl_tx_write(ssl_tx_t *tx, const void *buf, int len, uint64_t limit_ms, int (*stopped)(void *user), void *user,
                 int *code, char *why, unsigned why_size) {
  constexpr int kSliceMs = 300;
  *code = VERR_OK;
  if (why != nullptr && why_size > 0) why[0] = '\0';
  if (len <= 0) return 0;
  const unsigned char *in = (const unsigned char *)buf;
  std::unique_lock<std::mutex> lk(tx->mu);
  if (tx->failed != VERR_OK) return report_failure(tx, code, why, why_size);
  int put = 0;
  if ((uint32_t)len <= kInlineMax && idle_locked(tx)) {
    tx->busy = true;
    lk.unlock();
    const int r = seal(tx, in, (uint32_t)len);
    const int s = r > 0 ? send_sealed(tx, false) : 0;
    const int err = errno;
    lk.lock();
    tx->busy = false;
    if (r < 0) fail_lib_locked(tx, r);
    if (s == -1) fail_errno_locked(tx, err);
    // What the socket did not take goes out on the writer's thread, before
    // whatever a short record size left of the message to the queue.
    if (s == 1) tx->work.notify_one();
    tx->space.notify_all();
    if (tx->failed != VERR_OK) return report_failure(tx, code, why, why_size);
    put = r;
  }
  tx->gave_up = false;
  for (;;) {
    if (put >= len) return len;
    if (tx->used == tx->cap) grow_locked(tx);
    const uint32_t n = append_locked(tx, in + put, (uint32_t)(len - put));
    put += (int)n;
    if (n > 0) tx->work.notify_one();
    if (put >= len) return len;
    if (stopped != nullptr && stopped(user) != 0) {
      tx->gave_up = true;
      *code = VERR_CANCELLED;
      return -1;
    }
    const uint64_t now = os_monotonic_ms();
    if (now >= limit_ms) {
      tx->gave_up = true;
      *code = VERR_TIMEOUT;
      return put;
    }
    const uint64_t left = limit_ms - now;
    tx->space.wait_for(lk, std::chrono::milliseconds(left < (uint64_t)kSliceMs ? left : (uint64_t)kSliceMs));
    if (tx->failed != VERR_OK) return report_failure(tx, code, why, why_size);
  }
}

uint32_t ssl_tx_trim(ssl_tx_t *tx) {
  std::lock_guard<std::mutex> g(tx->mu);
  if (tx->sealing) return 0;
  return ssl_ring_shrink(&tx->buf, &tx->cap, &tx->head, tx->used, kFirstCap);
}

uint32_t ssl_tx_held(ssl_tx_t *tx) {
  std::lock_guard<std::mutex> g(tx->mu);
  return tx->cap + tx->sealed_cap + (tx->spare != nullptr ? tx->sealed_cap : 0);
}

int ssl_tx_put_sealed(ssl_tx_t *tx, const unsigned char *buf, size_t len) {
  if (len > tx->sealed_cap - tx->sealed_end) return MBEDTLS_ERR_SSL_WANT_WRITE;
  memcpy(tx->sealed + tx->sealed_end, buf, len);
  tx->sealed_end += (uint32_t)len;
  return (int)len;
}
