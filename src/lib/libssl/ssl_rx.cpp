// Decrypt-ahead reader of a TLS connection: its thread, its buffer, and the
// user's side of it.
#include "libssl/ssl_rx.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <new>
#include <thread>

#include "libpal/basic/verr.h"
#include "libpal/env/pl_alloc.h"
#include "libssl/ssl_crew.h"
#include "libssl/ssl_rec.h"
#include "mbedtls/error.h"

// The opened bytes are a ring: [head, head + used) modulo cap.
struct ssl_rx_s {
  std::mutex mu;
  std::condition_variable data;   // bytes or the end came
  std::condition_variable space;  // the user took bytes, or stop
  unsigned char *buf = nullptr;
  uint32_t cap = 0, max = 0, head = 0, used = 0;
  uint32_t want = 0;  // bytes a waiting take needs before it is woken; 0: none waits
  ssl_rx_end_t end = SSL_RX_OPEN;
  char why[160] = "";
  int sock = -1;
  int ready_fd = -1;  // readable while ready (one count written)
  int wake_fd = -1;   // readable once the reader must stop
  bool signalled = false;
  std::atomic<bool> stop{false};
  std::thread thread;
  std::thread::id reader_id;
  // Opening by this layer (tls->keys), once the library holds nothing of
  // the stream: the helpers, the received bytes not opened yet ([0,
  // raw_used) of raw_cap; the reader thread's alone), and the next record's
  // sequence number. raw_alt (raw_cap bytes) holds the batch opened last
  // until it is handed over; then the two swap.
  ssl_crew_t *crew = nullptr;
  unsigned char *raw = nullptr, *raw_alt = nullptr;
  uint32_t raw_used = 0, raw_cap = 0, batch = 0;
  uint64_t seq = 0;
};

namespace {

// The buffer starts small: an idle connection keeps little.
constexpr uint32_t kFirstCap = 64 * 1024;

// A waiting take is woken once this many bytes are there (or all it wants,
// when less): every wake is a trip through the scheduler, so not one per
// record, and the reader goes on filling the rest of the buffer meanwhile.
constexpr uint32_t kWakeBytes = 256 * 1024;

bool ready_locked(const ssl_rx_t *rx) { return rx->used > 0 || rx->end != SSL_RX_OPEN; }

// Whether a waiting take is to be woken now.
bool wake_locked(const ssl_rx_t *rx) {
  const uint32_t batch = rx->cap / 2 > kWakeBytes ? rx->cap / 2 : kWakeBytes;
  return rx->used >= (rx->want < batch ? rx->want : batch) || rx->used == rx->cap || rx->end != SSL_RX_OPEN;
}

// Keeps ready_fd's state equal to ready_locked; called under the lock after
// every change of used or end.
void sync_fd_locked(ssl_rx_t *rx) {
  const bool ready = ready_locked(rx);
  if (ready == rx->signalled) return;
  uint64_t v = 1;
  if (ready) {
    if (write(rx->ready_fd, &v, sizeof(v)) == (ssize_t)sizeof(v)) rx->signalled = true;
  } else {
    if (read(rx->ready_fd, &v, sizeof(v)) == (ssize_t)sizeof(v)) rx->signalled = false;
  }
}

void end_locked(ssl_rx_t *rx, ssl_rx_end_t how, const char *why) {
  if (rx->end != SSL_RX_OPEN) return;
  rx->end = how;
  snprintf(rx->why, sizeof(rx->why), "%s", why);
  sync_fd_locked(rx);
  rx->data.notify_all();
}

// Doubles the ring up to max, keeping its bytes in order; false when it is
// at max or memory is short (the reader then waits for the user).
bool grow_locked(ssl_rx_t *rx) { return ssl_ring_grow(&rx->buf, &rx->cap, &rx->head, rx->used, rx->max); }

// Fills the context's empty read-ahead from the socket, waiting as long as
// it takes: 1, 0 at the peer's end of connection, -1 on a socket error
// (errno kept), -2 when asked to stop.
int fill(ssl_tls_t *tls, ssl_rx_t *rx) {
  for (;;) {
    if (rx->stop.load()) return -2;
    pollfd p[2] = {{rx->sock, POLLIN, 0}, {rx->wake_fd, POLLIN, 0}};
    const int rc = poll(p, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (p[1].revents != 0) return -2;
    if (p[0].revents == 0) continue;
    const ssize_t n = recv(rx->sock, tls->in, sizeof(tls->in), MSG_DONTWAIT);
    if (n > 0) {
      tls->in_pos = 0;
      tls->in_end = (int32_t)n;
      return 1;
    }
    if (n == 0) return 0;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    return -1;
  }
}

// The most plain bytes of a record a peer may send, and the records one
// batch opens per thread.
constexpr uint32_t kMaxPlain = 16384;
constexpr uint32_t kBatchRecords = 4;

// One record of a batch: where it is in raw, and what opening it gave.
struct OpenRec {
  uint32_t off, len;
  unsigned char *plain;
  uint32_t n;
  bool ok;
};

// A batch opened in place in raw; record i is numbered seq + i.
struct OpenJob {
  ssl_tls_t *tls;
  OpenRec *recs;
  unsigned char *raw;
  uint64_t seq;
};

void open_one(void *job, ssl_aead_t *a, uint32_t i) {
  OpenJob *j = (OpenJob *)job;
  OpenRec &r = j->recs[i];
  r.ok = ssl_rec_open(a, j->tls->keys, j->seq + i, j->raw + r.off, r.len, &r.plain, &r.n) == 0 && r.n <= kMaxPlain;
}

// The free run after the bytes the ring holds, up to its end, at *tail
// with *room bytes; a full ring grows first, or at its most waits for the
// user to make room. false when asked to stop.
bool free_run_locked(std::unique_lock<std::mutex> &lk, ssl_rx_t *rx, uint32_t *tail, uint32_t *room) {
  for (;;) {
    if (rx->stop.load()) return false;
    if (rx->used == rx->cap && !grow_locked(rx)) {
      if (rx->want != 0) rx->data.notify_all();
      rx->space.wait(lk, [rx] { return rx->stop.load() || rx->used < rx->cap; });
      continue;
    }
    if (rx->used == 0) rx->head = 0;
    *tail = (rx->head + rx->used) % rx->cap;
    *room = *tail >= rx->head ? rx->cap - *tail : rx->head - *tail;
    return true;
  }
}

// Copies n opened bytes behind the ring's, waiting for the user to make
// room when the ring is at its most. false when asked to stop.
bool deliver_locked(std::unique_lock<std::mutex> &lk, ssl_rx_t *rx, const unsigned char *p, uint32_t n) {
  while (n > 0) {
    uint32_t tail = 0, room = 0;
    if (!free_run_locked(lk, rx, &tail, &room)) return false;
    const uint32_t k = room < n ? room : n;
    memcpy(rx->buf + tail, p, k);
    rx->used += k;
    p += k;
    n -= k;
    sync_fd_locked(rx);
    if (rx->want != 0 && wake_locked(rx)) rx->data.notify_all();
  }
  return true;
}

// What an opened record other than application data means for the stream:
// a close alert ends it, a warning is passed over as the library does, and
// anything else fails it. true when the stream ended.
bool end_by_record_locked(ssl_rx_t *rx, unsigned char type, const unsigned char *p, uint32_t n) {
  if (type == SSL_REC_ALERT && n == 2 && p[1] == MBEDTLS_SSL_ALERT_MSG_CLOSE_NOTIFY) {
    end_locked(rx, SSL_RX_EOF, "the peer closed the connection");
    return true;
  }
  if (type == SSL_REC_ALERT && n == 2 && p[0] == MBEDTLS_SSL_ALERT_LEVEL_WARNING) return false;
  char text[96];
  if (type == SSL_REC_ALERT && n == 2)
    snprintf(text, sizeof(text), "the peer sent alert %u", p[1]);
  else
    snprintf(text, sizeof(text), "the peer sent a record of type %u, which this connection does not take", type);
  end_locked(rx, SSL_RX_ERROR, text);
  return true;
}

// Switches the reader to opening the records itself when it has the keys
// and the library holds nothing of the stream: no record half read, no
// plain bytes left. The received bytes the library has not looked at yet
// move over, and the sequence numbers go on from its counter. false (the
// library goes on opening) otherwise; called under the lock.
bool own_records(ssl_tls_t *tls, ssl_rx_t *rx) {
  uint64_t seq = 0;
  if (!ssl_rec_in_idle(tls, &seq)) return false;
  const uint32_t width = ssl_crew_width();
  const uint32_t over = ssl_rec_overhead(tls->keys);
  const uint32_t batch = kBatchRecords * width;
  const uint32_t cap = (batch + 1) * (kMaxPlain + over);
  unsigned char *raw = (unsigned char *)os_malloc(cap);
  unsigned char *alt = (unsigned char *)os_malloc(cap);
  ssl_crew_t *crew = raw != nullptr && alt != nullptr ? ssl_crew_new(tls->keys, 0, width) : nullptr;
  if (crew == nullptr) {
    os_free(raw);
    os_free(alt);
    return false;
  }
  rx->crew = crew;
  rx->raw = raw;
  rx->raw_alt = alt;
  rx->raw_cap = cap;
  rx->batch = batch;
  rx->raw_used = (uint32_t)(tls->in_end - tls->in_pos);
  memcpy(raw, tls->in + tls->in_pos, rx->raw_used);
  tls->in_pos = tls->in_end = 0;
  rx->seq = seq;
  return true;
}

// Receives what the socket holds behind raw's bytes; with wait, waits for
// some first. 2 when bytes came, 1 when none came and wait is false, 0 at
// the peer's end of connection, -1 on a socket error (errno kept), -2 when
// asked to stop.
int fill_raw(ssl_rx_t *rx, bool wait) {
  for (;;) {
    if (rx->stop.load()) return -2;
    const ssize_t n = recv(rx->sock, rx->raw + rx->raw_used, rx->raw_cap - rx->raw_used, MSG_DONTWAIT);
    if (n > 0) {
      rx->raw_used += (uint32_t)n;
      return 2;
    }
    if (n == 0) return 0;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    if (!wait) return 1;
    pollfd p[2] = {{rx->sock, POLLIN, 0}, {rx->wake_fd, POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) return -1;
    if (p[1].revents != 0) return -2;
  }
}

// Hands the plain bytes of an opened batch (in raw) over in order. A
// record that failed its check ends the stream, and nothing of it or after
// it is handed over. false once the stream ended or the reader must stop.
bool hand_over(std::unique_lock<std::mutex> &lk, ssl_rx_t *rx, const unsigned char *raw, const OpenRec *recs,
               uint32_t count) {
  lk.lock();
  for (uint32_t i = 0; i < count; i++) {
    const OpenRec &r = recs[i];
    if (!r.ok) {
      end_locked(rx, SSL_RX_ERROR, "a record failed its integrity check");
      break;
    }
    const unsigned char type = raw[r.off];
    if (type != SSL_REC_APPDATA) {
      if (end_by_record_locked(rx, type, r.plain, r.n)) break;
      continue;
    }
    if (!deliver_locked(lk, rx, r.plain, r.n)) break;
  }
  const bool open = rx->end == SSL_RX_OPEN && !rx->stop.load();
  lk.unlock();
  return open;
}

// The reader once it opens the records itself: receives, cuts the bytes
// into records and opens a batch of them on the crew; while the helpers
// open it, this thread hands the batch before over and receives what
// follows.
void own_reader_main(ssl_tls_t *tls, ssl_rx_t *rx) {
  const uint32_t over = ssl_rec_overhead(tls->keys);
  OpenRec *recs = new (std::nothrow) OpenRec[2 * rx->batch];
  std::unique_lock<std::mutex> lk(rx->mu, std::defer_lock);
  if (recs == nullptr) {
    lk.lock();
    end_locked(rx, SSL_RX_ERROR, verr2str(VERR_NO_MEMORY));
    return;
  }
  // The batch opened last and not yet handed over: its records (recs[0]
  // or recs[batch] on) in raw_alt.
  OpenRec *opened = nullptr;
  uint32_t opened_count = 0;
  uint32_t side = 0;
  const char *fault = nullptr;
  for (;;) {
    // Whole records from the front of raw, up to one batch.
    OpenRec *cut = recs + side * rx->batch;
    uint32_t count = 0, off = 0;
    while (count < rx->batch && rx->raw_used - off >= SSL_REC_HEADER) {
      const unsigned char *h = rx->raw + off;
      const uint32_t len = ((uint32_t)h[3] << 8) | h[4];
      if (h[1] != 3 || h[2] != 3 || h[0] < 20 || h[0] > 23 || len + SSL_REC_HEADER < over ||
          len + SSL_REC_HEADER > kMaxPlain + over) {
        fault = "the peer sent bytes that are not a record of this connection";
        break;
      }
      if (rx->raw_used - off < SSL_REC_HEADER + len) break;
      cut[count++] = {off, SSL_REC_HEADER + len, nullptr, 0, false};
      off += SSL_REC_HEADER + len;
    }
    // What else came meanwhile, for a fuller batch: cutting again costs
    // less than a batch of one record each time.
    if (count < rx->batch && fault == nullptr && rx->raw_used < rx->raw_cap && fill_raw(rx, false) == 2) continue;
    if (count > 0) {
      OpenJob job = {tls, cut, rx->raw, rx->seq};
      ssl_crew_start(rx->crew, count, open_one, &job);
      const bool open = opened_count == 0 || hand_over(lk, rx, rx->raw_alt, opened, opened_count);
      // raw_alt is free: the bytes behind the batch move there, and what
      // the socket holds comes in behind them.
      unsigned char *t = rx->raw_alt;
      rx->raw_alt = rx->raw;
      rx->raw = t;
      rx->raw_used -= off;
      memcpy(rx->raw, rx->raw_alt + off, rx->raw_used);
      if (open && rx->raw_used < rx->raw_cap) fill_raw(rx, false);
      ssl_crew_finish(rx->crew);
      if (!open) break;
      opened = cut;
      opened_count = count;
      rx->seq += count;
      side ^= 1;
      continue;
    }
    // Nothing to open before the socket's next bytes: the batch opened
    // last goes over first, so that the user does not wait behind them.
    if (opened_count > 0) {
      const uint32_t n = opened_count;
      opened_count = 0;
      if (!hand_over(lk, rx, rx->raw_alt, opened, n)) break;
    }
    if (fault != nullptr) {
      lk.lock();
      end_locked(rx, SSL_RX_ERROR, fault);
      break;
    }
    const int f = fill_raw(rx, true);
    const int err = errno;
    if (f > 0) continue;
    if (f == -2) break;
    lk.lock();
    if (f == 0) {
      end_locked(rx, SSL_RX_EOF, "the peer closed the connection");
    } else {
      char text[96];
      end_locked(rx, SSL_RX_ERROR, os_errno2str_r(err, text, (unsigned)sizeof(text)));
    }
    break;
  }
  if (lk.owns_lock()) lk.unlock();
  delete[] recs;
}

void reader_main(ssl_tls_t *tls) {
  ssl_rx_t *rx = tls->rx;
  std::unique_lock<std::mutex> lk(rx->mu);
  for (;;) {
    if (rx->stop.load()) return;
    if (rx->crew == nullptr && own_records(tls, rx)) {
      lk.unlock();
      own_reader_main(tls, rx);
      return;
    }
    // Only this thread reads the library: waiting for room leaves the
    // hand-over above as it found it.
    uint32_t tail = 0, room = 0;
    if (!free_run_locked(lk, rx, &tail, &room)) return;
    const int r = mbedtls_ssl_read(&tls->ssl, rx->buf + tail, room);
    if (r > 0) {
      rx->used += (uint32_t)r;
      sync_fd_locked(rx);
      if (rx->want != 0 && wake_locked(rx)) rx->data.notify_all();
      continue;
    }
    if (r == MBEDTLS_ERR_SSL_WANT_READ) {
      lk.unlock();
      const int f = fill(tls, rx);
      const int err = errno;
      lk.lock();
      if (f > 0) continue;
      if (f == -2) return;
      if (f == 0)
        end_locked(rx, SSL_RX_EOF, "the peer closed the connection");
      else {
        char text[96];
        end_locked(rx, SSL_RX_ERROR, os_errno2str_r(err, text, (unsigned)sizeof(text)));
      }
      return;
    }
    if (r == 0 || r == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || r == MBEDTLS_ERR_SSL_CONN_EOF) {
      end_locked(rx, SSL_RX_EOF, "the peer closed the connection");
    } else {
      char text[128];
      ssl_strerror(r, text, sizeof(text));
      end_locked(rx, SSL_RX_ERROR, text);
    }
    return;
  }
}

void rx_free(ssl_rx_t *rx) {
  if (rx->ready_fd >= 0) close(rx->ready_fd);
  if (rx->wake_fd >= 0) close(rx->wake_fd);
  ssl_crew_free(rx->crew);
  os_free(rx->raw);
  os_free(rx->raw_alt);
  os_free(rx->buf);
  delete rx;
}

}  // namespace

int ssl_rx_start(ssl_tls_t *tls, int fd, uint32_t max) {
  if (tls == nullptr || tls->rx != nullptr || fd < 0 || max == 0) return -1;
  ssl_rx_t *rx = new (std::nothrow) ssl_rx_t;
  if (rx == nullptr) return -1;
  rx->sock = fd;
  rx->max = max;
  rx->cap = max < kFirstCap ? max : kFirstCap;
  rx->buf = (unsigned char *)os_malloc(rx->cap);
  rx->ready_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  rx->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (rx->buf == nullptr || rx->ready_fd < 0 || rx->wake_fd < 0) {
    rx_free(rx);
    return -1;
  }
  // Set before the thread runs: from here on the library's receive callback
  // never waits, and its read-ahead is the reader's.
  tls->rx = rx;
  try {
    std::lock_guard<std::mutex> g(rx->mu);
    rx->thread = std::thread(reader_main, tls);
    rx->reader_id = rx->thread.get_id();
  } catch (...) {
    tls->rx = nullptr;
    rx_free(rx);
    return -1;
  }
  return 0;
}

void ssl_rx_stop(ssl_tls_t *tls) {
  if (tls == nullptr || tls->rx == nullptr) return;
  ssl_rx_t *rx = tls->rx;
  {
    std::lock_guard<std::mutex> g(rx->mu);
    rx->stop.store(true);
    rx->space.notify_all();
  }
  const uint64_t v = 1;
  if (write(rx->wake_fd, &v, sizeof(v)) != (ssize_t)sizeof(v)) {
    // An eventfd write fails only on overflow, and the stop flag is seen
    // before the next wait anyway.
  }
  rx->thread.join();
  tls->rx = nullptr;
  rx_free(rx);
}

std::mutex &ssl_rx_lock(ssl_rx_t *rx) { return rx->mu; }

bool ssl_rx_on_reader(const ssl_rx_t *rx) { return std::this_thread::get_id() == rx->reader_id; }

int ssl_rx_take(ssl_rx_t *rx, void *buf, int len, ssl_rx_end_t *end, char *why, unsigned why_size) {
  std::lock_guard<std::mutex> g(rx->mu);
  unsigned char *out = (unsigned char *)buf;
  int got = 0;
  while (got < len && rx->used > 0) {
    const uint32_t run = rx->cap - rx->head < rx->used ? rx->cap - rx->head : rx->used;
    const uint32_t n = run < (uint32_t)(len - got) ? run : (uint32_t)(len - got);
    memcpy(out + got, rx->buf + rx->head, n);
    got += (int)n;
    rx->head = (rx->head + n) % rx->cap;
    rx->used -= n;
  }
  if (got > 0) {
    sync_fd_locked(rx);
    rx->space.notify_all();
  }
  if (end != nullptr) *end = rx->used == 0 ? rx->end : SSL_RX_OPEN;
  if (why != nullptr && why_size > 0) snprintf(why, why_size, "%s", rx->used == 0 ? rx->why : "");
  return got;
}

void ssl_rx_wait(ssl_rx_t *rx, int ms, uint32_t want) {
  std::unique_lock<std::mutex> lk(rx->mu);
  rx->want = want > 0 ? want : 1;
  rx->data.wait_for(lk, std::chrono::milliseconds(ms > 0 ? ms : 0), [rx] { return wake_locked(rx); });
  rx->want = 0;
}

int ssl_rx_ready(ssl_rx_t *rx) {
  std::lock_guard<std::mutex> g(rx->mu);
  return ready_locked(rx) ? 1 : 0;
}

int ssl_rx_fd(const ssl_rx_t *rx) { return rx->ready_fd; }

uint32_t ssl_rx_trim(ssl_rx_t *rx) {
  // The reader's library calls write into the buffer under this lock only,
  // so it may be swapped between two of them.
  std::lock_guard<std::mutex> g(rx->mu);
  return ssl_ring_shrink(&rx->buf, &rx->cap, &rx->head, rx->used, kFirstCap);
}

uint32_t ssl_rx_held(ssl_rx_t *rx) {
  // The crew and the two buffers of received records come together, under
  // the lock, once.
  std::lock_guard<std::mutex> g(rx->mu);
  return rx->cap + (rx->crew != nullptr ? 2 * rx->raw_cap : 0);
}

int ssl_rx_read(ssl_rx_t *rx, void *buf, int len, uint64_t limit_ms, int (*stopped)(void *user), void *user,
                int *code, char *why, unsigned why_size) {
  constexpr int kSliceMs = 300;
  unsigned char *out = (unsigned char *)buf;
  int got = 0;
  *code = VERR_OK;
  if (why != nullptr && why_size > 0) why[0] = '\0';
  for (;;) {
    ssl_rx_end_t end = SSL_RX_OPEN;
    got += ssl_rx_take(rx, out + got, len - got, &end, why, why_size);
    if (got >= len) return got;
    if (end != SSL_RX_OPEN) {
      *code = end == SSL_RX_EOF ? VERR_NET_RESET : VERR_GENERAL;
      return -1;
    }
    if (stopped != nullptr && stopped(user) != 0) {
      *code = VERR_CANCELLED;
      return -1;
    }
    const uint64_t now = os_monotonic_ms();
    if (now >= limit_ms) {
      *code = VERR_TIMEOUT;
      return got;
    }
    const uint64_t left = limit_ms - now;
    ssl_rx_wait(rx, left < (uint64_t)kSliceMs ? (int)left : kSliceMs, (uint32_t)(len - got));
  }
}

bool ssl_ring_grow(unsigned char **buf, uint32_t *cap, uint32_t *head, uint32_t used, uint32_t max) {
  if (*cap >= max) return false;
  const uint32_t ncap = *cap > max / 2 ? max : *cap * 2;
  unsigned char *nb = (unsigned char *)os_malloc(ncap);
  if (nb == nullptr) return false;
  const uint32_t first = *cap - *head < used ? *cap - *head : used;
  memcpy(nb, *buf + *head, first);
  memcpy(nb + first, *buf, used - first);
  os_free(*buf);
  *buf = nb;
  *cap = ncap;
  *head = 0;
  return true;
}

uint32_t ssl_ring_shrink(unsigned char **buf, uint32_t *cap, uint32_t *head, uint32_t used, uint32_t first) {
  if (used != 0 || *cap <= first) return 0;
  unsigned char *nb = (unsigned char *)os_malloc(first);
  if (nb == nullptr) return 0;
  const uint32_t freed = *cap - first;
  os_free(*buf);
  *buf = nb;
  *cap = first;
  *head = 0;
  return freed;
}
