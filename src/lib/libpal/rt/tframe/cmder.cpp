#include "libpal/rt/tframe/cmder.h"

#include <pthread.h>
#include <stddef.h>
#include <string.h>

#include "libpal/os/os_assert.h"

namespace {

constexpr int kDefaultIntervalMs = 1000;
constexpr int kReadyWaitMs = 1000;      // how long a post waits for READY
constexpr int kExecWaitPasses = 30;     // of 100 ms after a command's wait ended
constexpr int kExitJoinMs = 2000;
// The data copy of a message starts here, aligned for any type.
constexpr unsigned kMsgDataOffset =
    (unsigned)((sizeof(cmder_msg_node_t) + alignof(max_align_t) - 1) / alignof(max_align_t) * alignof(max_align_t));

int32_t load(const int32_t *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void store(int32_t *p, int32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
bool cas(int32_t *p, int32_t from, int32_t to) {
  return __atomic_compare_exchange_n(p, &from, to, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}
int load_int(const int *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void store_int(int *p, int v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

void pending_add(cmder_t *srv, int32_t n) {
  if (__atomic_add_fetch(&srv->pending, n, __ATOMIC_ACQ_REL) == 0 && n < 0) pcond_signal(srv->idle);
}

// Only the server thread changes the status, but always by compare-and-swap,
// so that a reader never sees a torn or reordered value.
void set_status(cmder_t *srv, int32_t to) {
  int32_t cur = load(&srv->status);
  while (!__atomic_compare_exchange_n(&srv->status, &cur, to, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
  }
  if (to == CMDER_READY_STATUS) pcond_signal(srv->ready);
}

// Waits up to ms for the READY status: true once it is. A server that is
// starting signals its event as it becomes ready; a waiter woken by it
// passes the signal on, so that every waiter of the start wakes.
bool wait_ready(cmder_t *srv, int ms) {
  if (load(&srv->status) == CMDER_READY_STATUS) return true;
  const uint64_t start = os_monotonic_ms();
  for (;;) {
    const uint64_t spent = os_monotonic_ms() - start;
    if (spent >= (uint64_t)ms) return load(&srv->status) == CMDER_READY_STATUS;
    pcond_wait(srv->ready, (int)((uint64_t)ms - spent));
    if (load(&srv->status) == CMDER_READY_STATUS) {
      pcond_signal(srv->ready);
      return true;
    }
  }
}

// Requests a procedure left in the context, collected after every call: the
// next clearing of the context (a timer step, say) must not lose them.
struct Requests {
  bool exit = false;
  bool reinit = false;
};

cmder_proc_ctx_t *fresh_ctx(cmder_t *srv) {
  memset(&srv->ctx, 0, sizeof(srv->ctx));
  srv->ctx.user = srv->param.user;
  return &srv->ctx;
}

void collect(cmder_t *srv, Requests *rq) {
  if (srv->ctx.exit) rq->exit = true;
  if (srv->ctx.need_reinit) rq->reinit = true;
}

void cmd_srv_timer(cmder_t *srv, Requests *rq) {
  if (srv->param.timer_proc == NULL) return;
  uint64_t now = os_monotonic_ms();
  if (srv->last_tick != 0 && now - srv->last_tick < (uint64_t)srv->param.timer_interval_ms) return;
  srv->last_tick = now != 0 ? now : 1;
  srv->param.timer_proc(fresh_ctx(srv));
  collect(srv, rq);
}

void cmd_srv_exec_msg(cmder_t *srv, cmder_msg_node_t *node, Requests *rq) {
  if (srv->param.msg_proc != NULL) {
    cmder_proc_ctx_t *ctx = fresh_ctx(srv);
    ctx->arg = node->arg;
    srv->param.msg_proc(node->id, node->data, ctx);
    collect(srv, rq);
  } else {
    PAL_LOG(LOG2_ERR, "get cmd=[%s] msg_proc=NULL\n", node->data != NULL ? (const char *)node->data : "");
  }
  if (srv->param.msg_done != NULL) srv->param.msg_done(srv->param.user, node->arg);
  os_free(node);
}

void cmd_srv_exec_func(cmder_func_node_t *node) {
  if (!cas(&node->hd.status, CMDER_NODE_QUEUED, CMDER_NODE_RUNNING)) {
    // Withdrawn by its poster, who left it to the server.
    PAL_LOG(LOG2_VERB, "del [%s] func\n", node->name);
    os_free(node);
    return;
  }
  node->fn(node->arg);
  // Once DONE is visible the poster may free the node: read the flag first.
  uint8_t auto_free = node->auto_free;
  store(&node->hd.status, CMDER_NODE_DONE);
  if (auto_free) os_free(node);
}

// The waiter frees the event once it sees DONE, so the event is signalled
// first and DONE is the server's last touch of the node.
void finish_exec(cmder_exec_node_t *node, int result) {
  node->result = result;
  pcond_signal(node->done);
  store(&node->hd.status, CMDER_NODE_DONE);
}

void cmd_srv_exec_wait(cmder_t *srv, cmder_exec_node_t *node, Requests *rq) {
  if (load_int(&node->cancel)) {
    finish_exec(node, -3);
    return;
  }
  store(&node->hd.status, CMDER_NODE_RUNNING);
  int result;
  if (srv->param.cmd_proc != NULL) {
    cmder_proc_ctx_t *ctx = fresh_ctx(srv);
    ctx->arg = node->arg;
    ctx->cancel = &node->cancel;
    result = srv->param.cmd_proc(node->cmd, node->param, ctx);
    collect(srv, rq);
  } else {
    PAL_LOG(LOG2_ERR, "get cmd=[%s] cmd_proc=NULL\n", node->cmd != NULL ? node->cmd : "");
    result = -4;
  }
  finish_exec(node, result);
}

// Runs one node; false for an item that is no node of ours.
bool dispatch(cmder_t *srv, cmder_node_t *node, Requests *rq) {
  switch (node->type) {
    case CMDER_NODE_MSG:
      cmd_srv_exec_msg(srv, reinterpret_cast<cmder_msg_node_t *>(node), rq);
      return true;
    case CMDER_NODE_FUNC:
      cmd_srv_exec_func(reinterpret_cast<cmder_func_node_t *>(node));
      return true;
    case CMDER_NODE_EXEC_WAIT:
      cmd_srv_exec_wait(srv, reinterpret_cast<cmder_exec_node_t *>(node), rq);
      return true;
    default:
      PAL_LOG(LOG2_ERR, "node->type=%d error\n", node->type);
      return false;
  }
}

bool stop_requested(cmder_t *srv) { return load(&srv->stop) != 0; }

int cmd_srv_thread(void *arg) {
  cmder_t *srv = static_cast<cmder_t *>(arg);
  Requests rq;
  set_status(srv, CMDER_INIT_STATUS);
  if (srv->param.init_proc != NULL) {
    srv->param.init_proc(fresh_ctx(srv));
    collect(srv, &rq);
    if (rq.exit) {
      set_status(srv, CMDER_EXIT_STATUS);
      return 0;
    }
  }
  cmd_srv_timer(srv, &rq);
  set_status(srv, CMDER_READY_STATUS);

  while (!rq.exit && !stop_requested(srv)) {
    void *item = queue_pop_wait(srv->queue, srv->param.timer_interval_ms);
    if (item == &srv->wake) {
      if (stop_requested(srv)) break;
      continue;
    }
    if (item != NULL && dispatch(srv, static_cast<cmder_node_t *>(item), &rq)) pending_add(srv, -1);
    cmd_srv_timer(srv, &rq);
    if (rq.reinit) {
      rq.reinit = false;
      if (srv->param.init_proc == NULL) {
        PAL_LOG(LOG2_ERR, "need_reinit but ctx->init_proc=NULL\n");
        break;
      }
      cmder_proc_ctx_t *ctx = fresh_ctx(srv);
      set_status(srv, CMDER_INIT_STATUS);
      PAL_LOG(LOG2_VERB, "call init_proc\n");
      srv->param.init_proc(ctx);
      collect(srv, &rq);
      set_status(srv, CMDER_READY_STATUS);
    }
  }

  if (srv->param.exit_proc != NULL) srv->param.exit_proc(fresh_ctx(srv));
  set_status(srv, CMDER_EXIT_STATUS);
  return 0;
}

// After the thread has ended: every node still queued is finished without
// running, so that nothing the server owns leaks and no poster waits for ever.
void drain(cmder_t *srv) {
  void *item;
  while ((item = queue_pop(srv->queue)) != NULL) {
    if (item == &srv->wake) continue;
    cmder_node_t *node = static_cast<cmder_node_t *>(item);
    switch (node->type) {
      case CMDER_NODE_MSG: {
        cmder_msg_node_t *m = reinterpret_cast<cmder_msg_node_t *>(node);
        if (srv->param.msg_done != NULL) srv->param.msg_done(srv->param.user, m->arg);
        os_free(m);
        break;
      }
      case CMDER_NODE_FUNC: {
        cmder_func_node_t *f = reinterpret_cast<cmder_func_node_t *>(node);
        // A kept node that never ran goes back to its poster as DONE, for
        // cmder_wait_close_func to free; the server owns the others.
        if (f->auto_free || !cas(&f->hd.status, CMDER_NODE_QUEUED, CMDER_NODE_DONE)) os_free(f);
        break;
      }
      case CMDER_NODE_EXEC_WAIT:
        finish_exec(reinterpret_cast<cmder_exec_node_t *>(node), -3);
        break;
      default:
        PAL_LOG(LOG2_ERR, "node->type=%d error\n", node->type);
        break;
    }
  }
}

}  // namespace

cmder_t *cmder_init(const cmder_param_t *param) {
  PL_CHK_ASSERT(param != NULL && param->name != NULL, NULL);
  PL_CHK_ASSERT(param->max >= 0, NULL);
  size_t name_len = strlen(param->name);
  PL_CHK_ASSERT(name_len < 0x10000, NULL);
  cmder_t *srv = static_cast<cmder_t *>(os_malloc0((unsigned)(sizeof(cmder_t) + name_len + 1)));
  if (srv == NULL) return NULL;
  srv->param = *param;
  char *name = reinterpret_cast<char *>(srv + 1);
  memcpy(name, param->name, name_len + 1);
  srv->param.name = name;

  queue_param_t qp = {};
  qp.max = param->max;
  qp.not_alloc_node = 1;  // nodes carry their own link
  srv->queue = queue_open(&qp);
  srv->idle = srv->queue != NULL ? pcond_malloc() : NULL;
  srv->ready = srv->idle != NULL ? pcond_malloc() : NULL;
  if (srv->ready == NULL) {
    PAL_LOG(LOG2_ERR, "queue_create failed\n");
    pcond_free(srv->idle);
    if (srv->queue != NULL) queue_close(srv->queue);
    os_free(srv);
    return NULL;
  }
  if (srv->param.timer_interval_ms <= 0) srv->param.timer_interval_ms = kDefaultIntervalMs;
  PAL_LOG(LOG2_VERB, "timer_interval_ms=%u\n", (unsigned)srv->param.timer_interval_ms);

  srv->thread = os_thread_init2(name, cmd_srv_thread, srv, 0, param->sigmask);
  if (srv->thread == NULL) {
    queue_close(srv->queue);
    pcond_free(srv->idle);
    pcond_free(srv->ready);
    os_free(srv);
    return NULL;
  }
  return srv;
}

int cmder_exit(cmder_t *srv) {
  if (srv == NULL) return 0;
  if (srv->thread != NULL) {
    PL_CHK_ASSERT(!pthread_equal(srv->thread->tid, pthread_self()), -1);
    store(&srv->stop, 1);
    // A full bounded queue refuses the marker; the server then sees the stop
    // request at its next step or queue time-out.
    queue_push(srv->queue, &srv->wake);
    int ret = os_thread_wait_kill_exit(srv->thread, kExitJoinMs, NULL);
    if (ret < 0) PAL_LOG(LOG2_ERR, "os_thread_wait_kill_exit ret=%d\n", ret);
    srv->thread = NULL;
    if (os_thread_may_run(ret)) {
      // It still takes nodes off the queue and runs the procedures.
      PAL_LOG(LOG2_ERR | LOG2_NO_SHELL, "[%s] still runs: the server stays allocated\n", srv->param.name);
      return -3;
    }
  }
  drain(srv);
  queue_close(srv->queue);
  pcond_free(srv->idle);
  pcond_free(srv->ready);
  os_free(srv);
  return 0;
}

int cmder_init_check(cmder_t *srv) {
  PL_CHK_ASSERT(srv != NULL, -1);
  if (wait_ready(srv, kReadyWaitMs)) return 0;
  int32_t status = load(&srv->status);
  if (status == CMDER_READY_STATUS) return 0;
  PAL_LOG(LOG2_ERR, "status=%u status!=CMDER_READY_STATUS error!\n", (unsigned)status);
  return -1;
}

int cmder_post_msg_imp(cmder_t *srv, int id, const void *data, int len, void *arg, int timeout_ms) {
  if (cmder_init_check(srv) != 0) return -3;
  if (data == NULL) len = 0;
  PL_CHK_ASSERT(len >= 0, -4);
  const unsigned off = kMsgDataOffset;
  PL_CHK_ASSERT((unsigned)len < 0xFFFFFFFFu - off, -4);
  unsigned size = data != NULL ? off + (unsigned)len + 1 : (unsigned)sizeof(cmder_msg_node_t);
  cmder_msg_node_t *node = static_cast<cmder_msg_node_t *>(os_malloc(size));
  if (node == NULL) return -4;
  memset(node, 0, sizeof(*node));
  node->hd.type = CMDER_NODE_MSG;
  node->hd.status = CMDER_NODE_QUEUED;
  node->id = id;
  node->arg = arg;
  if (data != NULL) {
    char *copy = reinterpret_cast<char *>(node) + off;
    memcpy(copy, data, (size_t)len);
    copy[len] = '\0';
    node->data = copy;
  }
  // Counted before the push, so that the server's decrement never runs ahead.
  pending_add(srv, 1);
  if (queue_push_wait(srv->queue, node, timeout_ms) != 0) {
    pending_add(srv, -1);
    os_free(node);
    return -2;
  }
  return 0;
}

int cmder_post_msg3(cmder_t *srv, int id, const char *text, void *arg, int timeout_ms) {
  if (text == NULL) return cmder_post_msg_imp(srv, id, NULL, 0, arg, timeout_ms);
  size_t len = strlen(text) + 1;
  PL_CHK_ASSERT(len <= 0x7FFFFFFF, -4);
  return cmder_post_msg_imp(srv, id, text, (int)len, arg, timeout_ms);
}

int cmder_post_msg(cmder_t *srv, const char *text) { return cmder_post_msg3(srv, 0, text, NULL, 0); }

int cmder_post_msg2(cmder_t *srv, const char *text, void *arg) { return cmder_post_msg3(srv, 0, text, arg, 0); }

cmder_node_t *cmder_post_func_imp(cmder_t *srv, const char *name, uint8_t auto_free, cmder_func_t fn,
                                  void *arg) {
  if (cmder_init_check(srv) != 0) return NULL;
  PL_CHK_ASSERT(fn != NULL, NULL);
  if (name == NULL) name = "";
  size_t name_len = strlen(name);
  PL_CHK_ASSERT(name_len < 0x10000, NULL);
  cmder_func_node_t *node =
      static_cast<cmder_func_node_t *>(os_malloc0((unsigned)(sizeof(cmder_func_node_t) + name_len + 1)));
  if (node == NULL) return NULL;
  char *copy = reinterpret_cast<char *>(node + 1);
  memcpy(copy, name, name_len + 1);
  node->hd.type = CMDER_NODE_FUNC;
  node->hd.status = CMDER_NODE_QUEUED;
  node->name = copy;
  node->fn = fn;
  node->arg = arg;
  node->auto_free = auto_free;
  pending_add(srv, 1);
  if (queue_push(srv->queue, node) != 0) {
    pending_add(srv, -1);
    PAL_LOG(LOG2_ERR, "rqueue_push failed\n");
    os_free(node);
    return NULL;
  }
  return &node->hd;
}

int cmder_post_func(cmder_t *srv, const char *name, cmder_func_t fn, void *arg) {
  return cmder_post_func_imp(srv, name, 1, fn, arg) != NULL ? 0 : -1;
}

cmder_node_t *cmder_post_func2(cmder_t *srv, const char *name, cmder_func_t fn, void *arg) {
  return cmder_post_func_imp(srv, name, 0, fn, arg);
}

int cmder_wait_close_func(cmder_node_t *h, int n) {
  PL_CHK_ASSERT(h != NULL && h->type == CMDER_NODE_FUNC, -1);
  if (cas(&h->status, CMDER_NODE_QUEUED, CMDER_NODE_DELETED)) return 0;
  if (load(&h->status) == CMDER_NODE_RUNNING) {
    for (int i = 0; i < n && load(&h->status) != CMDER_NODE_DONE; i++) os_msleep(1);
    if (load(&h->status) != CMDER_NODE_DONE) PAL_LOG(LOG2_ERR, "h=0x%p wait_close timeout\n", (void *)h);
  }
  if (load(&h->status) == CMDER_NODE_DONE) {
    os_free(h);
    return 0;
  }
  PAL_LOG(LOG2_ERR, "close failed\n");
  return -1;
}

int cmder_exec_wait2(cmder_t *srv, const char *cmd, void *param, int timeout_ms, void *arg) {
  if (cmder_init_check(srv) != 0) return -3;
  cmder_exec_node_t node;
  memset(&node, 0, sizeof(node));
  node.hd.type = CMDER_NODE_EXEC_WAIT;
  node.hd.status = CMDER_NODE_QUEUED;
  node.cmd = cmd;
  node.param = param;
  node.arg = arg;
  node.done = pcond_malloc();
  if (node.done == NULL) return -4;
  pending_add(srv, 1);
  if (queue_push_wait(srv->queue, &node, timeout_ms) != 0) {
    pending_add(srv, -1);
    pcond_free(node.done);
    return -2;
  }

  bool signalled = load(&node.hd.status) == CMDER_NODE_DONE || pcond_wait(node.done, timeout_ms) == 0;
  store_int(&node.cancel, 1);
  if (signalled) {
    // The event is signalled just before DONE: only that store remains.
    while (load(&node.hd.status) != CMDER_NODE_DONE) os_sched_yield();
    pcond_free(node.done);
    return node.result;
  }

  bool del_tried = false;
  for (int pass = 0;; pass++) {
    int32_t st = load(&node.hd.status);
    if (st == CMDER_NODE_QUEUED && !del_tried) {
      PAL_LOG(LOG2_VERB, "wait init status\n");
      // Only a node not yet taken over by the server can be withdrawn; one
      // the server holds is cancelled and completes with -3 without running.
      if (queue_withdraw(srv->queue, &node) == 0) {
        PAL_LOG(LOG2_VERB, "wait init del ok\n");
        pending_add(srv, -1);
        pcond_free(node.done);
        return -1;
      }
      del_tried = true;
      st = load(&node.hd.status);
    }
    if (st == CMDER_NODE_DONE) {
      PAL_LOG(LOG2_VERB, "wait exit status break\n");
      pcond_free(node.done);
      return node.result;
    }
    if (pass == kExecWaitPasses) {
      // The node lives in this frame and the server still holds it, so the
      // wait goes on until the server is done with it; reported once.
      PAL_LOG(LOG2_ERR, "expr[%s]: assert failed\n", "i != MAX_WAIT_TIME");
    }
    if (st == CMDER_NODE_RUNNING && pass < kExecWaitPasses) PAL_LOG(LOG2_VERB, "wait run status\n");
    os_msleep(100);
  }
}

int cmder_exec_wait(cmder_t *srv, const char *cmd, void *param, int timeout_ms) {
  return cmder_exec_wait2(srv, cmd, param, timeout_ms, NULL);
}

int cmder_wait_ready(cmder_t *srv, int n) {
  PL_CHK_ASSERT(srv != NULL, -1);
  if (n <= 0) return -1;
  return wait_ready(srv, n) ? 0 : -1;
}

int cmder_wait_idle(cmder_t *srv, int n) {
  PL_CHK_ASSERT(srv != NULL, -1);
  if (n <= 0) return -1;
  const uint64_t start = os_monotonic_ms();
  for (;;) {
    if (load(&srv->pending) == 0) return 0;
    const uint64_t spent = os_monotonic_ms() - start;
    if (spent >= (uint64_t)n) return -1;
    // The event wakes the waiter when pending drops to 0; the short cap
    // covers a second waiter, which the auto-reset event does not wake.
    const uint64_t left = (uint64_t)n - spent;
    pcond_wait(srv->idle, left < 20 ? (int)left : 20);
  }
}

int cmder_get_pending(cmder_t *srv) {
  PL_CHK_ASSERT(srv != NULL, 0);
  return load(&srv->pending);
}
