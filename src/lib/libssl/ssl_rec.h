// Record protection of a TLS 1.2 connection done by this layer rather than
// the crypto library: the AEAD keys of both directions, taken from the
// handshake, and the sealing and opening of one record by its sequence
// number. With the keys outside the library context, several threads can
// seal (or open) the records of one stream at once (ssl_crew.h); the bytes
// on the wire are the standard records the library itself would make.
//
// Threading: a key record is written once, right after the handshake, and
// only read after. A cipher state (ssl_aead_t) belongs to one thread at a
// time.
#pragma once

#include <stdint.h>

#include "libssl/ssl.h"
#include "mbedtls/gcm.h"

enum ssl_aead_kind_t {
  SSL_AEAD_GCM = 1,     // AES-GCM: 4 fixed nonce bytes, 8 explicit ones sent in each record
  SSL_AEAD_CHACHA = 2,  // ChaCha20-Poly1305: 12 nonce bytes mixed with the sequence number
};

// Record type of application data, and of an alert.
#define SSL_REC_APPDATA 23
#define SSL_REC_ALERT 21
#define SSL_REC_HEADER 5
// Tag bytes of both AEADs.
#define SSL_REC_TAG 16

// The keys of one direction.
typedef struct ssl_dir_keys_s {
  unsigned char key[32];
  unsigned char iv[12];
} ssl_dir_keys_t;

// The negotiated AEAD and the keys of both directions of one connection.
typedef struct ssl_keys_s {
  ssl_aead_kind_t kind;
  unsigned key_bits;  // 128 or 256
  unsigned iv_len;    // 4 (GCM) or 12 (ChaCha20-Poly1305)
  ssl_dir_keys_t out, in;
} ssl_keys_t;

// One thread's cipher state for one direction's key: the library's GCM,
// or the ChaCha20-Poly1305 key for this layer's own cipher (ssl_chacha.h)
// with the library's Poly1305.
typedef struct ssl_aead_s {
  ssl_aead_kind_t kind;
  mbedtls_gcm_context gcm;
  unsigned char cp_key[32];
} ssl_aead_t;

// Makes the handshakes of conf hand their key block to ssl_rec_take. No-op
// with a library that cannot give it (the records then stay the library's).
void ssl_rec_conf(mbedtls_ssl_config *conf);
// Forgets the key block a handshake on this thread gave; called before each
// handshake.
void ssl_rec_begin(void);
// After a successful handshake on this thread: the keys of tls's suite,
// which tls->keys then owns (wiped and freed with the context). false, with
// tls->keys NULL, for a suite this layer does not seal itself or when no key
// block came; the library then keeps doing the records.
bool ssl_rec_take(ssl_tls_t *tls);
// Wipes and frees tls->keys; NULL after.
void ssl_rec_forget(ssl_tls_t *tls);

// The hand-over with the library context, whose lock the caller holds.
// Sending: true with *seq the sequence number of the next record when
// nothing of the library's waits to be sent and *payload (the most plain
// bytes of a record) is known; false otherwise. Receiving: true with *seq
// the next record's number when the handshake is over and the library
// holds no record, whole or in part, nor plain bytes of one. Both false
// without keys.
bool ssl_rec_out_idle(ssl_tls_t *tls, uint64_t *seq, uint32_t *payload);
bool ssl_rec_in_idle(ssl_tls_t *tls, uint64_t *seq);
// Gives the library's sending counter the next sequence number back, so
// that a record it seals after (the close alert) follows the last one sent.
void ssl_rec_out_resume(ssl_tls_t *tls, uint64_t seq);

// Bytes a record adds to its plain bytes on the wire: header, explicit
// nonce, tag.
uint32_t ssl_rec_overhead(const ssl_keys_t *keys);

// Sets up a for the out (out != 0) or in key of keys. 0, or the library's
// negative code (a freed with ssl_aead_free either way).
int ssl_aead_init(ssl_aead_t *a, const ssl_keys_t *keys, int out);
void ssl_aead_free(ssl_aead_t *a);

// Seals n plain bytes (at most one record's payload) at plain as a record of
// type with sequence number seq into rec, which has room for n plus the
// overhead; rec and plain do not overlap. The record's length, or the
// library's negative code.
int ssl_rec_seal(ssl_aead_t *a, const ssl_keys_t *keys, uint64_t seq, unsigned char type, const unsigned char *plain,
                 uint32_t n, unsigned char *rec);
// Opens the record rec[0, len) (header included, its length field checked by
// the caller) of sequence number seq in place: 0 with *plain and *n the
// plain bytes inside rec, -1 when the record fails its integrity check or is
// too short to hold one.
int ssl_rec_open(ssl_aead_t *a, const ssl_keys_t *keys, uint64_t seq, unsigned char *rec, uint32_t len,
                 unsigned char **plain, uint32_t *n);

// The 8 bytes of a record sequence number in the library's form (big-endian).
uint64_t ssl_rec_get_seq(const unsigned char b[8]);
void ssl_rec_put_seq(unsigned char b[8], uint64_t seq);
