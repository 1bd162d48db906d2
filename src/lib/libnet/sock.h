// Client sockets and the server-side socket event loop.
//
// sock_tcp_connect makes a non-blocking, no-delay TCP connection within a
// time-out, answering an abort hook between 200 ms wait slices; a proxy in
// the options hands the job to proxy_tcp_connect. Failures are recorded in
// the caller's error record (which may be NULL) and the socket is closed.
//
// The event loop is one thread "listen" per process that waits on a
// readiness poller and dispatches the sockets registered with it: listening
// sockets are accepted (then handed to a callback or to one thread per
// connection) and connected sockets run a receive procedure, with optional
// first-receive and idle time-outs. Only the loop thread touches the poller
// and the pool while it waits; other threads that add or remove entries
// wake it and take the loop's lock, so they wait at most for the current
// pass of callbacks to end.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "libnet/libnet.h"
#include "libnet/proxy.h"
#include "libpal/basic/verr.h"
#include "libpal/memory/lbuf.h"
#include "libpal/network/os_poller.h"
#include "libpal/network/os_socket.h"
#include "libpal/os/os_thread.h"

// ---- Client sockets ---------------------------------------------------------

// TCP connect options; zero the record before filling it.
typedef struct sock_tcp_opts_s {
  int32_t connect_timeout;  // ms for the whole connect (each proxy step too)
  int32_t sockbuf;          // receive and send buffer bytes; 0: system default
  int32_t nowait;           // one connect call; "in progress" counts as success
  conf_proxy_t proxy;       // proto 0: direct connection
  net_abort_hook_t *abort;  // NULL or polled while the connect waits
} sock_tcp_opts_t;

// Resolves host (first answer of any family) and connects to port. The socket
// belongs to the caller (close it with sock_close); NULL with errp set:
// VERR_INVALID_PARAM "addrinfo_addr %s failed", VERR_TIMEOUT "connection
// timeout", VERR_ABORTED "connection aborted", VERR_CONN_REFUSED "connection
// refused", or the status and text of the system error. A port outside 1..65535
// fails with VERR_INVALID_PARAM before resolving.
os_socket_t sock_tcp_connect(const char *host, int port, sock_tcp_opts_t *opts, vperror_t *errp);

// A UDP socket connected to host:port, or NULL with errp set.
os_socket_t sock_udp_open(const char *host, int port, vperror_t *errp);

// Shuts both directions down and closes the socket; 0.
int sock_close(os_socket_t s);
// Shutdown of one direction (os_socket_kill's how): 0, or -1 with errno.
int sock_kill(os_socket_t s, int how);

// os_socket_send, os_socket_recv, os_socket_urecv and os_socket_usend.
ssize_t sock_send(os_socket_t s, const void *data, size_t len);
ssize_t sock_recv(os_socket_t s, void *data, size_t len);
ssize_t sock_urecv(os_socket_t s, os_ipaddr_t *from, void *data, size_t len);
ssize_t sock_usend(os_socket_t s, const os_ipaddr_t *addr, const void *data, size_t len);

// ---- Event loop -------------------------------------------------------------

// Context kinds; the first word of every context the poller hands back.
#define SOCKET_TYPE_CALLBACK 1
#define SOCKET_TYPE_LISTEN 2
#define SOCKET_TYPE_EVENT 3

// Receive procedure of a connected socket: events are the poller's bits; a
// negative result deletes the context (and closes the socket). It must not
// delete its own context otherwise.
typedef int (*sock_event_proc_t)(os_socket_t s, unsigned events, void *user);
// A new connection with its peer (kind 2), or a ready socket with a NULL
// peer (kind 1). The accepted socket belongs to the procedure.
typedef int (*sock_accept_proc_t)(os_socket_t s, os_ipaddr_t *peer, void *user);
// Called after every wait of the loop, on the loop thread.
typedef void (*sock_tick_proc_t)(void *user);

// Context of kinds 1 and 2, built and owned by the server using the loop.
// Kind 1 uses only accept_proc and user. Kind 2 accepts every pending
// connection and hands each to accept_proc when set, else to a detached
// thread "<name>_work" running work_proc with the socket as its argument
// (the thread then owns the socket).
typedef struct sock_listen_s {
  uint32_t type;  // SOCKET_TYPE_CALLBACK or SOCKET_TYPE_LISTEN
  const char *name;
  sock_accept_proc_t accept_proc;
  os_thread_fn_t work_proc;
  void *user;
} sock_listen_t;

// Context of a connected socket (kind 3), from the loop's pool.
typedef struct sock_event_s {
  uint32_t type;  // SOCKET_TYPE_EVENT
  sock_event_proc_t proc;
  void *user;
  os_socket_t socket;
  uint64_t last;    // monotonic ms of the last activity
  uint8_t first;    // 1 until the first readiness
  uint8_t req_del;  // 1: deleted by the loop at its next pass
} sock_event_t;

struct sock_loop_sync_s;

// The loop; one per process in g_sock_env.
typedef struct poller_event_s {
  os_poller_t *poller;
  lbuf_t *events;       // pool "events" of sock_event_t
  os_thread_t *thread;  // "listen"; NULL once stopped
  uint32_t stop;
  uint32_t left;        // the thread outlived its cancel: poller_event_free frees nothing
  int32_t wait_ms;             // poller wait of one pass (1000)
  int32_t first_recv_timeout;  // ms; 0 = off
  int32_t idle_timeout;        // ms; 0 = off
  sock_tick_proc_t tick;
  void *tick_user;
  struct sock_loop_sync_s *sync;  // the loop's lock; private
} poller_event_t;

typedef struct sock_event_param_s {
  int32_t first_recv_timeout;
  int32_t idle_timeout;
  sock_tick_proc_t tick;
  void *tick_user;
} sock_event_param_t;

extern poller_event_t *g_sock_env;

// Starts the process's loop once and returns when its thread runs; 0. A
// second call does nothing.
int sock_env_init(void);
// Stops and frees the loop when there is one; 0.
int sock_env_exit(void);
// Takes the time-outs and the tick procedure; 0 (-1 without a loop).
int sock_event_set_param(const sock_event_param_t *p);

// Registers a connected socket with the loop for events (OS_POLLER_EV_*).
// From here on the loop owns the socket: it is closed when the context is
// deleted. NULL when there is no loop or no room: the socket is closed then.
sock_event_t *sock_add_event(os_socket_t s, unsigned events, sock_event_proc_t proc, void *user);
// Marks e for deletion at the loop's next pass and wakes the loop; 0. From
// another thread a context the loop no longer holds is ignored.
int sock_del_event_proc(sock_event_t *e);
// Removes e's socket from the poller and frees e; the socket stays open; 0.
// Meant for the loop thread; another thread takes the loop's lock and must
// know that e is still registered.
int sock_del_event(poller_event_t *pe, sock_event_t *e);

// Registers a listening (kind 2) or callback (kind 1) socket for readiness
// to read; ctx must live until sock_del_listen returns. The socket stays
// the caller's. 0, or -1 without a loop or when the poller is full.
int sock_add_listen(os_socket_t s, sock_listen_t *ctx);
// Stops watching s; once this returns no callback of its context runs. 0.
int sock_del_listen(os_socket_t s);

// The loop's dispatch, the poller callback; ctx is the context registered.
int sock_events_callback(os_poller_t *poller, os_poller_object_t *object, uint32_t events, void *ctx);

// A loop with its thread running; crit (the process ends) on failure.
poller_event_t *poller_event_open(void);
// Stops and joins the thread (1000 ms, then cancels it as
// os_thread_wait_kill_exit does; a thread that still runs then sets left); 0.
int poller_event_stop(poller_event_t *pe);
// Frees a stopped loop, closing the sockets still registered; 0.
int poller_event_free(poller_event_t *pe);
