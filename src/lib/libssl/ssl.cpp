// TLS layer: configurations, handshakes, the TLS read and write loops and the
// PKCS#1 v1.5 helpers.
#include "libssl/ssl.h"
#include "libssl/ssl_rec.h"
#include "libssl/ssl_rx.h"
#include "libssl/ssl_tx.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <mutex>

#include "liblog/log2.h"
#include "libpal/basic/verr.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/basic/pl_random.h"
#include "mbedtls/error.h"
#include "mbedtls/platform.h"
#include "mbedtls/ssl_ciphersuites.h"
#include "mbedtls/version.h"

#if MBEDTLS_VERSION_NUMBER >= 0x03000000 && defined(MBEDTLS_PSA_CRYPTO_C)
#include "psa/crypto.h"
#endif

#define SSL_LOG(level_word, fmt, ...) \
  log2_printf(NULL, (level_word), "sslcli", __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)

ssl_cli_conf_t *g_ssl_cli_conf = NULL;

namespace {

// The "aes_256_ecb" request: AES-256 alone, still forward-secret and AEAD.
const int kForcedSuites[] = {SSL_FORCED_SUITE, MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384, 0};

const char kCliPers[] = "ssl_client";
const char kSrvPers[] = "kmsd_srv";

#if defined(MBEDTLS_PLATFORM_MEMORY) && !defined(MBEDTLS_PLATFORM_CALLOC_MACRO) && \
    !defined(MBEDTLS_PLATFORM_STD_CALLOC)
void *ssl_calloc(size_t n, size_t size) {
  if (n > UINT32_MAX || size > UINT32_MAX) return NULL;
  return os_calloc((unsigned)n, (unsigned)size);
}
void ssl_free(void *p) { os_free(p); }
#define SSL_HAVE_ALLOC_HOOK 1
#endif

// Routes the library's allocations to the platform allocator where the
// library was built to allow it; a build without the hook keeps its own.
// Runs before the first allocation of any configuration.
void ssl_alloc_init(void) {
  static std::once_flag once;
  std::call_once(once, [] {
#ifdef SSL_HAVE_ALLOC_HOOK
    mbedtls_platform_set_calloc_free(ssl_calloc, ssl_free);
#endif
#if MBEDTLS_VERSION_NUMBER >= 0x03000000 && defined(MBEDTLS_PSA_CRYPTO_C)
    psa_crypto_init();
#endif
  });
}

// Pins the protocol to TLS 1.2 whatever the library's defaults allow; both
// ends call it. The suites are set apart: a client sets them per connect,
// so a run that never connects over TLS never times the ciphers.
void ssl_conf_protocol(mbedtls_ssl_config *conf) {
#if MBEDTLS_VERSION_NUMBER >= 0x03020000
  mbedtls_ssl_conf_min_tls_version(conf, MBEDTLS_SSL_VERSION_TLS1_2);
  mbedtls_ssl_conf_max_tls_version(conf, MBEDTLS_SSL_VERSION_TLS1_2);
#else
  mbedtls_ssl_conf_min_version(conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
  mbedtls_ssl_conf_max_version(conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
#endif
}

// The library asks for a record's header, then for its body: each is
// served from the bytes read ahead, and only an empty buffer costs a
// receive, which takes what the transport holds. A short answer is fine:
// the library asks again for the rest. With a decrypt-ahead reader the
// reader fills the buffer itself, between library calls.
int ssl_bio_recv_cb(void *ctx, unsigned char *buf, size_t len) {
  ssl_tls_t *tls = (ssl_tls_t *)ctx;
  if (tls->in_pos >= tls->in_end) {
    if (tls->rx != NULL) return MBEDTLS_ERR_SSL_WANT_READ;
    tls->in_pos = tls->in_end = 0;
    const int r = tls->tr.recv(tls->tr.io, tls->in, (int)sizeof(tls->in));
    if (r < 0 || r > (int)sizeof(tls->in)) return -1;
    if (r == 0) return 0;
    tls->in_end = r;
  }
  const size_t have = (size_t)(tls->in_end - tls->in_pos);
  const size_t n = len < have ? len : have;
  memcpy(buf, tls->in + tls->in_pos, n);
  tls->in_pos += (int32_t)n;
  return (int)n;
}

int ssl_bio_send_cb(void *ctx, const unsigned char *buf, size_t len) {
  ssl_tls_t *tls = (ssl_tls_t *)ctx;
  // Only the user's thread writes to the transport; a record that makes the
  // reader answer (an alert) ends the stream instead.
  if (tls->rx != NULL && ssl_rx_on_reader(tls->rx)) return -1;
  // With a writer the caller is whoever seals: the records go to its buffer
  // and onto the socket once the library lock is given back.
  if (tls->tx != NULL) return ssl_tx_put_sealed(tls->tx, buf, len);
  int n = len > INT32_MAX ? INT32_MAX : (int)len;
  int r = tls->tr.send(tls->tr.io, buf, n);
  if (r > n) return -1;
  return r < 0 ? -1 : r;
}

ssl_tls_t *ssl_tls_alloc(const ssl_transport_t *tr) {
  ssl_tls_t *tls = (ssl_tls_t *)os_malloc0(sizeof(ssl_tls_t));
  if (tls == NULL) return NULL;
  mbedtls_ssl_init(&tls->ssl);
  tls->tr = *tr;
  return tls;
}

void ssl_tls_free(ssl_tls_t *tls) {
  ssl_tx_stop(tls, 0);
  ssl_rx_stop(tls);
  ssl_rec_forget(tls);
  mbedtls_ssl_free(&tls->ssl);
  os_free(tls);
}

bool ssl_transport_ok(const ssl_transport_t *tr) {
  return tr != NULL && tr->recv != NULL && tr->send != NULL;
}

}  // namespace

int libssl_init(void) {
  if (g_ssl_cli_conf == NULL) {
    g_ssl_cli_conf = ssl_cli_conf_new();
    if (g_ssl_cli_conf == NULL) SSL_LOG(LOG2_ERR, "ssl_cli_conf_new failed\n");
  }
  return 0;
}

int libssl_exit(void) {
  if (g_ssl_cli_conf != NULL) {
    ssl_cli_conf_free(g_ssl_cli_conf);
    g_ssl_cli_conf = NULL;
  }
  return 0;
}

ssl_cli_conf_t *ssl_cli_conf_new(void) {
  SSL_LOG(LOG2_VERB, "==>");
  ssl_alloc_init();
  ssl_cli_conf_t *c = (ssl_cli_conf_t *)os_malloc0(sizeof(ssl_cli_conf_t));
  if (c == NULL) return NULL;
  mbedtls_ssl_config_init(&c->conf);
  mbedtls_ctr_drbg_init(&c->ctr_drbg);
  mbedtls_entropy_init(&c->entropy);
  if (mbedtls_ctr_drbg_seed(&c->ctr_drbg, mbedtls_entropy_func, &c->entropy,
                            (const unsigned char *)kCliPers, strlen(kCliPers)) != 0) {
    SSL_LOG(LOG2_ERR, "mbedtls_ctr_drbg_seed failed");
    ssl_cli_conf_free(c);
    return NULL;
  }
  if (mbedtls_ssl_config_defaults(&c->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                  MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
    SSL_LOG(LOG2_ERR, "mbedtls_ssl_config_defaults failed");
    ssl_cli_conf_free(c);
    return NULL;
  }
  ssl_conf_protocol(&c->conf);
  mbedtls_ssl_conf_rng(&c->conf, mbedtls_ctr_drbg_random, &c->ctr_drbg);
  // The handshake takes any certificate; the check of the daemon's
  // certificate runs after it, per connection (ssl_trust.h), so this one
  // configuration serves every connection whatever its trust settings.
  mbedtls_ssl_conf_authmode(&c->conf, MBEDTLS_SSL_VERIFY_NONE);
  ssl_rec_conf(&c->conf);
  return c;
}

int ssl_cli_conf_free(ssl_cli_conf_t *conf) {
  if (conf == NULL) return 0;
  mbedtls_ssl_config_free(&conf->conf);
  mbedtls_ctr_drbg_free(&conf->ctr_drbg);
  mbedtls_entropy_free(&conf->entropy);
  os_free(conf);
  return 0;
}

ssl_tls_t *ssl_cli_connect_io(ssl_cli_conf_t *conf, const ssl_transport_t *tr, const char *cipher,
                              int *code_out) {
  return ssl_cli_connect_io2(conf, tr, cipher, code_out, NULL, 0);
}

ssl_tls_t *ssl_cli_connect_io2(ssl_cli_conf_t *conf, const ssl_transport_t *tr, const char *cipher,
                               int *code_out, char *why, unsigned why_size) {
  auto explain = [why, why_size](const char *text) {
    if (why != NULL && why_size > 0) snprintf(why, why_size, "%s", text);
  };
  explain("");
  if (conf == NULL) {
    libssl_init();
    conf = g_ssl_cli_conf;
    if (conf == NULL) {
      explain("no TLS client configuration");
      return NULL;
    }
  }
  if (!ssl_transport_ok(tr)) {
    explain("no transport");
    return NULL;
  }
  if (cipher != NULL && strcmp(cipher, "aes_256_ecb") == 0) {
    SSL_LOG(LOG2_DBG, "force_ciphersuite=%d", SSL_FORCED_SUITE);
    mbedtls_ssl_conf_ciphersuites(&conf->conf, kForcedSuites);
  } else {
    mbedtls_ssl_conf_ciphersuites(&conf->conf,
                                  conf->suites != NULL ? conf->suites : ssl_suite_order(ssl_cpu_fast_gcm()));
  }
  ssl_tls_t *tls = ssl_tls_alloc(tr);
  if (tls == NULL) {
    explain(verr2str(VERR_NO_MEMORY));
    return NULL;
  }
  if (mbedtls_ssl_setup(&tls->ssl, &conf->conf) != 0) {
    SSL_LOG(LOG2_ERR, "mbedtls_ssl_setup failed");
    explain("mbedtls_ssl_setup failed");
    ssl_tls_free(tls);
    return NULL;
  }
  mbedtls_ssl_set_bio(&tls->ssl, tls, ssl_bio_send_cb, ssl_bio_recv_cb, NULL);
  ssl_rec_begin();
  int rc = mbedtls_ssl_handshake(&tls->ssl);
  if (rc == 0) {
    ssl_rec_take(tls);
    return tls;
  }
  ssl_rec_begin();
  if (code_out != NULL)
    *code_out = rc == MBEDTLS_ERR_SSL_CONN_EOF        ? SSL_CODE_PEER_CLOSED
                : rc == MBEDTLS_ERR_SSL_INVALID_RECORD ? VERR_PROTOCOL
                                                       : VERR_GENERAL;
  char text[512];
  ssl_strerror(rc, text, sizeof(text));
  SSL_LOG(LOG2_DBG, "mbedtls_ssl_handshake eno=%d err=[%s]", rc, text);
  // -1 is what the transport callbacks return, not a library code. A first
  // answer that is no TLS record at all is a plain port or another program:
  // the caller's message says so rather than the library's record detail.
  explain(rc == -1 ? "" : rc == MBEDTLS_ERR_SSL_INVALID_RECORD ? SSL_PEER_NOT_TLS : text);
  ssl_tls_free(tls);
  return NULL;
}

namespace {

// One loop for both directions: the library call is retried at once after a
// zero or partial transfer until len bytes went through or the read time-out
// has passed; the transport callbacks do the waiting.
template <typename Step>
int ssl_tls_loop(ssl_tls_t *tls, int len, const char *what, Step step) {
  if (len <= 0) return 0;
  uint64_t start = os_monotonic_ms();
  int done = 0;
  for (;;) {
    int r = step(done);
    if (r < 0) {
      SSL_LOG(LOG2_VERB, what, r);
      return -1;
    }
    done += r;
    if (done >= len) return done;
    uint64_t now = os_monotonic_ms();
    if (tls->tr.read_timeout_ms <= 0 || now - start >= (uint64_t)tls->tr.read_timeout_ms) return done;
  }
}

// The monotonic time a read or a write of a reader's or writer's context
// gives up at.
uint64_t read_limit(const ssl_tls_t *tls) {
  return os_monotonic_ms() + (uint64_t)(tls->tr.read_timeout_ms > 0 ? tls->tr.read_timeout_ms : 0);
}

}  // namespace

int ssl_tls_read(ssl_tls_t *tls, void *buf, int len) {
  if (tls == NULL || (buf == NULL && len > 0)) return -1;
  if (tls->rx != NULL) {
    if (len <= 0) return 0;
    int code = 0;
    return ssl_rx_read(tls->rx, buf, len, read_limit(tls), NULL, NULL, &code, NULL, 0);
  }
  unsigned char *p = (unsigned char *)buf;
  return ssl_tls_loop(tls, len, "mbedtls_ssl_read = %d\n", [&](int done) {
    return mbedtls_ssl_read(&tls->ssl, p + done, (size_t)(len - done));
  });
}

int ssl_tls_write(ssl_tls_t *tls, const void *buf, int len) {
  if (tls == NULL || (buf == NULL && len > 0)) return -1;
  if (tls->tx != NULL) {
    int code = 0;
    return ssl_tx_write(tls->tx, buf, len, read_limit(tls), NULL, NULL, &code, NULL, 0);
  }
  const unsigned char *p = (const unsigned char *)buf;
  return ssl_tls_loop(tls, len, "mbedtls_ssl_write = %d\n", [&](int done) {
    if (tls->rx == NULL) return mbedtls_ssl_write(&tls->ssl, p + done, (size_t)(len - done));
    std::lock_guard<std::mutex> g(ssl_rx_lock(tls->rx));
    return mbedtls_ssl_write(&tls->ssl, p + done, (size_t)(len - done));
  });
}

int ssl_tls_pending(const ssl_tls_t *tls) {
  if (tls == NULL) return 0;
  if (tls->rx != NULL) return ssl_rx_ready(tls->rx);
  return tls->in_pos < tls->in_end || mbedtls_ssl_get_bytes_avail(&tls->ssl) > 0 ? 1 : 0;
}

const char *ssl_tls_version(const ssl_tls_t *tls) { return mbedtls_ssl_get_version(&tls->ssl); }

const char *ssl_tls_cipher(const ssl_tls_t *tls) { return mbedtls_ssl_get_ciphersuite(&tls->ssl); }

int ssl_tls_rx_start(ssl_tls_t *tls, int fd) { return ssl_rx_start(tls, fd, SSL_RX_MAX); }

int ssl_tls_tx_start(ssl_tls_t *tls, int fd) { return ssl_tx_start(tls, fd, SSL_TX_MAX); }

int ssl_tls_wait_fd(const ssl_tls_t *tls) { return tls != NULL && tls->rx != NULL ? ssl_rx_fd(tls->rx) : -1; }

uint32_t ssl_tls_held(const ssl_tls_t *tls) {
  if (tls == NULL) return 0;
  return (tls->rx != NULL ? ssl_rx_held(tls->rx) : 0) + (tls->tx != NULL ? ssl_tx_held(tls->tx) : 0);
}

uint32_t ssl_tls_trim(ssl_tls_t *tls) {
  if (tls == NULL) return 0;
  return (tls->rx != NULL ? ssl_rx_trim(tls->rx) : 0) + (tls->tx != NULL ? ssl_tx_trim(tls->tx) : 0);
}

int ssl_close(ssl_tls_t *tls) {
  if (tls == NULL) return 0;
  // The queued bytes go out first; then the reader stops: the close alert
  // is the last library call.
  // A context without a time-out still gives its peer a bounded while.
  const int cut = ssl_tx_stop(tls, tls->tr.read_timeout_ms > 0 ? tls->tr.read_timeout_ms : 15000);
  ssl_rx_stop(tls);
  // A stream cut inside a message (or a record) takes no alert behind it:
  // it would not be read as one, and a peer that stalled would hold the
  // close for another time-out.
  if (!cut) mbedtls_ssl_close_notify(&tls->ssl);
  ssl_tls_free(tls);
  return 0;
}

ssl_srv_conf_t *ssl_srv_conf_new(const char *cert_file, const char *key_file) {
  SSL_LOG(LOG2_VERB, "==>");
  if (cert_file == NULL || key_file == NULL) return NULL;
  ssl_alloc_init();
  ssl_srv_conf_t *c = (ssl_srv_conf_t *)os_malloc0(sizeof(ssl_srv_conf_t));
  if (c == NULL) return NULL;
  mbedtls_ssl_config_init(&c->conf);
  mbedtls_ctr_drbg_init(&c->ctr_drbg);
  mbedtls_entropy_init(&c->entropy);
  mbedtls_x509_crt_init(&c->cert);
  mbedtls_pk_init(&c->key);
  int rc;
  if (mbedtls_ctr_drbg_seed(&c->ctr_drbg, mbedtls_entropy_func, &c->entropy,
                            (const unsigned char *)kSrvPers, strlen(kSrvPers)) != 0) {
    SSL_LOG(LOG2_ERR, "mbedtls_ctr_drbg_seed failed");
  } else if (mbedtls_ssl_config_defaults(&c->conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                         MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
    SSL_LOG(LOG2_ERR, "mbedtls_ssl_config_defaults failed");
  } else if (mbedtls_x509_crt_parse_file(&c->cert, cert_file) != 0) {
    SSL_LOG(LOG2_ERR, "mbedtls_x509_crt_parse_file %s failed", cert_file);
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
  } else if (mbedtls_pk_parse_keyfile(&c->key, key_file, NULL, mbedtls_ctr_drbg_random, &c->ctr_drbg) != 0) {
#else
  } else if (mbedtls_pk_parse_keyfile(&c->key, key_file, NULL) != 0) {
#endif
    SSL_LOG(LOG2_ERR, "mbedtls_pk_parse_keyfile %s failed", key_file);
  } else {
    // The first certificate of the file goes with the key; the rest chain it.
    if (c->cert.next != NULL) mbedtls_ssl_conf_ca_chain(&c->conf, c->cert.next, NULL);
    if ((rc = mbedtls_ssl_conf_own_cert(&c->conf, &c->cert, &c->key)) != 0) {
      char text[512];
      ssl_strerror(rc, text, sizeof(text));
      SSL_LOG(LOG2_ERR, "mbedtls_ssl_conf_own_cert returned %d: %s", rc, text);
    } else {
      ssl_conf_protocol(&c->conf);
      mbedtls_ssl_conf_ciphersuites(&c->conf, ssl_suite_order(ssl_cpu_fast_gcm()));
      mbedtls_ssl_conf_rng(&c->conf, mbedtls_ctr_drbg_random, &c->ctr_drbg);
      mbedtls_ssl_conf_authmode(&c->conf, MBEDTLS_SSL_VERIFY_NONE);
      ssl_rec_conf(&c->conf);
      return c;
    }
  }
  ssl_srv_conf_free(c);
  return NULL;
}

int ssl_srv_conf_free(ssl_srv_conf_t *conf) {
  if (conf == NULL) return 0;
  mbedtls_ssl_config_free(&conf->conf);
  mbedtls_x509_crt_free(&conf->cert);
  mbedtls_pk_free(&conf->key);
  mbedtls_ctr_drbg_free(&conf->ctr_drbg);
  mbedtls_entropy_free(&conf->entropy);
  os_free(conf);
  return 0;
}

ssl_tls_t *ssl_srv_new_io(ssl_srv_conf_t *conf, const ssl_transport_t *tr) {
  return ssl_srv_new_io2(conf, tr, NULL, 0);
}

ssl_tls_t *ssl_srv_new_io2(ssl_srv_conf_t *conf, const ssl_transport_t *tr, char *why, unsigned why_size) {
  if (why != NULL && why_size > 0) why[0] = '\0';
  if (conf == NULL || !ssl_transport_ok(tr)) return NULL;
  ssl_tls_t *tls = ssl_tls_alloc(tr);
  if (tls == NULL) return NULL;
  int rc = mbedtls_ssl_setup(&tls->ssl, &conf->conf);
  if (rc != 0) {
    char text[512];
    ssl_strerror(rc, text, sizeof(text));
    SSL_LOG(LOG2_ERR, "mbedtls_ssl_setup returned %d: %s", rc, text);
    ssl_tls_free(tls);
    return NULL;
  }
  mbedtls_ssl_session_reset(&tls->ssl);
  mbedtls_ssl_set_bio(&tls->ssl, tls, ssl_bio_send_cb, ssl_bio_recv_cb, NULL);
  ssl_rec_begin();
  do {
    rc = mbedtls_ssl_handshake(&tls->ssl);
  } while (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE);
  if (rc == 0) ssl_rec_take(tls);
  ssl_rec_begin();
  if (rc == 0) {
    SSL_LOG(LOG2_VERB, "Proto=[%s] Cipher=[%s]", ssl_tls_version(tls), ssl_tls_cipher(tls));
    return tls;
  }
  char text[512];
  ssl_strerror(rc, text, sizeof(text));
  // A peer that closed or reset the connection (the transport failed: -1)
  // is the caller's to tell, with the connection's reason; the library has
  // nothing to add.
  const bool peer_gone = rc == MBEDTLS_ERR_SSL_CONN_EOF || rc == -1;
  // A caller that takes the reason logs it in its own line.
  const bool told = !peer_gone && why != NULL && why_size > 0;
  SSL_LOG(peer_gone || told ? LOG2_DBG : LOG2_ERR, "mbedtls_ssl_handshake eno=%d err=[%s]", rc, text);
  if (told) snprintf(why, why_size, "%s", text);
  ssl_tls_free(tls);
  return NULL;
}

void my_debug(void *ctx, int level, const char *file, int line, const char *text) {
  (void)ctx;
  (void)level;
  SSL_LOG(LOG2_DBG, "%s:%04d: %s", file, line, text);
}

void mbedtls_ssl_ciphersuite_dump(void) {
  for (const int *id = mbedtls_ssl_list_ciphersuites(); *id != 0; id++) {
    const char *name = mbedtls_ssl_get_ciphersuite_name(*id);
    log2_printf(NULL, LOG2_DBG, "tag", __FILE__, __LINE__, __func__, "[%s]", name);
  }
}

int ssl_default_rng(void *ctx, unsigned char *out, size_t len) {
  (void)ctx;
  while (len > 0) {
    uint32_t v = pl_rand32();
    size_t n = len < sizeof(v) ? len : sizeof(v);
    memcpy(out, &v, n);
    out += n;
    len -= n;
  }
  return 0;
}

namespace {

enum class RsaOp { kPublic, kPrivate };

int rsa_apply(mbedtls_rsa_context *rsa, RsaOp op, const unsigned char *in, unsigned char *out) {
  int rc = op == RsaOp::kPublic ? mbedtls_rsa_public(rsa, in, out)
                                : mbedtls_rsa_private(rsa, ssl_default_rng, NULL, in, out);
  return rc == 0 ? 0 : -1;
}

// Block type 2 pads with random non-zero bytes, type 1 with 0xff.
int pkcs1_encrypt(mbedtls_rsa_context *rsa, RsaOp op, unsigned char type, unsigned char *out,
                  unsigned *out_len, const unsigned char *in, unsigned in_len) {
  if (rsa == NULL || out == NULL || out_len == NULL || (in == NULL && in_len > 0)) return -1;
  size_t k = mbedtls_rsa_get_len(rsa);
  if (k < 11 || in_len > k - 11 || *out_len < k) return -1;
  unsigned char *block = (unsigned char *)os_malloc((unsigned)k);
  if (block == NULL) return -1;
  size_t pad = k - in_len - 3;
  block[0] = 0x00;
  block[1] = type;
  if (type == 0x02) {
    ssl_default_rng(NULL, block + 2, pad);
    for (size_t i = 0; i < pad; i++) {
      while (block[2 + i] == 0) ssl_default_rng(NULL, block + 2 + i, 1);
    }
  } else {
    memset(block + 2, 0xff, pad);
  }
  block[2 + pad] = 0x00;
  if (in_len > 0) memcpy(block + 3 + pad, in, in_len);
  int rc = rsa_apply(rsa, op, block, out);
  memset(block, 0, k);
  os_free(block);
  if (rc != 0) return -1;
  *out_len = (unsigned)k;
  return 0;
}

// A shorter input is the same number without its leading zero bytes: it is
// right-aligned into k bytes so the key operation never reads past in.
int pkcs1_decrypt(mbedtls_rsa_context *rsa, RsaOp op, unsigned char type, unsigned char *out,
                  unsigned *out_len, const unsigned char *in, unsigned in_len) {
  if (rsa == NULL || out == NULL || out_len == NULL || in == NULL) return -1;
  size_t k = mbedtls_rsa_get_len(rsa);
  if (k < 11 || in_len > k || *out_len < k) return -1;
  unsigned char *buf = (unsigned char *)os_malloc0((unsigned)(2 * k));
  if (buf == NULL) return -1;
  unsigned char *src = buf, *block = buf + k;
  memcpy(src + (k - in_len), in, in_len);
  int ret = -1;
  if (rsa_apply(rsa, op, src, block) == 0 && block[0] == 0x00 && block[1] == type) {
    size_t i = 2;
    if (type == 0x01) {
      while (i < k && block[i] == 0xff) i++;
    } else {
      while (i < k && block[i] != 0x00) i++;
    }
    // At least 8 padding bytes, then the 0x00 separator.
    if (i < k && block[i] == 0x00 && i - 2 >= 8) {
      size_t n = k - i - 1;
      if (n > 0) memcpy(out, block + i + 1, n);
      *out_len = (unsigned)n;
      ret = 0;
    }
  }
  memset(buf, 0, 2 * k);
  os_free(buf);
  return ret;
}

}  // namespace

int rsa_pkcs1v15_public_encrypt(mbedtls_rsa_context *rsa, unsigned char *out, unsigned *out_len,
                                const unsigned char *in, unsigned in_len) {
  return pkcs1_encrypt(rsa, RsaOp::kPublic, 0x02, out, out_len, in, in_len);
}

int rsa_pkcs1v15_private_encrypt(mbedtls_rsa_context *rsa, unsigned char *out, unsigned *out_len,
                                 const unsigned char *in, unsigned in_len) {
  return pkcs1_encrypt(rsa, RsaOp::kPrivate, 0x01, out, out_len, in, in_len);
}

int rsa_pkcs1v15_public_decrypt(mbedtls_rsa_context *rsa, unsigned char *out, unsigned *out_len,
                                const unsigned char *in, unsigned in_len) {
  return pkcs1_decrypt(rsa, RsaOp::kPublic, 0x01, out, out_len, in, in_len);
}

int rsa_pkcs1v15_private_decrypt(mbedtls_rsa_context *rsa, unsigned char *out, unsigned *out_len,
                                 const unsigned char *in, unsigned in_len) {
  return pkcs1_decrypt(rsa, RsaOp::kPrivate, 0x02, out, out_len, in, in_len);
}

void ssl_strerror(int code, char *buf, size_t room) {
#ifdef MBEDTLS_ERROR_C
  mbedtls_strerror(code, buf, room);
#else
  snprintf(buf, room, "-0x%04x", (unsigned)-code);
#endif
}
