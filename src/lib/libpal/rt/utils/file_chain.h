// Extent chains: move a set of byte ranges (extents) of one file to the same
// offsets of another. The caller adds the extents, the chain reads them all
// from the source into per-extent buffers, then writes them to the
// destination, either extent by extent through positioned calls or packed
// into "cpread" and "cpwrite" batches that cost one exchange per buffer with
// a remote server. The executors of both batches (the server's side) are
// here too, so the two ends share one byte layout.
//
// Batch layouts (all integers little-endian):
//   cpread request:  u64 base, then per extent {i32 offset from base, i32 length}
//   cpread reply:    per extent in request order {i32 n, n bytes}; a record
//                    with n below its length is the last one
//   cpwrite request: u64 base, then per record {i32 offset, i32 L, L bytes}
//   cpwrite reply:   one i32 count per record; a count below L is the last one
//
// Calling order per transfer: file_chain_list_init; file_chain_add for each
// extent in ascending order; file_chain_add with length 0; file_chain_pread
// on the source; when it succeeds file_chain_pwrite on the destination;
// file_chain_list_free. A chain is used by one thread at a time.
#pragma once

#include <stdint.h>

#include "libpal/basic/pl_array.h"
#include "libpal/basic/verr.h"
#include "libpal/memory/mem_diff.h"

typedef struct file_chain_s file_chain_t;
typedef struct file_chain_rec_s file_chain_rec_t;

// Positioned transfer: bytes moved (at most len), or a negative value.
typedef int (*file_chain_pread_proc_t)(void *handle, void *buf, int len, uint64_t offset);
typedef int (*file_chain_pwrite_proc_t)(void *handle, const void *buf, int len, uint64_t offset);
// Batch exchange: the reply length (at most cap), or a negative value.
typedef int (*file_chain_batch_proc_t)(void *handle, const void *req, int req_len, void *rsp, int cap);
// Non-zero ends the running transfer early, successfully.
typedef int (*file_chain_check_proc_t)(file_chain_t *chain, file_chain_rec_t *rec);
// Called once after a failed transfer, with the record's failure fields set;
// it may store a status code in chain->err.
typedef void (*file_chain_error_proc_t)(file_chain_t *chain, file_chain_rec_t *rec);

// One extent. The buffer belongs to the item (it lives in the same block).
typedef struct file_chain_item_s {
  int off;   // relative to the transfer's base offset
  int len;
  int rlen;  // bytes read into buf
  int wlen;  // bytes of buf written
  uint8_t *buf;
} file_chain_item_t;

// One extent list with its batch buffers, failure fields and counters.
struct file_chain_rec_s {
  uint8_t *req;  // buf_size bytes
  uint8_t *rsp;  // buf_size bytes
  uint64_t base;
  // Batch being filled.
  int rsp_expect;   // reply bytes a full answer takes
  int req_len;      // 0: the batch is empty
  int batch_first;  // list index of the batch's first extent
  int batch_count;  // extents in the batch
  // Failure fields, set before the error procedure runs.
  const char *op;  // "pread", "pwrite", "cpread" or "cpwrite"
  void *handle;    // handle of the current transfer
  uint64_t fail_off;
  int fail_read;  // 1 read, 0 write
  // Counters, reset when their transfer starts. The first pair is the check
  // procedure's to consume (it may reset them); the second pair is handed back
  // by file_chain_pread and file_chain_pwrite.
  int rd_bytes;
  int wr_bytes;
  int rd_total;
  int wr_total;
  // Statistics of the batches: buffer bytes offered and bytes requested.
  uint64_t rd_offered;
  uint64_t rd_requested;
  uint64_t wr_offered;
  uint64_t wr_requested;
  pl_array_ptr_t *list;  // of file_chain_item_t *
};

// The caller fills the fields up to buf_size before file_chain_init.
struct file_chain_s {
  uint8_t dual;         // keep a second list with the same extents
  uint8_t dry_run;      // count and simulate; no transfer function is called
  uint8_t batch_read;   // cpread batches
  uint8_t batch_write;  // cpwrite batches
  file_chain_pread_proc_t pread;
  file_chain_pwrite_proc_t pwrite;
  file_chain_batch_proc_t cpread;
  file_chain_batch_proc_t cpwrite;
  file_chain_check_proc_t check;  // may be NULL
  file_chain_error_proc_t error;  // may be NULL
  void *user;
  int buf_size;  // batch buffers, and the longest single read or write call
  int stop;      // last check result
  int err;       // returned by a failed transfer when non-zero
  int pending_off;
  int pending_len;  // 0: no pending extent
  file_chain_rec_t *rec;
  file_chain_rec_t *rec2;  // with dual only
};

// I/O record of the executors: the positioned read (cpread) or write
// (cpwrite) and the procedure that fills the error record after a failure.
typedef struct file_chain_io_s {
  union {
    file_chain_pread_proc_t pread;
    file_chain_pwrite_proc_t pwrite;
  } proc;
  void (*error)(void *handle, vperror_t *e);
} file_chain_io_t;

// The smallest buffer size: one batch entry with its base offset.
#define FILE_CHAIN_MIN_BUF 16

// Makes the primary record (and the second with dual). 0; -1 (logged) for a
// buffer size below FILE_CHAIN_MIN_BUF or without memory.
int file_chain_init(file_chain_t *chain);
// Frees the records, their buffers and any extent list. 0.
int file_chain_exit(file_chain_t *chain);

// Clears stop, err, the pending extent and the batch states and starts new,
// empty extent lists (an old list is freed). 0, or -1 without memory.
int file_chain_list_init(file_chain_t *chain);
// Frees every extent and the lists. 0.
int file_chain_list_free(file_chain_t *chain);

// Adds an extent; an extent that starts where the pending one ends grows it.
// Length 0 flushes the pending extent and sorts each list by length,
// shortest first. 0; -1 for a negative offset or length, or when an item
// cannot be allocated (the pending extent is then kept).
int file_chain_add(file_chain_t *chain, int offset, int length);

// Reads every extent of the primary (pread2: the second) list at base + its
// offset. Short reads are no error: the extent keeps fewer bytes. 0 (also
// when the check procedure ends it early), or err (-1 when err is 0) after a
// failure. *bytes_read (may be NULL) receives the bytes read.
int file_chain_pread(void *handle, file_chain_t *chain, uint64_t base, int *bytes_read);
// No second record is a hard assertion ("fctx!=NULL").
int file_chain_pread2(void *handle, file_chain_t *chain, uint64_t base, int *bytes_read);
// Writes the bytes read of every extent of the primary list at base + its
// offset. As file_chain_pread.
int file_chain_pwrite(void *handle, file_chain_t *chain, uint64_t base, int *bytes_written);

// The steps of the transfers, for callers that drive a list themselves; rec
// is the record whose base and handle the transfer uses.
// One extent singly, in chunks of at most buf_size bytes (a short chunk ends
// it); the check procedure runs between chunks. 0, 1 when the check
// procedure stopped it, -1 after a failure (error procedure called).
int file_chain_pread_item(void *handle, file_chain_t *chain, file_chain_rec_t *rec, file_chain_item_t *item);
int file_chain_pwrite_item(void *handle, file_chain_t *chain, file_chain_rec_t *rec, file_chain_item_t *item);
// Sends the batch being filled (an empty one does nothing) and spreads the
// reply over its extents. 0; -1 after a failed exchange (error procedure
// called) or a malformed reply (logged only).
int file_chain_pread_buf(void *handle, file_chain_t *chain, file_chain_rec_t *rec);
int file_chain_pwrite_buf(void *handle, file_chain_t *chain, file_chain_rec_t *rec);

// The check procedure's result, kept in chain->stop; without a procedure the
// stored stop value.
int file_chain_check(file_chain_t *chain, file_chain_rec_t *rec);

// Executors. io NULL simulates: counts stand for full transfers and no data
// moves. The reply length, or -1 for a malformed request (logged, and
// reported in e when given) or a failed transfer (io->error fills e).
int file_chain_cpread_buf(void *handle, const file_chain_io_t *io, const void *req, int len, void *rsp, int cap,
                          vperror_t *e);
int file_chain_cpwrite_buf(void *handle, const file_chain_io_t *io, const void *req, int len, void *rsp, int cap,
                           vperror_t *e);

// Sorts both lists by offset and hands each pair to mem_diff_cmp at
// base + offset: the primary extent's buffer and length against the second's
// buffer and read length. 0, or the first non-zero mem_diff_cmp result.
// Without a second list: -1.
int file_chain_compare(file_chain_t *chain, mem_diff_t *diff);

// Logs (dbg) one list: 1 the second, anything else the primary.
void file_chain_buf_dump(file_chain_t *chain, int list);
