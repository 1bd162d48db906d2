// Network outputs of a log context: syslog lines after RFC 3164 over UDP or
// TCP, and the sender of packed-record packets over UDP.
#pragma once

#include <stdint.h>

#include "libpal/env/pl_alloc.h"
#include "libpal/network/os_socket.h"
#include "libpal/os/os_thread.h"

struct log2_ctx_s;

#define LOG_NET_URL_MAX 8192
#define LOG_NET_KIND_DGRAM 2
#define LOG_NET_KIND_STREAM 4
#define LOG_NET_OFF 0
#define LOG_NET_SET 1
#define LOG_NET_IN_USE 2

typedef struct log_net_s {
  char url[LOG_NET_URL_MAX];
  char host[LOG_NET_URL_MAX];
  int port;   // 0 while no URL gave one
  int kind;   // LOG_NET_KIND_* bits to try
  int sock;   // open when above 0
  int state;  // LOG_NET_OFF, _SET (not yet connected), _IN_USE
  struct log2_ctx_s *owner;  // its tag flags decide the prefix skipped
} log_net_t;

typedef struct syslog_code_s {
  const char *name;
  int code;
} syslog_code_t;

extern const syslog_code_t syslog_facility_names[];
extern const syslog_code_t syslog_priority_names[];

// Stores the URL (scheme "tcp": stream, else datagram) and drops the current
// connection; connecting waits for the first record. 0, or -1 for a bad URL.
int log_net_open(log_net_t *s, const char *url);
// One line; 0 while off. Connects on first use and reconnects once per
// failed send.
int log_net_write(log_net_t *s, int level, const char *tag, const char *line, int len);
int log_net_connect(log_net_t *s);
int log_net_close(log_net_t *s);
const char *log_net_get_url(log_net_t *s);

// Connected socket to host:port (port NULL: the service "syslog" for
// datagrams, "syslog-conn" for streams), or -1.
int syslog_open(const char *host, const char *port, int kind);
// "<PRI>Mmm dd hh:mm:ss host tag[pid]: message" with its NUL, in one send.
int syslog_write(struct log2_ctx_s *ctx, int sock, char *prio, const char *tag, const char *line);
int syslog_decode(const char *name, const syslog_code_t *table);
const char *syslog_level_2_prio(int level);
void syslog_close(int sock);

// ---- Packed-record packets over UDP -----------------------------------------------
typedef struct log_bsv_udp_s {
  char url[LOG_NET_URL_MAX];  // "" when closed
  char host[LOG_NET_URL_MAX];
  int port;                   // 514 unless the URL gives one
  os_udp_t udp;               // NULL until "bsvnet" opened it
  int pending_len;            // packet held while connecting; 0 none
  int pending_level_word;
  os_thread_t *thread;        // "bsvnet" while it connects
  char pending[LOG_NET_URL_MAX];
  pl_mutex_t *lock;           // hand-over between "bsvnet" and the loggers
  int connecting;             // "bsvnet" has not finished yet
} log_bsv_udp_t;

void log_bsv_udp_init(log_bsv_udp_t *u);
// Starts connecting in the thread "bsvnet"; scheme "udps" turns on the
// packet cipher. 0, or -1 for a bad URL.
int log_bsv_udp_open(log_bsv_udp_t *u, const char *url);
// Consumer of finished packets: held while connecting (the first only),
// then sent as one datagram each; dropped when there is no socket.
void log_bsv_udp_send(int level_word, const void *pkt, int len, log_bsv_udp_t *u);
int log_bsv_udp_thread(log_bsv_udp_t *u);
// Waits for "bsvnet" to finish before freeing anything it uses.
int log_bsv_udp_close(log_bsv_udp_t *u);
const char *log_bsv_udp_get_url(log_bsv_udp_t *u);
