// Record protection by this layer: the key block of the handshake, and the
// AEAD records of TLS 1.2 sealed and opened by sequence number.
#include "libssl/ssl_rec.h"

#include <string.h>

#include "libpal/env/pl_alloc.h"
#include "libssl/ssl_chacha.h"
#include "mbedtls/poly1305.h"
#include "mbedtls/platform_util.h"
#include "mbedtls/ssl_ciphersuites.h"
#include "mbedtls/version.h"

// The library gives its key block only through the export callback of the
// 2.x line; elsewhere the records stay the library's.
#if MBEDTLS_VERSION_NUMBER < 0x03000000 && defined(MBEDTLS_SSL_EXPORT_KEYS) && defined(MBEDTLS_GCM_C) && \
    defined(MBEDTLS_CHACHAPOLY_C)
#define SSL_OWN_RECORDS 1
#endif

namespace {

#ifdef SSL_OWN_RECORDS
// What the last handshake of this thread gave: its key block, client write
// key, server write key, client IV, server IV (no MAC keys: AEAD suites).
// A handshake runs on one thread from start to end, and a configuration may
// serve several at once on other threads: the block is the thread's.
struct KeyBlock {
  bool have = false;
  size_t key_len = 0, iv_len = 0;
  unsigned char kb[2 * 32 + 2 * 12];
};
thread_local KeyBlock t_block;

int export_keys(void *, const unsigned char *, const unsigned char *kb, size_t maclen, size_t keylen,
                size_t ivlen, const unsigned char *, const unsigned char *, mbedtls_tls_prf_types) {
  KeyBlock &b = t_block;
  b.have = false;
  if (maclen != 0 || (keylen != 16 && keylen != 32) || (ivlen != 4 && ivlen != 12)) return 0;
  memcpy(b.kb, kb, 2 * keylen + 2 * ivlen);
  b.key_len = keylen;
  b.iv_len = ivlen;
  b.have = true;
  return 0;
}
#endif

void put16(unsigned char *p, uint32_t v) {
  p[0] = (unsigned char)(v >> 8);
  p[1] = (unsigned char)v;
}

// The additional data of a record: sequence number, type, version, plain
// length.
void make_aad(unsigned char aad[13], uint64_t seq, unsigned char type, uint32_t n) {
  ssl_rec_put_seq(aad, seq);
  aad[8] = type;
  aad[9] = 3;
  aad[10] = 3;
  put16(aad + 11, n);
}

}  // namespace

uint64_t ssl_rec_get_seq(const unsigned char b[8]) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | b[i];
  return v;
}

void ssl_rec_put_seq(unsigned char b[8], uint64_t seq) {
  for (int i = 7; i >= 0; i--) {
    b[i] = (unsigned char)seq;
    seq >>= 8;
  }
}

void ssl_rec_conf(mbedtls_ssl_config *conf) {
#ifdef SSL_OWN_RECORDS
  mbedtls_ssl_conf_export_keys_ext_cb(conf, export_keys, NULL);
#else
  (void)conf;
#endif
}

void ssl_rec_begin(void) {
#ifdef SSL_OWN_RECORDS
  mbedtls_platform_zeroize(&t_block, sizeof(t_block));
#endif
}

bool ssl_rec_take(ssl_tls_t *tls) {
  ssl_rec_forget(tls);
#ifdef SSL_OWN_RECORDS
  KeyBlock &b = t_block;
  if (!b.have || tls->ssl.session == NULL || tls->ssl.minor_ver != MBEDTLS_SSL_MINOR_VERSION_3) {
    ssl_rec_begin();
    return false;
  }
  // The suite by the library's own accessor: the session record starts with
  // a time_t, whose width the library and this program may not share (a
  // 32-bit target built with 64-bit times), so its fields are not read here.
  const mbedtls_ssl_ciphersuite_t *cs = mbedtls_ssl_ciphersuite_from_string(mbedtls_ssl_get_ciphersuite(&tls->ssl));
  ssl_aead_kind_t kind;
  size_t want_key, want_iv;
  switch (cs != NULL ? cs->cipher : MBEDTLS_CIPHER_NONE) {
    case MBEDTLS_CIPHER_AES_128_GCM: kind = SSL_AEAD_GCM, want_key = 16, want_iv = 4; break;
    case MBEDTLS_CIPHER_AES_256_GCM: kind = SSL_AEAD_GCM, want_key = 32, want_iv = 4; break;
    case MBEDTLS_CIPHER_CHACHA20_POLY1305: kind = SSL_AEAD_CHACHA, want_key = 32, want_iv = 12; break;
    default: ssl_rec_begin(); return false;
  }
  if (b.key_len != want_key || b.iv_len != want_iv) {
    ssl_rec_begin();
    return false;
  }
  ssl_keys_t *k = (ssl_keys_t *)os_malloc0(sizeof(ssl_keys_t));
  if (k == NULL) {
    ssl_rec_begin();
    return false;
  }
  k->kind = kind;
  k->key_bits = (unsigned)(8 * b.key_len);
  k->iv_len = (unsigned)b.iv_len;
  const unsigned char *cli_key = b.kb, *srv_key = b.kb + b.key_len;
  const unsigned char *cli_iv = b.kb + 2 * b.key_len, *srv_iv = cli_iv + b.iv_len;
  const bool client = tls->ssl.conf->endpoint == MBEDTLS_SSL_IS_CLIENT;
  memcpy(k->out.key, client ? cli_key : srv_key, b.key_len);
  memcpy(k->in.key, client ? srv_key : cli_key, b.key_len);
  memcpy(k->out.iv, client ? cli_iv : srv_iv, b.iv_len);
  memcpy(k->in.iv, client ? srv_iv : cli_iv, b.iv_len);
  tls->keys = k;
  ssl_rec_begin();
  return true;
#else
  return false;
#endif
}

void ssl_rec_forget(ssl_tls_t *tls) {
  if (tls->keys == NULL) return;
  mbedtls_platform_zeroize(tls->keys, sizeof(*tls->keys));
  os_free(tls->keys);
  tls->keys = NULL;
}

bool ssl_rec_out_idle(ssl_tls_t *tls, uint64_t *seq, uint32_t *payload) {
#ifdef SSL_OWN_RECORDS
  const int most = mbedtls_ssl_get_max_out_record_payload(&tls->ssl);
  if (tls->keys == NULL || tls->ssl.out_left != 0 || most <= 0) return false;
  *seq = ssl_rec_get_seq(tls->ssl.cur_out_ctr);
  *payload = (uint32_t)most;
  return true;
#else
  (void)tls, (void)seq, (void)payload;
  return false;
#endif
}

bool ssl_rec_in_idle(ssl_tls_t *tls, uint64_t *seq) {
#ifdef SSL_OWN_RECORDS
  if (tls->keys == NULL || tls->ssl.state != MBEDTLS_SSL_HANDSHAKE_OVER || tls->ssl.in_left != 0 ||
      mbedtls_ssl_get_bytes_avail(&tls->ssl) != 0)
    return false;
  *seq = ssl_rec_get_seq(tls->ssl.in_ctr);
  return true;
#else
  (void)tls, (void)seq;
  return false;
#endif
}

void ssl_rec_out_resume(ssl_tls_t *tls, uint64_t seq) {
#ifdef SSL_OWN_RECORDS
  ssl_rec_put_seq(tls->ssl.cur_out_ctr, seq);
#else
  (void)tls, (void)seq;
#endif
}

uint32_t ssl_rec_overhead(const ssl_keys_t *keys) {
  return SSL_REC_HEADER + SSL_REC_TAG + (keys->kind == SSL_AEAD_GCM ? 8 : 0);
}

int ssl_aead_init(ssl_aead_t *a, const ssl_keys_t *keys, int out) {
  a->kind = keys->kind;
  mbedtls_gcm_init(&a->gcm);
  const unsigned char *key = out ? keys->out.key : keys->in.key;
  if (keys->kind == SSL_AEAD_GCM) return mbedtls_gcm_setkey(&a->gcm, MBEDTLS_CIPHER_ID_AES, key, keys->key_bits);
  memcpy(a->cp_key, key, sizeof(a->cp_key));
  return 0;
}

void ssl_aead_free(ssl_aead_t *a) {
  mbedtls_gcm_free(&a->gcm);
  mbedtls_platform_zeroize(a->cp_key, sizeof(a->cp_key));
}

namespace {

void put64le(unsigned char *p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = (unsigned char)(v >> (8 * i));
}

// The Poly1305 tag of a record's additional data and cipher text ct[0, n),
// keyed by the first 32 bytes of block 0 of the key stream.
int chacha_tag(const unsigned char key[32], const unsigned char nonce[12], const unsigned char aad[13],
               const unsigned char *ct, uint32_t n, unsigned char tag[SSL_REC_TAG]) {
  static const unsigned char zeros[16] = {0};
  unsigned char otk[64] = {0}, lens[16];
  ssl_chacha20_xor(key, nonce, 0, otk, otk, sizeof(otk));
  put64le(lens, 13);
  put64le(lens + 8, n);
  mbedtls_poly1305_context p;
  mbedtls_poly1305_init(&p);
  int rc = mbedtls_poly1305_starts(&p, otk);
  if (rc == 0) rc = mbedtls_poly1305_update(&p, aad, 13);
  if (rc == 0) rc = mbedtls_poly1305_update(&p, zeros, 3);
  if (rc == 0) rc = mbedtls_poly1305_update(&p, ct, n);
  if (rc == 0 && n % 16 != 0) rc = mbedtls_poly1305_update(&p, zeros, 16 - n % 16);
  if (rc == 0) rc = mbedtls_poly1305_update(&p, lens, sizeof(lens));
  if (rc == 0) rc = mbedtls_poly1305_finish(&p, tag);
  mbedtls_poly1305_free(&p);
  mbedtls_platform_zeroize(otk, sizeof(otk));
  return rc;
}

}  // namespace

int ssl_rec_seal(ssl_aead_t *a, const ssl_keys_t *keys, uint64_t seq, unsigned char type, const unsigned char *plain,
                 uint32_t n, unsigned char *rec) {
  unsigned char aad[13], nonce[12];
  make_aad(aad, seq, type, n);
  unsigned char *body = rec + SSL_REC_HEADER;
  int rc;
  if (keys->kind == SSL_AEAD_GCM) {
    // The explicit half of the nonce is the sequence number, sent in front
    // of the cipher text.
    memcpy(nonce, keys->out.iv, 4);
    ssl_rec_put_seq(nonce + 4, seq);
    memcpy(body, nonce + 4, 8);
    body += 8;
    rc = mbedtls_gcm_crypt_and_tag(&a->gcm, MBEDTLS_GCM_ENCRYPT, n, nonce, 12, aad, 13, plain, body, SSL_REC_TAG,
                                   body + n);
  } else {
    memcpy(nonce, keys->out.iv, 12);
    for (int i = 0; i < 8; i++) nonce[4 + i] ^= aad[i];
    ssl_chacha20_xor(a->cp_key, nonce, 1, plain, body, n);
    rc = chacha_tag(a->cp_key, nonce, aad, body, n, body + n);
  }
  if (rc != 0) return rc;
  const uint32_t len = (uint32_t)(body + n + SSL_REC_TAG - rec);
  rec[0] = type;
  rec[1] = 3;
  rec[2] = 3;
  put16(rec + 3, len - SSL_REC_HEADER);
  return (int)len;
}

int ssl_rec_open(ssl_aead_t *a, const ssl_keys_t *keys, uint64_t seq, unsigned char *rec, uint32_t len,
                 unsigned char **plain, uint32_t *n) {
  const uint32_t over = ssl_rec_overhead(keys);
  if (len < over) return -1;
  const uint32_t pn = len - over;
  unsigned char aad[13], nonce[12];
  make_aad(aad, seq, rec[0], pn);
  unsigned char *body = rec + SSL_REC_HEADER;
  int rc;
  if (keys->kind == SSL_AEAD_GCM) {
    memcpy(nonce, keys->in.iv, 4);
    memcpy(nonce + 4, body, 8);
    body += 8;
    rc = mbedtls_gcm_auth_decrypt(&a->gcm, pn, nonce, 12, aad, 13, body + pn, SSL_REC_TAG, body, body);
  } else {
    memcpy(nonce, keys->in.iv, 12);
    for (int i = 0; i < 8; i++) nonce[4 + i] ^= aad[i];
    // The tag is checked before a byte is opened; the compare takes the
    // same time wherever the tags differ.
    unsigned char tag[SSL_REC_TAG];
    rc = chacha_tag(a->cp_key, nonce, aad, body, pn, tag);
    unsigned char diff = 0;
    for (int i = 0; i < SSL_REC_TAG; i++) diff |= (unsigned char)(tag[i] ^ body[pn + i]);
    if (rc == 0 && diff != 0) rc = -1;
    if (rc == 0) ssl_chacha20_xor(a->cp_key, nonce, 1, body, body, pn);
  }
  if (rc != 0) return -1;
  *plain = body;
  *n = pn;
  return 0;
}
