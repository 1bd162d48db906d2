/*
 * Moves a list of extents (offset and length) between memory and the chain's I/O callbacks, one
 * extent at a time or packed into request buffers. Callers set up the chain, start a list, add
 * extents and close it with a zero-length add. A read then fills item buffers and sets rlen, and a
 * write sends those rlen bytes to a base of its own. Batches are matched to list items by
 * position, and the cpread_buf and cpwrite_buf executors are the answering end of that format. A
 * dual chain holds the same extents twice, so two reads can be compared.
 */
#include "libpal/rt/utils/file_chain.h"

#include <limits.h>
#include <string.h>

#include "libpal/basic/verr.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/pal_log.h"

namespace {

// Internal step results: go on, stop asked by the check procedure, failed.
constexpr int kGo = 0;
constexpr int kStop = 1;
constexpr int kFail = -1;

// Bytes are stored one by one, low byte first, so the format does not depend on the CPU's byte
// order or on p being aligned: 0x01020304 becomes 04 03 02 01.
inline void put_le32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}

// Each byte is widened to uint32_t before the shift; as a plain int, a top byte of 0x80 or more
// would be shifted into the sign bit.
inline uint32_t get_le32(const uint8_t *p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

inline void put_le64(uint8_t *p, uint64_t v) {
  put_le32(p, (uint32_t)v);
  put_le32(p + 4, (uint32_t)(v >> 32));
}

inline uint64_t get_le64(const uint8_t *p) { return (uint64_t)get_le32(p) | ((uint64_t)get_le32(p + 4) << 32); }

// The counters are ints; a transfer of more than 2 GiB keeps them at the top
// instead of wrapping into negative counts.
inline void count_add(int *counter, int n) {
  // Summed in 64 bits so that the overflow can be seen: 2147483000 + 1000 gives 2147484000, above
  // INT_MAX, and the counter stays at 2147483647.
  int64_t v = (int64_t)*counter + n;
  *counter = v > INT_MAX ? INT_MAX : (int)v;
}

inline void count_read(file_chain_rec_t *rec, int n) {
  count_add(&rec->rd_bytes, n);
  count_add(&rec->rd_total, n);
}

inline void count_write(file_chain_rec_t *rec, int n) {
  count_add(&rec->wr_bytes, n);
  count_add(&rec->wr_total, n);
}

// Result of a failed transfer. The code here only clears err, so a non-zero value comes from
// outside it, such as a callback; otherwise the caller gets -1.
inline int fail_value(const file_chain_t *chain) { return chain->err != 0 ? chain->err : -1; }

// Empties the batch being filled. req_len 0 is the mark of an empty batch: the senders then return
// at once, and the fillers write the base offset and batch_first afresh.
void batch_reset(file_chain_rec_t *rec) {
  rec->rsp_expect = 0;
  rec->req_len = 0;
  rec->batch_first = 0;
  rec->batch_count = 0;
}

// Clears what the last transfer left in the chain and in both records. The pending extent goes
// too, so one not yet moved to the list by a zero-length file_chain_add is lost when a read
// starts.
void transfer_reset(file_chain_t *chain) {
  chain->stop = 0;
  chain->err = 0;
  chain->pending_off = 0;
  chain->pending_len = 0;
  if (chain->rec != NULL) batch_reset(chain->rec);
  if (chain->rec2 != NULL) batch_reset(chain->rec2);
}

// Fills in the failure details before calling the error procedure, which gets the record and can
// read them there. The transfer's return value is taken from chain->err afterwards, so the
// procedure can still choose it.
void fail(file_chain_t *chain, file_chain_rec_t *rec, const char *op, int is_read, uint64_t offset) {
  rec->op = op;
  rec->fail_read = is_read;
  rec->fail_off = offset;
  if (chain->error != NULL) chain->error(chain, rec);
}

// Makes a record with request and reply buffers of buf_size bytes each, or nothing at all. The
// zeroed record starts with list NULL, which list_free and the transfers take as "no list".
file_chain_rec_t *rec_new(int buf_size) {
  file_chain_rec_t *rec = static_cast<file_chain_rec_t *>(os_malloc0(sizeof(file_chain_rec_t)));
  if (rec == NULL) return NULL;
  rec->req = static_cast<uint8_t *>(os_malloc0((unsigned)buf_size));
  rec->rsp = static_cast<uint8_t *>(os_malloc0((unsigned)buf_size));
  if (rec->req == NULL || rec->rsp == NULL) {
    os_free(rec->req);
    os_free(rec->rsp);
    os_free(rec);
    return NULL;
  }
  return rec;
}

// Frees the items before the array that points to them. Setting list to NULL makes a second call
// harmless and lets the transfers notice that the list is gone.
void list_free(file_chain_rec_t *rec) {
  if (rec == NULL || rec->list == NULL) return;
  for (uint32_t i = 0; i < rec->list->count; i++) os_free(rec->list->data[i]);
  pl_array_ptr_free(rec->list);
  rec->list = NULL;
}

void rec_free(file_chain_rec_t *rec) {
  if (rec == NULL) return;
  list_free(rec);
  os_free(rec->req);
  os_free(rec->rsp);
  os_free(rec);
}

// The item and its buffer are one block. A buffer that may be compared before
// it is read in full (dual lists) starts zeroed, so no byte of it is unset.
file_chain_item_t *item_new(int off, int len, int zeroed) {
  // Cannot wrap: len is at most INT_MAX, and unsigned has room for the small header on top of it.
  unsigned size = (unsigned)sizeof(file_chain_item_t) + (unsigned)len;
  void *p = zeroed ? os_malloc0(size) : os_malloc(size);
  if (p == NULL) return NULL;
  file_chain_item_t *item = static_cast<file_chain_item_t *>(p);
  item->off = off;
  item->len = len;
  item->rlen = 0;
  item->wlen = 0;
  // The data starts right behind the header, so one os_free of the item releases both and buf must
  // never be freed by itself.
  item->buf = reinterpret_cast<uint8_t *>(item + 1);
  return item;
}

// The list owns the item once the push succeeds; until then it is freed here. A new item has rlen
// 0, so writing it before any read sends no data.
int item_push(file_chain_rec_t *rec, int off, int len, int zeroed) {
  file_chain_item_t *item = item_new(off, len, zeroed);
  if (item == NULL) return -1;
  if (pl_array_ptr_push(rec->list, item) != 0) {
    os_free(item);
    return -1;
  }
  return 0;
}

// Appends the pending extent to every list; all or nothing.
int append_pending(file_chain_t *chain) {
  int zeroed = chain->dual != 0;
  if (item_push(chain->rec, chain->pending_off, chain->pending_len, zeroed) != 0) goto nomem;
  if (chain->rec2 != NULL && item_push(chain->rec2, chain->pending_off, chain->pending_len, zeroed) != 0) {
    // The first list already took the extent, so it is taken out again. The lists of a dual chain
    // must stay equal in length and content, because file_chain_compare pairs them by index.
    os_free(chain->rec->list->data[chain->rec->list->count - 1]);
    pl_array_ptr_del(chain->rec->list, -1);
    goto nomem;
  }
  return 0;
nomem:
  PAL_LOG(LOG2_ERR, "off=%d len=%d error: no memory for the extent", chain->pending_off, chain->pending_len);
  return -1;
}

// The array holds item pointers, so the arguments are pointers to those pointers. Both items are
// dereferenced: a list can be sorted only while it has no NULL entry, although the transfer loops
// accept one.
int cmp_item_len(const void *a, const void *b) {
  const file_chain_item_t *x = *static_cast<file_chain_item_t *const *>(a);
  const file_chain_item_t *y = *static_cast<file_chain_item_t *const *>(b);
  return x->len < y->len ? -1 : (x->len > y->len ? 1 : 0);
}

int cmp_item_off(const void *a, const void *b) {
  const file_chain_item_t *x = *static_cast<file_chain_item_t *const *>(a);
  const file_chain_item_t *y = *static_cast<file_chain_item_t *const *>(b);
  return x->off < y->off ? -1 : (x->off > y->off ? 1 : 0);
}

inline file_chain_item_t *list_item(const file_chain_rec_t *rec, uint32_t i) {
  return static_cast<file_chain_item_t *>(rec->list->data[i]);
}

inline int min_int(int a, int b) { return a < b ? a : b; }

}  // namespace

// ---- Reads ----------------------------------------------------------------

int file_chain_pread_item(void *handle, file_chain_t *chain, file_chain_rec_t *rec, file_chain_item_t *item) {
  // Reads one extent in pieces of at most buf_size. With buf_size 4096 and len 10000 the pieces
  // are 4096, 4096 and 1808 bytes, each placed behind the last by rlen.
  item->rlen = 0;
  while (item->rlen < item->len) {
    int want = min_int(chain->buf_size, item->len - item->rlen);
    uint64_t at = rec->base + (uint64_t)item->off + (uint64_t)item->rlen;
    // A dry run counts the bytes as read but leaves the item's buffer untouched.
    int n = chain->dry_run ? want : chain->pread(handle, item->buf + item->rlen, want, at);
    if (n < 0 || n > want) {
      if (n > want) PAL_LOG(LOG2_ERR, "pread len=%d ret=%d error: more than asked", want, n);
      fail(chain, rec, "pread", 1, rec->base);
      return kFail;
    }
    item->rlen += n;
    count_read(rec, n);
    // A short read, 0 included, ends the extent without being an error; rlen tells how much
    // arrived. Without this break a read returning 0 would loop for ever.
    if (n < want) break;
    // Asked only between pieces. After the last piece the calling loop does the check, so the
    // procedure is not called twice for the same progress.
    if (item->rlen < item->len && file_chain_check(chain, rec) != 0) return kStop;
  }
  return kGo;
}

// Sends the read batch being filled and spreads the reply over its extents.
int file_chain_pread_buf(void *handle, file_chain_t *chain, file_chain_rec_t *rec) {
  if (rec->req_len == 0) return kGo;
  // Shows how well batches are filled: offered grows by the whole buffer per batch, requested by
  // the reply bytes the batch could need. Neither is reset when a transfer starts, so they add up
  // over transfers.
  rec->rd_offered += (uint64_t)chain->buf_size;
  rec->rd_requested += (uint64_t)rec->rsp_expect;
  // With a NULL io the executor does no I/O and answers each extent with its full length, so a dry
  // run passes through the same reply parsing as a real one.
  int blen = chain->dry_run
                 ? file_chain_cpread_buf(handle, NULL, rec->req, rec->req_len, rec->rsp, chain->buf_size, NULL)
                 : chain->cpread(handle, rec->req, rec->req_len, rec->rsp, chain->buf_size);
  if (blen < 0) {
    fail(chain, rec, "cpread", 1, rec->base);
    return kFail;
  }
  if (blen > chain->buf_size) {
    PAL_LOG(LOG2_ERR, "len=%d error: Data may be incorrect or incomplete", blen);
    return kFail;
  }
  const uint8_t *p = rec->rsp;
  int left = blen;
  // The reply is a run of 4-byte counts, each followed by that many data bytes, in request order.
  // It may end early: extents without an answer keep the rlen 0 they were given when queued.
  for (int idx = 0; left > 0; idx++) {
    if (left < 4) {
      PAL_LOG(LOG2_ERR, "blen=%d error: Not Enough Data", left);
      return kFail;
    }
    if (idx >= rec->batch_count) {
      PAL_LOG(LOG2_ERR, "idx=%d error: Too much Data", rec->batch_count);
      return kFail;
    }
    int n = (int)get_le32(p);
    p += 4;
    left -= 4;
    file_chain_item_t *item = list_item(rec, (uint32_t)(rec->batch_first + idx));
    // A count beyond the extent would not fit its buffer; one beyond the
    // reply would read past what arrived.
    if (n < 0 || n > left || n > item->len) {
      PAL_LOG(LOG2_ERR, "len=%d error: Data may be incorrect or incomplete", n);
      return kFail;
    }
    memcpy(item->buf, p, (size_t)n);
    item->rlen = n;
    count_read(rec, n);
    p += n;
    left -= n;
  }
  chain->stop = 0;
  chain->err = 0;
  chain->pending_off = 0;
  chain->pending_len = 0;
  batch_reset(rec);
  return kGo;
}

namespace {

int pread_batched(void *handle, file_chain_t *chain, file_chain_rec_t *rec) {
  const int bs = chain->buf_size;
  for (uint32_t i = 0; i < rec->list->count; i++) {
    file_chain_item_t *item = list_item(rec, i);
    if (item == NULL) {
      // A NULL entry ends the batch. Replies are matched as batch_first + idx, so a batch must
      // cover neighbouring list entries with no gap.
      if (file_chain_pread_buf(handle, chain, rec) != kGo) return kFail;
    } else if ((int64_t)item->len + 4 >= bs) {
      // The extent's data and count would fill or exceed the reply buffer, so it is read singly:
      // with 4096 bytes, len 4091 is still batched and 4092 is not. The open batch goes first,
      // since an entry skipped in its middle would shift the matching of replies.
      if (file_chain_pread_buf(handle, chain, rec) != kGo) return kFail;
      int r = file_chain_pread_item(handle, chain, rec, item);
      if (r != kGo) return r;
    } else {
      // Two buffers limit a batch: 8 more request bytes must fit in req, and the whole expected
      // reply in rsp. With bs 4096 and rsp_expect 4000, an extent of 100 needs 4104, so the batch
      // is sent first.
      if (rec->req_len + 8 > bs || (int64_t)rec->rsp_expect + item->len + 4 > bs) {
        if (file_chain_pread_buf(handle, chain, rec) != kGo) return kFail;
      }
      if (rec->req_len == 0) {
        put_le64(rec->req, rec->base);
        rec->req_len = 8;
        rec->batch_first = (int)i;
      }
      put_le32(rec->req + rec->req_len, (uint32_t)item->off);
      put_le32(rec->req + rec->req_len + 4, (uint32_t)item->len);
      rec->req_len += 8;
      rec->batch_count++;
      rec->rsp_expect += item->len + 4;
      item->rlen = 0;
    }
    // On a stop, extents queued but not yet sent stay unread with rlen 0; the next read's
    // transfer_reset discards the batch.
    if (file_chain_check(chain, rec) != 0) return kStop;
  }
  return file_chain_pread_buf(handle, chain, rec) == kGo ? kGo : kFail;
}

// Shared by both read entry points; they differ only in the record they fill. A stop asked by the
// check procedure is not a failure: the result is 0 and bytes_read, which is set on failure too,
// tells how far it got.
int pread_rec(void *handle, file_chain_t *chain, file_chain_rec_t *rec, uint64_t base, int *bytes_read) {
  rec->handle = handle;
  rec->rd_bytes = 0;
  rec->rd_total = 0;
  transfer_reset(chain);
  rec->base = base;
  int r = kGo;
  if (rec->list == NULL) {
    PAL_LOG(LOG2_ERR, "error: no extent list");
    r = kFail;
  } else if (chain->batch_read) {
    r = pread_batched(handle, chain, rec);
  } else {
    for (uint32_t i = 0; i < rec->list->count && r == kGo; i++) {
      file_chain_item_t *item = list_item(rec, i);
      if (item != NULL) r = file_chain_pread_item(handle, chain, rec, item);
      if (r == kGo && file_chain_check(chain, rec) != 0) r = kStop;
    }
  }
  // One more call after the whole list, made even for an empty one. Its answer is kept in
  // chain->stop but does not change the result.
  if (r == kGo) file_chain_check(chain, rec);
  if (bytes_read != NULL) *bytes_read = rec->rd_total;
  return r == kFail ? fail_value(chain) : 0;
}

}  // namespace

// ---- Writes ---------------------------------------------------------------

int file_chain_pwrite_item(void *handle, file_chain_t *chain, file_chain_rec_t *rec, file_chain_item_t *item) {
  item->wlen = 0;
  // The limit is rlen, not len: only bytes that a read has delivered are written. A short write
  // ends the extent just as a short read does.
  while (item->wlen < item->rlen) {
    int want = min_int(chain->buf_size, item->rlen - item->wlen);
    uint64_t at = rec->base + (uint64_t)item->off + (uint64_t)item->wlen;
    int n = chain->dry_run ? want : chain->pwrite(handle, item->buf + item->wlen, want, at);
    if (n < 0 || n > want) {
      if (n > want) PAL_LOG(LOG2_ERR, "pwrite len=%d ret=%d error: more than asked", want, n);
      fail(chain, rec, "pwrite", 0, at + (uint64_t)want);
      return kFail;
    }
    item->wlen += n;
    count_write(rec, n);
    if (n < want) break;
    if (item->wlen < item->rlen && file_chain_check(chain, rec) != 0) return kStop;
  }
  return kGo;
}

int file_chain_pwrite_buf(void *handle, file_chain_t *chain, file_chain_rec_t *rec) {
  if (rec->req_len == 0) return kGo;
  rec->wr_offered += (uint64_t)chain->buf_size;
  rec->wr_requested += (uint64_t)rec->req_len;
  int blen = chain->dry_run
                 ? file_chain_cpwrite_buf(handle, NULL, rec->req, rec->req_len, rec->rsp, chain->buf_size, NULL)
                 : chain->cpwrite(handle, rec->req, rec->req_len, rec->rsp, chain->buf_size);
  if (blen < 0) {
    fail(chain, rec, "cpwrite", 0, rec->base);
    return kFail;
  }
  if (blen > chain->buf_size) {
    PAL_LOG(LOG2_ERR, "len=%d error: Data may be incorrect or incomplete", blen);
    return kFail;
  }
  const uint8_t *p = rec->rsp;
  int left = blen;
  // A write reply holds only 4-byte counts, one per record in request order. Each record takes at
  // least 8 request bytes, so the counts for a full request fit in a reply buffer of the same
  // size.
  for (int idx = 0; left > 0; idx++, p += 4, left -= 4) {
    if (left < 4) {
      PAL_LOG(LOG2_ERR, "blen=%d error: Not Enough Data", left);
      return kFail;
    }
    if (idx >= rec->batch_count) {
      PAL_LOG(LOG2_ERR, "idx=%d error: Too much Data", idx);
      return kFail;
    }
    int n = (int)get_le32(p);
    file_chain_item_t *item = list_item(rec, (uint32_t)(rec->batch_first + idx));
    // More bytes written than were sent means a corrupt reply; a top bit set in the count shows up
    // as a negative n.
    if (n < 0 || n > item->rlen) {
      PAL_LOG(LOG2_ERR, "len=%d error: Data may be incorrect or incomplete", n);
      return kFail;
    }
    item->wlen = n;
    count_write(rec, n);
  }
  batch_reset(rec);
  return kGo;
}

namespace {

int pwrite_batched(void *handle, file_chain_t *chain, file_chain_rec_t *rec) {
  const int bs = chain->buf_size;
  for (uint32_t i = 0; i < rec->list->count; i++) {
    file_chain_item_t *item = list_item(rec, i);
    if (item == NULL) {
      if (file_chain_pwrite_buf(handle, chain, rec) != kGo) return kFail;
    } else if ((int64_t)item->len + 16 > bs) {
      // Goes singly: its record with the base offset (16 bytes and its data)
      // would not fit even an empty request.
      if (file_chain_pwrite_buf(handle, chain, rec) != kGo) return kFail;
      int r = file_chain_pwrite_item(handle, chain, rec, item);
      if (r != kGo) return r;
    } else {
      // A record is offset, length and data; the first one also pays for the 8-byte base. With bs
      // 4096, req_len 4000 and rlen 100, need is 108 and 4108 does not fit, so the batch is sent
      // and this record opens the next at 8 + 108 = 116 bytes.
      int need = 8 + item->rlen + (rec->req_len == 0 ? 8 : 0);
      if ((int64_t)rec->req_len + need > bs) {
        if (file_chain_pwrite_buf(handle, chain, rec) != kGo) return kFail;
      }
      if (rec->req_len == 0) {
        put_le64(rec->req, rec->base);
        rec->req_len = 8;
        rec->batch_first = (int)i;
      }
      uint8_t *p = rec->req + rec->req_len;
      put_le32(p, (uint32_t)item->off);
      put_le32(p + 4, (uint32_t)item->rlen);
      memcpy(p + 8, item->buf, (size_t)item->rlen);
      rec->req_len += 8 + item->rlen;
      rec->batch_count++;
      // Stays 0 unless the reply names this record, so extents behind a short write are seen as
      // not written.
      item->wlen = 0;
    }
    if (file_chain_check(chain, rec) != 0) return kStop;
  }
  return file_chain_pwrite_buf(handle, chain, rec) == kGo ? kGo : kFail;
}

// ---- Executors ------------------------------------------------------------

int bad_request(vperror_t *e, int left) {
  PAL_LOG(LOG2_ERR, "lbs=%d <8", left);
  if (e != NULL) VPERROR_SET(e, VERR_GENERAL, "invalid param lbs=%d <8", left);
  return -1;
}

int bad_data(vperror_t *e, const char *fmt, int value) {
  PAL_LOG(LOG2_ERR, fmt, value);
  if (e != NULL) VPERROR_SET(e, VERR_GENERAL, "Data may be incorrect");
  return -1;
}

// Lets the io's own error procedure describe the failure in e; without that procedure or without
// e, only the -1 is passed on.
int io_failed(void *handle, const file_chain_io_t *io, vperror_t *e) {
  if (io->error != NULL && e != NULL) io->error(handle, e);
  return -1;
}

}  // namespace

// ---- Life -----------------------------------------------------------------

int file_chain_init(file_chain_t *chain) {
  PL_CHK_ASSERT(chain != NULL, -1);
  if (chain->buf_size < FILE_CHAIN_MIN_BUF) {
    PAL_LOG(LOG2_ERR, "buf_size=%d error: below %d", chain->buf_size, FILE_CHAIN_MIN_BUF);
    return -1;
  }
  // Both pointers are assigned before either is tested, so file_chain_exit sees a valid record or
  // NULL in each and can clean up a half-made chain.
  chain->rec = rec_new(chain->buf_size);
  chain->rec2 = chain->dual ? rec_new(chain->buf_size) : NULL;
  if (chain->rec == NULL || (chain->dual && chain->rec2 == NULL)) {
    file_chain_exit(chain);
    return -1;
  }
  transfer_reset(chain);
  return 0;
}

int file_chain_exit(file_chain_t *chain) {
  if (chain == NULL) return 0;
  rec_free(chain->rec);
  rec_free(chain->rec2);
  chain->rec = NULL;
  chain->rec2 = NULL;
  return 0;
}

// Starts an empty list in each record and frees the items of an earlier one. If one array cannot
// be made, both lists are dropped, so a dual chain never has just one.
int file_chain_list_init(file_chain_t *chain) {
  PL_CHK_ASSERT(chain != NULL && chain->rec != NULL, -1);
  transfer_reset(chain);
  file_chain_rec_t *recs[2] = {chain->rec, chain->rec2};
  for (file_chain_rec_t *rec : recs) {
    if (rec == NULL) continue;
    list_free(rec);
    rec->list = pl_array_ptr_new(0);
    if (rec->list == NULL) {
      file_chain_list_free(chain);
      return -1;
    }
  }
  return 0;
}

int file_chain_list_free(file_chain_t *chain) {
  if (chain == NULL) return 0;
  list_free(chain->rec);
  list_free(chain->rec2);
  chain->pending_off = 0;
  chain->pending_len = 0;
  return 0;
}

// Keeps the newest extent pending so that one starting at its end can be merged: (0,100) then
// (100,50) gives (0,150), and (200,10) then moves (0,150) to the list and becomes pending. A
// length of 0 closes the list and is required after the last extent. If memory runs out, the
// pending extent is kept and the new one is not taken.
int file_chain_add(file_chain_t *chain, int offset, int length) {
  PL_CHK_ASSERT(chain != NULL && chain->rec != NULL && chain->rec->list != NULL, -1);
  if (offset < 0 || length < 0) {
    PAL_LOG(LOG2_ERR, "off=%d len=%d error: invalid extent", offset, length);
    return -1;
  }
  if (length == 0) {
    if (chain->pending_len != 0) {
      if (append_pending(chain) != 0) return -1;
      chain->pending_len = 0;
      chain->pending_off = 0;
    }
    // Ascending length puts short extents next to each other, where they can share batches, and
    // leaves those too large for a batch at the end.
    pl_array_ptr_sort_fn(chain->rec->list, cmp_item_len);
    if (chain->rec2 != NULL) pl_array_ptr_sort_fn(chain->rec2->list, cmp_item_len);
    return 0;
  }
  if (chain->pending_len != 0) {
    // In 64 bits because the end of an extent may lie above INT_MAX. The merged length is limited
    // to INT_MAX, as items hold it in an int.
    int64_t end = (int64_t)chain->pending_off + chain->pending_len;
    if (offset == end && (int64_t)chain->pending_len + length <= INT_MAX) {
      chain->pending_len += length;
      return 0;
    }
    if (append_pending(chain) != 0) return -1;
  }
  chain->pending_off = offset;
  chain->pending_len = length;
  return 0;
}

// ---- Transfers ------------------------------------------------------------

int file_chain_check(file_chain_t *chain, file_chain_rec_t *rec) {
  // Without a check procedure the stored stop value is returned as it is.
  if (chain->check != NULL) chain->stop = chain->check(chain, rec);
  return chain->stop;
}

int file_chain_pread(void *handle, file_chain_t *chain, uint64_t base, int *bytes_read) {
  PL_CHK_ASSERT(chain != NULL && chain->rec != NULL, -1);
  return pread_rec(handle, chain, chain->rec, base, bytes_read);
}

int file_chain_pread2(void *handle, file_chain_t *chain, uint64_t base, int *bytes_read) {
  PL_CHK_ASSERT(chain != NULL, -1);
  PL_ASSERT_TXT(chain->rec2 != NULL, "fctx!=NULL");
  return pread_rec(handle, chain, chain->rec2, base, bytes_read);
}

// Writes the data held in the first record to its own base, which may differ from the one it was
// read from. The new base stays in the record, and file_chain_compare later reports addresses from
// it.
int file_chain_pwrite(void *handle, file_chain_t *chain, uint64_t base, int *bytes_written) {
  PL_CHK_ASSERT(chain != NULL && chain->rec != NULL, -1);
  file_chain_rec_t *rec = chain->rec;
  rec->handle = handle;
  rec->wr_bytes = 0;
  rec->wr_total = 0;
  rec->base = base;
  // The failure value must come from this transfer, not an earlier one.
  chain->err = 0;
  batch_reset(rec);
  int r = kGo;
  if (rec->list == NULL) {
    PAL_LOG(LOG2_ERR, "error: no extent list");
    r = kFail;
  } else if (chain->batch_write) {
    r = pwrite_batched(handle, chain, rec);
  } else {
    for (uint32_t i = 0; i < rec->list->count && r == kGo; i++) {
      file_chain_item_t *item = list_item(rec, i);
      if (item != NULL) r = file_chain_pwrite_item(handle, chain, rec, item);
      if (r == kGo && file_chain_check(chain, rec) != 0) r = kStop;
    }
  }
  if (r == kGo) file_chain_check(chain, rec);
  if (bytes_written != NULL) *bytes_written = rec->wr_total;
  return r == kFail ? fail_value(chain) : 0;
}

// ---- Executors ------------------------------------------------------------

int file_chain_cpread_buf(void *handle, const file_chain_io_t *io, const void *req, int len, void *rsp, int cap,
                          vperror_t *e) {
  if (req == NULL || len < 8) return bad_request(e, len);
  const uint8_t *in = static_cast<const uint8_t *>(req);
  uint8_t *out = static_cast<uint8_t *>(rsp);
  uint64_t base = get_le64(in);
  int pos = 8;
  int olen = 0;
  while (pos < len) {
    if (len - pos < 8) return bad_request(e, len - pos);
    int off = (int)get_le32(in + pos);
    int l = (int)get_le32(in + pos + 4);
    pos += 8;
    if (l < 0 || off < 0 || out == NULL || cap < olen || (int64_t)l + 4 > cap - olen)
      return bad_data(e, "len=%d error: Data may be incorrect", l);
    int n = l;
    if (io != NULL) {
      // The data goes straight to its final place behind a 4-byte gap; the count is filled in
      // afterwards, once the number of bytes read is known.
      n = io->proc.pread(handle, out + olen + 4, l, base + (uint64_t)off);
      if (n < 0) return io_failed(handle, io, e);
      if (n > l) return bad_data(e, "len=%d error: Data may be incorrect", n);
    }
    put_le32(out + olen, (uint32_t)n);
    olen += 4 + n;
    // A short read ends the reply, and the records after it get no answer.
    if (n < l) break;
  }
  return olen;
}

// Carries out a packed write, whose records have their data right behind the length. Records are
// checked one at a time, so when a later one is refused or fails, those before it are already
// written although the result is -1.
int file_chain_cpwrite_buf(void *handle, const file_chain_io_t *io, const void *req, int len, void *rsp, int cap,
                           vperror_t *e) {
  if (req == NULL || len < 8) return bad_request(e, len);
  const uint8_t *in = static_cast<const uint8_t *>(req);
  uint8_t *out = static_cast<uint8_t *>(rsp);
  uint64_t base = get_le64(in);
  int pos = 8;
  int olen = 0;
  while (pos < len) {
    if (len - pos < 8) return bad_request(e, len - pos);
    int off = (int)get_le32(in + pos);
    int l = (int)get_le32(in + pos + 4);
    pos += 8;
    // Room for the count is checked before writing, so no data is written whose result could not
    // be reported.
    if (out == NULL || cap - olen < 4) return bad_data(e, "olen=%d error: Data may be incorrect", cap);
    // A record whose data would reach past the request is refused whole.
    if (l < 0 || off < 0 || l > len - pos) return bad_data(e, "len=%d error: Data may be incorrect", l);
    int n = l;
    if (io != NULL) {
      n = io->proc.pwrite(handle, in + pos, l, base + (uint64_t)off);
      if (n < 0) return io_failed(handle, io, e);
      if (n > l) return bad_data(e, "len=%d error: Data may be incorrect", n);
    }
    put_le32(out + olen, (uint32_t)n);
    olen += 4;
    pos += l;
    if (n < l) break;
  }
  return olen;
}

// ---- Comparing and dumping --------------------------------------------------

int file_chain_compare(file_chain_t *chain, mem_diff_t *diff) {
  PL_CHK_ASSERT(chain != NULL && diff != NULL, -1);
  file_chain_rec_t *a = chain->rec;
  file_chain_rec_t *b = chain->rec2;
  if (a == NULL || b == NULL || a->list == NULL || b->list == NULL) {
    PAL_LOG(LOG2_ERR, "error: no second extent list to compare");
    return -1;
  }
  // Closing the lists sorted them by length, where equal lengths have no fixed order between the
  // two. Sorting by offset pairs the same extents and reports differences in address order.
  pl_array_ptr_sort_fn(a->list, cmp_item_off);
  pl_array_ptr_sort_fn(b->list, cmp_item_off);
  int first = 0;
  uint32_t n = a->list->count < b->list->count ? a->list->count : b->list->count;
  for (uint32_t i = 0; i < n; i++) {
    file_chain_item_t *x = list_item(a, i);
    file_chain_item_t *y = list_item(b, i);
    if (x == NULL || y == NULL) continue;
    int r = mem_diff_cmp(diff, a->base + (uint64_t)x->off, x->buf, (uint32_t)x->len, y->buf, (uint32_t)y->rlen);
    // The first non-zero result is returned, so running out of memory or reaching the limit after
    // an earlier difference ends the loop but still returns that earlier value.
    if (r != 0 && first == 0) first = r;
    if (r == MDIFF_ST_NOMEM || r == MDIFF_ST_LIMIT) break;
  }
  return first;
}

void file_chain_buf_dump(file_chain_t *chain, int list) {
  if (chain == NULL) return;
  // Only 1 selects the second record; every other value shows the first.
  file_chain_rec_t *rec = list == 1 ? chain->rec2 : chain->rec;
  PAL_LOG(LOG2_DBG, "[%d]===========================", list);
  if (rec != NULL && rec->list != NULL) {
    for (uint32_t i = 0; i < rec->list->count; i++) {
      const file_chain_item_t *item = list_item(rec, i);
      if (item == NULL) continue;
      PAL_LOG(LOG2_DBG, "off=%d len=%d rlen=%d wlen=%d", item->off, item->len, item->rlen, item->wlen);
    }
  }
  PAL_LOG(LOG2_DBG, "===========================");
}
