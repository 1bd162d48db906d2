// Network connection layer: the connection handle net_conn_t, which hides a
// transport (TCP with or without TLS, standard input and output, named
// pipes, a serial line, an in-memory loop) behind one read, one write and
// one close call, opens TCP connections by URL, and moves exact lengths with
// time-outs, a cancel word and an abort hook.
//
// Calls return 0 or a byte count on success and a negative value on failure
// unless said otherwise. A connection is used by one thread at a time; only
// its cancel word (and the abort hook's aborted word) may be written by
// another thread while it is in use.
#pragma once

#include <stdint.h>

#include "libpal/basic/verr.h"

// Caller-owned abort hook, polled between the wait slices of the connect,
// read and write loops. aborted may be set by another thread at any time; check, when
// set, is asked with user (and the loop's time-out, 0 from the connect loop)
// and a non-zero result aborts as well. wake, when set, is an event the
// setter of aborted signals after it: a wait with nothing else to watch
// (the gaps between round-trip probes, with no check) sleeps on it instead
// of polling. The hook does not own it.
typedef struct net_abort_hook_s {
  int32_t aborted;
  int (*check)(void *user, int timeout_ms);
  void *user;
  struct pcond_s *wake;
} net_abort_hook_t;

// True when hook (NULL: never) says stop: its aborted word is set, or its
// check, asked with timeout_ms, answers non-zero. Any thread.
bool net_abort_hook_fired(net_abort_hook_t *hook, int timeout_ms);

// Transport kinds (net_conn_t.type).
#define NET_TCP_TYPE 0
#define NET_TCP_ALT_TYPE 1
#define NET_STDIO_TYPE 2
#define NET_PIPE_SRV_TYPE 3
#define NET_PIPE_CLI_TYPE 4
#define NET_SERIAL_TYPE 5
#define NET_MEM_TYPE 6

typedef struct net_conn_s net_conn_t;

// TLS read and write procedures of a connection: bytes or -1.
typedef int (*net_ssl_read_t)(net_conn_t *nc, void *buf, int len);
typedef int (*net_ssl_write_t)(net_conn_t *nc, const void *buf, int len);

// Embedded in its owner and zeroed by it; a zeroed record is closed. This
// module allocates nothing for the record itself.
struct net_conn_s {
  uint32_t type;           // NET_*_TYPE
  void *transport;         // os_socket_t (kinds 0, 1), pipe record (3, 4),
                           // descriptor (5), net_mem_pipe_t (6); unused for 2
  void *tls;               // TLS context; NULL: plain
  int32_t read_timeout;    // ms, the limit of one socket read or write call
                           // or operation; 0 at open: taken from the URL
  uint32_t chunk;          // step of net_read_all and net_write_all
  vperror_t err;           // last failure of the read and write loops
  uint8_t closed;          // the peer closed: socket I/O fails with VERR_NET_RESET
  uint32_t cancel;         // non-zero: blocking socket I/O fails with VERR_CANCELLED
  net_abort_hook_t *abort; // NULL or polled by the read and write loops
  net_ssl_read_t ssl_read;
  net_ssl_write_t ssl_write;
  uint64_t deadline;       // monotonic ms; non-zero while an operation made
                           // of several socket calls runs (net_deadline_begin)
};

// In-memory loop: what is written is read back. A write after a read
// replaces the buffered bytes.
typedef struct net_mem_pipe_s net_mem_pipe_t;

struct sock_tcp_opts_s;

// ---- Opening ----------------------------------------------------------------

// Opens nc by URL: "net://mem" is the in-memory loop; the schemes "tcp",
// "http", "kmp" (plain) and "tcps", "https", "kmps" (TLS) connect by TCP to
// the URL's host and port (80 and 443 by default for http and https).
// Query keys: "read_timeout" (s, 1..600, default 15; used only when
// nc->read_timeout is 0), "connect_timeout" (s, 1..600, default 6; only without
// opts), "proxy" (a proxy name) and "proxy_url". The connect time-out bounds
// the TCP connect and, counted afresh, the TLS handshake. With opts NULL the
// connect options come from the URL and nc->abort; a caller's opts keep their own
// values and only get the proxy filled in. errp is required (a hard assertion).
// Failures are recorded in errp: VERR_INVALID_PARAM "url syntax error",
// VERR_NOT_SUPPORTED "unkouwn protocol", VERR_INVALID_PARAM "needs to specify
// the port", VERR_GENERAL "proxy failed", VERR_GENERAL "ssl connection failed"
// (VERR_TIMEOUT when the handshake was not answered in time, the break's own
// code such as VERR_CONN_RESET when the connection broke during it), the TLS layer's
// trust check (net_tls_ops_t.check: before connecting, and after the
// handshake, before anything else is sent), or the connect's own record.
int net_open3(net_conn_t *nc, const char *url, struct sock_tcp_opts_s *opts, vperror_t *errp);
// net_open3 of a copy of url whose "connect_timeout" is connect_timeout_ms
// / 1000 seconds, with options from the URL and a private error record.
int net_open_timeout(net_conn_t *nc, const char *url, int connect_timeout_ms);

// ---- Transfer ---------------------------------------------------------------

// One read or write through the connection's transport. For sockets: len,
// a shorter count (peer closed, time-out, failed wait; the reason in
// nc->err), or -1. net_write of len 0 is 0 for every kind.
int net_read(net_conn_t *nc, void *buf, int len);
// net_read that returns as soon as anything came on a plain socket
// (net_sock_read_some), so that its time-out counts from the last byte;
// the same as net_read for every other transport.
int net_read_some(net_conn_t *nc, void *buf, int len);
int net_write(net_conn_t *nc, const void *buf, int len);
// Exactly len bytes in steps of at most step bytes: len, or -1 when any
// step moves nothing or fails (a short transfer is never success). step 0
// or a len beyond the int range is -1.
int net_read_all_step(net_conn_t *nc, void *buf, unsigned len, unsigned step);
int net_read_all(net_conn_t *nc, void *buf, unsigned len);  // step nc->chunk
int net_write_all_step(net_conn_t *nc, const void *buf, unsigned len, unsigned step);
int net_write_all(net_conn_t *nc, const void *buf, unsigned len);

// The socket loops: wait in slices of at most 300 ms (reads) or 500 ms
// (writes), polling the cancel word and the abort hook between slices,
// until len bytes moved or read_timeout ms passed since the call, or,
// inside an operation under a deadline, until that deadline when it comes
// first (then VERR_TIMEOUT is recorded with the short count). Bytes the peer sent
// before it reset the connection are still read. A connection of kind
// NET_STDIO_TYPE reads standard input or writes standard output instead.
int net_sock_read(net_conn_t *nc, void *buf, int len);
int net_sock_write(net_conn_t *nc, const void *buf, int len);
// net_sock_read that returns as soon as anything came: whatever the socket
// holds, up to len, with the same waits, time-out and results when it holds
// nothing. A reader with a buffer of its own takes several records in one
// call this way.
int net_sock_read_some(net_conn_t *nc, void *buf, int len);
// For a loop that waits on something other than the socket in the same
// slices: the moment a call started at start gives up (read_timeout after
// it, or the operation's deadline when that comes first), and the check
// between two slices: 0, or -1 with VERR_CANCELLED recorded when the cancel
// word or the abort hook says stop.
uint64_t net_call_limit(const net_conn_t *nc, uint64_t start);
int net_check_stop(net_conn_t *nc);
int net_stdio_read(net_conn_t *nc, void *buf, int len);
int net_stdio_write(net_conn_t *nc, const void *buf, int len);

// TLS transfer through nc->ssl_read / ssl_write, else the process defaults;
// neither set is a hard assertion.
int net_ssl_read_proc(net_conn_t *nc, void *buf, int len);
int net_ssl_write_proc(net_conn_t *nc, const void *buf, int len);
void net_set_ssl_procs(net_conn_t *nc, net_ssl_read_t read_proc, net_ssl_write_t write_proc);
void net_set_default_ssl_procs(net_ssl_read_t read_proc, net_ssl_write_t write_proc);
extern net_ssl_read_t g_ssl_read_proc;
extern net_ssl_write_t g_ssl_write_proc;

// One deadline, read_timeout ms from now (monotonic clock), over an
// operation made of several socket calls: a TLS handshake, a TLS read or
// write, an exact-length transfer in steps. Without it every socket call
// would get a fresh time-out, and a peer that trickles a byte now and then
// would hold the operation without end. An operation that is already under
// a deadline keeps it (nesting never extends it). Returns the value to hand
// to net_deadline_end, which restores it; the same thread calls both.
uint64_t net_deadline_begin(net_conn_t *nc);
void net_deadline_end(net_conn_t *nc, uint64_t saved);

// ---- Closing and state ------------------------------------------------------

// Clears closed and cancel, then closes the transport: TCP kinds free the
// TLS context and close the socket (the record is zeroed-closed again); the
// in-memory loop is freed; pipes and standard I/O stay open. 0, or -1 for
// the serial kind (left open) and unknown kinds.
int net_close(net_conn_t *nc);
// Shutdown of a TCP connection (how: 0 read side, 1 write side, other both):
// os_socket_kill's 1 or 0; -1 for other kinds.
int net_kill(net_conn_t *nc, int how);
// closed = 0, cancel = 0, before reopening the record.
void net_reset_state(net_conn_t *nc);
const char *net_get_last_errstr(net_conn_t *nc);

// Runs probe three times (100 ms apart) and picks a block size from the
// average round trip: below 2 ms 0x200000, above 100 ms 0x4000, else
// 0x10000. The average (ms) goes to rtt_ms_out when given. -1 when a probe
// fails.
int net_measure_rtt_bs(int (*probe)(void *ctx), void *ctx, double *rtt_ms_out);
// The same with gap_ms between the probes (0: back to back).
int net_measure_rtt_bs_gap(int (*probe)(void *ctx), void *ctx, int gap_ms, double *rtt_ms_out);
// The same, the gaps cut short by abort (its aborted word, the gap asleep
// on its wake event where it has one and no check, else aborted and check
// polled every 10 ms; NULL: none): -1 once it is set. Any thread; probe
// runs on the caller's thread.
int net_measure_rtt_bs_hook(int (*probe)(void *ctx), void *ctx, int gap_ms, net_abort_hook_t *abort,
                            double *rtt_ms_out);
// The block size of an average round trip of avg_ms, as above.
int net_rtt_block_size(double avg_ms);

// ---- TLS layer hook ---------------------------------------------------------

// The TLS layer plugs in here. Without it the TLS schemes fail to open with
// -1 "ssl connection failed" and a log line naming the scheme.
typedef struct net_tls_ops_s {
  int (*init)(void);  // the shared client configuration
  int (*exit)(void);
  // Client handshake over nc's socket; the TLS context, or NULL with *code
  // set (VERR_RETRY: the peer closed during the handshake, worth one retry).
  // conf NULL is the shared configuration.
  void *(*connect)(void *conf, net_conn_t *nc, const char *cipher, int *code);
  void (*free)(void *tls);  // frees a context connect returned
  // Trust in the peer's certificate, for the URL url that names the peer as
  // host and port. Asked with tls NULL before the TCP connect (the URL's
  // trust settings are read and checked), then with the context connect
  // returned (the certificate the peer presented is checked). 0, or -1 with
  // errp set: the connection is not made. NULL: every certificate is taken.
  int (*check)(void *tls, const char *url, const char *host, uint16_t port, vperror_t *errp);
} net_tls_ops_t;
// Installs ops (copied; NULL removes them).
void net_set_tls_ops(const net_tls_ops_t *ops);

// Process start and end of the layer: the TLS layer's configuration is made
// and freed; net_exit also stops the socket event loop. 0.
int net_init(void);
int net_exit(void);

// ---- Further transports -----------------------------------------------------

net_mem_pipe_t *net_mem_open(void);
// Copies what is buffered and unread (up to len); 0 when nothing is left.
int net_mem_read(net_mem_pipe_t *m, void *buf, int len);
// Appends (after dropping the buffer when anything of it was read); len, or
// -1 when memory is short.
int net_mem_write(net_mem_pipe_t *m, const void *buf, int len);
int net_mem_close(net_mem_pipe_t *m);
// Named pipes of kinds NET_PIPE_SRV_TYPE and NET_PIPE_CLI_TYPE; another kind
// is a hard assertion. A failed server read is logged and gives 0.
int npipe_read(net_conn_t *nc, void *buf, int len);
int npipe_write(net_conn_t *nc, const void *buf, int len);
