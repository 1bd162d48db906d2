/*
 * Computes up to twelve digests over successive ranges of a file: six run over all the ranges as
 * one stream, six are taken of each block alone and gathered in mem_add tables. Opening prepares
 * contexts, tables and buffers, or leaves that to the first range when no buffer length is given.
 * Each range is read block by block on the calling thread and hashed by pool tasks, by one reader
 * thread behind a pipe, or inline. Ranges must come in file order for the whole-range digests.
 * Digests, block lists and a resumable state text are taken between ranges.
 */
#include "libpal/rt/hash/file_hash.h"

#include <errno.h>
#include <limits.h>
#include <string.h>

#include "libpal/basic/verr.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_hex.h"
#include "libpal/string/str_safe.h"

namespace {

// The fixed order of every walk over the algorithms; the first six are the
// whole-range ones, the last six their per-block variants (padd[i - 6]).
struct alg_row {
  const char *name;
  uint32_t bit;
  int size;
};

constexpr int kWhole = 6;
constexpr int kAlgs = 12;

// The row index doubles as the case number in whole_init, whole_final, block_digest and their
// like, so a moved or inserted row needs those switches changed with it.
constexpr alg_row kAlg[kAlgs] = {
    {"md5", FILE_HASH_MD5, PL_MD5_DIGEST_SIZE},        {"sha1", FILE_HASH_SHA1, PL_SHA1_DIGEST_SIZE},
    {"sha256", FILE_HASH_SHA256, PL_SHA256_DIGEST_SIZE}, {"sha512", FILE_HASH_SHA512, PL_SHA512_DIGEST_SIZE},
    {"sm3", FILE_HASH_SM3, PL_SM3_DIGEST_SIZE},        {"xxh3", FILE_HASH_XXH3, PL_XXH3_128_DIGEST_SIZE},
    {"pmd5", FILE_HASH_PMD5, PL_MD5_DIGEST_SIZE},      {"psha1", FILE_HASH_PSHA1, PL_SHA1_DIGEST_SIZE},
    {"psha256", FILE_HASH_PSHA256, PL_SHA256_DIGEST_SIZE}, {"psha512", FILE_HASH_PSHA512, PL_SHA512_DIGEST_SIZE},
    {"psm3", FILE_HASH_PSM3, PL_SM3_DIGEST_SIZE},      {"pxxh3", FILE_HASH_PXXH3, PL_XXH3_128_DIGEST_SIZE},
};

// Longest value of a state line: the xxh3 context text.
constexpr int kValueSize = PL_XXH3_128_CTX_TEXT_SIZE + 16;

// stop, reader_done and left pass between threads; the acquire load pairs with the release store
// in store8, so what a thread wrote before setting a flag is visible to the one that sees it set.
uint8_t load8(const uint8_t *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void store8(uint8_t *p, uint8_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

// Also serves as a mark: read_block compares ctx->pread with this address to learn whether errno
// describes a failed read.
int default_pread(void *handle, void *buf, int len, int64_t offset) {
  return os_file_pread(static_cast<os_file_t *>(handle), buf, (uint32_t)len, offset);
}

bool whole_ready(const file_hash_t *ctx, int i) {
  switch (i) {
    case 0: return ctx->md5 != NULL;
    case 1: return ctx->sha1 != NULL;
    case 2: return ctx->sha256 != NULL;
    case 3: return ctx->sha512 != NULL;
    case 4: return ctx->sm3 != NULL;
    default: return ctx->xxh3 != NULL;
  }
}

// Allocates (when needed) and starts whole-range context i fresh.
int whole_init(file_hash_t *ctx, int i) {
  switch (i) {
    case 0:
      if (ctx->md5 == NULL) ctx->md5 = static_cast<pl_md5_ctx_t *>(safe_malloc(sizeof(pl_md5_ctx_t)));
      pl_md5_init(ctx->md5);
      return 0;
    case 1:
      if (ctx->sha1 == NULL) ctx->sha1 = static_cast<pl_sha1_ctx_t *>(safe_malloc(sizeof(pl_sha1_ctx_t)));
      pl_sha1_init(ctx->sha1);
      return 0;
    case 2:
      if (ctx->sha256 == NULL) ctx->sha256 = static_cast<pl_sha256_ctx_t *>(safe_malloc(sizeof(pl_sha256_ctx_t)));
      pl_sha256_init(ctx->sha256);
      return 0;
    case 3:
      if (ctx->sha512 == NULL) ctx->sha512 = static_cast<pl_sha512_ctx_t *>(safe_malloc(sizeof(pl_sha512_ctx_t)));
      pl_sha512_init(ctx->sha512);
      return 0;
    case 4:
      if (ctx->sm3 == NULL) ctx->sm3 = static_cast<pl_sm3_ctx_t *>(safe_malloc(sizeof(pl_sm3_ctx_t)));
      pl_sm3_init(ctx->sm3);
      return 0;
    default:
      // The XXH3 state is replaced, not restarted in place, and this is the one case that can
      // return -1.
      pl_xxh3_128_free(ctx->xxh3);
      ctx->xxh3 = pl_xxh3_128_new();
      return ctx->xxh3 != NULL ? 0 : -1;
  }
}

// Overwrites the state of context i, which must exist already, so whole_init has to run before.
int whole_set_text(file_hash_t *ctx, int i, const char *text) {
  switch (i) {
    case 0: return pl_md5_set_ctx(ctx->md5, text);
    case 1: return pl_sha1_set_ctx(ctx->sha1, text);
    case 2: return pl_sha256_set_ctx(ctx->sha256, text);
    case 3: return pl_sha512_set_ctx(ctx->sha512, text);
    case 4: return pl_sm3_set_ctx(ctx->sm3, text);
    default: return pl_xxh3_128_set_ctx(ctx->xxh3, text);
  }
}

int whole_get_text(const file_hash_t *ctx, int i, char *text, uint32_t size) {
  switch (i) {
    case 0: return pl_md5_get_ctx(ctx->md5, text, size);
    case 1: return pl_sha1_get_ctx(ctx->sha1, text, size);
    case 2: return pl_sha256_get_ctx(ctx->sha256, text, size);
    case 3: return pl_sha512_get_ctx(ctx->sha512, text, size);
    case 4: return pl_sm3_get_ctx(ctx->sm3, text, size);
    default: return pl_xxh3_128_get_ctx(ctx->xxh3, text, size);
  }
}

void whole_final(file_hash_t *ctx, int i, uint8_t *out) {
  switch (i) {
    case 0: pl_md5_final(ctx->md5, out); break;
    case 1: pl_sha1_final(ctx->sha1, out); break;
    case 2: pl_sha256_final(ctx->sha256, out); break;
    case 3: pl_sha512_final(ctx->sha512, out); break;
    case 4: pl_sm3_final(ctx->sm3, out); break;
    default: pl_xxh3_128_final(ctx->xxh3, out); break;
  }
}

// Digest of one block alone for per-block variant i (6..11).
void block_digest(int i, const void *data, size_t len, uint8_t *out) {
  switch (i) {
    case 6: pl_md5(data, len, out); break;
    case 7: pl_sha1(data, len, out); break;
    case 8: pl_sha256(data, len, out); break;
    case 9: pl_sha512(data, len, out); break;
    case 10: pl_sm3(data, len, out); break;
    default: pl_xxh3_128(data, len, out); break;
  }
}

// Index of the only algorithm of flag, or -1.
int alg_of_flag(uint32_t flag) {
  // Compares for equality, so a mask of several bits finds nothing and gives -1.
  for (int i = 0; i < kAlgs; i++)
    if (kAlg[i].bit == flag) return i;
  return -1;
}

// Marks the hasher as still in use by a thread that could not be stopped:
// from then on nothing of it is freed (the stop word stays set).
void leave(file_hash_t *ctx, const char *who) {
  PAL_LOG(LOG2_ERR | LOG2_NO_SHELL, "%s still runs: the hasher stays allocated\n", who);
  store8(&ctx->left, 1);
  // Once the buffers are sized, a later file_hash_cal then fails as not prepared instead of using
  // memory the thread may still touch.
  ctx->env_ready = 0;
}

// Frees what the buffers and contexts took, stopping the reader thread and
// waiting for pool tasks first, since both touch them. Leaves the hasher as
// before its environment was prepared; or, when one of them still runs,
// marked left with everything allocated.
void env_free(file_hash_t *ctx) {
  if (load8(&ctx->left)) return;
  store8(&ctx->stop, 1);
  // The reader looks at stop between its short waits for a block; it must be gone before the pipe,
  // the contexts and the tables are freed.
  if (ctx->reader != NULL) {
    const int r = os_thread_wait_kill_exit(ctx->reader, FILE_HASH_READER_EXIT_WAIT_MS, NULL);
    ctx->reader = NULL;
    if (os_thread_may_run(r)) return leave(ctx, "the reader");
  }
  // mbuf2 exists only in pool mode, so without it no task of this hasher can be queued.
  if (ctx->thread_pool != NULL && ctx->mbuf2 != NULL) {
    // Tasks still queued point into the block array and the tables.
    if (thread_pool_wait_idle(ctx->thread_pool, ctx->timeout) != 0) {
      PAL_LOG(LOG2_ERR, "thread_pool still busy after %d ms\n", ctx->timeout);
      // A lent pool goes on running them after the close.
      if (ctx->lent_pool) return leave(ctx, "a pool task");
    }
  }
  // A lent pool belongs to the caller and is not ended. For an own pool that stayed busy above,
  // the result of thread_ctx_exit decides whether the memory may go.
  if (ctx->thread_pool != NULL && !ctx->lent_pool) {
    const int r = thread_ctx_exit(ctx->thread_pool);
    ctx->thread_pool = NULL;
    if (r != 0) return leave(ctx, "a pool worker");
  }
  os_free(ctx->md5);
  os_free(ctx->sha1);
  os_free(ctx->sha256);
  os_free(ctx->sha512);
  os_free(ctx->sm3);
  pl_xxh3_128_free(ctx->xxh3);
  ctx->md5 = NULL;
  ctx->sha1 = NULL;
  ctx->sha256 = NULL;
  ctx->sha512 = NULL;
  ctx->sm3 = NULL;
  ctx->xxh3 = NULL;
  for (auto &t : ctx->padd) {
    mem_add_free(t);
    t = NULL;
  }
  if (ctx->mbuf != NULL) mbuf_exit(ctx->mbuf);
  if (ctx->mbuf2 != NULL) mbuf2_exit(ctx->mbuf2);
  os_free(ctx->buf);
  ctx->mbuf = NULL;
  ctx->mbuf2 = NULL;
  ctx->buf = NULL;
  ctx->env_ready = 0;
  // Cleared so that a first range whose preparation failed can be tried again: a reader started
  // later would otherwise quit at once.
  store8(&ctx->stop, 0);
}

void set_errno_error(file_hash_t *ctx, int e) {
  VPERROR_SET(ctx->errp, os_verr_get(e), "%s", os_errno2str(e));
}

}  // namespace

// ---- Hashing ----------------------------------------------------------------

static void file_hash_update(file_hash_t *ctx, const uint8_t *data, uint32_t len, int idx) {
  // A NULL context or table means the algorithm was not asked for. Pool tasks run this at the same
  // time, which a whole-range context could not take; file_hash_init_env turns threading off when
  // one is asked for, so they are NULL there.
  if (ctx->md5 != NULL) pl_md5_update(ctx->md5, data, len);
  if (ctx->sha1 != NULL) pl_sha1_update(ctx->sha1, data, len);
  if (ctx->sha256 != NULL) pl_sha256_update(ctx->sha256, data, len);
  if (ctx->sha512 != NULL) pl_sha512_update(ctx->sha512, data, len);
  if (ctx->sm3 != NULL) pl_sm3_update(ctx->sm3, data, len);
  if (ctx->xxh3 != NULL) pl_xxh3_128_update(ctx->xxh3, data, len);
  uint8_t digest[PL_SHA512_DIGEST_SIZE];
  for (int i = kWhole; i < kAlgs; i++) {
    mem_add_t *t = ctx->padd[i - kWhole];
    if (t == NULL) continue;
    block_digest(i, data, len, digest);
    // idx is the block's place within the range; pool tasks may finish in any order, so the place
    // has to go along with the digest.
    mem_add_buf(t, digest, idx);
  }
}

// Runs on a pool worker. The block carries all that the task needs, and it is not reused before
// the next range calls mbuf2_reset.
static int file_hash_block_task(void *arg) {
  mbuf2_block_t *b = static_cast<mbuf2_block_t *>(arg);
  file_hash_update(static_cast<file_hash_t *>(b->ctx), b->data, b->len, (int)b->idx);
  return 0;
}

// Consumer side of the pipe that file_hash_cal_loop fills; one thread keeps the blocks in file
// order, which the whole-range digests need. It ends on stop or after a block shorter than
// block_size: with blocks of 4096 a range of 10000 ends it at the third block, of 1808 bytes,
// while a range of 8192 leaves it waiting for the next range.
static int file_hash_reader_thread(void *arg) {
  file_hash_t *ctx = static_cast<file_hash_t *>(arg);
  while (!load8(&ctx->stop)) {
    uint32_t len = 0;
    uint8_t *block = static_cast<uint8_t *>(mbuf_read_ref_wait(ctx->mbuf, &len, 1));
    if (block == NULL) continue;
    // Blocks released so far in this pass: the index of this one.
    const int idx = __atomic_load_n(&ctx->mbuf->read_idx, __ATOMIC_ACQUIRE);
    file_hash_update(ctx, block, len, idx);
    const bool last = len < (uint32_t)ctx->block_size;
    // Marked before the release, so that a caller who sees the pipe drained
    // also sees that this thread is gone.
    if (last) store8(&ctx->reader_done, 1);
    mbuf_read_unref(ctx->mbuf);
    if (last) return 0;
  }
  store8(&ctx->reader_done, 1);
  return 0;
}

static int start_reader(file_hash_t *ctx) {
  // Cleared before the thread exists; done afterwards, it could wipe out the mark of a thread that
  // has already ended.
  store8(&ctx->reader_done, 0);
  ctx->reader = os_thread_init("hash_cal", file_hash_reader_thread, ctx, 0);
  return ctx->reader != NULL ? 0 : -1;
}

static int file_hash_init_env(file_hash_t *ctx) {
  // With no buffer length yet, env_ready stays 0 and file_hash_cal calls this again once the first
  // range has set it.
  if (ctx->buf_len == 0) return 0;
  ctx->block_count = ctx->buf_len / ctx->block_size + (ctx->buf_len % ctx->block_size != 0 ? 1 : 0);
  char *value = static_cast<char *>(os_malloc(kValueSize));
  if (value == NULL) {
    VPERROR_SET(ctx->errp, VERR_NO_MEMORY, NULL);
    return -1;
  }
  int rc = 0;
  for (int i = 0; i < kAlgs && rc == 0; i++) {
    if ((ctx->flags & kAlg[i].bit) == 0) continue;
    // An algorithm without a line in the state, or a NULL state, gives an empty value and starts
    // fresh.
    file_hash_get_state_value(ctx->state, kAlg[i].bit, value, kValueSize);
    if (i < kWhole) {
      if (whole_init(ctx, i) != 0) {
        VPERROR_SET(ctx->errp, VERR_NO_MEMORY, NULL);
        rc = -1;
      } else if (value[0] != '\0' && whole_set_text(ctx, i, value) != 0) {
        // Going on from a fresh context would report the digest of the later
        // ranges alone as that of the whole file.
        PAL_LOG(LOG2_ERR, "pl_%s_set_ctx [%s] failed\n", kAlg[i].name, value);
        VPERROR_SET(ctx->errp, VERR_INVALID_PARAM, "%s state refused", kAlg[i].name);
        rc = -1;
      }
      // A whole-range digest needs its blocks one after another, while pool tasks finish in any
      // order, so one such algorithm moves the whole hasher to the pipe or the inline path.
      ctx->threaded = 0;
    } else {
      mem_add_t *t = mem_add_malloc(kAlg[i].size, ctx->block_count, NULL);
      ctx->padd[i - kWhole] = t;
      if (t == NULL) {
        VPERROR_SET(ctx->errp, VERR_NO_MEMORY, NULL);
        rc = -1;
      } else if (value[0] != '\0' && mem_add_set_sum(t, value) != 0) {
        PAL_LOG(LOG2_ERR, "set_sum [%s] failed\n", value);
        VPERROR_SET(ctx->errp, VERR_INVALID_PARAM, "%s state refused", kAlg[i].name);
        rc = -1;
      }
    }
  }
  os_free(value);

  if (rc == 0 && ctx->threaded) {
    if (ctx->thread_pool == NULL) {
      thread_pool_param_t p = {0, "phash_thread_pool", ctx->psigmask};
      ctx->thread_pool = thread_pool_init(&p);
      if (ctx->thread_pool == NULL) {
        PAL_LOG(LOG2_ERR, "thread_pool_init failed\n");
        VPERROR_SET(ctx->errp, VERR_NO_MEMORY, NULL);
        rc = -1;
      }
    }
    if (rc == 0) {
      ctx->mbuf2 = mbuf2_init((uint32_t)ctx->buf_len, (uint32_t)ctx->block_size);
      if (ctx->mbuf2 == NULL) {
        PAL_LOG(LOG2_ERR, "mbuf_init(len=%d) failed\n", ctx->buf_len);
        VPERROR_SET(ctx->errp, VERR_NO_MEMORY, NULL);
        rc = -1;
      }
    }
  } else if (rc == 0) {
    // Falls back step by step: no pipe when inline_only is set or it cannot be made, and none
    // either when the reader does not start, as nobody would empty it. What remains is one block
    // buffer, hashed on the calling thread.
    if (!ctx->inline_only) {
      ctx->mbuf = mbuf_init((uint32_t)ctx->buf_len, (uint32_t)ctx->block_size);
      if (ctx->mbuf == NULL) PAL_LOG(LOG2_ERR, "mbuf_init(len=%d) failed\n", ctx->buf_len);
    }
    if (ctx->mbuf != NULL && start_reader(ctx) != 0) {
      mbuf_exit(ctx->mbuf);
      ctx->mbuf = NULL;
    }
    if (ctx->mbuf == NULL) {
      ctx->buf = static_cast<uint8_t *>(os_malloc((unsigned)ctx->block_size));
      if (ctx->buf == NULL) {
        VPERROR_SET(ctx->errp, VERR_NO_MEMORY, NULL);
        rc = -1;
      }
    }
  }
  if (rc != 0) {
    env_free(ctx);
    return -1;
  }
  ctx->env_ready = 1;
  return 0;
}

file_hash_t *file_hash_open(const file_hash_param_t *param, vperror_t *errp) {
  PL_ASSERT_TXT(param != NULL, "param!=NULL");
  PL_ASSERT_TXT(errp != NULL, "errp!=NULL");
  if ((param->flags & ~FILE_HASH_ALL) != 0) {
    PAL_LOG(LOG2_ERR, "flag=0x%x\n", param->flags);
    VPERROR_SET(errp, VERR_NOT_SUPPORTED, NULL);
    return NULL;
  }
  // Multiplied in 64 bits: 65536 * 65536 does not fit an int, but here gives 4294967296 and is
  // refused as above INT_MAX. A block_count of 0 is allowed and gives buf_len 0, which puts the
  // sizing off to the first range.
  const int64_t buf_len = (int64_t)param->block_size * (int64_t)param->block_count;
  if (param->flags == 0 || param->size_limit < 0 || param->block_size <= 0 || param->block_count < 0 ||
      buf_len > INT_MAX) {
    VPERROR_SET(errp, VERR_INVALID_PARAM, NULL);
    return NULL;
  }
  // Zeroed, so members not yet set are NULL when file_hash_close takes down a half-opened hasher.
  file_hash_t *ctx = static_cast<file_hash_t *>(os_malloc0(sizeof(file_hash_t)));
  if (ctx == NULL) {
    VPERROR_SET(errp, VERR_NO_MEMORY, NULL);
    return NULL;
  }
  ctx->flags = param->flags;
  ctx->handle = param->handle;
  ctx->pread = param->pread != NULL ? param->pread : default_pread;
  ctx->vperror = param->vperror;
  // The pointer is kept: later calls report through it, so the caller's error object must outlive
  // the hasher.
  ctx->errp = errp;
  ctx->block_size = param->block_size;
  ctx->block_count = param->block_count;
  ctx->buf_len = (int)buf_len;
  ctx->size_limit = param->size_limit;
  ctx->timeout = param->timeout != 0 ? param->timeout : FILE_HASH_DEFAULT_TIMEOUT_MS;
  ctx->threaded = param->threaded ? 1 : 0;
  ctx->inline_only = param->inline_only ? 1 : 0;
  ctx->sb = str_builder_new();
  if (param->state != NULL) ctx->state = os_strdup(param->state);
  if (param->sigmask != NULL) {
    // Copied into the hasher, so the caller's mask need not live on; psigmask stays NULL without
    // one.
    memcpy(ctx->sigmask, param->sigmask, sizeof ctx->sigmask);
    ctx->psigmask = ctx->sigmask;
  }
  if (param->thread_pool != NULL) {
    ctx->thread_pool = param->thread_pool;
    ctx->lent_pool = 1;
  }
  file_ra_param_t rp = {param->ra_size, (uint64_t)param->size_limit, ctx->handle, ctx->pread};
  ctx->ra = file_ra_open(&rp);
  if (ctx->sb == NULL || ctx->ra == NULL || (param->state != NULL && ctx->state == NULL)) {
    VPERROR_SET(errp, VERR_NO_MEMORY, NULL);
    file_hash_close(ctx);
    return NULL;
  }
  if (file_hash_init_env(ctx) != 0) {
    file_hash_close(ctx);
    return NULL;
  }
  return ctx;
}

// Reads exactly n bytes of the range at off. Short pieces from the read
// procedure are read on; data that ends inside the range fails it, so that
// a file shrunk under the reader never yields a digest of its shorter self.
static int read_block(file_hash_t *ctx, uint8_t *dst, int n, uint64_t off) {
  int got = 0;
  while (got < n) {
    const int r = file_ra_pread(ctx->ra, dst + got, n - got, off + (uint64_t)got);
    if (r > 0) {
      // A procedure that reports more than it was asked for is cut to the rest, so got cannot pass
      // n.
      got += r > n - got ? n - got : r;
      continue;
    }
    if (r == 0) {
      if (got > 0) PAL_LOG(LOG2_ERR, "data ends at %llu inside the range\n", (unsigned long long)(off + got));
      VPERROR_SET(ctx->errp, VERR_EOF, NULL);
      return -1;
    }
    // errno belongs to the default procedure; any other one must come with a vperror, which is
    // given the handle and errp to report the failure.
    if (ctx->pread == default_pread) {
      set_errno_error(ctx, errno);
    } else {
      PL_ASSERT_TXT(ctx->vperror != NULL, "ctx->vperror!=NULL");
      ctx->vperror(ctx->handle, ctx->errp);
    }
    return -1;
  }
  return got;
}

// Nonzero while less than timeout ms have passed since t0. A negative timeout becomes a huge
// unsigned number, in effect no limit.
static int wait_time_left(uint64_t t0, int timeout) { return os_monotonic_ms() - t0 < (uint64_t)timeout; }

static int file_hash_cal_thread_pool(file_hash_t *ctx, uint64_t offset, int len) {
  // mbuf2_reset below reuses the blocks that queued tasks would still point into, so the pool,
  // lent or own, has to be empty first.
  if (thread_pool_get_pending(ctx->thread_pool) != 0) {
    PAL_LOG(LOG2_ERR, "thread_pool must empty");
    VPERROR_SET(ctx->errp, VERR_GENERAL, NULL);
    return -1;
  }
  mbuf2_reset(ctx->mbuf2);
  int rc = 0;
  for (int done = 0, idx = 0; done < len; idx++) {
    const int n = len - done < ctx->block_size ? len - done : ctx->block_size;
    mbuf2_block_t *b = mbuf2_get_block(ctx->mbuf2);
    if (b == NULL) {
      PAL_LOG(LOG2_ERR, "mbuf2_get_block failed\n");
      VPERROR_SET(ctx->errp, VERR_GENERAL, NULL);
      rc = -1;
      break;
    }
    if (read_block(ctx, b->data, n, offset + (uint64_t)done) < 0) {
      rc = -1;
      break;
    }
    // The block is filled in completely before the task is created, as a worker may start on it at
    // once.
    b->len = (uint32_t)n;
    b->idx = (uint32_t)idx;
    b->ctx = ctx;
    if (thead_ctx_create(ctx->thread_pool, file_hash_block_task, b) != 0) {
      VPERROR_SET(ctx->errp, VERR_NO_MEMORY, NULL);
      rc = -1;
      break;
    }
    done += n;
  }
  // Waits after a failure too, since tasks already queued still use the blocks and tables. A
  // timeout does not replace an earlier error.
  const uint64_t t0 = os_monotonic_ms();
  while (thread_pool_wait_idle(ctx->thread_pool, 1) != 0) {
    if (!wait_time_left(t0, ctx->timeout)) {
      if (rc == 0) VPERROR_SET(ctx->errp, VERR_TIMEOUT, NULL);
      return -1;
    }
  }
  return rc;
}

static int file_hash_cal_loop(file_hash_t *ctx, uint64_t offset, int len) {
  if (load8(&ctx->reader_done)) {
    // The last range ended in a short block and its reader with it; a new
    // range needs a reader again.
    const int r = os_thread_wait_kill_exit(ctx->reader, FILE_HASH_READER_EXIT_WAIT_MS, NULL);
    ctx->reader = NULL;
    if (os_thread_may_run(r)) {
      store8(&ctx->stop, 1);
      leave(ctx, "the reader");
      VPERROR_SET(ctx->errp, VERR_GENERAL, "hash_cal thread still runs");
      return -1;
    }
    if (start_reader(ctx) != 0) {
      VPERROR_SET(ctx->errp, VERR_NO_MEMORY, "hash_cal thread not started");
      return -1;
    }
  }
  mbuf_reset(ctx->mbuf);
  int rc = 0;
  for (int done = 0; done < len;) {
    const int n = len - done < ctx->block_size ? len - done : ctx->block_size;
    uint8_t *block = static_cast<uint8_t *>(mbuf_alloc(ctx->mbuf));
    if (block == NULL) {
      PAL_LOG(LOG2_ERR, "mbuf_alloc failed\n");
      VPERROR_SET(ctx->errp, VERR_GENERAL, NULL);
      rc = -1;
      break;
    }
    if (read_block(ctx, block, n, offset + (uint64_t)done) < 0) {
      rc = -1;
      break;
    }
    // Hands the n bytes to the reader, which recognises a short last block by this length. A block
    // whose read failed is not handed over.
    mbuf_alloc_unref(ctx->mbuf, (uint32_t)n);
    done += n;
  }
  const uint64_t t0 = os_monotonic_ms();
  // The blocks must all be hashed before a successful return, because results are then read from
  // the contexts and tables without a lock.
  while (!mbuf_wait_empty(ctx->mbuf, 1)) {
    // A reader that saw stop leaves without emptying the pipe, so waiting on would not help.
    if (load8(&ctx->stop)) {
      if (rc == 0) VPERROR_SET(ctx->errp, VERR_GENERAL, NULL);
      return -1;
    }
    if (!wait_time_left(t0, ctx->timeout)) {
      if (rc == 0) VPERROR_SET(ctx->errp, VERR_TIMEOUT, NULL);
      return -1;
    }
  }
  return rc;
}

static int file_hash_cal_plain(file_hash_t *ctx, uint64_t offset, int len) {
  for (int done = 0, idx = 0; done < len; idx++) {
    const int n = len - done < ctx->block_size ? len - done : ctx->block_size;
    if (read_block(ctx, ctx->buf, n, offset + (uint64_t)done) < 0) return -1;
    file_hash_update(ctx, ctx->buf, (uint32_t)n, idx);
    done += n;
  }
  return 0;
}

int file_hash_cal(file_hash_t *ctx, uint64_t offset, int len) {
  PL_CHK_ASSERT(ctx != NULL, -1);
  if (len < 0) {
    VPERROR_SET(ctx->errp, VERR_INVALID_PARAM, "len=%d", len);
    return -1;
  }
  if (ctx->buf_len == 0) {
    // The first range fixes the buffers; an empty one still gets a block so
    // that the contexts exist.
    const int64_t bs = ctx->block_size;
    // Rounded up to whole blocks: len 10000 with blocks of 4096 gives 14095 / 4096 = 3, so 12288
    // bytes and, in file_hash_init_env, a block_count of 3.
    int64_t want = ((int64_t)len + bs - 1) / bs * bs;
    if (want == 0) want = bs;
    if (want > INT_MAX) {
      VPERROR_SET(ctx->errp, VERR_INVALID_PARAM, "len=%d", len);
      return -1;
    }
    ctx->buf_len = (int)want;
    if (file_hash_init_env(ctx) != 0) {
      // Back to 0, so that the next call prepares the environment anew instead of failing as not
      // prepared.
      ctx->buf_len = 0;
      return -1;
    }
  } else if (len > ctx->buf_len) {
    // Buffers and tables were sized for buf_len and do not grow: later ranges may be shorter but
    // not longer.
    PAL_LOG(LOG2_ERR, "len=%u > max_len=%u\n", (unsigned)len, (unsigned)ctx->buf_len);
    return -1;
  }
  if (!ctx->env_ready) {
    VPERROR_SET(ctx->errp, VERR_GENERAL, "hasher not prepared");
    return -1;
  }
  // With no out buffer this only rewinds the per-block tables, as the blocks of this range are
  // numbered from 0 again. The block list of a range must therefore be fetched before the next one
  // is hashed.
  file_hash_get_block_list(ctx, NULL, 0);
  file_ra_reset(ctx->ra);
  int rc;
  // Goes by the buffers that exist, not by the parameters, so the fallbacks of file_hash_init_env
  // take effect here.
  if (ctx->mbuf2 != NULL)
    rc = file_hash_cal_thread_pool(ctx, offset, len);
  else if (ctx->mbuf != NULL)
    rc = file_hash_cal_loop(ctx, offset, len);
  else
    rc = file_hash_cal_plain(ctx, offset, len);
  return rc == 0 ? 0 : -1;
}

// ---- Results ----------------------------------------------------------------

int file_hash_get_digest(file_hash_t *ctx, uint32_t flag, uint8_t *out, int size) {
  PL_CHK_ASSERT(ctx != NULL && out != NULL, -1);
  // flag may hold several bits; the first row in table order that was also asked for at open is
  // answered. MD5 and SHA-256 together on a hasher opened for SHA-256 alone give the SHA-256
  // digest, which needs a size of at least 32.
  for (int i = 0; i < kAlgs; i++) {
    if ((ctx->flags & flag & kAlg[i].bit) == 0) continue;
    if (size < kAlg[i].size) return -1;
    if (i < kWhole) {
      if (!whole_ready(ctx, i)) return -1;
      whole_final(ctx, i, out);
      return 0;
    }
    mem_add_t *t = ctx->padd[i - kWhole];
    if (t == NULL) return -1;
    return mem_add_get_sum(t, out, (uint32_t)size);
  }
  return -1;
}

// Copies the builder's text into out; a text that does not fit leaves out
// empty and fails.
static int copy_built(file_hash_t *ctx, char *out, int size) {
  if (out == NULL || size <= 0) return -1;
  const char *text = str_builder_data(ctx->sb);
  return str_safecopy(out, (unsigned)size, text != NULL ? text : "") == 0 ? 0 : -1;
}

int file_hash_get_state(file_hash_t *ctx, char *out, int size) {
  PL_CHK_ASSERT(ctx != NULL, -1);
  // Builds one "name value" line per enabled algorithm, the form that file_hash_get_state_value
  // parses and that param->state takes to resume. Before the environment is prepared there are no
  // contexts and thus no lines.
  str_builder_clear(ctx->sb);
  char value[kValueSize];
  int rc = 0;
  for (int i = 0; i < kAlgs; i++) {
    if ((ctx->flags & kAlg[i].bit) == 0) continue;
    int r;
    if (i < kWhole) {
      if (!whole_ready(ctx, i)) continue;
      r = whole_get_text(ctx, i, value, sizeof value);
    } else {
      mem_add_t *t = ctx->padd[i - kWhole];
      if (t == NULL) continue;
      r = mem_add_get_sum_text(t, value, sizeof value);
    }
    if (r != 0 || str_builder_printf(ctx->sb, "%s %s\n", kAlg[i].name, value) < 0) rc = -1;
  }
  str_builder_del_last_chr(ctx->sb);
  if (rc != 0) {
    if (out != NULL && size > 0) out[0] = '\0';
    return -1;
  }
  return copy_built(ctx, out, size);
}

int file_hash_get_block_list(file_hash_t *ctx, char *out, int size) {
  PL_CHK_ASSERT(ctx != NULL, -1);
  int rc = 0;
  if (out != NULL) {
    str_builder_clear(ctx->sb);
    char hex[2 * PL_SHA512_DIGEST_SIZE + 1];
    for (int i = kWhole; i < kAlgs && rc == 0; i++) {
      mem_add_t *t = ctx->padd[i - kWhole];
      if ((ctx->flags & kAlg[i].bit) == 0 || t == NULL) continue;
      // Each line reads "pmd5 hex|hex", with one digest per block in the order of the records.
      if (str_builder_printf(ctx->sb, "%s ", kAlg[i].name) < 0) rc = -1;
      for (int r = 0; r < t->now_r_count && rc == 0; r++) {
        str_bin_encode_hex(t->records + (size_t)r * (size_t)t->len, t->len, hex, sizeof hex);
        if (str_builder_append(ctx->sb, hex) < 0 || str_builder_append_chr(ctx->sb, '|') < 0) rc = -1;
      }
      // Drops the '|' after the last digest. Without records the last character is the blank after
      // the name, which must stay for file_hash_split_list.
      if (t->now_r_count > 0) str_builder_del_last_chr(ctx->sb);
      if (str_builder_append_chr(ctx->sb, '\n') < 0) rc = -1;
    }
    str_builder_del_last_chr(ctx->sb);
    if (rc == 0) rc = copy_built(ctx, out, size);
    else if (size > 0) out[0] = '\0';
  }
  // Runs even when the text did not fit, so the first call for a range should bring a buffer that
  // is large enough.
  for (mem_add_t *t : ctx->padd)
    if (t != NULL) mem_add_rewind(t);
  return rc;
}

int file_hash_split_list(char *line, str_vector_t *v) {
  PL_CHK_ASSERT(line != NULL && v != NULL, -1);
  // Skips the name: "pmd5 aa|bb" leaves "aa|bb" to be split. line itself is written to, and what
  // follows its first newline after the blank is not split.
  char *blank = strchr(line, ' ');
  if (blank == NULL) return -1;
  char *rest = blank + 1;
  for (char *p = rest; *p != '\0'; p++)
    if (*p == '\n') *p = '\0';
  return str_split_inplace(rest, "|", v) == 0 ? 0 : -1;
}

int file_hash_get_state_value(const char *state, uint32_t flag, char *out, int size) {
  PL_CHK_ASSERT(out != NULL && size > 0, -1);
  // out is a valid string from here on. A missing algorithm gives 0 with "", while an unknown flag
  // or a value that does not fit gives -1.
  out[0] = '\0';
  const int i = alg_of_flag(flag);
  if (i < 0) return -1;
  if (state == NULL) return 0;
  const size_t name_len = strlen(kAlg[i].name);
  for (const char *line = state; *line != '\0';) {
    const char *end = strchr(line, '\n');
    const size_t line_len = end != NULL ? (size_t)(end - line) : strlen(line);
    // The name must start the line and be followed by a blank, so "md5" does not match a "pmd5"
    // line. In "md5 1,2" line_len is 7 and name_len 3, which leaves n = 3 for "1,2".
    if (line_len > name_len && memcmp(line, kAlg[i].name, name_len) == 0 && line[name_len] == ' ') {
      const size_t n = line_len - name_len - 1;
      if (n >= (size_t)size) return -1;
      memcpy(out, line + name_len + 1, n);
      out[n] = '\0';
      return 0;
    }
    if (end == NULL) break;
    line = end + 1;
  }
  return 0;
}

int file_hash_set_state(file_hash_t *ctx, const char *state) {
  PL_CHK_ASSERT(ctx != NULL && state != NULL, -1);
  if (!ctx->env_ready) {
    // Kept for the first range, which prepares the contexts from it.
    char *copy = os_strdup(state);
    // The copy is made before the old state is freed, so when it fails the old one is still in
    // place.
    if (copy == NULL) return -1;
    os_free(ctx->state);
    ctx->state = copy;
    return 0;
  }
  char *value = static_cast<char *>(os_malloc(kValueSize));
  if (value == NULL) return -1;
  int rc = 0;
  for (int i = 0; i < kAlgs && rc == 0; i++) {
    if ((ctx->flags & kAlg[i].bit) == 0) continue;
    // Stricter than file_hash_init_env: here each enabled algorithm must have a value. The loop
    // stops at the first failure, with the algorithms before it already changed.
    if (file_hash_get_state_value(state, kAlg[i].bit, value, kValueSize) != 0 || value[0] == '\0') {
      rc = -1;
    } else if (i < kWhole) {
      rc = whole_set_text(ctx, i, value);
    } else {
      mem_add_reset(ctx->padd[i - kWhole]);
      rc = mem_add_set_sum(ctx->padd[i - kWhole], value);
    }
  }
  os_free(value);
  return rc;
}

const char *file_hash_flags_to_str(uint32_t flags) {
  // One buffer for all calls: the text lasts until the next call, and threads must not call this
  // at the same time. All twelve names with their separators take 69 characters. They are joined
  // by '|', whereas file_hash_str_to_flags splits at ','.
  static char text[512];
  text[0] = '\0';
  for (const alg_row &a : kAlg) {
    if ((flags & a.bit) == 0) continue;
    if (text[0] != '\0') str_safecat(text, sizeof text, "|");
    str_safecat(text, sizeof text, a.name);
  }
  return text;
}

int file_hash_str_to_flags(const char *names) {
  if (names == NULL) return -1;
  int flags = 0;
  const char *p = names;
  for (;;) {
    const char *end = strchr(p, ',');
    const size_t n = end != NULL ? (size_t)(end - p) : strlen(p);
    // Length and bytes must both match and blanks are not trimmed, so " sha1" is unknown. Unknown
    // names are passed over: "md5,foo" gives just the MD5 bit, and -1 comes back when nothing
    // matched.
    for (const alg_row &a : kAlg)
      if (strlen(a.name) == n && memcmp(a.name, p, n) == 0) flags |= (int)a.bit;
    if (end == NULL) break;
    p = end + 1;
  }
  return flags != 0 ? flags : -1;
}

int file_hash_close(file_hash_t *ctx) {
  if (ctx == NULL) return 0;
  env_free(ctx);
  // The threads left running use neither the builder nor the read-ahead.
  str_builder_free(ctx->sb);
  file_ra_close(ctx->ra);
  os_free(ctx->state);
  ctx->sb = NULL;
  ctx->ra = NULL;
  ctx->state = NULL;
  // A thread left running still reads stop through ctx, so the struct itself then stays allocated.
  if (!load8(&ctx->left)) os_free(ctx);
  return 0;
}
