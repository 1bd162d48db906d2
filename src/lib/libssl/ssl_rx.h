// Decrypt-ahead of one TLS connection: a thread of its own reads the socket
// and opens the records into a buffer while the connection's user does
// other work (writes a file, reads the next block), so the cipher's time
// overlaps the disk's and the socket's. The user takes the plain bytes from
// the buffer.
//
// Threading: the library context is shared with the user's writes; every
// library call on it, from either thread, is made under the reader's lock
// (ssl_rx_lock). The read-ahead bytes of the context (ssl_tls_t.in) belong
// to the reader thread alone once it runs. A record's processing that wants
// to send (an alert) fails on the reader thread: only the user's thread
// writes to the socket.
//
// When the handshake gave the record keys (ssl_rec.h), the reader opens the
// records itself as soon as the library holds nothing of the stream: a
// batch of whole records at a time, on the reader and its helpers
// (ssl_crew.h), handed over in order; it then makes no library call at all.
// A record that fails its check, or any record but application data, a
// warning alert or the close alert, ends the stream with an error.
#pragma once

#include <stdint.h>

#include <mutex>

#include "libssl/ssl.h"

// How the stream ended, once it has (ssl_rx_take).
enum ssl_rx_end_t {
  SSL_RX_OPEN = 0,
  SSL_RX_EOF,    // the peer closed (close-notify or end of connection)
  SSL_RX_ERROR,  // a library or socket failure; the text says which
};

// Starts the reader on tls over socket descriptor fd; the read-ahead bytes
// tls->in holds already are opened first. The buffer grows up to max bytes
// while the user lags. 0, or -1 (no memory, no thread) with tls unchanged.
int ssl_rx_start(ssl_tls_t *tls, int fd, uint32_t max);
// Stops and joins the reader and frees its state; tls->rx is NULL after.
void ssl_rx_stop(ssl_tls_t *tls);

// The lock of every library call on a context with a reader.
std::mutex &ssl_rx_lock(ssl_rx_t *rx);
// True on the reader thread itself.
bool ssl_rx_on_reader(const ssl_rx_t *rx);

// Copies up to len opened bytes into buf without waiting; the count (0 when
// none). When nothing is left and the stream has ended, *end (when given)
// says how and why (why_size bytes) gets its text.
int ssl_rx_take(ssl_rx_t *rx, void *buf, int len, ssl_rx_end_t *end, char *why, unsigned why_size);
// Waits up to ms for want bytes to take (fewer when the buffer is full at
// its most), or the end; returns at once when they are there.
void ssl_rx_wait(ssl_rx_t *rx, int ms, uint32_t want);
// 1 when a take would give bytes or the end without waiting.
int ssl_rx_ready(ssl_rx_t *rx);
// Shrinks an empty buffer back to its first size; the bytes freed.
uint32_t ssl_rx_trim(ssl_rx_t *rx);
// Bytes the reader holds: its buffer and the records received not handed
// over yet.
uint32_t ssl_rx_held(ssl_rx_t *rx);
// A descriptor that polls readable exactly while ssl_rx_ready is 1.
int ssl_rx_fd(const ssl_rx_t *rx);

// Reads exactly len opened bytes, waiting in slices until limit_ms (a
// monotonic time; 0: no wait) and asking stopped(user) (when given) between
// slices. Returns len; the partial count with *code VERR_TIMEOUT once the
// limit passed; -1 with *code VERR_NET_RESET (the peer's end),
// VERR_GENERAL (why says which failure) or VERR_CANCELLED (stopped said so).
int ssl_rx_read(ssl_rx_t *rx, void *buf, int len, uint64_t limit_ms, int (*stopped)(void *user), void *user,
                int *code, char *why, unsigned why_size);

// Doubles a byte ring of cap bytes (used of them from head on, wrapping)
// up to max, keeping its bytes in order from 0; false, with nothing
// changed, when it is at max or memory is short. The reader's and the
// writer's rings share it; the caller holds the ring's lock.
bool ssl_ring_grow(unsigned char **buf, uint32_t *cap, uint32_t *head, uint32_t used, uint32_t max);
// Gives an empty ring grown past first bytes back down to first: the bytes
// freed, or 0 (not empty, not grown, or memory short: nothing changed).
// The caller holds the ring's lock.
uint32_t ssl_ring_shrink(unsigned char **buf, uint32_t *cap, uint32_t *head, uint32_t used, uint32_t first);
