// Syslog lines over UDP or TCP.
#include "liblog/log_net.h"

#include <ctype.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "liblog/log2.h"
#include "liblog/log_imp.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"

// Formats log lines as syslog messages and sends them over a connected UDP or TCP socket.
// log_net_open only stores the target; the first log_net_write connects through syslog_open. Each
// write turns the level into text such as "user.error", which syslog_write decodes again through
// the two tables here. A failed send closes the socket and is tried once more on a new connection.
// The state and sock fields carry this from call to call without a lock, so callers must not use
// one log_net_t concurrently.
const syslog_code_t syslog_facility_names[] = {
    {"auth", 32},     {"authpriv", 80}, {"cron", 72},     {"daemon", 24},   {"ftp", 88},
    {"kern", 0},      {"lpr", 48},      {"mail", 16},     {"mark", 192},    {"news", 56},
    {"security", 32}, {"syslog", 40},   {"user", 8},      {"uucp", 64},     {"local0", 128},
    {"local1", 136},  {"local2", 144},  {"local3", 152},  {"local4", 160},  {"local5", 168},
    {"local6", 176},  {"local7", 184},  {nullptr, -1},
};

// Several names share a code, such as "err" and "error". The nullptr row ends the scans in
// syslog_decode and must stay last.
const syslog_code_t syslog_priority_names[] = {
    {"alert", 1}, {"crit", 2},   {"debug", 7},  {"emerg", 0}, {"err", 3},     {"error", 3},   {"info", 6},
    {"none", 16}, {"notice", 5}, {"panic", 0},  {"warn", 4},  {"warning", 4}, {nullptr, -1},
};

namespace {

char g_host[129];
std::once_flag g_host_once;

// Run once through g_host_once, so later lines reuse the name without asking the system again.
void take_host_name() {
  char name[129] = {0};
  if (gethostname(name, 128) != 0) name[0] = '\0';
  // gethostname may leave a cut name without a terminator, so one is forced at the end.
  name[128] = '\0';
  if (name[0] == '\0' || strcmp(name, "(none)") == 0) snprintf(name, sizeof name, "unknown");
  memcpy(g_host, name, sizeof g_host);
}

}  // namespace

// Accepts a name in any letter case or a decimal code, but a number counts only if the table holds
// it: with the priority table "3" gives 3, while "9" and "3x" give -1.
int syslog_decode(const char *name, const syslog_code_t *table) {
  if (name == nullptr) return -1;
  if (isdigit((unsigned char)name[0])) {
    char *end = nullptr;
    long v = strtol(name, &end, 10);
    if (*end != '\0') return -1;
    for (const syslog_code_t *r = table; r->name != nullptr; ++r)
      if (r->code == v) return r->code;
    return -1;
  }
  for (const syslog_code_t *r = table; r->name != nullptr; ++r)
    if (strcasecmp(r->name, name) == 0) return r->code;
  return -1;
}

// Each name returned is also in syslog_priority_names, so the text decodes again in syslog_write.
// Level 3 gives "error"; levels outside 0 to 8 give "debug".
const char *syslog_level_2_prio(int level) {
  static const char *const kNames[] = {"panic", "alert", "crit", "error", "warn", "notice", "info", "debug", "debug"};
  if (level < 0 || level > 8) return "debug";
  return kNames[level];
}

void syslog_close(int sock) {
  if (sock > 0) close(sock);
}

// Tries the kinds set in the bit mask, datagram before stream, using the first address found for
// each. A failed lookup ends the call at once, while a failed connect moves on to the next kind.
int syslog_open(const char *host, const char *port, int kind) {
  log2_dbg_printf("syslog_open [%s:%s]==>\n", host ? host : "", port ? port : "");
  std::call_once(g_host_once, take_host_name);
  const struct {
    int bit;
    int socktype;
    const char *service;
  } passes[] = {{LOG_NET_KIND_DGRAM, SOCK_DGRAM, "syslog"}, {LOG_NET_KIND_STREAM, SOCK_STREAM, "syslog-conn"}};
  const char *service = port;
  for (const auto &p : passes) {
    if (!(kind & p.bit)) continue;
    service = port != nullptr ? port : p.service;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_socktype = p.socktype;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(host, service, &hints, &res) != 0 || res == nullptr) {
      perror("getaddrinfo");
      fprintf(stderr, "failed to resolve name %s port %s\n", host ? host : "", service);
      return -1;
    }
    int fd = socket(res->ai_family, res->ai_socktype, res->ai_protocol);
    // For a datagram socket connect only fixes the peer address, so success does not show that
    // anyone is listening.
    if (fd >= 0 && connect(fd, res->ai_addr, res->ai_addrlen) == 0) {
      freeaddrinfo(res);
      return fd;
    }
    if (fd >= 0) close(fd);
    freeaddrinfo(res);
  }
  fprintf(stderr, "failed to connect to %s port %s\n", host ? host : "", service ? service : "");
  return -1;
}

int syslog_write(struct log2_ctx_s *ctx, int sock, char *prio, const char *tag, const char *line) {
  log2_ctx_t *c = log2_get_ctx(ctx);
  const int tags = c != nullptr ? c->tags : 0;
  const char *msg = line != nullptr ? line : "";
  // The time prefix of the line: "YYYY-MM-DD hh:mm:ss " or with ".mmm";
  // the syslog header carries its own.
  size_t skip = (tags & LOG2_TAG_TIME) ? 20 : (tags & LOG2_TAG_TIME_MS) ? 24 : 0;
  // A line shorter than its time piece has no message behind it.
  msg += strnlen(msg, skip);

  int pri;
  char fac_text[64];
  const char *dot = prio != nullptr ? strchr(prio, '.') : nullptr;
  // Facility 8 is "user", used when prio has no dot and so names only a priority.
  int fac = 8;
  const char *pr_text = prio != nullptr ? prio : "";
  if (dot != nullptr) {
    snprintf(fac_text, sizeof fac_text, "%.*s", (int)(dot - prio), prio);
    fac = syslog_decode(fac_text, syslog_facility_names);
    pr_text = dot + 1;
  }
  int pr = syslog_decode(pr_text, syslog_priority_names);
  if (dot != nullptr && fac < 0) {
    fprintf(stderr, "unknown facility name: %s\n", fac_text);
    pri = -1;
  } else if (pr < 0) {
    fprintf(stderr, "unknown priority name: %s\n", prio != nullptr ? prio : "");
    pri = -1;
  } else {
    // The priority fills the low three bits and the facility the bits above: "user.error" gives 3
    // | 8 = 11, sent as "<11>".
    pri = (pr & 7) | (fac & 0x3f8);
  }

  std::call_once(g_host_once, take_host_name);
  time_t now = time(nullptr);
  char tbuf[64];
  struct tm tm;
  localtime_r(&now, &tm);
  asctime_r(&tm, tbuf);  // the ctime text: "Www Mmm dd hh:mm:ss yyyy\n"
  char pid[32];
  snprintf(pid, sizeof pid, "[%d]", (int)getpid());
  char out[1536];
  // Skipping 4 characters drops the weekday, and 15 more take "Mmm dd hh:mm:ss" without the year.
  // The precisions keep the line well inside out, cutting the message at 800 bytes.
  int n = snprintf(out, sizeof out, "<%d>%.15s %.32s %.64s%s: %.800s", pri, tbuf + 4, g_host,
                   tag != nullptr ? tag : "<someone>", pid, msg);
  if (n < 0) return -1;
  size_t len = (size_t)n < sizeof out ? (size_t)n : sizeof out - 1;
  // MSG_NOSIGNAL turns a stream closed by the peer into an error result instead of a SIGPIPE that
  // could end the process; log_net_write relies on that result to reconnect. The returned count
  // includes the NUL.
  return (int)send(sock, out, len + 1, MSG_NOSIGNAL);
}

int log_net_close(log_net_t *s) {
  if (s->sock > 0) close(s->sock);
  s->sock = 0;
  s->state = LOG_NET_OFF;
  return 0;
}

int log_net_open(log_net_t *s, const char *url) {
  s->state = LOG_NET_OFF;
  log2_dbg_printf("log_net_open [%s]\n", url ? url : "");
  str_safecopy(s->url, sizeof s->url, url != nullptr ? url : "");
  url_t u;
  char buf[URL_TEXT_SIZE + 8];
  if (url == nullptr || url_parser(&u, buf, sizeof buf, url) != 0) {
    LOGLIB_LOG(LOG2_DBG, "url_parser %s failed\n", url ? url : "(null)");
    return -1;
  }
  s->kind = strcmp(u.protocol, "tcp") == 0 ? LOG_NET_KIND_STREAM : LOG_NET_KIND_DGRAM;
  str_safecopy(s->host, sizeof s->host, u.host);
  if (u.port != 0) s->port = u.port;
  // Closing resets the state to LOG_NET_OFF, so LOG_NET_SET must be assigned after it or records
  // would be ignored.
  log_net_close(s);
  s->state = LOG_NET_SET;
  return 0;
}

int log_net_connect(log_net_t *s) {
  char port[16];
  if (s->port != 0) snprintf(port, sizeof port, "%d", s->port);
  // With port 0 a null port is passed, and syslog_open picks the service name for the kind.
  s->sock = syslog_open(s->host, s->port != 0 ? port : nullptr, s->kind);
  return s->sock;
}

// Returns 0 while off, otherwise the bytes sent, or -1 when the second attempt fails too.
int log_net_write(log_net_t *s, int level, const char *tag, const char *line, int len) {
  (void)len;
  if (s->state == LOG_NET_OFF) return 0;
  if (s->state == LOG_NET_SET) {
    log_net_connect(s);
    // Set even if connecting failed: sock is then not above 0, so the code below makes the second
    // attempt.
    s->state = LOG_NET_IN_USE;
  }
  char prio[32];
  snprintf(prio, sizeof prio, "user.%s", syslog_level_2_prio(level));
  int rc = s->sock > 0 ? syslog_write(s->owner, s->sock, prio, tag, line) : -1;
  if (rc >= 0) return rc;
  if (s->sock > 0) close(s->sock);
  s->sock = 0;
  if (log_net_connect(s) < 0) {
    // The state stays LOG_NET_IN_USE with no socket, so the next record tries to connect again.
    s->sock = 0;
    return -1;
  }
  rc = syslog_write(s->owner, s->sock, prio, tag, line);
  if (rc < 0) fprintf(stderr, "syslog_write %s err\n", s->url);
  return rc;
}

const char *log_net_get_url(log_net_t *s) { return s->url; }
