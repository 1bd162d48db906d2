/*
 * Keeps per-block digests and their column sums, and turns both into text and the sums back from
 * text. mem_add_buf fills a slot and adds to the sums in one locked step; the text and checksum
 * calls read the same fields without the lock, so they belong after the last digest has been
 * added. now_r_count tells mem_add_get_record how many slots to print, while adds counts on
 * through every reset and rewind.
 */
#include "libpal/memory/mem_add.h"

#include <string.h>

#include "libpal/basic/pl_hash.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/str_hex.h"
#include "libpal/string/str_number.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_vector.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A field str_ato32x reads without loss: hex digits with optional blanks
// around them, at least one digit, at most 8 after leading zeros, and short
// enough for the parser's scratch copy.
bool sum_field_ok(const char *s) {
  if (strlen(s) >= 4096) return false;
  while (is_blank(*s)) s++;
  while (*s == '0' && s[1] == '0') s++;
  const char *digits = s;
  while (str_hex_digit_value((unsigned char)*s) != 255) s++;
  size_t n = (size_t)(s - digits);
  while (is_blank(*s)) s++;
  if (*s != '\0' || n == 0) return false;
  // The loop above leaves one zero in front of the number, so that a plain "0" still has a digit.
  // That zero does not count here: "0001f" is cut to "01f" and counts as 2 digits.
  if (n > 1 && *digits == '0') n--;
  return n <= 8;
}

// Removes the separator left after the last field.
void drop_last(char *out) {
  size_t n = strlen(out);
  if (n > 0) out[n - 1] = '\0';
}

}  // namespace

mem_add_t *mem_add_malloc(int len, int r_count, const char *sum_text) {
  PL_CHK_ASSERT(len > 0 && r_count >= 0, NULL);
  // Every size below is a 32-bit allocation; refuse tables whose sizes wrap.
  const uint64_t records_size = (uint64_t)r_count * (uint64_t)len;
  // The sums are the widest per-byte table, so this test also covers text_size: 2 * len + 1 is at
  // most 4 * len for any len from 1 up.
  if ((uint64_t)len * 4 > UINT32_MAX || records_size > UINT32_MAX) {
    PAL_LOG(LOG2_ERR, "len=%d r_count=%d too large\n", len, r_count);
    return NULL;
  }
  mem_add_t *a = static_cast<mem_add_t *>(os_malloc0(sizeof(mem_add_t)));
  if (a == NULL) return NULL;
  a->len = len;
  a->r_count = r_count;
  a->sums_size = 4u * (uint32_t)len;
  a->text_size = 2u * (uint32_t)len + 1u;
  a->sums = static_cast<uint32_t *>(os_malloc0(a->sums_size));
  bool ok = a->sums != NULL;
  // With r_count 0 records and text stay NULL; mem_add_buf then has no valid slot, and
  // mem_add_get_record prints nothing.
  if (ok && r_count > 0) {
    a->records = static_cast<uint8_t *>(os_malloc0((uint32_t)records_size));
    a->text = static_cast<char *>(os_malloc0(a->text_size));
    ok = a->records != NULL && a->text != NULL;
  }
  if (ok) {
    a->lock = mutex_malloc();
    ok = a->lock != NULL;
  }
  if (!ok) {
    mem_add_free(a);
    return NULL;
  }
  if (sum_text != NULL && sum_text[0] != '\0' && mem_add_set_sum(a, sum_text) != 0)
    PAL_LOG(LOG2_ERR, "set_sum [%s] failed\n", sum_text);
  return a;
}

void mem_add_free(mem_add_t *a) {
  if (a == NULL) return;
  mutex_free(a->lock);
  os_free(a->records);
  os_free(a->text);
  os_free(a->sums);
  os_free(a);
}

void mem_add_reset(mem_add_t *a) {
  memset(a->sums, 0, a->sums_size);
  a->now_r_count = 0;
}

// Keeps the sums, so a further pass adds to them, while the record text starts again at slot 0.
void mem_add_rewind(mem_add_t *a) { a->now_r_count = 0; }

void mem_add_buf(mem_add_t *a, const uint8_t *digest, int r_idx) {
  PL_ASSERT_TXT(digest != NULL, "buf != NULL");
  PL_ASSERT_TXT(r_idx >= 0 && r_idx < a->r_count, "r_idx >= 0 && r_idx < ctx->r_count");
  mutex_lock(a->lock);
  memcpy(a->records + (size_t)r_idx * (size_t)a->len, digest, (size_t)a->len);
  // Addition makes the result independent of the order of blocks: digests {1, 255} and {2, 1} give
  // sums {3, 256} either way. A sum wraps modulo 2^32.
  for (int i = 0; i < a->len; i++) a->sums[i] += digest[i];
  a->now_r_count++;
  a->adds++;
  mutex_unlock(a->lock);
}

int mem_add_get_sum(mem_add_t *a, uint8_t *out, uint32_t outlen) {
  if (outlen < (uint32_t)a->len) return -1;
  for (int i = 0; i < a->len; i++) out[i] = hash_crc8(&a->sums[i], 4, 0);
  return 0;
}

uint64_t mem_add_get_count(mem_add_t *a) { return a->adds; }

int mem_add_get_sum_text(mem_add_t *a, char *out, uint32_t size) {
  if (size == 0) return -1;
  out[0] = '\0';
  for (int i = 0; i < a->len; i++) {
    // A list cut short would later restore as wrong sums or not at all.
    if (strcat_printf(out, size, "%x,", a->sums[i]) < 0) {
      out[0] = '\0';
      return -1;
    }
  }
  drop_last(out);
  return 0;
}

int mem_add_get_record(mem_add_t *a, char *out, uint32_t size) {
  PL_ASSERT_TXT(a->now_r_count <= a->r_count, "ctx->now_r_count <= ctx->r_count");
  if (size == 0) return -1;
  out[0] = '\0';
  // Prints slots 0 to now_r_count - 1, whichever slots were really filled, so the digests added
  // since the last rewind must occupy the first slots. Each one passes through the shared scratch
  // a->text, which is why two threads cannot run this on one table.
  for (int i = 0; i < a->now_r_count; i++) {
    str_bin_encode_hex(a->records + (size_t)i * (size_t)a->len, a->len, a->text, a->text_size);
    if (strcat_printf(out, size, "%s|", a->text) < 0) {
      out[0] = '\0';
      return -1;
    }
  }
  drop_last(out);
  return 0;
}

int mem_add_set_sum(mem_add_t *a, const char *text) {
  a->now_r_count = 0;
  if (text == NULL) return -1;
  str_vector_t v;
  str_vector_init(&v, 0);
  int r = -1;
  if (str_split(text, ",", &v) == 0 && v.count == (uint32_t)a->len) {
    bool all_ok = true;
    for (uint32_t i = 0; i < v.count && all_ok; i++) all_ok = sum_field_ok(v.items[i]);
    // Checked first, so a refused text leaves every sum as it was.
    if (all_ok) {
      for (uint32_t i = 0; i < v.count; i++) a->sums[i] = str_ato32x(v.items[i]);
      r = 0;
    }
  }
  str_vector_exit(&v);
  return r;
}
