// TLS over the network connection handle: the handshakes run over the
// connection's own socket loops, and once a handshake is done the
// connection's read and write go through the TLS procedures below.
#pragma once

#include "libnet/libnet.h"
#include "libssl/ssl.h"

// Client handshake over nc's socket. conf NULL is the shared configuration
// (made on first use; NULL without a code when that fails). On success the
// connection's TLS procedures are ssl_recv_proc and ssl_send_proc; the
// context is returned for the caller to keep in nc->tls. On a handshake
// failure *code_out (when given) is VERR_RETRY for the peer's end of connection and
// -1 otherwise, and nc->err holds the reason (the library's text, or what
// the socket calls recorded: VERR_TIMEOUT when the handshake outlived
// nc->read_timeout, which bounds the whole handshake). NULL on failure.
ssl_tls_t *ssl_cli_connect2(ssl_cli_conf_t *conf, net_conn_t *nc, const char *cipher, int *code_out);
ssl_tls_t *ssl_cli_connect(ssl_cli_conf_t *conf, net_conn_t *nc, const char *cipher);

// Server handshake on an accepted connection, bounded as a whole by
// nc->read_timeout; on success the context is stored in nc->tls and the TLS
// procedures are installed. NULL on failure, with nc->err holding the
// reason (the library's for a handshake it refused, VERR_PROTOCOL; the
// socket calls' for a peer that went away or a time-out).
ssl_tls_t *ssl_srv_new(ssl_srv_conf_t *conf, net_conn_t *nc);

// The connection's TLS read and write loops over nc->tls, each call bounded
// as a whole by nc->read_timeout: len, the partial count after the
// time-out, or -1.
int ssl_recv_proc(net_conn_t *nc, void *buf, int len);
int ssl_send_proc(net_conn_t *nc, const void *buf, int len);

// Transport of every TLS context of a connection: net_sock_read_some and
// net_sock_write, any negative result as -1. A read that ends with nothing
// while the peer has not closed (time-out, cancel) is -1 as well, so that
// only a real end of connection reads as the peer's close.
int ssl_bio_recv(net_conn_t *nc, void *buf, int len);
int ssl_bio_send(net_conn_t *nc, const void *buf, int len);

// Plugs this layer into the connection handle (net_set_tls_ops): TLS schemes
// open TLS connections, whose peer certificate is then checked as
// ssl_trust.h says (ssl_trust_load before the connect, ssl_trust_verify after
// the handshake); net_init and net_exit make and free the shared client
// configuration, net_close closes the TLS context. 0.
int ssl_net_register(void);
