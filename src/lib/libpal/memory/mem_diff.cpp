/*
 * Compares pairs of buffers piece by piece and gathers the differences in a pool of records, one
 * per byte or, with MDIFF_BS_MODE, one per differing block. The compare calls share one context:
 * count, end, status and full carry over from call to call. after_record decides after each stored
 * record whether the limit is reached; from then on differences are counted but no longer
 * recorded.
 */
#include "libpal/memory/mem_diff.h"

#include <string.h>

#include "libpal/os/os_assert.h"

namespace {

// Accounts for one recorded difference against the limit.
int after_record(mem_diff_t *d) {
  // The record is already stored and counted here, so with limit 3 the third one sets full, and
  // with limit 0 or less the first one does. The cast keeps a negative limit from being compared
  // as a huge unsigned number.
  if ((int64_t)d->count < d->limit) {
    d->status = MDIFF_ST_DIFF;
    return 0;
  }
  d->full = 1;
  if (d->flag & MDIFF_STOP_AT_LIMIT) {
    d->status = MDIFF_ST_LIMIT;
    return MDIFF_ST_LIMIT;
  }
  // The difference just recorded must show in the status even when it
  // filled the record list.
  d->status = MDIFF_ST_DIFF;
  return 0;
}

}  // namespace

mem_diff_t *mem_diff_init(uint32_t flags, int limit) {
  mem_diff_t *d = static_cast<mem_diff_t *>(os_malloc0(sizeof(mem_diff_t)));
  if (d == NULL) return NULL;
  d->flag = flags;
  d->limit = limit;
  lbuf_param_t p = {};
  p.item_size = (flags & MDIFF_BS_MODE) ? sizeof(mem_diff_bs_rec_t) : sizeof(mem_diff_byte_rec_t);
  d->records = lbuf_init(&p);
  if (d->records == NULL) {
    os_free(d);
    return NULL;
  }
  return d;
}

void mem_diff_exit(mem_diff_t *d) {
  if (d == NULL) return;
  lbuf_exit(d->records);
  os_free(d);
}

int mem_diff_add_bs(mem_diff_t *d, uint64_t offset, uint32_t len) {
  PL_ASSERT_TXT(d->flag & MDIFF_BS_MODE, "ctx->flag & MDIFF_BS_MODE");
  d->count++;
  d->end = offset + len;
  if (d->full) return 0;
  mem_diff_bs_rec_t *r = static_cast<mem_diff_bs_rec_t *>(lbuf_slab_malloc(d->records));
  if (r == NULL) {
    d->status = MDIFF_ST_NOMEM;
    return -1;
  }
  r->offset = offset;
  return after_record(d);
}

int mem_diff_cmp_imp(mem_diff_t *d, uint64_t offset, const void *a, uint32_t alen, const void *b, uint32_t blen,
                     int quick) {
  // A length mismatch is settled before any byte is compared and leaves count and end as they
  // were.
  if (alen != blen) {
    d->status = MDIFF_ST_LEN;
    return MDIFF_ST_LEN;
  }
  if (d->flag & MDIFF_BS_MODE) {
    if (memcmp(a, b, alen) == 0) {
      d->end = offset + alen;
      return 0;
    }
    return mem_diff_add_bs(d, offset, alen);
  }
  // Equal blocks are settled by one memcmp; without quick they go through the byte loop, with the
  // same result.
  if (quick && memcmp(a, b, alen) == 0) {
    d->end = offset + alen;
    return 0;
  }
  const uint8_t *pa = static_cast<const uint8_t *>(a);
  const uint8_t *pb = static_cast<const uint8_t *>(b);
  for (uint32_t i = 0; i < alen; i++) {
    if (pa[i] == pb[i]) continue;
    d->count++;
    // Counting goes on past the limit: with limit 2 and differences at bytes 1, 4 and 9, count
    // ends at 3 with 2 records.
    if (d->full) continue;
    mem_diff_byte_rec_t *r = static_cast<mem_diff_byte_rec_t *>(lbuf_slab_malloc0(d->records));
    if (r == NULL) {
      d->status = MDIFF_ST_NOMEM;
      return -1;
    }
    r->offset = offset + i;
    r->a = pa[i];
    r->b = pb[i];
    // Stops at the byte that filled the list, so the rest of the block is not counted and end does
    // not move on. Block mode differs: mem_diff_add_bs sets end before it checks the limit.
    if (after_record(d) == MDIFF_ST_LIMIT) return MDIFF_ST_LIMIT;
  }
  d->end = offset + alen;
  return 0;
}

int mem_diff_cmp(mem_diff_t *d, uint64_t offset, const void *a, uint32_t alen, const void *b, uint32_t blen) {
  return mem_diff_cmp_imp(d, offset, a, alen, b, blen, 1);
}

int mem_diff_cmp_bytes(mem_diff_t *d, uint64_t offset, const void *a, uint32_t alen, const void *b, uint32_t blen) {
  return mem_diff_cmp_imp(d, offset, a, alen, b, blen, 0);
}

int mem_diff_set_status(mem_diff_t *d, int status) {
  d->status = status;
  return 0;
}

int mem_diff_get_status(const mem_diff_t *d) { return d->status; }
lbuf_t *mem_diff_get_records(const mem_diff_t *d) { return d->records; }
uint64_t mem_diff_get_record_count(const mem_diff_t *d) { return lbuf_count(d->records); }
uint64_t mem_diff_get_count(const mem_diff_t *d) { return d->count; }
uint64_t mem_diff_get_end(const mem_diff_t *d) { return d->end; }

// An empty range counts as matching, and buf is not touched then.
int mem_is_all(const void *buf, int c, uint32_t len) {
  if (len == 0) return 1;
  const uint8_t *p = static_cast<const uint8_t *>(buf);
  if (p[0] != (uint8_t)c) return 0;
  // Every byte equal to its successor and the first equal to c.
  return memcmp(p, p + 1, len - 1) == 0 ? 1 : 0;
}

// Only the low 8 bits of from and to matter. Returns the number of bytes that matched, even when
// both values are the same.
int mem_replace_byte(void *buf, uint32_t len, int from, int to) {
  uint8_t *p = static_cast<uint8_t *>(buf);
  int n = 0;
  for (uint32_t i = 0; i < len; i++) {
    if (p[i] == (uint8_t)from) {
      p[i] = (uint8_t)to;
      n++;
    }
  }
  return n;
}
