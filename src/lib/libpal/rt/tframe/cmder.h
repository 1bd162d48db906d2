// Command server: one named thread that owns a queue of work nodes and runs
// them one at a time, in queue order, through caller-supplied procedures.
//
// Three kinds of node: messages (an id and a private copy of the caller's
// data), posted functions, and exec-and-wait commands whose poster blocks for
// the result. Beside the nodes the thread runs optional procedures at start
// (init_proc, and again on request), at the end (exit_proc) and at most once
// per interval (timer_proc).
//
// Calling order: cmder_init; posts from any threads; optionally
// cmder_wait_idle until it returns 0; then cmder_exit from a thread that is
// neither the server thread nor inside another call on the same server.
// Every node carries the queue's link as its first word, so a message costs a
// single allocation (node, data copy and link together).
#pragma once

#include <stdint.h>

#include "libpal/basic/queue.h"
#include "libpal/env/cond.h"
#include "libpal/os/os_thread.h"

// Server status; changed only by compare-and-swap on the server thread.
#define CMDER_INIT_STATUS 0
#define CMDER_READY_STATUS 1
#define CMDER_EXIT_STATUS 2

// Node types.
#define CMDER_NODE_EXEC_WAIT 1
#define CMDER_NODE_FUNC 2
#define CMDER_NODE_MSG 3

// Node status; messages keep QUEUED for their whole life.
#define CMDER_NODE_QUEUED 0
#define CMDER_NODE_RUNNING 2
#define CMDER_NODE_DONE 3
#define CMDER_NODE_DELETED 4  // a function node withdrawn before it ran

// Handed to every procedure; cleared to zero before each call.
typedef struct cmder_proc_ctx_s {
  int exit;         // set to 1 to end the server loop after the current step
  int *cancel;      // cmd_proc only: the command's cancel word (read it atomically)
  int need_reinit;  // set to 1 to have init_proc run again after this step
  void *user;       // user data of the creation record
  void *arg;        // the node's argument (messages, commands); NULL otherwise
} cmder_proc_ctx_t;

typedef int (*cmder_proc_t)(cmder_proc_ctx_t *ctx);
typedef int (*cmder_cmd_proc_t)(const char *cmd, void *param, cmder_proc_ctx_t *ctx);
typedef int (*cmder_msg_proc_t)(int id, void *data, cmder_proc_ctx_t *ctx);
typedef void (*cmder_msg_done_t)(void *user, void *arg);
typedef void (*cmder_func_t)(void *arg);

// Creation record; copied (the name included), so the caller's copy may go
// away after cmder_init. The results of init, exit, timer and msg procedures
// are ignored.
typedef struct cmder_param_s {
  void *user;
  int max;                // queue bound; 0 = unbounded
  int timer_interval_ms;  // longest queue wait and period of timer_proc; <= 0 gives 1000
  const char *name;       // thread name
  cmder_proc_t init_proc;
  cmder_proc_t exit_proc;
  cmder_proc_t timer_proc;
  cmder_cmd_proc_t cmd_proc;
  cmder_msg_proc_t msg_proc;
  cmder_msg_done_t msg_done;  // after each message, and for messages dropped at exit
  const void *sigmask;        // handed unchanged to os_thread_init2
} cmder_param_t;

// Common head of every node.
typedef struct cmder_node_s {
  void *link;  // the queue's link while the node is queued
  int32_t type;
  int32_t status;  // atomic: poster and server both change it
} cmder_node_t;

// Lives on the stack of the thread waiting for it.
typedef struct cmder_exec_node_s {
  cmder_node_t hd;
  int cancel;  // atomic; set by the waiter once it stops waiting
  const char *cmd;
  void *arg;
  void *param;
  int result;
  pcond_t *done;  // signalled by the server just before the status becomes DONE
} cmder_exec_node_t;

// One allocation: the node, then the name with its NUL.
typedef struct cmder_func_node_s {
  cmder_node_t hd;
  const char *name;  // the copy behind the node
  cmder_func_t fn;
  void *arg;
  uint8_t auto_free;  // the server frees the node after running it
} cmder_func_node_t;

// One allocation: the node, then (at the next multiple of the largest
// alignment) the data copy followed by one NUL, so that data is aligned for any type and a text
// without its NUL still reads as a text.
typedef struct cmder_msg_node_s {
  cmder_node_t hd;
  int32_t id;
  void *data;  // the copy behind the node, or NULL
  void *arg;
} cmder_msg_node_t;

typedef struct cmder_s {
  int32_t status;      // CMDER_*_STATUS
  int32_t pending;     // nodes accepted and not yet finished; never below 0
  uint64_t last_tick;  // monotonic ms of the last timer_proc call; 0 = none yet
  queue_t *queue;
  os_thread_t *thread;
  cmder_param_t param;
  cmder_proc_ctx_t ctx;
  // Stop request of cmder_exit, apart from ctx, which the server clears
  // before every procedure call while cmder_exit runs on another thread.
  int32_t stop;
  cmder_node_t wake;  // pushed by cmder_exit to wake the server; not a node
  pcond_t *idle;      // signalled each time pending drops to 0
  pcond_t *ready;     // signalled each time the status becomes READY
} cmder_t;

// A new server whose thread is starting (status INIT until init_proc and the
// first timer step have run), or NULL. A negative queue bound or a NULL name
// is refused.
cmder_t *cmder_init(const cmder_param_t *param);

// Stops the thread (woken, then cancelled as os_thread_wait_kill_exit does
// when it does not end within 2000 ms), hands every message still queued to
// msg_done (never to msg_proc), completes queued commands with -3, hands
// kept function nodes back to their posters as DONE, frees what the server
// owns and the record. Returns 0; -1 (a soft assertion, nothing done) when
// called on the server thread; -3 when the cancelled thread still runs: the
// record and its queue then stay allocated and queued nodes with it (logged).
int cmder_exit(cmder_t *srv);

// Queues message id with a copy of len bytes of data (NULL data: no copy,
// msg_proc receives NULL) and arg. timeout_ms bounds the wait for room in a
// full bounded queue. 0; -3 server not ready; -4 no memory (or a negative
// len); -2 the queue refused the node.
int cmder_post_msg_imp(cmder_t *srv, int id, const void *data, int len, void *arg, int timeout_ms);
// The same for a text, its NUL included; NULL text: no data.
int cmder_post_msg3(cmder_t *srv, int id, const char *text, void *arg, int timeout_ms);
int cmder_post_msg(cmder_t *srv, const char *text);               // id 0, no arg, no wait
int cmder_post_msg2(cmder_t *srv, const char *text, void *arg);  // id 0, no wait

// Queues fn(arg) under name. Returns the node as a handle, or NULL (not
// ready, no memory, queue refused). With auto_free the server frees the node
// after running it and the handle must not be used; without, the poster
// releases it with cmder_wait_close_func.
cmder_node_t *cmder_post_func_imp(cmder_t *srv, const char *name, uint8_t auto_free, cmder_func_t fn,
                                  void *arg);
// Auto-freed: 0, or -1 when posting failed.
int cmder_post_func(cmder_t *srv, const char *name, cmder_func_t fn, void *arg);
// Kept for the poster: the handle or NULL.
cmder_node_t *cmder_post_func2(cmder_t *srv, const char *name, cmder_func_t fn, void *arg);

// Releases a handle of cmder_post_func2: a node still queued is withdrawn
// (it never runs; the server frees it) and 0 returned; a running node is
// polled up to n times at 1 ms; a done node is freed and 0 returned; -1 when
// it is still running (the handle stays valid).
int cmder_wait_close_func(cmder_node_t *h, int n);

// Queues cmd for cmd_proc and waits up to timeout_ms (-1: no limit) for its
// result, which it returns; -4 without cmd_proc. -3: the server is not ready,
// or it found the command cancelled after the wait ended; -2: the queue
// refused it; -1: the command was withdrawn unstarted after the wait ended.
// Once the wait ends the command's cancel word is set; a command already
// running is waited for until it ends, however long, because the node lives
// in this call's frame. Must not be called from the server's own procedures
// with timeout -1.
int cmder_exec_wait2(cmder_t *srv, const char *cmd, void *param, int timeout_ms, void *arg);
int cmder_exec_wait(cmder_t *srv, const char *cmd, void *param, int timeout_ms);

// 0 when the server is READY, waiting for it up to 1 s; -1 (logged) when it
// is not.
int cmder_init_check(cmder_t *srv);

// 0 as soon as the status is READY / pending is 0; -1 after n ms (the
// waiter sleeps on an event the server signals when its status becomes
// READY, or when pending drops to 0); n <= 0: -1 without looking. An idle 0
// means every node posted before the call has been processed completely.
int cmder_wait_ready(cmder_t *srv, int n);
int cmder_wait_idle(cmder_t *srv, int n);

int cmder_get_pending(cmder_t *srv);
