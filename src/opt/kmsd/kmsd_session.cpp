// One connection's session: the TLS handshake, then frames read one at a
// time, each parsed against its request kind and answered by its handler.
// A frame that cannot be trusted ends this session only.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "kmsd.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/network/os_socket.h"
#include "libpal/string/str_safe.h"
#include "libssl/ssl_net.h"

namespace {

// The longest a session waits on its socket without looking at its idle
// and login times. A stop or a reload rings the daemon's bell, which ends
// the wait at once.
constexpr int kPollSliceMs = 200;
// While a request arrives, the longest one read waits for the rest before
// the session looks for a stop, an eviction and a change of its user again
// (the bell is not watched during it).
constexpr int kPieceMs = 20;
// A frame status of the session's own: the session ended while the frame
// arrived (a stop, an eviction, a reload), the request not run.
constexpr int kFrameCut = 100;

// kStopPending: a stop, with bytes of a request already there.
enum Wait { kReady, kStop, kStopPending, kCtxStop, kIdle, kNoLogin, kGone, kEvicted, kRevoked };

// After requests this large, the session's buffers (its frames', its
// codec's, its replies') are given back to the system at its end.
constexpr int32_t kTrimBytes = 1024 * 1024;
// Request and reply buffers up to this size stay with a session between
// requests; larger ones are given back once it idles.
constexpr int32_t kKeepBytes = KMSD_LOGIN_REQ_MAX;
// Reads of a refused request's body go through a buffer this large.
constexpr int kDrainStep = 64 * 1024;
// At a stop, the most a request already begun may take to show its header.
constexpr int kStopReadMs = 200;

bool evicted(const KmsdSession *s) { return s->pre != nullptr && s->pre->evicted.load(); }

// What ends the session before its next request, or while one arrives: a
// stop, its context asked to stop, its place taken by a newer connection,
// a reload that took its user's right (logged by kmsd_session_entitled).
// kReady when nothing does.
Wait cut_short(KmsdSession *s) {
  if (s->srv->stop.load()) return kStop;
  if (s->ctx->stop.load()) return kCtxStop;
  if (evicted(s)) return kEvicted;
  if (!kmsd_session_entitled(s)) return kRevoked;
  return kReady;
}

// The descriptor that polls readable when a read can go on: a TLS
// connection's reader's, else the socket.
int data_fd(const KmsdSession *s) {
  const int reader_fd = s->nc.tls != nullptr ? ssl_tls_wait_fd(static_cast<const ssl_tls_t *>(s->nc.tls)) : -1;
  return reader_fd >= 0 ? reader_fd : s->fd;
}

// Polls fd for input, and the bell, up to ms. 1 when fd is ready
// (*revents), 0 when the time passed or the bell rang (the caller looks
// again), -1 when the poll failed.
int poll_input(int fd, const KmsdBell *bell, int ms, short *revents) {
  pollfd p[2] = {{fd, POLLIN, 0}, {bell != nullptr ? bell->fd : -1, POLLIN, 0}};
  const int rc = poll(p, 2, ms);
  *revents = p[0].revents;
  if (rc < 0) return errno == EINTR ? 0 : -1;
  return p[1].revents == 0 && p[0].revents != 0 ? 1 : 0;
}

// What the session's buffers hold between requests: the request buffer,
// the reply's, the thread's read and write buffer, the reply kept for a
// reconnecting client, the services' buffers and a TLS connection's reader
// and writer.
uint64_t held_bytes(const KmsdSession *s) {
  return (uint64_t)s->req_cap + (uint64_t)(s->rb.buf != nullptr ? s->rb.buflen : 0) + kmsd_io_buf_bytes() +
         (s->ctx != nullptr ? s->ctx->last_reply.capacity() + kmsd_svc_held(s->ctx->svc) : 0) +
         ssl_tls_held(static_cast<const ssl_tls_t *>(s->nc.tls));
}

// Gives back the buffers a large request left: an idle session holds small
// ones only, and the memory goes back to the system (this thread's heap
// now, the whole heap by the listener).
void shrink(KmsdSession *s) {
  size_t freed = 0;
  if (s->req_cap > kKeepBytes) {
    freed += (size_t)s->req_cap;
    kmsd_buf_give(static_cast<char *>(s->req_buf));
    s->req_buf = nullptr;
    s->req_cap = 0;
  }
  if (s->rb.buf != nullptr && s->rb.buflen > kKeepBytes) {
    freed += (size_t)s->rb.buflen;
    blob_buf_release(&s->rb);
  }
  freed += kmsd_io_buf_bytes();
  kmsd_io_buf_release();
  if (s->ctx != nullptr) freed += kmsd_svc_shrink(s->ctx->svc);
  if (s->nc.tls != nullptr) freed += ssl_tls_trim(static_cast<ssl_tls_t *>(s->nc.tls));
  kmsd_budget_mem_set(s, held_bytes(s));
  if (freed < (size_t)kTrimBytes) return;
  kmsd_mem_trim(false);
  kmsd_mem_released(s->srv);
}

// Waits for the first byte of the next request in slices, so a stop is
// seen between requests, an idle client is dropped, and so is one that has
// not logged in by its time. A stop, an eviction and a change of the user
// are looked for before every request, whatever the transport holds
// already: a client that queues requests back to back keeps a TLS reader's
// buffer full, and would otherwise never let the session see them.
Wait wait_request(KmsdSession *s) {
  const ssl_tls_t *tls = static_cast<const ssl_tls_t *>(s->nc.tls);
  // A TLS connection's socket is drained by its reader: its own descriptor
  // tells when a request (or the end) is there.
  const int fd = data_fd(s);
  const bool reader = fd != s->fd;
  const uint64_t idle_by = os_monotonic_ms() + (uint64_t)s->srv->conf.idle_timeout * 1000u;
  const bool login_first = !s->logged_in && s->login_by < idle_by;
  const uint64_t by = login_first ? s->login_by : idle_by;
  for (int slices = 0;; slices++) {
    // Taken before the looks: a stop or a reload after them rings it.
    const std::shared_ptr<KmsdBell> bell = kmsd_bell_take(s->srv);
    if (s->srv->stop.load()) {
      // A client that ended its run sent the exit request before it went;
      // the stop may come before the session read it.
      pollfd p = {fd, POLLIN, 0};
      const bool there = (tls != nullptr && ssl_tls_pending(tls)) || poll(&p, 1, 0) > 0;
      return there ? kStopPending : kStop;
    }
    const Wait cut = cut_short(s);
    if (cut != kReady) return cut;
    if (slices == 0 && tls != nullptr && ssl_tls_pending(tls)) return kReady;
    const uint64_t now = os_monotonic_ms();
    if (now >= by) return login_first ? kNoLogin : kIdle;
    // No request within the first slice: the session idles and keeps no
    // large buffer meanwhile.
    if (slices == 1 && s->logged_in) shrink(s);
    const int slice = by - now < (uint64_t)kPollSliceMs ? (int)(by - now) : kPollSliceMs;
    short revents = 0;
    const int rc = poll_input(fd, bell.get(), slice, &revents);
    if (rc < 0) return kGone;
    if (rc == 0) continue;
    // An eviction shuts the read side, which wakes the poll (through the
    // reader, which sees the end).
    if (evicted(s)) return kEvicted;
    if (reader) return kReady;
    return (revents & (POLLIN | POLLHUP)) != 0 ? kReady : kGone;
  }
}

// Reads n bytes of the request under way into buf as they come, until
// limit (monotonic ms). Whenever more must come first, the session looks
// for what would end it (cut_short), as before a request: a request that
// trickles in holds off neither a stop nor a reload, however long the read
// time-out. The count read (n when whole), or -1 when a read failed; *cut
// is kReady when whole, kGone when the connection ended, failed or ran out
// of time (s->nc says which), else what ended the session.
int read_arriving(KmsdSession *s, void *buf, int n, uint64_t limit, Wait *cut) {
  char *p = static_cast<char *>(buf);
  const uint64_t saved = s->nc.deadline;
  const ssl_tls_t *tls = static_cast<const ssl_tls_t *>(s->nc.tls);
  *cut = kGone;
  if (tls != nullptr && ssl_tls_wait_fd(tls) < 0) {
    // Without a reader (no thread for it) a TLS read opens the records
    // itself, and one cut short inside a record breaks the stream: the
    // rest is read in one go.
    s->nc.deadline = limit;
    const int got = net_read(&s->nc, p, n);
    s->nc.deadline = saved;
    if (got == n) *cut = kReady;
    return got;
  }
  const int fd = data_fd(s);
  int got = 0;
  for (;;) {
    const uint64_t now = os_monotonic_ms();
    s->nc.deadline = std::min(limit, now + kPieceMs);
    const int r = net_read(&s->nc, p + got, n - got);
    s->nc.deadline = saved;
    if (r < 0) return -1;
    got += r;
    if (got == n) {
      *cut = kReady;
      return got;
    }
    const std::shared_ptr<KmsdBell> bell = kmsd_bell_take(s->srv);
    // First: an eviction shuts the read side, which the read took for the
    // peer's end.
    const Wait w = cut_short(s);
    if (w != kReady) {
      *cut = w;
      return got;
    }
    if (s->nc.closed) return got;
    const uint64_t then = os_monotonic_ms();
    if (then >= limit) return got;
    // Asleep until more comes, the time is up or the bell rings.
    short revents = 0;
    if (poll_input(fd, bell.get(), (int)std::min<uint64_t>(limit - then, kPollSliceMs), &revents) < 0) return got;
  }
}

// A request's header, read as it comes (read_arriving): a frame status, or
// kFrameCut with *cut saying what ended the session first.
int recv_header(KmsdSession *s, kmsd_frame_hdr_t *hdr, Wait *cut) {
  const uint64_t limit = net_call_limit(&s->nc, os_monotonic_ms());
  const int n = read_arriving(s, hdr, KMSD_FRAME_HDR_LEN, limit, cut);
  if (*cut != kReady && *cut != kGone) return kFrameCut;
  if (n < 0) return KMSD_FRAME_NET;
  // Nothing read: a time-out only when the wait ran out; a peer that closed
  // or reset the connection is a broken connection, not a slow one.
  if (n == 0) {
    const bool broken = s->nc.closed || (s->nc.err.code != VERR_OK && s->nc.err.code != VERR_TIMEOUT);
    return broken ? KMSD_FRAME_NET : KMSD_FRAME_TIMEOUT;
  }
  if (n != KMSD_FRAME_HDR_LEN) return KMSD_FRAME_SHORT;
  if (hdr->magic0 != KMSD_FRAME_MAGIC0 || hdr->magic1 != KMSD_FRAME_MAGIC1) return KMSD_FRAME_BAD;
  return KMSD_FRAME_OK;
}

int send_reply(KmsdSession *s, int code);

// At a stop with a request there: when it is the client's exit request,
// the session ended by the client (it is not served otherwise: the stop
// lets no new request begin). Read within kStopReadMs.
void note_exit_at_stop(KmsdSession *s) {
  s->nc.deadline = os_monotonic_ms() + kStopReadMs;
  kmsd_frame_hdr_t hdr;
  if (kmsd_frame_recv_hdr(&s->nc, &hdr) != KMSD_FRAME_OK || hdr.code != KMSD_REQ_EXIT) return;
  s->requests++;
  s->exited = true;
}

int read_request(KmsdSession *s, int max_len, kmsd_frame_hdr_t *hdr, void **buf, int32_t *cap, int *plen);
int request_max(const KmsdSession *s);

// A session whose user a reload removed, or whose root or identity it
// moved, answers the request already there (read within kStopReadMs) with
// the reason, which its client shows as the end of its run; it carries
// nothing out.
void answer_moved(KmsdSession *s) {
  const ssl_tls_t *tls = static_cast<const ssl_tls_t *>(s->nc.tls);
  const int reader_fd = tls != nullptr ? ssl_tls_wait_fd(tls) : -1;
  pollfd p = {reader_fd >= 0 ? reader_fd : s->fd, POLLIN, 0};
  if (!((tls != nullptr && ssl_tls_pending(tls)) || poll(&p, 1, 0) > 0)) return;
  s->nc.deadline = os_monotonic_ms() + kStopReadMs;
  kmsd_frame_hdr_t hdr;
  int plen = 0;
  if (read_request(s, request_max(s), &hdr, &s->req_buf, &s->req_cap, &plen) != 1) return;
  s->requests++;
  if (hdr.code == KMSD_REQ_EXIT) {
    s->exited = true;
    return;
  }
  const std::string text = "user [" + s->user.substr(0, 64) + "] " + s->moved;
  kmsd_reply_error(s, VERR_AUTHENTICATION_FAILED, text.c_str());
  send_reply(s, hdr.code);
}

// Logs why a wait ended the session; false when it did. An evicted
// connection is answered as one over the cap, before any request of its
// own (the client reads it as the reply to its first one).
bool waited_for_request(KmsdSession *s, Wait w) {
  if (w == kStopPending && s->logged_in) note_exit_at_stop(s);
  if (w == kRevoked && s->moved != nullptr) answer_moved(s);
  if (w == kEvicted) {
    KMSD_LOG(LOG2_WARN, "peer %s did not log in yet: its place goes to a newer connection\n", s->peer.c_str());
    if (!kmsd_prelogin_done(s)) send_reply(s, KMSD_REQ_INIT1);
  }
  if (w == kIdle) KMSD_LOG(LOG2_INFO, "peer %s idle for %d s, closing\n", s->peer.c_str(), s->srv->conf.idle_timeout);
  if (w == kCtxStop) KMSD_LOG(LOG2_INFO, "peer %s: its context was asked to stop, closing\n", s->peer.c_str());
  if (w == kNoLogin)
    KMSD_LOG(LOG2_WARN, "peer %s did not log in within %d s, closing\n", s->peer.c_str(),
             s->srv->conf.login_timeout);
  return w == kReady;
}

// Ends a session whose request was still arriving when w came (a stop, an
// eviction, a reload, its context's stop): the request is not run. code:
// the request's, -1 before its header came whole.
void cut_while_arriving(KmsdSession *s, Wait w, int code) {
  char what[48] = "a request";
  if (code >= 0) snprintf(what, sizeof(what), "request %d", code);
  if (w == kStop)
    KMSD_LOG(LOG2_INFO, "peer %s: the daemon stops: %s still arriving is not run\n", s->peer.c_str(), what);
  else if (w == kRevoked)
    KMSD_LOG(LOG2_NOTI, "peer %s: %s still arriving is not run\n", s->peer.c_str(), what);
  waited_for_request(s, w);
}

// The largest request the session reads now.
int request_max(const KmsdSession *s) { return s->logged_in ? KMSD_REQ_MAX : KMSD_LOGIN_REQ_MAX; }

// The bad_reply test hook: the Nth reply of a connection goes out broken,
// by N mod 3: 1 a bad magic (the rest of the frame follows as usual), 2 a
// frame that ends early, 0 a header announcing an oversize message. After
// the last two the stream has lost its place: -1 ends the session.
int send_broken(KmsdSession *s, uint8_t proto, int code, const blob_attr_t *head, int len) {
  kmsd_frame_hdr_t hdr;
  kmsd_frame_hdr_fill(&hdr, proto, code, head);
  switch (s->replies % 3) {
    case 1: {
      hdr.magic0 = 'X';
      if (net_write(&s->nc, &hdr, (int)sizeof(hdr)) != (int)sizeof(hdr)) return -1;
      const int rest = len - 4;
      return net_write(&s->nc, (const uint8_t *)head + 4, rest) == rest ? 0 : -1;
    }
    case 2: {
      // The header and half of what it announces.
      net_write(&s->nc, &hdr, (int)sizeof(hdr));
      const int half = (len - 4) / 2;
      if (half > 0) net_write(&s->nc, (const uint8_t *)head + 4, half);
      return -1;
    }
    default:
      hdr.word[1] = hdr.word[2] = hdr.word[3] = 0xFF;
      net_write(&s->nc, &hdr, (int)sizeof(hdr));
      return -1;
  }
}

int send_msg(KmsdSession *s, int code, const blob_attr_t *head, int len) {
  s->replies++;
  const uint8_t proto = (uint8_t)s->srv->conf.proto;
  if (s->srv->conf.bad_reply > 0 && s->replies == (uint64_t)s->srv->conf.bad_reply) {
    KMSD_LOG(LOG2_INFO, "peer %s: test hook breaks reply %llu\n", s->peer.c_str(), (unsigned long long)s->replies);
    return send_broken(s, proto, code, head, len);
  }
  s->bytes_out += sizeof(kmsd_frame_hdr_t) + (uint64_t)len;
  return kmsd_frame_send(&s->nc, proto, code, head, len);
}

// The hold_request test hook: the request matched waits here, before it
// runs, until the daemon stops.
void hold_if_asked(KmsdSession *s, int code, blob_attr_t **tb) {
  const KmsdConf &cf = s->srv->conf;
  if (cf.hold_nth <= 0 || code != cf.hold_request) return;
  const blob_attr_t *cmd = code == KMSD_REQ_IOCTL2 ? tb[KMSD_FIELD_IOCTL2_CMD] : nullptr;
  const unsigned sub = cmd != nullptr ? blobmsg_get_u32(cmd) : 0;
  if (cf.hold_sub != 0 && sub != cf.hold_sub) return;
  if (s->srv->held_seen.fetch_add(1) + 1 != cf.hold_nth) return;
  KMSD_LOG(LOG2_INFO, "peer %s: test hook holds request %d/%u\n", s->peer.c_str(), code, sub);
  for (int waited = 0; waited < 60000 && !s->srv->stop.load(); waited += 10) usleep(10000);
}

int send_reply(KmsdSession *s, int code) {
  int len = 0;
  const blob_attr_t *head = kmsd_msg_head(&s->rb, &len);
  return send_msg(s, code, head, len);
}

// Keeps the reply just built as the context's last one, for a client that
// reconnects without having read it. The replay commands' own replies are
// never recovered, so they do not replace it.
// sub: an ioctl2 request's command, else 0.
void store_reply(KmsdSession *s, int code, uint32_t sub) {
  if (s->ctx->id == 0) return;  // nobody can ask for it
  if (code == KMSD_REQ_IOCTL2 && sub >= KMSD_IOCTL2_REPLAY_FIRST && sub <= KMSD_IOCTL2_REPLAY_LAST) return;
  int len = 0;
  const blob_attr_t *head = kmsd_msg_head(&s->rb, &len);
  s->ctx->last_code = code;
  s->ctx->last_reply.assign((const char *)head, (size_t)len);
}

const char *frame_status_text(int st) {
  switch (st) {
    case KMSD_FRAME_NET:
      return "read failed";
    case KMSD_FRAME_BAD:
      return "bad frame";
    case KMSD_FRAME_TIMEOUT:
      return "read time-out";
    case KMSD_FRAME_MEMORY:
      return "out of memory";
    case KMSD_FRAME_SHORT:
      return "frame ended early";
    default:
      return "unknown";
  }
}

// The message length a frame header announces.
uint32_t frame_total(const kmsd_frame_hdr_t *hdr) {
  return ((uint32_t)hdr->word[1] << 16) | ((uint32_t)hdr->word[2] << 8) | hdr->word[3];
}

// Reads away a refused request's body of n bytes, so that the stream keeps
// its place, each step within the read time-out; false when the connection
// broke meanwhile, or the session ended (logged; code: the request's).
bool drain_body(KmsdSession *s, int code, uint32_t n) {
  std::vector<char> sink((size_t)kDrainStep);
  while (n > 0) {
    const int step = n < (uint32_t)kDrainStep ? (int)n : kDrainStep;
    Wait cut = kReady;
    if (read_arriving(s, sink.data(), step, net_call_limit(&s->nc, os_monotonic_ms()), &cut) != step) {
      if (cut != kGone) cut_while_arriving(s, cut, code);
      return false;
    }
    n -= (uint32_t)step;
  }
  return true;
}

// A request's body as its header announces it, read as it comes
// (read_arriving) into *buf, which holds at least the padded length and 4
// (the header word goes first). A frame status, or kFrameCut with *cut
// saying what ended the session first. *len: the padded length.
int recv_body(KmsdSession *s, const kmsd_frame_hdr_t *hdr, void *buf, int32_t cap, int max_len, int *len,
              Wait *cut) {
  const uint32_t total = frame_total(hdr);
  if (total < 4 || total > (uint32_t)max_len) return KMSD_FRAME_BAD;
  const int padded = (int)((total + 3u) & ~3u);  // at most 2^24
  if (buf == nullptr || cap < padded + 4) return KMSD_FRAME_MEMORY;
  uint8_t *b = static_cast<uint8_t *>(buf);
  const int body = padded - 4;
  if (body > 0) {
    const int n = read_arriving(s, b + 4, body, net_call_limit(&s->nc, os_monotonic_ms()), cut);
    if (*cut != kReady && *cut != kGone) return kFrameCut;
    if (n < 0) return KMSD_FRAME_NET;
    if (n != body) return KMSD_FRAME_SHORT;
  }
  memcpy(b, hdr->word, 4);
  *len = padded;
  return KMSD_FRAME_OK;
}

// Counts the buffer a logged-in session's request needs beyond what it
// holds against the user's memory budget. true to read it; false when the
// request was refused (its body read away, the refusal sent: *alive tells
// whether the session can go on).
bool request_fits(KmsdSession *s, const kmsd_frame_hdr_t *hdr, int max_len, bool *alive) {
  *alive = true;
  const uint32_t total = frame_total(hdr);
  if (!s->logged_in || total > (uint32_t)max_len || total < 4) return true;  // the body read refuses it
  const uint32_t need = ((total + 3u) & ~3u) + 4u;
  if (need <= (uint32_t)kKeepBytes || need <= (uint32_t)s->req_cap) return true;
  if (kmsd_budget_mem_take(s, need - (uint32_t)s->req_cap)) return true;
  s->bytes_in += sizeof(*hdr) + total;
  *alive = drain_body(s, hdr->code, ((total + 3u) & ~3u) - 4u) && send_reply(s, hdr->code) == 0;
  return false;
}

// Reads one frame. 1 with the parsed request (desc NULL: a code no client
// sends); 2 when it was refused over the user's memory budget and the
// session goes on; 0 when the session must end (logged, refusal sent where
// the frame's code is known).
int read_request(KmsdSession *s, int max_len, kmsd_frame_hdr_t *hdr, void **buf, int32_t *cap, int *plen) {
  Wait cut = kReady;
  int st = recv_header(s, hdr, &cut);
  if (st == kFrameCut) {
    cut_while_arriving(s, cut, -1);
    return 0;
  }
  if (st != KMSD_FRAME_OK) {
    if (st == KMSD_FRAME_BAD && !s->tls && s->requests == 0 &&
        kmsd_frame_is_tls(hdr, KMSD_FRAME_HDR_LEN)) {
      kmsd_answer_wrong_port(s, false);
      return 0;
    }
    if (st == KMSD_FRAME_NET && s->nc.closed)
      KMSD_LOG(LOG2_VERB, "peer %s closed the connection\n", s->peer.c_str());
    else if (!s->logged_in && os_monotonic_ms() >= s->login_by)
      KMSD_LOG(LOG2_WARN, "peer %s did not log in within %d s, closing\n", s->peer.c_str(),
               s->srv->conf.login_timeout);
    else
      KMSD_LOG(LOG2_WARN, "peer %s: %s in a request header, closing\n", s->peer.c_str(), frame_status_text(st));
    return 0;
  }
  bool alive = true;
  if (!request_fits(s, hdr, max_len, &alive)) return alive ? 2 : 0;
  // The body goes into a buffer of the shared pool (warm pages), never one
  // the frame reader makes: a batch request's buffer is handed on to its
  // service, which gives it back to the pool.
  const uint32_t total_len = frame_total(hdr);
  const uint32_t need = ((total_len + 3u) & ~3u) + 4u;
  if (total_len >= 4 && total_len <= (uint32_t)max_len && (*buf == nullptr || (uint32_t)*cap < need)) {
    kmsd_buf_give(static_cast<char *>(*buf));
    *buf = kmsd_buf_take(need);
    *cap = (int32_t)kmsd_buf_size(static_cast<const char *>(*buf));
    if (*buf == nullptr) {
      KMSD_LOG(LOG2_WARN, "peer %s: request %d of %u bytes: %s, closing\n", s->peer.c_str(), hdr->code, total_len,
               frame_status_text(KMSD_FRAME_MEMORY));
      return 0;
    }
  }
  int len = 0;
  st = recv_body(s, hdr, *buf, *cap, max_len, &len, &cut);
  if (st == kFrameCut) {
    cut_while_arriving(s, cut, hdr->code);
    return 0;
  }
  if (st != KMSD_FRAME_OK) {
    const uint32_t total = frame_total(hdr);
    KMSD_LOG(LOG2_WARN, "peer %s: request %d of %u bytes: %s, closing\n", s->peer.c_str(), hdr->code, total,
             frame_status_text(st));
    if (st == KMSD_FRAME_BAD) {
      // The header was sound: the peer can still read why.
      kmsd_reply_error(s, VERR_INVALID_DATA, "request length refused");
      send_reply(s, hdr->code);
    }
    return 0;
  }
  const int total = (int)blob_attr_raw_len(static_cast<const blob_attr_t *>(*buf));
  *plen = total - 4;
  s->bytes_in += sizeof(*hdr) + (uint64_t)total;
  return 1;
}

void switch_codec(KmsdSession *s) {
  str_safecopy2(s->codec.name, sizeof(s->codec.name), s->pending_pack.c_str());
  if (zcomp_ctx_reopen(&s->codec) != 0)
    KMSD_LOG(LOG2_ERR, "peer %s: codec [%s] failed to open\n", s->peer.c_str(), s->pending_pack.c_str());
  s->ctx->pack = s->pending_pack;
  s->pending_pack.clear();
}

// Answers one parsed request; false when the session ends without a reply.
bool dispatch(KmsdSession *s, int code, blob_attr_t **tb) {
  switch (code) {
    case KMSD_REQ_EXIT:
      s->exited = true;
      return false;
    case KMSD_REQ_INIT1:
      kmsd_on_init1(s, tb);
      return true;
    case KMSD_REQ_INIT2:
      kmsd_on_init2(s, tb);
      return true;
    case KMSD_REQ_INIT3:
      kmsd_on_init3(s, tb);
      return true;
    default:
      break;
  }
  if (!s->logged_in) {
    kmsd_reply_error(s, VERR_ACCESS_DENIED, "login first");
    return true;
  }
  switch (code) {
    case KMSD_REQ_INFO:
      kmsd_on_info(s, tb);
      break;
    case KMSD_REQ_STATFS:
      kmsd_on_statfs(s, tb);
      break;
    case KMSD_REQ_STAT:
    case KMSD_REQ_STAT_EX:
    case KMSD_REQ_STAT2:
      kmsd_on_stat(s, code, tb);
      break;
    case KMSD_REQ_FILE_IOCTL:
      kmsd_on_file_ioctl(s, tb);
      break;
    case KMSD_REQ_IOCTL2:
      kmsd_on_ioctl2(s, tb);
      break;
    case KMSD_REQ_LSBLK:
    case KMSD_REQ_NAMED_DATA:
    case KMSD_REQ_OPEN:
    case KMSD_REQ_OPEN2:
    case KMSD_REQ_WOPEN:
    case KMSD_REQ_CLOSE:
    case KMSD_REQ_READ:
    case KMSD_REQ_PREAD:
    case KMSD_REQ_WRITE:
    case KMSD_REQ_PWRITE:
    case KMSD_REQ_PWRITEX:
    case KMSD_REQ_FD_OP14:
    case KMSD_REQ_SEEK:
    case KMSD_REQ_FTRUNCATE:
    case KMSD_REQ_FILE_INFO:
    case KMSD_REQ_FSTAT:
    case KMSD_REQ_FSTAT_EX:
    case KMSD_REQ_FUTIME:
    case KMSD_REQ_FUTIME_EX:
    case KMSD_REQ_LOCK:
    case KMSD_REQ_OPENDIR:
    case KMSD_REQ_OPENDIR2:
    case KMSD_REQ_READDIR:
    case KMSD_REQ_READDIR_EX:
    case KMSD_REQ_CLOSEDIR:
      kmsd_on_file_request(s, code, tb);
      break;
    default:
      kmsd_reply_unsupported(s, code);
      break;
  }
  return true;
}

// Serves requests until the session ends; the largest request buffer it
// needed.
int32_t serve(KmsdSession *s) {
  int32_t largest = 0;
  std::vector<blob_attr_t *> tb;
  for (;;) {
    kmsd_budget_mem_set(s, held_bytes(s));
    if (!waited_for_request(s, wait_request(s))) break;
    kmsd_frame_hdr_t hdr;
    int plen = 0;
    const int got = read_request(s, request_max(s), &hdr, &s->req_buf, &s->req_cap, &plen);
    if (got == 0) break;
    // A reload while the request arrived took the user's right: the
    // request is not run.
    if (got == 1 && !kmsd_session_entitled(s)) {
      cut_while_arriving(s, kRevoked, hdr.code);
      break;
    }
    s->requests++;
    s->ctx->requests++;
    if (got == 2) {
      // Refused over the memory budget, its answer sent: kept as any
      // other reply for a client that reconnects without having read it.
      store_reply(s, hdr.code, 0);
      continue;
    }
    if (s->req_cap > largest) largest = s->req_cap;
    void *buf = s->req_buf;
    const int code = hdr.code;
    const kmsd_req_desc_t *d = kmsd_req_desc(code);
    if (d == nullptr) {
      kmsd_reply_unsupported(s, code);
      if (send_reply(s, code) != 0) break;
      continue;
    }
    tb.assign((size_t)d->req_n + 1, nullptr);
    if (kmsd_req_parse(d, (const uint8_t *)buf + 4, plen, tb.data()) != 0) {
      KMSD_LOG(LOG2_WARN, "peer %s: request %d is malformed, closing\n", s->peer.c_str(), code);
      kmsd_reply_error(s, VERR_INVALID_DATA, "malformed request");
      send_reply(s, code);
      break;
    }
    hold_if_asked(s, code, tb.data());
    // The request's buffer may go to a batch service with the request: what
    // is needed of it after the handler is read now.
    const blob_attr_t *tb_cmd = code == KMSD_REQ_IOCTL2 ? tb[KMSD_FIELD_IOCTL2_CMD] : nullptr;
    const uint32_t sub = tb_cmd != nullptr ? blobmsg_get_u32(tb_cmd) : 0;
    s->send_stored = s->send_none = false;
    s->ctx->running = true;
    const bool was_in = s->logged_in;
    bool go_on = dispatch(s, code, tb.data());
    s->ctx->running = false;
    if (!go_on) break;
    // A login that succeeded still needs its place: the connection may have
    // lost its pre-login place meanwhile, or the user hold every session
    // they may. Then the refusal replaces the login's reply and the session
    // ends after it.
    if (!was_in && s->logged_in && s->srv->users != nullptr && (!kmsd_prelogin_done(s) || !kmsd_budget_login(s))) {
      s->logged_in = false;
      go_on = false;
    }
    // Logged in: the login deadline no longer cuts the socket calls short.
    if (s->logged_in) s->nc.deadline = 0;
    int sent = 0;
    if (s->send_stored) {
      const std::string &r = s->ctx->last_reply;
      sent = send_msg(s, s->ctx->last_code, reinterpret_cast<const blob_attr_t *>(r.data()), (int)r.size());
    } else if (!s->send_none) {
      store_reply(s, code, sub);
      // Test hook: the connection breaks after executing request N, its
      // reply unsent (kept for a reconnecting client). A connection that
      // continues a context is spared, so that its recovery can finish.
      if (s->srv->conf.drop_after > 0 && s->requests == (uint64_t)s->srv->conf.drop_after && !s->attached) {
        // Which request it was, so that a test can tell where it broke.
        KMSD_LOG(LOG2_INFO, "peer %s: test drop after %llu requests (request %d/%u)\n", s->peer.c_str(),
                 (unsigned long long)s->requests, code, (unsigned)sub);
        break;
      }
      sent = send_reply(s, code);
    }
    if (!go_on) break;
    if (sent != 0) {
      KMSD_LOG(LOG2_INFO, "peer %s: reply to request %d not delivered, closing\n", s->peer.c_str(), code);
      break;
    }
    if (!s->pending_pack.empty()) switch_codec(s);
    kmsd_ctx_prune(s->srv);
  }
  kmsd_buf_give(static_cast<char *>(s->req_buf));
  s->req_buf = nullptr;
  s->req_cap = 0;
  return largest;
}

// Over a cap: the first request gets a refusal the client can report.
void refuse(KmsdSession *s, const std::string &text) {
  void *buf = nullptr;
  int32_t cap = 0;
  kmsd_frame_hdr_t hdr;
  int plen = 0;
  if (waited_for_request(s, wait_request(s)) && read_request(s, KMSD_LOGIN_REQ_MAX, &hdr, &buf, &cap, &plen) == 1) {
    kmsd_reply_error(s, VERR_TOO_MANY_CONNECTIONS, text.c_str());
    if (hdr.code != KMSD_REQ_EXIT) send_reply(s, hdr.code);
  }
  kmsd_buf_give(static_cast<char *>(buf));
}

}  // namespace

bool kmsd_session_entitled(KmsdSession *s) {
  KmsdServer *srv = s->srv;
  if (s->revoked) return false;
  if (!s->logged_in || srv->users == nullptr) return true;
  const uint64_t gen = srv->users_gen.load();
  if (gen == s->users_gen) return true;
  s->users_gen = gen;
  KmsdUser now;
  const bool listed = kmsd_users_get(srv->users, s->user, &now);
  const char *why = kmsd_user_change(s->entry, listed ? &now : nullptr);
  if (why != nullptr) {
    KMSD_LOG(LOG2_NOTI, "reload: user [%.64s] %s: the session of peer %s ends\n", s->user.c_str(), why,
             s->peer.c_str());
    s->revoked = true;
    s->moved = kmsd_user_moved(s->entry, listed ? &now : nullptr);
    // A batch posted before goes no further than its next line.
    if (s->ctx != nullptr) kmsd_svc_cancel(s->ctx->svc, why);
    return false;
  }
  if (now.read_only != s->entry.read_only) {
    s->entry.read_only = now.read_only;
    s->read_only = srv->conf.read_only || now.read_only;
    if (s->ctx != nullptr) {
      s->ctx->read_only = s->read_only;
      s->ctx->entry.read_only = now.read_only;
    }
    KMSD_LOG(LOG2_NOTI, "reload: user [%.64s] no longer read-only: applied to the session of peer %s%s\n",
             s->user.c_str(), s->peer.c_str(), s->read_only ? " (the server stays read-only)" : "");
  }
  return true;
}

void kmsd_session_note(KmsdSession *s, const std::string &path, bool dir, uint64_t read, uint64_t written) {
  s->entries_read += read;
  s->entries_written += written;
  // The path's directory, "/"-led and without a trailing "/".
  std::string d = path.empty() || path[0] != '/' ? "/" + path : path;
  if (!dir) d.erase(d.rfind('/'));
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  if (d.empty()) d = "/";
  if (!s->worked_set) {
    s->worked = d;
    s->worked_set = true;
    return;
  }
  // The longest common run of whole components.
  const std::string &w = s->worked;
  size_t i = 0;
  while (i < d.size() && i < w.size() && d[i] == w[i]) i++;
  const bool whole = (i == d.size() || d[i] == '/') && (i == w.size() || w[i] == '/');
  const size_t common = whole ? i : d.rfind('/', i > 0 ? i - 1 : 0);
  s->worked = common == 0 || common == std::string::npos ? "/" : d.substr(0, common);
}

void kmsd_session_run(KmsdServer *srv, int fd, const std::string &peer, bool tls, const std::string &refusal,
                      std::shared_ptr<KmsdPreLogin> pre) {
  srv->serving++;
  KmsdSession s;
  s.srv = srv;
  s.pre = std::move(pre);
  s.fd = fd;
  s.peer = peer;
  s.tls = tls;
  s.nc.type = NET_TCP_TYPE;
  s.nc.transport = os_socket_from_fd(fd);
  s.nc.read_timeout = srv->conf.read_timeout * 1000;
  // Until the login every socket call (the handshake's too) ends by this
  // deadline: a peer that trickles bytes cannot hold a place longer.
  s.login_by = os_monotonic_ms() + (uint64_t)srv->conf.login_timeout * 1000u;
  s.nc.deadline = s.login_by;
  s.ctx = kmsd_ctx_new();
  // Data moves unpacked until the client chooses a codec.
  str_safecopy2(s.codec.name, sizeof(s.codec.name), "none");
  zcomp_ctx_reopen(&s.codec);
  bool ok = true;
  int32_t frame_cap = 0;
  if (tls && kmsd_tls_port_gets_plain(&s)) {
    kmsd_answer_wrong_port(&s, true);
    ok = false;
  } else if (tls && ssl_srv_new(srv->tls, &s.nc) == nullptr) {
    kmsd_tls_handshake_failed(&s);
    ok = false;
  }
  if (ok && !refusal.empty()) {
    KMSD_LOG(LOG2_WARN, "peer %s refused: %s\n", peer.c_str(), refusal.c_str());
    refuse(&s, refusal);
  } else if (ok) {
    KMSD_LOG(LOG2_INFO, "peer %s connected%s\n", peer.c_str(), tls ? " over TLS" : "");
    if (srv->users == nullptr) {
      s.logged_in = true;
      s.nc.deadline = 0;
      s.read_only = srv->conf.read_only;
      s.root_fd = fcntl(srv->root_fd, F_DUPFD_CLOEXEC, 0);
      s.tree = srv->conf.root;
    }
    frame_cap = serve(&s);
    kmsd_op_log_flush(&s);
    // A session without the exit request broke off: its context may wait
    // for a reconnect.
    const char *outcome = s.exited ? "ended by the client" : s.logged_in ? "broken off" : "no login";
    const std::string tree = s.tree + (s.worked.empty() || s.worked == "/" ? "" : s.worked);
    KMSD_LOG(LOG2_INFO,
             "peer %s: session ends after %llu requests (%s): user [%.64s] tree [%s], %llu entries read, %llu "
             "written, %llu bytes received, %llu bytes sent\n",
             peer.c_str(), (unsigned long long)s.requests, outcome, StrShown(s.user).c_str(), tree.c_str(),
             (unsigned long long)s.entries_read, (unsigned long long)s.entries_written, (unsigned long long)s.bytes_in,
             (unsigned long long)s.bytes_out);
  }
  // A connection that broke after a reload it had not seen yet: its
  // context is parked only while the user's entry still allows it.
  if (ok && !s.exited && !s.revoked && s.logged_in) kmsd_session_entitled(&s);
  libpwd_wipe(s.cert, sizeof(s.cert));
  libpwd_wipe(s.key, sizeof(s.key));
  const bool had_services = s.ctx != nullptr && s.ctx->svc != nullptr;
  // What the session still holds at its end, replies it could not send
  // included (a client that stopped reading leaves them in its buffers).
  const bool held_much = held_bytes(&s) >= (uint64_t)kTrimBytes;
  if (s.revoked && s.moved != nullptr && !s.exited)
    kmsd_ctx_retire(srv, s.ctx, s.moved);
  else
    kmsd_ctx_release(srv, s.ctx, !s.exited && !s.revoked);
  kmsd_budget_logout(&s);
  kmsd_prelogin_drop(&s);
  if (s.root_fd >= 0) close(s.root_fd);
  blob_buf_release(&s.rb);
  zcomp_ctx_close(&s.codec);
  net_close(&s.nc);
  // The thread's data buffer goes now, not when the thread exits: that would
  // come after the last session's trim, and the heap would keep it.
  kmsd_io_buf_release();
  kmsd_mem_session_end(srv, frame_cap >= kTrimBytes || had_services || held_much);
}
