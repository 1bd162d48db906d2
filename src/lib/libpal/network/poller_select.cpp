// Back-end of type 5: rows sorted by descriptor, one poll call per pass.
//
// poll stands in for 1024-bit select sets so that descriptors of any number
// can be watched; the readiness reported is that of select (an error or
// hang-up counts as readable, an error as writable, a closed descriptor fails
// the wait with EBADF). The watched bits of a descriptor live in its row, so
// a descriptor without a row is never watched.
#include <errno.h>
#include <poll.h>
#include <stddef.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>

#include "libpal/env/pl_alloc.h"
#include "libpal/network/os_poller.h"
#include "libpal/os/os_assert.h"

namespace {

constexpr uint32_t kServed = OS_POLLER_EV_READ | OS_POLLER_EV_WRITE | OS_POLLER_EV_ONESHOT;
constexpr uint32_t kWatchMask = OS_POLLER_EV_READ | OS_POLLER_EV_WRITE;

struct poller_row {
  int32_t fd;
  void *user;
  uint32_t events;  // as given to insert or modify
  uint32_t watch;   // the read and write bits polled for
};

struct poller_event {
  int32_t fd;
  void *user;
  uint32_t events;
};

struct poller_select {
  os_poller_t head;  // first: the poller handed out is this block
  // The sending end, then the receiving end. The sending end is read by
  // other threads (spak, kill) while a rebuild on the waiting thread may
  // replace it, hence the atomic accesses to it.
  os_socket_t pair[2];
  int maxfd;       // the largest descriptor ever inserted
  uint32_t count;  // objects: raised by insert, lowered by remove
  poller_row *list;  // OS_POLLER_SELECT_MAX rows, allocated on first use
  uint32_t listn;
  // The working copy handed to poll in each pass, one entry per row.
  struct pollfd fds[OS_POLLER_SELECT_MAX];
};

poller_select *state(os_poller_t *poller) { return reinterpret_cast<poller_select *>(poller); }

os_socket_t sender(poller_select *p) {
  return std::atomic_ref<os_socket_t>(p->pair[0]).load(std::memory_order_acquire);
}

void set_sender(poller_select *p, os_socket_t s) {
  std::atomic_ref<os_socket_t>(p->pair[0]).store(s, std::memory_order_release);
}

// Index of the first row whose descriptor is not smaller than d.
uint32_t lower_row(const poller_select *p, int d) {
  const poller_row *begin = p->list;
  const poller_row *it = std::lower_bound(begin, begin + p->listn, d,
                                          [](const poller_row &r, int fd) { return r.fd < fd; });
  return (uint32_t)(it - begin);
}

// The row of d, recorded or updated; NULL when it cannot be recorded.
poller_row *record_row(poller_select *p, int d, uint32_t events, void *user) {
  if (!p->list) p->list = (poller_row *)os_malloc0((unsigned)(sizeof(poller_row) * OS_POLLER_SELECT_MAX));
  PL_CHK_ASSERT_TXT(p->list, "poller->list", NULL);
  const uint32_t i = lower_row(p, d);
  poller_row *row = &p->list[i];
  if (i < p->listn && row->fd == d) {
    row->user = user;
    row->events = events;
    return row;
  }
  if (p->listn >= OS_POLLER_SELECT_MAX) return NULL;
  std::copy_backward(row, p->list + p->listn, p->list + p->listn + 1);
  *row = poller_row{d, user, events, 0};
  p->listn++;
  return row;
}

// Outcome of making a wake pair, logged by the caller under its own name.
enum pair_result { PAIR_OK, PAIR_SOCKET_FAILED, PAIR_INSERT_FAILED };

void close_pair(poller_select *p) {
  os_socket_t s = sender(p);
  set_sender(p, NULL);
  if (s) os_socket_exit(s);
  if (p->pair[1]) os_socket_exit(p->pair[1]);
  p->pair[1] = NULL;
}

pair_result open_pair(poller_select *p) {
  os_socket_t pair[2] = {NULL, NULL};
  if (os_socket_pair(OS_SOCKET_TCP, pair) != 1) return PAIR_SOCKET_FAILED;
  const os_poller_object_t wake = {OS_POLLER_OBJECT_SOCKET, pair[1]};
  if (os_poller_select_insert(&p->head, &wake, OS_POLLER_EV_READ, NULL) != 1) {
    const int saved = errno;
    os_socket_exit(pair[0]);
    os_socket_exit(pair[1]);
    errno = saved;
    return PAIR_INSERT_FAILED;
  }
  p->pair[1] = pair[1];
  set_sender(p, pair[0]);
  return PAIR_OK;
}

int send_byte(os_poller_t *poller, const char *byte) {
  PL_CHK_ASSERT(poller, 0);
  const os_socket_t s = sender(state(poller));
  if (!s) return 0;
  return (int)os_socket_send(s, byte, 1);
}

// What select would report for the row, from poll's result.
uint32_t ready_bits(uint32_t watch, short revents) {
  uint32_t bits = 0;
  if ((watch & OS_POLLER_EV_READ) && (revents & (POLLIN | POLLHUP | POLLERR))) bits |= OS_POLLER_EV_READ;
  if ((watch & OS_POLLER_EV_WRITE) && (revents & (POLLOUT | POLLERR))) bits |= OS_POLLER_EV_WRITE;
  return bits;
}

// Fetches and clears the socket's pending error; 0 when none or not a socket.
int pending_error(int fd) {
  int value = 0;
  socklen_t len = sizeof(value);
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &value, &len) != 0) return 0;
  return value;
}

}  // namespace

os_poller_t *os_poller_select_init(void *priv) {
  poller_select *p = (poller_select *)os_malloc0((unsigned)sizeof(poller_select));
  PL_CHK_ASSERT_TXT(p, "poller", NULL);
  os_poller_t *poller = &p->head;
  poller->priv = priv;
  poller->type = OS_POLLER_TYPE_SELECT;
  poller->events = (uint16_t)kServed;
  poller->exit = os_poller_select_exit;
  poller->kill = os_poller_select_kill;
  poller->spak = os_poller_select_spak;
  poller->wait = os_poller_select_wait;
  poller->insert = os_poller_select_insert;
  poller->remove = os_poller_select_remove;
  poller->modify = os_poller_select_modify;
  switch (open_pair(p)) {
    case PAIR_OK: return poller;
    case PAIR_SOCKET_FAILED: PAL_LOG(LOG2_ERR | LOG2_ERRNO, "os_socket_pair error: "); break;
    case PAIR_INSERT_FAILED: PAL_LOG(LOG2_ERR | LOG2_ERRNO, "os_poller_select_insert error: "); break;
  }
  os_poller_select_exit(poller);
  return NULL;
}

void os_poller_select_exit(os_poller_t *poller) {
  PL_CHK_ASSERT_VOID(poller);
  poller_select *p = state(poller);
  close_pair(p);
  os_free(p->list);
  p->list = NULL;
  p->listn = 0;
  p->count = 0;
  p->maxfd = 0;
  os_free(p);
}

int os_poller_select_kill(os_poller_t *poller) { return send_byte(poller, "k"); }

int os_poller_select_spak(os_poller_t *poller) { return send_byte(poller, "p"); }

int os_poller_select_insert(os_poller_t *poller, const os_poller_object_t *object, uint32_t events,
                            void *user) {
  PL_CHK_ASSERT(poller && object, 0);
  poller_select *p = state(poller);
  if (p->count >= OS_POLLER_SELECT_MAX) return 0;
  const int d = os_socket_fd(object->handle);
  if (d < 0) return 0;
  poller_row *row = record_row(p, d, events, user);
  if (!row) return 0;
  // Bits already watched stay watched.
  row->watch |= events & kWatchMask;
  if (d > p->maxfd) p->maxfd = d;
  p->count++;
  return 1;
}

int os_poller_select_remove(os_poller_t *poller, const os_poller_object_t *object) {
  PL_CHK_ASSERT(poller && object, 0);
  poller_select *p = state(poller);
  const int d = os_socket_fd(object->handle);
  if (d >= 0 && p->list) {
    const uint32_t i = lower_row(p, d);
    if (i < p->listn && p->list[i].fd == d) {
      std::copy(p->list + i + 1, p->list + p->listn, p->list + i);
      p->listn--;
    }
  }
  if (p->count > 0) p->count--;
  return 1;
}

int os_poller_select_modify(os_poller_t *poller, const os_poller_object_t *object, uint32_t events,
                            void *user) {
  PL_CHK_ASSERT(poller && object, 0);
  poller_select *p = state(poller);
  const int d = os_socket_fd(object->handle);
  if (d < 0) return 0;
  poller_row *row = record_row(p, d, events, user);
  if (!row) return 0;
  row->watch = events & kWatchMask;
  return 1;
}

int os_poller_select_list_set(os_poller_t *poller, int d, uint32_t events, void *user) {
  PL_CHK_ASSERT(poller, 0);
  if (d < 0) return 0;
  return record_row(state(poller), d, events, user) ? 1 : 0;
}

int os_poller_reset_pair(os_poller_t *poller) {
  PL_CHK_ASSERT(poller, 0);
  poller_select *p = state(poller);
  if (p->pair[1]) {
    const os_poller_object_t wake = {OS_POLLER_OBJECT_SOCKET, p->pair[1]};
    os_poller_select_remove(poller, &wake);
  }
  close_pair(p);
  switch (open_pair(p)) {
    case PAIR_OK: return 1;
    case PAIR_SOCKET_FAILED: PAL_LOG(LOG2_ERR | LOG2_ERRNO, "os_socket_pair error: "); break;
    case PAIR_INSERT_FAILED: PAL_LOG(LOG2_ERR | LOG2_ERRNO, "os_poller_select_insert error: "); break;
  }
  return 0;
}

int os_poller_select_wait(os_poller_t *poller, os_poller_func_t func, int ms, void *arg) {
  (void)arg;
  PL_CHK_ASSERT(poller && func, -1);
  poller_select *p = state(poller);
  const uint64_t deadline = os_monotonic_ms() + (uint64_t)(ms > 0 ? ms : 0);
  // Gathered on the stack: waiting allocates nothing.
  poller_event poller_events[OS_POLLER_SELECT_EVENTS];
  for (;;) {
    int timeout = -1;
    if (ms >= 0) {
      const uint64_t now = os_monotonic_ms();
      if (now >= deadline) return 0;
      timeout = (int)(deadline - now);
    }
    PL_ASSERT_TXT(p->list != NULL, "poller->list!=NULL");
    const uint32_t n = p->listn;
    for (uint32_t i = 0; i < n; i++) {
      const poller_row &row = p->list[i];
      struct pollfd &pfd = p->fds[i];
      pfd.fd = row.watch ? row.fd : -1;
      pfd.events = (short)(((row.watch & OS_POLLER_EV_READ) ? POLLIN : 0) |
                           ((row.watch & OS_POLLER_EV_WRITE) ? POLLOUT : 0));
      pfd.revents = 0;
    }
    const int r = poll(p->fds, (nfds_t)n, timeout);
    if (r == 0) return 0;
    if (r < 0) return errno == EINTR ? 0 : -1;
    for (uint32_t i = 0; i < n; i++) {
      if (p->fds[i].revents & POLLNVAL) {
        errno = EBADF;
        return -1;
      }
    }

    const os_socket_t wake = p->pair[1];
    const int wake_fd = wake ? os_socket_fd(wake) : -1;
    uint32_t eventn = 0;
    bool killed = false;
    bool sparked = false;
    for (uint32_t i = 0; i < n; i++) {
      const poller_row &row = p->list[i];
      PL_CHK_ASSERT_TXT(row.fd >= 0, "ptr", -1);
      const short revents = p->fds[i].revents;
      if (row.fd == wake_fd) {
        if (!(ready_bits(row.watch, revents) & OS_POLLER_EV_READ)) continue;
        char byte = 0;
        const ssize_t got = os_socket_recv(wake, &byte, 1);
        if (got == 1) {
          if (byte == 'k') {
            killed = true;
            break;
          }
          sparked = true;
          continue;
        }
        PAL_LOG(LOG2_ERR | LOG2_ERRNO, "recv ret=%d error: ", (int)got);
        // The rebuild rewrites the rows; poll reports the gathered ones again.
        if (os_poller_reset_pair(poller)) return 0;
        killed = true;
        break;
      }
      uint32_t bits = ready_bits(row.watch, revents);
      if (eventn >= OS_POLLER_SELECT_EVENTS) {
        // Left for the next pass; its pending error stays unread for it.
        if (bits || (revents & POLLERR)) PL_CHK_REPORT("eventn < pl_arrayn(poller_events)");
        continue;
      }
      // A pending socket error always raises POLLERR on a polled row; an
      // unwatched row is not polled and is asked directly.
      if (((revents & POLLERR) || !row.watch) && pending_error(row.fd) != 0) bits |= OS_POLLER_EV_ERROR;
      if (!bits) continue;
      bits |= row.events & OS_POLLER_EV_ONESHOT;
      poller_events[eventn++] = poller_event{row.fd, row.user, bits};
    }

    for (uint32_t i = 0; i < eventn; i++) {
      os_poller_object_t object = {OS_POLLER_OBJECT_SOCKET, os_socket_from_fd(poller_events[i].fd)};
      uint32_t bits = poller_events[i].events;
      if (bits & OS_POLLER_EV_ONESHOT) {
        os_poller_select_remove(poller, &object);
        bits &= ~(uint32_t)OS_POLLER_EV_ONESHOT;
      }
      func(poller, &object, bits, poller_events[i].user);
    }
    if (killed) return -1;
    if (eventn > 0) return (int)eventn;
    if (sparked) return 0;
  }
}
