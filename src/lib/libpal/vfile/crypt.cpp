// Cipher hooks: an optional transform of a stream's bytes on their way to
// and from the driver. None are registered by default.
#include "libpal/os/os_assert.h"
#include "libpal/string/url.h"
#include "libpal/vfile/vfile_imp.h"

namespace {
// All streams share these hooks, which are replaced without a lock: a context made by one g_open
// goes to whichever g_close and g_crypt are registered later.
kmfile_crypt_open_proc_t g_open = nullptr;
kmfile_crypt_close_proc_t g_close = nullptr;
kmfile_crypt_proc_t g_crypt = nullptr;
}  // namespace

int kmfile_set_crypt_func(kmfile_crypt_open_proc_t _o, kmfile_crypt_close_proc_t _c, kmfile_crypt_proc_t _d) {
  PL_ASSERT_TXT(_o != nullptr, "_o!=NULL");
  PL_ASSERT_TXT(_c != nullptr, "_c!=NULL");
  PL_ASSERT_TXT(_d != nullptr, "_d!=NULL");
  g_open = _o;
  g_close = _c;
  g_crypt = _d;
  return 0;
}

int kmfile_crypt_open(VFILE *f, const char *alg, const char *key) {
  if (!g_open) return -1;
  void *ctx = g_open(alg, key);
  if (!ctx) return -1;
  f->crypt = ctx;
  return 0;
}

// With no hook registered or an empty key this returns 0 and leaves f->crypt as it was, so 0 alone
// does not mean a cipher is active.
int kmfile_crypt_open_url(VFILE *f, const char *url) {
  if (!g_open) return 0;
  char alg[256], key[4096];
  url_get_query(url, "alg", "", alg, sizeof alg);
  url_get_query(url, "key", "", key, sizeof key);
  if (!key[0]) return 0;
  return kmfile_crypt_open(f, alg, key);
}

int kmfile_crypt_close(VFILE *f) {
  if (!g_close || !f->crypt) return -1;
  g_close(f->crypt);
  // Cleared so that a second close returns -1 instead of handing the same context to g_close
  // again.
  f->crypt = nullptr;
  return 0;
}

int kmfile_crypt(VFILE *f, int encrypt, void *bytes, uint32_t len, int64_t offset) {
  if (!f->crypt) return -1;
  // A zero length skips the hook and still returns 0.
  if (len > 0 && g_crypt) g_crypt(f->crypt, encrypt, bytes, len, offset);
  return 0;
}
