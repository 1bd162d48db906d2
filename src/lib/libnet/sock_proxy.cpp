// Connect through a proxy: HTTP CONNECT, SOCKS4 (and its 4a form) and SOCKS5
// with user-name and password authentication. Every reply byte comes from
// the network, so each length is checked before it is used.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <memory>

#include "libnet/net_log.h"
#include "libnet/proxy.h"
#include "libnet/sock.h"
#include "libpal/basic/verr.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_safe.h"

namespace {

// Handshake request texts are built in buffers of this size.
constexpr unsigned kReqSize = 4096;
// The HTTP reply header block may not grow past this many bytes; a proxy
// that keeps talking is cut off rather than read until the time-out.
constexpr unsigned kHttpHeaderMax = 16384;
// A user name of SOCKS4 fits the request buffer with the 9 fixed bytes.
constexpr unsigned kSocks4UserMax = 4086;

// A handshake waits in slices this long so that the abort hook is answered
// quickly, as the connect before it is.
constexpr int kWaitSliceMs = 200;

// How the last transfer of a handshake ended short.
enum class Short { kNone, kClosed, kTimedOut, kAborted, kError };

// One handshake: the socket to the proxy, the deadline of every step and
// why the last transfer moved less than it was asked to.
struct Chan {
  os_socket_t s;
  uint64_t start;
  int32_t timeout_ms;
  const char *proto;  // "HTTP", "SOCKS4", "SOCKS5": for messages
  net_abort_hook_t *abort;
  Short why = Short::kNone;

  int left_ms() const {
    const uint64_t now = os_monotonic_ms();
    const int64_t left = (int64_t)timeout_ms - (int64_t)(now - start);
    return left > 0 ? (int)(left > 0x7fffffff ? 0x7fffffff : left) : 0;
  }

  // Moves exactly len bytes unless the peer closes, an error occurs or the
  // time-out passes; the count moved, or -1 on a socket error. The socket
  // calls give 0 both for "would block" and for the peer's end, so a read of
  // nothing right after the socket polled readable is the peer's end.
  int xfer(void *buf, int len, bool reading) {
    uint8_t *p = (uint8_t *)buf;
    int done = 0;
    bool ready = false;
    why = Short::kNone;
    while (done < len) {
      const ssize_t n = reading ? os_socket_recv(s, p + done, (size_t)(len - done))
                                : os_socket_send(s, p + done, (size_t)(len - done));
      if (n > 0) {
        done += (int)n;
        ready = false;
        continue;
      }
      if (n < 0 || (ready && reading)) {
        why = n < 0 ? Short::kError : Short::kClosed;
        return done > 0 || n == 0 ? done : -1;
      }
      const int ms = left_ms();
      if (ms <= 0) {
        why = Short::kTimedOut;
        return done;
      }
      if (net_abort_hook_fired(abort, 0)) {
        why = Short::kAborted;
        return done;
      }
      const int w = os_socket_wait(s, reading ? OS_SOCKET_WAIT_READ : OS_SOCKET_WAIT_WRITE,
                                   ms < kWaitSliceMs ? ms : kWaitSliceMs);
      if (w < 0) {
        why = Short::kError;
        return done > 0 ? done : -1;
      }
      ready = w > 0;
    }
    return done;
  }
  int read(void *buf, int len) { return xfer(buf, len, true); }
  int write(const void *buf, int len) { return xfer((void *)buf, len, false); }

  // Records text, then what happened in words: a read that got fewer than
  // want bytes (got < 0: none; want 0: an answer of unknown length that
  // had got bytes) says whether the proxy went silent (the time-out class,
  // whatever code the text has otherwise), closed or broke the connection;
  // an answer that came whole but is not the protocol's says so.
  void fail(vperror_t *errp, int code, const char *text, int got, int want) const {
    if (want > 0 && got >= want) {
      VPERROR_SET(errp, code, "%s: the answer is not %s", text, proto);
      return;
    }
    const int n = got > 0 ? got : 0;
    char part[64] = "";
    if (want == 0)
      snprintf(part, sizeof(part), " after %d bytes, before the answer's end", n);
    else if (n > 0)
      snprintf(part, sizeof(part), " after %d of the %d bytes of the answer", n, want);
    switch (why) {
      case Short::kTimedOut: {
        const bool secs = timeout_ms % 1000 == 0;
        VPERROR_SET(errp, VERR_TIMEOUT, "%s: %s within the connect time-out (%d %s)", text,
                    n > 0 || want == 0 ? "no whole answer" : "no answer",
                    (int)(secs ? timeout_ms / 1000 : timeout_ms), secs ? "s" : "ms");
        return;
      }
      case Short::kAborted:
        VPERROR_SET(errp, VERR_ABORTED, "connection aborted");
        return;
      case Short::kClosed:
        VPERROR_SET(errp, code, "%s: the connection closed%s", text, part[0] ? part : " before any answer");
        return;
      default:
        VPERROR_SET(errp, code, "%s: the connection broke%s", text, part);
        return;
    }
  }
};

// ---- HTTP CONNECT --------------------------------------------------------------

// The reply's status code, or -1 when the 12 bytes are not a status line.
int http_status(const char *head) {
  if (memcmp(head, "HTTP/", 5) != 0 || head[8] != ' ') return -1;
  int code = 0;
  for (int i = 9; i < 12; i++) {
    if (head[i] < '0' || head[i] > '9') return -1;
    code = code * 10 + (head[i] - '0');
  }
  return code;
}

// Records why the proxy refused the tunnel. Only 407 (and the 401 that some
// proxies send for wrong credentials) is about the credentials; any other
// status (403 by the proxy's rules, 5xx when it could not reach the target)
// is named with its reason phrase, so that it is not taken for a password
// problem.
void http_refused(Chan *c, const char *head, vperror_t *errp) {
  const int status = http_status(head);
  if (status < 0) {
    c->fail(errp, VERR_GENERAL, "HTTP CONNECT failed", 12, 12);
    return;
  }
  if (status == 407 || status == 401) {
    VPERROR_SET(errp, VERR_GENERAL, "proxy user or pwd error");
    return;
  }
  // The rest of the status line, bounded and printable only: it is the
  // peer's text and goes into logs.
  char reason[64];
  size_t n = 0;
  char ch;
  while (n + 1 < sizeof(reason) && c->read(&ch, 1) == 1 && ch != '\r' && ch != '\n')
    if (n > 0 || ch != ' ') reason[n++] = ch >= 0x20 && ch < 0x7f ? ch : '?';
  reason[n] = '\0';
  VPERROR_SET(errp, VERR_GENERAL, "proxy answered HTTP status %d%s%s", status, n ? " " : "", reason);
}

bool proxy_http_init(Chan *c, const char *host, int port, const conf_proxy_t *px, vperror_t *errp) {
  NET_LOG(LOG2_VERB, "==>\n");
  auto req = std::make_unique<char[]>(kReqSize);
  const char *fmt = str_is_ipv6(host) ? "CONNECT [%s]:%d HTTP/1.1\r\nHost: [%s]:%d\r\n"
                                      : "CONNECT %s:%d HTTP/1.1\r\nHost: %s:%d\r\n";
  if (str_sprintf_s(req.get(), kReqSize, fmt, host, port, host, port) >= (int)kReqSize) {
    VPERROR_SET(errp, VERR_GENERAL, "proxy send error");
    return false;
  }
  // Logged before the credentials are added: the header holds the password.
  NET_LOG(LOG2_VERB, "[%s]", req.get());
  if (px->user[0]) {
    auto cred = std::make_unique<char[]>(kReqSize);
    auto b64 = std::make_unique<char[]>(kReqSize * 2);
    if (str_sprintf_s(cred.get(), kReqSize, "%s:%s", px->user, px->pwd) >= (int)kReqSize) {
      VPERROR_SET(errp, VERR_GENERAL, "proxy send error");
      return false;
    }
    str_base64_encode_text(cred.get(), b64.get(), (int)kReqSize * 2);
    if (!b64[0] || strcat_printf(req.get(), kReqSize, "Proxy-Authorization: Basic %s\r\n", b64.get()) < 0) {
      VPERROR_SET(errp, VERR_GENERAL, "proxy send error");
      return false;
    }
  }
  if (str_safecat(req.get(), kReqSize, "\r\n") != 0) {
    VPERROR_SET(errp, VERR_GENERAL, "proxy send error");
    return false;
  }
  const int len = (int)strlen(req.get());
  if (c->write(req.get(), len) != len) {
    VPERROR_SET(errp, VERR_GENERAL, "proxy send error");
    return false;
  }

  char head[13] = {0};
  const int ret = c->read(head, 12);
  NET_LOG(LOG2_VERB, "ret=%d\n", ret);
  if (ret != 12) {
    NET_LOG(LOG2_DBG, "net_read ret=%d !=12 error\n", ret);
    c->fail(errp, VERR_GENERAL, "proxy recv len error", ret, 12);
    return false;
  }
  if (memcmp(head, "HTTP/", 5) != 0 || head[9] != '2') {
    char shown[12];
    memcpy(shown, head, 11);
    shown[11] = '\0';
    NET_LOG(LOG2_DBG, "net_read [%s] buf[9]=%c !=2 error\n", shown, head[9]);
    http_refused(c, head, errp);
    return false;
  }

  // The header block ends at a LF that follows CR LF with nothing or only a
  // CR in between. The status line's first bytes are scanned too, so a
  // block that already ended there is not waited for. Nothing past the block
  // is read: it belongs to the tunnel.
  NET_LOG(LOG2_VERB, "read last...\n");
  int state = 0;  // 0 plain, 1 after CR, 2 after CR LF, 3 after CR LF CR
  auto step = [&state](char ch) {
    switch (ch) {
      case '\r': state = state == 2 ? 3 : 1; return false;
      case '\n':
        if (state == 2 || state == 3) return true;
        state = state == 1 ? 2 : 0;
        return false;
      default: state = 0; return false;
    }
  };
  for (int i = 0; i < 12; i++)
    if (step(head[i])) {
      NET_LOG(LOG2_DBG, "proxy init ok!!\n");
      return true;
    }
  for (unsigned total = 12;; total++) {
    if (total >= kHttpHeaderMax) {
      NET_LOG(LOG2_DBG, "proxy reply header over %u bytes\n", kHttpHeaderMax);
      VPERROR_SET(errp, VERR_GENERAL, "HTTP CONNECT failed: the answer's header block is longer than %u bytes",
                  kHttpHeaderMax);
      return false;
    }
    char ch;
    const int n = c->read(&ch, 1);
    if (n != 1) {
      c->fail(errp, VERR_GENERAL, "HTTP CONNECT failed", (int)total, 0);
      return false;
    }
    if (step(ch)) break;
  }
  NET_LOG(LOG2_DBG, "proxy init ok!!\n");
  return true;
}

// ---- SOCKS4 and SOCKS4a ------------------------------------------------------------

bool proxy_sock4_init(Chan *c, const char *host, int port, const conf_proxy_t *px, vperror_t *errp) {
  NET_LOG(LOG2_VERB, "==>\n");
  if (str_is_ipv6(host)) {
    VPERROR_SET(errp, VERR_GENERAL, "SOCK4 does not support IPv6");
    return false;
  }
  // A name the local resolver does not know goes to the proxy by name (the
  // 4a form): it may well be one that only the proxy's side can resolve.
  os_ipaddr_t addr;
  os_ipaddr_clear(&addr);
  os_ipv4_t ip;
  memset(&ip, 0, sizeof(ip));
  bool resolved = os_addrinfo_addr(host, &addr) != 0;
  if (resolved) {
    if (os_ipaddr_family(&addr) != OS_AF_INET) {
      VPERROR_SET(errp, VERR_GENERAL, "SOCK4 does not support IPv6");
      return false;
    }
    ip = *os_ipaddr_ipv4(&addr);
    NET_LOG(LOG2_VERB, "hostaddr=%x\n", (unsigned)ip.u32);
  } else {
    NET_LOG(LOG2_DBG, "addrinfo_addr %s error, the proxy resolves it\n", host);
  }
  const size_t ulen = strnlen(px->user, sizeof(px->user));
  const size_t hlen = strlen(host);
  const bool socks4a = !resolved || (ip.b[0] == 255 && ip.b[1] == 255 && ip.b[2] == 255 && ip.b[3] == 255);
  if (hlen == 0) {
    VPERROR_SET(errp, VERR_INVALID_PARAM, "addrinfo_addr %s error", host);
    return false;
  }
  if (ulen > kSocks4UserMax || (socks4a && ulen + hlen + 10 > kReqSize * 2)) {
    VPERROR_SET(errp, VERR_GENERAL, "proxy request too long");
    return false;
  }
  auto req = std::make_unique<uint8_t[]>(kReqSize * 2);
  uint8_t *r = req.get();
  r[0] = 4;
  r[1] = 1;
  r[2] = (uint8_t)(port >> 8);
  r[3] = (uint8_t)port;
  memcpy(r + 4, ip.b, 4);
  memcpy(r + 8, px->user, ulen);
  r[8 + ulen] = 0;
  size_t len = ulen + 9;
  if (socks4a) {
    NET_LOG(LOG2_VERB, "use socks4a\n");
    r[4] = 0, r[5] = 0, r[6] = 0, r[7] = 1;
    memcpy(r + len, host, hlen);
    r[len + hlen] = 0;
    len += hlen + 1;
  }
  c->write(r, (int)len);
  uint8_t rep[8] = {0};
  const int ret = c->read(rep, 8);
  if (ret != 8) {
    NET_LOG(LOG2_DBG, "ret=%d error\n", ret);
    c->fail(errp, VERR_GENERAL, "SOCKS4 handshake failed", ret, 8);
    return false;
  }
  if (rep[0] != 0 || rep[1] != 90) {
    NET_LOG(LOG2_DBG, "ret=%d error\n", ret);
    if (rep[0] == 0)
      VPERROR_SET(errp, VERR_GENERAL, "SOCKS4 handshake failed: the proxy refused the connection (code %d)", rep[1]);
    else
      c->fail(errp, VERR_GENERAL, "SOCKS4 handshake failed", ret, 8);
    return false;
  }
  return true;
}

// ---- SOCKS5 ------------------------------------------------------------------------

// What a SOCKS5 reply code says, as the end of "the proxy could not
// connect to HOST:PORT: ...".
const char *socks5_reply_text(int code) {
  switch (code) {
    case 1: return "the proxy failed (general SOCKS server failure)";
    case 2: return "its rules do not allow the connection";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "time to live expired";
    case 7: return "the proxy does not support the CONNECT command";
    case 8: return "the proxy does not support the address type";
    default: return NULL;
  }
}

bool proxy_sock5_init(Chan *c, const char *host, int port, const conf_proxy_t *px, vperror_t *errp) {
  NET_LOG(LOG2_VERB, "=>\n");
  const bool auth = px->user[0] != '\0';
  const size_t ulen = strnlen(px->user, sizeof(px->user));
  const size_t plen = strnlen(px->pwd, sizeof(px->pwd));
  // RFC 1929 carries each in one length byte; a longer one cannot be sent.
  if (auth && (ulen > 255 || plen > 255)) {
    VPERROR_SET(errp, VERR_INVALID_PARAM, "Proxy password or user name error");
    return false;
  }
  const size_t hlen = strlen(host);

  uint8_t greet[4] = {5, (uint8_t)(auth ? 2 : 1), 0, 2};
  c->write(greet, auth ? 4 : 3);
  uint8_t ans[2] = {0};
  int n = c->read(ans, 2);
  // Only an offered method may be chosen.
  const int method = ans[1] == 0 || (auth && ans[1] == 2) ? ans[1] : 0xff;
  if (n != 2 || ans[0] != 5 || method == 0xff) {
    NET_LOG(LOG2_DBG, "nrbytes=%d buf[0]=0x%x buf[1]=0x%x error\n", n, ans[0], ans[1]);
    if (n == 2 && ans[0] == 5)
      VPERROR_SET(errp, VERR_INVALID_PARAM, "SOCKS5 handshake failed: the proxy accepts none of the offered methods%s",
                  auth ? "" : " (it may need a user name and password)");
    else
      c->fail(errp, VERR_INVALID_PARAM, "SOCKS5 handshake failed", n, 2);
    return false;
  }
  if (method == 2) {
    uint8_t a[3 + 255 + 255];
    size_t k = 0;
    a[k++] = 1;
    a[k++] = (uint8_t)ulen;
    memcpy(a + k, px->user, ulen);
    k += ulen;
    a[k++] = (uint8_t)plen;
    memcpy(a + k, px->pwd, plen);
    k += plen;
    c->write(a, (int)k);
    uint8_t ar[2] = {0xff, 0xff};
    const int got = c->read(ar, 2);
    if (got != 2) {
      c->fail(errp, VERR_INVALID_PARAM, "Proxy password or user name error", got, 2);
      return false;
    }
    if (ar[1] != 0) {
      VPERROR_SET(errp, VERR_INVALID_PARAM, "Proxy password or user name error");
      return false;
    }
  }

  uint8_t req[4 + 1 + 255 + 2];
  size_t k = 0;
  req[k++] = 5;
  req[k++] = 1;
  req[k++] = 0;
  os_ipaddr_t a4;
  os_ipaddr_clear(&a4);
  os_ipv6_t a6;
  memset(&a6, 0, sizeof(a6));
  if (!str_is_ipv6(host) && os_ipaddr_ip_cstr_set(&a4, host, OS_AF_INET) && os_ipaddr_family(&a4) == OS_AF_INET) {
    req[k++] = 1;
    memcpy(req + k, os_ipaddr_ipv4(&a4)->b, 4);
    k += 4;
  } else if (str_is_ipv6(host) && os_ipv6_cstr_set(&a6, host)) {
    req[k++] = 4;
    memcpy(req + k, a6.addr, 16);
    k += 16;
  } else {
    if (hlen > 255) {
      VPERROR_SET(errp, VERR_INVALID_PARAM, "proxy host name [%.64s...] longer than 255", host);
      return false;
    }
    req[k++] = 3;
    req[k++] = (uint8_t)hlen;
    memcpy(req + k, host, hlen);
    k += hlen;
  }
  req[k++] = (uint8_t)(port >> 8);
  req[k++] = (uint8_t)port;
  c->write(req, (int)k);

  uint8_t rep[4] = {0};
  n = c->read(rep, 4);
  if (n != 4) {
    NET_LOG(LOG2_DBG, "nrbytes=%d reply header error\n", n);
    c->fail(errp, VERR_INVALID_PARAM, "SOCKS5 handshake failed", n, 4);
    return false;
  }
  if (rep[0] != 5) {
    c->fail(errp, VERR_INVALID_PARAM, "SOCKS5 handshake failed", 4, 4);
    return false;
  }
  if (rep[1] == 0) {
    // The bound address, whose size its type gives; it is read whole so that
    // the tunnel starts at the first byte after it.
    uint8_t bound[1 + 255 + 2];
    int want;
    switch (rep[3]) {
      case 1: want = 6; break;
      case 4: want = 18; break;
      case 3: {
        const int got = c->read(bound, 1);
        if (got != 1) {
          c->fail(errp, VERR_INVALID_PARAM, "SOCKS5 handshake failed", got, 1);
          return false;
        }
        want = bound[0] + 2;
        break;
      }
      default:
        VPERROR_SET(errp, VERR_INVALID_PARAM, "SOCKS5 handshake failed: address type %d", rep[3]);
        return false;
    }
    const int got = c->read(bound, want);
    if (got != want) {
      c->fail(errp, VERR_INVALID_PARAM, "SOCKS5 handshake failed", got, want);
      return false;
    }
    return true;
  }
  const char *text = socks5_reply_text(rep[1]);
  if (text)
  {
    const bool v6 = strchr(host, ':') != NULL;
    VPERROR_SET(errp, VERR_GENERAL, "the proxy could not connect to %s%s%s:%d: %s (SOCKS5 reply %d)", v6 ? "[" : "",
                host, v6 ? "]" : "", port, text, rep[1]);
  }
  else
    VPERROR_SET(errp, VERR_GENERAL,
                "proxy unkown error: %d: the SOCKS5 proxy refused the connection with a reply code of no defined "
                "meaning",
                rep[1]);
  return false;
}

// Puts the proxy's name before errp's message, code kept: a user must not
// go looking for a dead daemon when the proxy failed.
void name_proxy(const sock_tcp_opts_t *opts, vperror_t *errp) {
  char why[VPERROR_MSG_SIZE];
  snprintf(why, sizeof(why), "%s", vperror_str(errp));
  VPERROR_SET(errp, errp->code, "proxy %.255s:%d: %s", opts->proxy.ip, (int)opts->proxy.port, why);
}

}  // namespace

os_socket_t proxy_tcp_connect(const char *host, int port, struct sock_tcp_opts_s *opts, vperror_t *errp) {
  NET_LOG(LOG2_VERB, "==>\n");
  if (!host || !opts) {
    VPERROR_SET(errp, VERR_INVALID_PARAM, "no host");
    return NULL;
  }
  if (port < 1 || port > 65535) {
    VPERROR_SET(errp, VERR_INVALID_PARAM, "invalid port %d", port);
    return NULL;
  }
  const int32_t proto = opts->proxy.proto;
  opts->proxy.proto = CONF_PROXY_NONE;
  os_socket_t s = sock_tcp_connect(opts->proxy.ip, (int)opts->proxy.port, opts, errp);
  opts->proxy.proto = proto;
  if (!s) {
    NET_LOG(LOG2_DBG, "connect proxy server %s:%d failed\n", opts->proxy.ip, (int)opts->proxy.port);
    name_proxy(opts, errp);
    return NULL;
  }
  NET_LOG(LOG2_DBG, "connect proxy ip=%s port=%d ok!\n", opts->proxy.ip, (int)opts->proxy.port);

  Chan c{s, os_monotonic_ms(), opts->connect_timeout,
         proto == CONF_PROXY_HTTP ? "HTTP" : proto == CONF_PROXY_SOCKS4 ? "SOCKS4" : "SOCKS5", opts->abort, Short::kNone};
  bool ok;
  switch (proto) {
    case CONF_PROXY_HTTP: ok = proxy_http_init(&c, host, port, &opts->proxy, errp); break;
    case CONF_PROXY_SOCKS4: ok = proxy_sock4_init(&c, host, port, &opts->proxy, errp); break;
    case CONF_PROXY_SOCKS5: ok = proxy_sock5_init(&c, host, port, &opts->proxy, errp); break;
    default:
      VPERROR_SET(errp, VERR_GENERAL, "Unsupported proxy type=%d", (int)proto);
      ok = false;
      break;
  }
  if (ok) return s;
  sock_close(s);
  name_proxy(opts, errp);
  return NULL;
}
