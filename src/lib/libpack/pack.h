// Compression codecs for file data on the daemon connection: the codec
// table ("none" and "lz4"), codec instances, the codec context a connection
// embeds, the compress bound and the page-aligned scratch buffer.
#pragma once

#include <stdint.h>

#define ZCOMP_ID_NONE 0
#define ZCOMP_ID_LZ4 1
#define ZCOMP_NAME_MAX 16
#define ZCOMP_ARG_SIZE 16
#define ZCOMP_LZ4_ACCELERATION 17
// Inputs above this have no bound (the block codec's own input limit).
#define ZCOMP_INPUT_MAX 0x7E000000u

// One codec. compress and decompress return the bytes written to dst, or a
// negative value; neither writes past dst + cap.
typedef struct zcomp_ops_s {
  const char *name;
  int32_t id;
  void *(*open)(void *arg);  // NULL on failure
  void (*close)(void *state);
  int (*compress)(void *state, const void *src, int n, void *dst, int cap);
  int (*decompress)(void *state, const void *src, int n, void *dst, int cap);
  // The bytes a packed block of n bytes stands for when it holds them as
  // they are (packing did not pay): their count, their start in *data
  // (inside src); -1 when the block must be decompressed. NULL: never.
  int (*stored)(const void *src, int n, const void **data);
  void (*spare)(void);  // unused by both codecs
} zcomp_ops_t;

// NULL-terminated, in id order.
extern const zcomp_ops_t *const zcomp_table[];

typedef struct zcomp_handle_s {
  const zcomp_ops_t *ops;
  void *state;
} zcomp_handle_t;

// Embedded in a connection; all zero is the empty context.
typedef struct zcomp_ctx_s {
  zcomp_handle_t *h;           // NULL until the first successful reopen
  void *scratch;               // page-aligned, from os_malloc_align
  uint32_t scratch_cap;
  char name[ZCOMP_NAME_MAX];   // codec to open; empty: choose by id
  int32_t id;                  // the current codec's id
  uint8_t arg[ZCOMP_ARG_SIZE];  // handed to the codec's open
} zcomp_ctx_t;

int zcomp_init(void);  // 0; nothing to set up

// Largest packed size of n bytes: n + n/255 + 16, or 0 above ZCOMP_INPUT_MAX.
uint32_t zcomp_bound(uint32_t n);

// Instances: by exact name, by id (0 "none", 1 "lz4"), or by descriptor;
// NULL for an unknown codec or when its open fails.
zcomp_handle_t *zcomp_open_by_name(const char *name, void *arg);
zcomp_handle_t *zcomp_open_by_id(int id, void *arg);
zcomp_handle_t *zcomp_handle_new(const zcomp_ops_t *ops, void *arg);
void zcomp_close(zcomp_handle_t *h);  // NULL ignored
int zcomp_id(const zcomp_handle_t *h);  // -1 for NULL
int zcomp_compress(zcomp_handle_t *h, const void *src, int n, void *dst, int cap);
int zcomp_decompress(zcomp_handle_t *h, const void *src, int n, void *dst, int cap);

// Closes the context, then opens its codec (by name when name is set, else
// by id) with its arg area. 0, or -1 leaving the context without a codec.
int zcomp_ctx_reopen(zcomp_ctx_t *ctx);
// Frees the instance and the scratch buffer; returns 0.
int zcomp_ctx_close(zcomp_ctx_t *ctx);

// Packed length, or a negative value (-1 when the context has no codec).
int zcomp_pack(zcomp_ctx_t *ctx, const void *src, int n, void *dst, int cap);
// Packing where the data was read: a block of n bytes that keeps them as
// they are (the codec's stored form) has this many bytes before them.
// Read n bytes to dst + zcomp_stored_head(ctx, n), and zcomp_pack_in_place
// makes the block there without moving them when they do not compress.
// -1 when the context has no codec.
int zcomp_stored_head(const zcomp_ctx_t *ctx, uint32_t n);
// Packs the n bytes at dst + head into dst[0..): what zcomp_pack gives
// for them. head is zcomp_stored_head of n or of a larger count (the data
// moves down by the difference). The scratch (scratch_cap: at least
// zcomp_bound(64 KiB), and n for every block to be made) takes the trial of
// the first bytes and the block of data that compresses, moved to dst
// after. The packed length (0 for n 0), or -1 (the context has no codec, a
// buffer is too small); dst + cap is never passed.
int zcomp_pack_in_place(zcomp_ctx_t *ctx, void *dst, int head, int n, int cap, void *scratch, int scratch_cap);
// Unpacked length, or a negative value (-1 when the context has no codec);
// corrupt or truncated input fails without writing past dst + cap.
int zcomp_unpack(zcomp_ctx_t *ctx, const void *src, int n, void *dst, int cap);
// The unpacked bytes of a block that holds them as they are, without a
// copy: their count and their start in *data (a pointer into src, valid
// while src is); exactly what zcomp_unpack would give. -1 (*data
// untouched) when the block must go through zcomp_unpack: packed for real,
// malformed, or no codec.
int zcomp_unpack_view(const zcomp_ctx_t *ctx, const void *src, int n, const void **data);

// The context's scratch buffer, at least size bytes, page-aligned, its first
// byte set to 0; reused while large enough. NULL when the page size is below
// 2 (logged) or memory is short (the old buffer is freed all the same).
void *zcomp_alloc_align_pagesize(zcomp_ctx_t *ctx, uint32_t size);
// Unpacks into the scratch buffer (capacity expect) and stores its address
// in *out; 0 only when exactly expect bytes result.
int zcomp_unpack_exact(zcomp_ctx_t *ctx, const void *src, int n, void **out, uint32_t expect);
