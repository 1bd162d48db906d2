// The daemon connection: library start and stop, connect (URL, ports,
// time-outs, login, codec, server information, version flags, block size
// through kmsd_rtt.cpp)
// and close.
#include <ctype.h>
#include <string.h>
#include <strings.h>

#include <atomic>

#include "libkmsd/kmsd_cli_imp.h"
#include "libkmsd/kmsd_log.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_vector.h"
#include "libpal/string/url.h"
#include "libpal/rt/utils/range_check.h"
#include "libnet/sock.h"
#include "libpwd/libpwd.h"

namespace {

// Routes a recovery found unreachable for its whole window, by URL route,
// with the time: the other connections of the run to that daemon each try
// once, not for a window of their own one after the other. A connect that
// gets through again clears its route.
constexpr int kLostSlots = 8;
constexpr uint64_t kLostMemoMs = 60000;
struct LostSlot {
  std::string route;
  uint64_t at = 0;
};
std::mutex g_lost_mu;
LostSlot g_lost[kLostSlots];

// Routes a session was started on in this process (the newest kept).
constexpr int kReachedSlots = 8;
std::string g_reached[kReachedSlots];
int g_reached_next = 0;

// add: url's route is reached; otherwise whether it was. Under g_lost_mu.
bool route_reached(const char *url, bool add) {
  const std::string key = sd_route_key(url);
  std::lock_guard<std::mutex> lock(g_lost_mu);
  for (const std::string &r : g_reached) {
    if (r == key) return true;
  }
  if (add) {
    g_reached[g_reached_next] = key;
    g_reached_next = (g_reached_next + 1) % kReachedSlots;
  }
  return add;
}

bool g_inited = false;

// The process-wide stop; written from signal handlers.
std::atomic<int32_t> g_stop_all{0};
static_assert(std::atomic<int32_t>::is_always_lock_free, "the stop word must be safe in a signal handler");

bool hook_set(net_abort_hook_t *h, int timeout_ms) {
  if (h == NULL) return false;
  if (std::atomic_ref<int32_t>(h->aborted).load(std::memory_order_relaxed) != 0) return true;
  return h->check != NULL && h->check(h->user, timeout_ms) != 0;
}

// The connection's abort hook as the network layer polls it: the
// process-wide stop, then the caller's own hook.
int stop_check(void *user, int timeout_ms) {
  if (g_stop_all.load(std::memory_order_relaxed) != 0) return 1;
  return hook_set(static_cast<kmsd_cli_ctx_t *>(user)->user_abort, timeout_ms) ? 1 : 0;
}

// A connect that a stop ended reports the stop, whatever step it was in.
void record_stop(vperror_t *errp) { VPERROR_SET(errp, VERR_CANCELLED, "%s", "cancelled"); }

// Room url_parser needs for any URL text.
constexpr int kScratchSize = URL_TEXT_SIZE + 8;

int query_timeout_ms(const char *url, const char *key, const char *check_name, int def) {
  const int v = url_get_query_int(url, key, def);
  return var_int_check(v, check_name, 1, KMSD_CLI_TIMEOUT_MAX, def) * 1000;
}

char *dup_or_null(const char *s) { return s != NULL && s[0] != '\0' ? os_strdup(s) : NULL; }

void free_secret(char *s) {
  if (s == NULL) return;
  libpwd_wipe(s, strlen(s));
  os_free(s);
}

// The information text's keys into the record; a missing key leaves its
// field empty.
void apply_info(kmsd_cli_ctx_t *c, const char *info) {
  char plat[64] = "";
  char unused[64];
  str_get_key_bracket_val_buf(info, "ver", c->ver, sizeof(c->ver));
  str_get_key_bracket_val_buf(info, "plat", plat, sizeof(plat));
  str_get_key_bracket_val_buf(info, "arch", unused, sizeof(unused));
  str_get_key_bracket_val_buf(info, "bit", unused, 8);
  str_get_key_bracket_val_buf(info, "order", unused, 16);
  char is_root[4] = "";
  str_get_key_bracket_val_buf(info, "is_root", is_root, sizeof(is_root));
  c->not_root = strcmp(is_root, "0") == 0;
  str_get_key_bracket_val_buf(info, "root_id", c->root_id, sizeof(c->root_id));
  char tns[4] = "";
  str_get_key_bracket_val_buf(info, "tns", tns, sizeof(tns));
  c->times_ns = strcmp(tns, "1") == 0;
  char rdl[4] = "";
  str_get_key_bracket_val_buf(info, "rdl", rdl, sizeof(rdl));
  c->rdir_list = strcmp(rdl, "1") == 0;
  str_get_key_bracket_val_buf(info, "log_file", c->log_file, sizeof(c->log_file));
  c->ge_1_5_3 = kmsd_cli_ver_ge(c, "1.5.3");
  c->ge_1_6_4 = kmsd_cli_ver_ge(c, "1.6.4");
  c->ge_1_8_2 = kmsd_cli_ver_ge(c, "1.8.2");
  c->ge_1_8_5 = kmsd_cli_ver_ge(c, "1.8.5");
  c->is_windows = strcmp(plat, "windows") == 0;
}

// How messages name the daemon: scheme, user, host and port as the URL gives
// them, never the password nor the query keys the engine adds.
void daemon_name(const url_t *u, char *out, size_t size) {
  // An IPv6 host is named in brackets, as in the URL.
  const bool v6 = strchr(u->host, ':') != NULL;
  const bool user = u->user != NULL && u->user[0] != '\0';
  snprintf(out, size, "%s://%s%s%s%s%s:%d", u->protocol, user ? u->user : "", user ? "@" : "", v6 ? "[" : "",
           u->host, v6 ? "]" : "", u->port);
}

// errp's message behind the daemon's name and a colon; the code stays.
void name_daemon(vperror_t *errp, const char *where, const char *hint) {
  char msg[VPERROR_MSG_SIZE];
  snprintf(msg, sizeof(msg), "%s", vperror_str(errp));
  VPERROR_SET(errp, errp->code, "%s: %s%s", where, msg, hint);
}

// A failed network open (connect, proxy, TLS handshake) named for a user:
// a refused connect means no daemon listens there, a TLS port answering
// no TLS a plain port.
void open_failed(vperror_t *errp, const char *where, bool tls) {
  const char *hint = "";
  if (errp->code == VERR_CONN_REFUSED && strstr(errp->msg, "proxy") == NULL)
    hint = ": no kmsd daemon listens there";
  else if (errp->code == VERR_PROTOCOL && tls)
    hint = " (a plain kmsd port? use kmp://)";
  name_daemon(errp, where, hint);
}

// The status of the session's first exchange into the error record, named
// for a user: a refused login, a TLS port reached by kmp://, a peer that
// answers something else than the daemon protocol or nothing at all.
void first_exchange_failed(kmsd_cli_ctx_t *c, int st, int conn_ms, bool login, const char *where) {
  kmsd_cli_set_last_error(c, st);
  vperror_t *e = c->errp;
  const bool tls_seen = c->net.err.code == VERR_PROTOCOL && strcmp(c->net.err.msg, KMSD_FRAME_TLS_TEXT) == 0;
  if (st == KMSD_CLI_TIMEOUT && c->first_reply_by != 0) {
    VPERROR_SET(e, VERR_TIMEOUT, "%s is not a kmsd daemon: no reply within the connect time-out (%d s)", where,
                conn_ms / 1000);
  } else if (tls_seen) {
    VPERROR_SET(e, VERR_PROTOCOL, "%s: the port speaks TLS: use kmps://", where);
  } else if (st == KMSD_CLI_NET_DATA_ERROR || st == KMSD_CLI_DATA_LEN || st == KMSD_CLI_UNPACK_ERROR) {
    VPERROR_SET(e, VERR_PROTOCOL, "%s: not a kmsd daemon (its answer is not the daemon protocol)", where);
  } else if (st == KMSD_CLI_NET_ERROR && c->first_reply_by != 0 && strncasecmp(c->url, "kmps:", 5) == 0) {
    // Over TLS already: the scheme is right, whatever else is wrong.
    VPERROR_SET(e, e->code, "%s: the connection closed before the first reply: not a kmsd daemon, or the "
                "daemon ended the connection (its log says why)", where);
  } else if (st == KMSD_CLI_NET_ERROR && c->first_reply_by != 0) {
    VPERROR_SET(e, e->code, "%s: the connection closed before the first reply: not a kmsd daemon, or a TLS port "
                "(use kmps://)", where);
  } else if (st == KMSD_CLI_NO_PASSWORD) {
    VPERROR_SET(e, VERR_AUTHENTICATION_FAILED,
                "%s: the daemon asks for a password and none was given, so no login was tried: give it with "
                "password_file=FILE (the file's first line, mode 600), in the environment variable KMCP_PASSWORD, "
                "or in the URL (kmp://USER:PASSWORD@HOST/...)",
                where);
  } else if (st == KMSD_CLI_SRV_ERROR && login && c->last_error == VERR_ACCESS_DENIED) {
    // A login the daemon refused is the caller's credentials, not a
    // directory it could not open.
    char why[VPERROR_MSG_SIZE];
    snprintf(why, sizeof(why), "%s", vperror_str(e));
    VPERROR_SET(e, VERR_AUTHENTICATION_FAILED, "%s: login as [%s] refused: %s", where, c->user ? c->user : "",
                why);
  } else {
    name_daemon(e, where, "");
  }
}

// The steps after the network open; false with errp set.
bool session_start(kmsd_cli_ctx_t *c, bool login, bool probe, int conn_ms, const char *where) {
  if (login) {
    const int st = cli_login(c, c->user, c->pwd);
    if (st != KMSD_CLI_OK) {
      SDCLI_LOG(LOG2_VERB, "cli_init ret=%d\n", st);
      first_exchange_failed(c, st, conn_ms, true, where);
      return false;
    }
  }
  char pack[ZCOMP_NAME_MAX];
  memcpy(pack, c->codec.name, sizeof(pack));
  int st = cli_file_ioctl(c, 0, KMSD_IOCTL_SET_PACK, pack, -1);
  if (st != KMSD_CLI_OK) {
    first_exchange_failed(c, st, conn_ms, false, where);
    return false;
  }
  kmsd_cli_set_last_error(c, st);

  char *info = (char *)os_malloc0(KMSD_CLI_INFO_SIZE);
  if (info == NULL) {
    VPERROR_SET(c->errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
    return false;
  }
  const int rc = kmsd_cli_info(c, info, KMSD_CLI_INFO_SIZE);
  if (rc == 0) apply_info(c, info);
  os_free(info);
  if (rc != 0) {
    name_daemon(c->errp, where, "");
    return false;
  }

  if (probe && sd_rtt_connect(c) != 0) {
    name_daemon(c->errp, where, "");
    return false;
  }
  return true;
}

// The network open and the session's first exchanges; false with the
// error record set (named for a user). *answered: the daemon's first reply
// came before the session start failed.
bool open_session(kmsd_cli_ctx_t *c, sock_tcp_opts_t *opts, bool login, bool probe, int conn_ms, const char *where,
                  bool tls, bool *answered) {
  *answered = false;
  if (kmsd_cli_stopped(c) || net_open3(&c->net, c->url, opts, c->errp) != 0) {
    SDCLI_LOG(LOG2_VERB, "connect ip=%s port=%d failed\n", c->host, c->port);
    if (!kmsd_cli_stopped(c)) open_failed(c->errp, where, tls);
    return false;
  }
  c->first_reply_by = os_monotonic_ms() + (uint64_t)conn_ms;
  if (session_start(c, login, probe, conn_ms, where)) return true;
  *answered = c->first_reply_by == 0;
  return false;
}

}  // namespace

int kmsd_cli_unreachable(int code) {
  switch (code) {
    case VERR_CONN_REFUSED:
    case VERR_TIMEOUT:
    case VERR_CONN_RESET:
    case VERR_NET_RESET:
    case VERR_CONN_ABORTED:
    case VERR_NET_UNKNOWN:
    case VERR_BROKEN_PIPE:
    case VERR_NET_DOWN:
    case VERR_NET_UNREACHABLE:
    case VERR_HOST_DOWN:
      return 1;
    default:
      return 0;
  }
}

int kmsd_cli_retry_pause(kmsd_cli_ctx_t *c, unsigned *pause_ms, uint64_t until) {
  if (kmsd_cli_stopped(c) || os_monotonic_ms() + *pause_ms >= until) return 0;
  // Slept in short steps: a stop of the run ends the wait.
  for (unsigned slept = 0; slept < *pause_ms; slept += 20) {
    if (kmsd_cli_stopped(c)) return 0;
    os_msleep(20);
  }
  *pause_ms = *pause_ms * 2 > 1000 ? 1000 : *pause_ms * 2;
  return 1;
}

void kmsd_cli_route_lost(const char *url, int lost) {
  const std::string key = sd_route_key(url);
  const uint64_t now = os_monotonic_ms();
  std::lock_guard<std::mutex> lock(g_lost_mu);
  LostSlot *slot = nullptr;
  for (LostSlot &s : g_lost) {
    if (s.at != 0 && s.route == key) slot = &s;
  }
  if (!lost) {
    if (slot != nullptr) *slot = LostSlot{};
    return;
  }
  if (slot == nullptr) {
    slot = &g_lost[0];
    for (LostSlot &s : g_lost) {
      if (s.at < slot->at) slot = &s;
    }
  }
  slot->route = key;
  slot->at = now;
}

int kmsd_cli_route_was_lost(const char *url) {
  const std::string key = sd_route_key(url);
  const uint64_t now = os_monotonic_ms();
  std::lock_guard<std::mutex> lock(g_lost_mu);
  for (const LostSlot &s : g_lost) {
    if (s.at != 0 && now - s.at < kLostMemoMs && s.route == key) return 1;
  }
  return 0;
}

int kmsd_cli_init(void) {
  SDCLI_LOG(LOG2_VERB, "==>\n");
  if (g_inited) return 0;
  g_inited = true;
  zcomp_init();
  return 0;
}

void kmsd_cli_uninit(void) {
  if (!g_inited) return;
  g_inited = false;
  sd_rtt_stop_all();
  net_exit();
}

kmsd_cli_ctx_t *kmsd_cli_connect3_imp(const char *url, net_abort_hook_t *abort, int flags, char *scratch,
                                      vperror_t *errp) {
  PL_ASSERT(errp!=NULL);
  url_t u;
  if (url == NULL || scratch == NULL || url_parser(&u, scratch, kScratchSize, url) != 0) {
    VPERROR_SET(errp, VERR_INVALID_PARAM, "%s", "");
    return NULL;
  }
  if (u.port == 0) u.port = strcasecmp(u.protocol, "kmps") == 0 ? KMSD_PORT_TLS : KMSD_PORT_PLAIN;
  // Schemes are case-insensitive; the network layer knows them in lower case.
  for (char *p = u.protocol; *p != '\0'; p++) *p = (char)tolower((unsigned char)*p);
  // The name messages give the daemon; taken before the parse is wiped.
  char where[1024];
  daemon_name(&u, where, sizeof(where));
  const bool tls = url_is_ssl(&u) != 0;
  const int conn_ms = query_timeout_ms(url, "connect_timeout", "conn_timeout", KMSD_CLI_CONNECT_TIMEOUT);
  const int read_ms = query_timeout_ms(url, "read_timeout", "read_timeout", KMSD_CLI_READ_TIMEOUT);
  const int write_ms = query_timeout_ms(url, "write_timeout", "write_timeout", KMSD_CLI_WRITE_TIMEOUT);

  kmsd_cli_ctx_t *c = (kmsd_cli_ctx_t *)os_malloc0(sizeof(kmsd_cli_ctx_t));
  if (c == NULL) {
    VPERROR_SET(errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
    return NULL;
  }
  c->kind = KMSD_CLI_KIND_CTX;
  c->errp = errp;
  c->net.type = NET_TCP_TYPE;
  c->net.read_timeout = read_ms;
  c->user_abort = abort;
  c->stop_hook.check = stop_check;
  c->stop_hook.user = c;
  c->net.abort = &c->stop_hook;
  url_fmt(&u, c->url);
  c->port = u.port;
  c->read_timeout = read_ms;
  c->write_timeout = write_ms;
  c->connect_timeout = conn_ms;
  c->host = os_strdup(u.host);
  c->where = os_strdup(where);
  c->user = dup_or_null(u.user);
  c->pwd = dup_or_null(u.passwd);
  libpwd_wipe(scratch, kScratchSize);  // the parse held the password
  if (c->host == NULL || c->where == NULL || c->url[0] == '\0' ||
      url_get_query(url, "pack", KMSD_CLI_DEFAULT_PACK, c->codec.name, sizeof(c->codec.name)) != 0) {
    VPERROR_SET(errp, c->host == NULL || c->where == NULL ? VERR_NO_MEMORY : VERR_INVALID_PARAM, "%s",
                c->host == NULL || c->where == NULL ? verr2str(VERR_NO_MEMORY) : "url or pack name too long");
    kmsd_cli_free(c);
    return NULL;
  }

  sock_tcp_opts_t opts;
  memset(&opts, 0, sizeof(opts));
  opts.connect_timeout = conn_ms;
  opts.sockbuf = KMSD_CLI_SOCKBUF;
  opts.abort = &c->stop_hook;
  // A daemon this process reached before (and did not find lost since) is
  // dialled again while a short break of the path lasts: a connection the
  // run opens while the path is down waits for it as a recovery does. A
  // first connect fails at once.
  bool known = route_reached(c->url, false) && !kmsd_cli_route_was_lost(c->url);
  uint64_t until = os_monotonic_ms() + (known ? KMSD_CLI_RECONNECT_WINDOW_MS : 0);
  unsigned pause_ms = 100;
  for (;;) {
    bool answered = false;
    if (open_session(c, &opts, (flags & SD_CONNECT_LOGIN) != 0, (flags & SD_CONNECT_NO_PROBE) == 0, conn_ms, where,
                     tls, &answered))
      break;
    if (kmsd_cli_stopped(c)) record_stop(errp);
    // A daemon that answered this connect and then dropped it (the path
    // broke during the login) is dialled again as a known one. Before its
    // first reply a break cannot be told from a port that is no daemon.
    if (!known && answered && !kmsd_cli_route_was_lost(c->url)) {
      known = true;
      until = os_monotonic_ms() + KMSD_CLI_RECONNECT_WINDOW_MS;
    }
    if (!known || kmsd_cli_stopped(c) || !kmsd_cli_unreachable(errp->code)) {
      kmsd_cli_free(c);
      return NULL;
    }
    if (!kmsd_cli_retry_pause(c, &pause_ms, until)) {
      kmsd_cli_route_lost(c->url, 1);
      kmsd_cli_free(c);
      return NULL;
    }
    SDCLI_LOG(LOG2_DBG, "connect eno=%d [%s]: dialling again\n", errp->code, vperror_str(errp));
    net_close(&c->net);
    net_reset_state(&c->net);
    memset(errp, 0, sizeof(*errp));
  }
  route_reached(c->url, true);
  if (kmsd_cli_route_was_lost(c->url)) kmsd_cli_route_lost(c->url, 0);
  c->files = ptr_vector_new(0, 0);
  c->dirs = ptr_vector_new(0, 0);
  if (c->files == NULL || c->dirs == NULL) {
    VPERROR_SET(errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
    kmsd_cli_free(c);
    return NULL;
  }
  SDCLI_LOG(LOG2_VERB, "ip=%s port=%d read_timeout=%d write_timeout=%d block_size=%d pack=[%s]\n", c->host,
            c->port, c->read_timeout, c->write_timeout, c->block_size, c->codec.name);
  return c;
}

kmsd_cli_ctx_t *kmsd_cli_connect_imp(const char *url, net_abort_hook_t *abort, int flags, vperror_t *errp) {
  PL_ASSERT(errp!=NULL);
  char *scratch = (char *)os_malloc(kScratchSize);
  if (scratch == NULL) {
    VPERROR_SET(errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
    return NULL;
  }
  kmsd_cli_ctx_t *c = kmsd_cli_connect3_imp(url, abort, flags, scratch, errp);
  os_free(scratch);
  return c;
}

kmsd_cli_ctx_t *kmsd_cli_connect3(const char *url, net_abort_hook_t *abort, int login, vperror_t *errp) {
  return kmsd_cli_connect_imp(url, abort, login ? SD_CONNECT_LOGIN : 0, errp);
}

kmsd_cli_ctx_t *kmsd_cli_connect(const char *url, vperror_t *errp) { return kmsd_cli_connect3(url, NULL, 1, errp); }

kmsd_cli_ctx_t *kmsd_cli_connect2(const char *url, net_abort_hook_t *abort, vperror_t *errp) {
  return kmsd_cli_connect3(url, abort, 1, errp);
}

kmsd_cli_ctx_t *kmsd_cli_connect_nologin(const char *url, vperror_t *errp) {
  return kmsd_cli_connect3(url, NULL, 0, errp);
}

int kmsd_cli_exit_imp(kmsd_cli_ctx_t *c, int notify) {
  if (c == NULL) return 0;
  SDCLI_LOG(LOG2_VERB, "==>\n");
  const bool connected = c->net.transport != NULL;
  // A connection given up closes no handle (each close would wait for a
  // reply that does not come); its goodbye still goes out, but is not let
  // wait on a full send buffer.
  const bool tell = notify && connected && !c->given_up;
  const bool bye = notify && connected;
  if (bye && c->given_up) {
    c->net.read_timeout = 200;
    c->given_up = 0;
  }
  if (c->files != NULL) {
    for (uint32_t i = 0; i < c->files->count; i++) {
      kmsd_cli_file_t *f = (kmsd_cli_file_t *)c->files->items[i];
      if (tell) cli_close(c, f->fd);
      os_free(f->path);
      os_free(f);
    }
    ptr_vector_free(c->files);
  }
  if (c->dirs != NULL) {
    for (uint32_t i = 0; i < c->dirs->count; i++) {
      kmsd_cli_dir_ctx_t *d = (kmsd_cli_dir_ctx_t *)c->dirs->items[i];
      if (tell) cli_closedir(c, d->fd);
      os_free(d->buf);
      os_free(d);
    }
    ptr_vector_free(c->dirs);
  }
  const int ret = bye ? cli_exit(c) : 0;
  if (connected) net_close(&c->net);
  zcomp_ctx_close(&c->codec);
  blob_buf_release(&c->req);
  os_free(c->text_buf);
  os_free(c->reply);
  for (blob_buf_t &kept : c->wb_keep) blob_buf_release(&kept);
  blob_buf_release(&c->wb_spare);
  for (blob_buf_t &back : c->wb_back) blob_buf_release(&back);
  free_secret(c->user);
  free_secret(c->pwd);
  os_free(c->host);
  os_free(c->where);
  libpwd_wipe(c->lkey, sizeof(c->lkey));
  libpwd_wipe(c->url, sizeof(c->url));  // it carries the password
  os_free(c);
  SDCLI_LOG(LOG2_VERB, "<==\n");
  return ret;
}

int kmsd_cli_exit(kmsd_cli_ctx_t *c) { return kmsd_cli_exit_imp(c, 1); }

int kmsd_cli_free(kmsd_cli_ctx_t *c) {
  kmsd_cli_exit_imp(c, 0);
  return 0;
}

int kmsd_cli_read_timeout_ms(const kmsd_cli_ctx_t *c) { return c != NULL ? c->read_timeout : 0; }

void kmsd_cli_abandon(kmsd_cli_ctx_t *c) {
  if (c != NULL) c->given_up = 1;
}

int kmsd_cli_cancel(kmsd_cli_ctx_t *c) {
  // Written while the owner's thread waits in the socket loops.
  if (c != NULL) std::atomic_ref<uint32_t>(c->net.cancel).store(1, std::memory_order_relaxed);
  return 0;
}

void kmsd_cli_stop_all(int on) { g_stop_all.store(on != 0 ? 1 : 0, std::memory_order_relaxed); }

int kmsd_cli_stopped(kmsd_cli_ctx_t *c) {
  if (c == NULL) return 0;
  if (std::atomic_ref<uint32_t>(c->net.cancel).load(std::memory_order_relaxed) != 0) return 1;
  return stop_check(c, 0);
}
