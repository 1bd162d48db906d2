// Proxies: the proxy record a connection may name and the connect call that
// runs the proxy handshake.
#pragma once

#include <stdint.h>

#include "libpal/basic/verr.h"
#include "libpal/network/os_socket.h"

// Protocol ids of conf_proxy_t.proto.
#define CONF_PROXY_NONE 0
#define CONF_PROXY_HTTP 1
#define CONF_PROXY_SOCKS4 2
#define CONF_PROXY_SOCKS5 3

// A proxy; proto 0 is a direct connection. Plain record filled in place.
typedef struct conf_proxy_s {
  int32_t proto;
  char proto_name[32];  // protocol text as read from the proxy file
  char ip[1024];        // proxy host: a name or an address text
  int32_t port;
  char user[4096];      // empty: no authentication
  char pwd[4096];
} conf_proxy_t;

struct sock_tcp_opts_s;

// Connects to host:port through the proxy of opts->proxy within the options'
// time-out and abort hook; the connected socket, or NULL with errp set.
// The handshakes are not available yet: every call fails with -37.
os_socket_t proxy_tcp_connect(const char *host, int port, struct sock_tcp_opts_s *opts, vperror_t *errp);
