// The context's invariants, checked where one record hands over to another:
// the sides bound to their tables before set-up reads them, the settings
// agreeing with the sides once set-up is done, and the objects of a side on
// its table once the walk and the command server have ended; the walk's
// record bound to the context's own records throughout.
#include "cdir_ctx.h"
#include "libpal/os/os_assert.h"

void cdir_ctx_assert(const libcdir_ctx_t *ctx, int stage) {
  for (int s = 0; s < 2; s++) {
    const cdir_side_t &side = ctx->sides[s];
    PL_ASSERT(side.ops != nullptr && side.index == s);
    PL_ASSERT(side.env.cfg == &ctx->cfg && side.env.run == &ctx->run && side.env.sides == ctx->sides);
    PL_ASSERT(side.lister == nullptr || side.lister->ops == side.ops);
    PL_ASSERT(side.batch == nullptr || side.batch->ops == side.ops);
    PL_ASSERT(side.file == nullptr || side.file->ops == side.ops);
  }
  const cdir_walk_env_t &walk = ctx->walk.env;
  PL_ASSERT(walk.cfg == &ctx->cfg && walk.run == &ctx->run && walk.sides == ctx->sides && walk.walk == &ctx->walk);
  PL_ASSERT(ctx->copy.lane_count >= 1);
  PL_ASSERT(ctx->cfg.half_bs == ctx->cfg.batch_bs / 2 && ctx->cfg.batch_bs <= ctx->cfg.bs);
  if (stage == CDIR_CHECK_SET_UP) {
    // The side combination is what the tables say; nothing runs yet.
    const int side = (ctx->sides[CDIR_SRC].ops->local_files ? 0 : 1) + (ctx->sides[CDIR_DST].ops->local_files ? 0 : 2);
    PL_ASSERT(ctx->cfg.side == side);
    PL_ASSERT(ctx->walk.work_thread == nullptr && ctx->copy.lanes == nullptr);
  }
}
