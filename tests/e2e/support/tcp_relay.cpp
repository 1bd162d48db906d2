#include "support/tcp_relay.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// One relayed connection: fd[0] the accepted side, fd[1] the target side;
// out[i] the bytes still to be written to fd[i].
struct Link {
  int fd[2];
  std::string out[2];
  bool answered = false;  // the target has sent something on it
  bool cut = false;       // reset once the client has sent something
};

void set_nonblock(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Closed with a reset, as the kernel does for a killed process whose
// socket still holds unread bytes (and as a middle box does).
void reset_close(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  close(fd);
}

int dial(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (sockaddr *)&a, sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Moves what fd `from` has into the other side's queue, then writes what
// can go. false: the link is over (a side closed or failed).
bool pump(Link &l, int from, std::atomic<uint64_t> &up) {
  const int to = 1 - from;
  char buf[65536];
  const ssize_t n = read(l.fd[from], buf, sizeof(buf));
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
  if (n > 0) {
    l.out[to].append(buf, (size_t)n);
    if (from == 0) up.fetch_add((uint64_t)n);
  }
  return true;
}

bool flush(Link &l, int side) {
  while (!l.out[side].empty()) {
    const ssize_t n = write(l.fd[side], l.out[side].data(), l.out[side].size());
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    l.out[side].erase(0, (size_t)n);
  }
  return true;
}

}  // namespace

bool TcpRelay::Start(int port) {
  if (thread_.joinable()) return false;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t al = sizeof(a);
  if (bind(fd, (sockaddr *)&a, sizeof(a)) != 0 || listen(fd, 64) != 0 || getsockname(fd, (sockaddr *)&a, &al) != 0 ||
      pipe2(wake_, O_CLOEXEC) != 0) {
    close(fd);
    return false;
  }
  port_ = ntohs(a.sin_port);
  set_nonblock(fd);
  thread_ = std::thread([this, fd] { Serve(fd, wake_[0]); });
  return true;
}

void TcpRelay::Kill() {
  if (!thread_.joinable()) return;
  const char c = 'k';
  (void)!write(wake_[1], &c, 1);
  thread_.join();
  close(wake_[0]);
  close(wake_[1]);
  wake_[0] = wake_[1] = -1;
}

void TcpRelay::Serve(int listen_fd, int wake_fd) {
  std::vector<Link> links;
  std::vector<pollfd> pf;
  for (;;) {
    pf.clear();
    pf.push_back({wake_fd, POLLIN, 0});
    pf.push_back({listen_fd, POLLIN, 0});
    for (const Link &l : links) {
      for (int s = 0; s < 2; s++) {
        // A side is read only while the other side has nothing queued: the
        // relay holds at most one read's worth per direction.
        short ev = l.out[1 - s].empty() ? POLLIN : 0;
        if (!l.out[s].empty()) ev |= POLLOUT;
        pf.push_back({l.fd[s], ev, 0});
      }
    }
    if (poll(pf.data(), pf.size(), -1) < 0 && errno != EINTR) break;
    if (pf[0].revents != 0) break;
    // pf holds the links polled; one accepted below waits for the next poll.
    const size_t polled = links.size();
    if (pf[1].revents & POLLIN) {
      const int c = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        const int t = dial(target_);
        if (t < 0) {
          reset_close(c);
        } else {
          set_nonblock(c);
          set_nonblock(t);
          int n = cut_next_.load();
          while (n > 0 && !cut_next_.compare_exchange_weak(n, n - 1)) {
          }
          links.push_back(Link{{c, t}, {}, false, n > 0});
        }
      }
    }
    std::vector<Link> kept;
    for (size_t i = 0; i < links.size(); i++) {
      Link &l = links[i];
      if (i >= polled) {
        kept.push_back(std::move(l));
        continue;
      }
      bool ok = true;
      for (int s = 0; s < 2 && ok; s++) {
        const short re = pf[2 + 2 * i + s].revents;
        if (re & POLLIN) ok = pump(l, s, up_bytes_);
        else if (re & (POLLERR | POLLHUP)) ok = false;
      }
      if (ok && l.cut && !l.out[1].empty()) {
        reset_close(l.fd[0]);
        reset_close(l.fd[1]);
        continue;
      }
      if (!l.answered && !l.out[0].empty()) {
        l.answered = true;
        answered_.fetch_add(1);
      }
      for (int s = 0; s < 2 && ok; s++) ok = flush(l, s);
      if (ok) {
        kept.push_back(std::move(l));
      } else {
        // One side ended: the other is closed as well (the protocol has no
        // half-closed use).
        close(l.fd[0]);
        close(l.fd[1]);
      }
    }
    links.swap(kept);
  }
  for (Link &l : links) {
    reset_close(l.fd[0]);
    reset_close(l.fd[1]);
  }
  close(listen_fd);
}
