// Order of the offered cipher suites: the AEAD that runs faster on this
// processor with the linked crypto library goes first.
#include <string.h>
#include <time.h>

#include <mutex>

#include "libpal/env/pl_alloc.h"
#include "libssl/ssl.h"
#include "libssl/ssl_rec.h"
#include "mbedtls/ssl_ciphersuites.h"
#include "mbedtls/version.h"

#if defined(MBEDTLS_GCM_C) && defined(MBEDTLS_CHACHAPOLY_C)
#define SSL_CAN_PROBE 1
#endif

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#include <cpuid.h>
#endif

namespace {

// Both lists hold the same suites, so two ends that order them differently
// still share every one: ephemeral elliptic-curve key exchange (a recorded
// session stays sealed when a key leaks later) with an AEAD cipher (no CBC
// padding oracles). Static-RSA and CBC suites are left out on purpose; the
// library skips an entry its build lacks. The lists outlive every
// configuration that points at them.
const int kChachaFirst[] = {
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256, MBEDTLS_TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,       MBEDTLS_TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,       MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,
    0};
// AES-128 before AES-256: four fewer rounds per block for the same AEAD.
const int kGcmFirst[] = {
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,       MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,       MBEDTLS_TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256, MBEDTLS_TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256,
    0};

// AES rounds and carry-less multiply in the processor, and a library built
// to use them. Without both, AES-GCM is table code and never the faster.
bool cpu_has_aes_clmul() {
#if defined(MBEDTLS_AESNI_C) && (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  return (c & (1u << 25)) != 0 && (c & (1u << 1)) != 0;
#else
  return false;
#endif
}

#ifdef SSL_CAN_PROBE

uint64_t thread_cpu_ns() {
  struct timespec ts;
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

// Seals one record-sized buffer a few times with each AEAD as the records
// are sealed (ssl_rec.h), in the processor time of this thread so other
// load does not skew it; the best of two passes each. Having the
// instructions is not enough: a library that runs GCM one block at a time
// through them (Mbed TLS 2.28 on x86-64) stays well behind the vectored
// ChaCha20 with Poly1305.
bool gcm_outruns_chacha() {
  const unsigned kLen = 16384, kRounds = 4;
  unsigned char *buf = (unsigned char *)os_malloc0(2 * kLen + 64);
  if (buf == NULL) return false;
  ssl_keys_t keys;
  memset(&keys, 0, sizeof(keys));
  keys.out.key[0] = 1;
  keys.out.iv[0] = 2;
  uint64_t best[2] = {UINT64_MAX, UINT64_MAX};
  bool ok = true;
  for (int pass = 0; ok && pass < 2; pass++) {
    for (int k = 0; ok && k < 2; k++) {
      keys.kind = k == 0 ? SSL_AEAD_GCM : SSL_AEAD_CHACHA;
      keys.key_bits = 128;
      keys.iv_len = k == 0 ? 4 : 12;
      ssl_aead_t a;
      ok = ssl_aead_init(&a, &keys, 1) == 0;
      const uint64_t t0 = thread_cpu_ns();
      for (unsigned i = 0; ok && i < kRounds; i++) ok = ssl_rec_seal(&a, &keys, i, 23, buf, kLen, buf + kLen) > 0;
      const uint64_t t = thread_cpu_ns() - t0;
      ssl_aead_free(&a);
      if (t < best[k]) best[k] = t;
    }
  }
  os_free(buf);
  return ok && best[0] < best[1];
}

#endif

}  // namespace

const int *ssl_suite_order(int fast_gcm) { return fast_gcm ? kGcmFirst : kChachaFirst; }

int ssl_cpu_fast_gcm(void) {
  static std::once_flag once;
  static bool fast = false;
  std::call_once(once, [] {
#ifdef SSL_CAN_PROBE
    fast = cpu_has_aes_clmul() && gcm_outruns_chacha();
#else
    fast = cpu_has_aes_clmul();
#endif
  });
  return fast ? 1 : 0;
}
