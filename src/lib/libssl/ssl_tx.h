// Seal-behind writer of one TLS connection: the user's writes copy plain
// bytes into a bounded queue and return, and a thread of its own seals them
// into full records and puts them on the socket, so the cipher's time
// overlaps the user's disk reads (and the socket's waits).
//
// Threading: the writer runs only next to a decrypt-ahead reader and takes
// the reader's lock (ssl_rx_lock) around every library call, so sealing and
// opening never run at once on the context. The socket sends happen outside
// that lock. Whoever seals owns the buffer of sealed bytes until they are
// on the socket: the writer thread, or a user's write that finds the queue
// empty and the writer idle, which seals a short message itself (no thread
// hop for a request or a reply) and leaves to the writer only what the
// socket did not take at once. Bytes go out in the order they were written.
//
// When the handshake gave the record keys (ssl_rec.h), whoever seals makes
// the records itself, a batch at a time on its helpers (ssl_crew.h), with
// sequence numbers going on from the library's; the stop gives the library
// its counter back for the close alert.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "libssl/ssl.h"

// Starts the writer on tls, whose reader runs (ssl_rx_start), over socket
// descriptor fd. The queue grows from a small first size up to max bytes
// while the user is ahead of the cipher. 0, or -1 (no reader, no memory, no
// thread) with tls unchanged: writes then seal on the user's thread.
int ssl_tx_start(ssl_tls_t *tls, int fd, uint32_t max);
// Waits up to drain_ms (0: not at all) for the queued bytes to reach the
// socket (or the writer to fail), then stops and joins the writer and frees
// its state; bytes still queued are dropped. No wait after a write that gave
// up (time-out, cancel) with bytes not queued: the stream is cut inside a
// message anyway. tls->tx is NULL after. Returns 1 when the stream was cut
// (a write gave up, the writer failed, or bytes were dropped): nothing more
// may follow on it, not even a close alert; else 0 (also without a writer).
int ssl_tx_stop(ssl_tls_t *tls, int drain_ms);

// Queues len bytes, waiting for room in slices until limit_ms (a monotonic
// time; 0: no wait) and asking stopped(user) (when given) between slices.
// Returns len once all are queued (not yet sent: a failure of their sending
// is what the next write returns); the count queued with *code VERR_TIMEOUT
// once the limit passed; -1 with *code VERR_NET_RESET (the peer has gone),
// VERR_GENERAL (why, why_size bytes, says which failure: the library's or the
// socket's) or VERR_CANCELLED (stopped said so). After a failure every write
// fails the same way.
int ssl_tx_write(ssl_tx_t *tx, const void *buf, int len, uint64_t limit_ms, int (*stopped)(void *user), void *user,
                 int *code, char *why, unsigned why_size);

// Gives back the queue beyond its first size when it is empty; the bytes
// freed.
uint32_t ssl_tx_trim(ssl_tx_t *tx);
// Bytes the writer holds: its queue and the sealed records around it.
uint32_t ssl_tx_held(ssl_tx_t *tx);

// The library's send callback on a context with a writer: appends a sealed
// record to the sealer's buffer. len, or MBEDTLS_ERR_SSL_WANT_WRITE when it
// does not fit (never, with the sealer's bounds).
int ssl_tx_put_sealed(ssl_tx_t *tx, const unsigned char *buf, size_t len);
