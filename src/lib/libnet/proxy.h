// Proxies: the proxy record a connection may name and the connect call that
// runs the proxy handshake.
#pragma once

#include <stdint.h>

#include "libpal/basic/verr.h"
#include "libpal/network/os_socket.h"
#include "libpal/string/str_vector.h"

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

// Environment variable naming the proxy file ("km_proxy.ini"). The client
// configuration exports it at start-up; this library reads only the variable
// so that it never depends on the client configuration library.
#define CONF_PROXY_ENV_FILE "KM_PROXY_FILE"
// Size of the URL texts written by conf_proxy_load and conf_proxy_get_url.
#define CONF_PROXY_URL_SIZE 8192
// Size of a proxy name buffer of conf_proxy_get_name.
#define CONF_PROXY_NAME_SIZE 256

// Connects to host:port (the final target) through the proxy of opts->proxy:
// the proxy itself is reached with the options' time-out, buffers and abort
// hook, then the handshake runs with every step bounded by the connect
// time-out and answering the abort hook between 200 ms wait slices. The
// connected socket, or NULL with errp set, its message starting "proxy
// IP:PORT: ": the handshake's refusal text, then what happened in words (a
// proxy that does not answer within the time-out has VERR_TIMEOUT, an abort
// VERR_ABORTED "connection aborted"). opts->proxy is unchanged on return.
os_socket_t proxy_tcp_connect(const char *host, int port, struct sock_tcp_opts_s *opts, vperror_t *errp);

// ---- Proxy configuration ------------------------------------------------------
// The proxy file: one ini section per proxy name with the keys "proto"
// ("http", "socks4", "socks5"), "ip", "port", "user" and "pwd" (the
// password's bytes as hex digits, lowercase when written, either case read).

// "http" 1, "socks4" 2, "socks5" 3 (exact); -1 with errp (may be NULL) set to
// VERR_INVALID_PARAM "proxy protocol [%s] Unsupported\n" otherwise.
int conf_proxy_2_id(const char *text, vperror_t *errp);
// Fills rec from section name of ini_path and writes the proxy as a URL text
// into url_out (CONF_PROXY_URL_SIZE bytes). 0, or -1 with errp (may be NULL)
// set: VERR_INVALID_PARAM "conf_load [%s] failed", "proxy name [%s] does not
// exist", "proxy pwd [%s] invalid".
int conf_proxy_load(const char *ini_path, const char *name, conf_proxy_t *rec, char *url_out, vperror_t *errp);
// conf_proxy_load of the proxy file into a private record.
int conf_proxy_get_url(const char *name, char *url_out);
// Every section name of the proxy file (free with str_vector_free); NULL when
// the file cannot be loaded.
str_vector_t *conf_proxy_get_names(void);
// name_out (CONF_PROXY_NAME_SIZE bytes) = the index-th section name counting
// from 1; empty for 0, past the last or an unloadable file. 0.
int conf_proxy_get_name(unsigned index, char *name_out);
// conf_proxy_get_name, then (a name found and rec given) conf_proxy_load of
// that name; its result, or 0 when no name was found.
int conf_proxy_load_by_index(unsigned index, char *name_out, conf_proxy_t *rec);
// Writes rec as section name of ini_path (created when absent): the
// conf_save result, or -1 (a password over 127 bytes does not fit).
int conf_proxy_save(const char *ini_path, const char *name, const conf_proxy_t *rec);
// Renames section old_name of the proxy file to new_name first when old_name
// is non-empty and differs, then conf_proxy_save into the proxy file.
int conf_proxy_rename_save(const char *old_name, const char *new_name, const conf_proxy_t *rec);
// The proxy of one connection, first match wins: proxy_url, else the named
// proxy of the file in KM_PROXY_FILE, else the environment variable
// "http_proxy". 0 with out's proto, ip, port, user and pwd set; 1 when no
// proxy is configured (out untouched); -1 with errp set.
int conf_proxy_get(const char *proxy_url, const char *proxy_name, conf_proxy_t *out, vperror_t *errp);
