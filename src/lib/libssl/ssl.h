// TLS 1.2 layer over the crypto library: one process-wide client
// configuration, client and server handshakes over a caller-given transport,
// exact-length TLS read and write loops, and PKCS#1 v1.5 helpers.
//
// The layer never touches a socket itself: every TLS context runs over an
// ssl_transport_t (send and receive callbacks plus their context pointer),
// so the network connection handle plugs in through a thin adapter.
#pragma once

#include <stdint.h>

#include "libpal/basic/verr.h"
#include "mbedtls/ctr_drbg.h"
#include "mbedtls/entropy.h"
#include "mbedtls/pk.h"
#include "mbedtls/rsa.h"
#include "mbedtls/ssl.h"
#include "mbedtls/x509_crt.h"

// Transport under one TLS context. recv returns the bytes read (> 0), 0 when
// the peer closed, negative on failure or time-out; it returns as soon as
// any bytes came (up to len: the context asks for a buffer's worth, and a
// recv that waited for all of it would stall the connection). send returns
// the bytes written (> 0) or negative. Both may block: the waiting (bounded
// by the transport's own time-out) happens inside them. read_timeout_ms
// bounds the TLS read and write loops of ssl_tls_read and ssl_tls_write.
typedef struct ssl_transport_s {
  void *io;
  int (*recv)(void *io, void *buf, int len);
  int (*send)(void *io, const void *buf, int len);
  int read_timeout_ms;
} ssl_transport_t;

// Client configuration; one per process in g_ssl_cli_conf. suites is the
// order a connect offers (a 0-ended list of suite numbers that outlives the
// configuration); NULL means ssl_suite_order(ssl_cpu_fast_gcm()).
typedef struct ssl_cli_conf_s {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context ctr_drbg;
  mbedtls_ssl_config conf;
  const int *suites;
} ssl_cli_conf_t;

// Server configuration; one per server.
typedef struct ssl_srv_conf_s {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context ctr_drbg;
  mbedtls_ssl_config conf;
  mbedtls_x509_crt cert;
  mbedtls_pk_context key;
} ssl_srv_conf_t;

// Bytes of the transport read ahead per receive: two full records and more,
// so that one receive mostly brings whole records rather than one header.
#define SSL_TLS_IN_BUF (32 * 1024)

// Decrypt-ahead reader of one connection (ssl_tls_rx_start).
typedef struct ssl_rx_s ssl_rx_t;
// Seal-behind writer of one connection (ssl_tls_tx_start).
typedef struct ssl_tx_s ssl_tx_t;
// Record keys of one connection (ssl_rec.h).
typedef struct ssl_keys_s ssl_keys_t;

// One TLS connection: the library context, the transport it runs over, and
// what the transport delivered that the library has not taken yet (in[pos,
// end)). The transport is copied in, so the caller's record may go away.
// rx (tx) is NULL until a decrypt-ahead reader (seal-behind writer) is
// started on the context. keys is non-NULL when the handshake gave this
// layer the record keys: a reader and a writer then seal and open the
// application records themselves, on several threads.
typedef struct ssl_tls_s {
  mbedtls_ssl_context ssl;
  ssl_transport_t tr;
  int32_t in_pos;
  int32_t in_end;
  ssl_rx_t *rx;
  ssl_tx_t *tx;
  ssl_keys_t *keys;
  unsigned char in[SSL_TLS_IN_BUF];
} ssl_tls_t;

// Code of a client handshake that met the peer's end of connection: the
// caller reconnects once on it.
#define SSL_CODE_PEER_CLOSED VERR_RETRY
// The reason a client handshake gives when the peer's answer is not a TLS
// record (a plain kmsd port, another program).
#define SSL_PEER_NOT_TLS "the peer does not speak TLS"

// The suite asked for first by the cipher text "aes_256_ecb": ECDHE-RSA with
// AES-256-GCM (its ECDSA twin follows it in the forced list).
#define SSL_FORCED_SUITE 0xC030

extern ssl_cli_conf_t *g_ssl_cli_conf;

// The suite list both ends offer, in order of preference: AES-GCM first
// when fast_gcm is non-zero, ChaCha20-Poly1305 first otherwise. Every list
// holds the same suites (ECDHE key exchange, AEAD ciphers), so a client and
// a daemon that order them differently still agree; the daemon's order
// decides. Static storage; never NULL.
const int *ssl_suite_order(int fast_gcm);
// 1 when AES-GCM is the faster AEAD here: the processor has AES and
// carry-less-multiply instructions, the crypto library is built to use them,
// and a short timing of both ciphers (once per process, about a millisecond)
// confirms it; else 0 (always on processors without them). Thread-safe.
int ssl_cpu_fast_gcm(void);

// The crypto library's text for its error code into buf (room bytes, NUL
// ended); its number in hex when the library was built without its texts.
void ssl_strerror(int code, char *buf, size_t room);

// Creates g_ssl_cli_conf when absent; a failure logs and leaves it NULL.
// Always 0.
int libssl_init(void);
// Frees g_ssl_cli_conf and clears it. Always 0.
int libssl_exit(void);

ssl_cli_conf_t *ssl_cli_conf_new(void);
int ssl_cli_conf_free(ssl_cli_conf_t *conf);

// Client handshake over tr. conf NULL means the shared configuration (made
// on first use). cipher "aes_256_ecb" offers only the AES-256-GCM suites
// (SSL_FORCED_SUITE first); anything else (or NULL) conf's order. Either
// way only ECDHE key exchange with AEAD ciphers, TLS 1.2; the daemon side
// accepts the same list and nothing else. The choice stays in conf for later
// connects. On a handshake failure *code_out (when given) is VERR_RETRY for the
// peer's end of connection and -1 otherwise. NULL on failure.
ssl_tls_t *ssl_cli_connect_io(ssl_cli_conf_t *conf, const ssl_transport_t *tr, const char *cipher,
                              int *code_out);
// The same, and on any failure why (when given, why_size bytes) gets the
// reason as text: the library's own for a handshake it refused, "" when the
// transport callbacks failed (their -1 carries no reason; the transport
// keeps its own).
ssl_tls_t *ssl_cli_connect_io2(ssl_cli_conf_t *conf, const ssl_transport_t *tr, const char *cipher,
                               int *code_out, char *why, unsigned why_size);

// Server handshake over tr on an accepted connection; NULL on failure. A
// configuration from ssl_srv_conf_new prefers ssl_suite_order(ssl_cpu_fast_gcm()).
ssl_tls_t *ssl_srv_new_io(ssl_srv_conf_t *conf, const ssl_transport_t *tr);
// The same, and on failure why (when given, why_size bytes) gets the
// library's reason for a handshake it refused, "" when the transport
// callbacks failed (the peer closed or reset; the transport keeps its own).
ssl_tls_t *ssl_srv_new_io2(ssl_srv_conf_t *conf, const ssl_transport_t *tr, char *why, unsigned why_size);

// Reads (writes) len bytes; returns len when all went through, -1 on a
// library error (a transport that gave up included), or the partial count
// once read_timeout_ms has passed between two library calls. The transport
// is expected to bound the whole call, not each of its calls, to
// read_timeout_ms. With a seal-behind writer a write returns once its bytes
// are queued, and a failure to send them is what a later write returns.
int ssl_tls_read(ssl_tls_t *tls, void *buf, int len);
int ssl_tls_write(ssl_tls_t *tls, const void *buf, int len);

// 1 when a read can go on without waiting for the transport: the library
// holds data of a record, or the transport's bytes are read ahead, or (with
// a decrypt-ahead reader) opened bytes or the stream's end wait; else 0.
// Whoever waits on the socket for the next message asks this first.
int ssl_tls_pending(const ssl_tls_t *tls);

// Most bytes a decrypt-ahead reader holds opened for its user: a whole
// block request of the fastest link and its frame, so that the next block
// is opened while the user writes the last one.
#define SSL_RX_MAX (2 * 1024 * 1024 + 128 * 1024)

// Starts a decrypt-ahead reader on a context whose handshake is done: a
// thread of its own receives from socket descriptor fd (the transport's
// socket; the transport's receive is no longer used) and opens records ahead
// of the reads, up to SSL_RX_MAX bytes. Reads then take opened bytes and
// wait for them; writes and reads may run on two threads at once. The
// reader is stopped by ssl_close. 0, or -1 (the context stays as it was).
int ssl_tls_rx_start(ssl_tls_t *tls, int fd);
// With a reader: a descriptor that polls readable while a read can go on
// without waiting (ssl_tls_pending); else -1. Whoever waits for the next
// message polls this instead of the socket, which the reader drains.
int ssl_tls_wait_fd(const ssl_tls_t *tls);
// Most plain bytes a seal-behind writer queues: enough to go on sealing
// while its user reads the next block from the disk.
#define SSL_TX_MAX (1024 * 1024)

// Starts a seal-behind writer on a context whose reader runs
// (ssl_tls_rx_start): a thread of its own seals what the writes queue, up to
// SSL_TX_MAX bytes, into full records and sends them on socket descriptor
// fd (the transport's send is no longer used). A short write into an empty
// queue is still sealed and sent by the writing thread itself. The writer is
// stopped by ssl_close, once what is queued went out (bounded by
// read_timeout_ms). 0, or -1 (the context stays as it was: writes seal
// themselves).
int ssl_tls_tx_start(ssl_tls_t *tls, int fd);

// Gives back the reader's buffer and the writer's queue beyond their first
// size when they hold nothing (an idle connection); the bytes freed, 0
// without either.
uint32_t ssl_tls_trim(ssl_tls_t *tls);
// Bytes the reader's and the writer's buffers hold now (their rings and
// the records received or sealed around them); 0 without either. Any
// thread; a reader or writer it runs beside may change it right after.
uint32_t ssl_tls_held(const ssl_tls_t *tls);

// Names of the negotiated protocol version and cipher suite.
const char *ssl_tls_version(const ssl_tls_t *tls);
const char *ssl_tls_cipher(const ssl_tls_t *tls);

// Lets a writer send what is queued (bounded by read_timeout_ms; not after a
// write that gave up), sends the close-notify alert and frees the context.
// NULL is accepted. Always 0.
int ssl_close(ssl_tls_t *tls);

ssl_srv_conf_t *ssl_srv_conf_new(const char *cert_file, const char *key_file);
int ssl_srv_conf_free(ssl_srv_conf_t *conf);

// Debug printer of the library's form; not installed by default.
void my_debug(void *ctx, int level, const char *file, int line, const char *text);

// Logs (dbg) the name of every cipher suite the library defines.
void mbedtls_ssl_ciphersuite_dump(void);

// Random source of the library's form, fed from pl_rand32. Always 0.
int ssl_default_rng(void *ctx, unsigned char *out, size_t len);

// PKCS#1 v1.5 over an RSA context of k modulus bytes. *out_len holds the
// room of out on entry and the result length on return. 0 or -1.
int rsa_pkcs1v15_public_encrypt(mbedtls_rsa_context *rsa, unsigned char *out, unsigned *out_len,
                                const unsigned char *in, unsigned in_len);
int rsa_pkcs1v15_private_encrypt(mbedtls_rsa_context *rsa, unsigned char *out, unsigned *out_len,
                                 const unsigned char *in, unsigned in_len);
int rsa_pkcs1v15_public_decrypt(mbedtls_rsa_context *rsa, unsigned char *out, unsigned *out_len,
                                const unsigned char *in, unsigned in_len);
int rsa_pkcs1v15_private_decrypt(mbedtls_rsa_context *rsa, unsigned char *out, unsigned *out_len,
                                 const unsigned char *in, unsigned in_len);
