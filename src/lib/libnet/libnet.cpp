// The connection handle: open by URL, dispatch by transport kind, close, and
// the round-trip probe that picks the block size.
#include <errno.h>
#include <limits.h>
#include <string.h>

#include <atomic>
#include <string_view>

#include "libnet/libnet.h"
#include "libnet/net_log.h"
#include "libnet/sock.h"
#include "libpal/basic/verr.h"
#include "libpal/env/cond.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_serial.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"
#include "libpal/rt/utils/range_check.h"

net_ssl_read_t g_ssl_read_proc = NULL;
net_ssl_write_t g_ssl_write_proc = NULL;

namespace {

net_tls_ops_t g_tls_ops = {};

// Texts of the query keys "proxy" and "proxy_url".
constexpr uint32_t kProxyTextSize = 256;

// Whole seconds of a time-out query key, range-checked, in ms.
int32_t query_timeout_ms(const char *url, const char *key, int def) {
  return (int32_t)var_int_check(url_get_query_int(url, key, def), key, 1, 600, def) * 1000;
}

// A query value of at most 255 characters into out; -1 with errp set when
// it is longer (cutting a proxy name could pick another proxy, or none).
int proxy_query(const char *url, const char *key, char *out, vperror_t *errp) {
  if (url_get_query(url, key, "", out, kProxyTextSize) != 0) {
    NET_LOG(LOG2_ERR, "query [%s] longer than %u\n", key, (unsigned)kProxyTextSize - 1);
    VPERROR_SET(errp, VERR_INVALID_PARAM, "query [%s] too long", key);
    return -1;
  }
  return 0;
}

// A status of a connection that broke under its user: reset, aborted or
// written after the peer's end, or its network gone.
bool conn_broke(int code) {
  switch (code) {
    case VERR_CONN_RESET:
    case VERR_NET_RESET:
    case VERR_CONN_ABORTED:
    case VERR_BROKEN_PIPE:
    case VERR_NET_DOWN:
    case VERR_NET_UNREACHABLE:
    case VERR_HOST_DOWN:
      return true;
    default:
      return false;
  }
}

// The TCP connect and, for the TLS schemes, the handshake with its one retry
// when the peer closed during the handshake.
int open_tcp(net_conn_t *nc, const url_t *u, const char *url, uint16_t port, sock_tcp_opts_t *opts,
             vperror_t *errp) {
  const bool tls = url_is_ssl(u) != 0;
  if (tls && g_tls_ops.connect == NULL) {
    NET_LOG(LOG2_ERR, "scheme [%s] needs TLS, which this program does not provide\n", u->protocol);
    VPERROR_SET(errp, VERR_GENERAL, "ssl connection failed");
    return -1;
  }
  // A malformed trust setting fails before any connection is made.
  if (tls && g_tls_ops.check != NULL && g_tls_ops.check(NULL, url, u->host, port, errp) != 0) return -1;
  for (int attempt = 0;; attempt++) {
    nc->type = NET_TCP_TYPE;
    nc->transport = sock_tcp_connect(u->host, port, opts, errp);
    if (nc->transport == NULL) {
      // The URL may carry a password: only its shape is logged.
      char shown[URL_TEXT_SIZE];
      NET_LOG(LOG2_DBG, "tcp_connect %s error: %s\n", url_hide_secret_fmt(url, shown), vperror_str(errp));
      return -1;
    }
    if (!tls) return 0;
    int code = 0;
    memset(&nc->err, 0, sizeof(nc->err));
    // The handshake is part of connecting: a peer that accepts and never
    // answers is given the connect time-out, not the read time-out.
    const uint64_t saved = nc->deadline;
    if (opts->connect_timeout > 0) {
      const uint64_t by = os_monotonic_ms() + (uint64_t)opts->connect_timeout;
      if (saved == 0 || by < saved) nc->deadline = by;
    }
    void *ctx = g_tls_ops.connect(NULL, nc, "RC4-SHA", &code);
    nc->deadline = saved;
    if (ctx != NULL) {
      nc->tls = ctx;
      // A daemon whose certificate is refused gets nothing more: no login,
      // no request.
      if (g_tls_ops.check != NULL && g_tls_ops.check(ctx, url, u->host, port, errp) != 0) {
        net_close(nc);
        return -1;
      }
      return 0;
    }
    NET_LOG(LOG2_DBG, "ssl_cli_connect failed");
    sock_close((os_socket_t)nc->transport);
    nc->transport = NULL;
    if (code == VERR_RETRY && attempt == 0) {
      NET_LOG(LOG2_DBG, "ssl_cli_connect aggin ...");
      net_reset_state(nc);
      continue;
    }
    // The handshake left its reason on the connection; the caller sees it
    // after the fixed text.
    // A handshake the peer never answered is a time-out, as a plain
    // connection's silent peer is; a peer that answered no TLS at all is a
    // protocol error; a connection that broke during it broke as any other
    // does (a caller redials it as such); every other failure keeps the
    // general code.
    if (nc->err.code != VERR_OK || nc->err.msg[0] != '\0')
      VPERROR_SET(errp,
                  nc->err.code == VERR_TIMEOUT || nc->err.code == VERR_PROTOCOL || conn_broke(nc->err.code)
                      ? nc->err.code
                      : VERR_GENERAL,
                  "ssl connection failed: %s", vperror_str(&nc->err));
    else
      VPERROR_SET(errp, VERR_GENERAL, "ssl connection failed");
    return -1;
  }
}

}  // namespace

int net_open3(net_conn_t *nc, const char *url, sock_tcp_opts_t *opts, vperror_t *errp) {
  PL_ASSERT(errp!=NULL);
  char buf[URL_TEXT_SIZE + 8];
  url_t u;
  if (url == NULL || url_parser(&u, buf, (int)sizeof(buf), url) != 0) {
    // A text that does not parse may still hold a password: never log it.
    char shown[URL_TEXT_SIZE];
    NET_LOG(LOG2_ERR, "url [%s] syntax error\n", url ? url_safe_hide_fmt(url, shown) : "");
    VPERROR_SET(errp, VERR_INVALID_PARAM, "url syntax error");
    return -1;
  }
  if (std::string_view(u.protocol) == "net" && std::string_view(u.host) == "mem") {
    net_mem_pipe_t *m = net_mem_open();
    if (m == NULL) {
      VPERROR_SET(errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
      return -1;
    }
    nc->type = NET_MEM_TYPE;
    nc->transport = m;
    return 0;
  }
  if (nc->read_timeout == 0) nc->read_timeout = query_timeout_ms(url, "read_timeout", 15);
  if (!url_is_net(&u)) {
    NET_LOG(LOG2_ERR, "unkouwn protocol [%s]\n", u.protocol);
    VPERROR_SET(errp, VERR_NOT_SUPPORTED, "unkouwn protocol");
    return -1;
  }
  sock_tcp_opts_t local;
  if (opts == NULL) {
    memset(&local, 0, sizeof(local));
    local.connect_timeout = query_timeout_ms(url, "connect_timeout", 6);
    local.abort = nc->abort;
    opts = &local;
  }
  char proxy[kProxyTextSize], proxy_url[kProxyTextSize];
  if (proxy_query(url, "proxy", proxy, errp) != 0 || proxy_query(url, "proxy_url", proxy_url, errp) != 0)
    return -1;
  const int pr = conf_proxy_get(proxy_url, proxy, &opts->proxy, errp);
  if (pr < 0) {
    // The caller reports the failure (kmcp names the URL on its one line).
    NET_LOG(LOG2_DBG, "conf_proxy_get [%s] error: %s", proxy, vperror_str(errp));
    if (errp->code == 0) VPERROR_SET(errp, VERR_GENERAL, "proxy failed");
    return pr;
  }
  const uint16_t port = url_get_port(&u);
  if (port == 0) {
    NET_LOG(LOG2_ERR, "needs to specify the port");
    VPERROR_SET(errp, VERR_INVALID_PARAM, "needs to specify the port");
    return -1;
  }
  return open_tcp(nc, &u, url, port, opts, errp);
}

int net_open_timeout(net_conn_t *nc, const char *url, int connect_timeout_ms) {
  // On the heap: net_open3 below already puts a URL buffer on the stack.
  char *copy = (char *)os_malloc(URL_TEXT_SIZE);
  vperror_t *err = (vperror_t *)os_calloc(1, sizeof(vperror_t));
  int r = -1;
  if (copy && err && url && str_safecopy(copy, URL_TEXT_SIZE, url) == 0 &&
      url_set_query_int(copy, "connect_timeout", connect_timeout_ms / 1000, URL_QUERY_SET_ALWAYS) == 0)
    r = net_open3(nc, copy, NULL, err);
  os_free(copy);
  os_free(err);
  return r;
}

// ---- Dispatch ---------------------------------------------------------------

int net_ssl_read_proc(net_conn_t *nc, void *buf, int len) {
  if (nc->ssl_read) return nc->ssl_read(nc, buf, len);
  PL_ASSERT(g_ssl_read_proc!=NULL);
  return g_ssl_read_proc(nc, buf, len);
}

int net_ssl_write_proc(net_conn_t *nc, const void *buf, int len) {
  if (nc->ssl_write) return nc->ssl_write(nc, buf, len);
  PL_ASSERT(g_ssl_write_proc!=NULL);
  return g_ssl_write_proc(nc, buf, len);
}

void net_set_ssl_procs(net_conn_t *nc, net_ssl_read_t read_proc, net_ssl_write_t write_proc) {
  nc->ssl_read = read_proc;
  nc->ssl_write = write_proc;
}

void net_set_default_ssl_procs(net_ssl_read_t read_proc, net_ssl_write_t write_proc) {
  g_ssl_read_proc = read_proc;
  g_ssl_write_proc = write_proc;
}

int net_read(net_conn_t *nc, void *buf, int len) {
  switch (nc->type) {
    case NET_TCP_TYPE:
    case NET_TCP_ALT_TYPE:
      return nc->tls ? net_ssl_read_proc(nc, buf, len) : net_sock_read(nc, buf, len);
    case NET_STDIO_TYPE:
      return net_stdio_read(nc, buf, len);
    case NET_PIPE_SRV_TYPE:
    case NET_PIPE_CLI_TYPE:
      return npipe_read(nc, buf, len);
    case NET_SERIAL_TYPE:
      return os_serial_read((int)(intptr_t)nc->transport, buf, len, nc->read_timeout);
    case NET_MEM_TYPE:
      return net_mem_read((net_mem_pipe_t *)nc->transport, buf, len);
    default:
      return -1;
  }
}

int net_read_some(net_conn_t *nc, void *buf, int len) {
  if ((nc->type == NET_TCP_TYPE || nc->type == NET_TCP_ALT_TYPE) && !nc->tls) return net_sock_read_some(nc, buf, len);
  return net_read(nc, buf, len);
}

int net_write(net_conn_t *nc, const void *buf, int len) {
  if (len == 0) return 0;
  switch (nc->type) {
    case NET_TCP_TYPE:
    case NET_TCP_ALT_TYPE:
      return nc->tls ? net_ssl_write_proc(nc, buf, len) : net_sock_write(nc, buf, len);
    case NET_STDIO_TYPE:
      return net_stdio_write(nc, buf, len);
    case NET_PIPE_SRV_TYPE:
    case NET_PIPE_CLI_TYPE:
      return npipe_write(nc, buf, len);
    case NET_SERIAL_TYPE:
      return os_serial_write((int)(intptr_t)nc->transport, buf, len);
    case NET_MEM_TYPE:
      return net_mem_write((net_mem_pipe_t *)nc->transport, buf, len);
    default:
      return -1;
  }
}

int net_read_all_step(net_conn_t *nc, void *buf, unsigned len, unsigned step) {
  if (step == 0 || len > (unsigned)INT_MAX) return -1;
  char *p = (char *)buf;
  // The steps share one deadline: the transfer is one operation.
  const uint64_t saved = net_deadline_begin(nc);
  unsigned done = 0;
  while (done < len) {
    const unsigned want = len - done < step ? len - done : step;
    const int n = net_read(nc, p + done, (int)want);
    if (n <= 0 || (unsigned)n > want) break;
    done += (unsigned)n;
  }
  net_deadline_end(nc, saved);
  return done == len ? (int)len : -1;
}

int net_read_all(net_conn_t *nc, void *buf, unsigned len) { return net_read_all_step(nc, buf, len, nc->chunk); }

int net_write_all_step(net_conn_t *nc, const void *buf, unsigned len, unsigned step) {
  if (step == 0 || len > (unsigned)INT_MAX) return -1;
  const char *p = (const char *)buf;
  // The steps share one deadline: the transfer is one operation.
  const uint64_t saved = net_deadline_begin(nc);
  unsigned done = 0;
  while (done < len) {
    const unsigned want = len - done < step ? len - done : step;
    const int n = net_write(nc, p + done, (int)want);
    if (n <= 0 || (unsigned)n > want) break;
    done += (unsigned)n;
  }
  net_deadline_end(nc, saved);
  return done == len ? (int)len : -1;
}

int net_write_all(net_conn_t *nc, const void *buf, unsigned len) {
  return net_write_all_step(nc, buf, len, nc->chunk);
}

// ---- Close and state --------------------------------------------------------

int net_close(net_conn_t *nc) {
  net_reset_state(nc);
  switch (nc->type) {
    case NET_TCP_TYPE:
    case NET_TCP_ALT_TYPE:
      if (nc->tls) {
        if (g_tls_ops.free) g_tls_ops.free(nc->tls);
        nc->tls = NULL;
      }
      if (nc->transport) {
        sock_close((os_socket_t)nc->transport);
        nc->transport = NULL;
      }
      return 0;
    case NET_STDIO_TYPE:
    case NET_PIPE_SRV_TYPE:
    case NET_PIPE_CLI_TYPE:
      return 0;
    case NET_SERIAL_TYPE:
      return -1;
    case NET_MEM_TYPE:
      net_mem_close((net_mem_pipe_t *)nc->transport);
      // Cleared so that a second close does not free it again.
      nc->transport = NULL;
      return 0;
    default:
      return -1;
  }
}

int net_kill(net_conn_t *nc, int how) {
  if (nc->type != NET_TCP_TYPE || nc->transport == NULL) return -1;
  return os_socket_kill((os_socket_t)nc->transport, how);
}

void net_reset_state(net_conn_t *nc) {
  nc->closed = 0;
  nc->cancel = 0;
}

const char *net_get_last_errstr(net_conn_t *nc) { return vperror_str(&nc->err); }

int net_rtt_block_size(double avg_ms) {
  if (avg_ms < 2.0) return 0x200000;
  if (avg_ms > 100.0) return 0x4000;
  return 0x10000;
}

int net_measure_rtt_bs(int (*probe)(void *ctx), void *ctx, double *rtt_ms_out) {
  return net_measure_rtt_bs_hook(probe, ctx, 100, NULL, rtt_ms_out);
}

int net_measure_rtt_bs_gap(int (*probe)(void *ctx), void *ctx, int gap_ms, double *rtt_ms_out) {
  return net_measure_rtt_bs_hook(probe, ctx, gap_ms, NULL, rtt_ms_out);
}

namespace {

bool hook_stopped(net_abort_hook_t *h) { return net_abort_hook_fired(h, 0); }

// The gap between two probes, ended promptly by a stop: asleep on the
// hook's event when a stop signals it (a signal taken early only ends one
// sleep: the loop looks again), else in short slices. false when stopped.
bool wait_gap(int gap_ms, net_abort_hook_t *h) {
  constexpr int kSliceMs = 10;
  const bool event = h != NULL && h->wake != NULL && h->check == NULL;
  const uint64_t end = os_monotonic_ms() + (uint64_t)gap_ms;
  for (;;) {
    if (hook_stopped(h)) return false;
    const uint64_t now = os_monotonic_ms();
    if (now >= end) return true;
    const uint64_t left = end - now;
    if (event)
      pcond_wait(h->wake, (int)left);
    else if (h == NULL)
      os_msleep((unsigned)left);
    else
      os_msleep(left < (uint64_t)kSliceMs ? (unsigned)left : (unsigned)kSliceMs);
  }
}

}  // namespace

int net_measure_rtt_bs_hook(int (*probe)(void *ctx), void *ctx, int gap_ms, net_abort_hook_t *abort,
                            double *rtt_ms_out) {
  double sum = 0.0;
  for (int i = 0; i < 3; i++) {
    const uint64_t t0 = os_monotonic_ms();
    if (probe(ctx) < 0) return -1;
    sum += (double)(os_monotonic_ms() - t0);
    if (i < 2 && gap_ms > 0 && !wait_gap(gap_ms, abort)) return -1;
  }
  const double avg = sum / 3.0;
  if (rtt_ms_out) *rtt_ms_out = avg;
  return net_rtt_block_size(avg);
}

// ---- Layer start and end ----------------------------------------------------

void net_set_tls_ops(const net_tls_ops_t *ops) {
  if (ops)
    g_tls_ops = *ops;
  else
    g_tls_ops = net_tls_ops_t{};
}

int net_init(void) {
  if (g_tls_ops.init) g_tls_ops.init();
  return 0;
}

int net_exit(void) {
  if (g_tls_ops.exit) g_tls_ops.exit();
  sock_env_exit();
  return 0;
}
