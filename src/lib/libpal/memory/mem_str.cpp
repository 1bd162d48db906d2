/*
 * Finds the first place where a byte pattern occurs in a buffer, by three scans: one that skips
 * ahead using a shift table, one that tries every start and can honour a mask, and one that lets
 * memchr find candidates. The text and hex forms turn their pattern into bytes and hand it to one
 * of the first two.
 */
#include "libpal/memory/mem_str.h"

#include <string.h>

#include "libpal/env/pl_alloc.h"
#include "libpal/string/str_hex.h"

void *mem_search_quick(const void *buf, uint32_t len, const void *pat, uint32_t plen) {
  if (plen == 0 || len < plen) return NULL;
  const uint8_t *b = static_cast<const uint8_t *>(buf);
  const uint8_t *p = static_cast<const uint8_t *>(pat);
  uint32_t shift[256];
  for (uint32_t &s : shift) s = plen + 1;
  // Later positions overwrite earlier ones, so the last occurrence of a byte decides its shift.
  // For "abc" the shifts are a 3, b 2, c 1 and 4 for other bytes. In "xxabc" the window at 0
  // fails, the byte after it is 'b', and the shift of 2 lands on the match.
  for (uint32_t i = 0; i < plen; i++) shift[p[i]] = plen - i;
  const uint64_t last = (uint64_t)len - plen;  // last window start
  for (uint64_t pos = 0; pos <= last;) {
    if (memcmp(b + pos, p, plen) == 0) return const_cast<uint8_t *>(b + pos);
    if (pos == last) break;  // no byte after the window to shift by
    pos += shift[b[pos + plen]];
  }
  return NULL;
}

void *mem_search_str(const void *buf, uint32_t len, const char *s) {
  return mem_search_quick(buf, len, s, (uint32_t)strlen(s));
}

void *mem_search_mask(const void *buf, uint32_t len, const void *pat, uint32_t plen, const char *mask) {
  if (plen == 0 || len < plen) return NULL;
  // strnlen stops at plen, so the mask needs no NUL of its own.
  if (mask != NULL && strnlen(mask, plen) < plen) return NULL;
  const uint8_t *b = static_cast<const uint8_t *>(buf);
  const uint8_t *p = static_cast<const uint8_t *>(pat);
  const uint64_t last = (uint64_t)len - plen;
  for (uint64_t start = 0; start <= last; start++) {
    uint32_t i = 0;
    while (i < plen && (b[start + i] == p[i] || (mask != NULL && mask[i] == '?'))) i++;
    if (i == plen) return const_cast<uint8_t *>(b + start);
  }
  return NULL;
}

void *mem_search_naive(const void *buf, uint32_t len, const void *pat, uint32_t plen) {
  return mem_search_mask(buf, len, pat, plen, NULL);
}

void *mem_find_hex(const void *buf, uint32_t len, const char *hex) {
  if (hex == NULL) return NULL;
  void *found = NULL;
  if (strchr(hex, '?') != NULL) {
    unsigned char *bytes = NULL;
    char *mask = NULL;
    int count = 0;
    if (str_hex_mask_decode_dup(hex, &bytes, &count, &mask) > 0)
      found = mem_search_mask(buf, len, bytes, (uint32_t)count, mask);
    // The match points into buf, not into the decoded pattern, so the pattern can be freed before
    // returning.
    os_free(bytes);
    os_free(mask);
    return found;
  }
  int n = 0;
  unsigned char *bytes = str_hex_decode_dup(hex, &n);
  if (bytes == NULL) return NULL;
  if (n > 0) found = mem_search_quick(buf, len, bytes, (uint32_t)n);
  os_free(bytes);
  return found;
}

void *mem_mem(const void *buf, uint32_t len, const void *pat, uint32_t plen) {
  if (plen == 0) return const_cast<void *>(buf);
  if (len < plen) return NULL;
  const uint8_t *b = static_cast<const uint8_t *>(buf);
  const uint8_t *p = static_cast<const uint8_t *>(pat);
  // Limiting memchr to window starts keeps the memcmp inside buf: with len 5 and plen 3 only
  // offsets 0 to 2 are tried.
  const uint8_t *end = b + (len - plen) + 1;  // one past the last window start
  for (const uint8_t *at = b; at < end;) {
    at = static_cast<const uint8_t *>(memchr(at, p[0], (size_t)(end - at)));
    if (at == NULL) return NULL;
    if (memcmp(at + 1, p + 1, plen - 1) == 0) return const_cast<uint8_t *>(at);
    at++;
  }
  return NULL;
}
