// Connect through a proxy. The handshakes are not built yet: a connection
// that names a proxy fails cleanly instead of silently going direct.
#include "libnet/net_log.h"
#include "libnet/proxy.h"

os_socket_t proxy_tcp_connect(const char *host, int port, struct sock_tcp_opts_s *opts, vperror_t *errp) {
  (void)opts;
  NET_LOG(LOG2_ERR, "proxy connect to %s:%d not available: no proxy handshake built\n", host ? host : "", port);
  VPERROR_SET(errp, -37, "proxy connect not available");
  return NULL;
}
