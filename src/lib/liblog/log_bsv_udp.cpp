// Packed-record packets over UDP, connected in the background thread "bsvnet".
#include <string.h>
#include <strings.h>

#include "liblog/log2.h"
#include "liblog/log_bsv_hook.h"
#include "liblog/log_net.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"

namespace {

// Sends finished record packets as UDP datagrams through a socket that a background thread opens,
// so log_bsv_udp_open need not wait for it. Opening registers the trampoline below as packet
// consumer and starts the thread, which stores the socket and sends the one packet held meanwhile.
// Later packets go out directly in the logging call. The lock guards the socket, the held packet
// and the connecting flag between the two sides.
void udp_hook_tramp(int level_word, const void *data, int len, void *arg) {
  log_bsv_udp_send(level_word, data, len, static_cast<log_bsv_udp_t *>(arg));
}

int thread_main(void *arg) { return log_bsv_udp_thread(static_cast<log_bsv_udp_t *>(arg)); }

}  // namespace

// Needed before the first open, which reads url, thread, udp and lock to tell whether an earlier
// sender must be closed.
void log_bsv_udp_init(log_bsv_udp_t *u) {
  memset(u, 0, sizeof *u);
  u->port = 514;
}

// A result of 0 means the URL was accepted, not that a socket exists; that shows later in u->udp.
int log_bsv_udp_open(log_bsv_udp_t *u, const char *url) {
  url_t parsed;
  char buf[URL_TEXT_SIZE + 8];
  if (url == nullptr || url_parser(&parsed, buf, sizeof buf, url) != 0) {
    log2_printf(NULL, LOG2_DBG, "bsv", __FILE__, __LINE__, __func__, "url_parser%s failed\n", url ? url : "(null)");
    return -1;
  }
  // A sender still connecting or open is replaced, never leaked.
  if (u->url[0] != '\0' || u->thread != nullptr || u->udp != nullptr) log_bsv_udp_close(u);
  if (u->lock == nullptr) u->lock = mutex_malloc();
  if (u->lock == nullptr) return -1;
  // Port 0 means the URL named none, so u->port stays as it was, 514 after log_bsv_udp_init.
  if (parsed.port != 0) u->port = parsed.port;
  str_safecopy(u->host, sizeof u->host, parsed.host);
  const log2_bsv_ops_t *ops = log2_get_bsv_ops();
  if (strcasecmp(parsed.protocol, "udps") == 0 && ops != nullptr && ops->set_rc4 != nullptr) ops->set_rc4(1);
  if (ops != nullptr && ops->set_udp_hook != nullptr) ops->set_udp_hook(udp_hook_tramp, u);
  str_safecopy(u->url, sizeof u->url, url);
  // Set before the thread starts, because the thread clears it when done. Set afterwards, it could
  // stay 1 and log_bsv_udp_send would keep holding packets back.
  u->connecting = 1;
  u->pending_len = 0;
  u->thread = os_thread_init("bsvnet", thread_main, u, 0);
  if (u->thread == nullptr) u->connecting = 0;
  return 0;
}

int log_bsv_udp_thread(log_bsv_udp_t *u) {
  // Opened outside the lock, so loggers in log_bsv_udp_send are not blocked meanwhile.
  os_udp_t h = os_udp_open(u->host, u->port);
  mutex_lock(u->lock);
  u->udp = h;
  // Sent under the same lock that publishes the socket, so the held packet leaves before any later
  // one.
  if (h != nullptr && u->pending_len > 0) os_udp_send(h, u->pending, (size_t)u->pending_len);
  u->pending_len = 0;
  u->connecting = 0;
  mutex_unlock(u->lock);
  return 0;
}

void log_bsv_udp_send(int level_word, const void *pkt, int len, log_bsv_udp_t *u) {
  if (u == nullptr || pkt == nullptr || len <= 0 || u->lock == nullptr) return;
  mutex_lock(u->lock);
  if (u->connecting) {
    if (u->pending_len == 0) {
      int n = len < (int)sizeof u->pending ? len : (int)sizeof u->pending;
      memcpy(u->pending, pkt, (size_t)n);
      u->pending_len = n;
      u->pending_level_word = level_word;
    }
  } else if (u->udp != nullptr) {
    os_udp_send(u->udp, pkt, (size_t)len);
  }
  mutex_unlock(u->lock);
}

int log_bsv_udp_close(log_bsv_udp_t *u) {
  // "bsvnet" works on u; it is joined before anything it touches goes away.
  if (u->thread != nullptr) {
    os_thread_wait(u->thread, -1, nullptr);
    os_thread_exit(u->thread);
    u->thread = nullptr;
  }
  // The hook is dropped whenever this sender registered it, socket or not:
  // it must not be called on a sender that is gone.
  if (u->url[0] != '\0') {
    const log2_bsv_ops_t *ops = log2_get_bsv_ops();
    if (ops != nullptr && ops->set_udp_hook != nullptr) ops->set_udp_hook(nullptr, nullptr);
  }
  if (u->udp != nullptr) {
    os_udp_close(u->udp);
    u->udp = nullptr;
  }
  u->pending_len = 0;
  u->connecting = 0;
  // The empty url marks the sender closed, so a second close leaves the registered hook alone.
  u->url[0] = '\0';
  mutex_free(u->lock);
  u->lock = nullptr;
  return 0;
}

const char *log_bsv_udp_get_url(log_bsv_udp_t *u) { return u->url; }
