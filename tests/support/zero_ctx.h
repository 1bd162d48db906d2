// A zeroed engine context on the stack, for tests of the engine's pieces
// that need a context but no run: the stop flags, the counters, the class
// of a run's end. Header only: the programs that include it link cdir.
#pragma once

#include <stdint.h>
#include <string.h>

#include <new>

#include "libcdir/cdir_imp.h"

struct ZeroCtx {
  alignas(libcdir_ctx_t) unsigned char mem[sizeof(libcdir_ctx_t)];
  libcdir_ctx_t *ctx;
  ZeroCtx() {
    memset(mem, 0, sizeof(mem));
    ctx = new (mem) libcdir_ctx_t{};
    // Both sides local, as an engine context starts.
    cdir_side_bind(ctx, CDIR_SRC, &cdir_local_side_ops);
    cdir_side_bind(ctx, CDIR_DST, &cdir_local_side_ops);
    cdir_walk_bind(ctx);
  }
  // A context of one run kind, started now (statistics count from here).
  explicit ZeroCtx(uint32_t kind, uint32_t flags = 0) : ZeroCtx() {
    ctx->cfg.kind = kind;
    ctx->cfg.flags = flags;
    ctx->cfg.start_ms = cdir_now_ms();
  }
  ZeroCtx(const ZeroCtx &) = delete;
  ZeroCtx &operator=(const ZeroCtx &) = delete;
  ~ZeroCtx() { ctx->~libcdir_ctx_s(); }
};
