// Posting the walk's directory messages to the command server: the wait
// on its bounded queue, which a stop ends. The work thread and the listing
// readers post through it.
#include "cdir_ctx.h"

int cdir_post_wait(libcdir_ctx_t *ctx, int id, const char *text, cdir_node_t *node) {
  for (;;) {
    int r = cmder_post_msg3(ctx->walk.cmder, id, text, node, CDIR_POST_WAIT_MS);
    if (r != -2 || cdir_need_exit(&ctx->run)) return r;
  }
}
