// Posting the walk's directory messages to the command server: the wait
// on its bounded queue, which a stop ends. The work thread and the listing
// readers post through it.
#include "libcdir/cdir_log.h"
#include "libcdir/cdir_run.h"
#include "libcdir/cdir_walk.h"

int cdir_post_wait(const cdir_walk_env_t *env, int id, const char *text, cdir_node_t *node) {
  for (;;) {
    int r = cmder_post_msg3(env->walk->cmder, id, text, node, CDIR_POST_WAIT_MS);
    if (r != -2 || cdir_need_exit(env->run)) return r;
  }
}
