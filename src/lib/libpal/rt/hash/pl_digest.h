// Digests with resumable state: SHA-1, SHA-256, SHA-512, SM3, MD5 and
// XXH3-128.
//
// Every algorithm has the same shape: a caller-owned context, init, update,
// final and a one-shot call, plus a pair of calls that write a context as
// text and load it back, so that a partial hash can be saved, carried
// elsewhere and resumed exactly where it stopped. Digests are written in the
// standards' byte order (big-endian words for the SHA family and SM3,
// little-endian for MD5, the canonical big-endian form for XXH3-128).
//
// Text state: every context field in declaration order as lowercase hex
// without leading zeros or prefix, joined by ","; 32-bit words as "%x",
// 64-bit words as "%llx", buffer bytes one field each. The set-from-text call
// wants exactly the field count of its algorithm, each field 1 or more hex
// digits (either case) whose value fits the field; anything else returns -1
// and leaves the context untouched.
//
// The calls are reentrant; a context belongs to one thread at a time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define PL_MD5_DIGEST_SIZE 16
#define PL_SHA1_DIGEST_SIZE 20
#define PL_SHA256_DIGEST_SIZE 32
#define PL_SHA512_DIGEST_SIZE 64
#define PL_SM3_DIGEST_SIZE 32
#define PL_XXH3_128_DIGEST_SIZE 16

// Text buffer sizes the get-text calls need: the longest text plus room for
// a separator and the NUL.
#define PL_SHA1_CTX_TEXT_SIZE 256
#define PL_SM3_CTX_TEXT_SIZE 283
#define PL_SHA256_CTX_TEXT_SIZE 291
#define PL_SHA512_CTX_TEXT_SIZE 555
#define PL_MD5_CTX_TEXT_SIZE 247
#define PL_XXH3_128_CTX_TEXT_SIZE 1153

// Bytes past the buffered ones are left over from earlier blocks (or from
// before init) and travel in the text state like the others.
typedef struct pl_sha1_ctx_s {
  uint32_t state[5];
  uint32_t count[2];  // message length in bits, low word first
  uint8_t buffer[64];
} pl_sha1_ctx_t;

typedef struct pl_sm3_ctx_s {
  uint32_t total[2];  // message length in bytes, low word first
  uint32_t state[8];
  uint8_t buffer[64];
} pl_sm3_ctx_t;

typedef struct pl_sha256_ctx_s {
  uint64_t length;  // message length in bits
  uint32_t state[8];
  uint32_t fill;  // bytes waiting in buffer, 0..63
  uint8_t buffer[64];
} pl_sha256_ctx_t;

typedef struct pl_sha512_ctx_s {
  uint64_t state[8];
  uint64_t bitcount[2];  // message length in bits, low half first
  uint8_t buffer[128];
} pl_sha512_ctx_t;

typedef struct pl_md5_ctx_s {
  uint32_t state[4];
  uint32_t count[2];  // message length in bits, low word first
  uint8_t buffer[64];
} pl_md5_ctx_t;

// Init of SHA-1, SM3 and SHA-256 leaves the buffer as it was; MD5 and
// SHA-512 clear it. pl_sha512_init(NULL) does nothing.
void pl_sha1_init(pl_sha1_ctx_t *ctx);
void pl_sm3_init(pl_sm3_ctx_t *ctx);
void pl_sha256_init(pl_sha256_ctx_t *ctx);
void pl_sha512_init(pl_sha512_ctx_t *ctx);
void pl_md5_init(pl_md5_ctx_t *ctx);

// A zero len changes nothing.
void pl_sha1_update(pl_sha1_ctx_t *ctx, const void *data, size_t len);
void pl_sm3_update(pl_sm3_ctx_t *ctx, const void *data, size_t len);
void pl_sha256_update(pl_sha256_ctx_t *ctx, const void *data, size_t len);
void pl_sha512_update(pl_sha512_ctx_t *ctx, const void *data, size_t len);
void pl_md5_update(pl_md5_ctx_t *ctx, const void *data, size_t len);

// SHA-1 and MD5 clear the whole context after writing the digest; SHA-256,
// SHA-512 and SM3 leave it padded. pl_sha256_final with a NULL out pads and
// writes nothing; pl_sha512_final with a NULL out does nothing.
void pl_sha1_final(pl_sha1_ctx_t *ctx, uint8_t *out);
void pl_sm3_final(pl_sm3_ctx_t *ctx, uint8_t *out);
void pl_sha256_final(pl_sha256_ctx_t *ctx, uint8_t *out);
void pl_sha512_final(pl_sha512_ctx_t *ctx, uint8_t *out);
void pl_md5_final(pl_md5_ctx_t *ctx, uint8_t *out);

// The text state into text (size bytes, at least the *_CTX_TEXT_SIZE of the
// algorithm): 0, or -1 with text "" when it does not fit (logged).
int pl_sha1_get_ctx(const pl_sha1_ctx_t *ctx, char *text, uint32_t size);
int pl_sm3_get_ctx(const pl_sm3_ctx_t *ctx, char *text, uint32_t size);
int pl_sha256_get_ctx(const pl_sha256_ctx_t *ctx, char *text, uint32_t size);
int pl_sha512_get_ctx(const pl_sha512_ctx_t *ctx, char *text, uint32_t size);
int pl_md5_get_ctx(const pl_md5_ctx_t *ctx, char *text, uint32_t size);

// Loads a text state: 0, or -1 with the context unchanged. SHA-256 also
// refuses a fill of 64 or more, which would point past its buffer.
int pl_sha1_set_ctx(pl_sha1_ctx_t *ctx, const char *text);
int pl_sm3_set_ctx(pl_sm3_ctx_t *ctx, const char *text);
int pl_sha256_set_ctx(pl_sha256_ctx_t *ctx, const char *text);
int pl_sha512_set_ctx(pl_sha512_ctx_t *ctx, const char *text);
int pl_md5_set_ctx(pl_md5_ctx_t *ctx, const char *text);

// Init, update and final on a context of their own.
void pl_sha1(const void *data, size_t len, uint8_t *out);
void pl_sm3(const void *data, size_t len, uint8_t *out);
void pl_sha256(const void *data, size_t len, uint8_t *out);
void pl_sha512(const void *data, size_t len, uint8_t *out);
void pl_md5(const void *data, size_t len, uint8_t *out);

// MD5 of the NUL-terminated text as 32 lowercase hex digits and a NUL in a
// 33-byte out; an empty text gives "" (not the MD5 of the empty message).
char *pl_md5_str(const char *text, char *out);
// MD5 of a whole file read sequentially in 2 MiB pieces (a short piece ends
// it) into the 16-byte out: 0, or -1 when the file does not open, memory is
// short or a read fails (out not written).
int pl_md5_file(const char *path, uint8_t *out);
// out emptied, then pl_md5_file as 32 lowercase hex digits (33 bytes).
int pl_md5_file_str(const char *path, char *out);

// ---- XXH3-128 (seed 0, default secret) ------------------------------------
// The state is the xxHash library's 576-byte streaming state, allocated by
// the library with its alignment and handled here as an opaque block.
typedef struct pl_xxh3_state_s pl_xxh3_state_t;

#define PL_XXH3_STATE_SIZE 576

// A new state, cleared and reset; NULL when memory is short.
pl_xxh3_state_t *pl_xxh3_128_new(void);
void pl_xxh3_128_free(pl_xxh3_state_t *state);  // NULL is fine
void pl_xxh3_128_update(pl_xxh3_state_t *state, const void *data, size_t len);
// The canonical 16 bytes; the state may go on absorbing.
void pl_xxh3_128_final(const pl_xxh3_state_t *state, uint8_t *out);
void pl_xxh3_128(const void *data, size_t len, uint8_t *out);
// The 576 bytes in memory order as 1152 lowercase hex digits. The reference
// to the library's built-in secret is an address of this process and is
// written as zero. 0, or -1 with text "" and "str_bin_encode_hex failed\n"
// logged when size is below PL_XXH3_128_CTX_TEXT_SIZE.
int pl_xxh3_128_get_ctx(const pl_xxh3_state_t *state, char *text, uint32_t size);
// Loads 1152 hex digits (either case) written by pl_xxh3_128_get_ctx of a
// build with the same word size. A text of another length or with a
// non-digit logs "str_hex_decode_bin failed\n"; a state that is not a seed-0
// default-secret state, or whose counters point outside its buffers, is
// refused too. 0, or -1 with the state unchanged.
int pl_xxh3_128_set_ctx(pl_xxh3_state_t *state, const char *text);

// ---- One interface over all six ---------------------------------------------
typedef enum pl_digest_alg_e {
  PL_DIGEST_MD5 = 0,
  PL_DIGEST_SHA1,
  PL_DIGEST_SHA256,
  PL_DIGEST_SHA512,
  PL_DIGEST_SM3,
  PL_DIGEST_XXH3_128,
  PL_DIGEST_COUNT
} pl_digest_alg_t;

typedef struct pl_digest_ctx_s {
  int32_t alg;  // pl_digest_alg_t; -1 when not initialised
  union {
    pl_md5_ctx_t md5;
    pl_sha1_ctx_t sha1;
    pl_sha256_ctx_t sha256;
    pl_sha512_ctx_t sha512;
    pl_sm3_ctx_t sm3;
    pl_xxh3_state_t *xxh3;  // library-allocated
  } u;
} pl_digest_ctx_t;

// "md5", "sha1", "sha256", "sha512", "sm3", "xxh3"; NULL for an unknown alg.
const char *pl_digest_name(int alg);
// The alg of a name (exact, lowercase), or -1.
int pl_digest_find(const char *name);
// Digest size in bytes, or 0 for an unknown alg.
int pl_digest_size(int alg);
// Text buffer size the get-text call needs, or 0 for an unknown alg.
int pl_digest_text_size(int alg);

// 0, or -1 for an unknown alg or when the XXH3 state cannot be allocated
// (ctx->alg is then -1). A context initialised here must be ended with
// pl_digest_final or pl_digest_free.
int pl_digest_init(pl_digest_ctx_t *ctx, int alg);
void pl_digest_update(pl_digest_ctx_t *ctx, const void *data, size_t len);
// Writes pl_digest_size(alg) bytes and releases what init took; ctx->alg
// becomes -1.
void pl_digest_final(pl_digest_ctx_t *ctx, uint8_t *out);
// Releases without a digest; a context of alg -1 is fine.
void pl_digest_free(pl_digest_ctx_t *ctx);
int pl_digest_get_ctx(const pl_digest_ctx_t *ctx, char *text, uint32_t size);
int pl_digest_set_ctx(pl_digest_ctx_t *ctx, const char *text);
// One-shot: 0, or -1 for an unknown alg.
int pl_digest(int alg, const void *data, size_t len, uint8_t *out);
