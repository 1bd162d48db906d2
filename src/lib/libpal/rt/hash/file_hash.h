// Block-wise file hashing: a byte range of a file read once through a
// positioned-read function and hashed by any mix of six whole-range digests
// and the same six computed per fixed-size block. Per-block digests of the
// current range form the block list; across ranges each per-block variant
// keeps one 32-bit column sum per digest byte. Whole-range contexts and sums
// travel as a state text, from which a new hasher resumes exactly.
//
// Modes, fixed when the buffers are made (at open with a block count, else
// at the first range, which also fixes the largest range):
// - reader: the caller reads blocks into a block pipe, the thread "hash_cal"
//   hashes them meanwhile;
// - pool: only per-block variants and `threaded`: blocks of a range are
//   hashed in parallel on a thread pool (lent or "phash_thread_pool");
// - plain: `inline_only` without `threaded`, or no pipe could be made;
//   blocks are read and hashed on the caller's thread through one block
//   buffer (the least memory, no thread hand-offs).
//
// Every walk over the algorithms goes in the fixed order md5, sha1, sha256,
// sha512, sm3, xxh3, pmd5, psha1, psha256, psha512, psm3, pxxh3.
//
// A hasher is used by one thread at a time.
#pragma once

#include <stdint.h>

#include "libpal/basic/verr.h"
#include "libpal/rt/hash/file_ra.h"
#include "libpal/rt/hash/pl_digest.h"
#include "libpal/memory/mbuf.h"
#include "libpal/memory/mbuf2.h"
#include "libpal/memory/mem_add.h"
#include "libpal/os/os_thread.h"
#include "libpal/string/str_builder.h"
#include "libpal/string/str_vector.h"
#include "libpal/rt/tframe/thread_pool.h"

#define FILE_HASH_MD5 0x1u
#define FILE_HASH_SHA1 0x2u
#define FILE_HASH_PMD5 0x4u
#define FILE_HASH_PSHA1 0x8u
#define FILE_HASH_SHA256 0x10u
#define FILE_HASH_PSHA256 0x20u
#define FILE_HASH_SHA512 0x40u
#define FILE_HASH_PSHA512 0x80u
#define FILE_HASH_SM3 0x100u
#define FILE_HASH_PSM3 0x200u
#define FILE_HASH_XXH3 0x400u
#define FILE_HASH_PXXH3 0x800u

#define FILE_HASH_ALL 0xFFFu
#define FILE_HASH_WHOLE (FILE_HASH_MD5 | FILE_HASH_SHA1 | FILE_HASH_SHA256 | FILE_HASH_SHA512 | FILE_HASH_SM3 | FILE_HASH_XXH3)
#define FILE_HASH_PER_BLOCK (FILE_HASH_ALL & ~FILE_HASH_WHOLE)

#define FILE_HASH_DEFAULT_TIMEOUT_MS 120000
#define FILE_HASH_READER_EXIT_WAIT_MS 1000

// Bytes read into buf, or a negative value on failure.
typedef int (*file_hash_pread_t)(void *handle, void *buf, int len, int64_t offset);
// Fills errp after a failed read of a caller's own read procedure.
typedef int (*file_hash_vperror_t)(void *handle, vperror_t *errp);

typedef struct file_hash_param_s {
  uint32_t flags;               // at least one bit, none above 0xFFF
  void *handle;                 // first argument of pread and vperror
  file_hash_pread_t pread;      // NULL: os_file_pread with handle as the os_file_t
  file_hash_vperror_t vperror;  // required with an own pread
  int timeout;                  // ms; 0 means 120000
  int64_t size_limit;           // the file's size, 0 for none; negative refused
  int ra_size;                  // read-ahead bytes; 0 means 2 MiB
  int block_size;
  int block_count;              // 0: the first range decides
  uint8_t threaded;             // per-block variants on a thread pool
  const char *state;            // from file_hash_get_state, or NULL
  thread_pool_t *thread_pool;   // lent pool for the threaded mode, or NULL
  const void *sigmask;          // 8 bytes for the threads of an own pool, or NULL
  uint8_t inline_only;          // without threaded: read and hash in the calling
                                // thread through one block buffer (no reader thread)
} file_hash_param_t;

typedef struct file_hash_s {
  uint32_t flags;
  void *handle;
  file_hash_pread_t pread;
  file_hash_vperror_t vperror;
  vperror_t *errp;
  int block_size;
  int block_count;
  int buf_len;  // block_size * block_count: the longest range
  char *state;
  uint8_t threaded;  // 0 whenever a whole-range algorithm is selected
  int timeout;
  // Per-block tables in the fixed order pmd5, psha1, psha256, psha512, psm3,
  // pxxh3; NULL when not selected.
  mem_add_t *padd[6];
  pl_md5_ctx_t *md5;
  pl_sha1_ctx_t *sha1;
  pl_sha256_ctx_t *sha256;
  pl_sha512_ctx_t *sha512;
  pl_sm3_ctx_t *sm3;
  pl_xxh3_state_t *xxh3;
  str_builder_t *sb;
  uint8_t sigmask[8];
  void *psigmask;
  file_ra_t *ra;
  mbuf_t *mbuf;    // reader mode
  mbuf2_t *mbuf2;  // pool mode
  uint8_t lent_pool;
  thread_pool_t *thread_pool;
  os_thread_t *reader;
  uint8_t stop;         // set by close; read by the reader thread and the drain wait
  uint8_t reader_done;  // set by the reader thread as it ends
  uint8_t left;         // a thread outlived its cancel: buffers, contexts and record stay allocated
  uint8_t env_ready;
  uint8_t *buf;         // plain mode: one block
  uint8_t inline_only;  // plain mode asked for
  int64_t size_limit;
} file_hash_t;

// A hasher, or NULL with errp set: VERR_NOT_SUPPORTED for a flag above 0xFFF,
// VERR_INVALID_PARAM for flags 0, a negative size limit, a block size below 1,
// a negative block count or a buffer that would not fit 2 GiB, VERR_NO_MEMORY
// for memory, VERR_INVALID_PARAM for a state text that does not restore. NULL
// param or errp: hard assertion.
file_hash_t *file_hash_open(const file_hash_param_t *param, vperror_t *errp);

// Hashes [offset, offset + len). 0, or -1 with errp set (a range longer than
// the buffer is only logged). A read of nothing, or a read that ends before
// the size limit, fails with VERR_EOF: a digest of a shorter file is never
// reported as the digest of the range.
int file_hash_cal(file_hash_t *ctx, uint64_t offset, int len);

// The first algorithm in the fixed order set both in the hasher and in flag:
// its whole-range digest (this finishes the context) or the combined digest
// of its column sums. 0, or -1 (no common algorithm, or out too small).
int file_hash_get_digest(file_hash_t *ctx, uint32_t flag, uint8_t *out, int size);

// The state text into out: 0, or -1 with out empty when it does not fit.
int file_hash_get_state(file_hash_t *ctx, char *out, int size);

// The block list of the current range into out (NULL: none wanted); every
// per-block list then starts afresh (sums kept). 0, or -1 with out empty
// when it does not fit.
int file_hash_get_block_list(file_hash_t *ctx, char *out, int size);

// Splits one block-list line ("name d1|d2|...", modified in place) into its
// digests. 0, or -1 when the line holds no blank.
int file_hash_split_list(char *line, str_vector_t *v);

// The value of flag's line in a state text into out ("" when absent). 0, or
// -1 (out "") for a flag that is not one algorithm or a value that does not
// fit.
int file_hash_get_state_value(const char *state, uint32_t flag, char *out, int size);

// Restores every selected algorithm from a state text: 0, or -1 at the
// first line that is missing or does not restore. Before the first range of
// a hasher without a block count the text is kept for that range.
int file_hash_set_state(file_hash_t *ctx, const char *state);

// Names of the set bits in the fixed order joined by "|", in one static
// buffer.
const char *file_hash_flags_to_str(uint32_t flags);
// Bits of the names joined by ","; other words are ignored. -1 when none
// matched.
int file_hash_str_to_flags(const char *names);

// Stops the reader and the pool's workers (cancelled as
// os_thread_wait_kill_exit does when they do not end in time) and frees the
// hasher. NULL is fine; 0. One that outlives its cancel keeps the buffers,
// contexts and record allocated (logged).
int file_hash_close(file_hash_t *ctx);
