// Adapter between the TLS layer and the network connection handle.
#include "libssl/ssl_net.h"

#include <string.h>

#include "liblog/log2.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/network/os_socket.h"
#include "libssl/ssl_rx.h"
#include "libssl/ssl_tx.h"
#include "libssl/ssl_trust.h"

#define SSL_LOG(level_word, fmt, ...) \
  log2_printf(NULL, (level_word), "sslcli", __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)

namespace {

int bio_recv_io(void *io, void *buf, int len) { return ssl_bio_recv((net_conn_t *)io, buf, len); }
int bio_send_io(void *io, const void *buf, int len) { return ssl_bio_send((net_conn_t *)io, buf, len); }

// The transport points at nc itself: nc must outlive the TLS context, which
// it owns through nc->tls.
ssl_transport_t transport_of(net_conn_t *nc) {
  return ssl_transport_t{nc, bio_recv_io, bio_send_io, nc->read_timeout};
}

void *ops_connect(void *conf, net_conn_t *nc, const char *cipher, int *code) {
  return ssl_cli_connect2((ssl_cli_conf_t *)conf, nc, cipher, code);
}

void ops_free(void *tls) { ssl_close((ssl_tls_t *)tls); }

// The settings are read again after the handshake rather than kept from the
// first call: the connection layer holds no state of this layer between them.
int ops_check(void *tls, const char *url, const char *host, uint16_t port, vperror_t *errp) {
  ssl_trust_t *t = (ssl_trust_t *)os_malloc0(sizeof(ssl_trust_t));
  if (t == NULL) {
    VPERROR_SET(errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
    return -1;
  }
  int rc = ssl_trust_load(url, t, errp);
  if (rc == 0 && tls != NULL) rc = ssl_trust_verify(t, (const ssl_tls_t *)tls, host, port, errp);
  os_free(t);
  return rc;
}

// From here on the connection's records are opened on a thread of their
// own, ahead of the reads, and sealed on another, behind the writes.
// Without them (no thread, no memory) the reads and writes do it
// themselves, as before: slower, the same bytes.
void start_workers(ssl_tls_t *tls, net_conn_t *nc) {
  if (nc->transport == NULL || (nc->type != NET_TCP_TYPE && nc->type != NET_TCP_ALT_TYPE)) return;
  const int fd = os_socket_fd((os_socket_t)nc->transport);
  if (ssl_tls_rx_start(tls, fd) != 0) {
    SSL_LOG(LOG2_DBG, "no decrypt-ahead reader: records are opened by the reads");
    return;
  }
  if (ssl_tls_tx_start(tls, fd) != 0) SSL_LOG(LOG2_DBG, "no seal-behind writer: records are sealed by the writes");
}

int stop_of(void *nc) { return net_check_stop((net_conn_t *)nc); }

// What a reader's read or a writer's write ended with, told to the
// connection as its socket loops would have: the peer's end marks it closed.
void note_end(net_conn_t *nc, int code, const char *why) {
  if (code == VERR_NET_RESET) nc->closed = 1;
  if (code == VERR_TIMEOUT || code == VERR_NET_RESET) VPERROR_SET(&nc->err, code, "%s", verr2str(code));
  if (code == VERR_GENERAL) VPERROR_SET(&nc->err, code, "%s", why);
}

}  // namespace

int ssl_bio_recv(net_conn_t *nc, void *buf, int len) {
  const int r = net_sock_read_some(nc, buf, len);
  if (r < 0) return -1;
  if (r == 0 && len > 0 && !nc->closed) return -1;
  return r;
}

int ssl_bio_send(net_conn_t *nc, const void *buf, int len) {
  const int r = net_sock_write(nc, buf, len);
  return r < 0 ? -1 : r;
}

ssl_tls_t *ssl_cli_connect2(ssl_cli_conf_t *conf, net_conn_t *nc, const char *cipher, int *code_out) {
  if (nc == NULL) return NULL;
  const ssl_transport_t tr = transport_of(nc);
  int code = VERR_GENERAL;
  char why[512];
  // Only what this handshake's socket calls record may explain its failure.
  memset(&nc->err, 0, sizeof(nc->err));
  const uint64_t saved = net_deadline_begin(nc);
  ssl_tls_t *tls = ssl_cli_connect_io2(conf, &tr, cipher, &code, why, (unsigned)sizeof(why));
  net_deadline_end(nc, saved);
  if (tls != NULL) {
    start_workers(tls, nc);
    net_set_ssl_procs(nc, ssl_recv_proc, ssl_send_proc);
    return tls;
  }
  if (code_out != NULL) *code_out = code;
  // The reason stays with the connection; the library's text, else (when
  // the socket calls failed) theirs, which they have recorded already.
  if (why[0] != '\0' || nc->err.code == VERR_OK)
    VPERROR_SET(&nc->err, code, "%s", why[0] ? why : "handshake failed");
  return NULL;
}

ssl_tls_t *ssl_cli_connect(ssl_cli_conf_t *conf, net_conn_t *nc, const char *cipher) {
  return ssl_cli_connect2(conf, nc, cipher, NULL);
}

ssl_tls_t *ssl_srv_new(ssl_srv_conf_t *conf, net_conn_t *nc) {
  if (nc == NULL) return NULL;
  const ssl_transport_t tr = transport_of(nc);
  char why[512];
  memset(&nc->err, 0, sizeof(nc->err));
  const uint64_t saved = net_deadline_begin(nc);
  ssl_tls_t *tls = ssl_srv_new_io2(conf, &tr, why, (unsigned)sizeof(why));
  net_deadline_end(nc, saved);
  if (tls == NULL) {
    // The library's reason for a handshake it refused stays with the
    // connection, for the server's log line; a peer that went away has
    // the reason its socket calls recorded.
    if (why[0] != '\0') VPERROR_SET(&nc->err, VERR_PROTOCOL, "%s", why);
    return NULL;
  }
  start_workers(tls, nc);
  nc->tls = tls;
  net_set_ssl_procs(nc, ssl_recv_proc, ssl_send_proc);
  return tls;
}

int ssl_recv_proc(net_conn_t *nc, void *buf, int len) {
  ssl_tls_t *tls = (ssl_tls_t *)nc->tls;
  if (tls == NULL) return -1;
  // The time-out may have been changed on the connection since the handshake.
  tls->tr.read_timeout_ms = nc->read_timeout;
  const uint64_t saved = net_deadline_begin(nc);
  int r;
  if (tls->rx == NULL || len <= 0 || buf == NULL) {
    r = ssl_tls_read(tls, buf, len);
  } else {
    // The reader sees the socket's end; the connection learns of it here,
    // on its own thread, as the socket loops would have told it.
    int code = VERR_OK;
    char why[160];
    r = ssl_rx_read(tls->rx, buf, len, net_call_limit(nc, os_monotonic_ms()), stop_of, nc, &code, why,
                    (unsigned)sizeof(why));
    note_end(nc, code, why);
  }
  net_deadline_end(nc, saved);
  return r;
}

int ssl_send_proc(net_conn_t *nc, const void *buf, int len) {
  ssl_tls_t *tls = (ssl_tls_t *)nc->tls;
  if (tls == NULL) return -1;
  tls->tr.read_timeout_ms = nc->read_timeout;
  const uint64_t saved = net_deadline_begin(nc);
  int r;
  if (tls->tx == NULL || len <= 0 || buf == NULL) {
    r = ssl_tls_write(tls, buf, len);
  } else {
    int code = VERR_OK;
    char why[160];
    r = ssl_tx_write(tls->tx, buf, len, net_call_limit(nc, os_monotonic_ms()), stop_of, nc, &code, why,
                     (unsigned)sizeof(why));
    note_end(nc, code, why);
  }
  net_deadline_end(nc, saved);
  return r;
}

int ssl_net_register(void) {
  static const net_tls_ops_t ops = {libssl_init, libssl_exit, ops_connect, ops_free, ops_check};
  net_set_tls_ops(&ops);
  return 0;
}
